// Manifest downloads and origin resolution against the service double, on a
// virtual clock.

#include <gtest/gtest.h>

#include "doubles/service/service_env.hpp"
#include "service/account.hpp"
#include "service/entries.hpp"

namespace vellmora::service {
namespace {

namespace json = boost::json;
using testing::kNavigationHost;
using testing::kPanelHost;
using testing::kPanelOrigin;
using testing::kPrimaryHost;
using testing::kPrimaryOrigin;
using testing::ServiceDouble;
using testing::ServiceWorld;

constexpr const char* kManifestPath = "/downloads/vellmora-entrypoints.json";
constexpr const char* kHealth = "/api/v1/client/health";
// Compared as a whole, code and message, so a resolution that runs out of candidates has to report
// exactly this pair.
const AppError kUnavailable{"NETWORK_UNAVAILABLE",
                            "主用和备用服务暂时无法连接，请稍后重试或打开导航页"};

class Resolution : public vellmora::testing::SharedServiceDouble {
 protected:
  void SetUp() override {
    // The tests compare whole request logs and exact counts, so routes and log entries of an
    // earlier test must be gone before the world is set up.
    double_->reset();
    world = std::make_unique<ServiceWorld>(*double_);
  }

  // "host target" of every request, in order.
  std::vector<std::string> requests() {
    // The target keeps its query string, and a missing, extra or repeated request changes the
    // vector. Comparing it with an expected list therefore checks order and count at once.
    std::vector<std::string> out;
    for (auto& r : double_->log()) {
      out.push_back(std::string(r.at("host").as_string()) + " " +
                    std::string(r.at("target").as_string()));
    }
    return out;
  }

  std::unique_ptr<ServiceWorld> world;
};

// No manifest is served, so both download addresses fail and the built-in origins are tried. The
// primary host has no health route and fails its probe, then the panel host answers: two downloads
// and two probes, four requests.
TEST_F(Resolution, WithoutAManifestTheBuiltInsAreProbedInOrder) {
  double_->health(kPanelHost);
  auto service = world->account();
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(service.api_origin, kPanelOrigin);
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "vellmora.test /downloads/vellmora-entrypoints.json",
                            "dl.vellmora.test /downloads/vellmora-entrypoints.json",
                            "dl.vellmora.test /api/v1/client/health",
                            "app.vellmora.test /api/v1/client/health",
                        }));
  // No API headers and no token on these requests.
  for (auto& r : double_->log()) {
    EXPECT_EQ(ServiceDouble::header_of(r, "X-Device-ID"), "");
    EXPECT_EQ(ServiceDouble::header_of(r, "Authorization"), "");
  }
}

// Both origins are healthy, so the built-in order alone would pick the primary. The panel can win
// here only because it is already the current origin, and the empty primary log shows that probing
// stops at the first origin that answers.
TEST_F(Resolution, WithoutAManifestTheCurrentOriginIsProbedFirst) {
  double_->health(kPanelHost);
  double_->health(kPrimaryHost);
  auto service = world->account();
  service.api_origin = kPanelOrigin;
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(service.api_origin, kPanelOrigin);
  EXPECT_TRUE(double_->requests_to(kPrimaryHost, kHealth).empty());
}

// api1 has no health route, so the second manifest origin has to be reached. The primary host
// would answer its probe, which makes its absence from the log meaningful: it was not needed,
// rather than unavailable.
TEST_F(Resolution, ManifestOriginsComeFirstAndTheManifestIsCached) {
  world->serve_manifest(world->manifest(3, {"https://api1.vellmora.test", "https://api2.vellmora.test"}));
  double_->health("api2.vellmora.test");
  double_->health(kPrimaryHost);
  auto service = world->account();
  service.api_origin = kPrimaryOrigin;  // with a manifest, its first origin still goes first
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(service.api_origin, "https://api2.vellmora.test");
  EXPECT_EQ(requests(), (std::vector<std::string>{
                            "vellmora.test /downloads/vellmora-entrypoints.json",
                            "api1.vellmora.test /api/v1/client/health",
                            "api2.vellmora.test /api/v1/client/health",
                        }))
      << "the primary host is not asked once the navigation host answered";
  EXPECT_TRUE(std::filesystem::exists(world->data_dir() / "service-entrypoints.json"));
  // A later start reads it from the cache.
  auto restarted = world->account();
  // api_base is not called on this service, so sequence 3 can only have come from the file the
  // first service wrote.
  ASSERT_TRUE(restarted.entry_cache.manifest.has_value());
  EXPECT_EQ(restarted.entry_cache.manifest->sequence, 3u);
}

// Gives the navigation host one unusable reply after another. The primary host serves a good
// manifest naming api1, while the well-formed but unacceptable manifests name api9, so the
// resolved origin tells which manifest was believed.
TEST_F(Resolution, ManifestDownloadFallsBackToThePrimaryHost) {
  struct Case {
    const char* name;
    // The reply the navigation host gives to the manifest request.
    json::object navigation;
  };
  // 16'385 is 16 * 1024 + 1, one byte more than 16 KiB. It is sent once without an announced
  // length, where the size shows only as the bytes arrive, and once with the length announced up
  // front.
  const Case cases[] = {
      {"404", json::object{{"status", 404}, {"json", json::object{}}}},
      {"oversized", json::object{{"fill", json::object{{"count", 16'385}}}, {"length", "none"}}},
      {"announced oversized", json::object{{"fill", json::object{{"count", 16'385}}}}},
      {"not an envelope", json::object{{"json", json::object{{"payload", "x"}}}}},
      {"redirect", json::object{{"status", 302},
                                {"headers", json::array{json::array{"Location", "https://dl.vellmora.test/downloads/vellmora-entrypoints.json"}}}}},
      {"legacy signature",
       json::object{{"manifest", json::object{{"legacy", true},
                                              {"sequence", 1},
                                              {"issued_at", 1'799'999'000},
                                              {"expires_at", 1'800'086'400},
                                              {"origins", json::array{"https://api9.vellmora.test"}}}}}},
      {"signed by another key",
       json::object{{"manifest", json::object{{"key", "other"},
                                              {"sequence", 1},
                                              {"issued_at", 1'799'999'000},
                                              {"expires_at", 1'800'086'400},
                                              {"origins", json::array{"https://api9.vellmora.test"}}}}}},
  };
  for (const auto& c : cases) {
    // The reset comes before the new world in each round, so the single primary download counted
    // below belongs to this case and not to an earlier one.
    double_->reset();
    ServiceWorld own(*double_);
    double_->route(kNavigationHost, "GET", kManifestPath, {c.navigation});
    double_->route(kPrimaryHost, "GET", kManifestPath,
                   {json::object{{"json", own.manifest(1, {"https://api1.vellmora.test"})}}});
    double_->health("api1.vellmora.test");
    auto service = own.account();
    // A failed ASSERT ends the whole test, so the cases after it do not run; the case name says
    // where it stopped. The EXPECT checks below let the loop go on.
    ASSERT_TRUE(api_base(service, false).has_value()) << c.name;
    EXPECT_EQ(service.api_origin, "https://api1.vellmora.test") << c.name;
    EXPECT_EQ(double_->requests_to(kPrimaryHost, kManifestPath).size(), 1u) << c.name;
  }
}

// The second service has no manifest in memory, so nothing it holds can refuse sequence 4; only
// the shared file, which has 5 by then, can. Both origins pass their health check, so the origin
// chosen shows which manifest was used.
TEST_F(Resolution, TwoServicesSharingTheCacheFileNeverRollItBack) {
  auto first = world->account();
  auto second = world->account();  // loaded while the file was still empty
  double_->health("api5.vellmora.test");
  double_->health("api4.vellmora.test");
  world->serve_manifest(world->manifest(5, {"https://api5.vellmora.test"}));
  ASSERT_TRUE(api_base(first, false).has_value());
  EXPECT_EQ(first.api_origin, "https://api5.vellmora.test");

  // The second service downloads an older manifest: refused against the file,
  // whose newer manifest it adopts instead.
  world->serve_manifest(world->manifest(4, {"https://api4.vellmora.test"}));
  // Success here means that a refused download does not fail the resolution: 4 is lower than the
  // stored 5, and the call goes on with the stored manifest.
  ASSERT_TRUE(api_base(second, false).has_value());
  EXPECT_EQ(second.api_origin, "https://api5.vellmora.test");
  ASSERT_TRUE(second.entry_cache.manifest.has_value());
  EXPECT_EQ(second.entry_cache.manifest->sequence, 5u);
  // A third service reads the file afresh, which separates what is on disk from what the second
  // service holds in memory.
  EXPECT_EQ(world->account().entry_cache.manifest->sequence, 5u) << "the file kept sequence 5";
}

// The reply announces 10 bytes more than it sends, so the transfer ends early although the JSON
// object is whole. The manifest is still used, and the untouched primary host proves that no
// fallback took place. The configuration download is stricter and reports the same kind of cut as
// an error.
TEST_F(Resolution, ABodyCutAfterTheCompleteObjectIsAccepted) {
  auto envelope = world->manifest(1, {"https://api1.vellmora.test"});
  double_->route(kNavigationHost, "GET", kManifestPath,
                 {json::object{{"json", envelope}, {"announce_extra", 10}}});
  double_->health("api1.vellmora.test");
  auto service = world->account();
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(service.api_origin, "https://api1.vellmora.test");
  EXPECT_TRUE(double_->requests_to(kPrimaryHost, kManifestPath).empty());
}

// Timeline on the virtual clock: at 0 s two downloads and a probe, at 29 s nothing, at 30 s one
// probe, at 60 s a new download. Both limits are inclusive, so an age of exactly 30 or 60 seconds
// already counts as elapsed. No manifest is ever served, so it is the attempts that are spaced,
// not the successes.
TEST_F(Resolution, ReuseFor30SecondsAndDownloadsSpaced60SecondsApart) {
  double_->health(kPrimaryHost);
  auto service = world->account();
  ASSERT_TRUE(api_base(service, false).has_value());
  const auto after_first = double_->log().size();
  EXPECT_EQ(after_first, 3u);  // two manifest addresses, one probe

  world->clock.advance(std::chrono::seconds(29));
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(double_->log().size(), after_first) << "reused without any request";

  world->clock.advance(std::chrono::seconds(1));  // 30 s after the probe
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(requests().back(), "dl.vellmora.test /api/v1/client/health");
  EXPECT_EQ(double_->log().size(), after_first + 1) << "probed again, no download";

  world->clock.advance(std::chrono::seconds(30));  // 60 s after the download
  // The failure is expected, since the panel host has no health route. What matters is that the
  // download attempt was made before the candidates ran out.
  EXPECT_FALSE(api_base(service, true).has_value());  // forced: dl is the only one
  EXPECT_EQ(double_->requests_to(kNavigationHost, kManifestPath).size(), 2u)
      << "downloaded again once 60 s had passed";
}

// The primary host stays healthy throughout, so the first forced call fails solely because the
// current origin is left out. Callers can therefore use a forced call to move away from an origin
// that passes its probe.
TEST_F(Resolution, AForcedResolutionNeverReturnsTheCurrentOrigin) {
  double_->health(kPrimaryHost);
  auto service = world->account();
  ASSERT_TRUE(api_base(service, false).has_value());
  auto forced = api_base(service, true);
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error(), kUnavailable);
  EXPECT_EQ(service.api_origin, kPrimaryOrigin) << "left as it was";

  // The clock has not moved since the failed call, so the panel's new health route is the only
  // difference. The earlier failure must not hold back this attempt.
  double_->health(kPanelHost);
  ASSERT_TRUE(api_base(service, true).has_value());
  EXPECT_EQ(service.api_origin, kPanelOrigin);
}

// Pins down the health check from both sides: the size limit, the bytes that count towards it, the
// exact members and their types, and the status.
TEST_F(Resolution, OnlyTheExactHealthReplyPasses) {
  struct Case {
    const char* name;
    json::object reply;
    // Whether the primary host should be accepted with this reply.
    bool ok;
  };
  // These are 43 bytes, so 981 spaces pad the reply to the accepted 1,024 and 982 to the refused
  // 1,025. Whitespace after a JSON value is legal, so it is the size that decides between those
  // two cases.
  const std::string exact = R"({"service":"vellmora-account","protocol":1})";
  const Case cases[] = {
      {"exact", json::object{{"body", exact}}, true},
      {"other order", json::object{{"body", R"({"protocol":1,"service":"vellmora-account"})"}}, true},
      {"padded to 1,024", json::object{{"body", exact + std::string(1024 - exact.size(), ' ')}}, true},
      {"padded to 1,025", json::object{{"body", exact + std::string(1025 - exact.size(), ' ')}}, false},
      {"padded to 1,025 unannounced",
       json::object{{"body", exact + std::string(1025 - exact.size(), ' ')}, {"length", "none"}}, false},
      // Only the bytes that arrive count: a reply that announces more than
      // 1,024 bytes but breaks off after a valid body is used.
      {"announces 4,096, breaks off after the reply",
       json::object{{"body", exact + std::string(4096 - exact.size(), ' ')},
                    {"cut_after", exact.size() + 10}},
       true},
      {"announces 4,096, breaks off after 1,025",
       json::object{{"body", exact + std::string(4096 - exact.size(), ' ')}, {"cut_after", 1025}},
       false},
      {"third member", json::object{{"body", R"({"service":"vellmora-account","protocol":1,"x":0})"}}, false},
      {"protocol as text", json::object{{"body", R"({"service":"vellmora-account","protocol":"1"})"}}, false},
      {"protocol 1.0", json::object{{"body", R"({"service":"vellmora-account","protocol":1.0})"}}, false},
      {"other service", json::object{{"body", R"({"service":"other","protocol":1})"}}, false},
      {"status 503", json::object{{"status", 503}, {"body", exact}}, false},
      {"redirect", json::object{{"status", 302}, {"body", exact}}, false},
      {"closed", json::object{{"close_before_headers", true}}, false},
  };
  for (const auto& c : cases) {
    // Starts the round with an empty log, as the check below counts the panel probes of this case
    // alone.
    double_->reset();
    ServiceWorld own(*double_);
    double_->route(kPrimaryHost, "GET", kHealth, {c.reply});
    auto service = own.account();
    auto result = api_base(service, false);
    // The panel host has no health route, so the call as a whole succeeds exactly when the
    // primary's reply is accepted. Making the panel healthy would hide a refused reply.
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(double_->requests_to(kPanelHost, kHealth).size(), 1u) << c.name << ": next candidate";
    }
  }
}

// The manifest's window ends 100 s from now. After that the double still serves the same manifest
// and api1 still answers, so falling back to the primary can only be due to the expiry. The end
// itself is outside the window: advancing by exactly 100 s is enough.
TEST_F(Resolution, AnOriginFromAnExpiredManifestIsNotReused) {
  world->serve_manifest(world->manifest(1, {"https://api1.vellmora.test"}, -60, 100));
  double_->health("api1.vellmora.test");
  double_->health(kPrimaryHost);
  auto service = world->account();
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(service.api_origin, "https://api1.vellmora.test");

  world->clock.advance(std::chrono::seconds(100));  // the window has ended
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(service.api_origin, kPrimaryOrigin);
}

// A failed resolution must not be remembered the way a successful probe is. The clock stands still
// between the two calls, so a stored result would show up as a missing probe.
TEST_F(Resolution, WhenEveryCandidateFailsTheNextCallProbesAgain) {
  auto service = world->account();
  auto first = api_base(service, false);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), kUnavailable);
  EXPECT_EQ(service.api_origin, kPrimaryOrigin);
  // Taken as a baseline, so the test asks for exactly one further probe and does not depend on how
  // many the failing call made.
  const auto probes = double_->requests_to(kPrimaryHost, kHealth).size();
  double_->health(kPrimaryHost);
  ASSERT_TRUE(api_base(service, false).has_value());
  EXPECT_EQ(double_->requests_to(kPrimaryHost, kHealth).size(), probes + 1);
}

TEST_F(Resolution, AFactoryThatCannotBuildAClientIsALocalError) {
  auto service = world->account();
  // 40 s is beyond the 30 s of reuse, so the call cannot return early and has to ask the factory
  // for a client. The old time also gives the check below something to see cleared.
  service.entry_cache.probed_at = world->clock.steady_now() - std::chrono::seconds(40);
  service.env.entries.client_factory = [] {
    return std::expected<http::Client, std::string>(std::unexpect, "无法初始化网络组件");
  };
  auto result = api_base(service, false);
  ASSERT_FALSE(result.has_value());
  // The factory's text is passed on under LOCAL_ERROR. Reporting kUnavailable would blame the
  // network although no request was sent, as the empty log confirms.
  EXPECT_EQ(result.error(), (AppError{"LOCAL_ERROR", "无法初始化网络组件"}));
  EXPECT_FALSE(service.entry_cache.probed_at.has_value());
  EXPECT_TRUE(double_->log().empty());
}

}  // namespace
}  // namespace vellmora::service
