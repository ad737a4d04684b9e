#include "engine/host.hpp"
#include "engine/proxy.hpp"

namespace vellmora::engine {

int engine_host_main() {
  // Writing the status line after the desktop application died must not
  // kill us before the proxy is restored.
  platform::ignore_sigpipe();
  HostOptions options;
  options.restore = [](const std::filesystem::path& dir) { return restore_system_proxy(dir); };
  return run_management_process(options);
}

}  // namespace vellmora::engine
