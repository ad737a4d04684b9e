/*
 * Swaps in a record's new text and raises its revision in one locked step, so the reply's number
 * and text match.
 */
#include "commands/polled.hpp"

#include <string_view>
#include <utility>

namespace vellmora::commands {

std::string PolledRecord::answer(std::string text, std::uint64_t since) {
  std::lock_guard guard(mutex_);
  // Without the zero test, an empty first text would stay at revision 0.
  if (revision_ == 0 || text != last_) {
    last_ = std::move(text);
    ++revision_;
  }
  return reply_for(since);
}

std::string PolledRecord::reply_for(std::uint64_t since) const {
  std::string reply = R"({"revision":)" + std::to_string(revision_);
  // At revision 3, 2 and 9 both get the value.
  if (since == revision_) return reply + '}';
  constexpr std::string_view value = R"(,"value":)";
  reply.reserve(reply.size() + value.size() + last_.size() + 1);
  reply.append(value).append(last_).push_back('}');
  return reply;
}

}  // namespace vellmora::commands
