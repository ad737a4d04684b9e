# The desktop layer's tests run the proxy logic over it, under a private
# session bus, with GLib's keyfile backend in a private folder (set by the
# tests themselves), never the machine's own settings.
target_link_libraries(${VELLMORA_TEST_TARGET} PRIVATE vellmora_engine)
set_target_properties(${VELLMORA_TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "dbus-run-session;--")

# Prints the store the program would choose in its environment.
add_executable(platform_gsettings_probe ${CMAKE_CURRENT_LIST_DIR}/probe.cc)
target_link_libraries(platform_gsettings_probe PRIVATE vellmora_platform)
add_dependencies(${VELLMORA_TEST_TARGET} platform_gsettings_probe)
target_compile_definitions(${VELLMORA_TEST_TARGET} PRIVATE
  VELLMORA_GSETTINGS_PROBE="$<TARGET_FILE:platform_gsettings_probe>")

# The desktop side of connect and disconnect, killed at a chosen step, with
# the management process it starts.
vellmora_test_needs_executable(${VELLMORA_TEST_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/integration/engine_host/helper.cmake)
vellmora_use_engine_host_helper(${VELLMORA_TEST_TARGET})
add_executable(platform_gsettings_desktop_side ${CMAKE_CURRENT_LIST_DIR}/desktop_side.cc)
target_link_libraries(platform_gsettings_desktop_side PRIVATE vellmora_engine)
target_include_directories(platform_gsettings_desktop_side PRIVATE ${CMAKE_SOURCE_DIR}/tests)
add_dependencies(${VELLMORA_TEST_TARGET} platform_gsettings_desktop_side)
target_compile_definitions(${VELLMORA_TEST_TARGET} PRIVATE
  VELLMORA_GSETTINGS_DESKTOP_SIDE="$<TARGET_FILE:platform_gsettings_desktop_side>")
