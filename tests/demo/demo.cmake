# The offline demonstration (scripts/demo): vellmora-demo, the product's
# start with a setup that reaches the service double and the stand-in core,
# in a folder of its own with its own `mihomo` (the real core or the
# stand-in) and the GeoIP data beside it. The product executable is left
# exactly as it is: neither lies beside it.
set(VELLMORA_DEMO_DIR ${CMAKE_BINARY_DIR}/demo)
file(MAKE_DIRECTORY ${VELLMORA_DEMO_DIR})

add_executable(vellmora-demo ${CMAKE_SOURCE_DIR}/tests/demo/demo_main.cpp)
target_link_libraries(vellmora-demo PRIVATE vellmora_shell vellmora_core)
set_target_properties(vellmora-demo PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${VELLMORA_DEMO_DIR})

# Debian's own Python carries PyYAML, which the stand-in needs.
if(EXISTS /usr/bin/python3)
  set(VELLMORA_DEMO_PYTHON /usr/bin/python3)
else()
  set(VELLMORA_DEMO_PYTHON ${PYTHON3})
endif()
# The demo's `mihomo`: the real core that scripts/setup builds when the
# demonstration says so (VELLMORA_DEMO_CORE=real, set by run_demo.py where
# that core exists), else the stand-in. The real core trusts the loopback
# internet's certificate (VELLMORA_DEMO_CORE_CA) for its delay tests; only
# the core is given it.
file(CONFIGURE OUTPUT ${VELLMORA_DEMO_DIR}/mihomo
  CONTENT "#!/bin/sh\n# The core the demo's management process starts.\nif [ \"$VELLMORA_DEMO_CORE\" = real ]; then\n  export SSL_CERT_FILE=\"$VELLMORA_DEMO_CORE_CA\"\n  exec ${CMAKE_SOURCE_DIR}/.deps/core/mihomo \"$@\"\nfi\nexec ${VELLMORA_DEMO_PYTHON} ${CMAKE_SOURCE_DIR}/tests/doubles/core/standin_core.py \"$@\"\n")
file(CHMOD ${VELLMORA_DEMO_DIR}/mihomo
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
file(COPY_FILE ${VELLMORA_GEOIP_FILE} ${VELLMORA_DEMO_DIR}/geoip.metadb ONLY_IF_DIFFERENT)

# The whole demonstration once, driving itself (about 40 seconds): sign-in,
# connect, a node pick, the routing modes and a delay test must all succeed
# and leave no process behind; with the real core, a page asked through the
# desktop's proxy afterwards must come back through a node. Runs with the gui tests (it needs a display,
# or starts Xvfb itself).
add_test(NAME gui.demo.autoplay
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tests/demo/run_demo.py
          --build ${CMAKE_BINARY_DIR} --seconds 1)
set_tests_properties(gui.demo.autoplay PROPERTIES LABELS gui TIMEOUT 240)
