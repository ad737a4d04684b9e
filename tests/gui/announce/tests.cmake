# The announcement tests start the offline demonstration's client (its
# stand-ins come from tests/demo/run_demo.py --serve) with the accessibility
# bus reachable, and read what the window tells assistive technology with
# libatspi.
pkg_check_modules(ATSPI REQUIRED IMPORTED_TARGET atspi-2 gio-2.0)
target_link_libraries(${VELLMORA_TEST_TARGET} PRIVATE PkgConfig::ATSPI)
add_dependencies(${VELLMORA_TEST_TARGET} vellmora-demo)
target_compile_definitions(${VELLMORA_TEST_TARGET} PRIVATE
  VELLMORA_DEMO_EXECUTABLE="${CMAKE_BINARY_DIR}/demo/vellmora-demo")
