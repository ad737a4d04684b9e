# The built-in GeoIP digest header must exist even when the top-level build
# has not included the resources step yet; including it twice is harmless.
include(${CMAKE_SOURCE_DIR}/resources/resources.cmake)
