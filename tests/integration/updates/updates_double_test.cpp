/*
 * Drives update checking, downloading, signature verification and installation against a double
 * that plays both update hosts, and judges them by returned status, logged requests and the files
 * left on disk. One double serves the whole suite and is reset before each test, so a test first
 * scripts the answers per host and path and then runs the code. Some tests work on the service,
 * where `check_updates` has to find a release before `install_update` can act on it, as the latter
 * is handed no release. Others call the updater's check, download and verify steps directly, to
 * pin one step without the fallback between hosts. The installation tests use throwaway folders
 * and compare their contents byte for byte.
 */
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "base/clock.hpp"
#include "base/digest.hpp"
#include "base/utf.hpp"
#include "doubles/updates/connect_proxy.hpp"
#include "doubles/updates/update_double.hpp"
#include "platform/internet_settings_fake.hpp"
#include "support/temp_dir.hpp"
#include "updates/system_proxy.hpp"
#include "updates/update_check.hpp"
#include "updates/update_install.hpp"

namespace vellmora::updates {
namespace {

using test_support::TempDir;
using testing::UpdateDouble;
namespace json = boost::json;

// Opened in binary so the bytes compare exactly with package members. A file that cannot be opened
// yields an empty string, so a missing file shows up as a failed comparison and not as an error of
// its own.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kPrimary = UpdateDouble::kPrimaryHost;
const std::string kNav = UpdateDouble::kNavigationHost;

// gtest builds a new fixture object for each test, so the folder and the clock start fresh, while
// the static double lives from the first test of the suite to the last.
class UpdatesAgainstDouble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { hosts_ = new UpdateDouble(); }
  static void TearDownTestSuite() {
    delete hosts_;
    hosts_ = nullptr;
  }
  // Drops the routes and the request log of the test before. The tests count requests exactly, so
  // leftovers would break them.
  void SetUp() override { hosts_->service().reset(); }

  UpdateDouble& hosts() { return *hosts_; }
  // Services made within one test share `dir_` and `clock_`, so a later one finds the files an
  // earlier one wrote there.
  std::shared_ptr<UpdateService> service(std::shared_ptr<Updater> updater) {
    return make_update_service(hosts().environment(dir_.path(), clock_, std::move(updater)));
  }
  // The default matches the 0.2.0 that most manifests here announce. Passing another version gives
  // an address whose path disagrees with its manifest.
  std::string primary_url(const std::string& version = "0.2.0") const {
    return UpdateDouble::package_url(kPrimary, version);
  }

  // `bytes` offered on both hosts as the package of 0.2.0 with `signature`,
  // checked and installed as `target`: the reply, and how often the
  // connection was stopped.
  struct Installed {
    // Keeps the service alive after the helper returns, so the caller can still read its
    // `update_busy` flag. Callers unpack this struct by position, so the order of the fields
    // matters.
    std::shared_ptr<UpdateService> service;
    Result<UpdateStatus> reply;
    int stops = 0;
  };
  // Runs the whole path from manifest to installation for one package. The signature goes into the
  // manifest as given: a wrong one still passes the check as "available", because the package
  // bytes are first seen by `install_update`.
  Installed offer_and_install(const std::string& bytes, const std::string& signature,
                              const std::filesystem::path& target) {
    auto& h = hosts();
    const std::string path = UpdateDouble::package_path("0.2.0");
    // Called from loops inside a single test, where SetUp does not run again. Without this reset
    // the request counts would add up over the cases.
    h.service().reset();
    h.serve_primary_manifest(h.flat_manifest("0.2.0", primary_url(), signature));
    h.serve_package(kPrimary, path, bytes);
    h.serve_package(kNav, path, bytes);
    Installed out;
    out.service = service(h.updater(target));
    EXPECT_EQ(check_updates(*out.service).phase, "available");
    int stops = 0;
    // The stop hook reports success, so any failure in the reply comes from the installation
    // itself. The restart hook does nothing, which lets the test go on after an installation that
    // succeeds.
    out.reply = install_update(*out.service, {[&stops]() -> std::expected<void, AppError> {
                                                ++stops;
                                                return {};
                                              },
                                              [] {}});
    out.stops = stops;
    return out;
  }

  TempDir dir_;
  VirtualClock clock_;
  // Static because gtest's suite-level set-up and tear-down have no fixture object to work on.
  static UpdateDouble* hosts_;
};
UpdateDouble* UpdatesAgainstDouble::hosts_ = nullptr;

// Asks a single endpoint, so each answer is judged by itself and no backup host can cover for a
// failure.
TEST_F(UpdatesAgainstDouble, ManifestAnswers) {
  auto& h = hosts();
  const std::string url = primary_url();
  // No package is served in this test. The signature is expected back unchanged in the release,
  // not checked against bytes.
  const std::string sig = h.signature_of("pkg");
  using Kind = EndpointResult::Kind;
  // The running version is 0.1.14. The two manifests that list just linux-x86_64 show the order of
  // the tests: 0.2.0 is newer, so the lack of an entry for this system is a failure, while 0.1.13
  // is older and ends as `no_update` before that lack counts. Likewise a `pub_date` may be absent,
  // but one that does not parse fails the endpoint.
  const struct {
    const char* name;
    json::object spec;
    Kind kind;
    // Null where no release is expected, which skips the checks on the release below.
    const char* version;
  } cases[] = {
      {"flat", {{"json", h.flat_manifest("0.2.0", url, sig)}}, Kind::release, "0.2.0"},
      {"v prefix", {{"json", h.flat_manifest("v0.2.0", url, sig)}}, Kind::release, "0.2.0"},
      {"platforms",
       {{"json", h.platforms_manifest("0.2.0", {"linux-x86_64", "windows-x86_64"}, url, sig)}},
       Kind::release,
       "0.2.0"},
      {"platforms without this system",
       {{"json", h.platforms_manifest("0.2.0", {"linux-x86_64"}, url, sig)}},
       Kind::failure,
       nullptr},
      {"old manifest without this system",
       {{"json", h.platforms_manifest("0.1.13", {"linux-x86_64"}, url, sig)}},
       Kind::no_update,
       nullptr},
      {"same version", {{"json", h.flat_manifest("0.1.14", url, sig)}}, Kind::no_update, nullptr},
      {"bad pub_date",
       {{"json", h.flat_manifest("0.2.0", url, sig, {{"pub_date", "yesterday"}})}},
       Kind::failure,
       nullptr},
      {"no pub_date",
       {{"json", json::object{{"version", "0.2.0"}, {"url", url}, {"signature", sig}}}},
       Kind::release,
       "0.2.0"},
      {"missing signature",
       {{"json", json::object{{"version", "0.2.0"}, {"url", url}}}},
       Kind::failure,
       nullptr},
      // Not a manifest at all, so the endpoint fails before any version test.
      {"old version, neither platforms nor url and signature",
       {{"json", json::object{{"version", "0.1.0"}}}},
       Kind::failure,
       nullptr},
      {"204", {{"status", 204}}, Kind::no_update, nullptr},
      {"404", {{"status", 404}, {"body", "missing"}}, Kind::failure, nullptr},
      {"500", {{"status", 500}, {"body", "oops"}}, Kind::failure, nullptr},
      {"redirect to a valid manifest",
       {{"status", 302},
        {"headers", json::array{json::array{"Location", "https://" + kPrimary + "/good.json"}}}},
       Kind::failure,
       nullptr},
      {"not JSON", {{"body", "<html>"}, {"content_type", "text/html"}}, Kind::failure, nullptr},
      {"cut body",
       {{"json", h.flat_manifest("0.2.0", url, sig)}, {"cut_after", 20}},
       Kind::failure,
       nullptr},
  };
  // The redirect case points here. The target exists and is valid, so that case fails because the
  // redirect is not followed, not because it leads nowhere.
  h.serve_json(kPrimary, "/good.json", h.flat_manifest("0.2.0", url, sig));
  auto s = service(h.updater());
  for (const auto& c : cases) {
    // Replaces the answer of the previous case. A full reset here would also drop `/good.json`.
    h.service().route(kPrimary, "GET", UpdateDouble::kPrimaryManifestPath, {c.spec});
    const auto result = check_update_endpoint(
        *s, "https://" + kPrimary + UpdateDouble::kPrimaryManifestPath, 1'800'000'000);
    EXPECT_EQ(result.kind, c.kind) << c.name;
    if (c.version) {
      // ASSERT and not EXPECT, since the next lines dereference the release.
      ASSERT_TRUE(result.release) << c.name;
      EXPECT_EQ(result.release->version, c.version) << c.name;
      EXPECT_EQ(result.release->download_url, url) << c.name;
      EXPECT_EQ(result.release->signature, sig) << c.name;
      // The release carries the key settings of the service, which a later verification of the
      // package works with.
      EXPECT_EQ(result.release->settings.pubkey, h.signer().public_key_setting()) << c.name;
    }
  }
}

// Both hosts are asked even though the primary already offers an update: 0.3.0 from the backup
// wins over 0.2.0 from the primary, and its leading "v" is gone from the reported version.
TEST_F(UpdatesAgainstDouble, CheckAsksPrimaryThenBackupAndKeepsTheTrustedNewest) {
  auto& h = hosts();
  const std::string sig = h.signature_of("pkg");
  h.serve_primary_manifest(h.flat_manifest("0.2.0", primary_url(), sig));
  h.serve_backup_manifest(h.flat_manifest("v0.3.0", UpdateDouble::package_url(kNav, "0.3.0"), sig));
  auto s = service(h.updater());
  const auto status = check_updates(*s);
  EXPECT_EQ(status.phase, "available");
  EXPECT_EQ(status.release, (UpdateRelease{"0.3.0", "修复若干问题"}));
  EXPECT_TRUE(status.prompt);

  // Two entries are the two manifests, so a check does not fetch the package.
  const auto log = h.service().log();
  ASSERT_EQ(log.size(), 2u);
  // One timestamp ties three places together: the status, the query of both requests and the saved
  // file. If `last_checked` is N, both targets end in `?check=N` and the file holds
  // `{"last_checked":N}`.
  const std::string query = "?check=" + std::to_string(*status.last_checked);
  EXPECT_EQ(log[0].at("host").as_string(), kPrimary);
  EXPECT_EQ(log[0].at("target").as_string(), UpdateDouble::kPrimaryManifestPath + query);
  EXPECT_EQ(log[1].at("host").as_string(), kNav);
  EXPECT_EQ(log[1].at("target").as_string(), UpdateDouble::kBackupManifestPath + query);
  EXPECT_EQ(testing::ServiceDouble::header_of(log[0], "Accept"), "application/json");
  EXPECT_EQ(testing::ServiceDouble::header_of(log[0], "User-Agent"), "Vellmora/0.1.14");
  EXPECT_EQ(read_file(dir_.path() / "update-check.json"),
            "{\"last_checked\":" + std::to_string(*status.last_checked) + "}");
}

// A manifest whose download address is on another host, or whose path names another version,
// counts as no offer. The outcome then rests with the backup: a 204 gives "current", no usable
// answer gives "error". In the second case the manifest says 0.2.0 while the path says 0.2.1.
TEST_F(UpdatesAgainstDouble, ForeignOrMismatchedAddressesReadLikeNoAnswer) {
  auto& h = hosts();
  const std::string sig = h.signature_of("pkg");
  const struct {
    const char* name;
    std::string url;
    // When false, the backup gets no route at all, which plays the host being down.
    bool backup_answers;
    const char* phase;
  } cases[] = {
      {"foreign host, backup 204",
       "https://evil.vellmora.test/downloads/Vellmora_0.2.0_x86_64-pc-windows-msvc.exe", true,
       "current"},
      {"wrong version in the path, backup 204", primary_url("0.2.1"), true, "current"},
      {"foreign host, backup down",
       "https://evil.vellmora.test/downloads/Vellmora_0.2.0_x86_64-pc-windows-msvc.exe", false,
       "error"},
  };
  for (const auto& c : cases) {
    // Needed for the last case: the 204 route of the case before would otherwise still answer for
    // the backup and turn "error" into "current".
    h.service().reset();
    h.serve_primary_manifest(h.flat_manifest("0.2.0", c.url, sig));
    if (c.backup_answers) h.serve(kNav, UpdateDouble::kBackupManifestPath, {{"status", 204}});
    auto s = service(h.updater());
    const auto status = check_updates(*s);
    EXPECT_EQ(status.phase, c.phase) << c.name;
    EXPECT_EQ(status.release, std::nullopt) << c.name;
    // A rejected offer must not stay behind in the service as something to install.
    EXPECT_FALSE(s->pending.has_value()) << c.name;
    // Converted because comparing two `const char*` would compare addresses and not text.
    if (std::string(c.phase) == "error") {
      EXPECT_EQ(status.error, kCheckFailedText) << c.name;
    }
  }
}

TEST_F(UpdatesAgainstDouble, SlowManifestTimesOutAfterFiveSeconds) {
  auto& h = hosts();
  // The manifest is valid and newer, so the delay is the one reason for it to fail. Had the check
  // waited for it, the phase would be "available".
  h.serve(kPrimary, UpdateDouble::kPrimaryManifestPath,
          {{"json", h.flat_manifest("0.2.0", primary_url(), h.signature_of("pkg"))}, {"delay", 6}});
  h.serve(kNav, UpdateDouble::kBackupManifestPath, {{"status", 204}});
  auto s = service(h.updater());
  // Measured with the real clock, not the fixture's virtual one, because the delay of the double
  // passes in real time.
  const auto started = std::chrono::steady_clock::now();
  const auto status = check_updates(*s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(status.phase, "current") << "the slow primary failed, the backup answered";
  // The bound lies below the 6 second delay, so passing it proves that the request was given up.
  // With a limit of 5 seconds, about 900 ms remain for the backup's answer.
  EXPECT_LT(took, std::chrono::milliseconds(5900));
}

// The check and the download are requests of the user's system: with the
// system proxy set (the core's port while connected) they go through it, a
// host the override list names goes direct, and without settings the proxy
// environment variables decide.
TEST_F(UpdatesAgainstDouble, ManifestAndPackageGoThroughTheSystemProxy) {
  auto& h = hosts();
  // Tunnels lead to the double's own HTTPS port, so a request gets the same answers with or
  // without the proxy, and the list of tunnels is what tells the two ways apart.
  testing::ConnectProxy proxy(h.service().https_port());
  const std::string package = UpdateDouble::make_package(50'000);
  const std::string path = UpdateDouble::package_path("0.2.0");
  h.serve_primary_manifest(h.flat_manifest("0.2.0", primary_url(), h.signature_of(package)));
  h.serve_package(kPrimary, path, package);
  const std::string manifest_url = "https://" + kPrimary + UpdateDouble::kPrimaryManifestPath;

  // A registry DWORD is four bytes, lowest first, so 1 becomes 1, 0, 0, 0. A single byte is enough
  // for the flag set here.
  const auto dword = [](std::uint8_t n) {
    return platform::RegistryValue{platform::kRegDword, {n, 0, 0, 0}};
  };
  // Registry strings are UTF-16LE. The conversion is dereferenced unchecked, so `text` has to be
  // valid UTF-8.
  const auto sz = [](const std::string& text) {
    return platform::RegistryValue{platform::kRegSz, *utf8_to_utf16le(text)};
  };
  // A port nothing listens on: a request that takes this proxy fails.
  const std::string dead = "127.0.0.1:9";
  struct Case {
    const char* name;
    // Without a value none of the three settings is written, and the choice falls to the
    // environment.
    std::optional<std::string> server;  // ProxyServer with ProxyEnable 1
    std::string override_list;
    std::map<std::string, std::string> env;
    // Read together with `tunnelled`: success without a tunnel means a direct request. The bypass
    // cases name the dead proxy on purpose, so they can succeed only if the override list or
    // `no_proxy` was honoured.
    bool ok;
    bool tunnelled;
  };
  const Case cases[] = {
      {"system proxy", proxy.address(), "", {}, true, true},
      {"system proxy unreachable", dead, "", {}, false, false},
      {"override names the host", dead, "<local>;*.vellmora.test", {}, true, false},
      {"environment", std::nullopt, "", {{"https_proxy", "http://" + proxy.address()}}, true, true},
      {"environment, no_proxy names the host",
       std::nullopt,
       "",
       {{"https_proxy", "http://" + dead}, {"no_proxy", "vellmora.test"}},
       true,
       false},
      {"no proxy anywhere", std::nullopt, "", {}, true, false},
  };
  for (const auto& c : cases) {
    proxy.clear();
    // Has to outlive the updater, whose `proxy_for` keeps a reference to it. Being declared
    // earlier in the loop body, it is destroyed later.
    platform::FakeInternetSettings settings;
    if (c.server) {
      settings.put("ProxyEnable", dword(1));
      settings.put("ProxyServer", sz(*c.server));
      settings.put("ProxyOverride", sz(c.override_list));
    }
    auto env = c.env;
    // Configured by hand, not taken from `h.updater()`, so that the proxy lookup can read the fake
    // settings and this case's variables instead of those of the machine running the test.
    LinuxUpdaterConfig config;
    config.client_factory = h.service().factory();
    config.current_version = "0.1.14";
    config.platform_keys = {"windows-x86_64"};
    config.proxy_for = [&settings, env](std::string_view url) {
      ProxySources sources;
      sources.internet_settings = &settings;
      sources.environment = [env](std::string_view name) -> std::optional<std::string> {
        auto found = env.find(std::string(name));
        // A variable that is not in the map reads as unset, which differs from one set to an empty
        // string.
        if (found == env.end()) return std::nullopt;
        return found->second;
      };
      return proxy_for_url(url, sources);
    };
    LinuxUpdater updater(std::move(config));
    const auto result = updater.check(manifest_url + "?check=1", h.settings());
    // Stops the test on a mismatch, because the download below dereferences the release.
    ASSERT_EQ(result.kind == EndpointResult::Kind::release, c.ok) << c.name;
    if (c.ok) {
      auto body = updater.download(*result.release, {});
      ASSERT_TRUE(body) << c.name << ": " << body.error();
      EXPECT_EQ(*body, package) << c.name;
    }
    // Two tunnels mean that neither request slipped past the proxy. The unreachable proxy also
    // counts 0, as its port is not this proxy's, and there it is `ok` that shows the request did
    // not go direct.
    EXPECT_EQ(proxy.tunnels().size(), c.tunnelled ? 2u : 0u)
        << c.name << ": the manifest and the package each through one tunnel";
  }
}

// Works on the updater alone, so a failed download stays a failure and is not retried on the other
// host.
TEST_F(UpdatesAgainstDouble, PackageDownloads) {
  auto& h = hosts();
  const std::string package = UpdateDouble::make_package(300'000);
  const std::string path = UpdateDouble::package_path("0.2.0");
  const struct {
    const char* name;
    json::object spec;
    bool ok;
    // The total the progress callback should be told. It is compared just for downloads that
    // succeed, so its value in the failing cases has no effect.
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"with a length", {}, true, package.size()},
      {"without a length", {{"length", "none"}}, true, std::nullopt},
      {"cut body", {{"cut_after", 100'000}}, false, package.size()},
      {"404", {{"status", 404}}, false, std::nullopt},
      {"redirect",
       {{"status", 301},
        {"headers", json::array{json::array{"Location", "https://" + kNav + path}}}},
       false,
       std::nullopt},
  };
  auto updater = h.updater();
  for (const auto& c : cases) {
    h.service().reset();
    // The other host holds the package too, so a followed redirect would succeed and appear in its
    // log. The empty log checked below therefore proves that the redirect was refused.
    h.serve_package(kNav, path, package);
    h.serve_package(kPrimary, path, package, c.spec);
    ReleaseInfo release;
    release.version = "0.2.0";
    release.download_url = primary_url();
    release.signature = h.signature_of(package);
    release.settings = h.settings();
    release.settings.timeout = std::chrono::seconds(30);
    // Each entry holds the size of one piece, not a running count, which is why the sizes are
    // summed below and must come to the package size.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> chunks;
    auto body =
        updater->download(release, [&](std::uint64_t n, std::optional<std::uint64_t> total) {
          chunks.emplace_back(n, total);
        });
    ASSERT_EQ(body.has_value(), c.ok) << c.name;
    const auto log = h.service().requests_to(kPrimary, path);
    ASSERT_EQ(log.size(), 1u) << c.name;
    EXPECT_EQ(testing::ServiceDouble::header_of(log[0], "Accept"), "application/octet-stream")
        << c.name;
    EXPECT_EQ(h.service().requests_to(kNav, path).size(), 0u) << c.name << ": no redirect followed";
    // A failed download has no body to compare or verify.
    if (!c.ok) continue;
    EXPECT_EQ(*body, package) << c.name;
    EXPECT_GT(chunks.size(), 1u) << c.name << ": reported per chunk";
    std::uint64_t sum = 0;
    for (auto& [n, total] : chunks) {
      sum += n;
      EXPECT_EQ(total, c.total) << c.name;
    }
    EXPECT_EQ(sum, package.size()) << c.name;
    // Verification is shown to depend on both key and bytes: the right pair passes, then the
    // signature is swapped for another key's over the same bytes, then for the right key's over
    // bytes one character longer.
    EXPECT_EQ(updater->verify(release, *body), Verdict::verified) << c.name;
    release.signature = h.foreign_signature_of(package);
    EXPECT_EQ(updater->verify(release, *body), Verdict::bad_signature)
        << c.name << ": another key's signature";
    release.signature = h.signature_of(package + "x");
    EXPECT_EQ(updater->verify(release, *body), Verdict::bad_signature)
        << c.name << ": a signature of other bytes";
  }
}

TEST_F(UpdatesAgainstDouble, InstallsFromTheOtherHostAndReplacesTheExecutable) {
  auto& h = hosts();
  TempDir install;
  const auto target = install.path() / "vellmora";
  // Existing files stand for the installed release, so the test sees them replaced and not merely
  // created.
  std::ofstream(target) << "old";
  std::ofstream(install.path() / "geoip.metadb") << "old GeoIP data";
  // The members are kept apart from the packed bytes, so each installed file can be compared with
  // its source.
  const auto members = UpdateDouble::make_members(200'000);
  const std::string package = write_linux_package(members);
  const std::string path = UpdateDouble::package_path("0.2.0");
  h.serve_primary_manifest(h.flat_manifest("0.2.0", primary_url(), h.signature_of(package)));
  // Forces the fallback: the primary offers the release but not its package, and the other host
  // supplies the bytes under the same path.
  h.serve(kPrimary, path, {{"status", 404}});
  h.serve_package(kNav, path, package);
  auto s = service(h.updater(target));
  ASSERT_EQ(check_updates(*s).phase, "available");

  int stops = 0, restarts = 0;
  std::vector<std::string> order;
  // The hooks note the phase at the moment they are called, which fixes the order: the connection
  // is stopped while "installing", and the restart is asked for once the phase is already
  // "restarting". Reading the status from inside a hook must therefore work while `install_update`
  // is still running.
  InstallHooks hooks{[&]() -> std::expected<void, AppError> {
                       ++stops;
                       order.push_back("stop:" + update_status(*s).phase);
                       return {};
                     },
                     [&] {
                       ++restarts;
                       order.push_back("restart:" + update_status(*s).phase);
                     }};
  auto reply = install_update(*s, hooks);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->phase, "restarting");
  EXPECT_EQ(reply->downloaded, package.size()) << "counted again from 0 on the second host";
  EXPECT_EQ(reply->total, package.size());
  EXPECT_EQ(order, (std::vector<std::string>{"stop:installing", "restart:restarting"}));
  EXPECT_EQ(read_file(target), members.executable);
  EXPECT_EQ(read_file(install.path() / "geoip.metadb"), members.geoip)
      << "the GeoIP data the new executable checks at start came with it";
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type. The old file was made by a plain
  // ofstream, without execute bits, so 0755 has to come from the installation.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The library's name is derived from the SHA-256 of its contents, so the test computes it from
  // the member instead of fixing it.
  EXPECT_EQ(read_file(install.path() / desktop_library_name(sha256_hex(members.desktop))),
            members.desktop)
      << "the desktop library under the name the new executable opens";
  EXPECT_EQ(read_file(install.path() / engine_library_name(sha256_hex(members.engine))),
            members.engine)
      << "the engine library under the name the new executable opens";
  // The executable, the GeoIP data and the two libraries make four entries, so no temporary file
  // is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install.path()), {}), 4);
  // Stays set after success, as the restart is still to come. The refused installations in the
  // tests below clear it.
  EXPECT_TRUE(s->update_busy->load());
}

// The manifest that offers a release is not signed: whoever serves the bytes
// may announce 0.2.0 and send any package the key ever signed. Each of these
// is validly signed, and none may replace anything, nor stop the connection.
TEST_F(UpdatesAgainstDouble, SignedPackagesThatAreNotTheReleaseAreRefused) {
  auto& h = hosts();
  const std::string path = UpdateDouble::package_path("0.2.0");
  // Starts from a complete valid package and applies one change before packing, so a refusal can
  // be traced to that change.
  const auto package_with = [](auto change) {
    auto members = UpdateDouble::make_members(10'000);
    change(members);
    return write_linux_package(members);
  };
  const std::string release = UpdateDouble::make_package(10'000);
  // Announced as 0.2.0 like the others, but the version inside is older than the running 0.1.14.
  // The next package carries exactly the running version, so being equal is refused as well.
  const std::string older = UpdateDouble::make_package(10'000, 'x', "0.1.13");
  const std::string running = UpdateDouble::make_package(10'000, 'x', "0.1.14");
  // An earlier release's signed form: the executable alone.
  const std::string bare = UpdateDouble::make_members(10'000).executable;
  // A machine the test does not run on, whichever that is.
  const auto foreign = [](std::string& elf) {
    // Bytes 18 and 19 of an ELF header hold the machine, low byte first in a little-endian file.
    // EM_AARCH64 is 183 and EM_X86_64 is 62, so one byte holds either and the second becomes 0.
    // The cast matters because 183 would read as negative in a signed char.
    const bool on_arm = static_cast<unsigned char>(elf[18]) == EM_AARCH64;
    elf[18] = static_cast<char>(on_arm ? EM_X86_64 : EM_AARCH64);
    elf[19] = 0;
  };
  const std::string not_this_machine =
      package_with([&](LinuxPackage& m) { foreign(m.executable); });
  // The executable stays native here, so the refusal shows that the libraries are examined too.
  const std::string library_not_this_machine =
      package_with([&](LinuxPackage& m) { foreign(m.engine); });
  // Changes just the class byte in the ELF identification. The machine still matches, so the word
  // size must be looked at separately.
  const std::string thirty_two_bits =
      package_with([](LinuxPackage& m) { m.desktop[EI_CLASS] = ELFCLASS32; });
  // Ten bytes, which end before the machine field at offset 18, so the header check also has to
  // cope with a file that is too short.
  const std::string not_elf = package_with([](LinuxPackage& m) { m.executable = "#!/bin/sh\n"; });
  // The version member is read more strictly than a manifest, where a leading "v" is accepted.
  const std::string unreadable_version =
      package_with([](LinuxPackage& m) { m.version = "v0.2.0\n"; });
  const std::string_view kNotTheRelease = kNotTheReleaseText;
  const std::string_view kOtherMachine = kOtherMachineText;
  // Two kinds of refusal are told apart: a package that is not the announced release, and one that
  // is but cannot run here. In the fourth case the bytes are the right ones, and the file name
  // bound into the signature, that of 0.1.13, is what gives it away.
  const struct {
    const char* name;
    std::string bytes;
    std::string signature;
    std::string_view error;
  } cases[] = {
      {"an older release's package", older, h.signature_of(older), kNotTheRelease},
      {"the running release's package", running, h.signature_of(running), kNotTheRelease},
      {"a version member that does not read", unreadable_version,
       h.signature_of(unreadable_version), kNotTheRelease},
      {"the release's package, signed as another file", release,
       h.signature_of(release, UpdateDouble::release_file("0.1.13")), kNotTheRelease},
      {"a bare executable, signed", bare, h.signature_of(bare), kNotTheRelease},
      {"an executable for another processor", not_this_machine, h.signature_of(not_this_machine),
       kOtherMachine},
      {"a library for another processor", library_not_this_machine,
       h.signature_of(library_not_this_machine), kOtherMachine},
      {"a 32-bit library", thirty_two_bits, h.signature_of(thirty_two_bits), kOtherMachine},
      {"an executable that is not ELF", not_elf, h.signature_of(not_elf), kOtherMachine},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so the count of two files below cannot be upset by an earlier
    // case.
    TempDir install;
    std::ofstream(install.path() / "vellmora") << "old";
    std::ofstream(install.path() / "geoip.metadb") << "old GeoIP data";
    auto [s, reply, stops] = offer_and_install(c.bytes, c.signature, install.path() / "vellmora");
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->phase, "error") << c.name;
    EXPECT_EQ(reply->error, c.error) << c.name;
    EXPECT_EQ(stops, 0) << c.name << ": refused before the connection is stopped";
    EXPECT_EQ(h.service().requests_to(kNav, path).size(), 1u)
        << c.name << ": the other host may still serve the release";
    EXPECT_EQ(read_file(install.path() / "vellmora"), "old") << c.name;
    EXPECT_EQ(read_file(install.path() / "geoip.metadb"), "old GeoIP data") << c.name;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install.path()), {}), 2)
        << c.name << ": nothing staged";
    // Cleared after a refusal, so the service does not stay marked as busy.
    EXPECT_FALSE(s->update_busy->load()) << c.name;
  }

  // A trusted comment without a file name binds nothing more; the version
  // member does.
  TempDir install;
  std::ofstream(install.path() / "vellmora") << "old";
  // The bytes are the same `release` refused in the table under another file's name, so that
  // refusal came from the signature's file name and not from the package.
  auto installed = offer_and_install(release, h.signature_of(release, ""), install.path() / "vellmora");
  ASSERT_TRUE(installed.reply);
  EXPECT_EQ(installed.reply->phase, "restarting");
}

// Covers a failure on either side of the moment when the connection is stopped, each with its own
// message.
TEST_F(UpdatesAgainstDouble, RefusedInstallationsEndInAnError) {
  auto& h = hosts();
  TempDir install;
  std::ofstream(install.path() / "file") << "x";
  const std::string package = UpdateDouble::make_package(10'000);
  std::ofstream(install.path() / "vellmora") << "old";
  const struct {
    const char* name;
    std::string bytes;
    std::string signature;
    std::filesystem::path target;
    const char* error;
    // A bad signature is found before the stop hook runs, hence 0. The write error comes after it,
    // hence 1.
    int stops;
  } cases[] = {
      {"wrong signature on both hosts", package, h.foreign_signature_of(package),
       install.path() / "vellmora",
       "主用和备用更新包下载或验签失败，未安装更新。可从导航页手动下载。", 0},
      // The folder is a regular file: an installation that cannot be written,
      // whoever runs the test.
      {"installation folder not writable", package, h.signature_of(package),
       install.path() / "file" / "vellmora",
       "安装未完成，系统代理已恢复。请重试或从官网下载新版安装包。", 1},
  };
  for (const auto& c : cases) {
    auto [s, reply, stops] = offer_and_install(c.bytes, c.signature, c.target);
    ASSERT_TRUE(reply) << c.name;
    EXPECT_EQ(reply->phase, "error") << c.name;
    EXPECT_EQ(reply->error, c.error) << c.name;
    EXPECT_EQ(stops, c.stops) << c.name;
    EXPECT_FALSE(s->update_busy->load()) << c.name;
  }
  // Both cases share this folder, so these checks cover the two failures together: neither the old
  // executable nor the file standing in the folder's place was touched.
  EXPECT_EQ(read_file(install.path() / "file"), "x");
  EXPECT_EQ(read_file(install.path() / "vellmora"), "old");
}

}  // namespace
}  // namespace vellmora::updates
