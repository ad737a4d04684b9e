/*
 * Runs installations against a scripted updater, from a pending release through download,
 * verification, stopping the connection and installing to the restart. The fixture sets up the
 * state in which a release is on offer, and its hooks count stops and restarts, so a test can tell
 * how far an installation got. The busy flag admits one installation at a time: it stays set after
 * success and is released after a failure, so that a retry can start. Packages are scripted by
 * download address before the call, and an address without one fails.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <thread>

#include "unit/updates/test_support.hpp"
#include "updates/linux_updater.hpp"
#include "updates/update_install.hpp"

namespace vellmora::updates {
namespace {

using testing::asset_url;
using testing::release_of;
using testing::ServiceFixture;
using Package = testing::FakeUpdater::Package;

// These two serve both as keys for scripted packages and as the addresses expected in the download
// log, so they have to be in normalized form.
const std::string kPrimaryPackage = asset_url("dl.vellmora.test", "0.2.0");
const std::string kBackupPackage = asset_url("nav.vellmora.test", "0.2.0");

// Starts with version 0.2.0 on offer, without running a check. The hooks capture this, so a copied
// fixture would count its stops and restarts in the original.
struct InstallFixture : ServiceFixture {
  std::shared_ptr<UpdateService> service = make();
  int stops = 0;
  int restarts = 0;
  // When set, the stop hook still counts the call and then fails with this error, so stops is 1
  // even where stopping did not succeed.
  std::optional<AppError> stop_error;
  InstallHooks hooks{[this]() -> std::expected<void, AppError> {
                       ++stops;
                       if (stop_error) return std::unexpected(*stop_error);
                       return {};
                     },
                     [this] { ++restarts; }};

  // The address given here becomes the pending release's own and so decides which candidate is
  // tried first.
  explicit InstallFixture(std::string url = kPrimaryPackage) {
    service->pending = release_of("0.2.0", std::move(url));
    service->status.phase = "available";
    service->status.release = UpdateRelease{"0.2.0", "notes"};
  }
};

TEST(UpdateInstall, RefusalsChangeNothing) {
  ServiceFixture f;
  auto service = f.make();
  // Empty hooks are enough, as the refusal for want of a pending release comes before either is
  // needed.
  auto reply = install_update(*service, {});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), make_local_error("请先检查新版本"));
  EXPECT_EQ(update_status(*service), UpdateStatus{});

  InstallFixture g;
  // Imitates an installation started elsewhere. The refused call must not clear a flag it did not
  // set, or a third call would get in beside the first.
  g.busy->store(true);
  const auto before = update_status(*g.service);
  reply = install_update(*g.service, g.hooks);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), make_local_error("更新正在进行，请稍候"));
  EXPECT_EQ(update_status(*g.service), before);
  EXPECT_TRUE(g.busy->load()) << "the other installation still holds it";
}

TEST(UpdateInstall, SuccessFromThePrimaryHost) {
  InstallFixture f;
  // The fields are ok, chunks, total and valid_signature. The chunks of 3 and 4 bytes add up to
  // the total of 7, which the reply must report as downloaded.
  f.updater->packages[kPrimaryPackage] = {true, {"abc", "defg"}, 7, true};
  auto reply = install_update(*f.service, f.hooks);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phase, "restarting");
  EXPECT_EQ(reply->downloaded, 7u);
  EXPECT_EQ(reply->total, 7u);
  EXPECT_TRUE(reply->prompt);
  EXPECT_EQ(reply->error, std::nullopt);
  EXPECT_EQ(f.updater->downloaded, (std::vector<std::string>{kPrimaryPackage}));
  EXPECT_EQ(f.updater->download_timeouts.at(0), std::chrono::seconds(900));
  EXPECT_EQ(f.updater->installed, (std::vector<std::string>{"0.2.0"}));
  EXPECT_EQ(f.stops, 1);
  EXPECT_EQ(f.restarts, 1);
  EXPECT_TRUE(f.busy->load()) << "busy until the process ends";
  // Busy and "in progress" part ways here: the flag stays set to keep out a second installation,
  // but the restarting phase no longer counts as in progress.
  EXPECT_FALSE(update_in_progress(f.service.get())) << "quitting is allowed while restarting";
  EXPECT_FALSE(install_update(*f.service, f.hooks)) << "a second installation is refused";
  EXPECT_TRUE(f.service->pending.has_value());
}

// The release's own address comes first, followed by the same file on the other host: the
// navigation host after the primary, the primary after the navigation host. A foreign address is
// dropped without a request and the navigation host is tried alone. Addresses are normalized
// before the download, so capitals, the port "0443" and the "/x/.." detour do not appear in the
// log.
TEST(UpdateInstall, CandidateOrder) {
  const struct {
    const char* name;
    std::string manifest_url;
    std::vector<std::string> served;  // addresses that answer with a good package
    std::vector<std::string> tried;
    bool installed;
  } cases[] = {
      {"primary fails, navigation host serves",
       kPrimaryPackage,
       {kBackupPackage},
       {kPrimaryPackage, kBackupPackage},
       true},
      {"navigation first, then primary",
       kBackupPackage,
       {kPrimaryPackage},
       {kBackupPackage, kPrimaryPackage},
       true},
      {"foreign first candidate skipped",
       asset_url("evil.test", "0.2.0"),
       {kBackupPackage},
       {kBackupPackage},
       true},
      {"both fail", kPrimaryPackage, {}, {kPrimaryPackage, kBackupPackage}, false},
      {"both fetched in their normalized form",
       "https://DL.vellmora.test:0443/x/../downloads/Vellmora_0.2.0_x86_64-pc-windows-msvc.exe",
       {},
       {kPrimaryPackage, kBackupPackage},
       false},
  };
  for (const auto& c : cases) {
    InstallFixture f(c.manifest_url);
    // Only the served addresses get a package. The fake answers any other with a failed download,
    // which moves the installation on to the next candidate.
    for (const auto& url : c.served) f.updater->packages[url] = {true, {"pkg"}, 3, true};
    auto reply = install_update(*f.service, f.hooks);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(f.updater->downloaded, c.tried) << c.name;
    EXPECT_EQ(reply->phase, c.installed ? "restarting" : "error") << c.name;
    if (!c.installed) {
      EXPECT_EQ(reply->error, "主用和备用更新包下载或验签失败，未安装更新。可从导航页手动下载。")
          << c.name;
      EXPECT_EQ(f.stops, 0) << c.name << ": the connection is left alone";
      EXPECT_FALSE(f.busy->load()) << c.name;
      EXPECT_TRUE(reply->prompt) << c.name;
    }
  }
}

TEST(UpdateInstall, ProgressRestartsPerCandidateAndTotalMayBeUnknown) {
  InstallFixture f;
  // The primary breaks off after two chunks; the backup sends no length.
  f.updater->packages[kPrimaryPackage] = {false, {"aaaa", "bbbb"}, 100, true};
  // The chunks come to 3 bytes with no total. If the first candidate's state were carried over,
  // the reply would show 8 + 3 = 11 bytes and a total of 100.
  f.updater->packages[kBackupPackage] = {true, {"xy", "z"}, std::nullopt, true};
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  // The fake calls this before it reports the first chunk, so each entry shows the counters as
  // they stand when a candidate begins.
  f.updater->on_download = [&] {
    auto s = update_status(*f.service);
    seen.emplace_back(s.downloaded, s.total);
  };
  auto reply = install_update(*f.service, f.hooks);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phase, "restarting");
  EXPECT_EQ(reply->downloaded, 3u) << "counted from 0 for the second candidate";
  EXPECT_EQ(reply->total, std::nullopt);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, 0u);
  EXPECT_EQ(seen[0].second, std::nullopt) << "no total before the first reply";
  EXPECT_EQ(seen[1].first, 0u) << "reset before the second candidate";
}

TEST(UpdateInstall, BadSignatureFailsTheCandidate) {
  InstallFixture f;
  // The last field makes the fake's download succeed but return a marked body, which its verify
  // then reports as bad_signature. The failure therefore comes from verification and not from the
  // transfer.
  f.updater->packages[kPrimaryPackage] = {true, {"pkg"}, 3, false};
  f.updater->packages[kBackupPackage] = {true, {"pkg"}, 3, false};
  auto reply = install_update(*f.service, f.hooks);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phase, "error");
  EXPECT_TRUE(f.updater->installed.empty());
  // A retry runs both candidates again.
  f.updater->packages[kBackupPackage].valid_signature = true;
  // The retry works only because the failed attempt released the busy flag and kept the pending
  // release.
  reply = install_update(*f.service, f.hooks);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phase, "restarting");
}

// A validly signed package refused as not the release (or not for this
// machine) fails its candidate like a bad signature, but the text says why.
TEST(UpdateInstall, SignedPackagesRefusedAsNotTheRelease) {
  constexpr auto verified = Verdict::verified;
  constexpr auto bad = Verdict::bad_signature;
  constexpr auto other = Verdict::not_the_release;
  constexpr auto machine = Verdict::other_machine;
  // A refusal with its own reason decides the text over a bad signature, whichever candidate it
  // came from, as the second and third rows show. When the primary is for another machine and the
  // backup is not the release, the machine text is given. The general text is left for two bad
  // signatures.
  const struct {
    Verdict primary, backup;
    const char* error;  // none: installed from the backup
  } cases[] = {
      {other, verified, nullptr},
      {other, bad, "更新包不是所提供的新版本（版本不符或不比当前版本新），已拒绝安装，当前版本未改动。可从导航页手动下载。"},
      {bad, other, "更新包不是所提供的新版本（版本不符或不比当前版本新），已拒绝安装，当前版本未改动。可从导航页手动下载。"},
      {machine, other, "更新包不适用于本机的处理器架构，已拒绝安装，当前版本未改动。可从导航页手动下载。"},
      {bad, bad, "主用和备用更新包下载或验签失败，未安装更新。可从导航页手动下载。"},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    f.updater->packages[kPrimaryPackage] = {true, {"primary"}, 7, c.primary != bad};
    f.updater->packages[kBackupPackage] = {true, {"backup"}, 6, c.backup != bad};
    // Refusals are looked up by package body, so the two bodies must differ for each candidate to
    // get its own verdict. A bad signature is already scripted through the package, and a verified
    // one needs no entry.
    for (auto [body, verdict] : {std::pair{"primary", c.primary}, std::pair{"backup", c.backup}})
      if (verdict != bad && verdict != verified) f.updater->refusals[body] = verdict;
    auto reply = install_update(*f.service, f.hooks);
    ASSERT_TRUE(reply);
    const std::string name = std::to_string(int(c.primary)) + "/" + std::to_string(int(c.backup));
    if (c.error == nullptr) {
      EXPECT_EQ(reply->phase, "restarting") << name;
      continue;
    }
    EXPECT_EQ(reply->phase, "error") << name;
    EXPECT_EQ(reply->error, c.error) << name;
    EXPECT_EQ(f.stops, 0) << name << ": refused before the connection is stopped";
    EXPECT_TRUE(f.updater->installed.empty()) << name;
    EXPECT_FALSE(f.busy->load()) << name;
  }
}

// By this point the package has been accepted, so the connection is stopped once in each row. A
// failure in stopping or installing must not restart, and it releases the busy flag and keeps the
// pending release, so the user can try again.
TEST(UpdateInstall, FailuresAfterTheDownload) {
  const struct {
    const char* name;
    bool stop_fails;
    bool install_throws;
    bool install_errs;
    const char* error;
    int stops;
  } cases[] = {
      {"stop_connection fails", true, false, false,
       "系统代理恢复失败，已停止更新。请先断开连接后重试。", 1},
      {"install fails", false, false, true,
       "安装未完成，系统代理已恢复。请重试或从官网下载新版安装包。", 1},
      {"install throws", false, true, false,
       "安装未完成，系统代理已恢复。请重试或从官网下载新版安装包。", 1},
  };
  for (const auto& c : cases) {
    InstallFixture f;
    f.updater->packages[kPrimaryPackage] = {true, {"pkg"}, 3, true};
    // The reply has to carry the fixed text from the table in place of this one, so the hook's own
    // message does not reach the user.
    if (c.stop_fails) f.stop_error = make_local_error("engine text never shown");
    // An exception from the updater has to end the same way as a returned error, with the same
    // text and the flag released.
    f.updater->throw_on_install = c.install_throws;
    if (c.install_errs) f.updater->install_error = "disk full";
    auto reply = install_update(*f.service, f.hooks);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->phase, "error") << c.name;
    EXPECT_EQ(reply->error, c.error) << c.name;
    EXPECT_EQ(f.stops, c.stops) << c.name;
    EXPECT_EQ(f.restarts, 0) << c.name;
    EXPECT_FALSE(f.busy->load()) << c.name;
    EXPECT_TRUE(f.service->pending.has_value()) << c.name;
  }
}

TEST(UpdateInstall, TwoAtOnceOnlyOneProceeds) {
  InstallFixture f;
  f.updater->packages[kPrimaryPackage] = {true, {"pkg"}, 3, true};
  // The first promise tells the test that the download has begun; the second holds that download
  // open until the other calls have been made.
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // A promise can be set only once, so this callback must run for a single download. The primary
  // package is good, which keeps the backup from being tried.
  f.updater->on_download = [&] {
    entered.set_value();
    released.wait();
  };
  // The async policy forces a separate thread. A deferred call would not start until get, and the
  // wait for entered below would never return.
  auto first = std::async(std::launch::async, [&] { return install_update(*f.service, f.hooks); });
  entered.get_future().wait();
  EXPECT_TRUE(update_in_progress(f.service.get()));
  EXPECT_EQ(update_status(*f.service).phase, "downloading");
  auto second = install_update(*f.service, f.hooks);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "更新正在进行，请稍候");
  EXPECT_TRUE(dismiss_update(*f.service).prompt) << "dismiss leaves the prompt while busy";
  // Has to come before first.get(), which otherwise waits for a download that is itself waiting
  // for this promise.
  release.set_value();
  ASSERT_TRUE(first.get());
  EXPECT_EQ(f.updater->installed.size(), 1u);
}

}  // namespace
}  // namespace vellmora::updates
