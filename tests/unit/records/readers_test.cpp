// What the readers make of accepted input, and the limits that protect them.

#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "records/readers.hpp"

namespace vellmora {
namespace {

using Kind = ReadError::Kind;

// Depth 2 gives [[]]: the innermost array is empty, so the number of levels equals depth.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

// Depth 2 gives {"k":{"k":0}}. The innermost member needs some value, and a number adds no level
// of its own.
std::string nested_objects(std::size_t depth) {
  std::string out;
  for (std::size_t i = 0; i < depth; ++i) out += "{\"k\":";
  out += "0";
  out += std::string(depth, '}');
  return out;
}

// The keys come in another order than the fields, with an unknown one at the end, so values must
// be placed by key. Port and api sit at the two ends of the 16-bit range, and the secret holds an
// escaped quote.
TEST(Readers, LaunchFieldsLandInPlace) {
  auto launch = parse_launch(
      R"({"secret":"s\"3","api":65535,"port":0,"binary":"/opt/v/mihomo","dir":"/home/u/数据","later":1})"
      "\n");
  ASSERT_TRUE(launch) << launch.error().description;
  EXPECT_EQ(*launch, (engine::Launch{"/home/u/数据", "/opt/v/mihomo", 0, 65535, "s\"3"}));
}

TEST(Readers, SavedSettingsEnvelopeManifest) {
  auto saved = parse_saved(R"({"device_id":"d","refresh_token":"r","extra":{"x":[1]}})");
  ASSERT_TRUE(saved);
  // The input gives device_id first, while the struct starts with the refresh token; a reader
  // filling fields by position would swap them.
  EXPECT_EQ(*saved, (service::Saved{"r", "d"}));

  auto settings = parse_settings(R"({"interval_seconds":18446744073709551615})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->interval_seconds, 18446744073709551615ull);

  auto envelope = parse_envelope(R"({"signature":"sig","payload":"pay"})");
  ASSERT_TRUE(envelope);
  EXPECT_EQ(*envelope, (service::Envelope{"pay", "sig"}));

  auto manifest =
      parse_manifest(R"({"origins":[],"expires_at":3,"issued_at":2,"sequence":1,"kind":"entry"})");
  // The reader checks shape only, so an empty array is a valid list at this level.
  ASSERT_TRUE(manifest) << "an empty origins list is the verifier's to refuse";
  EXPECT_EQ(*manifest, (service::Manifest{"entry", 1, 2, 3, {}}));
  manifest = parse_manifest(
      R"({"kind":"k","sequence":1,"issued_at":2,"expires_at":3,"origins":["a","b"]})");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->origins, (std::vector<std::string>{"a", "b"}));
}

// The member is kept as a general JSON value. The test compares it with what Boost.JSON makes of
// the same text, and then checks the number kinds.
TEST(Readers, SnapshotKeepsOriginalAsRead) {
  const char* original =
      R"({"ProxyServer":{"type":1,"bytes":[49,0]},"ProxyEnable":null,"n":-5,"big":18446744073709551615,"f":0.5,"e":1e3,"t":true,"s":"维"})";
  auto snapshot =
      parse_recovery_snapshot(std::string(R"({"original":)") + original + R"(,"port":7890})");
  ASSERT_TRUE(snapshot) << snapshot.error().description;
  EXPECT_EQ(snapshot->port, 7890);
  EXPECT_EQ(snapshot->original, boost::json::parse(original));
  const auto& o = snapshot->original.as_object();
  // The kind of number must survive as well as its value: -5 is signed, 18446744073709551615 fits
  // only the unsigned kind, and 1e3 is floating-point although it is whole.
  EXPECT_TRUE(o.at("n").is_int64());
  EXPECT_TRUE(o.at("big").is_uint64());
  EXPECT_TRUE(o.at("e").is_double()) << "an exponent makes a floating-point number";
  EXPECT_TRUE(o.at("ProxyEnable").is_null());

  // Any kind of JSON value is accepted here, null included; a present null is not the same as a
  // missing key.
  for (const char* value : {"null", "5", "\"x\"", "[]", "{}"}) {
    auto other = parse_recovery_snapshot(std::string(R"({"port":1,"original":)") + value + "}");
    ASSERT_TRUE(other) << value;
    EXPECT_EQ(other->original, boost::json::parse(value)) << value;
  }
}

TEST(Readers, SnapshotNumbersAreExact) {
  // Correctly rounded, so that a record written back reads as the same value.
  struct Case {
    const char* text;
    double value;
  };
  // The compiler's reading of the same literal serves as the reference. The rows include the
  // smallest normal double and 1e-400, which is too small for a double and is accepted as zero.
  const Case cases[] = {{"41e39", 41e39},
                        {"0.1", 0.1},
                        {"2.2250738585072014e-308", 2.2250738585072014e-308},
                        {"-1.5E+2", -150.0},
                        {"1e-400", 0.0}};
  for (const Case& c : cases) {
    auto snapshot = parse_recovery_snapshot(std::string(R"({"port":1,"original":)") + c.text + "}");
    ASSERT_TRUE(snapshot) << c.text;
    ASSERT_TRUE(snapshot->original.is_double()) << c.text;
    // Exact equality on purpose: a result off by the last bit must fail, which a tolerance would
    // hide.
    EXPECT_EQ(snapshot->original.get_double(), c.value) << c.text;
  }
  // Overflow is refused and not turned into infinity, in contrast to the underflow to zero above.
  for (const char* text : {"1e400", "-1e400"}) {
    auto snapshot = parse_recovery_snapshot(std::string(R"({"port":1,"original":)") + text + "}");
    ASSERT_FALSE(snapshot) << text;
    EXPECT_EQ(snapshot.error().kind, Kind::out_of_range) << text;
  }
}

TEST(Readers, ReadNestingStopsAt127Levels) {
  // The record's own object is level 1, so `original` may add 126 levels.
  auto at_limit = parse_recovery_snapshot(R"({"port":1,"original":)" + nested_arrays(126) + "}");
  EXPECT_TRUE(at_limit) << at_limit.error().description;
  auto beyond = parse_recovery_snapshot(R"({"port":1,"original":)" + nested_arrays(127) + "}");
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind, Kind::too_deep);
  // Objects must count exactly like arrays, so the same two depths are tried again. The number in
  // the innermost object does not count as a level.
  auto objects = parse_recovery_snapshot(R"({"port":1,"original":)" + nested_objects(126) + "}");
  EXPECT_TRUE(objects) << objects.error().description;
  objects = parse_recovery_snapshot(R"({"port":1,"original":)" + nested_objects(127) + "}");
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().kind, Kind::too_deep);
}

TEST(Readers, SkippedValuesNestDeeperThanReadOnes) {
  // The key "x" is unknown to this record, so its value is skipped. That makes 901 levels in all,
  // far above the 127 allowed for a value that is read.
  auto deep = parse_launch(R"({"dir":"d","binary":"b","port":1,"api":2,"secret":"s","x":)" +
                           nested_arrays(900) + "}");
  EXPECT_TRUE(deep) << deep.error().description;
}

// Covers both paths, the skipped value and the read one. Each must stop at its limit while going
// down, before the depth can use up the stack.
TEST(Readers, HostileDepthIsRefusedWithoutCrashing) {
  // Far beyond what the recursive parser could survive on the stack.
  const std::string hostile = nested_arrays(200000);
  auto launch =
      parse_launch(R"({"dir":"d","binary":"b","port":1,"api":2,"secret":"s","x":)" + hostile + "}");
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().kind, Kind::too_deep);
  auto snapshot = parse_recovery_snapshot(R"({"port":1,"original":)" + hostile + "}");
  ASSERT_FALSE(snapshot);
  EXPECT_EQ(snapshot.error().kind, Kind::too_deep);
  // These two inputs are malformed as well as deep, so only the refusal is checked and not its
  // kind. "meta" is an extra key, which takes the skipping path.
  auto page = parse_notice_reply(R"({"meta":)" + std::string(200000, '[') + "}");
  ASSERT_FALSE(page);
  auto settings = parse_settings(std::string(200000, '{'));
  ASSERT_FALSE(settings);
}

// The table checks only whether each shape is accepted; the part after it checks the values. Most
// refused rows differ from a valid document in a single point.
TEST(Readers, RoutingSettingsShapes) {
  struct Case {
    const char* name;
    const char* input;
    bool accepted;
  };
  const Case cases[] = {
      {"global without global_target", R"({"mode":"global","rules":[]})", true},
      {"global_target null", R"({"mode":"global","rules":[],"global_target":null})", true},
      {"mode with a capital", R"({"mode":"Global","rules":[]})", false},
      {"no rules", R"({"mode":"rule"})", false},
      {"rules an object", R"({"mode":"rule","rules":{}})", false},
      {"extra member", R"({"mode":"rule","rules":[],"note":1})", false},
      {"rule kind in lower case",
       R"({"mode":"rule","rules":[{"kind":"domain","value":"a.com","target":"DIRECT"}]})", false},
      {"rule kind IP-CIDR",
       R"({"mode":"rule","rules":[{"kind":"IP-CIDR","value":"10.0.0.0/8","target":"DIRECT"}]})",
       true},
      {"rule with extra member",
       R"({"mode":"rule","rules":[{"kind":"DOMAIN","value":"a.com","target":"DIRECT","x":null}]})",
       false},
      {"rule without target", R"({"mode":"rule","rules":[{"kind":"DOMAIN","value":"a.com"}]})",
       false},
      {"rule value a number",
       R"({"mode":"rule","rules":[{"kind":"DOMAIN","value":1,"target":"DIRECT"}]})", false},
      {"rule target null",
       R"({"mode":"rule","rules":[{"kind":"DOMAIN","value":"a","target":null}]})", false},
      {"repeated rule key",
       R"({"mode":"rule","rules":[{"kind":"DOMAIN","kind":"DOMAIN","value":"a","target":"b"}]})",
       false},
  };
  for (const Case& c : cases) {
    auto settings = parse_routing_settings(c.input);
    EXPECT_EQ(settings.has_value(), c.accepted) << c.name;
  }

  // Keys are shuffled in the outer object and in the first rule, yet the two rules must keep their
  // order from the input.
  auto settings = parse_routing_settings(
      R"({"rules":[{"target":"香港","value":"a.com","kind":"DOMAIN-SUFFIX"},{"kind":"IP-CIDR6","value":"::/0","target":"REJECT"}],"global_target":"日本","mode":"direct"})");
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (engine::RoutingSettings{engine::RoutingMode::direct,
                                                {{engine::RuleKind::domain_suffix, "a.com", "香港"},
                                                 {engine::RuleKind::ip_cidr6, "::/0", "REJECT"}},
                                                "日本"}));
  // A null target ends up as an empty optional, not as an empty string.
  settings = parse_routing_settings(R"({"mode":"global","rules":[],"global_target":null})");
  ASSERT_TRUE(settings);
  EXPECT_FALSE(settings->global_target.has_value());
}

// Starts from a value that is already parsed instead of text. The same strictness must hold on
// this route: an extra key, a mode in another case and a value that is no object are refused.
TEST(Readers, RoutingSettingsFromCommandArgument) {
  auto value = boost::json::parse(
      R"({"mode":"rule","rules":[{"kind":"DOMAIN","value":"a.com","target":"DIRECT"}],"global_target":"n"})");
  auto settings = routing_settings_from_value(value);
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->rules.size(), 1u);
  EXPECT_EQ(settings->global_target, "n");
  EXPECT_FALSE(
      routing_settings_from_value(boost::json::parse(R"({"mode":"rule","rules":[],"x":1})")));
  EXPECT_FALSE(routing_settings_from_value(boost::json::parse(R"({"mode":"RULE","rules":[]})")));
  EXPECT_FALSE(routing_settings_from_value(boost::json::parse(R"([])")));
}

// Unknown members stand in the reply, the page and a notice, and are skipped at each of these
// levels.
TEST(Readers, NoticeDefaults) {
  auto page = parse_notice_reply(
      R"({"code":0,"data":{"items":[{"id":1,"title":"t","content":"c","level":"info","extra":[]},)"
      R"({"id":2,"title":"t","content":"c","level":"l","image_url":null,"published_at":"p","fingerprint":"f"}],)"
      R"("page":2,"page_size":20,"total":4294967295,"more":{}},"message":"ok"})");
  ASSERT_TRUE(page) << page.error().description;
  ASSERT_EQ(page->items.size(), 2u);
  // Absent members fall back in two ways: image_url and published_at become nullopt, fingerprint
  // becomes an empty string.
  EXPECT_EQ(page->items[0], (service::Notice{1, "t", "c", "info", std::nullopt, std::nullopt, ""}));
  EXPECT_EQ(page->items[1], (service::Notice{2, "t", "c", "l", std::nullopt, "p", "f"}));
  EXPECT_EQ(page->page, 2u);
  EXPECT_EQ(page->total, 4294967295u);

  // Having a default for absence does not make null acceptable: the fingerprint is plain text when
  // it is present.
  EXPECT_FALSE(parse_notice_reply(
      R"({"data":{"items":[{"id":1,"title":"t","content":"c","level":"l","fingerprint":null}],"page":1,"page_size":20,"total":1}})"))
      << "a null fingerprint is refused";
  EXPECT_FALSE(parse_notice_reply(
      R"({"data":{"items":[{"id":1,"title":"t","content":"c","level":"l","published_at":5}],"page":1,"page_size":20,"total":1}})"));
  // The data member must be present, must not be null and must appear once, even though other keys
  // of the reply are skipped.
  EXPECT_FALSE(parse_notice_reply(R"({"data":null})"));
  EXPECT_FALSE(parse_notice_reply(R"({"other":1})"));
  EXPECT_FALSE(
      parse_notice_reply(R"({"data":{"items":[],"page":1,"page_size":20,"total":0},"data":{}})"))
      << "a repeated data member";
}

TEST(Readers, LongStringsWithEscapesDecodeWhole) {
  // Long texts reach the handler in several parts; the field gets all of them.
  std::string expected;
  std::string escaped;
  // Each round adds 11 bytes of decoded text, written as 22 bytes of JSON, so a field ends up with
  // 55000 bytes. Escapes and multi-byte characters recur throughout, so a split can fall beside or
  // inside them.
  for (int i = 0; i < 5000; ++i) {
    expected += "维\"\\\n😀a";
    escaped += "维\\\"\\\\\\n\\ud83d\\ude00a";
  }
  // The same text also serves as an unknown key, so long keys must be taken whole and skipped as
  // well.
  auto saved = parse_saved("{\"refresh_token\":\"" + escaped + "\",\"device_id\":\"" + escaped +
                           "\",\"" + escaped + "\":1}");
  ASSERT_TRUE(saved) << saved.error().description;
  EXPECT_EQ(saved->refresh_token, expected);
  EXPECT_EQ(saved->device_id, expected);
}

// Names and keys match by exact spelling: no change of case, no trimming and no shortened form.
TEST(Readers, NameReaders) {
  EXPECT_EQ(deserialize_routing_mode(boost::json::value("direct")), engine::RoutingMode::direct);
  EXPECT_EQ(deserialize_rule_kind(boost::json::value("IP-CIDR6")), engine::RuleKind::ip_cidr6);
  struct Case {
    const char* name;
    boost::json::value value;
  };
  // The last row is an object with a valid name as its key; only a plain string counts as a name.
  const Case refused[] = {
      {"other case", boost::json::value("Rule")},
      {"trailing space", boost::json::value("rule ")},
      {"number", boost::json::value(1)},
      {"null", boost::json::value(nullptr)},
      {"object form", boost::json::parse(R"({"rule":null})")},
  };
  for (const Case& c : refused) {
    EXPECT_FALSE(deserialize_routing_mode(c.value)) << c.name;
  }
  EXPECT_FALSE(deserialize_rule_kind(boost::json::value("domain")));
  // The accepted spelling has a hyphen, DOMAIN-SUFFIX, so the underscore form must not pass.
  EXPECT_FALSE(deserialize_rule_kind(boost::json::value("DOMAIN_SUFFIX")));

  // The field visitors turn a key into its enum value and give an empty result for an unknown key.
  // It is then up to the record whether that key is skipped or refused.
  EXPECT_EQ(visit_settings_field("interval_seconds"), SettingsField::interval_seconds);
  EXPECT_FALSE(visit_settings_field("Interval_seconds"));
  EXPECT_FALSE(visit_settings_field("interval_seconds "));
  EXPECT_EQ(visit_manifest_field("expires_at"), ManifestField::expires_at);
  EXPECT_EQ(visit_manifest_field("origins"), ManifestField::origins);
  EXPECT_FALSE(visit_manifest_field("origin"));
}

// Beyond the kind, the description must name the key concerned, so that a message can point to it.
TEST(Readers, RefusalsNameTheirFault) {
  auto error = parse_settings(R"({"interval_seconds":1,"other":2})").error();
  EXPECT_EQ(error.kind, Kind::extra_key);
  EXPECT_NE(error.description.find("\"other\""), std::string::npos) << error.description;
  // Several required keys are absent here, and the description has to mention binary among them.
  error = parse_launch(R"({"dir":"d"})").error();
  EXPECT_EQ(error.kind, Kind::missing_key);
  EXPECT_NE(error.description.find("binary"), std::string::npos) << error.description;
}

}  // namespace
}  // namespace vellmora
