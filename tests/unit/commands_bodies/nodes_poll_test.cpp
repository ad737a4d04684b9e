// The node list's poll: a caller naming the revision it holds gets what it
// lacks, and a page that merges each answer into what it holds always ends
// with the whole view, however the view changed in between.

#include <functional>
#include <set>

#include "commands/nodes_changes.hpp"
#include "engine/delay.hpp"
#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

// What the page does with an answer: a whole view replaces what it holds;
// a change set replaces the plain fields, the routes when sent, and the
// delays, all of them or the changed entries.
void merge(json::object& held, const json::object& answer) {
  if (!answer.contains("since")) {
    held = answer;
    return;
  }
  for (const auto& [key, value] : answer) {
    if (key == "since") continue;
    if (key == "delay_changes") {
      for (const auto& [name, delay] : value.as_object()) held["delays"].as_object()[name] = delay;
    } else {
      held[key] = value;
    }
  }
}

std::set<std::string> keys_of(const json::object& object) {
  std::set<std::string> keys;
  for (const auto& [key, value] : object) keys.insert(std::string(key));
  return keys;
}

struct PollRig : Rig {
  PollRig() {
    register_all();
    auto& nodes = engine->state.nodes;
    nodes.revision = 10;
    nodes.routes = {{"Proxy", "a", {"a", "b", "c"}}, {"Auto", "b", {"b", "c"}}};
    for (const char* name : {"a", "b", "c"}) nodes.delays[name] = {"pending", std::nullopt};
  }

  // `count` more nodes in the first group, each "pending".
  void add_pending_nodes(int count) {
    auto& nodes = engine->state.nodes;
    for (int i = 0; i < count; ++i) {
      const std::string name = "节点 " + std::to_string(i);
      nodes.routes[0].choices.push_back(name);
      nodes.delays[name] = {"pending", std::nullopt};
    }
  }

  json::object poll(std::optional<std::uint64_t> since) {
    json::object args;
    if (since) args["since"] = *since;
    auto reply = call("nodes_snapshot", std::move(args));
    EXPECT_TRUE(reply->ok()) << json::serialize(reply->value());
    return reply->value().as_object();
  }
  std::uint64_t revision() const { return engine->state.nodes.revision; }
  std::string whole() const { return engine::encode_nodes_snapshot(engine->state.nodes); }
};

TEST(NodesPoll, WithoutARevisionTheWholeViewAsBefore) {
  PollRig rig;
  EXPECT_EQ(json::serialize(rig.poll(std::nullopt)), rig.whole());
  rig.engine->state.nodes.delays["a"] = {"ok", 12};
  ++rig.engine->state.nodes.revision;
  EXPECT_EQ(json::serialize(rig.poll(std::nullopt)), rig.whole());
}

// Each step changes the view (or not), then the page polls with the
// revision it holds: the answer carries only the parts named, and the page's
// merge equals the whole view.
TEST(NodesPoll, EachAnswerCarriesWhatChangedSinceTheRevisionHeld) {
  PollRig rig;
  json::object held = rig.poll(std::nullopt);
  const std::set<std::string> plain = {"revision",
                                       "since",
                                       "loading",
                                       "error",
                                       "subscription_synced_at",
                                       "subscription_interval_seconds",
                                       "testing"};
  const auto with = [&](std::set<std::string> more) {
    more.insert(plain.begin(), plain.end());
    return more;
  };
  const struct {
    const char* name;
    std::function<void(engine::NodesSnapshot&)> change;
    std::set<std::string> keys;
    std::set<std::string> changed_delays;
  } steps[] = {
      {"nothing changed", [](auto&) {}, with({}), {}},
      {"one delay measured",
       [](auto& n) {
         n.delays["b"] = {"ok", 80};
         ++n.revision;
       },
       with({"delay_changes"}),
       {"b"}},
      {"two more, one of them failing",
       [](auto& n) {
         n.delays["a"] = {"ok", 30};
         n.delays["c"] = {"超时", std::nullopt};
         ++n.revision;
       },
       with({"delay_changes"}),
       {"a", "c"}},
      {"a plain field without a new revision",
       [](auto& n) { n.error = "核心已退出"; },
       with({}),
       {}},
      {"the test ends",
       [](auto& n) {
         n.testing = false;
         ++n.revision;
       },
       with({}),
       {}},
      {"a node picked",
       [](auto& n) {
         n.routes[0].selected = "c";
         ++n.revision;
       },
       with({"routes"}),
       {}},
      {"a new test: the delays of another set of names",
       [](auto& n) {
         n.delays.clear();
         for (const char* name : {"b", "c", "d"}) n.delays[name] = {"pending", std::nullopt};
         n.testing = true;
         ++n.revision;
       },
       with({"delays"}),
       {}},
      {"the view reset by a stop",
       [](auto& n) {
         n.routes.clear();
         n.delays.clear();
         n.testing = false;
         n.revision += 2;
       },
       with({"routes", "delays"}),
       {}},
  };
  for (const auto& step : steps) {
    {
      std::lock_guard lock(rig.engine->mutex);
      step.change(rig.engine->state.nodes);
    }
    const json::object answer = rig.poll(held.at("revision").to_number<std::uint64_t>());
    EXPECT_EQ(keys_of(answer), step.keys) << step.name << ": " << json::serialize(answer);
    if (answer.contains("delay_changes")) {
      EXPECT_EQ(keys_of(answer.at("delay_changes").as_object()), step.changed_delays) << step.name;
    }
    merge(held, answer);
    EXPECT_EQ(json::serialize(held), rig.whole()) << step.name;
  }
}

// A page that holds an older revision than the last poll's (its answer came
// from another command, or was dropped) still gets everything it lacks.
TEST(NodesPoll, AnOlderRevisionGetsEveryChangeAfterIt) {
  PollRig rig;
  json::object old_page = rig.poll(std::nullopt);
  json::object page = old_page;
  for (const char* name : {"a", "b", "c"}) {
    rig.engine->state.nodes.delays[name] = {"ok", 5};
    ++rig.engine->state.nodes.revision;
    merge(page, rig.poll(page.at("revision").to_number<std::uint64_t>()));
  }
  const json::object answer = rig.poll(old_page.at("revision").to_number<std::uint64_t>());
  EXPECT_EQ(keys_of(answer.at("delay_changes").as_object()),
            (std::set<std::string>{"a", "b", "c"}));
  merge(old_page, answer);
  EXPECT_EQ(json::serialize(old_page), rig.whole());
}

// The poll keeps its own record of the view the page saw; after the first,
// a poll copies out of the engine's view only what changed in it, however
// many nodes there are.
TEST(NodesPoll, APollCopiesOnlyWhatChangedOfTheView) {
  PollRig rig;
  rig.add_pending_nodes(3000);
  auto& nodes = rig.engine->state.nodes;
  json::object held = rig.poll(std::nullopt);
  auto record = rig.app.registry.try_state<NodesChanges>();
  ASSERT_TRUE(record);
  const struct {
    const char* name;
    std::function<void(engine::NodesSnapshot&)> change;
    std::uint64_t copied;
  } steps[] = {
      {"nothing changed", [](auto&) {}, 0},
      {"a plain field", [](auto& n) { n.testing = true; }, 0},
      {"two delays measured",
       [](auto& n) {
         n.delays["节点 7"] = {"ok", 80};
         n.delays["节点 2999"] = {"超时", std::nullopt};
         ++n.revision;
       },
       2},
      {"a new revision that changed nothing", [](auto& n) { ++n.revision; }, 0},
      {"a node picked: the routes, none of the delays",
       [](auto& n) {
         n.routes[1].selected = "c";
         ++n.revision;
       },
       (1 + 3003) + (1 + 2)},  // every group and choice, once
  };
  for (const auto& step : steps) {
    const std::uint64_t before = record->copied_entries();
    {
      std::lock_guard lock(rig.engine->mutex);
      step.change(nodes);
    }
    merge(held, rig.poll(held.at("revision").to_number<std::uint64_t>()));
    EXPECT_EQ(record->copied_entries() - before, step.copied) << step.name;
    EXPECT_EQ(json::serialize(held), rig.whole()) << step.name;
  }
}

// A delay test writes a result at a time, each noted by the engine: a poll
// then compares only the delays set since the view it kept, and any other
// change in between, or more results than are noted, makes it compare the
// whole view again. Whichever way, the page ends with the whole view.
TEST(NodesPoll, ADelayTestsPollComparesOnlyTheDelaysItSet) {
  PollRig rig;
  rig.add_pending_nodes(3000);
  json::object held = rig.poll(std::nullopt);
  auto record = rig.app.registry.try_state<NodesChanges>();
  ASSERT_TRUE(record);
  const auto ok = [](const char* name, std::uint64_t ms) {
    return std::optional<engine::DelayResult>(engine::DelayResult{name, ms});
  };
  const auto failed = [](const char* name, const char* text) {
    return std::optional<engine::DelayResult>(engine::DelayResult{name, std::string(text)});
  };
  const std::uint64_t routes = (1 + 3003) + (1 + 2);
  const std::uint64_t whole_walk = routes + 3003;
  const struct {
    const char* name;
    std::function<void(engine::EngineState&)> change;
    std::uint64_t compared;
    std::uint64_t copied;
  } steps[] = {
      {"three results, one probe that could not run",
       [&](auto& s) {
         engine::record_delay(s, ok("节点 7", 80));
         engine::record_delay(s, std::nullopt);
         engine::record_delay(s, failed("节点 2999", "超时"));
       },
       2, 2},
      {"a delay set again to what it was",
       [&](auto& s) { engine::record_delay(s, ok("节点 7", 80)); }, 1, 0},
      {"a node picked between two results",
       [&](auto& s) {
         engine::record_delay(s, ok("a", 12));
         s.nodes.routes[1].selected = "c";
         ++s.nodes.revision;
         engine::record_delay(s, ok("b", 13));
       },
       whole_walk, routes + 2},
      {"results after it",
       [&](auto& s) {
         engine::record_delay(s, ok("c", 14));
         engine::record_delay(s, ok("a", 15));
       },
       2, 2},
      {"more results than are noted",
       [&](auto& s) {
         for (std::size_t i = 0; i <= engine::DelayNotes::kKept; ++i)
           engine::record_delay(s, ok("节点 1", i + 1));
       },
       whole_walk, 1},
      {"a result for a name the test did not begin with",
       [&](auto& s) { engine::record_delay(s, ok("节点 新", 9)); }, whole_walk + 1, 3004},
  };
  for (const auto& step : steps) {
    const std::uint64_t compared = record->compared_entries();
    const std::uint64_t copied = record->copied_entries();
    {
      std::lock_guard lock(rig.engine->mutex);
      step.change(rig.engine->state);
    }
    merge(held, rig.poll(held.at("revision").to_number<std::uint64_t>()));
    EXPECT_EQ(record->compared_entries() - compared, step.compared) << step.name;
    EXPECT_EQ(record->copied_entries() - copied, step.copied) << step.name;
    EXPECT_EQ(json::serialize(held), rig.whole()) << step.name;
  }
}

// After a test has dated a change of every delay, a poll looks only at the
// changes after the revision it names, not at every change since the view
// was kept; a page holding an older revision still gets all it lacks.
TEST(NodesPoll, APollLooksOnlyAtTheChangesAfterItsRevision) {
  PollRig rig;
  rig.add_pending_nodes(3000);
  json::object page = rig.poll(std::nullopt);
  json::object before_test = page;
  auto record = rig.app.registry.try_state<NodesChanges>();
  ASSERT_TRUE(record);
  const auto measure = [](std::uint64_t ms) {
    return [ms](engine::EngineState& s) {
      for (auto& [name, delay] : s.nodes.delays) engine::record_delay(s, engine::DelayResult{name, ms});
    };
  };
  const struct {
    const char* name;
    std::function<void(engine::EngineState&)> change;
    bool from_before_test;  // polls with the revision held before the test
    std::uint64_t visited;
  } steps[] = {
      {"every node measured", measure(40), false, 3003},
      {"nothing more", [](auto&) {}, false, 0},
      {"one node measured again",
       [](auto& s) { engine::record_delay(s, engine::DelayResult{"节点 42", std::uint64_t{7}}); },
       false, 1},
      {"a page that holds the view from before the test", [](auto&) {}, true, 3003},
  };
  for (const auto& step : steps) {
    const std::uint64_t visited = record->visited_changes();
    {
      std::lock_guard lock(rig.engine->mutex);
      step.change(rig.engine->state);
    }
    json::object& held = step.from_before_test ? before_test : page;
    merge(held, rig.poll(held.at("revision").to_number<std::uint64_t>()));
    EXPECT_EQ(record->visited_changes() - visited, step.visited) << step.name;
    EXPECT_EQ(json::serialize(held), rig.whole()) << step.name;
  }
}

TEST(NodesPoll, ARevisionNotSeenIsAnsweredWithTheWholeView) {
  PollRig rig;
  rig.poll(std::nullopt);  // the first view seen: revision 10
  ++rig.engine->state.nodes.revision;
  for (std::uint64_t since : {std::uint64_t{9}, std::uint64_t{0}, rig.revision() + 1})
    EXPECT_EQ(json::serialize(rig.poll(since)), rig.whole()) << "since " << since;

  auto refused = rig.call("nodes_snapshot", {{"since", "10"}});
  EXPECT_FALSE(refused->ok());
  EXPECT_TRUE(refused->value().is_string()) << json::serialize(refused->value());
}

}  // namespace
}  // namespace vellmora::commands::testing
