/*
 * Checks the command table, how names are looked up and dispatched, how arguments are decoded, and
 * the registry of managed states. The table is compared with three other lists: names written out
 * by hand here, the table of command bodies, and the list in the front end's source. Dispatch runs
 * against an app with an empty state registry, and each call gets its own reply object that stores
 * what was answered. Because an answer may come from another thread, tests that expect one wait on
 * the reply before looking at it; the test for unknown names reads the count straight away.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "commands/dispatcher.hpp"
#include "platform/autostart.hpp"
#include "platform/notifier.hpp"
#include "platform/opener.hpp"

namespace vellmora::commands {
namespace {

// Answers may come from a command's own thread.
class RecordingReply final : public ReplyChannel {
 public:
  void resolve(boost::json::value value) override { record(true, std::move(value)); }
  void reject(boost::json::value error) override { record(false, std::move(error)); }

  // The answers once at least one arrived (or after the time-out).
  std::vector<std::pair<bool, boost::json::value>> wait() {
    // Returns a copy taken under the lock, so the caller can inspect it while a command thread is
    // still alive. A time-out gives an empty list instead of a failure here, which is why callers
    // must check the size before they index.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !answers_.empty(); });
    return answers_;
  }
  std::size_t count() {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

 private:
  // Both kinds of answer are appended, never overwritten, so a command that answers twice before
  // the list is read shows up as two entries.
  void record(bool ok, boost::json::value value) {
    std::lock_guard lock(mutex_);
    answers_.push_back({ok, std::move(value)});
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  // The bool is true for resolve and false for reject; guarded by mutex_.
  std::vector<std::pair<bool, boost::json::value>> answers_;
};

// No managed state at all, and facilities that do nothing.
class NullApp final : public AppHandle {
 public:
  StateRegistry& states() override { return registry; }
  // No window is ever found, so whatever runs against this app has to cope with a null handle.
  std::shared_ptr<WindowHandle> get_window(std::string_view) override { return nullptr; }
  void request_exit(int) override {}
  void restart() override {}
  // Runs the work on the calling thread before returning. There is no event loop in these tests
  // that could pick up queued work later.
  void post(std::function<void()> work) override { work(); }
  platform::Opener& opener() override { return fake_opener; }
  platform::Autostart& autostart() override { return fake_autostart; }
  platform::Notifier& notifier() override { return fake_notifier; }
  StateRegistry registry;
  platform::FakeOpener fake_opener;
  platform::FakeAutostart fake_autostart;
  platform::FakeNotifier fake_notifier;
};

// Written out by hand instead of derived from the table, so that adding, dropping or renaming a
// command fails a test until this list is changed too. The order does not matter, since the names
// are compared as a set.
const std::vector<std::string> kExpectedNames = {"snapshot",
                                                 "restore_session",
                                                 "refresh",
                                                 "refresh_subscription",
                                                 "set_subscription_interval",
                                                 "logout",
                                                 "begin_browser_login",
                                                 "cancel_browser_login",
                                                 "reopen_browser_login",
                                                 "connect",
                                                 "select_and_connect",
                                                 "disconnect",
                                                 "check_connection",
                                                 "nodes_snapshot",
                                                 "test_nodes",
                                                 "select_route",
                                                 "save_routing",
                                                 "routing_snapshot",
                                                 "store_request",
                                                 "invite_request",
                                                 "open_link",
                                                 "set_autostart",
                                                 "desktop_settings",
                                                 "fetch_notices",
                                                 "open_notice_link",
                                                 "check_updates",
                                                 "install_update",
                                                 "show_update",
                                                 "dismiss_update",
                                                 "update_snapshot"};

TEST(Dispatcher, KnowsEveryCommandAndHowItRuns) {
  std::set<std::string> names;
  for (const CommandName& command : command_names()) names.insert(std::string(command.name));
  EXPECT_EQ(names, std::set<std::string>(kExpectedNames.begin(), kExpectedNames.end()));
  // The commands that must run as inline_call. Any expected name not in this set must have another
  // mode, because the check below compares two booleans and so fails in both directions.
  const std::set<std::string> inline_names{"show_update", "dismiss_update", "update_snapshot",
                                           "open_notice_link"};
  for (const std::string& name : kExpectedNames) {
    const CommandName* command = find_command(name);
    // Fatal on purpose: the next line dereferences the pointer.
    ASSERT_NE(command, nullptr) << name;
    EXPECT_EQ(command->mode == RunMode::inline_call, inline_names.contains(name)) << name;
  }
}

// The length test comes from the table itself: a new command with a name
// shorter or longer than today's 6 to 25 bytes is found like any other.
TEST(Dispatcher, NameLengthTestFollowsTheTable) {
  constexpr std::array<CommandName, 3> table{
      {{"ping", RunMode::inline_call},
       {"snapshot", RunMode::task},
       {"a_command_name_longer_than_the_rest", RunMode::task}}};
  // Computed at compile time from the three entries: "ping" has 4 bytes and the longest name 35,
  // which the static_assert then pins.
  constexpr NameLengths lengths = name_lengths(table);
  static_assert(lengths.shortest == 4 && lengths.longest == 35);
  // Compares addresses, not names: the lookup has to return the entry inside the given table.
  for (const CommandName& command : table)
    EXPECT_EQ(find_command_in(table, lengths, command.name), &command) << command.name;
  // "pin" (3 bytes) and the empty name fall below the shortest length of 4, and the last name has
  // 36 bytes, one above the longest. "pingx" has 5 and passes the length test, so only the
  // comparison of the names can turn it down.
  for (const char* name : {"pin", "pingx", "", "a_command_name_longer_than_the_rest_"})
    EXPECT_EQ(find_command_in(table, lengths, name), nullptr) << name;
  // And the product's own table, whatever its shortest and longest names.
  for (const CommandName& command : command_names())
    EXPECT_EQ(find_command(command.name), &command) << command.name;
}

// A listed name without a body answers "not available in this build", and
// a body without a listed name is never reached: both are a command added
// by half.
TEST(Dispatcher, EveryCommandHasOneBodyAndEveryBodyACommand) {
  // Multisets keep duplicates, which a set would hide; the count checks below depend on that.
  std::multiset<std::string> names, bodies;
  for (const CommandName& command : command_names()) names.insert(std::string(command.name));
  for (const CommandBodyEntry& entry : command_bodies()) {
    bodies.insert(std::string(entry.name));
    EXPECT_NE(entry.body, nullptr) << entry.name;
  }
  for (const std::string& name : names) {
    EXPECT_EQ(names.count(name), 1u) << name << ": listed twice";
    EXPECT_EQ(bodies.count(name), 1u) << name << ": bodies in the table";
  }
  // The opposite direction: the loop above starts from the listed names and would never meet a
  // body whose name is not among them.
  for (const std::string& name : bodies)
    EXPECT_TRUE(names.contains(name)) << name << ": a body for a name the dispatcher does not list";
}

// The names the page may call, as the front end lists them for its type
// check (every callCommand and runAction name must be one of them).
std::vector<std::string> page_command_names() {
  const std::filesystem::path path =
      std::filesystem::path(VELLMORA_SOURCE_DIR) / "frontend" / "src" / "api" / "commands.ts";
  std::ifstream in(path);
  // A file that cannot be opened reads as empty text, so the search below fails and the function
  // returns no names.
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto begin = text.find("COMMAND_NAMES = [");
  // The first closing bracket after the marker ends the list, so an entry or remark containing one
  // would cut it short. If the marker is missing, begin is npos and this search yields npos as
  // well; both are tested before substr uses them.
  const auto end = text.find(']', begin);
  std::vector<std::string> names;
  if (begin == std::string::npos || end == std::string::npos) return names;
  const std::string list = text.substr(begin, end - begin);
  // Steps from one pair of single quotes to the next, so names in double quotes would not be seen.
  // For COMMAND_NAMES = ['refresh'] the quotes sit at 17 and 25, and substr(18, 7) gives refresh;
  // the search for the next opening quote then finds none and the loop ends.
  for (std::size_t open = list.find('\''); open != std::string::npos;) {
    const auto close = list.find('\'', open + 1);
    if (close == std::string::npos) break;
    names.push_back(list.substr(open + 1, close - open - 1));
    open = list.find('\'', close + 1);
  }
  return names;
}

TEST(Dispatcher, EveryCommandThePageCallsIsInTheTable) {
  const std::vector<std::string> page = page_command_names();
  // Without this, a moved file or a renamed list would leave the loop nothing to check and the
  // test would pass.
  ASSERT_FALSE(page.empty()) << "no COMMAND_NAMES list in frontend/src/api/commands.ts";
  for (const std::string& name : page)
    EXPECT_NE(find_command(name), nullptr) << name << ": the page calls it, the dispatcher lists no such command";
}

TEST(Dispatcher, UnknownNamesAreReleasedUnanswered) {
  NullApp app;
  // Near misses of real names: other case, a trailing space, one character less or more. Some fall
  // outside the 6 to 25 byte range, such as "logou" with 5 and "set_subscription_intervals" with
  // 26; others, such as "SNAPSHOT", have a fitting length and must fail on the comparison.
  for (const char* name : {"Logout", "logout ", "logou", "snapshots", "", "x",
                           "plugin:window|title", "set_subscription_intervals", "SNAPSHOT"}) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(dispatch_command(app, IpcCall{name, {}, "main", reply})) << name;
    // A false return means the reply was left untouched, so answering remains with the caller, who
    // still holds it.
    EXPECT_EQ(reply->count(), 0u) << name;
  }
  EXPECT_EQ(command_not_found_text("x"), "Command x not found");
}

// Before setup has registered anything, every command still answers, once.
// A body that needs managed state refuses as plain text naming the command;
// one that needs none may do its work.
TEST(Dispatcher, EveryCommandAnswersOnceWithoutManagedState) {
  NullApp app;
  for (const CommandName& command : command_names()) {
    const std::string name(command.name);
    auto reply = std::make_shared<RecordingReply>();
    ASSERT_TRUE(dispatch_command(app, IpcCall{name, {}, "main", reply})) << name;
    // Needed because a command in task mode may answer after dispatch_command has returned.
    auto answers = reply->wait();
    ASSERT_EQ(answers.size(), 1u) << name;
    const auto& [ok, value] = answers[0];
    if (ok) continue;
    // A refusal has one of two shapes: plain text, which must contain the command's name, or an
    // object with both a code and a message.
    if (value.is_string()) {
      EXPECT_NE(std::string_view(value.as_string()).find(name), std::string_view::npos)
          << name << ": " << value.as_string();
    } else {
      EXPECT_TRUE(value.is_object() && value.as_object().contains("code") &&
                  value.as_object().contains("message"))
          << name << ": " << boost::json::serialize(value);
    }
  }
}

TEST(Dispatcher, ArgumentForms) {
  // The spelling of the numbers matters: Boost.JSON parses 3.0 and 1e3 as doubles, -1 as a signed
  // integer, and 18446744073709551615, the largest 64-bit unsigned value, as an unsigned one. The
  // cases below show that whole_number refuses a double even when its value is whole.
  const boost::json::object args = boost::json::parse(R"({
    "text": "a", "flag": true, "n": 5, "big": 18446744073709551615, "null": null,
    "fraction": 3.5, "whole_double": 3.0, "exp": 1e3, "negative": -1, "number_text": "5", "zero_or_one": 1
  })")
                                       .as_object();
  struct Case {
    const char* what;
    std::function<bool(ArgReader&)> read;  // true when the read succeeded with the expected value
    bool succeeds;
  };
  const Case cases[] = {
      {"text", [](ArgReader& r) { return r.text("text") == std::optional<std::string>("a"); },
       true},
      {"text given a number", [](ArgReader& r) { return r.text("n").has_value(); }, false},
      {"text missing", [](ArgReader& r) { return r.text("absent").has_value(); }, false},
      {"text null is missing", [](ArgReader& r) { return r.text("null").has_value(); }, false},
      {"optional text absent",
       [](ArgReader& r) {
         // Two levels: the outer one says whether the read succeeded, the inner one whether a
         // value was given. An absent optional argument is therefore a success holding nothing,
         // whereas a value of the wrong type is a failure.
         auto v = r.optional_text("absent");
         return v && !*v;
       },
       true},
      {"optional text null",
       [](ArgReader& r) {
         auto v = r.optional_text("null");
         return v && !*v;
       },
       true},
      {"boolean", [](ArgReader& r) { return r.boolean("flag") == std::optional<bool>(true); },
       true},
      {"boolean given 1", [](ArgReader& r) { return r.boolean("zero_or_one").has_value(); }, false},
      {"boolean given text", [](ArgReader& r) { return r.optional_boolean("text").has_value(); },
       false},
      {"whole number",
       [](ArgReader& r) { return r.whole_number("n") == std::optional<std::uint64_t>(5); }, true},
      {"u64 max",
       [](ArgReader& r) {
         return r.whole_number("big") == std::optional<std::uint64_t>(UINT64_MAX);
       },
       true},
      {"fraction", [](ArgReader& r) { return r.whole_number("fraction").has_value(); }, false},
      {"3.0", [](ArgReader& r) { return r.whole_number("whole_double").has_value(); }, false},
      {"exponent", [](ArgReader& r) { return r.whole_number("exp").has_value(); }, false},
      {"negative", [](ArgReader& r) { return r.whole_number("negative").has_value(); }, false},
      {"number as text", [](ArgReader& r) { return r.whole_number("number_text").has_value(); },
       false},
      {"optional number null",
       [](ArgReader& r) {
         auto v = r.optional_whole_number("null");
         return v && !*v;
       },
       true},
  };
  for (const Case& c : cases) {
    // A fresh reader for each case, since the error text is kept in the reader and would carry
    // over into the next check.
    ArgReader reader{"cmd", args, {}};
    bool ok = c.read(reader);
    EXPECT_EQ(ok, c.succeeds) << c.what;
    // The error text and the result must agree: empty after a successful read, filled after a
    // failed one.
    EXPECT_EQ(reader.error.empty(), c.succeeds) << c.what << ": " << reader.error;
    if (!c.succeeds) {
      EXPECT_NE(reader.error.find("cmd"), std::string::npos) << c.what << ": names the command";
    }
  }
}

TEST(StateRegistry, RegisteredOnceByType) {
  StateRegistry registry;
  EXPECT_EQ(registry.try_state<int>(), nullptr);
  EXPECT_TRUE(registry.manage(std::make_shared<int>(1)));
  // A second object of the same type is refused and the first one stays, as the value 1 below
  // proves. The type is matched exactly: long finds nothing although an int is registered.
  EXPECT_FALSE(registry.manage(std::make_shared<int>(2)));
  ASSERT_NE(registry.try_state<int>(), nullptr);
  EXPECT_EQ(*registry.try_state<int>(), 1);
  EXPECT_EQ(registry.try_state<long>(), nullptr);
}

}  // namespace
}  // namespace vellmora::commands
