// The records the page polls every second or two are answered on the
// delivering thread when that needs no wait: a poll behind a command that
// holds its lock, and one that finds the engine's end to handle, run as
// tasks like every other command, and each is answered exactly once.

#include <functional>
#include <mutex>
#include <thread>

#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

struct PolledCase {
  const char* name;
  std::function<FifoMutex&(Rig&)> lock;  // what the poll reads under
  std::function<void(Rig&)> change;      // changes the record; that lock held
};

const PolledCase kPolls[] = {
    {"snapshot", [](Rig& rig) -> FifoMutex& { return rig.core->mutex; },
     [](Rig& rig) { rig.core->state.snapshot.sync_error = "同步失败"; }},
    {"routing_snapshot", [](Rig& rig) -> FifoMutex& { return rig.engine->mutex; },
     [](Rig& rig) { rig.engine->state.routing.error = "规则无法应用"; }},
    {"nodes_snapshot", [](Rig& rig) -> FifoMutex& { return rig.engine->mutex; },
     [](Rig& rig) {
       rig.engine->state.nodes.error = "订阅无法读取";
       ++rig.engine->state.nodes.revision;
     }},
};

struct InPlaceRig : Rig {
  InPlaceRig() { register_all(); }

  // Delivered as the shell delivers a call when the page waits for nothing
  // it sent before.
  std::shared_ptr<WaitableReply> deliver(const std::string& name, json::object args) {
    auto reply = std::make_shared<WaitableReply>();
    IpcCall call{name, std::move(args), "main", reply};
    call.in_place = true;
    EXPECT_TRUE(dispatch_command(app, std::move(call))) << name;
    return reply;
  }
  // The revision the page holds after its first poll.
  std::uint64_t held(const std::string& name) {
    json::object args;
    if (name != "nodes_snapshot") args["since"] = 0;
    auto reply = call(name, std::move(args));
    EXPECT_TRUE(reply->ok()) << json::serialize(reply->value());
    return reply->value().at("revision").to_number<std::uint64_t>();
  }
};

TEST(PollsInPlace, AHolderOfARevisionIsAnsweredBeforeTheDeliveryReturns) {
  const auto here = std::this_thread::get_id();
  for (const PolledCase& poll : kPolls) {
    SCOPED_TRACE(poll.name);
    InPlaceRig rig;
    const std::uint64_t held = rig.held(poll.name);
    auto reply = rig.deliver(poll.name, {{"since", held}});
    ASSERT_EQ(reply->count(), 1);
    EXPECT_TRUE(reply->answered_on(here));
    EXPECT_TRUE(reply->ok()) << json::serialize(reply->value());
    EXPECT_EQ(reply->value().at("revision").to_number<std::uint64_t>(), held)
        << json::serialize(reply->value());

    // A poll without a revision gets the whole record, which is written on
    // a task, off the delivering thread (0 is no revision of the records
    // that count theirs here).
    for (const bool zero : {false, true}) {
      if (zero && std::string_view(poll.name) == "nodes_snapshot") continue;
      json::object args;
      if (zero) args["since"] = 0;
      auto whole = rig.deliver(poll.name, args);
      ASSERT_TRUE(whole->wait());
      EXPECT_FALSE(whole->answered_on(here)) << json::serialize(args);
      EXPECT_TRUE(whole->ok());
    }
  }
}

// A command holds the lock (as connect holds AppCore for seconds): the poll
// waits for it on a task and answers with what that command left, never
// with a copy from before; the delivering thread never waits.
TEST(PollsInPlace, BehindAHeldLockThePollWaitsOnATaskAndSeesTheChange) {
  const auto here = std::this_thread::get_id();
  for (const PolledCase& poll : kPolls) {
    SCOPED_TRACE(poll.name);
    InPlaceRig rig;
    const std::uint64_t held = rig.held(poll.name);
    std::shared_ptr<WaitableReply> reply;
    {
      std::unique_lock holder(poll.lock(rig));
      reply = rig.deliver(poll.name, {{"since", held}});
      EXPECT_EQ(reply->count(), 0) << "answered while the lock was held";
      poll.change(rig);
    }
    ASSERT_TRUE(reply->wait());
    EXPECT_FALSE(reply->answered_on(here));
    ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
    const json::value answer = reply->value();
    EXPECT_GT(answer.at("revision").to_number<std::uint64_t>(), held) << json::serialize(answer);
    EXPECT_EQ(reply->count(), 1);
  }
}

// What the liveness check would have to do (stop an engine that ended, give
// up a connection whose engine is gone, taking the system proxy back) may
// wait, so it is done on a task, and the answer shows it done.
TEST(PollsInPlace, AnEngineEndToHandleIsLeftToATask) {
  const auto here = std::this_thread::get_id();
  for (const char* name : {"snapshot", "routing_snapshot", "nodes_snapshot"}) {
    SCOPED_TRACE(name);
    InPlaceRig rig;
    const std::uint64_t held = rig.held(name);
    if (std::string_view(name) == "snapshot") {
      // Connected, but no management process runs any more.
      rig.core->state.snapshot.connection = Connection::connected;
    } else {
      // A management process whose child is gone counts as ended.
      rig.engine->state.process.emplace();
    }
    auto reply = rig.deliver(name, {{"since", held}});
    ASSERT_TRUE(reply->wait());
    EXPECT_FALSE(reply->answered_on(here));
    EXPECT_TRUE(reply->ok()) << json::serialize(reply->value());
    EXPECT_FALSE(rig.engine->state.process.has_value());
    EXPECT_EQ(rig.core->state.snapshot.connection, Connection::disconnected);
    EXPECT_EQ(reply->count(), 1);
  }
}

}  // namespace
}  // namespace vellmora::commands::testing
