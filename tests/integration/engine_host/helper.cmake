# The management-process entry point as a small executable of its own, so
# the engine's integration tests also run in builds without the desktop
# executable (which they prefer when it exists).
if(NOT TARGET engine_host_helper)
  add_executable(engine_host_helper ${CMAKE_SOURCE_DIR}/tests/integration/engine_host/host_helper.cc)
  target_link_libraries(engine_host_helper PRIVATE vellmora_engine)
endif()

function(vellmora_use_engine_host_helper target)
  add_dependencies(${target} engine_host_helper)
  target_compile_definitions(${target} PRIVATE
    VELLMORA_HOST_HELPER="$<TARGET_FILE:engine_host_helper>")
  # The cores these tests start bind ports chosen free a moment before: each
  # test process gets loopback ports of its own (own_loopback.sh), ahead of
  # whatever else the target already runs under.
  get_target_property(runner ${target} CROSSCOMPILING_EMULATOR)
  if(NOT runner)
    set(runner "")
  endif()
  list(PREPEND runner /bin/sh ${CMAKE_SOURCE_DIR}/tests/integration/engine_host/own_loopback.sh)
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR "${runner}")
endfunction()
