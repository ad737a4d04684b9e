#pragma once
// An IPC message as the page posts it to the web view's bridge: the text
// {"name": "...", "args": {...}}, read into the command's name and its
// arguments. Display-free, so the shell runs it on a task, off the main
// loop, for a large message (a small one is decoded as it comes), and the
// fuzz build compiles it.

#include <boost/json/object.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "records/strict_reader.hpp"

namespace vellmora::app {

// The largest IPC message read (16 MiB of UTF-8); a larger one is refused
// with a plain text naming the limit.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// Payloads pass through to the service as the page gave them, so a message
// may nest as deep as the replies that carry the service's data back. The
// whole message counts: the envelope is its first level, `args` its second.
inline constexpr std::size_t kMaxMessageDepth = records::kMaxDocumentDepth;

inline constexpr std::string_view kInvalidMessageText = "invalid IPC message";
// "IPC message refused: larger than 16777216 bytes"
std::string message_too_large_text();

struct IpcMessage {
  std::string name;
  // Empty when the message has none, or null. Its values live in the
  // message's own storage: move it on by construction (a move assignment to
  // an object of other storage copies).
  boost::json::object args;
};

// The message read, or the refusal's text: message_too_large_text() for a
// message over kMaxMessageBytes (refused before it is parsed), and
// kInvalidMessageText for anything but one JSON object, nested at most
// kMaxMessageDepth deep, with a text `name` and an object (or null) `args`.
std::expected<IpcMessage, std::string> decode_ipc_message(std::string_view text);

}  // namespace vellmora::app
