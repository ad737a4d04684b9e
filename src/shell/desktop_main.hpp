#pragma once
// The program's start in its two roles: with --vellmora-engine as its first
// argument the management process of the proxy core (nothing of the display
// is touched), otherwise the desktop application on the shell. main() passes
// the product's setup; another executable built from the same libraries may
// pass its own setup and facilities while keeping everything else of the
// start (the context thread, the facilities' order, the exit and restart).

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_api.hpp"
#include "platform/opener.hpp"

namespace vellmora::shell {

class Shell;

struct DesktopRole {
  // The setup the shell calls once the hidden main window exists (required).
  std::function<std::expected<void, std::string>(app::DesktopShell& shell,
                                                 const std::vector<std::string>& args)>
      setup;
  // The opener for addresses; null: the desktop's default handler.
  std::function<std::unique_ptr<platform::Opener>()> make_opener;
  // Called once the shell is built, before its loop runs (primary only).
  std::function<void(Shell& shell)> on_built;
};

// The whole start; the value is the process's exit code.
int run_program(int argc, char** argv, DesktopRole role);

}  // namespace vellmora::shell
