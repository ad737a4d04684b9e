// Session commands, the connection commands that need no running engine,
// and the node and routing commands around an engine that is not running.

#include <mutex>

#include "engine/routing.hpp"
#include "engine/state.hpp"
#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

// Drives the session, connection, node and routing commands through the dispatcher and checks both
// the reply and what is left behind. Each test builds its own Rig, registers its state before the
// first command, and seeds fields directly to set the scene. A call returns once its reply has
// arrived, so the state and files read afterwards are those the command left. Expected snapshot
// replies come from the encoder applied to the held state, and are compared as text.
std::string snapshot_text(const AppSnapshot& snapshot) {
  return encode_app_snapshot(snapshot);
}

// Comparing serialized text is stricter than comparing values: Boost.JSON ignores member order
// when it compares objects, but serialize writes members in their stored order.
TEST(SessionCommands, SnapshotRepliesTheHeldSnapshot) {
  Rig rig;
  rig.register_all();
  rig.core->state.snapshot.sync_error = "同步失败";
  auto reply = rig.call("snapshot");
  ASSERT_TRUE(reply->ok());
  EXPECT_EQ(json::serialize(reply->value()), snapshot_text(rig.core->state.snapshot));
}

TEST(SessionCommands, SnapshotCarriesDeeplyNestedServiceData) {
  // The service client reads its replies up to 127 levels deep; a snapshot
  // that carries such a record must still be answered.
  Rig rig;
  rig.register_all();
  json::value nested = json::object{{"status", "active"}};
  // Sixty wraps around the first object give 61 nested objects. That is within the 127 levels
  // named above but beyond the 32 that Boost.JSON's parser accepts by default, so a reply path
  // that parses with default options would fail here.
  for (int i = 0; i < 60; ++i) nested = json::object{{"inner", std::move(nested)}};
  rig.core->state.snapshot.subscription = nested;
  auto reply = rig.call("snapshot");
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  EXPECT_EQ(json::serialize(reply->value()), snapshot_text(rig.core->state.snapshot));
}

TEST(SessionCommands, SubscriptionInterval) {
  Rig rig;
  rig.register_all();
  {
    // The block releases the lock before any command is sent. Held across a call, it would block a
    // command that needs this mutex until the rig's 20-second wait gave up.
    std::lock_guard lock(rig.engine->mutex);
    rig.engine->state.interval_warning = std::string(engine::kIntervalUnreadable);
    // The view's error holds the same text as the warning, so the null expected after the
    // successful store shows that the warning has left the view too.
    rig.engine->state.nodes.error = std::string(engine::kIntervalUnreadable);
  }
  // Taken before both calls: the refusal must leave this number alone and the store must add
  // exactly one, so a revision used up by the refusal would also break the later check.
  const std::uint64_t before = rig.engine->state.nodes.revision;

  auto refused = rig.call("set_subscription_interval", {{"seconds", 7200}});
  EXPECT_EQ(error_message(*refused), "请选择有效的订阅更新周期");
  EXPECT_EQ(error_code(*refused), "LOCAL_ERROR");
  EXPECT_FALSE(fs::exists(rig.dir.path() / "subscription.json"))
      << "a refused value writes nothing";
  EXPECT_EQ(rig.engine->state.nodes.revision, before);

  // 21600 seconds is six hours and is accepted, while the 7200 above, two hours, is refused
  // although it is a positive whole number.
  auto stored = rig.call("set_subscription_interval", {{"seconds", 21600}});
  ASSERT_TRUE(stored->ok()) << json::serialize(stored->value());
  const json::value answer = stored->value();
  const json::object& nodes = answer.as_object();
  EXPECT_EQ(nodes.at("subscription_interval_seconds").as_int64(), 21600);
  EXPECT_EQ(nodes.at("revision").to_number<std::uint64_t>(), before + 1);
  EXPECT_TRUE(nodes.at("error").is_null()) << "the warning goes with a stored interval";
  EXPECT_EQ(read_file(rig.dir.path() / "subscription.json"), R"({"interval_seconds":21600})");
}

// No tokens are set here, and the rig's service is offline, so a successful reply means that
// logging out did not depend on reaching it. The next test sets tokens and gets a failure.
TEST(SessionCommands, LogoutWhileSignedOutSendsNothingAndResets) {
  Rig rig;
  rig.register_all();
  rig.core->state.snapshot.sync_error = "旧的错误";
  rig.core->state.snapshot.session_needs_unlock = true;
  auto reply = rig.call("logout");
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  EXPECT_EQ(json::serialize(reply->value()), snapshot_text(default_snapshot()));
  // The held state is checked besides the reply, because a correct reply alone would not show that
  // both seeded fields were reset in the core.
  EXPECT_EQ(rig.core->state.snapshot, default_snapshot());
}

TEST(SessionCommands, LogoutKeepsTheLoginWhenNoServiceOriginAnswers) {
  Rig rig;
  rig.register_all();
  rig.core->state.account.refresh_token = "refresh-token";
  rig.core->state.account.access_token = "access-token";
  rig.core->state.snapshot.logged_in = true;
  auto reply = rig.call("logout");
  ASSERT_FALSE(reply->ok());
  EXPECT_NE(error_code(*reply), "LOCAL_ERROR")
      << "the origin resolution's own error: " << error_message(*reply);
  // Token and login flag are read after the failure: the reset that a signed-out logout performs
  // must not take effect when the service step fails.
  EXPECT_EQ(rig.core->state.account.refresh_token, "refresh-token");
  EXPECT_TRUE(rig.core->state.snapshot.logged_in);
}

TEST(ConnectionCommands, CheckConnectionNeedsAConnectionAndAnEngine) {
  Rig rig;
  rig.register_all();
  rig.core->state.snapshot.connection_error = "之前的检测结果";
  auto disconnected = rig.call("check_connection");
  EXPECT_EQ(error_message(*disconnected), "请先连接");
  EXPECT_EQ(error_code(*disconnected), "LOCAL_ERROR");

  // Only the flag changes and no engine process is started, so this is a connection without its
  // engine. It gets the same message as being disconnected.
  rig.core->state.snapshot.connection = Connection::connected;
  auto no_engine = rig.call("check_connection");
  EXPECT_EQ(error_message(*no_engine), "请先连接");
  // One check after both calls covers both refusals: neither may overwrite the earlier result.
  EXPECT_EQ(rig.core->state.snapshot.connection_error,
            std::optional<std::string>("之前的检测结果"));
}

TEST(ConnectionCommands, DisconnectWhileDisconnectedClearsTheError) {
  Rig rig;
  rig.register_all();
  rig.core->state.snapshot.connection_error = "连接组件已退出，系统代理已尝试恢复，请重新连接";
  // Seeded so that there is a group to lose if disconnecting also cleared the node view.
  rig.engine->state.nodes.routes = {{"Proxy", "a", {"a", "b"}}};
  auto reply = rig.call("disconnect");
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  EXPECT_TRUE(reply->value().at("connection_error").is_null());
  EXPECT_EQ(reply->value().at("connection").as_string(), "disconnected");
  EXPECT_EQ(rig.engine->state.nodes.routes.size(), 1u) << "the engine side is left alone";
}

TEST(NodeCommands, RefusalsWithoutARunningEngine) {
  Rig rig;
  rig.register_all();
  const std::uint64_t before = rig.engine->state.nodes.revision;
  auto test = rig.call("test_nodes");
  EXPECT_EQ(error_message(*test), "节点尚未加载，请稍候");

  auto unknown = rig.call("select_route", {{"group", "Proxy"}, {"name", "a"}});
  EXPECT_EQ(error_message(*unknown), "节点已变更，请等待列表刷新");

  // From here the group exists, with members a and b. Name c fails on membership, while b passes
  // that and is stopped only by the engine not being ready, so membership is decided first.
  rig.engine->state.nodes.routes = {{"Proxy", "a", {"a", "b"}}};
  auto other_member = rig.call("select_route", {{"group", "Proxy"}, {"name", "c"}});
  EXPECT_EQ(error_message(*other_member), "节点已变更，请等待列表刷新");
  auto preparing = rig.call("select_route", {{"group", "Proxy"}, {"name", "b"}});
  EXPECT_EQ(error_message(*preparing), "节点正在准备，请稍候");
  EXPECT_EQ(rig.engine->state.nodes.routes[0].selected, "a");
  // The routes were assigned directly, which does not touch the revision, so any difference here
  // would come from a refused command.
  EXPECT_EQ(rig.engine->state.nodes.revision, before);

  auto view = rig.call("nodes_snapshot");
  ASSERT_TRUE(view->ok());
  EXPECT_EQ(json::serialize(view->value()), engine::encode_nodes_snapshot(rig.engine->state.nodes));
}

TEST(RoutingCommands, SaveWithoutACoreConfigurationStoresTheSettings) {
  Rig rig;
  rig.register_all();
  rig.engine->state.routing.error = "旧的分流错误";
  json::object settings = json::parse(R"({"mode": "global", "rules": [
      {"kind": "DOMAIN-SUFFIX", "value": "example.com", "target": "DIRECT"}],
      "global_target": "sent by the page"})")
                              .as_object();
  auto reply = rig.call("save_routing", {{"settings", settings}});
  ASSERT_TRUE(reply->ok()) << json::serialize(reply->value());
  const json::value answer = reply->value();
  const json::object& status = answer.as_object();
  EXPECT_EQ(status.at("settings").at("mode").as_string(), "global");
  EXPECT_TRUE(status.at("settings").at("global_target").is_null())
      << "the sent target is never taken";
  EXPECT_FALSE(status.at("ready").as_bool());
  EXPECT_TRUE(status.at("error").is_null()) << "a successful apply clears the stored error";
  EXPECT_TRUE(fs::exists(rig.dir.path() / "routing.json"));

  auto snapshot = rig.call("routing_snapshot");
  ASSERT_TRUE(snapshot->ok());
  // The later snapshot must match the save's reply in full, which shows that the reply described
  // the stored status.
  EXPECT_EQ(json::serialize(snapshot->value()), json::serialize(reply->value()));
}

TEST(RoutingCommands, RefusedSettingsChangeNothing) {
  Rig rig;
  rig.register_all();
  // With Proxy as the only seeded target, Nowhere matches nothing. The message counts rules from
  // one, so the rule at index 0 is reported as 1.
  rig.engine->state.routing.targets = {"Proxy"};
  rig.engine->state.routing.error = "旧的分流错误";
  json::object settings = json::parse(R"({"mode": "rule", "rules": [
      {"kind": "DOMAIN", "value": "example.com", "target": "Nowhere"}], "global_target": null})")
                              .as_object();
  auto reply = rig.call("save_routing", {{"settings", settings}});
  ASSERT_FALSE(reply->ok());
  EXPECT_EQ(error_code(*reply), "LOCAL_ERROR");
  EXPECT_EQ(error_message(*reply), "第 1 条规则的目标已不存在，请重新选择");
  EXPECT_FALSE(fs::exists(rig.dir.path() / "routing.json"));
  // A refusal during validation leaves the stored error as it was, unlike the failed apply in the
  // next test, which stores its own.
  EXPECT_EQ(rig.engine->state.routing.error, std::optional<std::string>("旧的分流错误"));
}

// An apply that fails (routing.json cannot be replaced: a folder holds its
// name) answers its message, keeps it for the snapshot, and the next
// successful save clears it.
TEST(RoutingCommands, AFailedApplyIsKeptUntilASaveSucceeds) {
  Rig rig;
  rig.register_all();
  // The inner folder keeps the blocking one non-empty, so a plain remove of that name would fail
  // as well; clearing it later takes remove_all.
  fs::create_directories(rig.dir.path() / "routing.json" / "inside");
  json::object settings =
      json::parse(R"({"mode": "direct", "rules": [], "global_target": null})").as_object();
  auto failed = rig.call("save_routing", {{"settings", settings}});
  ASSERT_FALSE(failed->ok()) << json::serialize(failed->value());
  EXPECT_EQ(error_code(*failed), "LOCAL_ERROR");
  EXPECT_EQ(error_message(*failed), "无法替换应用数据");

  // Asked through a separate command, so the error has to come from stored state and not from the
  // failed reply.
  auto snapshot = rig.call("routing_snapshot");
  ASSERT_TRUE(snapshot->ok());
  const json::value seen = snapshot->value();
  EXPECT_EQ(seen.at("error"), json::value("无法替换应用数据")) << json::serialize(seen);
  EXPECT_FALSE(seen.at("ready").as_bool());

  fs::remove_all(rig.dir.path() / "routing.json");
  auto saved = rig.call("save_routing", {{"settings", settings}});
  ASSERT_TRUE(saved->ok()) << json::serialize(saved->value());
  EXPECT_TRUE(saved->value().at("error").is_null()) << "the successful save cleared it";
  EXPECT_EQ(saved->value().at("settings").at("mode").as_string(), "direct");
  auto after = rig.call("routing_snapshot");
  ASSERT_TRUE(after->ok());
  EXPECT_TRUE(after->value().at("error").is_null());
}

}  // namespace
}  // namespace vellmora::commands::testing
