#include "commands/nodes_changes.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace vellmora::commands {

namespace {

void copy_plain_fields(const engine::NodesSnapshot& from, engine::NodesSnapshot& to) {
  to.loading = from.loading;
  to.error = from.error;
  to.subscription_synced_at = from.subscription_synced_at;
  to.subscription_interval_seconds = from.subscription_interval_seconds;
  to.testing = from.testing;
}

bool same_names(const std::map<std::string, engine::NodeDelay>& a,
                const std::map<std::string, engine::NodeDelay>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const auto& x, const auto& y) { return x.first == y.first; });
}

}  // namespace

bool NodesChanges::see(const engine::NodesSnapshot& view, const engine::DelayNotes& notes) {
  // Read before a newer view another call has taken already: not taken.
  if (seen_ && view.revision < last_.revision) return false;
  // Only the plain fields may change without a new revision; the routes
  // and delays of the revision seen last are here already.
  if (!seen_ || view.revision != last_.revision) take(view, notes);
  copy_plain_fields(view, last_);
  return true;
}

std::string NodesChanges::reply(std::unique_lock<FifoMutex>& engine_lock,
                                const engine::NodesSnapshot& view, const engine::DelayNotes& notes,
                                std::optional<std::uint64_t> since) {
  std::unique_lock guard(mutex_);
  if (!see(view, notes)) {
    // Answered whole, as it stands.
    engine::NodesSnapshot copy = view;
    engine_lock.unlock();
    guard.unlock();
    return engine::encode_nodes_snapshot(copy);
  }
  engine_lock.unlock();
  if (!since || !taken_.contains(*since)) return engine::encode_nodes_snapshot(last_);
  engine::NodesChangeSet changes;
  changes.since = *since;
  changes.routes = routes_at_ > *since;
  changes.all_delays = names_at_ > *since;
  if (!changes.all_delays) {
    auto dated = *since == std::numeric_limits<std::uint64_t>::max()
                     ? by_revision_.end()
                     : by_revision_.lower_bound({*since + 1, nullptr});
    for (; dated != by_revision_.end(); ++dated) {
      changes.delays.push_back(dated->second);
      ++visited_;
    }
    // Written by name in byte order, as the whole view lists them.
    std::sort(changes.delays.begin(), changes.delays.end(),
              [](const std::string* a, const std::string* b) { return *a < *b; });
  }
  return engine::encode_nodes_changes(last_, changes);
}

std::uint64_t NodesChanges::copied_entries() {
  std::lock_guard guard(mutex_);
  return copied_;
}

std::uint64_t NodesChanges::compared_entries() {
  std::lock_guard guard(mutex_);
  return compared_;
}

std::uint64_t NodesChanges::visited_changes() {
  std::lock_guard guard(mutex_);
  return visited_;
}

void NodesChanges::date_delay(const std::string& name, std::uint64_t at) {
  auto [entry, added] = delay_at_.try_emplace(name, at);
  if (!added) {
    by_revision_.erase({entry->second, &entry->first});
    entry->second = at;
  }
  by_revision_.emplace(at, &entry->first);
}

void NodesChanges::forget_delay_dates() {
  by_revision_.clear();
  delay_at_.clear();
}

bool NodesChanges::take_noted(const engine::NodesSnapshot& next, const engine::DelayNotes& notes) {
  auto names = notes.set_between(last_.revision, next.revision);
  if (!names) return false;
  // Looked up before anything is written, so that a name either view
  // lacks leaves the kept view as it was for the whole comparison.
  std::vector<
      std::pair<std::map<std::string, engine::NodeDelay>::iterator, const engine::NodeDelay*>>
      pairs;
  pairs.reserve(names->size());
  for (const std::string* name : *names) {
    auto held = last_.delays.find(*name);
    auto now = next.delays.find(*name);
    if (held == last_.delays.end() || now == next.delays.end()) return false;
    pairs.emplace_back(held, &now->second);
  }
  compared_ += pairs.size();
  for (auto& [held, now] : pairs) {
    if (held->second == *now) continue;
    held->second = *now;
    ++copied_;
    date_delay(held->first, next.revision);
  }
  last_.revision = next.revision;
  note_taken(next.revision);
  return true;
}

void NodesChanges::take(const engine::NodesSnapshot& next, const engine::DelayNotes& notes) {
  // Read under the engine's lock: only what differs from the view seen last
  // is copied, so a delay test's poll costs its few new delays, not a copy
  // of thousands of entries; and when the notes cover it, not a walk over
  // them either.
  if (seen_ && take_noted(next, notes)) return;
  const std::uint64_t at = next.revision;
  const auto copy_routes = [&] {
    last_.routes = next.routes;
    for (const auto& route : next.routes) copied_ += 1 + route.choices.size();
  };
  const auto copy_delays = [&] {
    last_.delays = next.delays;
    copied_ += next.delays.size();
  };
  if (!seen_) {
    seen_ = true;
    routes_at_ = names_at_ = at;
    taken_.clear();
    forget_delay_dates();
    copy_routes();
    copy_delays();
  } else {
    for (const auto& route : next.routes) compared_ += 1 + route.choices.size();
    compared_ += next.delays.size();
    if (next.routes != last_.routes) {
      routes_at_ = at;
      copy_routes();
    }
    if (!same_names(next.delays, last_.delays)) {
      names_at_ = at;
      forget_delay_dates();
      copy_delays();
    } else {
      auto held = last_.delays.begin();
      for (const auto& [name, delay] : next.delays) {
        if (held->second != delay) {
          held->second = delay;
          ++copied_;
          date_delay(name, at);
        }
        ++held;
      }
    }
  }
  last_.revision = at;
  note_taken(at);
}

void NodesChanges::note_taken(std::uint64_t revision) {
  taken_.insert(revision);
  if (taken_.size() > kTakenKept) taken_.erase(taken_.begin());
}

}  // namespace vellmora::commands
