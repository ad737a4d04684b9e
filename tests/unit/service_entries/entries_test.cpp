// The service-entry manifest without the network: origin check, signature
// and policy, the cache file, the window and the rollback rule.

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/minisign.hpp"
#include "doubles/service/test_signer.hpp"
#include "records/writers.hpp"
#include "service/entries.hpp"
#include "support/temp_dir.hpp"

namespace vellmora::service {
namespace {

namespace fs = std::filesystem;
using testing::TestSigner;

// A fixed time in Unix seconds. The store functions take the time as an argument, so the validity
// windows below do not depend on the machine's clock.
constexpr std::uint64_t kNow = 1'800'000'000;
// One acceptable origin, for manifests whose origins are not what the test is about.
const std::vector<std::string> kOrigins{"https://api1.vellmora.test"};

using TempDir = test_support::TempDir;

// Gives the exact bytes on disk, without line-break translation. A missing file reads as empty
// text.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// An origin must already be in the form a URL parser would produce. Spellings that a browser would
// quietly normalise, such as upper case, a default port, a trailing slash or full-width letters,
// are refused instead of being corrected.
TEST(CheckServiceOrigin, AcceptsOnlyPlainHttpsHostOrigins) {
  struct Case {
    const char* origin;
    bool ok;
  };
  // A last label that is a number, hexadecimal included, makes the host an IPv4 address under the
  // URL rules, which is why a.0x7f and 127.1 fail. Internationalised names pass only in their xn--
  // form, and that form must decode as valid Punycode.
  const Case cases[] = {
      {"https://api.vellmora.test", true},
      {"https://a-b_c.example.com", true},
      {"https://xn--fiqs8s.example", true},
      {"https://api.vellmora.test/", false},
      {"https://api.vellmora.test/api", false},
      {"https://API.vellmora.test", false},
      {"http://api.vellmora.test", false},
      {"https://api.vellmora.test:443", false},
      {"https://api.vellmora.test:8443", false},
      {"https://user@api.vellmora.test", false},
      {"https://user:pw@api.vellmora.test", false},
      {"https://api.vellmora.test?x=1", false},
      {"https://api.vellmora.test#x", false},
      {"https://localhost", false},
      {"https://api.vellmora.test.", false},
      {"https://127.0.0.1", false},
      {"https://a.0x7f", false},
      {"https://[::1]", false},
      {"https://a..b", true},  // browsers accept an empty label
      {"https://", false},
      {" https://api.vellmora.test", false},
      {"https://api.vellmora.test ", false},
      {"https://api.vellmora.tést", false},
      {"https://xn--a.com", false},   // invalid Punycode
      {"https://xn--zz.com", false},  // invalid Punycode
      {"https://xn--.com", false},
      {"https://XN--fiqs8s.example", false},
      {"https://0x7f.1", false},      // 127.0.0.1
      {"https://127.1", false},
      {"https://[0:0:0:0:0:0:0:1]", false},
      {"https://[1:2]", false},
      {"https://例子.com", false},    // only as xn--fsqu00a.com
      {"https://xn--fsqu00a.com", true},
      {"https://ＥＸＡＭＰＬＥ.com", false},
      {"https://@api.vellmora.test", false},
      {"https://api.vellmora.test:0443", false},
      {"https://api%2Evellmora.test", false},
      {"https:api.vellmora.test", false},
      {"https://exa mple.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(check_service_origin(c.origin), c.ok) << c.origin;
}

TEST(VerifyEntryManifest, SignatureKeyAndFormatFailuresHaveTheirMessages) {
  // The second signer has a key pair of its own and produces an envelope that is well formed but
  // signed by the wrong key.
  TestSigner signer, other;
  const auto key = signer.public_key_setting();
  const auto payload = TestSigner::manifest_json(1, kNow, kNow + 3600, kOrigins);
  const auto good = signer.envelope(payload);
  // Shows that the unchanged envelope and key pass, so each failure below comes from the one thing
  // its case alters.
  ASSERT_TRUE(verify_entry_manifest(good, key).has_value());

  struct Case {
    const char* name;
    Envelope envelope;
    std::string key;
    const char* message;
  };
  // The messages follow the stages: decoding, signature, then manifest format. A key that is not
  // Base64 shares the signature's message, while one that decodes to invalid UTF-8 has its own.
  // The last two payloads are correctly signed, so they get past the signature check and fail on
  // their format.
  const Case cases[] = {
      {"key not Base64", good, key + "\n", "无效入口签名"},
      {"key without padding", good, key.substr(0, key.size() - 1), "无效入口签名"},
      {"key not UTF-8", good, minisign::base64_encode("\xff\xfe"), "无效入口公钥"},
      {"signature not Base64", {good.payload, good.signature + "\n"}, key, "无效入口签名"},
      {"signature not UTF-8", {good.payload, minisign::base64_encode("\xff")}, key, "无效入口签名"},
      {"payload not Base64", {good.payload + "=", good.signature}, key, "无效入口签名"},
      {"other key", other.envelope(payload), key, "入口签名校验失败"},
      {"legacy signature", signer.envelope(payload, true), key, "入口签名校验失败"},
      {"payload swapped",
       {minisign::base64_encode(TestSigner::manifest_json(2, kNow, kNow + 3600, kOrigins)),
        good.signature},
       key, "入口签名校验失败"},
      {"key is no minisign key", good, minisign::base64_encode("hello"), "入口签名校验失败"},
      {"sixth member",
       signer.envelope(R"({"kind":"vellmora-service-origins-v1","sequence":1,"issued_at":1,)"
                       R"("expires_at":2,"origins":["https://a.test"],"x":1})"),
       key, "入口清单格式错误"},
      {"not JSON", signer.envelope("nope"), key, "入口清单格式错误"},
  };
  for (const auto& c : cases) {
    auto result = verify_entry_manifest(c.envelope, c.key);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
}

// Each payload is signed with the right key, so the policy alone decides. No current time is
// passed in: a window of 100 to 200 is accepted here, and whether it has expired is judged when
// the manifest is stored.
TEST(VerifyEntryManifest, Policy) {
  TestSigner signer;
  const auto key = signer.public_key_setting();
  const std::vector<std::string> five{"https://a.test", "https://b.test", "https://c.test",
                                      "https://d.test", "https://e.test"};
  struct Case {
    const char* name;
    std::string payload;
    bool ok;
  };
  // The longest span, 31,622,400 s, is 366 days of 86,400 s, and one second more is refused. The
  // other limits are a sequence of at least 1, one to four origins and an expiry later than the
  // issue time.
  const Case cases[] = {
      {"longest span", TestSigner::manifest_json(1, 100, 100 + 31'622'400, kOrigins), true},
      {"four origins",
       TestSigner::manifest_json(1, 100, 200, {five.begin(), five.begin() + 4}), true},
      {"span too long", TestSigner::manifest_json(1, 100, 100 + 31'622'401, kOrigins), false},
      {"sequence 0", TestSigner::manifest_json(0, 100, 200, kOrigins), false},
      {"no origins", TestSigner::manifest_json(1, 100, 200, {}), false},
      {"five origins", TestSigner::manifest_json(1, 100, 200, five), false},
      {"empty window", TestSigner::manifest_json(1, 100, 100, kOrigins), false},
      {"other kind", TestSigner::manifest_json(1, 100, 200, kOrigins, "vellmora-service-origins-v2"),
       false},
      {"bad origin", TestSigner::manifest_json(1, 100, 200, {"https://a.test/"}), false},
  };
  for (const auto& c : cases) {
    auto result = verify_entry_manifest(signer.envelope(c.payload), key);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    // Reading the error of a successful result is undefined, so a case that was wrongly accepted
    // is reported by the line above and skipped here.
    if (!c.ok && !result) {
      EXPECT_EQ(result.error(), "入口清单不符合策略") << c.name;
    }
  }
}

// The directory and key are shared by the helpers, so loading a second time acts like a restart: a
// new cache that knows only what is in the file.
class EntryStore : public ::testing::Test {
 protected:
  // By default the manifest was issued a minute ago and runs for another hour at kNow, so only the
  // sequence matters unless a test changes the rest.
  Envelope manifest(std::uint64_t sequence, std::uint64_t issued_at = kNow - 60,
                    std::uint64_t expires_at = kNow + 3600,
                    std::vector<std::string> origins = kOrigins) {
    return signer.envelope(TestSigner::manifest_json(sequence, issued_at, expires_at, origins));
  }
  EntryCache load() { return load_entry_cache(dir.path(), key); }
  // The time can be passed per call, which lets a test store a manifest later without a clock
  // object.
  std::expected<void, std::string> store(EntryCache& cache, Envelope envelope,
                                         std::uint64_t now = kNow) {
    return store_entry_manifest(cache, std::move(envelope), now, key);
  }
  fs::path file() const { return dir.path() / "service-entrypoints.json"; }

  TempDir dir;
  TestSigner signer;
  // Members are initialised in the order they are declared, so this must stay below the signer it
  // is taken from.
  std::string key = signer.public_key_setting();
};

TEST_F(EntryStore, StoresCompactEnvelopeAndLoadsItBack) {
  auto cache = load();
  // A missing file is not an error; it gives an empty cache.
  EXPECT_FALSE(cache.manifest.has_value());
  auto envelope = manifest(5);
  ASSERT_TRUE(store(cache, envelope).has_value());
  EXPECT_EQ(read_file(file()),
            "{\"payload\":\"" + envelope.payload + "\",\"signature\":\"" + envelope.signature + "\"}");
  auto again = load();
  ASSERT_TRUE(again.manifest.has_value());
  EXPECT_EQ(again.manifest->sequence, 5u);
  // The envelope is kept exactly as it was signed, so its signature can be checked again on each
  // load.
  EXPECT_EQ(again.envelope, envelope);
}

TEST_F(EntryStore, ValidityWindowEdges) {
  struct Case {
    const char* name;
    std::uint64_t issued_at, expires_at;
    bool ok;
  };
  // The issue time may lie up to 300 s ahead, to allow for clocks that disagree. The expiry is
  // exclusive: a manifest that expires at this very second is already refused.
  const Case cases[] = {
      {"issued 300 s ahead", kNow + 300, kNow + 3600, true},
      {"issued 301 s ahead", kNow + 301, kNow + 3600, false},
      {"expires now", kNow - 100, kNow, false},
      {"expires next second", kNow - 100, kNow + 1, true},
  };
  for (const auto& c : cases) {
    // A separate directory is needed because the cases reuse sequence 1 with different payloads,
    // which the rollback rule would refuse in a shared file.
    TempDir own;
    auto cache = load_entry_cache(own.path(), key);
    auto result = store_entry_manifest(cache, manifest(1, c.issued_at, c.expires_at), kNow, key);
    EXPECT_EQ(result.has_value(), c.ok) << c.name;
    if (!result) {
      EXPECT_EQ(result.error(), "入口清单已过期或发生回退") << c.name;
    }
    // A refused manifest must leave no file behind.
    EXPECT_EQ(fs::exists(own.path() / "service-entrypoints.json"), c.ok) << c.name;
  }
  // The early allowance saturates instead of wrapping around.
  auto cache = load();
  auto far = manifest(1, UINT64_MAX - 10, UINT64_MAX);
  // Here the time plus 300 passes the 64-bit limit. Wrapped round it would be 199, and the
  // manifest would seem to be issued far in the future.
  EXPECT_TRUE(store(cache, far, UINT64_MAX - 100).has_value());
}

// A higher sequence replaces the cached manifest, an equal one is accepted only with the same
// payload, and a lower one is refused.
TEST_F(EntryStore, RollbackRule) {
  auto cache = load();
  auto seven = manifest(7);
  ASSERT_TRUE(store(cache, seven).has_value());

  // Same sequence, same payload, another signature text: accepted, rewritten.
  Envelope resigned{seven.payload, minisign::base64_encode(
                                       signer.signature_text(*minisign::base64_decode(seven.payload), false, "resigned"))};
  // The different comment must really have changed the signature text, or the search in the file
  // below would prove nothing.
  ASSERT_NE(resigned.signature, seven.signature);
  EXPECT_TRUE(store(cache, resigned).has_value());
  EXPECT_NE(read_file(file()).find(resigned.signature), std::string::npos);

  // Same sequence with another payload, and a lower one: refused.
  auto other_payload = manifest(7, kNow - 30);
  // Issued 30 s ago instead of 60, so the payload differs although the sequence is the same.
  EXPECT_EQ(store(cache, other_payload).error(), "入口清单已过期或发生回退");
  EXPECT_EQ(store(cache, manifest(6)).error(), "入口清单已过期或发生回退");
  // The refusals before this must not have disturbed the cache, which still accepts a newer
  // manifest.
  EXPECT_TRUE(store(cache, manifest(8)).has_value());
  EXPECT_EQ(cache.manifest->sequence, 8u);
}

TEST_F(EntryStore, ALowerSequenceIsRefusedEvenAfterTheCachedOneExpired) {
  auto cache = load();
  ASSERT_TRUE(store(cache, manifest(7, kNow - 100, kNow + 10)).has_value());
  const std::uint64_t later = kNow + 1000;  // the cached manifest has expired
  // Sequence 6 is within its own window at this time, so the refusal can come only from the cached
  // sequence 7, which expired 990 s earlier.
  EXPECT_EQ(store(cache, manifest(6, later - 10, later + 3600), later).error(),
            "入口清单已过期或发生回退");
  // After a restart the expired manifest still counts.
  auto restarted = load();
  // Loading keeps an expired manifest. If it were dropped, a restart would forget sequence 7 and
  // let 6 in.
  ASSERT_TRUE(restarted.manifest.has_value());
  EXPECT_EQ(store(restarted, manifest(6, later - 10, later + 3600), later).error(),
            "入口清单已过期或发生回退");
}

TEST_F(EntryStore, TwoCachesSharingTheFileNeverRollItBack) {
  auto first = load();
  // Both caches are loaded before the file exists, as two running instances might do.
  auto second = load();
  ASSERT_TRUE(store(first, manifest(10)).has_value());
  // The second cache still holds nothing in memory, but the file holds 10.
  auto result = store(second, manifest(9));
  EXPECT_EQ(result.error(), "入口清单已过期或发生回退");
  // Storing reads the file again before it decides. Even though the call is refused, the cache
  // takes over what it found there.
  ASSERT_TRUE(second.manifest.has_value());
  EXPECT_EQ(second.manifest->sequence, 10u) << "the file's newer manifest was adopted";
  EXPECT_NE(read_file(file()).find(manifest(10).payload), std::string::npos);
}

TEST_F(EntryStore, CacheFileSizeLimitAndBrokenFiles) {
  auto envelope = manifest(3);
  // The file is written by hand so that its size can be controlled to the byte.
  std::string compact = records::encode_json_value(
      boost::json::object{{"payload", envelope.payload}, {"signature", envelope.signature}});
  ASSERT_LT(compact.size(), 16'384u);
  // Trailing white space is allowed by the reader, so padding keeps it valid.
  {
    std::ofstream(file(), std::ios::binary) << compact << std::string(16'384 - compact.size(), ' ');
  }
  EXPECT_TRUE(load().manifest.has_value()) << "16,384 bytes are read";
  {
    // One byte over the limit. The content is still valid JSON, so its size is the only reason to
    // ignore it.
    std::ofstream(file(), std::ios::binary) << compact << std::string(16'385 - compact.size(), ' ');
  }
  auto oversized = load();
  EXPECT_FALSE(oversized.envelope.has_value()) << "16,385 bytes count as absent";
  // The ignored file holds sequence 3, yet sequence 1 is accepted, because an unread file sets no
  // lower bound.
  ASSERT_TRUE(store(oversized, manifest(1)).has_value()) << "and are replaced by the next store";
  EXPECT_LT(fs::file_size(file()), 16'384u);

  { std::ofstream(file(), std::ios::binary) << "{\"payload\":\"x\"}"; }
  // The signature member is missing, so there is no envelope at all, unlike the next case.
  EXPECT_FALSE(load().envelope.has_value());
  // A valid envelope that fails verification is held but never consulted.
  {
    TestSigner stranger;
    auto foreign = stranger.envelope(TestSigner::manifest_json(99, kNow, kNow + 10, kOrigins));
    std::ofstream(file(), std::ios::binary) << records::encode_json_value(
        boost::json::object{{"payload", foreign.payload}, {"signature", foreign.signature}});
  }
  auto unverified = load();
  EXPECT_TRUE(unverified.envelope.has_value());
  EXPECT_FALSE(unverified.manifest.has_value());
  // Sequence 99 in the file does not block sequence 1. If it did, a file signed with another key
  // could shut out genuine manifests.
  EXPECT_TRUE(store(unverified, manifest(1)).has_value());
}

TEST_F(EntryStore, AFailedWriteKeepsThePreviousManifest) {
  auto cache = load();
  ASSERT_TRUE(store(cache, manifest(1)).has_value());
  // A directory in place of the temporary file makes the write fail, also
  // for root.
  fs::create_directory(dir.path() / "service-entrypoints.tmp");
  // The entry inside keeps the directory from being removed as an empty one to make room for the
  // file.
  fs::create_directory(dir.path() / "service-entrypoints.tmp" / "x");
  auto result = store(cache, manifest(2));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "无法写入应用数据");
  // The new manifest is taken into memory only once it has been written, so cache and file stay at
  // the same sequence.
  EXPECT_EQ(cache.manifest->sequence, 1u);
}

TEST(ServiceOrigins, ManifestOriginsThenBuiltInsOnce) {
  VirtualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}};
  EntryEnvironment env;
  env.endpoints = {"dl.vellmora.test", "vellmora.test", "app.vellmora.test"};
  env.clock = &clock;
  EntryCache cache;
  // Without a manifest, the first and third endpoints are the built-in origins; the second is not
  // offered.
  EXPECT_EQ(service_origins(cache, env),
            (std::vector<std::string>{"https://dl.vellmora.test", "https://app.vellmora.test"}));
  cache.envelope = Envelope{};
  // Filled in directly, without a real signature, because choosing origins works on a manifest
  // that has already been checked when it was loaded or stored.
  cache.manifest = Manifest{"vellmora-service-origins-v1", 1, kNow - 10, kNow + 10,
                            {"https://api2.vellmora.test", "https://dl.vellmora.test",
                             "https://api1.vellmora.test"}};
  // Manifest origins keep their order and come first. The dl host is in both lists and appears
  // once, at its manifest position, so only the app host is added at the end.
  EXPECT_EQ(service_origins(cache, env),
            (std::vector<std::string>{"https://api2.vellmora.test", "https://dl.vellmora.test",
                                      "https://api1.vellmora.test", "https://app.vellmora.test"}));
  clock.advance(std::chrono::seconds(10));  // now == expires_at
  // The two that remain are the built-in origins.
  EXPECT_EQ(service_origins(cache, env).size(), 2u) << "an expired manifest contributes nothing";

  std::vector<std::string> list{"a", "b", "a", "c"};
  // Both occurrences are removed, and the rest keep their order.
  remove_string(list, "a");
  EXPECT_EQ(list, (std::vector<std::string>{"b", "c"}));
}

}  // namespace
}  // namespace vellmora::service
