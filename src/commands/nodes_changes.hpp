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
// needed, never left out). That holds only for a revision whose view was
// taken here: a view handed out some other way (an action's reply) that
// was never compared may hold a change that a later view undid, so the
// undoing is dated nowhere. A revision not taken here (one from before the
// first view seen, one above the newest, or one only another reply showed)
// is therefore answered with the whole view; the node commands' own
// replies are taken here so that the poll after them stays small.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "engine/state.hpp"

namespace vellmora::commands {

class NodesChanges {
 public:
  // The reply text for a page that holds revision `since` (none: the whole
  // view, as every caller that does not ask for less gets it, and as the
  // node commands answer their actions, so that the view they hand out is
  // taken here and a poll naming its revision gets only what changed). `view` is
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
  // How many dated delay changes the replies have looked at so far to find
  // what a holder lacks.
  std::uint64_t visited_changes();

 private:
  // Takes `view` unless it is older than the one kept; false then.
  bool see(const engine::NodesSnapshot& view, const engine::DelayNotes& notes);
  void note_taken(std::uint64_t revision);
  void take(const engine::NodesSnapshot& next, const engine::DelayNotes& notes);
  bool take_noted(const engine::NodesSnapshot& next, const engine::DelayNotes& notes);
  void date_delay(const std::string& name, std::uint64_t at);
  void forget_delay_dates();

  std::mutex mutex_;
  bool seen_ = false;
  // The revisions of the views taken, newest last; older ones are let go
  // (their holders get the whole view, as before the first).
  static constexpr std::size_t kTakenKept = 256;
  std::set<std::uint64_t> taken_;
  engine::NodesSnapshot last_;  // the newest view seen (its plain fields are not used)
  std::uint64_t routes_at_ = 0;
  std::uint64_t names_at_ = 0;  // when the set of delay names last changed
  // The entries seen to change since then, each dated by the revision at
  // which it last changed, and the same dates in revision order, so that a
  // reply walks only the changes after the revision its caller holds: after
  // a full test at thousands of nodes nearly every entry is dated, and a
  // poll lacks only the few the last interval brought. The names point
  // into `delay_at_`'s keys.
  std::map<std::string, std::uint64_t> delay_at_;
  std::set<std::pair<std::uint64_t, const std::string*>> by_revision_;
  std::uint64_t copied_ = 0;
  std::uint64_t compared_ = 0;
  std::uint64_t visited_ = 0;
};

}  // namespace vellmora::commands
