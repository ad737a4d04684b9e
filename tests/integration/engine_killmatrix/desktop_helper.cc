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
//   "core:connect:<n>", "core:disconnect:<n>"  the core killed right after
//                    the n-th operation of that phase; once the management
//                    process has reaped it, so that its restore meets the
//                    rest of the phase, the desktop side goes on to the end;
//   "core:random:<seed>"  connect and disconnect back to back, the core
//                    killed after an operation of them the seed chooses,
//                    going on at once, until the management process ended;
//   "none"           runs to the end.
// The Internet Settings are the program's own store, the one the management
// process uses too. Writes the management process's pid to
// DATA_DIR/manager.pid; exits 0 when it was not killed and the final stop
// reported the proxy restored.

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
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

pid_t last_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  for (pid_t next; in >> next;) pid = next;
  return pid;
}

// Ended and reaped, or ended and waiting for its parent to reap it.
bool process_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Kills the running core; with `reaped`, returns once its parent, the
// management process, has seen it end.
void kill_core(const std::filesystem::path& data, bool reaped) {
  const pid_t core = last_pid(data / "standin-pids");
  if (core <= 0) die();  // no core to kill: fail loudly
  ::kill(core, SIGKILL);
  while (reaped && !(::kill(core, 0) != 0 && errno == ESRCH)) std::this_thread::sleep_for(1ms);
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
  // One connect (the flow restores a leftover setting first, then sets
  // ours) or one disconnect; `at` and `action` as for Killing.
  auto connect = [&](int at, std::function<void()> action) -> int {
    phase = "connect";
    Killing killing(store, at, std::move(action));
    counting = &killing;
    int code = 0;
    if (auto r = engine::restore_system_proxy(data, killing); !r) {
      std::cerr << "restore: " << r.error() << "\n";
      code = 5;
    } else if (auto s = engine::set_system_proxy(data, state.process->controller.port, killing); !s) {
      std::cerr << "set: " << s.error() << "\n";
      code = 5;
    }
    counting = nullptr;
    return code;
  };
  auto disconnect = [&](int at, std::function<void()> action) -> int {
    phase = "disconnect";
    Killing killing(store, at, std::move(action));
    counting = &killing;
    int code = 0;
    if (auto r = engine::restore_system_proxy(data, killing); !r) {
      std::cerr << "disconnect: " << r.error() << "\n";
      code = 6;
    }
    counting = nullptr;
    return code;
  };

  const bool core_point = point.rfind("core:", 0) == 0;
  bool beyond_last = false;  // the core was to die after an operation never reached
  if (point.rfind("core:random:", 0) == 0) {
    std::mt19937 random(static_cast<std::uint32_t>(point_number(point, "core:random:")));
    const int phase_at = std::uniform_int_distribution<int>(0, 5)(random);
    const int op_at = std::uniform_int_distribution<int>(1, 6)(random);
    const pid_t manager_pid = last_pid(data / "manager.pid");
    bool killed = false;
    auto kill_now = [&] {
      killed = true;
      kill_core(data, false);
    };
    for (int cycle = 0, phases = 0; cycle < 200; ++cycle) {
      const bool manager_gone = killed && process_ended(manager_pid);
      if (int code = connect(phases++ == phase_at ? op_at : -1, kill_now); code != 0) return code;
      if (int code = disconnect(phases++ == phase_at ? op_at : -1, kill_now); code != 0) return code;
      // A phase with fewer operations than chosen: kill the core between.
      if (!killed && phases > phase_at) kill_now();
      if (manager_gone) break;  // one whole cycle after it ended
    }
  } else {
    auto core_kill = [&] { kill_core(data, true); };
    const int connect_at = core_point ? point_number(point, "core:connect:") : point_number(point, "connect:");
    if (int code = connect(connect_at, core_point ? std::function<void()>(core_kill) : nullptr); code != 0)
      return code;
    if (point == "connected") die();
    const int disconnect_at =
        core_point ? point_number(point, "core:disconnect:") : point_number(point, "disconnect:");
    if (int code = disconnect(disconnect_at, core_point ? std::function<void()>(core_kill) : nullptr); code != 0)
      return code;
    if (point == "disconnected") die();
    beyond_last = core_point && !process_ended(last_pid(data / "standin-pids"));
  }
  phase = "stop";
  if (auto stopped = engine::stop_engine(state); !stopped) {
    std::cerr << "stop: " << stopped.error() << "\n";
    // A core that died has its management process ended already, and the
    // proxy is compared by the test itself.
    if (!core_point || beyond_last) return 7;
  }
  if (beyond_last) return testing::kBeyondLastOperation;
  std::cout << "done\n";
  return 0;
}
