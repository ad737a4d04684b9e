// The desktop application's side of connect and disconnect, reduced to the
// engine and system-proxy steps, which kills itself with SIGKILL at a named
// point:
//   desktop_helper DATA_DIR CORE MANAGER SUBSCRIPTION_FILE POINT
// POINT is one of
//   "start:<step>"   a step of the engine start (EngineStartOptions::on_step);
//                    "start:status_wait" dies while the status line is
//                    awaited, "start:<step>+" once the first controller
//                    request after <step> reached the core; the points
//                    "start:stopping" and "start:stop_sent" make the routing
//                    save fail, so the start stops its engine again;
//   "connect:<n>", "disconnect:<n>"  right after the n-th Internet Settings
//                    operation of that phase (on the desktop's settings each
//                    schema a write reaches counts as one too, on KDE's
//                    kioslaverc the new file written before its rename, and
//                    a Plasma session's GSettings count with its kioslaverc);
//   "connected", "disconnected"      between the phases;
//   "stop:stop_sent" inside the final stop, after "stop\n" was written;
//   "none"           runs to the end.
// The Internet Settings are the program's own store, the one the management
// process uses too. Writes the management process's pid to
// DATA_DIR/manager.pid; exits 0 when it was not killed and the final stop
// reported the proxy restored.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "engine/core_config.hpp"
#include "engine/engine.hpp"
#include "engine/proxy.hpp"
#include "integration/engine_killmatrix/killing_settings.hpp"
#include "platform/internet_settings.hpp"
#include "platform/internet_settings_gsettings.hpp"
#include "platform/internet_settings_kde.hpp"

namespace {

using namespace vellmora;
using testing::die;
using testing::Killing;
using testing::point_number;
using namespace std::chrono_literals;

std::size_t log_lines(const std::filesystem::path& data) {
  std::ifstream in(data / "standin-log.jsonl");
  std::size_t n = 0;
  std::string line;
  while (std::getline(in, line)) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const std::filesystem::path data = argv[1];
  const std::string core = argv[2];
  const std::string manager = argv[3];
  std::ifstream sub_file(argv[4]);
  std::stringstream sub;
  sub << sub_file.rdbuf();
  const std::string point = argv[5];
  platform::ignore_sigpipe();

  // A long-lived child started before everything else: it must not hold
  // anything that delays the management process's end of input.
  platform::SpawnOptions bystander;
  bystander.program = "/bin/sleep";
  bystander.args = {"60"};
  bystander.stdin_mode = platform::Stdio::pipe;
  auto early = platform::ChildProcess::spawn(bystander);
  if (!early) return 3;
  std::ofstream(data / "bystander.pids") << early->pid() << "\n";

  engine::EngineState state = engine::load_settings_at_setup(data, 3600, std::nullopt);
  state.core_config = sub.str();
  state.core_binary = core;
  state.routing.targets = engine::check_subscription_config(sub.str()).value();
  const bool failed_save = point == "start:stopping" || point == "start:stop_sent";
  if (failed_save) {
    // A plain file where the folder of routing.json should be: the save
    // fails whoever runs the test, and the real routing.json stays as it was.
    std::ofstream(data / "blocked") << "not a folder";
    state.routing.path = data / "blocked" / "routing.json";
  }

  std::string phase = "start";
  engine::EngineStartOptions options;
  options.executable = [&] { return std::filesystem::path(manager); };
  options.on_step = [&](std::string_view step, int pid) {
    if (pid > 0) std::ofstream(data / "manager.pid") << pid;
    const std::string here = phase + ":" + std::string(step);
    if (point == here) die();
    if (point == here + "+") {
      const std::size_t seen = log_lines(data);
      std::thread([data, seen] {
        while (log_lines(data) <= seen) std::this_thread::sleep_for(1ms);
        die();
      }).detach();
    }
    if (point == "start:status_wait" && here == "start:launch_written") {
      std::thread([] {
        std::this_thread::sleep_for(150ms);
        die();
      }).detach();
    }
  };

  // New settings, so that "routing.json" changes with this apply.
  engine::RoutingSettings settings;
  settings.rules.push_back({engine::RuleKind::domain_suffix, "new.example", "PROXY"});
  auto applied = engine::apply_engine(settings, state, std::nullopt, options);
  if (!applied) {
    std::cerr << "apply: " << applied.error() << "\n";
    return 4;
  }

  // Another child started while the engine runs.
  auto late = platform::ChildProcess::spawn(bystander);
  if (!late) return 3;
  std::ofstream(data / "bystander.pids", std::ios::app) << late->pid() << "\n";

  platform::InternetSettings& store = platform::system_internet_settings();
  // On the desktop's settings one value's write spans several schemas: each
  // schema written is a kill point of its own, counted with the operations.
  Killing* counting = nullptr;
  auto count = [&counting] {
    if (counting) counting->count();
  };
  if (auto* desktop = dynamic_cast<platform::GSettingsInternetSettings*>(&store))
    desktop->after_each_apply(count);
  // On KDE's kioslaverc the moment the new file is written but not yet in
  // place is a kill point of its own, counted with the operations.
  if (auto* kde = dynamic_cast<platform::KioslavercInternetSettings*>(&store))
    kde->before_each_rename(count);
  // Both, where a Plasma session keeps GSettings too.
  if (auto* both = dynamic_cast<platform::KdeAndGSettingsInternetSettings*>(&store)) {
    both->kde().before_each_rename(count);
    both->gsettings().after_each_apply(count);
  }
  phase = "connect";
  {
    Killing killing(store, point_number(point, "connect:"));
    counting = &killing;
    // The connect flow restores a leftover setting first, then sets ours.
    if (auto r = engine::restore_system_proxy(data, killing); !r) {
      std::cerr << "restore: " << r.error() << "\n";
      return 5;
    }
    if (auto r = engine::set_system_proxy(data, state.process->controller.port, killing); !r) {
      std::cerr << "set: " << r.error() << "\n";
      return 5;
    }
  }
  counting = nullptr;
  if (point == "connected") die();
  phase = "disconnect";
  {
    Killing killing(store, point_number(point, "disconnect:"));
    counting = &killing;
    if (auto r = engine::restore_system_proxy(data, killing); !r) {
      std::cerr << "disconnect: " << r.error() << "\n";
      return 6;
    }
  }
  counting = nullptr;
  if (point == "disconnected") die();
  phase = "stop";
  if (auto stopped = engine::stop_engine(state); !stopped) {
    std::cerr << "stop: " << stopped.error() << "\n";
    return 7;
  }
  std::cout << "done\n";
  return 0;
}
