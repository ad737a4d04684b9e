#pragma once
// Everything the desktop application knows about its proxy core: the node
// view the front end polls, the management process that runs the core (if
// any), the routing settings in force and the inputs of the next start.
//
// One EngineState exists per run. It sits behind a FifoMutex (waiters are
// served in arrival order, and the lock may be held across the waits of an
// engine start). Whoever needs both AppCore and the engine state locks
// AppCore first; code holding the engine lock never waits for AppCore.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fifo_mutex.hpp"
#include <functional>
#include <string_view>

#include "engine/core_config.hpp"
#include "engine/routing.hpp"
#include "platform/process.hpp"
#include "records/records.hpp"

namespace vellmora::engine {

inline constexpr std::uint64_t kDefaultIntervalSeconds = 3600;

// Result of one node's delay probe: "pending", "ok" with the milliseconds,
// or the probe's short failure text.
struct NodeDelay {
  std::string status;
  std::optional<std::uint64_t> ms;

  friend bool operator==(const NodeDelay&, const NodeDelay&) = default;
};

// The node view. `delays` iterates in byte order of the names.
struct NodesSnapshot {
  std::uint64_t revision = 0;
  std::vector<GroupChoice> routes;
  bool loading = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> subscription_synced_at;
  std::uint64_t subscription_interval_seconds = kDefaultIntervalSeconds;
  bool testing = false;
  std::map<std::string, NodeDelay> delays;

  friend bool operator==(const NodesSnapshot&, const NodesSnapshot&) = default;
};

// Compact JSON, keys revision, routes, loading, error,
// subscription_synced_at, subscription_interval_seconds, testing, delays.
std::string encode_nodes_snapshot(const NodesSnapshot& nodes);

// What a holder of the view of revision `since` lacks of a later view: the
// routes when they changed, and of the delays either all of them (the set of
// names changed) or the entries that changed, by name in byte order.
struct NodesChangeSet {
  std::uint64_t since = 0;
  bool routes = false;
  bool all_delays = false;
  std::vector<const std::string*> delays;  // names of entries of the view's delays
};

// Compact JSON of the view's revision, then "since", the routes only when
// they changed, the five plain fields (always), and then "delays" (all of
// them) or "delay_changes" (the changed entries; left out when none).
std::string encode_nodes_changes(const NodesSnapshot& nodes, const NodesChangeSet& changes);

// The delay test's results as they were set, so a reader of the view need
// not compare thousands of entries to find the few a test changed. Each
// noted revision of the view set at most one delay, to a name the view
// already had, and changed nothing else of it but the plain fields. The
// notes run without a gap: a revision not noted (any other change) starts
// them anew. Only the newest kKept are kept.
class DelayNotes {
 public:
  static constexpr std::size_t kKept = 1024;

  // The view has just become `revision` by setting the delay of `name`
  // (none: by setting nothing).
  void note(std::uint64_t revision, std::optional<std::string> name);

  // The names set after revision `since` up to `until`, a name as often as
  // it was set; nothing when a revision in between is not noted here.
  std::optional<std::vector<const std::string*>> set_between(std::uint64_t since,
                                                             std::uint64_t until) const;

 private:
  std::deque<std::pair<std::uint64_t, std::optional<std::string>>> notes_;
};

// The subscription's text, held once however many hold it: the engine
// state keeps the text as last downloaded and the running engine the text
// it runs with, mostly the same one, and at thousands of nodes that is most
// of a megabyte. Never changed once made; a new text is a new holder.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  explicit operator bool() const { return text_ != nullptr; }
  // An empty text for a holder that holds none, as an empty string was.
  const std::string& operator*() const { return text_ ? *text_ : none(); }
  const std::string* operator->() const { return &**this; }
  void reset() { text_.reset(); }

  friend bool operator==(const SharedText& held, const std::optional<std::string>& text) {
    return held ? text && *held == *text : !text;
  }

 private:
  static const std::string& none() {
    static const std::string empty;
    return empty;
  }
  std::shared_ptr<const std::string> text_;
};

// What every call to the core's controller needs; chosen afresh per start.
struct ControllerAccess {
  std::uint16_t port = 0;  // the core's mixed proxy port on 127.0.0.1
  std::uint16_t api = 0;   // the controller port on 127.0.0.1, never == port
  std::string secret;      // UUID v4, lower-case hyphenated

  friend bool operator==(const ControllerAccess&, const ControllerAccess&) = default;
};

// The handle of one running management process. Created only by the
// engine start once the process answered ready; lives in
// EngineState::process until the engine is stopped.
//
// Dropping it writes "stop\n" to `control` (a failure is ignored) and
// closes every handle, without waiting: closing `control` is end of input
// for the management process, which then restores the proxy and stops.
struct EngineProcess {
  // --- the process part, filled by the engine start -----------------------
  // The management process. Its stdout was handed to the status reader at
  // start and its stderr is the null device, so it holds no pipe.
  std::optional<platform::ChildProcess> child;
  // The write end of the management process's standard input.
  platform::UniqueFd control;
  ControllerAccess controller;

  // --- what this engine runs with -----------------------------------------
  SharedText core_config;  // replaced when a re-apply succeeds
  RoutingSettings routing;  // replaced by a re-apply; global target by a GLOBAL choice

  // Told "stop_sent" once "stop\n" is written and the pipe closed, before
  // the wait; crash tests stop the desktop side there. Empty otherwise.
  std::function<void(std::string_view step, int pid)> on_step;

  EngineProcess() = default;
  EngineProcess(EngineProcess&&) noexcept = default;
  EngineProcess& operator=(EngineProcess&&) noexcept;
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;
  ~EngineProcess();

  // The drop behaviour, callable early: "stop\n" once, then close control.
  void release_control() noexcept;
};

struct EngineState {
  NodesSnapshot nodes;
  DelayNotes delay_notes;
  std::optional<EngineProcess> process;
  RoutingState routing;
  std::filesystem::path data_dir;
  SharedText core_config;  // the subscription as last downloaded
  std::optional<std::string> interval_warning;
  std::optional<std::filesystem::path> core_binary;
  std::uint64_t test_generation = 0;
};

inline constexpr std::string_view kIntervalUnreadable = "订阅更新设置无法读取，已恢复每小时更新，请重新保存设置";

// The initial state. The interval and its warning come from the service
// client's reading of "subscription.json" (the engine does not depend on
// the service client); the routing settings from load_routing.
EngineState load_settings_at_setup(const std::filesystem::path& data_dir, std::uint64_t interval_seconds,
                                   std::optional<std::string> interval_warning);

// The state behind its lock, shared by AppState, AppCore and tasks.
struct SharedEngine {
  FifoMutex mutex;
  EngineState state;

  explicit SharedEngine(EngineState initial) : state(std::move(initial)) {}
};

std::shared_ptr<SharedEngine> new_engine_mutex(EngineState state);

}  // namespace vellmora::engine
