# Real traffic through the client's real core: the management process as the
# product starts it, the desktop's proxy settings in GLib's keyfile backend
# in a private folder (set by the test), read by curl's driver and by
# Chromium; a private session bus and a network namespace of loopback only.
target_link_libraries(${VELLMORA_TEST_TARGET} PRIVATE vellmora_commands vellmora_engine)
set_target_properties(${VELLMORA_TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "dbus-run-session;--")
vellmora_test_needs_executable(${VELLMORA_TEST_TARGET})
include(${CMAKE_SOURCE_DIR}/tests/integration/engine_host/helper.cmake)
vellmora_use_engine_host_helper(${VELLMORA_TEST_TARGET})
