// The product executable: the program's start with the product's setup
// (its folders, the real service's hosts and trust, the system's stores).
#include <string>
#include <vector>

#include "app/setup.hpp"
#include "shell/desktop_main.hpp"

int main(int argc, char** argv) {
  vellmora::shell::DesktopRole role;
  role.setup = [](vellmora::app::DesktopShell& shell, const std::vector<std::string>& args) {
    return vellmora::app::setup(shell, args);
  };
  return vellmora::shell::run_program(argc, argv, std::move(role));
}
