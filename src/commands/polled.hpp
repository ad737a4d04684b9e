#pragma once
// The records the page polls every second or two (the application snapshot,
// the routing status, the update status) mostly come back as they were. A
// poll that names the revision it holds is answered {"revision":R} when the
// record is still the one of that revision, and {"revision":R,"value":...}
// with the whole record otherwise, so an unchanged record is neither sent
// nor read again. A poll that names none gets the record itself.
//
// These records carry no revision of their own: one is kept here per
// record, raised whenever its text differs from the text last answered.
// Holders of a revision R hold exactly R's text, so an equal revision means
// nothing changed for them, whoever else polled meanwhile.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "commands/dispatcher.hpp"

namespace vellmora::commands {

class PolledRecord {
 public:
  // The answer to a holder of revision `since` of the record whose text is
  // now `text`. Called in the order the record was read (under the lock it
  // was read under), so the revisions follow the record's own changes.
  std::string answer(std::string text, std::uint64_t since);

 protected:
  // The answer for `since` from the revision and text held; mutex_ held.
  std::string reply_for(std::uint64_t since) const;

  std::mutex mutex_;
  std::string last_;
  std::uint64_t revision_ = 0;  // 0: nothing answered yet; revisions start at 1
};

// One per polled record, each its own managed state (found by type).
template <typename Record>
struct Polled : PolledRecord {};

// The managed state of type T, made by the first call that needs it.
template <typename T>
std::shared_ptr<T> made_state(AppHandle& app) {
  if (auto found = app.states().try_state<T>()) return found;
  app.states().manage(std::make_shared<T>());
  return app.states().try_state<T>();
}

}  // namespace vellmora::commands
