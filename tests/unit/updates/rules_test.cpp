/*
 * Table-driven checks of the rules that decide an update from text alone: which download addresses
 * are accepted, how versions are parsed and ordered, and which manifest bodies and platform
 * entries can be used. The tests hand literal strings to free functions and compare the results,
 * so they share no state and can run in any order. Loops over rows print the failing input or its
 * row name, since the line number is the same for the whole table.
 */
#include <gtest/gtest.h>

#include "unit/updates/test_support.hpp"
#include "updates/manifest.hpp"
#include "updates/update_url.hpp"
#include "updates/version.hpp"

namespace vellmora::updates {
namespace {

using testing::kTestHosts;

// An address passes when its parsed form is https on one of the two test hosts, on port 443,
// without user name, password, query or fragment, and with the exact path for the expected version
// and a known asset. Parsing comes before matching: "/x/../downloads/./Vellmora_0.2.0..." resolves
// to the right folder and passes, while "/downloads/../Vellmora_0.2.0..." resolves out of it and
// fails. "%5F" is not decoded to "_", so that path fails. Even an empty "?" or "#" is enough for
// refusal.
TEST(UpdateUrl, TrustRule) {
  // Shared ending of the Windows rows, so that a refused row differs from an accepted one just in
  // the part its name states.
  const std::string win = "_x86_64-pc-windows-msvc.exe";
  const struct {
    const char* name;
    std::string url;
    bool accepted;
  } cases[] = {
      {"primary host", "https://dl.vellmora.test/downloads/Vellmora_0.2.0" + win, true},
      {"navigation host", "https://nav.vellmora.test/downloads/Vellmora_0.2.0" + win, true},
      {"explicit 443", "https://dl.vellmora.test:443/downloads/Vellmora_0.2.0" + win, true},
      {"upper-case host", "https://DL.Vellmora.TEST/downloads/Vellmora_0.2.0" + win, true},
      {"linux asset",
       "https://dl.vellmora.test/downloads/Vellmora_0.2.0_x86_64-unknown-linux-gnu.AppImage", true},
      {"mac asset",
       "https://nav.vellmora.test/downloads/Vellmora_0.2.0_aarch64-apple-darwin.app.tar.gz", true},
      {"port 8443", "https://dl.vellmora.test:8443/downloads/Vellmora_0.2.0" + win, false},
      {"http", "http://dl.vellmora.test/downloads/Vellmora_0.2.0" + win, false},
      {"user name", "https://user@dl.vellmora.test/downloads/Vellmora_0.2.0" + win, false},
      {"password", "https://:pw@dl.vellmora.test/downloads/Vellmora_0.2.0" + win, false},
      {"empty query", "https://dl.vellmora.test/downloads/Vellmora_0.2.0" + win + "?", false},
      {"query", "https://dl.vellmora.test/downloads/Vellmora_0.2.0" + win + "?a=1", false},
      {"empty fragment", "https://dl.vellmora.test/downloads/Vellmora_0.2.0" + win + "#", false},
      {"other host", "https://evil.test/downloads/Vellmora_0.2.0" + win, false},
      {"sub-domain", "https://x.dl.vellmora.test/downloads/Vellmora_0.2.0" + win, false},
      {"other version", "https://dl.vellmora.test/downloads/Vellmora_0.2.1" + win, false},
      {"unknown asset", "https://dl.vellmora.test/downloads/Vellmora_0.2.0_x86_64.msi", false},
      {"dot segments resolved", "https://dl.vellmora.test/x/../downloads/./Vellmora_0.2.0" + win,
       true},
      {"port 0443", "https://dl.vellmora.test:0443/downloads/Vellmora_0.2.0" + win, true},
      {"empty user information", "https://@dl.vellmora.test/downloads/Vellmora_0.2.0" + win,
       true},
      {"empty password", "https://:@dl.vellmora.test/downloads/Vellmora_0.2.0" + win, true},
      {"full-width host", "https://ｄｌ.vellmora.test/downloads/Vellmora_0.2.0" + win, true},
      {"backslashes", "https:\\\\dl.vellmora.test\\downloads\\Vellmora_0.2.0" + win, true},
      {"trailing dot", "https://dl.vellmora.test./downloads/Vellmora_0.2.0" + win, false},
      {"invalid Punycode host", "https://xn--a.vellmora.test/downloads/Vellmora_0.2.0" + win,
       false},
      {"IPv4 host", "https://127.1/downloads/Vellmora_0.2.0" + win, false},
      {"dot segment out of the folder",
       "https://dl.vellmora.test/downloads/../Vellmora_0.2.0" + win, false},
      {"encoded path", "https://dl.vellmora.test/downloads/Vellmora%5F0.2.0" + win, false},
      {"not a URL", "dl.vellmora.test/downloads/Vellmora_0.2.0" + win, false},
  };
  // The expected version is fixed at 0.2.0, so the well-formed 0.2.1 address must fail on its
  // version.
  for (const auto& c : cases) {
    EXPECT_EQ(check_update_url(c.url, "0.2.0", kTestHosts), c.accepted) << c.name << ": " << c.url;
  }
}

// The candidate is built from the path and a host of the list; the rest of the given address is
// not carried over.
TEST(UpdateUrl, SecondCandidateIsTheSamePathOnTheOtherHost) {
  EXPECT_EQ(other_download_candidate("https://dl.vellmora.test/downloads/a?x#y", kTestHosts),
            "https://nav.vellmora.test/downloads/a");
  // Port 443 is the https default, so this still counts as the navigation host and yields the
  // primary one. Were the port compared as text, the host would look unlisted and the result would
  // be the navigation host again.
  EXPECT_EQ(other_download_candidate("https://nav.vellmora.test:443/downloads/a", kTestHosts),
            "https://dl.vellmora.test/downloads/a");
  // A host outside the list gets the navigation host, so the result still points to a listed one.
  EXPECT_EQ(other_download_candidate("https://elsewhere.test/downloads/a", kTestHosts),
            "https://nav.vellmora.test/downloads/a");
  // Text that does not parse as a URL gives no candidate, not an empty string.
  EXPECT_EQ(other_download_candidate("::not a url", kTestHosts), std::nullopt);
}

// This order also ranks what precedence leaves equal or undefined: build metadata breaks ties
// ("1.0.0+b" is above "1.0.0+a"), and text that is no version sorts below every valid row it
// meets, so "01.0.0" with its leading zero is below "0.0.0". Numeric parts compare as numbers: 9
// is below 14, and beta.2 is below beta.11.
TEST(UpdateVersion, Order) {
  const struct {
    const char* a;
    const char* b;
    // Exactly -1, 0 or 1: the results are compared for equality, so returning another number of
    // the right sign would fail.
    int expected;
  } cases[] = {
      {"0.1.14", "0.1.14", 0},
      {"0.2.0", "0.1.14", 1},
      {"0.1.9", "0.1.14", -1},
      {"1.0.0", "0.99.99", 1},
      {"1.0.0-alpha", "1.0.0", -1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-rc.1", "1.0.0-beta.11", 1},
      {"1.0.0+b", "1.0.0+a", 1},
      {"1.0.0+build", "1.0.0", 1},
      {"1.0.0-rc.1+z", "1.0.0", -1},
      {"not", "0.0.0", -1},
      {"0.0.0", "01.0.0", 1},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_version_texts(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    // Swapping the arguments must negate the result, which catches a rule applied to one side
    // only.
    EXPECT_EQ(compare_version_texts(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

// Whether a release is newer than the running version: build metadata has
// no precedence, so a rebuild of the running version is no update.
TEST(UpdateVersion, BuildMetadataHasNoPrecedence) {
  // Unlike compare_version_texts, which puts "1.0.0+build" above "1.0.0", compare_versions returns
  // 0 for "0.1.14+1" against "0.1.14". Swapping one for the other would offer a rebuild as an
  // update.
  const struct {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"0.1.14+1", "0.1.14", 0},
      {"0.1.14+b", "0.1.14+a", 0},
      {"0.1.15+0", "0.1.14+9", 1},
      {"1.0.0-rc.1+z", "1.0.0-rc.1", 0},
  };
  for (const auto& c : cases) {
    const auto a = parse_semver(c.a), b = parse_semver(c.b);
    // Both values are dereferenced below, so a failed parse must end the test here.
    ASSERT_TRUE(a && b) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(*a, *b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(compare_versions(*b, *a), -c.expected) << c.b << " vs " << c.a;
  }
}

// Parsing is strict: three numbers without leading zeros, no empty identifier after "-" or "+", no
// surrounding spaces, ASCII identifiers. 18446744073709551616 is one more than 64 unsigned bits
// hold and is refused instead of wrapping to 0.
TEST(UpdateVersion, Parsing) {
  for (const char* bad :
       {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.3-", "1.2.3-01", "1.2.3+", "1.2.3-a..b",
        "1.2.3-ä", " 1.2.3", "1.2.3 ", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_semver(bad).has_value()) << bad;
  }
  EXPECT_EQ(parse_semver("1.2.3-rc.1+exp.sha.5114f85")->text(), "1.2.3-rc.1+exp.sha.5114f85");
  EXPECT_EQ(parse_manifest_version("v0.2.0")->text(), "0.2.0");
  // Repeated leading "v" letters are dropped too, not just the first.
  EXPECT_EQ(parse_manifest_version("vv0.2.0")->text(), "0.2.0");
  EXPECT_FALSE(parse_semver("v0.2.0").has_value()) << "only the manifest drops the v";
}

// The version comes from "version" or "name", but not both, and must be semver text. A "pub_date"
// may be absent, but a given one needs a full time and a real day: February 30 fails, while second
// 60 with a fraction and an offset passes. When "platforms" is present the top-level pair is not
// examined, so even a numeric "url" does no harm there.
TEST(UpdateManifest, Forms) {
  const std::string url =
      "https://dl.vellmora.test/downloads/Vellmora_0.2.0_x86_64-pc-windows-msvc.exe";
  // The top-level pair a manifest without `platforms` must carry.
  const std::string pair = R"(,"url":")" + url + R"(","signature":"s"})";
  // The pair starts with a comma and ends with the closing brace, so rows that append it leave
  // their own object open.
  const struct {
    const char* name;
    std::string body;
    bool valid;
  } cases[] = {
      {"flat", R"({"version":"0.2.0","notes":"n","pub_date":"2026-03-01T12:00:00Z")" + pair, true},
      {"name in place of version", R"({"name":"0.2.0")" + pair, true},
      {"both version and name", R"({"version":"0.2.0","name":"0.2.0")" + pair, false},
      {"no version", R"({"notes":"n")" + pair, false},
      {"version not semver", R"({"version":"0.2")" + pair, false},
      {"version a number", R"({"version":2)" + pair, false},
      {"pub_date with offset and fraction",
       R"({"version":"0.2.0","pub_date":"2026-02-28T23:59:60.5+08:00")" + pair, true},
      {"pub_date bad", R"({"version":"0.2.0","pub_date":"2026-02-30T00:00:00Z")" + pair, false},
      {"pub_date date only", R"({"version":"0.2.0","pub_date":"2026-03-01")" + pair, false},
      {"notes null", R"({"version":"0.2.0","notes":null)" + pair, true},
      {"notes number", R"({"version":"0.2.0","notes":1)" + pair, false},
      {"url not a URL", R"({"version":"0.2.0","url":"no url","signature":"s"})", false},
      // Without `platforms` the pair is required: such a body is no manifest
      // at all, also when its version is old.
      {"neither platforms nor pair", R"({"version":"0.2.0"})", false},
      {"old version, neither platforms nor pair", R"({"version":"0.1.0"})", false},
      {"pair lacks signature", R"({"version":"0.2.0","url":")" + url + R"("})", false},
      {"pair lacks url", R"({"version":"0.2.0","signature":"s"})", false},
      {"pair with null signature", R"({"version":"0.2.0","url":")" + url + R"(","signature":null})",
       false},
      {"platforms entry lacks signature",
       R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":")" + url + R"("}}})", false},
      {"platforms ignore a bad top-level url", R"({"version":"0.2.0","url":7,"platforms":{}})",
       true},
      {"extra keys ignored", R"({"version":"0.2.0","x":{"y":[1,2]})" + pair, true},
      {"not JSON", R"({"version":"0.2.0",})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_update_manifest(c.body).has_value(), c.valid) << c.name;
  }
}

TEST(UpdateManifest, PlatformKeysAndEntries) {
  // The key with the bundle type comes first, since selection takes the first key that has an
  // entry.
  EXPECT_EQ(platform_keys("windows", "x86_64", "nsis"),
            (std::vector<std::string>{"windows-x86_64-nsis", "windows-x86_64"}));
  // The general entry stands first in the body, so getting "nsis" below shows that the order of
  // the keys decides, not the order in the manifest.
  const auto m = parse_update_manifest(
      R"({"version":"0.2.0","platforms":{"windows-x86_64":{"url":"https://a.test/p","signature":"plain"},)"
      R"("windows-x86_64-nsis":{"url":"https://a.test/n","signature":"nsis"}}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(select_manifest_entry(*m, platform_keys("windows", "x86_64", "nsis"))->signature,
            "nsis");
  EXPECT_EQ(select_manifest_entry(*m, platform_keys("windows", "x86_64"))->signature, "plain");
  // No "windows-x86_64-msi" entry exists, so the second key, "windows-x86_64", is used.
  EXPECT_EQ(select_manifest_entry(*m, platform_keys("windows", "x86_64", "msi"))->signature,
            "plain");
  // With "platforms" present and no matching key there is no entry at all.
  EXPECT_FALSE(select_manifest_entry(*m, platform_keys("linux", "x86_64")));
  const auto flat =
      parse_update_manifest(R"({"version":"0.2.0","url":"https://a.test/p","signature":"f"})");
  ASSERT_TRUE(flat);
  EXPECT_EQ(select_manifest_entry(*flat, platform_keys("linux", "x86_64"))->signature, "f")
      << "the top-level pair serves every platform";
}

}  // namespace
}  // namespace vellmora::updates
