// Written forms: golden texts for the replies, the pretty routing file, and
// round trips through the readers.

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "records/readers.hpp"
#include "records/writers.hpp"

namespace vellmora {
namespace {

using records::JsonWriter;
// The largest unsigned 64-bit value, 18446744073709551615. It fits neither a signed 64-bit integer
// nor a double exactly, so a writer that went through either type would print other digits than
// the golden texts expect.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Whole texts are compared, so member order counts as well as content. Absent optional members are
// written as null and keep their place instead of being left out.
TEST(Writers, DefaultSnapshotIsGolden) {
  EXPECT_EQ(
      encode_app_snapshot(default_snapshot()),
      R"({"logged_in":false,"session_needs_unlock":false,"browser_login":null,"profile":null,)"
      R"("subscription":null,"synced_at":null,"sync_error":null,"connection":"disconnected",)"
      R"("connection_error":null,"version":"0.1.14","platform":"windows"})");
}

// Two ordering rules meet here. The snapshot's own members come out in a fixed order, while keys
// inside the profile and subscription values are sorted at each depth: name, email, Zeta, alpha
// becomes Zeta, alpha, email, name, and the nested b, a becomes a, b.
TEST(Writers, FullSnapshot) {
  AppSnapshot snapshot = default_snapshot();
  snapshot.logged_in = true;
  // The expiry starts out absent so that the golden text shows its null form; it is filled in
  // further down. The trailing space of the error text has to survive.
  snapshot.browser_login =
      BrowserLoginState{true, "waiting", std::nullopt, "无法打开浏览器，请访问 "};
  snapshot.profile = boost::json::parse(
      R"({"name":"张三","email":"a@b.example","Zeta":1,"alpha":[{"b":1,"a":2}]})");
  snapshot.subscription =
      boost::json::parse(R"({"status":"active","traffic":{"used":5,"total":1.5}})");
  snapshot.synced_at = kU64Max;
  snapshot.sync_error = "引号\"反斜杠\\换行\n制表\t响铃\x07删除\x7f";
  snapshot.connection = Connection::connected;
  EXPECT_EQ(
      encode_app_snapshot(snapshot),
      R"({"logged_in":true,"session_needs_unlock":false,)"
      R"("browser_login":{"registration":true,"phase":"waiting","expires_at":null,"error":"无法打开浏览器，请访问 "},)"
      R"("profile":{"Zeta":1,"alpha":[{"a":2,"b":1}],"email":"a@b.example","name":"张三"},)"
      R"("subscription":{"status":"active","traffic":{"total":1.5,"used":5}},)"
      R"("synced_at":18446744073709551615,)"
      "\"sync_error\":\"引号\\\"反斜杠\\\\换行\\n制表\\t响铃\\u0007删除\x7f\","
      R"("connection":"connected","connection_error":null,"version":"0.1.14","platform":"windows"})");

  // The rest of the text was compared above, so a search for the one changed member is enough. The
  // value must be a bare number with no digit lost.
  snapshot.browser_login->expires_at = kU64Max;
  EXPECT_NE(encode_app_snapshot(snapshot).find(R"("expires_at":18446744073709551615)"),
            std::string::npos);
}

// Bytes are compared, not letters: B is 0x42 and a is 0x61, é starts with 0xC3 and 中 with 0xE4.
// The empty key is a prefix of the others and so comes first.
TEST(Writers, PassThroughKeysInByteOrder) {
  // Upper case before lower case, ASCII before multi-byte UTF-8, a prefix
  // before its extensions.
  auto value = boost::json::parse(R"({"é":1,"b":2,"ab":3,"a":4,"B":5,"":6,"中":7})");
  EXPECT_EQ(records::encode_json_value(value), R"({"":6,"B":5,"a":4,"ab":3,"b":2,"é":1,"中":7})");
}

// A number must keep its kind when written. 1.0 keeps its fraction so that it reads back as a
// double, -0.0 keeps its sign, and the lowest signed and highest unsigned 64-bit integers stay
// exact.
TEST(Writers, NumbersInPassThroughValues) {
  struct Case {
    const char* input;
    const char* written;
  };
  const Case cases[] = {
      {"[1.0]", "[1.0]"},
      {"[0.5]", "[0.5]"},
      {"[-0.0]", "[-0.0]"},
      {"[1e300]", "[1e+300]"},
      {"[-9223372036854775808]", "[-9223372036854775808]"},
      {"[18446744073709551615]", "[18446744073709551615]"},
      {"[0.1]", "[0.1]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(records::encode_json_value(boost::json::parse(c.input)), c.written) << c.input;
  }
  JsonWriter writer;
  // JSON has no form for infinity. Writing null keeps the surrounding text parseable.
  writer.number(std::numeric_limits<double>::infinity());
  EXPECT_EQ(writer.text(), "null");
}

TEST(Writers, TextIsAlwaysValidJson) {
  JsonWriter writer;
  writer.begin_array();
  // The explicit length 3 is needed because a string built from the bare literal would end at the
  // zero byte.
  writer.string(std::string("a\0b", 3));
  // The byte 0xff cannot occur in UTF-8. It is replaced by U+FFFD, the bytes EF BF BD, and the x
  // after it is kept.
  writer.string(
      "\xff"
      "x");
  // 0x1f is the last control character that must be escaped. The slash needs no escape and gets
  // none.
  writer.string("\x1f/");
  writer.end_array();
  // The calls above pass no commas, so the separators in this text come from the writer.
  EXPECT_EQ(writer.text(), "[\"a\\u0000b\",\"\xEF\xBF\xBDx\",\"\\u001f/\"]");
  EXPECT_NO_THROW(boost::json::parse(writer.text()));
}

// An error can be encoded as a JSON value or directly as text, and both routes must give the same
// bytes. An empty message is still written as a member.
TEST(Writers, AppError) {
  EXPECT_EQ(boost::json::serialize(encode_app_error(make_local_error(""))),
            R"({"code":"LOCAL_ERROR","message":""})");
  EXPECT_EQ(encode_app_error_text(make_local_error("")), R"({"code":"LOCAL_ERROR","message":""})");
  AppError error{"CREDENTIALS_LOCKED", "登录记录暂时无法读取。点击“恢复登录”"};
  EXPECT_EQ(boost::json::serialize(encode_app_error(error)),
            R"({"code":"CREDENTIALS_LOCKED","message":"登录记录暂时无法读取。点击“恢复登录”"})");
  EXPECT_EQ(encode_app_error_text(error),
            R"({"code":"CREDENTIALS_LOCKED","message":"登录记录暂时无法读取。点击“恢复登录”"})");
}

// The second argument is JSON that is already encoded. It is placed under nodes as it stands;
// quoting it as a string would change the reply's shape.
TEST(Writers, SelectAndConnectReply) {
  EXPECT_EQ(encode_select_and_connect_reply(default_snapshot(), R"({"revision":3})"),
            "{\"view\":" + encode_app_snapshot(default_snapshot()) + R"(,"nodes":{"revision":3}})");
}

TEST(Writers, NoticePage) {
  // The two items cover both states of the optional members: absent ones become null, whereas the
  // empty fingerprint stays an empty string. The total is the largest 32-bit unsigned value.
  service::Page page{{{kU64Max, "标题", "内容\n", "critical", std::nullopt, std::nullopt, ""},
                      {2, "t", "c", "info", "https://i.example/a.png", "2026-01-01", "ff"}},
                     1,
                     20,
                     4294967295u};
  EXPECT_EQ(
      encode_notice_page(page),
      R"({"items":[{"id":18446744073709551615,"title":"标题","content":"内容\n","level":"critical",)"
      R"("image_url":null,"published_at":null,"fingerprint":""},)"
      R"({"id":2,"title":"t","content":"c","level":"info","image_url":"https://i.example/a.png",)"
      R"("published_at":"2026-01-01","fingerprint":"ff"}],"page":1,"page_size":20,"total":4294967295})");
  EXPECT_EQ(encode_notice_page({}), R"({"items":[],"page":0,"page_size":0,"total":0})");
}

TEST(Writers, RoutingFileIsIndentedByTwoSpaces) {
  // An empty list stays closed on its line even in the pretty style, and the missing target is
  // written as null.
  EXPECT_EQ(encode_routing_settings({}, JsonWriter::Style::pretty),
            "{\n  \"mode\": \"rule\",\n  \"rules\": [],\n  \"global_target\": null\n}");
  engine::RoutingSettings settings{engine::RoutingMode::global,
                                   {{engine::RuleKind::domain, "a.com", "香港"},
                                    {engine::RuleKind::ip_cidr, "10.0.0.0/8", "DIRECT"}},
                                   "日本"};
  EXPECT_EQ(encode_routing_settings(settings, JsonWriter::Style::pretty),
            "{\n"
            "  \"mode\": \"global\",\n"
            "  \"rules\": [\n"
            "    {\n"
            "      \"kind\": \"DOMAIN\",\n"
            "      \"value\": \"a.com\",\n"
            "      \"target\": \"香港\"\n"
            "    },\n"
            "    {\n"
            "      \"kind\": \"IP-CIDR\",\n"
            "      \"value\": \"10.0.0.0/8\",\n"
            "      \"target\": \"DIRECT\"\n"
            "    }\n"
            "  ],\n"
            "  \"global_target\": \"日本\"\n"
            "}");
  // Without a style argument the same settings come out compact, with the same members in the same
  // order.
  EXPECT_EQ(
      encode_routing_settings(settings),
      R"({"mode":"global","rules":[{"kind":"DOMAIN","value":"a.com","target":"香港"},)"
      R"({"kind":"IP-CIDR","value":"10.0.0.0/8","target":"DIRECT"}],"global_target":"日本"})");
  // Only the empty inner containers stay closed. The array under b has one element, so it is
  // broken over lines although that element is itself empty.
  EXPECT_EQ(records::encode_json_value(boost::json::parse(R"({"a":{},"b":[[]]})"),
                                       JsonWriter::Style::pretty),
            "{\n  \"a\": {},\n  \"b\": [\n    []\n  ]\n}");
  EXPECT_EQ(records::encode_json_value(boost::json::parse(R"([1,"x",null,{"k":true}])"),
                                       JsonWriter::Style::pretty),
            "[\n  1,\n  \"x\",\n  null,\n  {\n    \"k\": true\n  }\n]");
}

TEST(Writers, RecordsReadBackUnchanged) {
  // The two port numbers are the ends of the 16-bit range, and the secret holds both characters
  // that would end or distort a JSON string if left unescaped.
  engine::Launch launch{"/home/u/数据", "/opt/v/mihomo", 65535, 0, "s\"e\\c"};
  EXPECT_EQ(parse_launch(encode_launch(launch)), launch);
  EXPECT_EQ(
      encode_launch(launch),
      R"({"dir":"/home/u/数据","binary":"/opt/v/mihomo","port":65535,"api":0,"secret":"s\"e\\c"})");
  // Until this is set, limit_ms is missing from the text altogether, not written as null, as the
  // exact text above shows.
  launch.limit_ms = 20'000;
  EXPECT_EQ(parse_launch(encode_launch(launch)), launch);
  EXPECT_TRUE(encode_launch(launch).ends_with(R"("secret":"s\"e\\c","limit_ms":20000})"))
      << "a start made again adds its limit after the five members";

  // The control character has to be escaped on writing and restored on reading for the records to
  // compare equal.
  service::Saved saved{"r\x01", "d"};
  EXPECT_EQ(parse_saved(encode_saved(saved)), saved);
  service::Settings settings{kU64Max};
  EXPECT_EQ(parse_settings(encode_settings(settings)), settings);
  service::Envelope envelope{"p", "s"};
  EXPECT_EQ(parse_envelope(encode_envelope(envelope)), envelope);
  service::Manifest manifest{"k", 1, 2, kU64Max, {"https://a.example", "https://b.example"}};
  EXPECT_EQ(parse_manifest(encode_manifest(manifest)), manifest);

  proxy::Snapshot snapshot{
      7890, boost::json::parse(R"({"ProxyServer":{"type":1,"bytes":[0,255]},"AutoDetect":null})"), nullptr};
  // The null inside the original settings must come back as null, while an unset second store
  // leaves no key behind. The two cases must not be mixed up.
  EXPECT_EQ(parse_recovery_snapshot(encode_recovery_snapshot(snapshot)), snapshot);
  EXPECT_EQ(encode_recovery_snapshot(snapshot).find("second_original"), std::string::npos)
      << "a record without a second store is written as it always was";
  snapshot.second_original = boost::json::parse(R"({"ProxyEnable":{"type":4,"bytes":[0,0,0,0]}})");
  EXPECT_EQ(parse_recovery_snapshot(encode_recovery_snapshot(snapshot)), snapshot);

  engine::RoutingSettings routing{engine::RoutingMode::direct,
                                  {{engine::RuleKind::ip_cidr6, "::/0", "REJECT"},
                                   {engine::RuleKind::domain_suffix, "b.example", "节点"}},
                                  std::nullopt};
  EXPECT_EQ(parse_routing_settings(encode_routing_settings(routing)), routing);
  // Indentation must not matter to the reader: the pretty form gives the same settings as the
  // compact one.
  EXPECT_EQ(parse_routing_settings(encode_routing_settings(routing, JsonWriter::Style::pretty)),
            routing);

  service::Page page{{{1, "t", "c", "l", "i", std::nullopt, "f"}}, 3, 20, 9};
  // The page is read back through the reader for a whole reply, so the encoded page is first
  // wrapped under data.
  EXPECT_EQ(parse_notice_reply("{\"data\":" + encode_notice_page(page) + "}"), page);
}

}  // namespace
}  // namespace vellmora
