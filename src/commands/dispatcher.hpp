#pragma once
// The one entry point of the front end's commands. The shell hands every IPC
// call whose name has no "plugin:" prefix to `dispatch_command`, which picks
// the command by its exact name, runs the four quick ones on the delivering
// (main) thread and every other one as a task of its own; the three polled
// records are answered on the delivering thread when that needs no wait.
//
// This header also holds what a command needs of the running application:
// the registry of managed state, the reply channel and the application
// handle (windows, exit and restart, the opener, start at login,
// notifications). The shell implements them; tests use fakes.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vellmora::platform {
class Autostart;
class Notifier;
class Opener;
}  // namespace vellmora::platform

namespace vellmora::commands {

// Managed state, registered once by type and never replaced.
class StateRegistry {
 public:
  // False (and nothing changes) when a value of this type is registered.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard guard(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <typename T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard guard(mutex_);
    auto found = states_.find(std::type_index(typeid(T)));
    if (found == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// Answered exactly once, from any thread: a later answer is dropped. A
// success carries the reply's JSON value; a failure the AppError's JSON value
// or a plain text (a JSON string) for failures of the frame.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  virtual void resolve(boost::json::value value) = 0;
  virtual void reject(boost::json::value error) = 0;
  // A success whose reply is already compact JSON text made by our own
  // writers. A channel that carries text (the page's bridge) takes it as it
  // is; the others get the parsed value, as from `resolve`.
  virtual void resolve_json(std::string text);
};

// A window found by its label. Callable from any thread: off the main thread
// the operation is posted and reported done.
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;
  virtual std::string label() const = 0;
  virtual bool unminimize() = 0;
  virtual bool show() = 0;
  virtual bool hide() = 0;
  virtual bool set_focus() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual StateRegistry& states() = 0;
  // Null when there is no such window.
  virtual std::shared_ptr<WindowHandle> get_window(std::string_view label) = 0;
  // Both raise an exit request; only an exit can be held back.
  virtual void request_exit(int code) = 0;
  virtual void restart() = 0;
  // Runs `work` on the main thread, later; never waits.
  virtual void post(std::function<void()> work) = 0;
  // Facilities; the opener must be used on the main thread (post to it).
  virtual platform::Opener& opener() = 0;
  virtual platform::Autostart& autostart() = 0;
  virtual platform::Notifier& notifier() = 0;
};

struct IpcCall {
  std::string name;
  boost::json::object args;
  std::string window_label;
  std::shared_ptr<ReplyChannel> reply;
  // Set by a deliverer on its event loop when every call the page sent
  // before this one has been answered: a polled command may then be
  // answered right there, in the order the page sent it, instead of
  // costing a task and the hops to it and back.
  bool in_place = false;
  // Set by a polled body run in place that would have to wait (a lock that
  // is held or queued for, work that may block): it returns unanswered and
  // the dispatcher starts it as a task, as any other command.
  bool left_to_task = false;
};

// `polled`: the records the page polls every second or two. They run as
// tasks, except that a call delivered in place (IpcCall::in_place) is
// first tried on the delivering thread, where the body answers only if it
// can without waiting.
enum class RunMode { task, inline_call, polled };

struct CommandName {
  std::string_view name;
  RunMode mode;
};

// The shortest and the longest name of a table of commands, in bytes.
struct NameLengths {
  std::size_t shortest = 0;
  std::size_t longest = 0;
};

constexpr NameLengths name_lengths(std::span<const CommandName> table) {
  if (table.empty()) return {};
  NameLengths lengths{table.front().name.size(), table.front().name.size()};
  for (const CommandName& command : table) {
    if (command.name.size() < lengths.shortest) lengths.shortest = command.name.size();
    if (command.name.size() > lengths.longest) lengths.longest = command.name.size();
  }
  return lengths;
}

// Exact, byte-for-byte look-up in `table`; a name shorter or longer than
// every name of the table (`lengths`, from name_lengths) is never compared.
const CommandName* find_command_in(std::span<const CommandName> table, NameLengths lengths,
                                   std::string_view name);

// The application's 30 commands.
std::span<const CommandName> command_names();
// find_command_in over the application's commands.
const CommandName* find_command(std::string_view name);

// A command's frame and body: decodes the arguments, runs, answers `call`.
using CommandBody = void (*)(AppHandle& app, IpcCall& call);
struct CommandBodyEntry {
  std::string_view name;
  CommandBody body;
};
// The commands whose bodies exist.
std::span<const CommandBodyEntry> command_bodies();

// True when the name is one of the 30 (the call is then answered by the
// command), false otherwise: the call is released unanswered and the shell
// answers with `command_not_found_text`.
bool dispatch_command(AppHandle& app, IpcCall call);

std::string command_not_found_text(std::string_view name);

// Texts of the frame's own failures (plain text, never shown to the user).
std::string missing_state_text(std::string_view command, std::string_view key);
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason);

// Argument decoding for command bodies. A missing required key or a value of
// the wrong JSON type gives the frame's plain text; optional arguments treat
// absent and null alike.
struct ArgReader {
  std::string_view command;
  const boost::json::object& args;
  std::string error;  // set by the first failing read

  std::optional<std::string> text(std::string_view key);
  std::optional<bool> boolean(std::string_view key);
  std::optional<std::uint64_t> whole_number(std::string_view key);
  // Outer optional: success; inner: present.
  std::optional<std::optional<std::string>> optional_text(std::string_view key);
  std::optional<std::optional<bool>> optional_boolean(std::string_view key);
  std::optional<std::optional<std::uint64_t>> optional_whole_number(std::string_view key);
};

}  // namespace vellmora::commands
