/*
 * Drives the management process from the desktop side and keeps the in-memory engine state in step
 * with it. Applying settings either starts that process (config file, launch line on its input,
 * one status line back, state check) or pushes the change to the running core, then saves the
 * settings and only afterwards updates memory. Stopping goes through the same input pipe, and the
 * exit code tells whether the proxy was put back. The connection functions sit on top: they
 * restore the system proxy, take the engine mutex and set the snapshot's connection state.
 */
#include "engine/engine.hpp"

#include <future>
#include <mutex>

#include <boost/json/parse.hpp>

#include "base/app_data.hpp"
#include "base/clock.hpp"
#include "base/heap.hpp"
#include "base/task.hpp"
#include "base/utf.hpp"
#include "base/uuid.hpp"
#include "engine/controller.hpp"
#include "engine/core_config.hpp"
#include "engine/host.hpp"
#include "engine/proxy.hpp"
#include "engine/routing.hpp"
#include "platform/paths.hpp"
#include "platform/ports.hpp"
#include "records/writers.hpp"

namespace vellmora::engine {

namespace {

std::unexpected<std::string> fail(std::string_view message) {
  return std::unexpected(std::string(message));
}

// Raising the generation makes a run started under the old number stale, so it can't write into
// the cleared view. The revision goes up as well, because the view itself has changed.
void reset_delay_view(EngineState& engine) {
  ++engine.test_generation;
  engine.nodes.testing = false;
  engine.nodes.delays.clear();
  engine.delay_notes = {};
  ++engine.nodes.revision;
}

// "ready" must be the JSON boolean true; anything else is a failed start.
bool status_is_ready(const std::optional<boost::json::value>& status) {
  if (!status || !status->is_object()) return false;
  const boost::json::value* ready = status->as_object().if_contains("ready");
  return ready && ready->is_bool() && ready->as_bool();
}

// Takes the text the management process put under "error" and falls back to a general message when
// the line was unreadable, not an object or had no such string. start_engine compares this text,
// so it must arrive unchanged.
std::string status_error(const std::optional<boost::json::value>& status) {
  if (status && status->is_object()) {
    const boost::json::value* error = status->as_object().if_contains("error");
    if (error && error->is_string()) return std::string(error->as_string());
  }
  return std::string(kCoreStartFailed);
}

// Runs the status reader on a thread of its own, so the caller's wait is a
// plain future wait; nullopt in the outer optional when it never delivered.
std::optional<std::optional<boost::json::value>> read_status_line(platform::UniqueFd output) {
  // Shared by the thread's body and its failure handler. The thread is detached and may still be
  // inside set_value when the caller's wait returns, so the promise must not belong to this stack
  // frame.
  auto promise = std::make_shared<std::promise<std::optional<boost::json::value>>>();
  auto future = promise->get_future();
  auto fd = std::make_shared<platform::UniqueFd>(std::move(output));
  Task task = spawn(
      "engine-status",
      [promise, fd] { promise->set_value(engine_status_blocking_task(std::move(*fd))); },
      [promise](std::exception_ptr) {
        // set_exception throws when the promise already has a value. By then the caller has its
        // answer, so the second error is dropped.
        try {
          promise->set_exception(std::make_exception_ptr(std::runtime_error("status reader")));
        } catch (...) {
        }
      });
  task.detach();
  try {
    // Waits without a time limit of its own: it returns once the management process writes its
    // line or its output ends.
    return future.get();
  } catch (...) {
    return std::nullopt;
  }
}

// Makes one attempt and returns a process only after the core's state was verified. Nothing is
// stored in the engine here, so each failure after the spawn has to end the child itself and wait
// for it.
std::expected<EngineProcess, std::string> start_engine_once(EngineState& engine,
                                                            const RoutingSettings& settings,
                                                            const EngineStartOptions& options,
                                                            std::uint64_t limit_ms) {
  auto port = allocate_local_port();
  if (!port) return std::unexpected(port.error());
  auto api = allocate_controller_port(*port);
  if (!api) return std::unexpected(api.error());
  std::string secret = new_uuid_v4_string();

  auto text = build_core_config(*engine.core_config, *port, *api, secret, settings);
  if (!text) return std::unexpected(text.error());
  // Must be on disk before the spawn, since the management process reads runtime.yaml from the
  // launch directory as soon as it has its launch line.
  if (auto written = write_app_data(engine.data_dir / "runtime.yaml", *text); !written)
    return std::unexpected(written.error());
  auto step = [&](std::string_view name, int pid) {
    if (options.on_step) options.on_step(name, pid);
  };
  step("runtime_written", -1);

  Launch launch;
  launch.dir = engine.data_dir.string();
  launch.binary = engine.core_binary->string();
  launch.port = *port;
  launch.api = *api;
  launch.secret = secret;
  // Zero leaves the management process on its own readiness limit; another value can only shorten
  // that limit.
  launch.limit_ms = limit_ms;

  auto executable = options.executable ? options.executable() : platform::current_executable_path();
  if (!executable) return fail(kNoDesktopExecutable);

  platform::SpawnOptions spawn_options;
  spawn_options.program = executable->string();
  spawn_options.args = {std::string(kEngineSwitch)};
  spawn_options.stdin_mode = platform::Stdio::pipe;
  spawn_options.stdout_mode = platform::Stdio::pipe;
  spawn_options.stderr_mode = platform::Stdio::null;
  auto spawned = platform::ChildProcess::spawn(spawn_options);
  if (!spawned) return fail(kCannotStartManager);
  platform::ChildProcess child = std::move(*spawned);
  step("spawned", child.pid());

  // This pipe has to stay open for as long as the engine should run: after the launch line the
  // other side takes any further line, and also the end of input, as a stop.
  platform::UniqueFd control = child.take_stdin();
  if (!control.valid()) {
    (void)child.kill();
    (void)child.wait();
    return fail(kNoManagerInput);
  }
  // Paths that are not valid Unicode cannot be written as JSON text.
  if (!is_valid_utf8(launch.dir) || !is_valid_utf8(launch.binary)) {
    // Closing the pipe comes before the wait. The child is still blocked reading its launch line,
    // and only the end of input lets it exit.
    control.reset();
    (void)child.wait();
    return fail(kLaunchNotJson);
  }
  std::string line = encode_launch(launch) + "\n";
  if (!platform::write_all(control.get(), line)) {
    // Killed and reaped, so no zombie is left behind.
    (void)child.kill();
    (void)child.wait();
    return fail(kLaunchWriteFailed);
  }
  step("launch_written", child.pid());

  platform::UniqueFd output = child.take_stdout();
  if (!output.valid()) {
    control.reset();
    (void)child.wait();
    return fail(kNoManagerOutput);
  }
  auto status = read_status_line(std::move(output));
  // The outer optional is empty when the reader thread itself failed. A line that was read badly
  // or wasn't JSON arrives as an empty inner optional and is handled by the readiness check below.
  if (!status) {
    (void)platform::write_all(control.get(), "stop\n");
    control.reset();
    (void)child.wait();
    return fail(kStatusReaderFailed);
  }
  // The management process may already be on its way out after reporting an error, so a failed
  // write of the stop line doesn't matter. The wait lets it finish its own proxy restore and file
  // removal first.
  if (!status_is_ready(*status)) {
    (void)platform::write_all(control.get(), "stop\n");
    control.reset();
    (void)child.wait();
    return std::unexpected(status_error(*status));
  }
  step("ready", child.pid());

  // Keeps what later steps need: the control pipe for stopping, the controller access for
  // requests, and the config and routing that a rollback would return to.
  EngineProcess process;
  process.child = std::move(child);
  process.control = std::move(control);
  process.controller = ControllerAccess{*port, *api, secret};
  process.core_config = engine.core_config;
  process.routing = settings;
  process.on_step = options.on_step;

  step("state_check", process.child->pid());
  // "ready" is the management process's word; this asks the core directly. The process isn't in
  // the engine state yet, so a mismatch is stopped through the local object.
  if (auto verified = verify_engine_state(process.controller, *process.core_config, settings);
      !verified) {
    step("stopping", process.child->pid());
    (void)send_engine_stop(process);
    return std::unexpected(verified.error());
  }
  return process;
}

// The ports are free only when chosen; another program may bind one before
// the core does, and the core then runs without that listener. Such a start
// is made again with fresh ports, a few times, each attempt's readiness wait
// given only what is left of the first one's limit, so the whole start stays
// within that limit; every other failure ends the start at once.
constexpr int kStartAttempts = 5;

std::expected<EngineProcess, std::string> start_engine(EngineState& engine,
                                                       const RoutingSettings& settings,
                                                       const EngineStartOptions& options) {
  Clock& clock = options.clock ? *options.clock : system_clock();
  const auto first = clock.steady_now();
  std::uint64_t limit_ms = 0;  // the first attempt has the whole limit
  for (int attempt = 1;; ++attempt) {
    auto started = start_engine_once(engine, settings, options, limit_ms);
    // The port clash is recognised by its message text, which the management process wrote into
    // its status line. Rewording it on one side only would end the retries.
    if (started || started.error() != kHostPortTaken || attempt == kStartAttempts) return started;
    // The cast drops fractions, so 0.4 ms left counts as 0 and ends the start. Passing 0 on would
    // not mean "no time" but give the next attempt the whole limit again.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        kReadinessLimit - (clock.steady_now() - first));
    if (left.count() <= 0) return started;
    limit_ms = static_cast<std::uint64_t>(left.count());
  }
}

}  // namespace

// ---------------------------------------------------------------------------

std::expected<std::uint16_t, std::string> allocate_local_port() {
  auto port = platform::free_loopback_port();
  if (!port || *port == 0) return fail(kPortUnavailable);
  return *port;
}

// With `other` 7890, a source giving 7890 and then 7891 returns 7891 on the second attempt; ten
// times 7890 is a failure. An error from the source itself is returned at once without another
// try.
std::expected<std::uint16_t, std::string> allocate_controller_port(std::uint16_t other,
                                                                   const PortSource& source) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    auto port = source();
    if (!port) return port;
    if (*port != other) return port;
  }
  return fail(kControllerPortUnavailable);
}

std::optional<boost::json::value> engine_status_blocking_task(platform::UniqueFd output) {
  platform::LineReader reader(output.get());
  std::string line;
  auto outcome = reader.read_line(line);
  // The reader only borrows the descriptor, so the pipe may be closed only once the line has been
  // read.
  output.reset();
  if (outcome == platform::LineReader::Outcome::error) return std::nullopt;
  // End of output leaves an empty line, which passes this check and is then refused by the parser.
  if (!is_valid_utf8(line)) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(line, ec);
  if (ec) return std::nullopt;
  return value;
}

// The write may fail unnoticed because closing the pipe is a stop signal too. The close must come
// before the wait, or a process that missed the line would never end and the wait would hang. Exit
// code 0 is the one proof that the proxy was restored.
std::expected<void, std::string> send_engine_stop(EngineProcess& process) {
  (void)platform::write_all(process.control.get(), "stop\n");
  process.control.reset();
  if (!process.child) return fail(kCannotStopProcess);
  if (process.on_step) process.on_step("stop_sent", process.child->pid());
  auto status = process.child->wait();
  if (!status) return fail(kCannotStopProcess);
  if (!status->success()) return fail(kStoppedRestoreIncomplete);
  return {};
}

std::expected<void, std::string> settle_after_failed_stop(const std::filesystem::path& data_dir,
                                                          platform::InternetSettings& settings) {
  // The management process exits with 1 for any message of its restore,
  // also when every value went back and only the record could not be
  // deleted (a full or read-only data folder). What is left is known here:
  // the record, if it is still there, is settled once more, and that
  // outcome is what the user is told.
  std::error_code error;
  // Without a record there is nothing to settle, so the original failure stands. A lookup error
  // also counts as "not there", because this form of exists returns false instead of throwing.
  if (data_dir.empty() || !std::filesystem::exists(data_dir / kRecoveryFileName, error))
    return fail(kStoppedRestoreIncomplete);
  auto again = restore_system_proxy(data_dir, settings);
  if (again) return {};
  if (again.error() == kCannotDeleteRecord) return again;
  return fail(kStoppedRestoreIncomplete);
}

std::expected<void, std::string> stop_engine(EngineState& engine) {
  reset_delay_view(engine);
  std::expected<void, std::string> result;
  if (engine.process) {
    // Moved out first, so the engine holds no process afterwards, whether or not the stop
    // succeeds.
    EngineProcess process = std::move(*engine.process);
    engine.process.reset();
    result = send_engine_stop(process);
    if (!result && result.error() == kStoppedRestoreIncomplete)
      result = settle_after_failed_stop(engine.data_dir, platform::system_internet_settings());
  }
  // The routes, targets, config and binary all belong to the stopped core. Without config and
  // binary, a later apply only saves settings until both are set again.
  engine.nodes.routes.clear();
  engine.routing.targets.clear();
  engine.core_config.reset();
  engine.core_binary.reset();
  engine.nodes.loading = false;
  if (!result)
    engine.nodes.error = result.error();
  else
    engine.nodes.error = engine.interval_warning;
  // The state is cleared even when the stop failed; the returned result and the node error above
  // carry that failure.
  engine.nodes.subscription_synced_at.reset();
  return result;
}

// No process at all is not an exit. A process entry without a child counts as ended, and so does a
// child whose state can't be asked; an empty state from try_wait means it still runs.
bool engine_exited(EngineState& engine) {
  if (!engine.process) return false;
  if (!engine.process->child) return true;
  auto state = engine.process->child->try_wait();
  return !state || state->has_value();
}

void check_engine_exited(EngineState& engine) {
  if (!engine_exited(engine)) return;
  (void)stop_engine(engine);
  // A message left by the stop, be it its failure or the interval warning, is kept in preference
  // to the general one.
  if (!engine.nodes.error) engine.nodes.error = std::string(kNodesComponentExited);
}

// Adjusts the settings to the loaded nodes before anything is started or changed. Without a loaded
// config there is nothing to compare with, and they pass through untouched.
std::expected<RoutingSettings, std::string> prepare_routing_for_apply(const EngineState& engine,
                                                                      RoutingSettings settings) {
  if (!engine.core_config) return settings;
  auto fitted = fit_routing_to_nodes(settings, engine.routing.targets);
  if (!fitted) return fitted;
  auto nodes = parse_subscription_config(*engine.core_config);
  if (!nodes) return std::unexpected(nodes.error());
  // A global target that no longer exists moves to the first node: with nodes A and C, a target B
  // becomes A. With no nodes it is cleared.
  if (fitted->global_target &&
      std::find(nodes->begin(), nodes->end(), *fitted->global_target) == nodes->end()) {
    if (nodes->empty())
      fitted->global_target.reset();
    else
      fitted->global_target = nodes->front();
  }
  return fitted;
}

// Brings the core to the new settings first, then saves them, and only then changes the settings
// in memory. An error before the save therefore leaves the file and the remembered settings as
// they were. `rule_group` matters only when a running core changes its mode.
std::expected<void, std::string> apply_engine(RoutingSettings settings, EngineState& engine,
                                              const std::optional<std::string>& rule_group,
                                              const EngineStartOptions& options) {
  // A start or a re-apply builds the core's configuration (a start twice):
  // at thousands of nodes tens of megabytes of blocks, all freed by the
  // time the command's task ends, and given back then.
  release_free_heap_after_task();
  auto prepared = prepare_routing_for_apply(engine, std::move(settings));
  if (!prepared) return std::unexpected(prepared.error());
  RoutingSettings next = std::move(*prepared);

  struct Rollback {
    SharedText core_config;
    RoutingSettings routing;
    std::vector<GroupChoice> groups;
  };
  // Filled only when a process was already running, and before the core is touched. Its absence
  // after a failed save thus means that this call started the process, so the process is stopped
  // instead of rolled back.
  std::optional<Rollback> rollback;
  if (engine.process) {
    auto groups = fetch_proxies(engine.process->controller);
    if (!groups) return std::unexpected(groups.error());
    rollback = Rollback{engine.process->core_config, engine.process->routing, std::move(*groups)};
  }

  // With no config or no binary yet, the core part is skipped and the settings are just saved for
  // a later start.
  if (engine.core_config && engine.core_binary) {
    if (!engine.process) {
      auto started = start_engine(engine, next, options);
      if (!started) return std::unexpected(started.error());
      engine.process.emplace(std::move(*started));
    } else if (next.mode == engine.routing.settings.mode) {
      // With the mode unchanged no node choices are passed along. The branch below works them out
      // from the core's current groups, since a new mode needs its own.
      auto updated = apply_routing_update(std::nullopt, engine.core_config, *engine.process, next);
      if (!updated) return updated;
    } else {
      EngineProcess& process = *engine.process;
      auto document =
          controller_request(process.controller, ControllerMethod::get, "/proxies", std::nullopt);
      if (!document) return std::unexpected(document.error());
      auto names = parse_subscription_config(*process.core_config);
      if (!names) return std::unexpected(names.error());
      auto choices = resolve_route_nodes(*document, process.routing.mode, next, rule_group, *names);
      if (!choices) return std::unexpected(choices.error());
      auto updated = apply_routing_update(*choices, engine.core_config, process, next);
      if (!updated) return updated;
    }
  }

  auto step = [&](std::string_view name) {
    if (!options.on_step) return;
    const bool running = engine.process && engine.process->child;
    options.on_step(name, running ? engine.process->child->pid() : -1);
  };
  step("routing_save");
  if (auto saved = save_routing_file(engine.routing, next); !saved) {
    if (rollback && engine.process) {
      // The running core already has the new settings. If the old ones go back, the save error is
      // returned and the connection runs on; if not, core and file would disagree, so the engine
      // is stopped.
      auto restored = apply_routing_update(rollback->groups, rollback->core_config, *engine.process,
                                           rollback->routing);
      if (restored) return saved;
      step("stopping");
      (void)stop_engine(engine);
      return fail(kSaveAndRollbackFailed);
    }
    if (!rollback && engine.process) {
      step("stopping");
      (void)stop_engine(engine);
    }
    return saved;
  }
  step("routing_saved");

  engine.routing.settings = next;
  engine.routing.load_failed = false;
  engine.routing.error.reset();
  engine.nodes.error = engine.interval_warning;

  if (engine.process) {
    step("mode_check");
    // The settings are saved and in force by now, so a failed check only shows up as a node error
    // and the apply still succeeds.
    auto routes = verify_engine_mode(*engine.process);
    if (routes)
      engine.nodes.routes = std::move(*routes);
    else
      engine.nodes.error = routes.error();
  }
  // Earlier measurements were taken under the previous settings, so they are dropped and an older
  // run is fenced off.
  reset_delay_view(engine);
  return {};
}

// ---------------------------------------------------------------------------

Result<void> mark_disconnected(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                               platform::InternetSettings& settings) {
  auto restored = restore_system_proxy(data_dir, settings);
  // Set even when the restore failed: the snapshot then reads disconnected together with the error
  // text.
  snapshot.connection = Connection::disconnected;
  if (restored) {
    snapshot.connection_error.reset();
    return {};
  }
  snapshot.connection_error = restored.error();
  return std::unexpected(make_local_error(restored.error()));
}

Result<void> mark_disconnected(AppSnapshot& snapshot, const std::filesystem::path& data_dir) {
  return mark_disconnected(snapshot, data_dir, platform::system_internet_settings());
}

void check_engine_alive(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                        SharedEngine& engine, platform::InternetSettings& settings) {
  bool gone = false;
  {
    // The lock covers only the exit check and the look at the process. The proxy restore below
    // runs after it is released.
    std::lock_guard lock(engine.mutex);
    check_engine_exited(engine.state);
    gone = !engine.state.process;
  }
  // A missing process also covers an engine that was never started, so only a snapshot that still
  // claims to be connected is corrected.
  if (!gone || snapshot.connection != Connection::connected) return;
  (void)mark_disconnected(snapshot, data_dir, settings);
  // A restore error says more and is kept; the general exit message fills in when the restore went
  // well.
  if (!snapshot.connection_error)
    snapshot.connection_error = std::string(kEngineExitedWhileConnected);
}

void check_engine_alive(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                        SharedEngine& engine) {
  check_engine_alive(snapshot, data_dir, engine, platform::system_internet_settings());
}

Result<void> stop_connection(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                             SharedEngine& engine, platform::InternetSettings& settings) {
  // The proxy goes back before the core stops, so the system isn't left pointing at a closed port.
  // The engine is stopped even if this fails, and when both steps fail the restore error is the
  // one returned.
  auto disconnected = mark_disconnected(snapshot, data_dir, settings);
  std::expected<void, std::string> stopped;
  {
    std::lock_guard lock(engine.mutex);
    stopped = stop_engine(engine.state);
  }
  if (!disconnected) return disconnected;
  if (!stopped) return std::unexpected(make_local_error(stopped.error()));
  return {};
}

Result<void> stop_connection(AppSnapshot& snapshot, const std::filesystem::path& data_dir,
                             SharedEngine& engine) {
  return stop_connection(snapshot, data_dir, engine, platform::system_internet_settings());
}

}  // namespace vellmora::engine
