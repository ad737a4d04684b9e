// Commands that talk to the service, around an account service that can
// reach none: the refusals and the texts decided before any request, and
// the sign-in attempt's moves in AppCore.

#include <thread>

#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

// The sign-in task of an attempt started here fails at its first request;
// wait for that so no task outlives the rig.
void wait_for_attempt_end(Rig& rig) {
  // Polls up to 2000 times with 5 ms pauses, so it gives up after about ten seconds. The inner
  // block releases the mutex before each pause; holding it while sleeping would shut out whoever
  // needs it to end the attempt.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(rig.core->mutex);
      if (!rig.core->state.login_attempt_id) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "the sign-in task never ended";
}

TEST(RefreshCommands, SignedOut) {
  Rig rig;
  rig.register_all();
  rig.core->state.snapshot.logged_in = true;  // stale: no refresh token is held
  // Being signed out is no error for refresh: it succeeds and corrects the stale flag.
  // refresh_subscription, called next in the same state, refuses instead.
  auto refresh = rig.call("refresh");
  ASSERT_TRUE(refresh->ok()) << json::serialize(refresh->value());
  EXPECT_FALSE(refresh->value().at("logged_in").as_bool());

  auto strict = rig.call("refresh_subscription");
  EXPECT_EQ(error_message(*strict), "请先登录账号");
  EXPECT_EQ(error_code(*strict), "LOCAL_ERROR");
}

TEST(RefreshCommands, RestoreSession) {
  Rig rig;
  rig.register_all();
  // An attempt id alone marks a sign-in as running; no task has been started here, so the test may
  // simply reset it further down.
  rig.core->state.login_attempt_id = "attempt";
  rig.core->state.snapshot.session_needs_unlock = true;
  auto busy = rig.call("restore_session");
  EXPECT_EQ(error_message(*busy), "请先完成或取消浏览器登录");
  EXPECT_TRUE(rig.core->state.snapshot.session_needs_unlock) << "nothing changes during a sign-in";

  rig.core->state.login_attempt_id.reset();
  // Leftovers of an earlier failure. With no login saved the command still succeeds, and it must
  // clear both this text and the unlock flag set above.
  rig.core->state.snapshot.sync_error = "凭据库已锁定";
  auto none_saved = rig.call("restore_session");
  ASSERT_TRUE(none_saved->ok()) << json::serialize(none_saved->value());
  EXPECT_FALSE(none_saved->value().at("logged_in").as_bool());
  EXPECT_FALSE(none_saved->value().at("session_needs_unlock").as_bool());
  EXPECT_TRUE(none_saved->value().at("sync_error").is_null());
}

TEST(RefreshCommands, RestoreSessionThatCannotReadTheLogin) {
  Rig rig;
  rig.register_all();
  // First failure: the store cannot be read at all. The page gets the error as the reply and also
  // finds the same text in the snapshot's sync_error, together with the flag that asks to unlock.
  rig.store.state().locked = true;
  auto locked = rig.call("restore_session");
  EXPECT_EQ(error_code(*locked), "CREDENTIALS_LOCKED");
  EXPECT_TRUE(rig.core->state.snapshot.session_needs_unlock);
  EXPECT_EQ(rig.core->state.snapshot.sync_error,
            std::optional<std::string>(error_message(*locked)));

  rig.store.state().locked = false;
  // Second failure: the store opens, but the saved record does not parse. session_needs_unlock is
  // still true from the locked case, so finding it false afterwards shows that this path clears
  // it.
  rig.store.set_secret(service::kCredentialService, service::kCredentialUser, "not json");
  rig.core->state.snapshot.logged_in = true;
  auto corrupt = rig.call("restore_session");
  EXPECT_EQ(error_message(*corrupt), "登录记录损坏，请重新登录");
  EXPECT_FALSE(rig.core->state.snapshot.session_needs_unlock)
      << "only a locked store asks to unlock";
  EXPECT_EQ(rig.core->state.snapshot.sync_error,
            std::optional<std::string>("登录记录损坏，请重新登录"));
  EXPECT_TRUE(rig.core->state.snapshot.logged_in) << "left as it is";
}

TEST(LoginCommands, AttemptLifecycle) {
  Rig rig;
  rig.register_all();
  // An argument of the wrong type is turned down before an attempt exists, hence the check that no
  // id was set.
  auto refused = rig.call("begin_browser_login", {{"registration", "yes"}});
  ASSERT_TRUE(refused->value().is_string()) << "a text is refused by the frame";
  EXPECT_FALSE(rig.core->state.login_attempt_id);

  auto reopen = rig.call("reopen_browser_login");
  EXPECT_EQ(error_message(*reopen), "请重新发起登录");

  // Null counts as not given, and registration then becomes false, as the serialized answer shows.
  // That answer already says "starting", before the outcome of the sign-in task is known.
  auto begun = rig.call("begin_browser_login", {{"registration", nullptr}});
  ASSERT_TRUE(begun->ok()) << json::serialize(begun->value());
  EXPECT_EQ(json::serialize(begun->value().at("browser_login")),
            R"({"registration":false,"phase":"starting","expires_at":null,"error":null})");
  // Has to come before the phase is read: until the attempt id is gone, the task may still be
  // changing the state.
  wait_for_attempt_end(rig);
  EXPECT_EQ(rig.core->state.snapshot.browser_login->phase, "error") << "the offline start fails";

  // The failed attempt has no id left, but its error is still in the snapshot. Cancelling succeeds
  // even so and is what removes the entry.
  auto cancelled = rig.call("cancel_browser_login");
  ASSERT_TRUE(cancelled->ok());
  EXPECT_TRUE(cancelled->value().at("browser_login").is_null());
  EXPECT_TRUE(rig.app.open.opened.empty());
}

TEST(LoginCommands, SignedInCannotBegin) {
  Rig rig;
  rig.register_all();
  // Only the token is set, not snapshot.logged_in, so the held token by itself is enough to block
  // a new sign-in.
  rig.core->state.account.refresh_token = "held";
  auto reply = rig.call("begin_browser_login");
  EXPECT_EQ(error_message(*reply), "请先退出当前账号");
  EXPECT_FALSE(rig.core->state.snapshot.browser_login);
}

TEST(ConnectCommands, RefusalsBeforeTheEngine) {
  Rig rig;
  rig.register_all();
  // This flag is reached through a pointer because the update service can hold the same one; it
  // keeps a connection from starting in the middle of an update.
  rig.core->state.update_busy->store(true);
  auto busy = rig.call("connect");
  EXPECT_EQ(error_message(*busy), "正在更新，请稍候再连接");
  rig.core->state.update_busy->store(false);

  // Same state as before except for the flag, and now the plan is what refuses. The update check
  // therefore comes ahead of the plan check.
  auto signed_out = rig.call("connect");
  EXPECT_EQ(error_message(*signed_out), "当前套餐不可用，请查看首页提示");
  auto pick = rig.call("select_and_connect", {{"group", "Proxy"}, {"name", "a"}});
  EXPECT_EQ(error_message(*pick), "当前套餐不可用，请查看首页提示");
  EXPECT_EQ(rig.core->state.snapshot.connection, Connection::disconnected);

  // A number where text is expected is refused as plain text that names the argument, unlike the
  // plan refusal above, which carries a message field.
  auto bad = rig.call("select_and_connect", {{"group", "Proxy"}, {"name", 7}});
  ASSERT_TRUE(bad->value().is_string());
  EXPECT_NE(std::string(bad->value().as_string()).find("name"), std::string::npos);
}

TEST(ConnectCommands, AConnectionWhoseEngineIsGoneIsGivenUpFirst) {
  Rig rig;
  rig.register_all();
  // Marked connected, but no management process runs any more: the flow's
  // liveness check disconnects before it refreshes and tests the plan.
  rig.core->state.snapshot.connection = Connection::connected;
  // The reply and the snapshot carry different texts: the reply gives the plan refusal that ended
  // the call, while connection_error keeps the reason the old connection was dropped.
  auto reply = rig.call("select_and_connect", {{"group", "Proxy"}, {"name", "a"}});
  EXPECT_EQ(error_message(*reply), "当前套餐不可用，请查看首页提示");
  EXPECT_EQ(rig.core->state.snapshot.connection, Connection::disconnected);
  EXPECT_EQ(rig.core->state.snapshot.connection_error,
            std::optional<std::string>("连接组件已退出，系统代理已尝试恢复，请重新连接"));
}

TEST(StoreCommands, RefusedBeforeAnyRequest) {
  Rig rig;
  rig.register_all();
  // Known and unknown actions get the same answer, so the sign-in check must come before the
  // action is looked at.
  for (const char* action : {"index", "order", "save", "Checkout", "anything"}) {
    auto reply = rig.call("store_request", {{"action", action}});
    EXPECT_EQ(error_message(*reply), "请先登录账号") << action;
  }
  for (const char* action : {"index", "details", "generate", "other"}) {
    auto reply = rig.call("invite_request", {{"action", action}});
    EXPECT_EQ(error_message(*reply), "请先登录账号") << action;
  }
  // Opens the way past the sign-in check, so the calls below reach the checks of the action and
  // its values. Action names are compared with their case: "Index" is not "index".
  rig.core->state.snapshot.logged_in = true;
  EXPECT_EQ(error_message(*rig.call("store_request", {{"action", "Index"}})), "不支持的套餐操作");
  EXPECT_EQ(error_message(*rig.call("invite_request", {{"action", "INDEX"}})), "不支持的邀请操作");
  EXPECT_EQ(error_message(*rig.call("store_request",
                                    {{"action", "order"}, {"payload", {{"trade_no", "a.b"}}}})),
            "订单编号无效");
  EXPECT_EQ(error_message(*rig.call("invite_request", {{"action", "details"}, {"page", 100001}})),
            "页码无效，请刷新后重试");
  // 4294967296 is 2 to the power of 32, one more than a 32-bit number can hold, so it fails while
  // the arguments are decoded. 100001 above does fit, gets through decoding and is refused by the
  // command itself with a message.
  auto too_big = rig.call("invite_request", {{"action", "details"}, {"page", 4294967296ULL}});
  EXPECT_TRUE(too_big->value().is_string()) << "beyond 32 bits is the frame's refusal";
}

TEST(NoticeCommands, PageRangeIsCheckedFirst) {
  Rig rig;
  rig.register_all();
  // Held by the test's own thread for the whole loop. A command that took this mutex before
  // checking the page would block instead of answering.
  std::lock_guard core(rig.core->mutex);  // nothing may be locked for these
  for (std::uint64_t page : {0ULL, 50001ULL}) {
    auto reply = rig.call("fetch_notices", {{"page", page}});
    EXPECT_EQ(error_message(*reply), "通知页码无效") << page;
  }
}

TEST(NoticeCommands, LinksAreCheckedThenOpenedNormalized) {
  struct Case {
    std::string url;
    std::string message;  // empty: opened
    std::string opened;
  };
  const Case cases[] = {
      {"HTTPS://Example.COM", "", "https://example.com/"},
      {"http://example.com/a?b#c", "", "http://example.com/a?b#c"},
      {"/relative/path", "通知链接无效", ""},
      {"not a url", "通知链接无效", ""},
      {"https://example.com/a b", "此通知链接不支持打开", ""},
      {"https://example.com/\n", "此通知链接不支持打开", ""},
      {"https://user:pw@example.com/", "此通知链接不支持打开", ""},
      {"ftp://example.com/file", "此通知链接不支持打开", ""},
      {"javascript:alert(1)", "此通知链接不支持打开", ""},
      {"https://example.com/" + std::string(4097 - 20, 'a'), "此通知链接不支持打开", ""},
      // A text too long to open is judged from its start (parsing megabytes
      // would hold the window's thread): one whose authority alone runs on
      // past what is read is refused as too long, even where it would not
      // parse.
      {"https://[" + std::string(16 << 20, 'a'), "此通知链接不支持打开", ""},
      {"https://[" + std::string(4096 - 9, 'a'), "通知链接无效", ""},
      {"http://xn--/", "通知链接无效", ""},
      {"https://xn--zz.com/", "通知链接无效", ""},
      {"https://[1:2]/", "通知链接无效", ""},
      {"http://[::1::2]/x", "通知链接无效", ""},
      {"http://[1:2:3:4:5:6:7:8:9]/", "通知链接无效", ""},
      {"foo://exa mple/", "通知链接无效", ""},
      {"https://example.com\u3000/x", "通知链接无效", ""},
      {"http://0x7f.1/", "", "http://127.0.0.1/"},
      {"http://127.1/", "", "http://127.0.0.1/"},
      {"http://4294967295/", "", "http://255.255.255.255/"},
      {"http://例子.com/", "", "http://xn--fsqu00a.com/"},
      {"http://ＥＸＡＭＰＬＥ.com/", "", "http://example.com/"},
      {"http://[0:0:0:0:0:0:0:1]/", "", "http://[::1]/"},
      {"http://example.com/<a>", "", "http://example.com/%3Ca%3E"},
      {"http://example.com/a\"b", "", "http://example.com/a%22b"},
      {"http://@example.com/", "", "http://example.com/"},
  };
  for (const Case& c : cases) {
    // A new rig for every case, so that the list of opened links starts empty and its size speaks
    // for this case alone.
    Rig rig;  // nothing registered: the command needs only the handle
    auto reply = std::make_shared<WaitableReply>();
    invoke_body(rig.app, IpcCall{"open_notice_link", {{"url", c.url}}, "main", reply});
    // Read without waiting: invoke_body has to have answered by the time it returns.
    ASSERT_EQ(reply->count(), 1) << c.url << ": answered in place";
    if (c.message.empty()) {
      EXPECT_TRUE(reply->ok()) << c.url << ": " << json::serialize(reply->value());
      ASSERT_EQ(rig.app.open.opened.size(), 1u) << c.url;
      EXPECT_EQ(rig.app.open.opened[0], c.opened) << c.url;
    } else {
      EXPECT_EQ(error_message(*reply), c.message) << c.url;
      EXPECT_TRUE(rig.app.open.opened.empty()) << c.url;
    }
  }
  Rig rig;
  // From here on the opener reports a failure. Its own text does not reach the page; the reply
  // holds a fixed message instead.
  rig.app.open.fail = "no browser";
  auto reply = std::make_shared<WaitableReply>();
  invoke_body(rig.app,
              IpcCall{"open_notice_link", {{"url", "https://example.com/"}}, "main", reply});
  EXPECT_EQ(error_message(*reply), "无法打开浏览器，请稍后重试");
}

}  // namespace
}  // namespace vellmora::commands::testing
