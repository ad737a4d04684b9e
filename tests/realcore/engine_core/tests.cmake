vellmora_test_needs_executable(${VELLMORA_TEST_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/integration/engine_host/helper.cmake)
vellmora_use_engine_host_helper(${VELLMORA_TEST_TARGET})
