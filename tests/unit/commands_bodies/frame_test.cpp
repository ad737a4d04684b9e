// What every body does before its own work: the managed states it declares
// and its arguments, refused as plain text before any lock is taken.

#include <mutex>
#include <set>

#include "rig.hpp"

namespace vellmora::commands::testing {
namespace {

// With nothing registered every body answers once. One that needs no
// managed state may do its work; one that needs a state it cannot find
// refuses with the frame's plain text, never as an AppError.
TEST(CommandFrame, EveryBodyAnswersAMissingStateAsPlainText) {
  Rig rig;  // nothing registered
  for (const CommandBodyEntry& entry : body_table()) {
    const std::string name(entry.name);
    auto reply = rig.call(name);
    ASSERT_EQ(reply->count(), 1) << name;
    if (reply->ok()) continue;
    const json::value value = reply->value();
    if (value.is_object() && value.as_object().contains("message")) {
      const std::string message(value.as_object().at("message").as_string());
      EXPECT_EQ(message.find("state not managed"), std::string::npos)
          << name << ": a missing state answered as an AppError: " << message;
      continue;
    }
    // The frame's refusals (a state, an argument) name the command.
    ASSERT_TRUE(value.is_string()) << name << ": " << json::serialize(value);
    const std::string text(value.as_string());
    EXPECT_NE(text.find(name), std::string::npos) << name << ": " << text;
  }
}

TEST(CommandFrame, BadArgumentsAreRefusedWhileTheLocksAreHeld) {
  Rig rig;
  rig.register_all();
  // Both locks held for the whole test: a body that locked before decoding
  // would never answer.
  std::lock_guard core(rig.core->mutex);
  std::lock_guard engine(rig.engine->mutex);
  std::lock_guard desktop(rig.desktop->lock);
  struct Case {
    const char* command;
    const char* args;
    const char* key;
  };
  const Case cases[] = {
      {"set_subscription_interval", R"({"seconds": 3600.5})", "seconds"},
      {"set_subscription_interval", R"({"seconds": -1})", "seconds"},
      {"set_subscription_interval", R"({"seconds": 3.6e3})", "seconds"},
      {"set_subscription_interval", R"({})", "seconds"},
      {"select_route", R"({"name": "a"})", "group"},
      {"select_route", R"({"group": "g", "name": 5})", "name"},
      {"save_routing", R"({})", "settings"},
      {"save_routing",
       R"({"settings": {"mode": "rule", "rules": [], "global_target": null, "extra": 1}})",
       "settings"},
      {"save_routing", R"({"settings": {"mode": "fast", "rules": [], "global_target": null}})",
       "settings"},
      {"save_routing",
       R"({"settings": {"mode": "rule", "rules": [], "global_target": null}, "ruleGroup": 3})",
       "ruleGroup"},
      {"set_autostart", R"({"enabled": "true"})", "enabled"},
      {"set_autostart", R"({"enabled": null})", "enabled"},
      {"open_link", R"({"target": ["plans"]})", "target"},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.command) + " " + c.args;
    auto reply = rig.start(c.command, json::parse(c.args).as_object());
    ASSERT_TRUE(reply->wait(std::chrono::seconds(10))) << what << ": waited for a lock";
    EXPECT_FALSE(reply->ok()) << what;
    ASSERT_TRUE(reply->value().is_string()) << what;
    const std::string text(reply->value().as_string());
    EXPECT_NE(text.find(c.key), std::string::npos) << what << ": " << text;
    EXPECT_NE(text.find(c.command), std::string::npos) << what << ": " << text;
  }
}

TEST(CommandFrame, UpdateStatusAnswersInPlaceWhileAppCoreIsHeld) {
  Rig rig;
  rig.register_all();
  std::lock_guard core(rig.core->mutex);
  for (const char* name : {"update_snapshot", "show_update", "dismiss_update"}) {
    auto reply = std::make_shared<WaitableReply>();
    invoke_body(rig.app, IpcCall{name, {}, "main", reply});
    ASSERT_EQ(reply->count(), 1) << name << " must answer before returning";
    ASSERT_TRUE(reply->ok()) << name;
    EXPECT_EQ(json::serialize(reply->value()),
              R"({"phase":"idle","last_checked":null,"release":null,"prompt":false,"downloaded":0,)"
              R"("total":null,"error":null,"manual_install":false})")
        << name;
  }
}

}  // namespace
}  // namespace vellmora::commands::testing
