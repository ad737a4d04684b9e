/*
 * Looks up a call's name in a fixed table, finds its body in a second table and runs that body on
 * the calling thread or as a spawned task. A polled body tried in place can hand the call back
 * through `left_to_task`, and it then takes the task path. An exception from a body becomes a
 * rejection on either path when the call has a reply channel. The argument readers at the end
 * serve the bodies: they turn JSON values into typed optionals and leave the text to answer with
 * in `error`.
 */
#include "commands/dispatcher.hpp"

#include <array>
#include <exception>
#include <limits>

#include <boost/json/string.hpp>

#include "base/task.hpp"
#include "commands/bodies.hpp"

namespace vellmora::commands {
namespace {

// The size must match the rows. With one row too few, the last entry would have an empty name,
// which would bring the shortest length to 0 and make an empty call name a known command.
constexpr std::array<CommandName, 30> kCommands{{
    {"snapshot", RunMode::polled},
    {"restore_session", RunMode::task},
    {"refresh", RunMode::task},
    {"refresh_subscription", RunMode::task},
    {"set_subscription_interval", RunMode::task},
    {"logout", RunMode::task},
    {"begin_browser_login", RunMode::task},
    {"cancel_browser_login", RunMode::task},
    {"reopen_browser_login", RunMode::task},
    {"connect", RunMode::task},
    {"select_and_connect", RunMode::task},
    {"disconnect", RunMode::task},
    {"check_connection", RunMode::task},
    {"nodes_snapshot", RunMode::polled},
    {"test_nodes", RunMode::task},
    {"select_route", RunMode::task},
    {"save_routing", RunMode::task},
    {"routing_snapshot", RunMode::polled},
    {"store_request", RunMode::task},
    {"invite_request", RunMode::task},
    {"open_link", RunMode::task},
    {"set_autostart", RunMode::task},
    {"desktop_settings", RunMode::task},
    {"fetch_notices", RunMode::task},
    {"open_notice_link", RunMode::inline_call},
    {"check_updates", RunMode::task},
    {"install_update", RunMode::task},
    {"show_update", RunMode::inline_call},
    {"dismiss_update", RunMode::inline_call},
    {"update_snapshot", RunMode::inline_call},
}};

// The quick length test follows the table: a command added with a name
// shorter or longer than all the others is still found.
constexpr NameLengths kNameLengths = name_lengths(kCommands);

// The bodies of this build (commands/bodies.cpp); a listed command without
// a body answers that it is unavailable instead of leaving the page waiting.
const std::span<const CommandBodyEntry> kBodies = body_table();

// Null tells dispatch_command that a listed command has no body. The names must match the command
// table byte for byte.
CommandBody find_body(std::string_view name) {
  for (const CommandBodyEntry& entry : kBodies)
    if (entry.name == name) return entry.body;
  return nullptr;
}

void reject_text(ReplyChannel& reply, std::string text) {
  reply.reject(boost::json::string(text));
}

}  // namespace

std::span<const CommandName> command_names() {
  return kCommands;
}
std::span<const CommandBodyEntry> command_bodies() {
  return kBodies;
}

// The result points into `table`, so the table must outlive it. `lengths` must cover every name in
// that table: limits that are too narrow would hide a command, while limits that are too wide only
// cost comparisons.
const CommandName* find_command_in(std::span<const CommandName> table, NameLengths lengths,
                                   std::string_view name) {
  if (name.size() < lengths.shortest || name.size() > lengths.longest) return nullptr;
  for (const CommandName& command : table)
    if (command.name == name) return &command;
  return nullptr;
}

// In this table the shortest name is "logout" (6 bytes) and the longest
// "set_subscription_interval" (25), so a name of 5 or 26 bytes is refused without a comparison.
const CommandName* find_command(std::string_view name) {
  return find_command_in(kCommands, kNameLengths, name);
}

std::string command_not_found_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

std::string missing_state_text(std::string_view command, std::string_view key) {
  return "state not managed for field `" + std::string(key) + "` on command `" +
         std::string(command) + "`";
}

std::string missing_argument_text(std::string_view command, std::string_view key) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(reason);
}

// Takes the call by value because a task may need to keep it after the return. True means only
// that the name is known: a missing body, an exception or a task still running gives true as well.
bool dispatch_command(AppHandle& app, IpcCall call) {
  const CommandName* command = find_command(call.name);
  if (!command) return false;
  CommandBody body = find_body(command->name);
  if (!body) {
    if (call.reply)
      reject_text(*call.reply, "Command " + call.name + " is not available in this build");
    return true;
  }
  // Inline commands run here whatever the deliverer set; polled ones only when it set `in_place`.
  const bool in_place =
      command->mode == RunMode::inline_call || (command->mode == RunMode::polled && call.in_place);
  if (in_place) {
    // The body sees `in_place` only if it may hand the call back. An inline command delivered with
    // the flag set therefore sees false.
    call.in_place = command->mode == RunMode::polled;
    // A value left over from the deliverer would start the body a second time after it had
    // answered.
    call.left_to_task = false;
    try {
      body(app, call);
    } catch (const std::exception& error) {
      // The exception must not reach the delivering thread's loop. The call counts as handled and
      // is not tried again as a task.
      if (call.reply) reject_text(*call.reply, error.what());
      return true;
    } catch (...) {
      if (call.reply) reject_text(*call.reply, "command failed");
      return true;
    }
    // A body that handed the call back has not answered. It runs again from its first line as a
    // task with the same `call`, so anything it did before handing back is done twice.
    if (!call.left_to_task) return true;
  }
  // A task never tries in place: its body waits for what it needs.
  call.in_place = false;
  call.left_to_task = false;
  // The reply channel answers once, so the firewall's answer after a body
  // that already answered is dropped.
  std::shared_ptr<ReplyChannel> reply = call.reply;
  // The move empties `call.reply`, which is why the channel was copied first. The shared call
  // stays alive for the task after this function returns; `app` is held only by reference and must
  // outlive the task.
  auto shared = std::make_shared<IpcCall>(std::move(call));
  std::string thread_name = "cmd " + shared->name;
  spawn(
      std::move(thread_name), [&app, shared, body] { body(app, *shared); },
      [reply](std::exception_ptr failure) {
        if (!reply) return;
        std::string text = "command failed";
        try {
          // Rethrowing is the way to get at the message. A null pointer or an exception of another
          // type keeps the general text.
          if (failure) std::rethrow_exception(failure);
        } catch (const std::exception& error) {
          text = error.what();
        } catch (...) {
        }
        reject_text(*reply, std::move(text));
      });
  return true;
}

namespace {

// Null means the key is absent. A JSON null is still returned as a value, and the optional readers
// treat the two alike.
const boost::json::value* find_arg(const boost::json::object& args, std::string_view key) {
  auto found = args.find(key);
  return found == args.end() ? nullptr : &found->value();
}

}  // namespace

// Narrows the optional read to a required one. For open_link, a null "target" gives "command
// open_link missing required key target", while a number keeps the "expected a string" text
// already set. An empty string counts as present.
std::optional<std::string> ArgReader::text(std::string_view key) {
  auto value = optional_text(key);
  if (!value) return std::nullopt;
  if (!*value) {
    error = missing_argument_text(command, key);
    return std::nullopt;
  }
  return std::move(**value);
}

std::optional<bool> ArgReader::boolean(std::string_view key) {
  auto value = optional_boolean(key);
  if (!value) return std::nullopt;
  // This tests whether a value is present, not the boolean itself, so an explicit false passes.
  if (!*value) {
    error = missing_argument_text(command, key);
    return std::nullopt;
  }
  return **value;
}

std::optional<std::uint64_t> ArgReader::whole_number(std::string_view key) {
  auto value = optional_whole_number(key);
  if (!value) return std::nullopt;
  // Here too a 0 is present and passes; only an absent or null value is missing.
  if (!*value) {
    error = missing_argument_text(command, key);
    return std::nullopt;
  }
  return **value;
}

// An absent argument is a present "none", built in place: converting an
// empty inner optional makes g++ 12 at -O2 warn about reading uninitialised
// data (and the warning is an error in the product build).
std::optional<std::optional<std::string>> ArgReader::optional_text(std::string_view key) {
  const boost::json::value* value = find_arg(args, key);
  if (!value || value->is_null()) return std::optional<std::optional<std::string>>(std::in_place);
  if (!value->is_string()) {
    error = invalid_argument_text(command, key, "expected a string");
    return std::nullopt;
  }
  return std::optional<std::string>(std::string(value->get_string()));
}

std::optional<std::optional<bool>> ArgReader::optional_boolean(std::string_view key) {
  const boost::json::value* value = find_arg(args, key);
  if (!value || value->is_null()) return std::optional<std::optional<bool>>(std::in_place);
  // Nothing is converted: the number 1 and the string "true" are both refused.
  if (!value->is_bool()) {
    error = invalid_argument_text(command, key, "expected a boolean");
    return std::nullopt;
  }
  return std::optional<bool>(value->get_bool());
}

std::optional<std::optional<std::uint64_t>> ArgReader::optional_whole_number(std::string_view key) {
  const boost::json::value* value = find_arg(args, key);
  if (!value || value->is_null()) return std::optional<std::optional<std::uint64_t>>(std::in_place);
  // Fractions (even 3.0), exponents and negatives arrive as doubles or
  // negative integers and are refused.
  if (value->is_uint64()) return std::optional<std::uint64_t>(value->get_uint64());
  // Boost.JSON parses an integer as int64 when it fits, so a plain 5 comes through here and
  // 9223372036854775808 through the test above. The sign is checked before the cast, which would
  // turn -1 into 18446744073709551615.
  if (value->is_int64() && value->get_int64() >= 0)
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(value->get_int64()));
  error = invalid_argument_text(command, key, "expected a whole number of at least 0");
  return std::nullopt;
}

}  // namespace vellmora::commands
