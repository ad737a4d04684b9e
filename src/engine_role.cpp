// The management process of the proxy core: the one entry point of
// libvellmora-engine.so, which the executable loads for that role.
#include "engine/host.hpp"

extern "C" __attribute__((visibility("default"))) int vellmora_engine_main() {
  return vellmora::engine::engine_host_main();
}
