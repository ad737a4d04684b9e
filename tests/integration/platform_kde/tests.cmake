# The KDE store's tests run the proxy logic over it and read the result back
# with readers we did not write (kreadconfig5, libproxy's KConfig module),
# under a private session bus and in private folders set by the tests
# themselves, never the machine's own settings.
target_link_libraries(${VELLMORA_TEST_TARGET} PRIVATE vellmora_engine)
set_target_properties(${VELLMORA_TEST_TARGET} PROPERTIES CROSSCOMPILING_EMULATOR "dbus-run-session;--")
