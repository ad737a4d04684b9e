// The application snapshot, the routing status and the update status as the
// page polls them: a caller naming the revision it holds gets a small answer
// while nothing changed, the whole record exactly once after a change, and a
// caller naming none the record itself.

#include <functional>
#include <mutex>

#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

struct PolledCommand {
  const char* name;
  std::function<void(Rig&)> change;  // makes the record differ from before
};

const PolledCommand kPolled[] = {
    {"snapshot",
     [](Rig& rig) {
       std::lock_guard lock(rig.core->mutex);
       rig.core->state.snapshot.sync_error = "同步失败";
     }},
    {"routing_snapshot",
     [](Rig& rig) {
       std::lock_guard lock(rig.engine->mutex);
       rig.engine->state.routing.error = "规则无法应用";
     }},
    {"routing_snapshot",
     [](Rig& rig) {
       std::lock_guard lock(rig.engine->mutex);
       rig.engine->state.routing.targets.push_back("节点 0001");
     }},
    {"update_snapshot", [](Rig& rig) { updates::set_update_error(*rig.updates, "检查失败"); }},
};

struct PollRig : Rig {
  PollRig() { register_all(); }

  json::value answer(const std::string& name, json::object args) {
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply->ok()) << name << ": " << json::serialize(reply->value());
    return reply->value();
  }
  json::object poll(const std::string& name, std::uint64_t since) {
    return answer(name, {{"since", since}}).as_object();
  }
  json::value whole(const std::string& name) { return answer(name, {}); }
};

std::uint64_t revision_of(const json::object& answer) {
  return answer.at("revision").to_number<std::uint64_t>();
}

TEST(PolledRecords, AnUnchangedRecordIsAnsweredByItsRevisionAlone) {
  for (const PolledCommand& command : kPolled) {
    SCOPED_TRACE(command.name);
    PollRig rig;
    const json::value before = rig.whole(command.name);
    ASSERT_FALSE(before.as_object().contains("revision"));

    // The page's first poll holds nothing yet.
    const json::object first = rig.poll(command.name, 0);
    EXPECT_EQ(first.size(), 2u);
    EXPECT_EQ(first.at("value"), before);
    const std::uint64_t held = revision_of(first);
    EXPECT_GE(held, 1u);

    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(json::serialize(rig.poll(command.name, held)),
                R"({"revision":)" + std::to_string(held) + "}");

    // A change is carried once, whole, and is then the revision held.
    command.change(rig);
    const json::value after = rig.whole(command.name);
    ASSERT_NE(after, before);
    const json::object changed = rig.poll(command.name, held);
    EXPECT_GT(revision_of(changed), held);
    EXPECT_EQ(changed.at("value"), after);
    EXPECT_EQ(rig.poll(command.name, revision_of(changed)).size(), 1u);

    // A holder of the older revision, or of one never given, gets the record.
    for (std::uint64_t other : {held, revision_of(changed) + 1})
      EXPECT_EQ(rig.poll(command.name, other).at("value"), after) << "since " << other;
    // Without a revision, or with none (null), the record as it always was.
    EXPECT_EQ(rig.answer(command.name, {{"since", nullptr}}), after);
  }
}

TEST(PolledRecords, ARevisionThatIsNotAWholeNumberIsRefusedByTheFrame) {
  for (const PolledCommand& command : kPolled) {
    PollRig rig;
    for (const json::value& bad : {json::value("3"), json::value(-1), json::value(2.5), json::value(true)}) {
      auto reply = rig.call(command.name, {{"since", bad}});
      EXPECT_FALSE(reply->ok()) << command.name << " " << json::serialize(bad);
      ASSERT_TRUE(reply->value().is_string()) << json::serialize(reply->value());
      EXPECT_NE(std::string(reply->value().as_string()).find("since"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vellmora::commands::testing
