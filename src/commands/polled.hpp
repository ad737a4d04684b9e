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

// The lock a polled body reads its record under. On a task it is waited
// for. In place (the call's `in_place`) the delivering thread must not
// wait: the lock is taken only when nobody holds it or queues for it (a
// command that holds it changes the record, and a poll sent after that
// command must see its work), and otherwise the lock comes back empty and
// the call is left to a task, where it queues like any other caller.
template <typename Mutex>
std::unique_lock<Mutex> lock_for_poll(IpcCall& call, Mutex& mutex) {
  if (!call.in_place) return std::unique_lock<Mutex>(mutex);
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (!lock) call.left_to_task = true;
  return lock;
}

// In place, a body leaves the call to a task when it would have work that
// may block (stopping an engine that ended) or a reply too large for the
// event loop to write: true then, and the body returns unanswered.
inline bool leave_to_task(IpcCall& call, bool would_wait) {
  if (!call.in_place || !would_wait) return false;
  call.left_to_task = true;
  return true;
}

// The managed state of type T, made by the first call that needs it.
template <typename T>
std::shared_ptr<T> made_state(AppHandle& app) {
  if (auto found = app.states().try_state<T>()) return found;
  app.states().manage(std::make_shared<T>());
  return app.states().try_state<T>();
}

}  // namespace vellmora::commands
