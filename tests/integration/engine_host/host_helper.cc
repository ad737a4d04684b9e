// The management-process entry point on its own, for builds without the
// desktop executable: the same role switch as the program's main().
#include <cstring>

#include "engine/host.hpp"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "--vellmora-engine") == 0)
    return vellmora::engine::engine_host_main();
  return 2;
}
