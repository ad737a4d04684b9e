# The embedded front end: every file of the built front end (the
# configuration's frontendDist, ../dist from context/) is compressed at build
# time by a small tool and linked in with .incbin. Without a built front end
# the table is empty and the build still succeeds.
set(VELLMORA_FRONTEND_DIST "${CMAKE_SOURCE_DIR}/dist" CACHE PATH "The built front end to embed")

if(NOT TARGET vellmora_embed_assets)
  add_executable(vellmora_embed_assets ${CMAKE_SOURCE_DIR}/scripts/embed-assets/embed_assets.cpp)
  target_link_libraries(vellmora_embed_assets PRIVATE PkgConfig::BROTLI PkgConfig::SODIUM)
endif()

file(GLOB_RECURSE vellmora_dist_files CONFIGURE_DEPENDS "${VELLMORA_FRONTEND_DIST}/*")
if(NOT vellmora_dist_files)
  message(STATUS "No built front end in ${VELLMORA_FRONTEND_DIST}: the embedded asset table is empty")
endif()

set(vellmora_assets_dir ${CMAKE_BINARY_DIR}/generated-assets)
add_custom_command(
  OUTPUT ${vellmora_assets_dir}/embedded_assets.cpp
  COMMAND vellmora_embed_assets ${VELLMORA_FRONTEND_DIST} ${vellmora_assets_dir}
  DEPENDS vellmora_embed_assets ${vellmora_dist_files}
  COMMENT "Embedding the front end"
  VERBATIM)
target_sources(${VELLMORA_TARGET} PRIVATE ${vellmora_assets_dir}/embedded_assets.cpp)
target_link_libraries(${VELLMORA_TARGET} ${VELLMORA_TARGET_SCOPE} PkgConfig::SODIUM)

# The GeoIP data beside the executable and its expected digest, which setup
# checks at every start.
if(EXISTS ${CMAKE_SOURCE_DIR}/resources/resources.cmake)
  include(${CMAKE_SOURCE_DIR}/resources/resources.cmake)
endif()
