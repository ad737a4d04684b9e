// The desktop role with the product's setup (its folders, the real
// service's hosts and trust, the system's stores): the one entry point of
// libvellmora-desktop.so, which the executable loads for that role.
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "shell/desktop_main.hpp"

extern "C" __attribute__((visibility("default"))) int vellmora_desktop_main(int argc, char** argv) {
  vellmora::shell::DesktopRole role;
  role.setup = [](vellmora::app::DesktopShell& shell, const std::vector<std::string>& args) {
    return vellmora::app::setup(shell, args);
  };
  return vellmora::shell::run_program(argc, argv, std::move(role));
}
