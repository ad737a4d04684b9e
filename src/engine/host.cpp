#include "engine/host.hpp"

namespace vellmora::engine {

// Not yet able to run the core: a failed start.
int engine_host_main() { return 1; }

}  // namespace vellmora::engine
