#pragma once
// What every command body shares: answering the call (the JSON reply, an
// AppError, a frame failure), finding the managed states it declares, and
// opening an address through the shell's opener from a task.
//
// A body follows one order: managed states, then its arguments, and only
// then a lock; a refused call is answered before anything is locked.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/app_error.hpp"
#include "commands/dispatcher.hpp"

namespace vellmora::commands::detail {

// The reply channel of one call; every call of a body answers through it,
// and a call without a channel (never from the shell) is answered nowhere.
class Answer {
 public:
  explicit Answer(IpcCall& call) : reply_(call.reply) {}

  // A reply record already in its compact JSON form.
  void json_text(std::string text);
  void value(boost::json::value value);
  void null();
  void error(AppError error);
  // The frame's own failures: plain text, never an AppError.
  void frame_error(std::string text);

 private:
  std::shared_ptr<ReplyChannel> reply_;
};

// The managed state of type T, or a missing-state answer and null.
template <typename T>
std::shared_ptr<T> require_state(AppHandle& app, IpcCall& call, std::string_view key) {
  std::shared_ptr<T> state = app.states().try_state<T>();
  if (!state) Answer(call).frame_error(missing_state_text(call.name, key));
  return state;
}

// Hands `url` to the shell's opener on the main thread and waits for its
// answer. Called from tasks only (never from the main thread, which would
// wait for itself); the inline command calls the opener directly.
std::expected<void, std::string> open_url_from_task(AppHandle& app, std::string url);

}  // namespace vellmora::commands::detail
