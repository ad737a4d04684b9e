#pragma once
// A model of the polled records between the engine and the page, driven by
// a string of choices (a fuzzer's input, or bytes from a seeded generator):
// the node view changes as the engine changes it (delay tests and their
// results, equal to the last or not, picks, subscription refreshes that
// change the groups, plain fields), the page polls with the revision it
// holds and runs actions whose replies hand out views of their own, and
// every reply arrives whenever the choices say, in any order. The page
// applies them as the front end's nodes controller does.
//
// The property: whatever the page holds after a step, the poll it sends
// next brings it to the engine's view exactly. A check must not change what
// the poll's record has seen (a poll after every step would date every
// revision and hide what an unseen one does), so it replays the steps on a
// fresh model and polls there.

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "commands/nodes_changes.hpp"
#include "commands/polled.hpp"
#include "engine/delay.hpp"
#include "engine/state.hpp"

namespace vellmora::commands::model {

namespace json = boost::json;

// The choices, one byte each; once they run out every choice is 0 and the
// run is over.
class Choices {
 public:
  explicit Choices(std::string_view bytes) : bytes_(bytes) {}
  unsigned pick(unsigned count) {
    if (at_ >= bytes_.size()) return 0;
    return static_cast<unsigned char>(bytes_[at_++]) % count;
  }
  bool done() const { return at_ >= bytes_.size(); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The page's node view and how it takes a reply: a reply older than the
// view shown is dropped; a change set only when it was asked for with the
// revision shown (the view it completes); a whole view replaces the one
// shown.
struct Page {
  bool ready = false;
  json::object held;

  std::optional<std::uint64_t> since() const {
    if (!ready) return std::nullopt;
    return held.at("revision").to_number<std::uint64_t>();
  }

  void apply(std::string_view text) {
    const json::object reply = json::parse(text).as_object();
    const std::uint64_t revision = reply.at("revision").to_number<std::uint64_t>();
    if (ready && revision < *since()) return;
    if (!reply.contains("since")) {
      held = reply;
      ready = true;
      return;
    }
    if (!ready || reply.at("since").to_number<std::uint64_t>() != *since()) return;
    for (const auto& [key, value] : reply) {
      if (key == "since") continue;
      if (key == "delay_changes") {
        for (const auto& [name, delay] : value.as_object())
          held["delays"].as_object()[name] = delay;
      } else {
        held[key] = value;
      }
    }
  }
};

class NodesModel {
 public:
  explicit NodesModel(std::string_view bytes) : choices_(bytes) {
    auto& nodes = state_.nodes;
    nodes.revision = 1;
    nodes.subscription_interval_seconds = 3600;
    // A group among the choices of another: tested like a node.
    nodes.routes = {{"Proxy", "HK-1", {"Auto", "HK-1", "JP-2", "SG-4", "US-3"}},
                    {"Auto", "JP-2", {"HK-1", "JP-2", "SG-4"}}};
  }

  bool done() const { return choices_.done(); }

  // One step: the engine changes, the page sends something, or a reply
  // arrives.
  void step() {
    switch (choices_.pick(10)) {
      case 0:
      case 1: return send(poll());
      case 2: return send(test());
      case 3:
      case 4: return result();
      case 5: return engine_change();
      case 6: return send(pick());
      default: return arrive();
    }
  }

  // The page's next poll, answered at once and applied: the page then
  // shows the engine's view (empty when it does).
  std::string check() {
    page_.apply(poll());
    const std::string shown = json::serialize(page_.held);
    const std::string engine = engine::encode_nodes_snapshot(state_.nodes);
    return shown == engine ? std::string() : "page " + shown + "\nengine " + engine;
  }

 private:
  void send(std::optional<std::string> reply) {
    if (reply) in_flight_.push_back(std::move(*reply));
  }

  void arrive() {
    if (in_flight_.empty()) return;
    const auto at = in_flight_.begin() + choices_.pick(static_cast<unsigned>(in_flight_.size()));
    const std::string reply = std::move(*at);
    in_flight_.erase(at);
    page_.apply(reply);
  }

  std::string poll() {
    std::unique_lock lock(mutex_);
    return changes_.reply(lock, state_.nodes, state_.delay_notes, page_.since());
  }

  // The delay test's start as test_nodes makes it: every distinct choice
  // pending, the old results gone, one revision; answered with the view.
  std::optional<std::string> test() {
    std::unique_lock lock(mutex_);
    auto& nodes = state_.nodes;
    if (!nodes.testing) {
      std::set<std::string> names;
      for (const auto& route : nodes.routes)
        names.insert(route.choices.begin(), route.choices.end());
      if (names.empty()) return std::nullopt;
      ++state_.test_generation;
      nodes.delays.clear();
      state_.delay_notes = {};
      ++nodes.revision;
      nodes.testing = true;
      for (const auto& name : names) nodes.delays[name] = {"pending", std::nullopt};
    }
    return changes_.reply(lock, nodes, state_.delay_notes, std::nullopt);
  }

  // A probe's result, or the run's end; often the very result the node had
  // before the test.
  void result() {
    std::lock_guard lock(mutex_);
    auto& nodes = state_.nodes;
    if (!nodes.testing) return;
    const unsigned which = choices_.pick(static_cast<unsigned>(nodes.delays.size()) + 2);
    if (which == nodes.delays.size()) {
      nodes.testing = false;
      ++nodes.revision;
      return;
    }
    if (which > nodes.delays.size()) return engine::record_delay(state_, std::nullopt);
    auto entry = std::next(nodes.delays.begin(), which);
    static constexpr std::uint64_t kMs[] = {87, 120, 503};
    const unsigned outcome = choices_.pick(4);
    engine::DelayResult measured{entry->first, std::string(engine::kDelayUnreachable)};
    if (outcome < 3) measured.outcome = kMs[outcome];
    engine::record_delay(state_, measured);
  }

  // What other commands and the engine's own steps do to the view: a
  // subscription refresh that brings other groups (which ends a test), one
  // that changes nothing but the time, an interval change, and an error
  // noted without a new revision.
  void engine_change() {
    std::lock_guard lock(mutex_);
    auto& nodes = state_.nodes;
    switch (choices_.pick(4)) {
      case 0: {
        auto& choices = nodes.routes[0].choices;
        if (choices.size() > 2)
          choices.pop_back();
        else
          choices.push_back("US-3");
        ++state_.test_generation;
        nodes.testing = false;
        nodes.delays.clear();
        nodes.subscription_synced_at = nodes.revision;
        ++nodes.revision;
        in_flight_.push_back(engine::encode_nodes_snapshot(nodes));
        return;
      }
      case 1:
        nodes.subscription_synced_at = nodes.revision;
        ++nodes.revision;
        in_flight_.push_back(engine::encode_nodes_snapshot(nodes));
        return;
      case 2:
        nodes.subscription_interval_seconds =
            nodes.subscription_interval_seconds == 3600 ? 1800 : 3600;
        ++nodes.revision;
        in_flight_.push_back(engine::encode_nodes_snapshot(nodes));
        return;
      default:
        if (nodes.error)
          nodes.error.reset();
        else
          nodes.error = "连接组件已退出";
        return;
    }
  }

  // A node picked: by select_route (dated as the node commands date their
  // replies) or by select_and_connect (whose reply is the view as it is).
  std::optional<std::string> pick() {
    std::unique_lock lock(mutex_);
    auto& route = state_.nodes.routes[choices_.pick(2)];
    route.selected = route.choices[choices_.pick(static_cast<unsigned>(route.choices.size()))];
    ++state_.nodes.revision;
    if (choices_.pick(2) == 0) return changes_.reply(lock, state_.nodes, state_.delay_notes, std::nullopt);
    return engine::encode_nodes_snapshot(state_.nodes);
  }

  Choices choices_;
  FifoMutex mutex_;
  engine::EngineState state_;
  NodesChanges changes_;
  Page page_;
  std::vector<std::string> in_flight_;
};

// Runs the steps the bytes give, checking the page after each; each check
// replays the steps before it on a fresh model.
struct ModelRun {
  std::size_t checks = 0;
  std::size_t wrong = 0;
  std::string first_wrong;  // the first wrong state, with the steps before it
};

inline ModelRun check_nodes_model(std::string_view bytes, std::size_t max_steps = 48) {
  ModelRun run;
  for (std::size_t steps = 1; steps <= max_steps; ++steps) {
    NodesModel model(bytes);
    std::size_t done = 0;
    while (done < steps && !model.done()) {
      model.step();
      ++done;
    }
    if (done < steps) break;
    ++run.checks;
    if (std::string wrong = model.check(); !wrong.empty() && run.wrong++ == 0)
      run.first_wrong = "after " + std::to_string(steps) + " steps:\n" + wrong;
  }
  return run;
}

// The other polled records: holders of a revision, each holding the text
// it got; the record's text changes (back to an earlier one too), holders
// poll in any order or forget what they hold (an action's reply showed the
// record), and every answer must bring its holder to the record's text.
inline std::string check_polled_record(std::string_view bytes) {
  Choices choices(bytes);
  PolledRecord record;
  static constexpr std::string_view kTexts[] = {R"({"a":1})", R"({"a":2})", R"({"b":[]})"};
  std::string_view now = kTexts[0];
  struct Holder {
    std::uint64_t revision = 0;
    std::string text;
  };
  Holder holders[3];
  while (!choices.done()) {
    Holder& holder = holders[choices.pick(3)];
    switch (choices.pick(3)) {
      case 0: now = kTexts[choices.pick(3)]; break;
      case 1: holder.revision = 0; break;
      default: {
        const json::object answer =
            json::parse(record.answer(std::string(now), holder.revision)).as_object();
        const std::uint64_t revision = answer.at("revision").to_number<std::uint64_t>();
        if (answer.contains("value")) {
          holder.text = json::serialize(answer.at("value"));
        } else if (revision != holder.revision) {
          return "an answer without the record to a holder of another revision";
        }
        holder.revision = revision;
        if (holder.text != json::serialize(json::parse(now)))
          return "holder of " + std::to_string(revision) + " shows " + holder.text +
                 ", the record is " + std::string(now);
      }
    }
  }
  return {};
}

}  // namespace vellmora::commands::model
