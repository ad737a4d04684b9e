// The desktop application's side of connect and disconnect over the
// Internet Settings this environment chooses (the desktop's own proxy
// settings in these tests), killing itself with SIGKILL at a named point:
//   desktop_side DATA_DIR CORE MANAGER SUBSCRIPTION_FILE POINT
// POINT is "connect:<n>" / "disconnect:<n>" (right after the n-th Internet
// Settings operation of that phase), "connected" or "none". Writes the
// management process's pid to DATA_DIR/manager.pid; exits 0 when it was not
// killed.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "engine/core_config.hpp"
#include "engine/engine.hpp"
#include "engine/proxy.hpp"
#include "platform/internet_settings.hpp"
#include "platform/internet_settings_gsettings.hpp"
#include "integration/engine_killmatrix/killing_settings.hpp"

namespace {

using namespace vellmora;
using testing::Killing;
using testing::point_number;
using testing::die;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::filesystem::path data = argv[1];
  std::ifstream sub_file(argv[4]);
  std::stringstream sub;
  sub << sub_file.rdbuf();
  const std::string point = argv[5];
  platform::ignore_sigpipe();

  engine::EngineState state = engine::load_settings_at_setup(data, 3600, std::nullopt);
  state.core_config = sub.str();
  state.core_binary = argv[2];
  state.routing.targets = engine::check_subscription_config(sub.str()).value();
  engine::EngineStartOptions options;
  const std::string manager = argv[3];
  options.executable = [&] { return std::filesystem::path(manager); };
  options.on_step = [&](std::string_view, int pid) {
    if (pid > 0) std::ofstream(data / "manager.pid") << pid;
  };
  if (auto applied = engine::apply_engine(engine::RoutingSettings{}, state, std::nullopt, options);
      !applied) {
    std::cerr << "apply: " << applied.error() << "\n";
    return 4;
  }

  // The store the program itself would use here: the choice is the point.
  platform::InternetSettings& settings = platform::system_internet_settings();
  std::ofstream(data / "store") << (dynamic_cast<platform::GSettingsInternetSettings*>(&settings)
                                        ? "desktop"
                                        : "file");
  {
    Killing killing(settings, point_number(point, "connect:"));
    if (auto r = engine::set_system_proxy(data, state.process->controller.port, killing); !r) {
      std::cerr << "set: " << r.error() << "\n";
      return 5;
    }
  }
  if (point == "connected") die();
  {
    Killing killing(settings, point_number(point, "disconnect:"));
    if (auto r = engine::restore_system_proxy(data, killing); !r) {
      std::cerr << "disconnect: " << r.error() << "\n";
      return 6;
    }
  }
  (void)engine::stop_engine(state);
  return 0;
}
