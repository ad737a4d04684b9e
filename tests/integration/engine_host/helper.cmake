# The management-process entry point as a small executable of its own, so
# the engine's integration tests also run in builds without the desktop
# executable (which they prefer when it exists).
if(NOT TARGET engine_host_helper)
  add_executable(engine_host_helper ${CMAKE_SOURCE_DIR}/tests/integration/engine_host/host_helper.cc)
  target_link_libraries(engine_host_helper PRIVATE vellmora_engine)
endif()

function(vellmora_use_engine_host_helper target)
  add_dependencies(${target} engine_host_helper)
  target_compile_definitions(${target} PRIVATE
    VELLMORA_HOST_HELPER="$<TARGET_FILE:engine_host_helper>")
endfunction()
