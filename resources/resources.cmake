# The data files the package ships beside the executable.
#
# geoip.metadb: the proxy core's GeoIP data. Setup refuses to start when the
# file beside the executable does not have the digest this build expects, so
# the digest is taken from the file itself whenever the project is configured
# (editing or replacing the file re-runs this step at the next build):
#
#   ${VELLMORA_GENERATED_DIR}/resources/geoip_digest.hpp
#       vellmora::resources::kGeoipSha256, 64 lower-case hex digits
#
# The file is also copied beside the built executable, which is the resource
# folder the program reads it from.
include_guard(GLOBAL)

if(NOT VELLMORA_GENERATED_DIR)
  message(FATAL_ERROR "resources.cmake needs VELLMORA_GENERATED_DIR")
endif()

set(VELLMORA_GEOIP_FILE ${CMAKE_CURRENT_LIST_DIR}/geoip.metadb)
if(NOT EXISTS ${VELLMORA_GEOIP_FILE})
  message(FATAL_ERROR "The GeoIP data is missing: ${VELLMORA_GEOIP_FILE}")
endif()
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELLMORA_GEOIP_FILE})

file(SHA256 ${VELLMORA_GEOIP_FILE} VELLMORA_GEOIP_SHA256)
string(TOLOWER "${VELLMORA_GEOIP_SHA256}" VELLMORA_GEOIP_SHA256)

file(CONFIGURE OUTPUT ${VELLMORA_GENERATED_DIR}/resources/geoip_digest.hpp
  CONTENT "#pragma once
// Generated from resources/geoip.metadb when the project was configured.
#include <string_view>

namespace vellmora::resources {

inline constexpr std::string_view kGeoipSha256 = \"@VELLMORA_GEOIP_SHA256@\";

}  // namespace vellmora::resources
"
  @ONLY)

file(COPY_FILE ${VELLMORA_GEOIP_FILE} ${CMAKE_BINARY_DIR}/geoip.metadb ONLY_IF_DIFFERENT)
