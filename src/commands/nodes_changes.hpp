#pragma once
// The node view as the page last saw it, and what changed after. The page
// polls the view every second, every 300 ms during a delay test; at
// thousands of nodes the whole view is a quarter of a megabyte, which was
// made, carried and parsed again each time although a poll mostly finds
// nothing new and a test's poll only a few delays. A poll that names the
// revision it holds is answered with what it lacks: the plain fields, the
// routes only when they changed, and only the delays that changed.
//
// Changes are found by comparing each new view with the one kept (which
// takes only what differs, never a whole copy after the first), or, when
// the engine's notes cover every revision in between (a delay test's
// results), by comparing only the delays they name; each is dated by the
// revision at which it was first seen. That revision
// is never lower than the one the change came with, so everything a holder
// of revision R lacks is dated after R (a change may be sent once more than
// needed, never left out). A revision from before the first view seen, or
// one above the newest, is answered with the whole view.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "engine/state.hpp"

namespace vellmora::commands {

class NodesChanges {
 public:
  // The reply text for a page that holds revision `since` (none: the whole
  // view, as every caller that does not ask for less gets it). `view` is
  // the engine's view, read while `engine_lock` is held; the lock is let go
  // here, as soon as what is needed of the view has been copied: nothing
  // when its revision is the one seen last.
  // `notes` are the engine's notes of that view.
  std::string reply(std::unique_lock<FifoMutex>& engine_lock, const engine::NodesSnapshot& view,
                    const engine::DelayNotes& notes, std::optional<std::uint64_t> since);

  // How many route entries (a group or one of its choices) and delays have
  // been copied out of the engine's views so far, and how many compared
  // with the view kept.
  std::uint64_t copied_entries();
  std::uint64_t compared_entries();

 private:
  void take(const engine::NodesSnapshot& next, const engine::DelayNotes& notes);
  bool take_noted(const engine::NodesSnapshot& next, const engine::DelayNotes& notes);

  std::mutex mutex_;
  bool seen_ = false;
  std::uint64_t first_ = 0;     // revision of the first view seen
  engine::NodesSnapshot last_;  // the newest view seen (its plain fields are not used)
  std::uint64_t routes_at_ = 0;
  std::uint64_t names_at_ = 0;                     // when the set of delay names last changed
  std::map<std::string, std::uint64_t> delay_at_;  // entries seen to change since then
  std::uint64_t copied_ = 0;
  std::uint64_t compared_ = 0;
};

}  // namespace vellmora::commands
