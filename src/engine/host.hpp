#pragma once
// The management process of the proxy core: the role the executable takes
// when started with --vellmora-engine. Reads its launch record on standard
// input and answers on standard output; returns the process exit code.

namespace vellmora::engine {

int engine_host_main();

}  // namespace vellmora::engine
