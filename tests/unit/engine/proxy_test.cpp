// The system proxy and its recovery record, against the in-memory Internet
// Settings: every initial state x a failure at every operation, crashes at
// every operation followed by a restore, and the restore's own table.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "engine/proxy.hpp"
#include "platform/internet_settings_fake.hpp"
#include "support_temp_dir.hpp"

namespace vellmora::engine {
namespace {

using platform::FakeInternetSettings;
using platform::RegistryValue;

// Widens plain ASCII to UTF-16 little-endian by following each character with a zero byte, then
// adds `nuls` two-byte terminators. "a" gives 61 00 00 00 by default and 61 00 with nuls = 0,
// which is how the tests build unterminated or over-terminated data. Text outside ASCII would come
// out wrong.
std::vector<std::uint8_t> utf16(std::string_view ascii, int nuls = 1) {
  std::vector<std::uint8_t> bytes;
  for (char c : ascii) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  for (int i = 0; i < nuls; ++i) {
    bytes.push_back(0);
    bytes.push_back(0);
  }
  return bytes;
}

RegistryValue sz(std::string_view text) { return {platform::kRegSz, utf16(text)}; }
// Lays the number out low byte first, so dword(1) is {1, 0, 0, 0}. The record checks below spell
// out these same four bytes in decimal.
RegistryValue dword(std::uint32_t n) {
  return {platform::kRegDword,
          {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
           static_cast<std::uint8_t>(n >> 24)}};
}

using Values = std::vector<std::pair<std::string, RegistryValue>>;

// The name goes into the failure messages, because one test body runs through a whole list of
// states.
struct InitialState {
  const char* name;
  Values values;
};

// Initial states a connect can take over from (none of them refuses).
std::vector<InitialState> initial_states() {
  // No state may hold an active proxy or script. The odd state passes because a ProxyEnable stored
  // as text does not count as switched on and an AutoConfigURL of two NULs counts as empty. Its
  // other values check that types and bytes come back unchanged, including a missing or doubled
  // terminator. "User Agent" stands for a neighbour that neither connect nor restore may touch.
  return {
      {"nothing set", {}},
      {"typical manual proxy switched off",
       {{"ProxyOverride", sz("*.corp;<local>")},
        {"ProxyEnable", dword(0)},
        {"AutoDetect", dword(1)},
        {"ProxyServer", sz("10.0.0.1:8080")},
        {"User Agent", sz("keep me")}}},
      {"odd types and bytes",
       {{"ProxyOverride", {platform::kRegExpandSz, utf16("%HOST%;localhost", 2)}},
        {"ProxyEnable", sz("1")},
        {"AutoConfigURL", {platform::kRegSz, {0, 0, 0, 0}}},
        {"AutoDetect", {platform::kRegBinary, {1, 2, 3}}},
        {"ProxyServer", {platform::kRegExpandSz, utf16("http=x:1", 0)}}}},
      {"loopback entries already there",
       {{"proxyoverride", sz("LOCALHOST; 127.0.0.1;")},
        {"ProxyEnable", dword(0)},
        {"AutoDetect", dword(0)}}},
      {"only AutoDetect", {{"AutoDetect", dword(1)}}},
  };
}

// GoogleTest builds a new fixture for each test, so folder and settings start empty there. Inside
// a test's loops nothing is rebuilt: `seed` resets the settings but leaves the record on disk, so
// an iteration has to end with the record gone or the next connect will first restore from it.
class ProxyTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  FakeInternetSettings settings;

  std::filesystem::path record() const { return dir.path() / "proxy-recovery.json"; }
  bool record_exists() const { return std::filesystem::exists(record()); }
  std::string record_text() const {
    std::ifstream in(record(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Puts text straight into the record's place, past the engine's own writer, so that damaged and
  // hand-made records can be tried.
  void write_record(const std::string& text) const {
    std::ofstream out(record(), std::ios::binary);
    out << text;
  }
  // Replaces the values and clears the log, the operation count and any injected failure. Set
  // `fail_operation` or `crash_operation` after this call, or they are lost.
  void seed(const Values& values) {
    settings.values = values;
    settings.reset_script();
  }
  // Every value compared by name (case-insensitively), type and bytes.
  void expect_values(const Values& want, const std::string& context) const {
    // The size check catches values left behind that the caller did not expect; the loop below
    // looks only for the wanted ones. Order is not compared, since a value that was deleted and
    // set again may sit elsewhere in the list.
    EXPECT_EQ(settings.values.size(), want.size()) << context;
    for (const auto& [name, value] : want) {
      auto got = settings.get(name);
      // An ASSERT in a helper returns from the helper alone, so the calling test goes on after a
      // missing value.
      ASSERT_TRUE(got.has_value()) << context << ": " << name << " missing";
      EXPECT_EQ(got->type, value.type) << context << ": " << name;
      EXPECT_EQ(got->bytes, value.bytes) << context << ": " << name;
    }
  }
};

constexpr std::uint16_t kPort = 50123;

TEST_F(ProxyTest, RecordFormatIsExact) {
  // With one value present, the record shows both forms: a captured value as bytes and type, and
  // an absent one as null, which the restore turns into a delete.
  seed({{"AutoDetect", dword(1)}});
  ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
  // The comparison is on the exact text, so member order and the lack of spaces are part of the
  // format. A record left by one run has to be readable by the next.
  EXPECT_EQ(record_text(),
            R"({"port":50123,"original":{"AutoConfigURL":null,"AutoDetect":{"bytes":[1,0,0,0],"type":4},)"
            R"("ProxyEnable":null,"ProxyOverride":null,"ProxyServer":null}})");
  EXPECT_EQ(settings.get("ProxyServer"), sz("127.0.0.1:50123"));
  EXPECT_EQ(settings.get("ProxyOverride"), sz("localhost;127.0.0.1;::1;[::1]"));
  EXPECT_EQ(settings.get("AutoDetect"), dword(0));
  EXPECT_EQ(settings.get("ProxyEnable"), dword(1));
  // The order carries the recovery rules. Reads end before the first write, ProxyServer is written
  // first because it is the mark by which a restore knows the settings as ours, and ProxyEnable
  // comes last so the proxy is not switched on before its address and exceptions are in place.
  // Counting everything but "close" and "announce" gives the operation numbers used below: 1 open,
  // 2-3 refusal reads, 4-8 capture reads, 9 open, 10-13 writes.
  EXPECT_EQ(settings.log, (std::vector<std::string>{
                              "open", "query ProxyEnable", "query AutoConfigURL", "query ProxyOverride",
                              "query ProxyEnable", "query AutoConfigURL", "query AutoDetect", "query ProxyServer",
                              "close", "open", "set ProxyServer", "set ProxyOverride", "set AutoDetect",
                              "set ProxyEnable", "announce 39", "announce 37", "close"}));

  // Disconnect: the written values go again, AutoDetect comes back.
  settings.reset_script();
  ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
  expect_values({{"AutoDetect", dword(1)}}, "after restore");
  EXPECT_FALSE(record_exists());
  // ProxyServer is read first to decide whether the settings are still ours, and put back last. A
  // restore cut short before that last step therefore still finds our address and can be repeated
  // from the start. In the same count, 4 deletes ProxyOverride, 7 sets AutoDetect and 8 deletes
  // ProxyServer.
  EXPECT_EQ(settings.log, (std::vector<std::string>{"open", "query ProxyServer", "query ProxyOverride",
                                                    "delete ProxyOverride", "delete ProxyEnable",
                                                    "delete AutoConfigURL", "set AutoDetect", "delete ProxyServer",
                                                    "announce 39", "announce 37", "close"}));
}

// What a failure injected at one operation must end in. The message depends
// only on the operation that failed.
std::string expected_message(const std::string& failed_operation) {
  // Covers both opens of a connect, the one before the reads and the one before the writes; they
  // share one message.
  if (failed_operation == "open") return "无法读取 Windows 代理设置";
  if (failed_operation.starts_with("query")) return "无法读取 Windows 代理设置";
  if (failed_operation == "set ProxyServer") return "无法设置代理地址";
  if (failed_operation == "set ProxyOverride") return "无法设置本地代理例外";
  if (failed_operation == "set AutoDetect") return "无法关闭自动代理检测";
  if (failed_operation == "set ProxyEnable") return "无法启用系统代理";
  // No engine message equals this, so a failure at an operation not listed here makes the
  // comparison in the caller fail.
  return "?";
}

TEST_F(ProxyTest, FailureAtEveryOperationEndsConnectedOrUntouched) {
  for (const auto& state : initial_states()) {
    // A clean run tells how many operations there are.
    seed(state.values);
    ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings)) << state.name;
    // Taken before the restore below, which runs without a reset and keeps adding to the same
    // counter.
    const int operations = settings.operations;
    const Values connected = settings.values;
    // The restore deletes the record, so its text has to be read while still connected.
    const std::string connected_record = record_text();
    ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << state.name;
    expect_values(state.values, std::string(state.name) + ": clean restore");

    for (int k = 1; k <= operations; ++k) {
      const std::string context = std::string(state.name) + ", failure at operation " + std::to_string(k);
      seed(state.values);
      // Just operation k fails and later ones work again, so a connect that had already written
      // something is able to undo it. `crash_operation` differs: from k on nothing succeeds, the
      // undo included.
      settings.fail_operation = k;
      auto result = set_system_proxy(dir.path(), kPort, settings);
      // The fake marks the failed entry in its log. Cutting the seven characters of " failed"
      // turns "set ProxyServer failed" into "set ProxyServer", the form `expected_message` takes.
      std::string failed;
      for (const auto& entry : settings.log)
        if (entry.ends_with(" failed")) failed = entry.substr(0, entry.size() - 7);
      // Without this, an injection that hit nothing would pass as a successful connect.
      ASSERT_FALSE(failed.empty()) << context;

      // A capture read that fails stops the connect before anything is
      // written (recording the value as absent would delete it later).
      // The refusal test's reads do not count: a value that cannot be read
      // does not refuse, and the capture reads it again.
      const bool refusal_read = k == 2 || k == 3;
      if (refusal_read) {
        // The connect has to end exactly like the clean run, record included, because the later
        // capture read of the same value succeeded. Operation 5 reads ProxyEnable again, and a
        // failure there does stop the connect.
        EXPECT_TRUE(result) << context;
        expect_values(connected, context);
        EXPECT_EQ(record_text(), connected_record) << context;
        settings.reset_script();
        ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << context;
        expect_values(state.values, context + ", restored");
        continue;
      }
      ASSERT_FALSE(result) << context;
      EXPECT_EQ(result.error(), expected_message(failed)) << context << " (" << failed << ")";
      // For a late failure this checks the undo. At operation 12, for example, ProxyServer and
      // ProxyOverride already hold our values and both must be back. The record goes only because
      // that undo succeeded.
      expect_values(state.values, context);
      EXPECT_FALSE(record_exists()) << context;
    }
  }
}

// Each point is tried in two steps: the run that dies, then a reset that stands for a new process,
// then a restore with working settings. The folder carries over between them, as the disk would.
TEST_F(ProxyTest, RestoreAfterACrashAtAnyOperationBringsEveryValueBack) {
  for (const auto& state : initial_states()) {
    seed(state.values);
    ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
    // Read before the reset so that connect and restore are counted apart and each loop covers its
    // own range.
    const int connect_operations = settings.operations;
    settings.reset_script();
    ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
    const int restore_operations = settings.operations;

    // Crash during the connect: nothing after operation k happens.
    for (int k = 1; k <= connect_operations; ++k) {
      const std::string context = std::string(state.name) + ", connect dies at operation " + std::to_string(k);
      seed(state.values);
      // A low k dies before a record is written and the following restore has nothing to do. A
      // crash at the first write leaves ProxyServer as the user had it. From operation 11 on our
      // address is in place and the restore has real work.
      settings.crash_operation = k;
      (void)set_system_proxy(dir.path(), kPort, settings);
      settings.reset_script();
      ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << context;
      expect_values(state.values, context);
      EXPECT_FALSE(record_exists()) << context;
    }

    // Crash during the disconnect's restore, then the next start restores.
    for (int k = 1; k <= restore_operations; ++k) {
      const std::string context = std::string(state.name) + ", restore dies at operation " + std::to_string(k);
      seed(state.values);
      ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings)) << context;
      settings.reset_script();
      settings.crash_operation = k;
      // A restore that could not finish must say so and keep its record; the next start has no
      // other source for the original values.
      EXPECT_FALSE(restore_system_proxy(dir.path(), settings)) << context;
      EXPECT_TRUE(record_exists()) << context;
      settings.reset_script();
      ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << context;
      expect_values(state.values, context);
      EXPECT_FALSE(record_exists()) << context;
    }
  }
}

TEST_F(ProxyTest, FailedWriteWhoseRestoreFailsKeepsTheRecord) {
  seed({{"ProxyServer", sz("10.0.0.1:8080")}, {"ProxyEnable", dword(0)}});
  // open, 2 refusal reads, 5 captures, open, set ProxyServer, set ProxyOverride = 11
  settings.crash_operation = 11;
  auto result = set_system_proxy(dir.path(), kPort, settings);
  ASSERT_FALSE(result);
  // The message joins two parts: the step that failed, as in a plain failure, and the notice that
  // recovery is still pending.
  EXPECT_EQ(result.error(), "无法设置本地代理例外；代理恢复未完成，请重启维尔莫拉修复");
  EXPECT_TRUE(record_exists());
  EXPECT_EQ(settings.get("ProxyServer"), sz("127.0.0.1:50123"));
}

// ProxyServer is the first write, so a failure there means nothing has changed. No undo runs, and
// other programs are not told of a change that did not happen.
TEST_F(ProxyTest, ProxyServerWriteFailureOnlyRemovesTheRecord) {
  const Values before = {{"ProxyServer", sz("10.0.0.1:8080")}, {"ProxyOverride", sz("a")}};
  seed(before);
  settings.fail_operation = 10;  // set ProxyServer
  auto result = set_system_proxy(dir.path(), kPort, settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法设置代理地址");
  expect_values(before, "server write failed");
  EXPECT_FALSE(record_exists());
  for (const auto& entry : settings.log) EXPECT_FALSE(entry.starts_with("announce")) << entry;
}

TEST_F(ProxyTest, RefusesWhileAnotherProxyOrScriptIsActive) {
  // ProxyEnable counts as on when it has a DWORD type, in either byte order, is four bytes long
  // and is not zero; the big-endian row holds its 1 in the last byte. AutoConfigURL counts when it
  // has a text type and something remains besides NULs, so an unterminated "x" is enough. Other
  // types and lengths do not refuse, even where the bytes look like a set value.
  struct Case {
    const char* name;
    Values values;
    bool refused;
  } cases[] = {
      {"ProxyEnable DWORD 1", {{"ProxyEnable", dword(1)}}, true},
      {"ProxyEnable big-endian 1", {{"ProxyEnable", {platform::kRegDwordBigEndian, {0, 0, 0, 1}}}}, true},
      {"ProxyEnable DWORD 0", {{"ProxyEnable", dword(0)}}, false},
      {"ProxyEnable as text", {{"ProxyEnable", sz("1")}}, false},
      {"ProxyEnable 3 bytes", {{"ProxyEnable", {platform::kRegDword, {1, 0, 0}}}}, false},
      {"AutoConfigURL address", {{"AutoConfigURL", sz("http://wpad/proxy.pac")}}, true},
      {"AutoConfigURL expand text", {{"AutoConfigURL", {platform::kRegExpandSz, utf16("x", 0)}}}, true},
      {"AutoConfigURL only NULs", {{"AutoConfigURL", {platform::kRegSz, {0, 0, 0, 0}}}}, false},
      {"AutoConfigURL binary", {{"AutoConfigURL", {platform::kRegBinary, {65, 0}}}}, false},
  };
  for (const auto& c : cases) {
    seed(c.values);
    auto result = set_system_proxy(dir.path(), kPort, settings);
    // A refusal comes before the record is written, so there is nothing to clean up. The accepted
    // rows go through a full connect and restore, which shows that odd data is not tidied on the
    // way.
    if (c.refused) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), "请先关闭其他系统代理或自动代理，再连接维尔莫拉") << c.name;
      expect_values(c.values, c.name);
      EXPECT_FALSE(record_exists()) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
      settings.reset_script();
      ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << c.name;
      expect_values(c.values, c.name);
    }
  }
}

TEST_F(ProxyTest, UnreadableExceptionListRefusesBeforeAnyChange) {
  // The connect appends to this text, so it must be able to read it: type REG_SZ or REG_EXPAND_SZ,
  // an even byte count, NULs only at the end and valid UTF-16. The first row has good text bytes
  // and fails on its type alone. In the last, 00 D8 is the high surrogate D800, followed by a
  // plain "a" instead of its low half.
  const RegistryValue bad[] = {
      {platform::kRegBinary, utf16("a")},
      {platform::kRegSz, {0x61, 0x00, 0x62}},                    // odd count
      {platform::kRegSz, {0x61, 0x00, 0x00, 0x00, 0x62, 0x00}},  // inner NUL
      {platform::kRegSz, {0x00, 0xD8, 0x61, 0x00}},              // lone surrogate
  };
  for (const auto& value : bad) {
    seed({{"ProxyOverride", value}});
    auto result = set_system_proxy(dir.path(), kPort, settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Windows 代理例外格式无效，请先在系统代理设置中修复");
    EXPECT_FALSE(record_exists());
    expect_values({{"ProxyOverride", value}}, "bad override");
  }
}

// Shows that the record comes before the first change. If the settings were written first, a full
// or locked disk would leave our proxy on with no way back.
TEST_F(ProxyTest, RecordWriteFailureChangesNothing) {
  // The temporary file cannot be created where a non-empty folder stands.
  std::filesystem::create_directories(dir.path() / "proxy-recovery.tmp" / "x");
  const Values before = {{"ProxyServer", sz("10.0.0.1:8080")}};
  seed(before);
  auto result = set_system_proxy(dir.path(), kPort, settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法写入应用数据");
  expect_values(before, "record not written");
}

TEST_F(ProxyTest, LeftoverRecordIsSettledBeforeTheNewCapture) {
  const Values user = {{"ProxyServer", sz("10.0.0.1:8080")}, {"AutoDetect", dword(1)}};
  seed(user);
  ASSERT_TRUE(set_system_proxy(dir.path(), 40000, settings));
  // Crash while connected: the record stays. The next connect starts over.
  settings.reset_script();
  ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
  const auto record = boost::json::parse(record_text());
  EXPECT_EQ(record.at("port"), 50123);
  EXPECT_EQ(boost::json::serialize(record.at("original").at("ProxyServer").at("bytes")),
            "[49,0,48,0,46,0,48,0,46,0,48,0,46,0,49,0,58,0,56,0,48,0,56,0,48,0,0,0]");
  settings.reset_script();
  ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
  expect_values(user, "after two connects");
}

// Without a record the restore succeeds and does not even open the settings, so it can run at
// every start.
TEST_F(ProxyTest, NoRecordMeansNoAccess) {
  ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
  EXPECT_TRUE(settings.log.empty());
}

// The restore's own outcomes, each from a record and settings prepared by
// hand.
TEST_F(ProxyTest, RestoreTable) {
  const std::string ours = "127.0.0.1:50123";
  // Leaves out the surrounding braces so that rows can place it inside "original". Null says the
  // value did not exist at capture time and must be deleted, whereas a member that is left out
  // says nothing and the value stays as it is.
  const std::string five_nulls = R"("AutoConfigURL":null,"AutoDetect":null,"ProxyEnable":null,"ProxyOverride":null,"ProxyServer":null)";
  struct Case {
    const char* name;
    std::string record;
    Values before;
    // Empty means the restore must succeed, which includes leaving settings alone that are no
    // longer ours.
    std::optional<std::string> message;
    // In these rows it goes with `message`: a restore that reports an error keeps its record, and
    // one that succeeds removes it.
    bool record_kept;
    Values after;
  };
  // What a connect leaves when nothing was set before. The rows with a damaged record use it to
  // show that even settings that are clearly ours stay untouched when the originals cannot be
  // read.
  const Values connected_plain = {{"ProxyServer", sz(ours)},
                                  {"ProxyOverride", sz("localhost;127.0.0.1;::1;[::1]")},
                                  {"AutoDetect", dword(0)},
                                  {"ProxyEnable", dword(1)}};
  // Builds a record whose ProxyServer is the given text with one terminator, as decimal bytes: "h"
  // becomes 104,0,0,0. The other four values are null.
  auto record_with_server = [](std::string_view server) {
    std::string bytes;
    for (std::uint8_t b : utf16(server)) bytes += (bytes.empty() ? "" : ",") + std::to_string(b);
    return R"({"port":50123,"original":{"AutoConfigURL":null,"AutoDetect":null,"ProxyEnable":null,)"
           R"("ProxyOverride":null,"ProxyServer":{"bytes":[)" +
           bytes + R"(],"type":1}}})";
  };
  const std::vector<Case> cases = {
      {"not JSON", "{", connected_plain, "代理恢复记录损坏", true, connected_plain},
      {"original not an object", R"({"port":50123,"original":[]})", connected_plain,
       "代理恢复记录损坏", true, connected_plain},
      {"user pointed the proxy elsewhere",
       R"({"port":50123,"original":{)" + five_nulls + "}}",
       {{"ProxyServer", sz("10.9.9.9:1")}, {"ProxyEnable", dword(1)}},
       std::nullopt,
       false,
       {{"ProxyServer", sz("10.9.9.9:1")}, {"ProxyEnable", dword(1)}}},
      {"three-scheme form counts as ours",
       R"({"port":50123,"original":{)" + five_nulls + "}}",
       {{"ProxyServer", sz("http=127.0.0.1:50123;https=127.0.0.1:50123;socks=127.0.0.1:50123")}},
       std::nullopt,
       false,
       {}},
      // A store that keeps each protocol apart writes ProxyServer in steps:
      // a crash part-way leaves each protocol ours or the recorded one's.
      {"a connect cut short after one protocol",
       record_with_server("http=h.example:1;https=s.example:443;socks=:0"),
       {{"ProxyServer", sz("http=127.0.0.1:50123;https=s.example:443;socks=:0")},
        {"ProxyEnable", dword(1)}},
       std::nullopt,
       false,
       {{"ProxyServer", sz("http=h.example:1;https=s.example:443;socks=:0")}}},
      {"a restore cut short after one protocol",
       record_with_server("http=h.example:1;https=s.example:443;socks=:0"),
       {{"ProxyServer", sz("http=h.example:1;https=127.0.0.1:50123;socks=127.0.0.1:50123")}},
       std::nullopt,
       false,
       {{"ProxyServer", sz("http=h.example:1;https=s.example:443;socks=:0")}}},
      {"a protocol changed by the user since is theirs",
       record_with_server("http=h.example:1;https=s.example:443;socks=:0"),
       {{"ProxyServer", sz("http=127.0.0.1:50123;https=mine.example:8;socks=:0")}},
       std::nullopt,
       false,
       {{"ProxyServer", sz("http=127.0.0.1:50123;https=mine.example:8;socks=:0")}}},
      {"the user's own servers alone are theirs",
       record_with_server("http=h.example:1;https=s.example:443;socks=:0"),
       {{"ProxyServer", sz("http=h.example:1;https=s.example:443;socks=:0")},
        {"ProxyEnable", dword(1)}},
       std::nullopt,
       false,
       {{"ProxyServer", sz("http=h.example:1;https=s.example:443;socks=:0")},
        {"ProxyEnable", dword(1)}}},
      {"user edited the exceptions while connected",
       R"({"port":50123,"original":{)" + five_nulls + "}}",
       {{"ProxyServer", sz(ours)}, {"ProxyOverride", sz("mine")}, {"ProxyEnable", dword(1)}},
       std::nullopt,
       false,
       {{"ProxyOverride", sz("mine")}}},
      {"no ProxyServer member keeps ours",
       R"({"port":50123,"original":{"ProxyEnable":null}})",
       {{"ProxyServer", sz(ours)}, {"ProxyEnable", dword(1)}},
       std::nullopt,
       false,
       {{"ProxyServer", sz(ours)}}},
      {"REG_MULTI_SZ ProxyEnable goes back as it was",
       R"({"port":50123,"original":{"AutoConfigURL":null,"AutoDetect":null,"ProxyEnable":{"bytes":[49,0,0,0],"type":7},"ProxyOverride":{"bytes":[97,0],"type":1},"ProxyServer":null}})",
       {{"ProxyServer", sz(ours)}, {"ProxyOverride", sz("a;localhost;127.0.0.1;::1;[::1]")}},
       std::nullopt,
       false,
       {{"ProxyOverride", {platform::kRegSz, {97, 0}}},
        {"ProxyEnable", {platform::kRegMultiSz, {49, 0, 0, 0}}}}},
      {"a type above 11 is refused after the exceptions went back",
       R"({"port":50123,"original":{"AutoConfigURL":null,"AutoDetect":null,"ProxyEnable":{"bytes":[0,0,0,0],"type":12},"ProxyOverride":{"bytes":[97,0],"type":1},"ProxyServer":null}})",
       {{"ProxyServer", sz(ours)}, {"ProxyOverride", sz("a;localhost;127.0.0.1;::1;[::1]")}},
       "代理恢复记录类型不支持",
       true,
       {{"ProxyServer", sz(ours)}, {"ProxyOverride", {platform::kRegSz, {97, 0}}}}},
      {"bytes checked before type",
       R"({"port":50123,"original":{"ProxyEnable":{"bytes":[256],"type":99}}})",
       {{"ProxyServer", sz(ours)}},
       "代理恢复记录无效",
       true,
       {{"ProxyServer", sz(ours)}}},
      {"saved exception list malformed",
       R"({"port":50123,"original":{"ProxyOverride":{"bytes":[97],"type":1}}})",
       {{"ProxyServer", sz(ours)}},
       "Windows 代理例外格式无效，请先在系统代理设置中修复",
       true,
       {{"ProxyServer", sz(ours)}}},
      {"REG_QWORD goes back",
       R"({"port":50123,"original":{"ProxyServer":{"bytes":[1,2,3,4,5,6,7,8],"type":11}}})",
       {{"ProxyServer", sz(ours)}},
       std::nullopt,
       false,
       {{"ProxyServer", {platform::kRegQword, {1, 2, 3, 4, 5, 6, 7, 8}}}}},
      {"REG_NONE without data goes back",
       R"({"port":50123,"original":{"AutoDetect":{"type":0,"bytes":[]}}})",
       {{"ProxyServer", sz(ours)}, {"AutoDetect", dword(0)}},
       std::nullopt,
       false,
       {{"ProxyServer", sz(ours)}, {"AutoDetect", {platform::kRegNone, {}}}}},
      {"type 12 with good bytes is refused",
       R"({"port":50123,"original":{"ProxyServer":{"bytes":[1,0,0,0],"type":12}}})",
       {{"ProxyServer", sz(ours)}},
       "代理恢复记录类型不支持",
       true,
       {{"ProxyServer", sz(ours)}}},
      {"a negative type is refused",
       R"({"port":50123,"original":{"ProxyServer":{"bytes":[1,0,0,0],"type":-1}}})",
       {{"ProxyServer", sz(ours)}},
       "代理恢复记录类型不支持",
       true,
       {{"ProxyServer", sz(ours)}}},
  };
  // The rows with bad members fix the order of checks. The saved exception list is parsed before
  // any write, so a malformed one changes nothing. ProxyOverride goes back ahead of ProxyEnable,
  // so a type 12 there is found with the exceptions already restored. Within a member, bytes are
  // checked before the type: [256] with type 99 gives the message for invalid data and not the one
  // for the type. Types 0 to 11 are accepted.
  for (const auto& c : cases) {
    seed(c.before);
    write_record(c.record);
    auto result = restore_system_proxy(dir.path(), settings);
    if (c.message) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.message) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name << ": " << (result ? "" : result.error());
    }
    EXPECT_EQ(record_exists(), c.record_kept) << c.name;
    expect_values(c.after, c.name);
    // Rows that keep their record would otherwise leave it for the next one. Removing a file that
    // is already gone is no error.
    std::filesystem::remove(record());
  }
}

// Data of the given type that a connect does not refuse: a DWORD
// ProxyEnable must read as 0 and a text AutoConfigURL must be empty.
RegistryValue unusual(std::string_view name, std::uint32_t type) {
  const bool dword_type = type == platform::kRegDword || type == platform::kRegDwordBigEndian;
  const bool text_type =
      type == platform::kRegSz || type == platform::kRegExpandSz || type == platform::kRegMultiSz;
  // Four zero bytes read as 0 in either byte order; anything else would refuse the connect as an
  // active proxy.
  if (name == "ProxyEnable" && dword_type) return {type, {0, 0, 0, 0}};
  if (name == "AutoConfigURL" && text_type) return {type, {0, 0, 0, 0}};
  // The text is well formed for every type, so a refusal comes from the type alone. The expandable
  // form gets a second terminator, which has to survive the round trip as well.
  if (name == "ProxyOverride") return {type, utf16("*.lan", type == platform::kRegExpandSz ? 2 : 1)};
  switch (type) {
    // A value that exists with no data must be recorded as an empty byte list, apart from null,
    // which would delete it.
    case platform::kRegNone: return {type, {}};
    case platform::kRegQword: return {type, {1, 0, 0, 0, 0, 0, 0, 0}};
    case platform::kRegDword:
    case platform::kRegDwordBigEndian: return {type, {0, 0, 0, 1}};
    // The doubled terminator would be lost if text were read and written again instead of being
    // kept as bytes. The three bytes for the remaining types are an odd count and cannot pass as
    // UTF-16.
    default: return {type, text_type ? utf16("10.1.1.1:1", 2) : std::vector<std::uint8_t>{0xFE, 0x00, 0x7F}};
  }
}

// Runs each type from 0 to 11 through each of the five values, first with a clean disconnect and
// then with a crash at each operation of connect and restore.
TEST_F(ProxyTest, EveryRecordableTypeGoesBackAfterDisconnectAndCrashes) {
  const std::vector<std::string> names = {"ProxyOverride", "ProxyEnable", "AutoConfigURL", "AutoDetect",
                                          "ProxyServer"};
  for (std::uint32_t type = 0; type <= 11; ++type) {
    for (const std::string& name : names) {
      const std::string context = name + " of type " + std::to_string(type);
      // The exception list must be a clean text to be taken over at all.
      const bool refused = name == "ProxyOverride" && type != platform::kRegSz && type != platform::kRegExpandSz;
      const Values state = {{name, unusual(name, type)}, {"ProxyServer", sz("10.0.0.1:8080")}};
      // When ProxyServer is the value under test, the pair above names it twice, so just the first
      // entry is kept. In both forms initial[0] is the value under test, which the record check
      // below relies on.
      const Values initial = name == "ProxyServer" ? Values{state[0]} : state;

      seed(initial);
      auto connected = set_system_proxy(dir.path(), kPort, settings);
      if (refused) {
        ASSERT_FALSE(connected) << context;
        EXPECT_EQ(connected.error(), "Windows 代理例外格式无效，请先在系统代理设置中修复") << context;
        expect_values(initial, context + ", refused");
        EXPECT_FALSE(record_exists()) << context;
        continue;
      }
      // The text after an assertion is evaluated only when it fails, so error() is not called on a
      // successful result.
      ASSERT_TRUE(connected) << context << ": " << connected.error();
      // Builds the fragment the record must contain, with bytes ahead of type. AutoDetect of type
      // 4 gives "AutoDetect":{"bytes":[0,0,0,1],"type":4}.
      std::string saved = "\"" + name + "\":{\"bytes\":[";
      for (std::size_t i = 0; i < initial[0].second.bytes.size(); ++i)
        saved += (i ? "," : "") + std::to_string(initial[0].second.bytes[i]);
      saved += "],\"type\":" + std::to_string(type) + "}";
      EXPECT_NE(record_text().find(saved), std::string::npos) << context << ": " << record_text();
      settings.reset_script();
      ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << context;
      expect_values(initial, context + ", disconnected");
      EXPECT_FALSE(record_exists()) << context;

      // A crash anywhere in the connect or in the disconnect's restore, then
      // the start-up restore.
      seed(initial);
      ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
      const int connect_operations = settings.operations;
      settings.reset_script();
      ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
      const int restore_operations = settings.operations;
      // One range covers both phases. If the connect has 13 operations, k = 13 dies at its last
      // write and k = 14 connects cleanly and dies at the restore's first operation.
      for (int k = 1; k <= connect_operations + restore_operations; ++k) {
        const std::string crash = context + ", crash at operation " + std::to_string(k);
        seed(initial);
        if (k <= connect_operations) {
          settings.crash_operation = k;
          (void)set_system_proxy(dir.path(), kPort, settings);
        } else {
          ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings)) << crash;
          // Starts the count again so that the crash number is relative to the restore and not to
          // the connect before it.
          settings.reset_script();
          settings.crash_operation = k - connect_operations;
          EXPECT_FALSE(restore_system_proxy(dir.path(), settings)) << crash;
        }
        settings.reset_script();
        auto restored = restore_system_proxy(dir.path(), settings);
        ASSERT_TRUE(restored) << crash << ": " << restored.error();
        expect_values(initial, crash);
        EXPECT_FALSE(record_exists()) << crash;
      }
    }
  }
}

TEST_F(ProxyTest, RestoreNotifiesOnlyWhenItWroteValues) {
  seed({{"ProxyServer", sz("10.9.9.9:1")}});
  // The null would delete ProxyServer if the settings were ours. The address differs, so the
  // record is settled with one read, no write and no notification.
  write_record(R"({"port":50123,"original":{"ProxyServer":null}})");
  ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
  EXPECT_EQ(settings.log, (std::vector<std::string>{"open", "query ProxyServer", "close"}));
}

// Each failure must leave enough for a second attempt to succeed. At operation 7 the exceptions,
// ProxyEnable and AutoConfigURL have already been deleted, so the repeat also shows that deleting
// an absent value is no error.
TEST_F(ProxyTest, RestoreOperationFailuresKeepTheRecord) {
  // The numbers follow the restore log in `RecordFormatIsExact`. At 3 the current exceptions
  // cannot be read, so it is unknown whether the user edited them, and the restore stops before
  // its first write instead of guessing.
  struct Case {
    int operation;
    const char* message;
  } cases[] = {
      {1, "无法读取 Windows 代理设置"},
      {2, "无法读取 Windows 代理设置"},  // ProxyServer unreadable: not "elsewhere"
      {3, "无法读取 Windows 代理例外，恢复记录已保留"},
      {4, "无法恢复 Windows 代理"},  // delete ProxyOverride
      {7, "无法恢复 Windows 代理"},  // set AutoDetect
  };
  for (const auto& c : cases) {
    seed({{"AutoDetect", dword(1)}});
    ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
    settings.reset_script();
    settings.fail_operation = c.operation;
    auto result = restore_system_proxy(dir.path(), settings);
    ASSERT_FALSE(result) << c.operation;
    EXPECT_EQ(result.error(), c.message) << c.operation;
    EXPECT_TRUE(record_exists()) << c.operation;
    settings.reset_script();
    ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
    expect_values({{"AutoDetect", dword(1)}}, c.message);
  }
}

TEST_F(ProxyTest, UnreadableRecordIsKept) {
  std::filesystem::create_directories(record() / "x");
  // A folder stands where the record should be, so something exists but cannot be read. That must
  // not pass for "no record", which would report success and let a connect capture our own values
  // as the user's.
  auto result = restore_system_proxy(dir.path(), settings);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "无法读取代理恢复记录");
  EXPECT_TRUE(settings.log.empty());
}

// Produces a value in the record's own form, bytes before type. The members keep their order when
// serialized, which the exact text comparison below depends on.
boost::json::value saved_text(std::string_view text, int type = 1) {
  boost::json::array bytes;
  for (auto b : utf16(text)) bytes.emplace_back(b);
  return boost::json::object{{"bytes", bytes}, {"type", type}};
}

// A session with two stores (the companion of the first): one record,
// both set, both put back, a kill anywhere in between.
class TwoStoresTest : public ProxyTest {
 protected:
  // The base fixture's settings under another name, so `seed`, `expect_values` and `record` keep
  // working and the engine is handed the first store alone.
  FakeInternetSettings& first = settings;
  FakeInternetSettings second;

  void SetUp() override {
    // Links the stores both ways: the engine reaches the second through the first, and the
    // second's operations are counted and logged in the first, with the prefix "second: ". A
    // single failure or crash number can thus fall in either store.
    first.second = &second;
    second.counts_with = &first;
    // These names appear in the error texts, where the user has to tell the two stores apart.
    first.shown_name = "KDE 代理设置";
    second.shown_name = "GNOME 代理设置";
  }
  void seed_both(const Values& a, const Values& b) {
    seed(a);
    // Just the values are replaced. The second store's operations run on the first one's counter,
    // which `seed` has already reset.
    second.values = b;
  }
  void expect_both(const Values& a, const Values& b, const std::string& context) const {
    expect_values(a, context + " (first store)");
    // Compares the whole list, so order matters here. `kSecondOriginal` already holds the four
    // values a connect writes, so putting it back needs no value added or removed.
    EXPECT_EQ(second.values, b) << context << " (second store)";
  }
};

// ProxyEnable is 0 so that the connect is not refused. The server list names three protocols with
// two of them empty, a form that must come back as it was.
const Values kSecondOriginal = {{"ProxyEnable", dword(0)},
                                {"AutoDetect", dword(1)},
                                {"ProxyServer", sz("http=10.0.0.1:3128;https=;socks=")},
                                {"ProxyOverride", sz("*.corp")}};

TEST_F(TwoStoresTest, OneRecordHoldsBothOriginalsAndDisconnectPutsBothBack) {
  seed_both({{"AutoDetect", dword(1)}}, kSecondOriginal);
  ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
  // The first store's part is what a record of that store alone has always
  // been; the second original follows it.
  EXPECT_EQ(record_text(),
            R"({"port":50123,"original":{"AutoConfigURL":null,"AutoDetect":{"bytes":[1,0,0,0],"type":4},)"
            R"("ProxyEnable":null,"ProxyOverride":null,"ProxyServer":null},"second_original":{)"
            R"("AutoConfigURL":null,"AutoDetect":{"bytes":[1,0,0,0],"type":4},)"
            R"("ProxyEnable":{"bytes":[0,0,0,0],"type":4},"ProxyOverride":)" +
                boost::json::serialize(saved_text("*.corp")) + R"(,"ProxyServer":)" +
                boost::json::serialize(saved_text("http=10.0.0.1:3128;https=;socks=")) + "}}");
  for (FakeInternetSettings* store : {&first, &second}) {
    EXPECT_EQ(store->get("ProxyServer"), sz("127.0.0.1:50123"));
    EXPECT_EQ(store->get("ProxyEnable"), dword(1));
    EXPECT_EQ(store->get("AutoDetect"), dword(0));
  }
  EXPECT_EQ(second.get("ProxyOverride"), sz("*.corp;localhost;127.0.0.1;::1;[::1]"));
  // Both are read before the record is written, the first written first.
  const auto& log = first.log;
  // Gives the position of an entry, or the log's size when it is absent. A missing left side
  // therefore fails EXPECT_LT, but a missing right side would pass.
  auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  EXPECT_LT(at("second: query ProxyServer"), at("set ProxyServer"));
  // The first store is written and announced before the second is touched. The line after this one
  // makes sure the second is announced too, which this comparison alone does not prove.
  EXPECT_LT(at("announce 37"), at("second: set ProxyServer"));
  EXPECT_NE(at("second: announce 37"), std::ssize(log));

  ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
  expect_both({{"AutoDetect", dword(1)}}, kSecondOriginal, "after disconnect");
  EXPECT_FALSE(record_exists());
}

TEST_F(TwoStoresTest, ARefusalInEitherStoreChangesNothingInBoth) {
  constexpr std::string_view kOther = "请先关闭其他系统代理或自动代理，再连接维尔莫拉";
  // Both stores are checked before the record or either store is written. In the last three rows
  // the first store alone would have accepted the connect, so a check made store by store would
  // leave it changed.
  struct Case {
    const char* name;
    Values first, second;
    std::string_view message;
  } cases[] = {
      {"the user's proxy on in the first", {{"ProxyEnable", dword(1)}}, kSecondOriginal, kOther},
      {"the user's proxy on in the second", {}, {{"ProxyEnable", dword(1)}}, kOther},
      {"a script in the second", {}, {{"AutoConfigURL", sz("http://wpad/p.pac")}}, kOther},
      {"the second's exceptions unreadable", {}, {{"ProxyOverride", {platform::kRegBinary, {1}}}},
       "Windows 代理例外格式无效，请先在系统代理设置中修复"},
  };
  for (const auto& c : cases) {
    seed_both(c.first, c.second);
    auto result = set_system_proxy(dir.path(), kPort, settings);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
    expect_both(c.first, c.second, c.name);
    EXPECT_FALSE(record_exists()) << c.name;
  }
}

TEST_F(TwoStoresTest, ACrashAnywhereInConnectOrRestoreIsSettledByTheNextRestore) {
  for (const auto& state : initial_states()) {
    seed_both(state.values, kSecondOriginal);
    ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
    // Counts the operations of both stores, so the loop also hits the gap between them, where the
    // first is fully connected and the second is still the user's. The restore must then put back
    // one and recognise the other as not ours.
    const int connect_operations = first.operations;
    first.reset_script();
    ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
    const int restore_operations = first.operations;

    for (int k = 1; k <= connect_operations; ++k) {
      const std::string context = std::string(state.name) + ", connect dies at operation " + std::to_string(k);
      seed_both(state.values, kSecondOriginal);
      first.crash_operation = k;
      (void)set_system_proxy(dir.path(), kPort, settings);
      first.reset_script();
      ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << context;
      expect_both(state.values, kSecondOriginal, context);
      EXPECT_FALSE(record_exists()) << context;
    }
    for (int k = 1; k <= restore_operations; ++k) {
      const std::string context = std::string(state.name) + ", restore dies at operation " + std::to_string(k);
      seed_both(state.values, kSecondOriginal);
      ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings)) << context;
      first.reset_script();
      // Dying between the stores leaves one restored and one still ours. The next run has to tell
      // them apart by their current ProxyServer, since the record does not say how far the last
      // one got.
      first.crash_operation = k;
      EXPECT_FALSE(restore_system_proxy(dir.path(), settings)) << context;
      EXPECT_TRUE(record_exists()) << context;
      first.reset_script();
      ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << context;
      expect_both(state.values, kSecondOriginal, context);
      EXPECT_FALSE(record_exists()) << context;
    }
  }
}

TEST_F(TwoStoresTest, ARestoreThatPutsBackOneNamesTheOtherAndKeepsTheRecord) {
  struct Case {
    const char* failing;  // the operation that fails, as logged
    std::string message;
  } cases[] = {
      // The store that failed is named as the rest of the sentence names both.
      {"second: set AutoDetect", "无法恢复 GNOME 代理设置；KDE 代理设置已恢复，GNOME 代理设置未恢复，恢复记录已保留"},
      {"set AutoDetect", "无法恢复 KDE 代理设置；GNOME 代理设置已恢复，KDE 代理设置未恢复，恢复记录已保留"},
  };
  for (const auto& c : cases) {
    seed_both({{"AutoDetect", dword(1)}}, kSecondOriginal);
    ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
    // Find the operation's number in a clean restore, then fail just it.
    first.reset_script();
    ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
    // A copy, because seeding again clears the first store's log.
    const auto log = first.log;
    seed_both({{"AutoDetect", dword(1)}}, kSecondOriginal);
    ASSERT_TRUE(set_system_proxy(dir.path(), kPort, settings));
    first.reset_script();
    int number = 0;
    for (const std::string& entry : log) {
      // Closing and announcing are logged but are not numbered as operations, so they are skipped.
      // By this count "set AutoDetect" is 7 in the single-store restore log.
      if (entry == "close" || entry == "second: close" || entry.find("announce") != std::string::npos) continue;
      ++number;
      if (entry == c.failing) break;
    }
    first.fail_operation = number;
    // A failure in one store does not stop the attempt on the other, whichever of them fails. The
    // record stays whole because one original is still needed.
    auto result = restore_system_proxy(dir.path(), settings);
    ASSERT_FALSE(result) << c.failing;
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(record_exists()) << c.failing;
    // The next attempt finds the one back pointing elsewhere and leaves it
    // alone: only the other is written.
    first.reset_script();
    ASSERT_TRUE(restore_system_proxy(dir.path(), settings)) << c.failing;
    expect_both({{"AutoDetect", dword(1)}}, kSecondOriginal, c.failing);
    EXPECT_FALSE(record_exists());
  }
}

TEST_F(TwoStoresTest, ARecordWithoutASecondOriginalRestoresTheFirstAndLeavesTheSecond) {
  // Written by a connect that knew only the first store: the second was
  // never changed, though it may point at the same port by the user's hand.
  seed_both({{"ProxyServer", sz("127.0.0.1:50123")}, {"ProxyEnable", dword(1)}},
            {{"ProxyServer", sz("127.0.0.1:50123")}});
  // The first store points at the recorded port and is ours. The second points there too, so its
  // address cannot decide; the missing "second_original" does.
  write_record(R"({"port":50123,"original":{"AutoConfigURL":null,"AutoDetect":{"bytes":[1,0,0,0],"type":4},)"
               R"("ProxyEnable":null,"ProxyOverride":null,"ProxyServer":null}})");
  ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
  expect_both({{"AutoDetect", dword(1)}}, {{"ProxyServer", sz("127.0.0.1:50123")}}, "old record");
  EXPECT_FALSE(record_exists());
  // The second store is not even read, which goes further than finding its values unchanged.
  for (const std::string& entry : first.log) EXPECT_FALSE(entry.starts_with("second:")) << entry;

  // A second original that is not an object is a broken record, kept.
  write_record(R"({"port":50123,"original":{},"second_original":[1]})");
  // "original" is a valid empty object here, so the failure can come only from the array in
  // "second_original".
  auto broken = restore_system_proxy(dir.path(), settings);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "代理恢复记录损坏");
  EXPECT_TRUE(record_exists());
}

// A session that no longer has the second store cannot reach it: the
// first is still settled, or no connect could ever pass its restore.
TEST_F(ProxyTest, ASecondOriginalWithoutASecondStoreSettlesTheFirst) {
  // This test uses the plain fixture, which links no second store. The saved second original is
  // given up together with the record once the first store is back.
  seed({{"ProxyServer", sz("127.0.0.1:50123")}, {"ProxyEnable", dword(1)}});
  write_record(R"({"port":50123,"original":{"AutoDetect":{"bytes":[1,0,0,0],"type":4},)"
               R"("ProxyEnable":null,"ProxyServer":null},"second_original":{"ProxyEnable":null}})");
  ASSERT_TRUE(restore_system_proxy(dir.path(), settings));
  expect_values({{"AutoDetect", dword(1)}}, "first store");
  EXPECT_FALSE(record_exists());
}

TEST(ProxyOverrideList, AppendsOnlyMissingLoopbackEntries) {
  struct Case {
    boost::json::value saved;
    std::string want;
  } cases[] = {
      {nullptr, "localhost;127.0.0.1;::1;[::1]"},
      {saved_text("*.corp;<local>"), "*.corp;<local>;localhost;127.0.0.1;::1;[::1]"},
      {saved_text("LOCALHOST; 127.0.0.1;"), "LOCALHOST; 127.0.0.1;::1;[::1]"},
      {saved_text("  a  ", 2), "  a  ;localhost;127.0.0.1;::1;[::1]"},
      {saved_text("[::1];::1;127.0.0.1;localhost"), "[::1];::1;127.0.0.1;localhost"},
  };
  for (const auto& c : cases) {
    auto list = proxy_override_list(boost::json::object{{"ProxyOverride", c.saved}});
    ASSERT_TRUE(list) << c.want;
    EXPECT_EQ(list->value_or("<none>"), c.want);
  }
  // With no ProxyOverride member the call succeeds but holds no list. This differs from null,
  // which yields the loopback entries.
  auto none = proxy_override_list(boost::json::object{});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(ProxyOverrideValue, RefusesAnythingButCleanText) {
  // Covers the value's form as well as its text: a type that is neither 1 nor 2, a type given as a
  // string, an odd byte count, a NUL between characters, 300 as a byte, no bytes at all, and
  // something that is not an object. All share one message, as the user's remedy is the same.
  const char* bad[] = {
      R"({"bytes":[97,0],"type":3})",   R"({"bytes":[97,0],"type":"1"})", R"({"bytes":[97],"type":1})",
      R"({"bytes":[97,0,0,0,98,0],"type":1})", R"({"bytes":[300,0],"type":1})", R"({"type":1})",
      R"("text")",
  };
  for (const char* text : bad) {
    auto result = parse_proxy_override_value(boost::json::parse(text));
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error(), "Windows 代理例外格式无效，请先在系统代理设置中修复") << text;
  }
  // Two terminators after "a" are both dropped, while a NUL with text after it is refused above.
  // The members also stand in the opposite order here, so lookup is by name.
  auto ok = parse_proxy_override_value(boost::json::parse(R"({"type":2,"bytes":[97,0,0,0,0,0]})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "a");
}

}  // namespace
}  // namespace vellmora::engine
