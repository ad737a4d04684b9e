/*
 * Drives update checks with a scripted updater and a clock that moves only when told, so no
 * network or real waiting is involved. The tests script answers by manifest address, run a check
 * on a service made by the fixture, and read the returned status together with the pending
 * release. For the spacing rules and the background loop, the number of recorded requests tells
 * whether a check ran, since one check asks both manifests. Answers must be in place before the
 * check that should see them, and the loop has to be stopped and joined before its test ends.
 */
#include <gtest/gtest.h>

#include <thread>

#include "unit/updates/test_support.hpp"
#include "updates/update_check.hpp"

namespace vellmora::updates {
namespace {

using testing::asset_url;
using testing::kBackupManifest;
using testing::kPrimaryManifest;
using testing::release_of;
using testing::ServiceFixture;
using Kind = EndpointResult::Kind;

EndpointResult offer(const std::string& version, const std::string& host = "dl.vellmora.test",
                     const std::string& notes = "notes") {
  return EndpointResult::offer(release_of(version, asset_url(host, version), notes));
}

// Any usable release wins over "no update", the greater version wins between two, and a tie goes
// to the primary. A release on a foreign host counts as a failed answer and not as "no update":
// the phase is current if the backup reports no update, but error if the backup is down as well.
TEST(UpdateCheck, OutcomeTable) {
  const EndpointResult fail = EndpointResult::failure();
  const EndpointResult none = EndpointResult::no_update();
  const struct {
    const char* name;
    EndpointResult primary, backup;
    std::string_view phase;
    std::optional<std::string> version;  // of the pending release
    std::string host;                    // of the pending release
  } cases[] = {
      {"primary 204, backup newer", none, offer("0.2.0", "nav.vellmora.test"), phase::available,
       "0.2.0", "nav.vellmora.test"},
      {"same version: primary wins", offer("0.2.0"), offer("0.2.0", "nav.vellmora.test"),
       phase::available, "0.2.0", "dl.vellmora.test"},
      {"backup greater", offer("0.2.0"), offer("0.3.0", "nav.vellmora.test"), phase::available,
       "0.3.0", "nav.vellmora.test"},
      {"primary greater", offer("0.3.0"), offer("0.2.0", "nav.vellmora.test"), phase::available,
       "0.3.0", "dl.vellmora.test"},
      {"primary down, backup 204", fail, none, phase::current, std::nullopt, ""},
      {"both down", fail, fail, phase::error, std::nullopt, ""},
      {"foreign host dropped, backup 204", offer("0.2.0", "evil.test"), none, phase::current,
       std::nullopt, ""},
      {"foreign host dropped, backup down", offer("0.2.0", "evil.test"), fail, phase::error,
       std::nullopt, ""},
      {"primary release, backup down", offer("0.2.0"), fail, phase::available, "0.2.0",
       "dl.vellmora.test"},
      {"release then no update", offer("0.2.0"), none, phase::available, "0.2.0",
       "dl.vellmora.test"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each row keeps the pending release and the recorded requests of one case
    // out of the next.
    ServiceFixture f;
    f.updater->answers[kPrimaryManifest] = c.primary;
    f.updater->answers[kBackupManifest] = c.backup;
    auto service = f.make();
    const auto status = check_updates(*service);
    EXPECT_EQ(status.phase, c.phase) << c.name;
    EXPECT_EQ(status.last_checked, f.now()) << c.name;
    // This has to be an ASSERT, because the branch below dereferences pending whenever a version
    // is expected.
    ASSERT_EQ(service->pending.has_value(), c.version.has_value()) << c.name;
    EXPECT_EQ(status.prompt, c.version.has_value()) << c.name;
    if (c.version) {
      EXPECT_EQ(service->pending->version, *c.version) << c.name;
      // The slashes on both sides make the whole host match, so a longer name that merely contains
      // it would not pass.
      EXPECT_NE(service->pending->download_url.find("//" + c.host + "/"), std::string::npos)
          << c.name;
      EXPECT_EQ(status.release, (UpdateRelease{*c.version, "notes"})) << c.name;
      EXPECT_EQ(status.error, std::nullopt) << c.name;
    } else {
      EXPECT_EQ(status.release, std::nullopt) << c.name;
      EXPECT_EQ(status.error, c.phase == phase::error
                                  ? std::optional<std::string>(std::string(kCheckFailedText))
                                  : std::nullopt)
          << c.name;
    }
  }
}

TEST(UpdateCheck, RequestsCarryTheSameNowAsLastChecked) {
  ServiceFixture f;
  auto service = f.make();
  const auto status = check_updates(*service);
  // No answers are scripted, so both requests fail, yet last_checked is set. Its value has to
  // equal the number sent to both manifests, primary first.
  const std::string query = "?check=" + std::to_string(*status.last_checked);
  EXPECT_EQ(f.updater->checked,
            (std::vector<std::string>{kPrimaryManifest + query, kBackupManifest + query}));
}

TEST(UpdateCheck, TheReleaseKeepsTheNormalizedAddressThatPassed) {
  ServiceFixture f;
  // The address differs from the plain one by an empty user part, capitals in the host, the
  // default port and a "/x/.." detour. The pending release must hold the cleaned form, so that the
  // address later fetched is the one that was checked.
  f.updater->answers[kPrimaryManifest] = EndpointResult::offer(release_of(
      "0.2.0", "https://@DL.vellmora.test:443/x/../downloads/Vellmora_0.2.0_x86_64-pc-windows-msvc.exe"));
  auto service = f.make();
  EXPECT_EQ(check_updates(*service).phase, phase::available);
  ASSERT_TRUE(service->pending);
  EXPECT_EQ(service->pending->download_url, asset_url("dl.vellmora.test", "0.2.0"));
}

TEST(UpdateCheck, NotesDefaultToEmpty) {
  ServiceFixture f;
  auto release = release_of("0.2.0", asset_url("dl.vellmora.test", "0.2.0"));
  release.notes.reset();
  f.updater->answers[kPrimaryManifest] = EndpointResult::offer(release);
  auto service = f.make();
  EXPECT_EQ(check_updates(*service).release, (UpdateRelease{"0.2.0", ""}));
}

TEST(UpdateCheck, RefusedWhileCheckingOrBusyChangesNothing) {
  ServiceFixture f;
  auto service = f.make();
  // The state is set by hand to imitate a check already under way. The empty request list shows
  // that the refusal comes before the updater is asked.
  service->status.phase = "checking";
  EXPECT_EQ(check_updates(*service).phase, "checking");
  EXPECT_TRUE(f.updater->checked.empty());
  service->status.phase = "downloading";
  f.busy->store(true);
  EXPECT_EQ(check_updates(*service).phase, "downloading");
  EXPECT_TRUE(f.updater->checked.empty());
}

TEST(UpdateCheck, FailedScheduleWriteStaysInErrorAfterTheCheck) {
  ServiceFixture f;
  f.updater->answers[kPrimaryManifest] = EndpointResult::no_update();
  const auto not_a_folder = f.dir.path() / "file";
  testing::write_file(not_a_folder, "x");
  // A regular file stands where the service expects a folder, so the schedule cannot be written.
  // The check itself succeeds, which is why the phase is current while the error still carries the
  // write failure.
  auto service = f.make(not_a_folder);
  const auto status = check_updates(*service);
  EXPECT_EQ(status.phase, "current");
  EXPECT_EQ(status.error, "无法写入应用数据");
}

TEST(UpdateCheck, AnExceptionStillEndsTheCheck) {
  ServiceFixture f;
  // The fake throws from inside the check. If the phase stayed at "checking" after that, later
  // checks would be refused, so the second half proves that the service recovers.
  f.updater->throw_on_check = true;
  auto service = f.make();
  EXPECT_EQ(check_updates(*service).phase, "error");
  f.updater->throw_on_check = false;
  f.updater->answers[kPrimaryManifest] = EndpointResult::no_update();
  EXPECT_EQ(check_updates(*service).phase, "current") << "a later check is admitted";
}

// The flag is true for a manual check and false for an automatic one. Each check adds two
// requests: 2 after the first, 4 after the manual one at 10 seconds. At 21,609 seconds the first
// check is over six hours old but the manual one only 21,599 seconds, so nothing runs; one second
// later the count becomes 6.
TEST(UpdateCheck, ManualThenAutomaticSpacing) {
  ServiceFixture f;
  f.updater->answers[kPrimaryManifest] = EndpointResult::no_update();
  auto service = f.make();
  check_for_update(*service, false);
  f.clock.advance(std::chrono::seconds(10));
  check_for_update(*service, true);
  EXPECT_EQ(f.updater->checked.size(), 4u) << "the manual check ran";
  f.clock.advance(std::chrono::seconds(21'599));
  check_for_update(*service, false);
  EXPECT_EQ(f.updater->checked.size(), 4u) << "within six hours of the manual one";
  f.clock.advance(std::chrono::seconds(1));
  check_for_update(*service, false);
  EXPECT_EQ(f.updater->checked.size(), 6u);
}

TEST(UpdateTask, TicksEveryMinuteAndChecksWhenDue) {
  ServiceFixture f;
  f.updater->answers[kPrimaryManifest] = EndpointResult::no_update();
  auto service = f.make();
  // Takes the same mutex as the fake's check, because the loop may be adding to the list while the
  // test reads its size.
  const auto checks = [&] {
    std::lock_guard lock(f.updater->mutex);
    return f.updater->checked.size();
  };
  Task task = start_update_loop(service);
  // Waiting until the loop sleeps again means its tick is finished, so the count is settled and
  // the next advance cannot overtake it.
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  EXPECT_EQ(checks(), 2u) << "the first tick comes at once";
  // 359 steps of 60 seconds reach 21,540 seconds, one tick short of the 21,600 at which a check is
  // due.
  for (int minute = 1; minute < 360; ++minute) {
    f.clock.advance(std::chrono::seconds(60));
    ASSERT_TRUE(f.clock.wait_for_sleepers(1)) << minute;
  }
  EXPECT_EQ(checks(), 2u) << "ticks within six hours check nothing";
  f.clock.advance(std::chrono::seconds(60));
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  EXPECT_EQ(checks(), 4u) << "the tick at six hours checks";
  // A long suspension: one tick at once, then back on the grid.
  f.clock.advance(std::chrono::hours(7) + std::chrono::seconds(30));
  ASSERT_TRUE(f.clock.wait_for_sleepers(1));
  EXPECT_EQ(checks(), 6u) << "missed ticks are not replayed";
  Clock::SteadyTime next;
  ASSERT_TRUE(f.clock.next_deadline(next));
  // The jump of 25,230 seconds starts at 21,600 and ends at 46,830, halfway between two ticks. The
  // next multiple of 60 is 46,860, 30 seconds ahead; a grid restarted from the late tick would
  // give 60.
  EXPECT_EQ(next - f.clock.steady_now(), std::chrono::seconds(30)) << "back on the 60-second grid";
  // The stop request has to come before the join, since nothing advances the clock any more to
  // wake the loop.
  service->stop.request_stop();
  task.join();
}

}  // namespace
}  // namespace vellmora::updates
