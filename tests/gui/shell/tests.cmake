vellmora_test_needs_executable(${VELLMORA_TEST_TARGET})
