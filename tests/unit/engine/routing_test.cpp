// Routing settings: the validation table, routing.json on disk, and the
// fitting of settings to a subscription's targets.

#include <gtest/gtest.h>

#include <fstream>

#include "engine/routing.hpp"
#include "records/writers.hpp"
#include "support_temp_dir.hpp"

namespace vellmora::engine {
namespace {

// The default target DIRECT needs no entry in a subscription's list, so a case that leaves the
// target out can only fail on its value.
CustomRule rule(RuleKind kind, std::string value, std::string target = "DIRECT") {
  return CustomRule{kind, std::move(value), std::move(target)};
}

// Mode and global target keep their defaults, rule mode and no target, so the outcome depends on
// the rules alone.
RoutingSettings with_rules(std::vector<CustomRule> rules) {
  RoutingSettings settings;
  settings.rules = std::move(rules);
  return settings;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

// The rule number is part of the text, so this constant only fits a settings file whose first rule
// is the bad one. The other tests spell out their own number.
constexpr std::string_view kInvalid1 = "第 1 条规则无效，请检查域名、网段或目标";

// One row becomes a one-rule file in EdgeCaseTable. When ok is false, that file must fail to load
// with kInvalid1.
struct RuleCase {
  const char* name;
  CustomRule rule;
  bool ok;
};

// Rule values and targets as the name rule and the domain and address
// forms judge them.
std::vector<RuleCase> rule_cases() {
  // Three labels of 63 are used because 63 is the longest label the table accepts. The last label
  // has only 61, so the 254-byte case, which appends one more b, makes it 62. That is still a
  // legal label, and only the total length can refuse the name.
  const std::string label63 = repeat("a", 63);
  // 253 bytes: 63 + 1 + 63 + 1 + 63 + 1 + 61
  const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + repeat("b", 61);
  return {
      {"domain plain", rule(RuleKind::domain, "example.com"), true},
      {"domain suffix single label", rule(RuleKind::domain_suffix, "local"), true},
      {"domain that is an IPv4 address", rule(RuleKind::domain, "1.2.3.4"), false},
      {"domain with leading zero number", rule(RuleKind::domain, "01.2.3.4"), true},
      {"domain of three numbers", rule(RuleKind::domain, "1.2.3"), true},
      {"domain with Chinese label", rule(RuleKind::domain, "例子.com"), false},
      {"punycode label", rule(RuleKind::domain, "xn--fsqu00a.com"), true},
      {"leading hyphen", rule(RuleKind::domain, "-a.com"), false},
      {"trailing hyphen", rule(RuleKind::domain, "a-.com"), false},
      {"double dot", rule(RuleKind::domain, "a..com"), false},
      {"leading dot", rule(RuleKind::domain, ".a.com"), false},
      {"trailing dot", rule(RuleKind::domain, "a.com."), false},
      {"underscore", rule(RuleKind::domain, "a_b.com"), false},
      {"empty", rule(RuleKind::domain, ""), false},
      {"label of 63", rule(RuleKind::domain, label63 + ".com"), true},
      {"label of 64", rule(RuleKind::domain, label63 + "a.com"), false},
      {"domain of 253 bytes", rule(RuleKind::domain, domain253), true},
      {"domain of 254 bytes", rule(RuleKind::domain, domain253 + "b"), false},
      {"value with outer blank", rule(RuleKind::domain, " a.com"), false},
      {"value with outer ideographic space", rule(RuleKind::domain, "a.com\u3000"), false},
      {"IPv4 whole range", rule(RuleKind::ip_cidr, "0.0.0.0/0"), true},
      {"IPv4 host bits set", rule(RuleKind::ip_cidr, "10.1.2.3/8"), true},
      {"IPv4 prefix 33", rule(RuleKind::ip_cidr, "10.0.0.0/33"), false},
      {"IPv4 prefix leading zero", rule(RuleKind::ip_cidr, "10.0.0.0/08"), false},
      {"IPv4 prefix sign", rule(RuleKind::ip_cidr, "10.0.0.0/+8"), false},
      {"IPv4 prefix empty", rule(RuleKind::ip_cidr, "10.0.0.0/"), false},
      {"IPv4 no prefix", rule(RuleKind::ip_cidr, "10.0.0.0"), false},
      {"IPv4 second slash", rule(RuleKind::ip_cidr, "10.0.0.0/8/8"), false},
      {"IPv4 octet leading zero", rule(RuleKind::ip_cidr, "10.0.0.01/32"), false},
      {"IPv4 octet 256", rule(RuleKind::ip_cidr, "10.0.0.256/32"), false},
      {"IPv6 under IP-CIDR", rule(RuleKind::ip_cidr, "::1/128"), false},
      {"IPv6 whole range", rule(RuleKind::ip_cidr6, "::/0"), true},
      {"IPv6 unique local", rule(RuleKind::ip_cidr6, "fc00::/7"), true},
      {"IPv6 mapped IPv4 tail", rule(RuleKind::ip_cidr6, "::ffff:10.0.0.1/128"), true},
      {"IPv6 full form", rule(RuleKind::ip_cidr6, "2001:db8:0:0:1:0:0:1/64"), true},
      {"IPv6 full form with tail", rule(RuleKind::ip_cidr6, "0:0:0:0:0:ffff:1.2.3.4/96"), true},
      {"IPv6 compression at end", rule(RuleKind::ip_cidr6, "1:2:3:4:5:6:7::/128"), true},
      {"IPv6 prefix 129", rule(RuleKind::ip_cidr6, "fe80::/129"), false},
      {"IPv4 under IP-CIDR6", rule(RuleKind::ip_cidr6, "10.0.0.0/8"), false},
      {"IPv6 two gaps", rule(RuleKind::ip_cidr6, "1::2::3/64"), false},
      {"IPv6 triple colon", rule(RuleKind::ip_cidr6, "1:::3/64"), false},
      {"IPv6 nine groups", rule(RuleKind::ip_cidr6, "1:2:3:4:5:6:7:8:9/64"), false},
      {"IPv6 gap with eight groups", rule(RuleKind::ip_cidr6, "1:2:3:4::5:6:7:8/64"), false},
      {"IPv6 five hex digits", rule(RuleKind::ip_cidr6, "12345::/64"), false},
      {"IPv6 brackets", rule(RuleKind::ip_cidr6, "[::1]/128"), false},
      {"IPv6 zone", rule(RuleKind::ip_cidr6, "fe80::1%eth0/64"), false},
      {"IPv6 tail not last", rule(RuleKind::ip_cidr6, "::1.2.3.4:1/64"), false},
      {"IPv6 lone colon start", rule(RuleKind::ip_cidr6, ":1::/64"), false},
      {"target DIRECT with leading blank", rule(RuleKind::domain, "a.com", " DIRECT"), false},
      {"target of 512 bytes", rule(RuleKind::domain, "a.com", repeat("x", 512)), true},
      {"target of 513 bytes", rule(RuleKind::domain, "a.com", repeat("x", 513)), false},
      {"target with comma", rule(RuleKind::domain, "a.com", "a,b"), false},
      {"target with C1 control", rule(RuleKind::domain, "a.com", "a\u0085b"), false},
      {"target with DEL", rule(RuleKind::domain, "a.com", "a\x7f"), false},
      {"target empty", rule(RuleKind::domain, "a.com", ""), false},
      {"target Chinese", rule(RuleKind::domain, "a.com", "香港 01"), true},
      // Characters that share their low bits with a control or a space.
      {"target Cyrillic", rule(RuleKind::domain, "a.com", "\u049c\u0480 \u04a0"), true},
      {"target Yi and Hangul", rule(RuleKind::domain, "a.com", "\ua000\ua028 \ub000"), true},
      {"target beyond the first plane", rule(RuleKind::domain, "a.com", "\U00100085\U00103000"), true},
      {"target GLOBAL without a list", rule(RuleKind::domain, "a.com", "GLOBAL"), true},
  };
}

// A null list means that targets are judged by form only. A list that is given, even an empty one,
// also requires each named target to be in it. The rules here are identical copies, so the 200
// accepted ones also show that duplicates are not refused.
TEST(NormalizeRouting, CountsTargetsAndGlobalTarget) {
  std::vector<CustomRule> two_hundred(200, rule(RuleKind::domain, "a.com"));
  EXPECT_TRUE(normalize_routing(with_rules(two_hundred), nullptr));
  auto too_many = two_hundred;
  too_many.push_back(rule(RuleKind::domain, "bad..")); // invalid, but the count is checked first
  auto result = normalize_routing(with_rules(too_many), nullptr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "自定义规则最多 200 条");

  // The first bad rule decides, numbered from 1.
  result = normalize_routing(
      with_rules({rule(RuleKind::domain, "a.com"), rule(RuleKind::domain, "a..com"), rule(RuleKind::ip_cidr, "x")}),
      nullptr);
  // Rule 3 is bad as well, since x is no network, yet the message must name rule 2.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "第 2 条规则无效，请检查域名、网段或目标");

  const std::vector<std::string> empty;
  const std::vector<std::string> targets = {"PROXY", "HK"};
  struct Case {
    const char* name;
    RoutingSettings settings;
    // A pointer, so that a row can tell no list (null) from a list with no entries. The two give
    // different results for the same settings.
    const std::vector<std::string>* list;
    // None means that the settings must be accepted.
    std::optional<std::string> message;
  };
  // REJECT is a valid target for a rule but not for the global target, so it is refused even with
  // no list to compare against.
  RoutingSettings global_reject;
  global_reject.global_target = "REJECT";
  RoutingSettings global_hk;
  global_hk.global_target = "HK";
  // The trailing blank is a fault of form, so this row passes null and expects the invalid-target
  // message, not the one for a target that has gone.
  RoutingSettings global_blank;
  global_blank.global_target = "HK ";
  // DIRECT and REJECT pass with an empty list because they are built in. GLOBAL passes in
  // rule_cases, where no list is known, but is refused here once a list without it is given. Names
  // are compared with case, so hk does not match HK.
  const std::vector<Case> cases = {
      {"DIRECT and REJECT with an empty list",
       with_rules({rule(RuleKind::domain, "a.com", "DIRECT"), rule(RuleKind::domain, "b.com", "REJECT")}), &empty,
       std::nullopt},
      {"GLOBAL refused with a list", with_rules({rule(RuleKind::domain, "a.com", "GLOBAL")}), &targets,
       "第 1 条规则的目标已不存在，请重新选择"},
      {"target in the list", with_rules({rule(RuleKind::domain, "a.com", "HK")}), &targets, std::nullopt},
      {"target case differs", with_rules({rule(RuleKind::domain, "a.com", "hk")}), &targets,
       "第 1 条规则的目标已不存在，请重新选择"},
      {"global target REJECT", global_reject, nullptr, "请选择有效的全局代理节点或分流组"},
      {"global target with outer blank", global_blank, nullptr, "请选择有效的全局代理节点或分流组"},
      {"global target with an empty list", global_hk, &empty, "全局代理目标已不存在，请重新选择节点"},
      {"global target in the list", global_hk, &targets, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = normalize_routing(c.settings, c.list);
    if (c.message) {
      // ASSERT leaves the test here when the settings were wrongly accepted, so the next line
      // never asks a successful result for its error.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.message) << c.name;
    } else {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on a success.
      EXPECT_TRUE(got) << c.name << ": " << got.error();
    }
  }
}

TEST(EncodeRouting, FileFormAndSizeLimit) {
  auto text = encode_routing(RoutingSettings{});
  ASSERT_TRUE(text);
  // The exact text fixes the file form: two-space indent, this key order, an empty list on one
  // line, an explicit null for no global target and no newline at the end.
  EXPECT_EQ(*text, "{\n  \"mode\": \"rule\",\n  \"rules\": [],\n  \"global_target\": null\n}");

  RoutingSettings settings;
  settings.mode = RoutingMode::global;
  settings.rules = {rule(RuleKind::ip_cidr6, "fc00::/7", "HK")};
  settings.global_target = "HK";
  text = encode_routing(settings);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"mode\": \"global\",\n  \"rules\": [\n    {\n      \"kind\": \"IP-CIDR6\",\n"
            "      \"value\": \"fc00::/7\",\n      \"target\": \"HK\"\n    }\n  ],\n"
            "  \"global_target\": \"HK\"\n}");

  // 200 rules of the longest value and target are over the limit.
  const std::string label63 = repeat("a", 63);
  const std::string domain253 = label63 + "." + label63 + "." + label63 + "." + repeat("b", 61);
  // Each rule is valid alone and 200 is an allowed count, so only the size can refuse this. Values
  // and targets alone take 200 * (253 + 512) = 153000 bytes, more than the 150000 that
  // EdgeCaseTable accepts for a file.
  auto big = with_rules(std::vector<CustomRule>(200, rule(RuleKind::domain, domain253, repeat("x", 512))));
  auto refused = normalize_routing(big, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "分流设置内容过大，请减少规则数量或缩短目标名称");
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and no
// routing.json.
class RoutingFileTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file() const { return dir.path() / "routing.json"; }
  // Binary mode keeps the byte count exact, which the size cases need. The temporary stream closes
  // at the end of the statement, so the content is on disk before load_routing reads it.
  void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }
};

// A routing.json padded with blanks to exactly `size` bytes.
std::string padded_file(std::size_t size) {
  // The text has 28 bytes, so size must be at least 28 or the unsigned subtraction wraps. For
  // 150000 it inserts 149972 blanks after the opening brace, where JSON allows them; the file
  // stays valid and only its length is tested.
  std::string text = "{\"mode\":\"direct\",\"rules\":[]}";
  text.insert(1, std::string(size - text.size(), ' '));
  return text;
}

std::string rules_file(std::size_t count) {
  std::string text = "{\"mode\":\"global\",\"rules\":[";
  // The comma goes before each rule but the first, so the list has no trailing comma. Even 201
  // rules make only about 10 KB, so the count limit is met long before the size limit.
  for (std::size_t i = 0; i < count; ++i)
    text += std::string(i ? "," : "") + R"({"kind":"DOMAIN","value":"a.com","target":"DIRECT"})";
  return text + "]}";
}

// Every edge case of the routing settings in one table, each through the
// file: the reader's shapes, the size limit, the rule count, and each rule
// value and target form (written as a one-rule file in the global mode).
TEST_F(RoutingFileTest, EdgeCaseTable) {
  struct Case {
    std::string name;
    std::optional<std::string> content;  // none: no file
    std::optional<std::string> error;
    // A failed load gives the default mode, rule. Most rows that succeed use direct or global
    // instead, so the mode shows whether the file was really taken over.
    RoutingMode mode;
  };
  // A missing file is not an error: it gives the defaults without a message. A wrong shape gets
  // one general message, while a well-formed file with too many rules or a bad rule gets the same
  // specific message as normalize_routing.
  std::vector<Case> cases = {
      {"missing", std::nullopt, std::nullopt, RoutingMode::rule},
      {"150000 bytes", padded_file(150000), std::nullopt, RoutingMode::direct},
      {"150001 bytes", padded_file(150001), "分流设置文件过大，请重新保存分流设置", RoutingMode::rule},
      {"not JSON", "{", "分流设置文件无效，请重新保存分流设置", RoutingMode::rule},
      {"unknown member", R"({"mode":"rule","rules":[],"extra":1})", "分流设置文件无效，请重新保存分流设置",
       RoutingMode::rule},
      {"duplicate member", R"({"mode":"rule","mode":"global","rules":[]})", "分流设置文件无效，请重新保存分流设置",
       RoutingMode::rule},
      {"mode capitalised", R"({"mode":"Rule","rules":[]})", "分流设置文件无效，请重新保存分流设置", RoutingMode::rule},
      {"rules missing", R"({"mode":"global"})", "分流设置文件无效，请重新保存分流设置", RoutingMode::rule},
      {"rule with extra member",
       R"({"mode":"global","rules":[{"kind":"DOMAIN","value":"a.com","target":"DIRECT","x":1}]})",
       "分流设置文件无效，请重新保存分流设置", RoutingMode::rule},
      {"rule kind lower case", R"({"mode":"global","rules":[{"kind":"ip-cidr","value":"1.0.0.0/8","target":"DIRECT"}]})",
       "分流设置文件无效，请重新保存分流设置", RoutingMode::rule},
      {"200 rules", rules_file(200), std::nullopt, RoutingMode::global},
      {"201 rules", rules_file(201), "自定义规则最多 200 条", RoutingMode::rule},
      {"invalid rule value", R"({"mode":"global","rules":[{"kind":"DOMAIN","value":"1.2.3.4","target":"DIRECT"}]})",
       std::string(kInvalid1), RoutingMode::rule},
      {"global without target", R"({"mode":"global","rules":[]})", std::nullopt, RoutingMode::global},
      {"global with null target", R"({"mode":"global","rules":[],"global_target":null})", std::nullopt,
       RoutingMode::global},
  };
  for (const auto& rc : rule_cases()) {
    RoutingSettings one;
    one.mode = RoutingMode::global;
    one.rules = {rc.rule};
    // The settings are encoded directly because save_routing_file would refuse the bad rules
    // before they reached the disk, and the reader has to meet them here.
    cases.push_back({std::string("rule: ") + rc.name, encode_routing_settings(one),
                     rc.ok ? std::nullopt : std::optional<std::string>(kInvalid1),
                     rc.ok ? RoutingMode::global : RoutingMode::rule});
  }
  for (const auto& c : cases) {
    // Without this, a case with no content would read the file of the case before it. Removing a
    // file that does not exist is no error.
    std::filesystem::remove(file());
    if (c.content) write(*c.content);
    const RoutingState state = load_routing(dir.path());
    EXPECT_EQ(state.path, file()) << c.name;
    // The file holds no list of targets, so the loaded state has none. This is why names such as
    // GLOBAL or 香港 01 can load: nothing is there to compare them with.
    EXPECT_TRUE(state.targets.empty()) << c.name;
    EXPECT_EQ(state.error, c.error) << c.name;
    EXPECT_EQ(state.load_failed, c.error.has_value()) << c.name;
    EXPECT_EQ(state.settings.mode, c.mode) << c.name;
    if (c.error) {
      // Nothing of a refused file is kept. A file of 201 rules, for example, does not load its
      // first 200.
      EXPECT_EQ(state.settings, RoutingSettings{}) << c.name;
    }
  }
}

TEST_F(RoutingFileTest, UnreadableFileIsReportedNotCreated) {
  // This makes routing.json a directory, so the path exists but cannot be read as a file. Unlike a
  // missing file, that must be reported.
  std::filesystem::create_directories(file() / "x");
  const RoutingState state = load_routing(dir.path());
  EXPECT_EQ(state.error, "无法读取分流设置，请重新保存分流设置");
  EXPECT_TRUE(state.load_failed);
}

TEST_F(RoutingFileTest, SaveThenLoadGivesTheSameSettings) {
  RoutingState state = load_routing(dir.path());
  RoutingSettings settings;
  settings.mode = RoutingMode::direct;
  settings.rules = {rule(RuleKind::domain_suffix, "example.com", "节点 A"), rule(RuleKind::ip_cidr, "10.0.0.0/8")};
  settings.global_target = "节点 A";
  // The state comes from a load without a file, so its target list is empty. Saving still accepts
  // 节点 A, so it checks the form of a target and not whether it is listed.
  ASSERT_TRUE(save_routing_file(state, settings));
  EXPECT_EQ(state.settings, RoutingSettings{}) << "saving changes nothing in memory";
  // Rules and global target survive the round trip although direct mode is set.
  EXPECT_EQ(load_routing(dir.path()).settings, settings);

  // An invalid setting is refused before anything is written.
  settings.rules.push_back(rule(RuleKind::domain, "bad..com"));
  auto refused = save_routing_file(state, settings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "第 3 条规则无效，请检查域名、网段或目标");
  // Two rules on disk, not three, show that the earlier file was left as it was.
  EXPECT_EQ(load_routing(dir.path()).settings.rules.size(), 2u);

  // A failing write reports the writer's text.
  std::filesystem::create_directories(dir.path() / "routing.tmp" / "x");
  // Dropping the bad rule makes the settings valid again, so the failure below can only come from
  // the write. The directory named routing.tmp, with an entry inside, stands in its way.
  settings.rules.pop_back();
  auto failed = save_routing_file(state, settings);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "无法写入应用数据");
}

TEST(FitRouting, GlobalTargetFollowsTheList) {
  RoutingSettings settings;
  settings.rules = {rule(RuleKind::domain, "a.com", "HK")};
  settings.global_target = "gone";
  // The global target is not in the list and is replaced by HK, the first entry. The rule already
  // points to HK and stays unchanged.
  auto fitted = fit_routing_to_nodes(settings, {"HK", "JP"});
  ASSERT_TRUE(fitted);
  EXPECT_EQ(fitted->global_target, "HK");
  EXPECT_EQ(fitted->rules, settings.rules);

  settings.rules.clear();
  // With an empty list there is nothing to fall back on, so the global target is cleared. The
  // rules had to be emptied first, because a rule for HK would make the call fail.
  fitted = fit_routing_to_nodes(settings, {});
  ASSERT_TRUE(fitted);
  EXPECT_FALSE(fitted->global_target);

  settings.rules = {rule(RuleKind::domain, "a.com", "HK")};
  // A rule's lost target is refused and not replaced, unlike the global target.
  auto refused = fit_routing_to_nodes(settings, {"JP"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "第 1 条规则的目标已不存在，请重新选择");
}

TEST(MergeRouting, KeepsTheGlobalTargetInForce) {
  RoutingState state;
  state.settings.global_target = "JP";
  RoutingSettings sent;
  sent.mode = RoutingMode::global;
  sent.global_target = std::nullopt;
  // No targets are known yet, so JP is kept without being looked up. The mode does come from the
  // update.
  auto merged = merge_routing_update(state, sent);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->global_target, "JP");
  EXPECT_EQ(merged->mode, RoutingMode::global);

  sent.global_target = "HK";
  state.targets = {"HK", "JP"};
  // Both names are in the list, and the one in force wins over the HK that was sent.
  merged = merge_routing_update(state, sent);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->global_target, "JP");

  state.targets = {"HK"};
  merged = merge_routing_update(state, sent);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->global_target, "HK") << "fitted to the list";
}

TEST(RoutingStatusReply, CompactForm) {
  RoutingState state;
  state.targets = {"HK"};
  state.error = "x";
  state.settings.rules = {rule(RuleKind::ip_cidr, "10.0.0.0/8", "HK")};
  // The form sent as a reply has no blanks or line breaks, unlike the file. The ready flag is the
  // second argument of routing_status, and an error does not turn it off.
  EXPECT_EQ(serialize_routing_status(routing_status(state, true)),
            R"({"settings":{"mode":"rule","rules":[{"kind":"IP-CIDR","value":"10.0.0.0/8","target":"HK"}],)"
            R"("global_target":null},"targets":["HK"],"ready":true,"error":"x"})");
  state.error.reset();
  // With no error the key stays and holds null.
  EXPECT_TRUE(serialize_routing_status(routing_status(state, false)).ends_with(R"("ready":false,"error":null})"));
}

}  // namespace
}  // namespace vellmora::engine
