vellmora_test_needs_executable(${VELLMORA_TEST_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/integration/engine_host/helper.cmake)
vellmora_use_engine_host_helper(${VELLMORA_TEST_TARGET})

# The desktop side of a connect and disconnect, killed at a chosen step.
add_executable(engine_desktop_helper ${CMAKE_CURRENT_LIST_DIR}/desktop_helper.cc)
target_link_libraries(engine_desktop_helper PRIVATE vellmora_engine)
target_include_directories(engine_desktop_helper PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(${VELLMORA_TEST_TARGET} engine_desktop_helper)
target_compile_definitions(${VELLMORA_TEST_TARGET} PRIVATE
  VELLMORA_DESKTOP_HELPER="$<TARGET_FILE:engine_desktop_helper>")
