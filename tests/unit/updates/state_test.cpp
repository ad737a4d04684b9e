/*
 * Checks the state an update service keeps: the saved time of the last check, the gate that admits
 * a new check, the error, prompt and busy rules, and the JSON form of the status. Most tests build
 * a service with ServiceFixture, plant values straight into its status, schedule and pending
 * release, call one function and read the outcome through update_status. The busy flag is shared
 * between fixture and service, so storing to f.busy changes what the service sees.
 */
#include <gtest/gtest.h>

#include "base/app_data.hpp"
#include "unit/updates/test_support.hpp"
#include "updates/update_state.hpp"

namespace vellmora::updates {
namespace {

using testing::ServiceFixture;

// Two kinds of "nothing" are kept apart: an unreadable text gives no schedule, while null or a
// missing key gives a schedule that was never checked.
TEST(UpdateSchedule, FileForms) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::optional<std::uint64_t>> expected;  // outer none: unreadable
  };
  // A typed empty value for the inner optional. A bare std::nullopt in the table would clear the
  // outer one and mean "unreadable".
  const std::optional<std::uint64_t> never;
  // The time must be written as plain unsigned digits. 5.0 and 5e3 are whole numbers yet refused,
  // and so is -0, although 0 is a valid time. 18446744073709551615 is the largest 64-bit value;
  // one more is refused, not wrapped. A repeated key is refused rather than letting one of the two
  // win.
  const Case cases[] = {
      {"plain", R"({"last_checked":1000})", std::optional{std::optional<std::uint64_t>{1000}}},
      {"null", R"({"last_checked":null})", std::optional{never}},
      {"missing key", R"({})", std::optional{never}},
      {"extra key kept", R"({"last_checked":5,"other":[1,{"a":2}]})",
       std::optional{std::optional<std::uint64_t>{5}}},
      {"max u64", R"({"last_checked":18446744073709551615})",
       std::optional{std::optional<std::uint64_t>{18446744073709551615ull}}},
      {"spaces", " { \"last_checked\" : 7 } ", std::optional{std::optional<std::uint64_t>{7}}},
      {"negative", R"({"last_checked":-1})", std::nullopt},
      {"negative zero", R"({"last_checked":-0})", std::nullopt},
      {"zero", R"({"last_checked":0})", std::optional{std::optional<std::uint64_t>{0}}},
      {"fraction", R"({"last_checked":5.0})", std::nullopt},
      {"exponent", R"({"last_checked":5e3})", std::nullopt},
      {"string", R"({"last_checked":"5"})", std::nullopt},
      {"over u64", R"({"last_checked":18446744073709551616})", std::nullopt},
      {"twice", R"({"last_checked":5,"last_checked":6})", std::nullopt},
      {"trailing text", R"({"last_checked":5} x)", std::nullopt},
      {"not an object", R"([5])", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = read_schedule(c.text);
    // Must stop on a mismatch: the next check dereferences the expected value, which is valid only
    // when both sides are present.
    ASSERT_EQ(read.has_value(), c.expected.has_value()) << c.name;
    if (read) {
      EXPECT_EQ(read->last_checked, *c.expected) << c.name;
    }
  }
}

// Each version of the file is written first and then looked at through a newly made service.
TEST(UpdateSchedule, StartReadsTheFileSilently) {
  ServiceFixture f;
  EXPECT_EQ(update_status(*f.make()).last_checked, std::nullopt) << "no file";
  testing::write_file(f.dir.path() / "update-check.json", R"({"last_checked":1234})");
  auto service = f.make();
  EXPECT_EQ(update_status(*service).last_checked, 1234u);
  EXPECT_EQ(update_status(*service).phase, "idle");
  // The quoted number is a string, so it reads as never checked and not as 1234.
  testing::write_file(f.dir.path() / "update-check.json", R"({"last_checked":"1234"})");
  EXPECT_EQ(update_status(*f.make()).last_checked, std::nullopt) << "unreadable file";
  // The same unreadable file must not show up as an error in the status either.
  EXPECT_EQ(update_status(*f.make()).error, std::nullopt);
  testing::write_file(f.dir.path() / "update-check.json", R"({"last_checked":-0})");
  EXPECT_EQ(update_status(*f.make()).last_checked, std::nullopt) << "-0 is not a time";
  // Padding does not make a valid file unreadable.
  testing::write_file(f.dir.path() / "update-check.json",
                      R"({"last_checked":4321)" + std::string(8192, ' ') + "}");
  EXPECT_EQ(update_status(*f.make()).last_checked, 4321u) << "a file over 4,096 bytes";
}

// save_update_schedule is the gate before a check. It refuses while busy or already checking, and
// refuses an automatic check within six hours of the last one. A refusal changes nothing; an
// admission records the time, moves to "checking" and clears the previous result.
TEST(UpdateGate, Table) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> last;
    std::uint64_t now;
    // A manual check skips the six-hour wait, but not the busy and checking rules.
    bool manual;
    std::string_view phase;
    bool busy;
    bool admitted;
  };
  // Six hours are 21,600 seconds: from 1000, 22,599 is one second short and 22,600 is admitted. A
  // last time ahead of now (1000 against 999) admits, so a clock set back does not block checks
  // until it catches up.
  const Case cases[] = {
      {"never checked", std::nullopt, 5, false, phase::idle, false, true},
      {"within six hours", 1000, 22'599, false, phase::current, false, false},
      {"six hours passed", 1000, 22'600, false, phase::current, false, true},
      {"clock went back", 1000, 999, false, phase::current, false, true},
      {"same second", 1000, 1000, false, phase::current, false, false},
      {"manual 10 s later", 1000, 1010, true, phase::current, false, true},
      {"manual while checking", 1000, 90'000, true, phase::checking, false, false},
      {"automatic while checking", std::nullopt, 90'000, false, phase::checking, false, false},
      {"manual while busy", 1000, 90'000, true, phase::downloading, true, false},
      {"after an error", 1000, 1010, true, phase::error, false, true},
  };
  for (const auto& c : cases) {
    // A new folder for each row; a file saved by an admitted row would otherwise break the check
    // that a refused one writes none.
    ServiceFixture f;
    auto service = f.make();
    service->schedule.last_checked = c.last;
    service->status.phase = std::string(c.phase);
    // Leftovers of an earlier check, planted so that both clearing them and leaving them alone can
    // be seen.
    service->status.error = "old";
    service->status.prompt = true;
    service->status.downloaded = 77;
    service->pending = testing::release_of("0.2.0", "u");
    f.busy->store(c.busy);
    const auto before = update_status(*service);

    EXPECT_EQ(save_update_schedule(*service, c.now, c.manual), c.admitted) << c.name;
    const auto after = update_status(*service);
    const auto file = f.dir.path() / "update-check.json";
    if (!c.admitted) {
      EXPECT_EQ(after, before) << c.name;
      EXPECT_TRUE(service->pending.has_value()) << c.name;
      // The last time was set in memory only, so a file here could come only from the refused
      // call.
      EXPECT_FALSE(std::filesystem::exists(file)) << c.name;
      continue;
    }
    EXPECT_EQ(after.phase, "checking") << c.name;
    EXPECT_EQ(after.last_checked, c.now) << c.name;
    EXPECT_EQ(after.release, std::nullopt) << c.name;
    EXPECT_FALSE(after.prompt) << c.name;
    EXPECT_EQ(after.error, std::nullopt) << c.name;
    EXPECT_EQ(after.downloaded, 77u) << c.name << ": progress is not the gate's";
    EXPECT_FALSE(service->pending.has_value()) << c.name;
    // The time lives in both the status and the schedule, and the two must agree.
    EXPECT_EQ(service->schedule.last_checked, c.now) << c.name;
    // Compared byte for byte: no spaces and no final newline.
    EXPECT_EQ(testing::read_file(file), "{\"last_checked\":" + std::to_string(c.now) + "}")
        << c.name;
  }
}

TEST(UpdateGate, FailedWriteStillAdmitsAndKeepsTheTime) {
  ServiceFixture f;
  // A data folder that is a regular file: the schedule cannot be written.
  const auto not_a_folder = f.dir.path() / "file";
  testing::write_file(not_a_folder, "x");
  auto service = f.make(not_a_folder);
  // The failed write is reported through the status error, not through the return value.
  ASSERT_TRUE(save_update_schedule(*service, 5000, false));
  const auto status = update_status(*service);
  EXPECT_EQ(status.phase, "checking");
  EXPECT_EQ(status.error, std::string(kAppDataCreateFailed));
  // Leaves the "checking" phase, which alone would refuse the next call. The refusal below then
  // rests on the time: 5001 is one second after 5000.
  set_update_error(*service, "x");
  EXPECT_FALSE(save_update_schedule(*service, 5001, false)) << "the in-memory time still counts";
}

TEST(UpdateErrorSetter, KeepsProgressAndClearsBusy) {
  ServiceFixture f;
  auto service = f.make();
  // Values go by position, so the order of the fields in UpdateStatus matters here: 10 is the last
  // check, 512 the bytes downloaded and 1024 the total.
  service->status = {std::string(phase::downloading),
                     10,
                     UpdateRelease{"0.2.0", "n"},
                     true,
                     512,
                     1024,
                     std::nullopt,
                     false};
  service->pending = testing::release_of("0.2.0", "u");
  f.busy->store(true);
  set_update_error(*service, "失败");
  const auto s = update_status(*service);
  EXPECT_EQ(s.phase, "error");
  EXPECT_EQ(s.error, "失败");
  EXPECT_EQ(s.release, (UpdateRelease{"0.2.0", "n"}));
  EXPECT_TRUE(s.prompt);
  EXPECT_EQ(s.downloaded, 512u);
  EXPECT_EQ(s.total, 1024u);
  EXPECT_TRUE(service->pending.has_value());
  // A flag left set would make the gate refuse even manual checks from then on.
  EXPECT_FALSE(f.busy->load());
}

TEST(UpdateInProgress, OnlyWhileBusyBeforeRestarting) {
  EXPECT_FALSE(update_in_progress(nullptr)) << "no service registered";
  ServiceFixture f;
  auto service = f.make();
  // Both the flag and the phase count: without the flag the answer is no even in "downloading",
  // and "restarting" is no even with it.
  const struct {
    std::string_view phase;
    bool busy;
    bool expected;
  } cases[] = {
      {phase::downloading, false, false}, {phase::error, false, false},
      {phase::downloading, true, true},   {phase::installing, true, true},
      {phase::restarting, true, false},
  };
  for (const auto& c : cases) {
    // One service serves all rows, so each row sets both inputs anew.
    service->status.phase = std::string(c.phase);
    f.busy->store(c.busy);
    EXPECT_EQ(update_in_progress(service.get()), c.expected) << c.phase << " busy " << c.busy;
  }
}

// Both calls return the resulting status, and while busy both leave the prompt as it is.
TEST(UpdatePrompt, ShowAndDismissRespectBusyAndPending) {
  ServiceFixture f;
  auto service = f.make();
  EXPECT_FALSE(show_update(*service).prompt) << "no pending release";
  service->pending = testing::release_of("0.2.0", "u");
  EXPECT_TRUE(show_update(*service).prompt);
  EXPECT_FALSE(dismiss_update(*service).prompt);
  f.busy->store(true);
  EXPECT_FALSE(show_update(*service).prompt) << "busy: show leaves it";
  // Set directly, since show_update does not raise the prompt while busy.
  service->status.prompt = true;
  EXPECT_TRUE(dismiss_update(*service).prompt) << "busy: dismiss leaves it";
}

// Fixes the exact text: key order, null for empty optionals, and non-ASCII text and "<b>" written
// as they are.
TEST(UpdateStatusJson, Golden) {
  EXPECT_EQ(encode_update_status(UpdateStatus{}),
            R"({"phase":"idle","last_checked":null,"release":null,"prompt":false,"downloaded":0,)"
            R"("total":null,"error":null,"manual_install":false})");
  UpdateStatus s;
  s.phase = "downloading";
  s.last_checked = 1'800'000'000;
  s.release = UpdateRelease{"0.2.0", "修复 \"引号\"\n<b>"};
  s.prompt = true;
  s.downloaded = 512;
  s.total = 1024;
  s.error = "无法";
  // In these raw strings the backslashes are real characters: the quotes and the line break in the
  // notes must come out as JSON escapes.
  EXPECT_EQ(encode_update_status(s),
            R"({"phase":"downloading","last_checked":1800000000,"release":{"version":"0.2.0",)"
            R"("notes":"修复 \"引号\"\n<b>"},"prompt":true,"downloaded":512,"total":1024,)"
            R"("error":"无法","manual_install":false})");
}

}  // namespace
}  // namespace vellmora::updates
