// The core configuration: runtime.yaml against golden files, the types of
// every proxy value as an independent reader sees them, the builder's
// failure table, the readers of the subscription and the core state check.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "context/build_settings.hpp"
#include "engine/core_config.hpp"
#include "support_temp_dir.hpp"

namespace vellmora::engine {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::filesystem::path kFixtures = std::filesystem::path(VELLMORA_FIXTURES_DIR) / "engine";
constexpr std::string_view kSecret = "6f1c3f9e-2b7a-4c1d-9e8f-0123456789ab";

std::string subscription() { return read_file(kFixtures / "subscription.yaml"); }

RoutingSettings settings_for(RoutingMode mode) {
  RoutingSettings settings;
  settings.mode = mode;
  settings.rules = {{RuleKind::domain_suffix, "example.com", "PROXY"},
                    {RuleKind::ip_cidr, "10.8.0.0/16", "DIRECT"},
                    {RuleKind::ip_cidr6, "2001:db8::/32", "on"},
                    {RuleKind::domain, "ads.example", "REJECT"}};
  settings.global_target = "on";
  return settings;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Compares with tests/fixtures/engine/<name>, whose service hosts are
// placeholders for the build settings; on a mismatch the actual text is left
// in the build tree to look at.
void expect_golden(const std::string& actual, const std::string& name) {
  std::string golden = read_file(kFixtures / name);
  replace_all(golden, "{primary_download_host}", build_settings::primary_download_host);
  replace_all(golden, "{navigation_host}", build_settings::navigation_host);
  replace_all(golden, "{panel_host}", build_settings::panel_host);
  replace_all(golden, "{maker_domain}", build_settings::maker_domain);
  if (actual != golden) {
    const auto out = std::filesystem::path(VELLMORA_BINARY_DIR) / ("actual-" + name);
    std::ofstream(out, std::ios::binary) << actual;
    ADD_FAILURE() << name << " differs; actual written to " << out;
  }
}

TEST(BuildCoreConfig, GoldenFilesForEachMode) {
  const std::pair<RoutingMode, const char*> modes[] = {
      {RoutingMode::rule, "runtime-rule.yaml"},
      {RoutingMode::global, "runtime-global.yaml"},
      {RoutingMode::direct, "runtime-direct.yaml"},
  };
  for (const auto& [mode, golden] : modes) {
    auto text = build_core_config(subscription(), 50123, 9090, kSecret, settings_for(mode));
    ASSERT_TRUE(text) << golden << ": " << text.error();
    expect_golden(*text, golden);
    // What the management process reads back from it.
    auto expected = check_runtime_config(*text);
    ASSERT_TRUE(expected) << golden << ": " << expected.error();
    EXPECT_EQ(expected->mode, mode == RoutingMode::direct ? "direct" : "rule") << golden;
    EXPECT_EQ(expected->mixed_port, 50123) << golden;
    EXPECT_EQ(expected->global_members, (std::vector<std::string>{"on", "001", "香港 02", "42", "scalar forms"})) << golden;
    EXPECT_EQ(expected->names, (std::vector<std::string>{"001", "on", "香港 02", "DIRECT", "a,b", "42", "scalar forms",
                                                         "PROXY", "AUTO", "GLOBAL"}))
        << golden;
    EXPECT_EQ(expected->rule_count, mode == RoutingMode::global ? 12u : 4u + 4u + 11u + 3u) << golden;
  }
}


TEST(BuildCoreConfig, EveryProxyValueKeepsItsTypeForAnIndependentReader) {
  test::TempDir dir;
  for (RoutingMode mode : {RoutingMode::rule, RoutingMode::global}) {
    auto text = build_core_config(subscription(), 50123, 9090, kSecret, settings_for(mode));
    ASSERT_TRUE(text) << text.error();
    const auto runtime = dir.path() / "runtime.yaml";
    std::ofstream(runtime, std::ios::binary) << *text;
    const std::string command = std::string(VELLMORA_PYTHON3) + " '" + (kFixtures / "compare_proxies.py").string() +
                                "' '" + (kFixtures / "subscription.yaml").string() + "' '" + runtime.string() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    const int status = ::pclose(pipe);
    if (mode == RoutingMode::rule) {
      EXPECT_EQ(status, 0) << output;
    } else {
      // The global mode drops the subscription's rules, so only they differ.
      EXPECT_NE(status, 0);
      EXPECT_NE(output.find("rules["), std::string::npos) << output;
      EXPECT_EQ(output.find("proxies"), std::string::npos) << output;
    }
  }
}

// One scalar as YAML source in one style. `indent` is the column of the
// line that holds it; continuation and block lines go deeper.
std::string styled(std::string_view style, std::string_view value, std::size_t indent) {
  const std::string deeper(indent + 2, ' ');
  auto lines = [&](std::string_view text) {
    std::string out;
    std::size_t start = 0;
    while (true) {
      const std::size_t end = text.find('\n', start);
      const std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
      out += line.empty() ? "\n" : deeper + std::string(line) + "\n";
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    return out;
  };
  std::string tag;
  if (style.starts_with("!")) {
    tag = std::string(style.substr(0, style.find(' '))) + " ";
    style.remove_prefix(style.find(' ') + 1);
  }
  if (style == "plain") return tag + std::string(value) + "\n";
  if (style == "single") {
    std::string out = "'";
    for (char c : value) {
      if (c == '\'') out += "''";
      else if (c == '\n') out += "\n\n" + deeper;  // an empty line is a line break
      else out += c;
    }
    return tag + out + "'\n";
  }
  if (style == "double") {
    std::string out = "\"";
    for (char c : value) {
      if (c == '"' || c == '\\') (out += '\\') += c;
      else if (c == '\n') out += "\\n\\\n" + deeper;  // an escaped break continues the line
      else if (c == '\t') out += "\\t";
      else out += c;
    }
    return tag + out + "\"\n";
  }
  // Block styles: "|", ">" with "", "-" or "+"; a leading space needs the
  // indentation indicator.
  const std::string indicator = !value.empty() && (value[0] == ' ' || value[0] == '\n') ? "2" : "";
  return tag + std::string(style.substr(0, 1)) + indicator + std::string(style.substr(1)) + "\n" + lines(value);
}

TEST(BuildCoreConfig, EveryScalarStyleKeepsItsValueForAnIndependentReader) {
  const std::vector<std::string> values = {
      "香港 专线 01",
      "x 线 y",
      "emoji 😀 and 🇭🇰 flag",
      "combining e\u0301 and a\u0308 marks",
      "纯中文无空格",
      " 前 leading space 中",
      "trailing 线 ",
      "two  spaces  专  线",
      "tab\t线 after a tab",
      "第一行 线\n第二行 x 线\n\n段落 二",
      "长行 " + [] { std::string s; for (int i = 0; i < 80; ++i) s += "线路 香港 "; return s; }() + "end",
      [] { std::string s; for (int i = 0; i < 30; ++i) s += "ascii only "; return s; }() + "end",
  };
  const std::vector<std::string> styles = {"plain", "single", "double", "|",        "|-",      "|+", ">",
                                           ">-",    ">+",     "!!str >-", "!custom >", "!custom double"};
  auto plain_safe = [](const std::string& v) {
    return v.find_first_of("\n\t#:") == std::string::npos && v.front() != ' ' && v.back() != ' ';
  };
  std::string proxies = "proxies:\n", groups = "proxy-groups:\n", rules = "rules:\n", hosts = "hosts:\n",
              dns = "dns:\n  enable: true\n  listen: 0.0.0.0:53\n  nameserver:\n";
  int n = 0;
  for (const std::string& style : styles) {
    for (const std::string& value : values) {
      if (style.ends_with("plain") && !plain_safe(value)) continue;
      const std::string i = std::to_string(n++);
      const std::string name = styled(style, "n" + i + " " + value, 4);
      proxies += "  - name: " + name + "    type: ss\n    server: 127.0.0.1\n    port: " + i +
                 "\n    cipher: aes-128-gcm\n    password: " + styled(style, value, 4);
      groups += "  - name: " + styled(style, "g" + i + " " + value, 4) + "    type: select\n    proxies:\n      - " +
                styled(style, "n" + i + " " + value, 6);
      if (value.find('\n') == std::string::npos)
        rules += "  - " + styled(style, "DOMAIN-KEYWORD," + value + ",DIRECT", 2);
      // A key may carry no tag but "!!str" (the core decodes others).
      const std::string key_style = style.starts_with("!custom ") ? style.substr(8) : style;
      hosts += "  ? " + styled(key_style, "k" + i + " " + value, 2) + "  : " + styled(style, value, 2);
      dns += "    - " + styled(style, value, 4);
    }
  }
  const std::string subscription = proxies + groups + rules + "  - MATCH,DIRECT\n" + hosts + dns;

  test::TempDir dir;
  const auto source = dir.path() / "subscription.yaml";
  const auto runtime = dir.path() / "runtime.yaml";
  std::ofstream(source, std::ios::binary) << subscription;
  auto text = build_core_config(subscription, 50123, 9090, kSecret, RoutingSettings{});
  ASSERT_TRUE(text) << text.error();
  std::ofstream(runtime, std::ios::binary) << *text;
  const auto control = std::find_if(text->begin(), text->end(), [](unsigned char c) {
    return c < 0x20 && c != '\n' && c != '\t';
  });
  EXPECT_TRUE(control == text->end()) << "a control character in runtime.yaml at byte " << (control - text->begin());
  // What the management process reads back from it names every node.
  auto expected = check_runtime_config(*text);
  ASSERT_TRUE(expected) << expected.error();

  const std::string command = std::string(VELLMORA_PYTHON3) + " '" + (kFixtures / "compare_proxies.py").string() +
                              "' '" + source.string() + "' '" + runtime.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output << "\nruntime.yaml left at " << runtime;
  if (HasFailure()) {
    const auto keep = std::filesystem::path(VELLMORA_BINARY_DIR) / "actual-scalar-styles";
    std::filesystem::create_directories(keep);
    std::filesystem::copy_file(source, keep / "subscription.yaml", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(runtime, keep / "runtime.yaml", std::filesystem::copy_options::overwrite_existing);
  }
}

// libfyaml writes block sequences without indentation and then refuses its
// own output where an empty item ends one; the item must still read as null
// everywhere, for the management process's check and for another reader.
// PyYAML reads the same proxies from the subscription and from runtime.yaml.
void expect_python_reads_the_same_proxies(const std::string& subscription, const std::string& text) {
  test::TempDir dir;
  const auto source = dir.path() / "subscription.yaml";
  const auto runtime = dir.path() / "runtime.yaml";
  std::ofstream(source, std::ios::binary) << subscription;
  std::ofstream(runtime, std::ios::binary) << text;
  const std::string command = std::string(VELLMORA_PYTHON3) + " '" + (kFixtures / "compare_proxies.py").string() +
                              "' '" + source.string() + "' '" + runtime.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  EXPECT_EQ(::pclose(pipe), 0) << output << "\n" << text;
}

// Values libfyaml would write in a form it or another reader reads
// otherwise come back unchanged: empty sequence items (read back as null),
// and plain scalars read in a block context that hold flow indicators,
// copied into a flow collection (never read as several items or an alias).
TEST(BuildCoreConfig, ValuesTheWriterWouldGetWrongReadBackUnchanged) {
  const struct {
    const char* name;
    std::string subscription;
    // The proxies as the independent reader must find them in runtime.yaml,
    // when it reads the subscription otherwise.
    std::string reference = {};
  } cases[] = {
      {"empty sequence items",
       "x-none: &none\n"
       "proxies:\n"
       "  - name: A\n    type: ss\n    alpn:\n      - h2\n      -\n    ip-list:\n      -\n    tags:\n      - *none\n"
       "  - {name: B, type: ss, alpn: [h2, ~]}\n"
       "hosts:\n  a.example:\n    - 10.0.0.1\n    -\n"},
      {"plain scalars with flow indicators in flow collections",
       "x-a: &a x,*b]\n"
       "x-b: &b {c}\n"
       "proxies: [{name: A, type: ss, o: [*a, *a], p: *a}, {name: B, type: ss, q: {k: *a}}]\n"
       "hosts:\n  a.example: 1,2\n"},
      // libfyaml reads "?" there as a string, where a reader of the standard
      // finds no plain scalar; runtime.yaml must say "?" to every reader.
      {"plain scalars with flow indicators merged from a block mapping into flow ones",
       "x-b: &b\n  o: a,b\n  p: why?\n  q: [c]\n"
       "proxies: [{name: A, type: ss, <<: *b}, {name: B, type: ss, r: {<<: *b}}]\n"},
      {"a tagged plain scalar beginning with a colon, copied into flow collections",
       "x-a: &a !!str :p\n"
       "proxies: [{name: A, type: ss, o: *a, p: [*a]}, {name: B, type: ss}]\n"},
      {"a lone question mark in flow collections",
       "proxies:\n  - {name: A, type: ss, o: [?], p: {q: ?}}\n  - {x: ?, name: B, type: ss}\n"
       "hosts: {a.example: ?}\n",
       "proxies:\n  - {name: A, type: ss, o: ['?'], p: {q: '?'}}\n  - {x: '?', name: B, type: ss}\n"},
      // The core's reader ends a plain scalar at "?" in a flow collection.
      {"plain scalars holding a question mark in flow collections",
       "proxies:\n  - {name: A, type: ss, o: why?, p: [a?b], x y?: 1}\n  - {name: B, type: ss}\n",
       "proxies:\n  - {name: A, type: ss, o: 'why?', p: ['a?b'], 'x y?': 1}\n  - {name: B, type: ss}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = build_core_config(c.subscription, 50123, 9090, kSecret, RoutingSettings{});
    ASSERT_TRUE(text) << text.error();
    auto expected = check_runtime_config(*text);
    ASSERT_TRUE(expected) << expected.error() << "\n" << *text;
    EXPECT_EQ(expected->names, (std::vector<std::string>{"A", "B", "GLOBAL"}));
    expect_python_reads_the_same_proxies(c.reference.empty() ? c.subscription : c.reference, *text);
  }
}

std::string minimal(std::string_view extra = "") {
  return std::string("proxies:\n  - {name: A, type: ss}\n  - {name: B, type: ss}\n  - {name: C, type: ss}\n") +
         std::string(extra);
}

TEST(BuildCoreConfig, FailureTable) {
  RoutingSettings with_group_rule;
  with_group_rule.rules = {{RuleKind::domain, "a.com", "PROXY"}};
  RoutingSettings global_is_group;
  global_is_group.global_target = "PROXY";
  RoutingSettings global_missing;
  global_missing.global_target = "Z";
  struct Case {
    const char* name;
    std::string subscription;
    RoutingSettings settings;
    const char* message;
  } cases[] = {
      {"not YAML", "proxies: [", {}, "订阅配置格式无效"},
      {"a key given twice", "proxies: []\nproxies: []\n", {}, "订阅配置格式无效"},
      {"two documents", minimal() + "---\nproxies: []\n", {}, "订阅配置格式无效"},
      {"a sequence", "- a\n- b\n", {}, "当前套餐没有可用线路"},
      {"no proxies", "rules: []\n", {}, "当前套餐没有可用线路"},
      {"empty proxies", "proxies: []\n", {}, "当前套餐没有可用线路"},
      {"empty text", "", {}, "当前套餐没有可用线路"},
      {"custom rule to a group that is not there", "rules: []\n", with_group_rule,
       "第 1 条规则的目标已不存在，请重新选择"},
      {"ca-cert even empty", "proxies:\n  - {name: A, ca-cert: ''}\n", {}, "订阅包含不支持的本地证书路径"},
      {"private-key-path", "proxies:\n  - {name: A, private-key-path: /k}\n", {}, "订阅包含不支持的本地证书路径"},
      {"certificate path from a merge key", "x: &c {certificate-path: /c}\nproxies:\n  - {name: A, <<: *c}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"legacy key as the core folds keys", "proxies:\n  - {name: A, CA_Cert: ''}\n", {}, "订阅包含不支持的本地证书路径"},
      {"client certificate file", "proxies:\n  - {name: A, type: trojan, certificate: /etc/ssl/c.pem}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"client key under a folded key", "proxies:\n  - {name: A, type: vless, Private_Key: k.pem}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"Kelvin sign folds to k", "proxies:\n  - {name: A, type: vmess, \"private-\u212Aey\": k.pem}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"hysteria2 trust anchor file", "proxies:\n  - {name: A, type: hysteria2, CA: ca.crt}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"ssh key file", "proxies:\n  - {name: A, type: ssh, private-key: ../../.ssh/id_ed25519}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"a number is read as a path", "proxies:\n  - {name: A, type: tuic, ca: 123}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"PEM armour around a path", "proxies:\n  - {name: A, type: trojan, certificate: '-----BEGIN X-----../../k-----'}\n",
       {}, "订阅包含不支持的本地证书路径"},
      {"wireguard's client certificate is still a file",
       "proxies:\n  - {name: A, type: wireguard, private-key: eCtXsJZ27+4PbhDk=, certificate: c.pem}\n", {},
       "订阅包含不支持的本地证书路径"},
      {"global target names a group",
       minimal("proxy-groups:\n  - {name: PROXY, type: select, proxies: [A]}\n"), global_is_group,
       "全局代理目标必须是当前订阅中的节点"},
      {"global target unknown", minimal(), global_missing, "全局代理目标已不存在，请重新选择节点"},
      {"no node passes the filter", "proxies:\n  - {name: DIRECT}\n  - {name: 'x,y'}\n  - {type: ss}\n", {},
       "当前没有可用的代理节点"},
      {"groups not a sequence", minimal("proxy-groups: {a: 1}\n"), {}, "订阅分流组格式无效"},
      {"rules not a sequence", minimal("rules: MATCH\n"), {}, "订阅规则格式无效"},
  };
  for (const auto& c : cases) {
    auto text = build_core_config(c.subscription, 1, 2, kSecret, c.settings);
    ASSERT_FALSE(text) << c.name;
    EXPECT_EQ(text.error(), c.message) << c.name;
  }
}

// Every key of what runtime.yaml copies reaches the core as the text the
// builder looked at: a key that the core's YAML reader decodes otherwise (a
// tag other than !!str or "!", a "<<" that does not merge here, an empty or
// null key, a key that is no scalar), or a "!!binary" name of a proxy, group
// or member, refuses the subscription wherever it stands; keys as services
// write them pass.
TEST(BuildCoreConfig, KeysTheCoreReadsOtherwiseAreRefused) {
  const std::string ss = "proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: 8388, cipher: aes-128-gcm, "
                         "password: p}\n";
  const std::string dns = ss + "dns:\n  enable: true\n  nameserver: [1.1.1.1]\n";
  const std::string refused[] = {
      // "listen" (to the core) in the dns block.
      ss + "dns: {enable: true, nameserver: [1.1.1.1], !!binary bGlzdGVu: \"0.0.0.0:1053\"}\n",
      ss + "dns: {enable: true, nameserver: [1.1.1.1], !!merge \"<<\": {listen: \"[::]:1053\"}}\n",
      dns + "  !<tag:yaml.org,2002:binary> bGlzdGVu: \"0.0.0.0:1053\"\n",
      ss + "x: &l {listen: \"0.0.0.0:1053\"}\ndns:\n  enable: true\n  ? !!merge '<<'\n  : *l\n",
      ss + "x: &l {listen: \"0.0.0.0:1053\"}\ndns: {enable: true, ! <<: *l}\n",
      ss + "x: &l {listen: \"0.0.0.0:1053\"}\ndns: {enable: true, !!str <<: *l}\n",
      ss + "k: &k !!binary bGlzdGVu\ndns: {enable: true, *k : \"0.0.0.0:1053\"}\n",
      // Brought in by an alias or a merge, from under a key runtime.yaml drops.
      ss + "x: &l {!!binary bGlzdGVu: \"0.0.0.0:1053\"}\ndns: {enable: true, o: [*l]}\n",
      ss + "x: &l {o: {!!binary bGlzdGVu: \"0.0.0.0:1053\"}}\ndns: {enable: true, <<: *l}\n",
      ss + "x: &l {dns: {!!binary bGlzdGVu: \"0.0.0.0:1053\"}}\n<<: *l\n",
      // Files the core would read for a proxy.
      "proxies:\n  - {name: A, type: ssh, server: 127.0.0.1, port: 22, username: u, "
      "!!binary cHJpdmF0ZS1rZXk=: ../../../.ssh/id_ed25519}\n",
      "proxies:\n  - {name: A, type: wireguard, server: 127.0.0.1, port: 51820, private-key: ../../.ssh/id_ed25519, "
      "!!binary dHlwZQ==: ssh}\n",
      "proxies:\n  - {name: A, type: trojan, server: 127.0.0.1, port: 443, password: p, "
      "!!binary Y2VydGlmaWNhdGU=: /etc/ssl/c.pem}\n",
      "proxies:\n  - {name: A, type: hysteria2, server: 127.0.0.1, port: 443, password: p, !!binary Y2E=: ../ca.crt}\n",
      // Keys the core cannot read, or reads as "".
      dns + "  : true\n",
      dns + "  ? [a, b]\n  : true\n",
      "proxies:\n  - {name: A, type: ss, opts: {{a: 1}: 2}}\n",
      "proxies:\n  - {name: A, type: ss, ~: 1}\n",
      "proxies:\n  - {name: A, type: ss, null: 1}\n",
      "proxies:\n  - {name: A, type: ss, ! ~: 1}\n",
      "proxies:\n  - {name: A, type: ss, '': 1}\n",
      "proxies:\n  - {name: A, type: ss, '<<': 1}\n",
      // Any other tag, at any depth of any copied key.
      "proxies:\n  - {name: A, type: ss, plugin-opts: {!!int 1: x}}\n",
      "proxies:\n  - {name: A}\nproxy-groups:\n  - {name: G, type: select, proxies: [A], !custom x: y}\n",
      "proxies:\n  - {name: A}\nhosts: {!!timestamp 2001-12-14: 127.0.0.1}\n",
      "proxies:\n  - {name: A}\nrules: [MATCH,A, {!!binary eA==: 1}]\n",
      // Names the core decodes from "!!binary" (here "GLOBAL", "A").
      "proxies:\n  - {name: A}\nproxy-groups:\n  - {name: !!binary R0xPQkFM, type: select, proxies: [A]}\n",
      "proxies:\n  - {name: !!binary QQ==, type: ss}\n  - {name: B, type: ss}\n",
      "proxies:\n  - {name: A}\nproxy-groups:\n  - {name: G, type: select, proxies: [!!binary QQ==]}\n",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    auto runtime = build_core_config(text, 1, 2, "s", {});
    EXPECT_EQ(runtime ? "accepted" : runtime.error(), "订阅配置格式无效");
  }

  // Plain and quoted keys, !!str and "!" keys, plain merges, numbers as
  // keys, tags on values: the core reads each key as written here.
  const std::string accepted =
      "x: &shared {udp: true}\n"
      "proxies:\n"
      "  - {name: A, type: ss, 'cipher': aes-128-gcm, \"password\": !!str 001, <<: *shared, plugin-opts: {1: x}}\n"
      "  - {!!str name: B, ! type: ss, password: !!binary cA==, udp: !!bool true}\n"
      "dns: {enable: true, !!str listen: \"0.0.0.0:53\", ! nameserver: [1.1.1.1]}\n"
      "hosts: {'a.example': 127.0.0.1}\n";
  // Under a key runtime.yaml drops, such keys stay out of its way.
  EXPECT_TRUE(build_core_config("x: &l {!!binary bGlzdGVu: 1}\ny: {<<: *l}\n" + dns, 1, 2, "s", {}));
  auto runtime = build_core_config(accepted, 1, 2, "s", {});
  ASSERT_TRUE(runtime) << runtime.error();
  auto expected = check_runtime_config(*runtime);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(expected->global_members, (std::vector<std::string>{"A", "B"}));
  // "!!str listen" is "listen" to the builder as to the core: removed.
  EXPECT_EQ(runtime->find("listen"), std::string::npos) << *runtime;
}

// What the core takes inline rather than from a file passes.
TEST(BuildCoreConfig, InlineKeysAndOwnProtocolKeysPass) {
  const std::string pem = "|\n      -----BEGIN CERTIFICATE-----\n      MIIBszCCAVmgAwIBAgIU+/=\n"
                          "      -----END CERTIFICATE-----\n";
  const std::string key = "|\n      -----BEGIN EC PRIVATE KEY-----\n      Proc-Type: 4,ENCRYPTED\n"
                          "      DEK-Info: AES-128-CBC,0A1B\n\n      MHcCAQEEIB+/=\n      -----END EC PRIVATE KEY-----\n";
  const std::string cases[] = {
      "  - name: A\n    type: trojan\n    certificate: " + pem + "    private-key: " + key,
      "  - name: A\n    type: ssh\n    private-key: " + key,
      "  - name: A\n    type: hysteria2\n    ca: " + pem + "    ca-str: ca.crt\n",
      "  - {name: A, type: wireguard, private-key: eCtXsJZ27+4PbhDkHnB923tkUn2Gj59wZw5wFA75MnU=}\n",
      "  - {name: A, type: masque, private-key: MHcCAQEEIB/x+y=}\n",
      "  - {name: A, type: vless, certificate: '', private-key: ~, ca:}\n",
      "  - {name: A, type: vmess, certificate-fingerprint: ab, private-key-passphrase: p}\n",
  };
  for (const std::string& proxies : cases) {
    SCOPED_TRACE(proxies);
    auto text = build_core_config("proxies:\n" + proxies, 1, 2, "s", {});
    EXPECT_TRUE(text) << text.error();
  }
}

TEST(BuildCoreConfig, ShapesOfTheOutput) {
  // Without groups and rules: groups after the copied keys, rules last; no
  // other subscription key survives.
  auto text = build_core_config(minimal("mode: global\nrule-providers: {a: {}}\nipv6: true\n"), 7890, 9090, "s",
                                RoutingSettings{});
  ASSERT_TRUE(text) << text.error();
  std::vector<std::string> keys;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != ' ' && line[0] != '-') keys.push_back(line.substr(0, line.find(':')));
  EXPECT_EQ(keys, (std::vector<std::string>{"proxies", "ipv6", "proxy-groups", "mixed-port", "port", "socks-port",
                                            "redir-port", "tproxy-port", "allow-lan", "bind-address", "mode",
                                            "log-level", "external-controller", "secret", "tun", "profile", "rules"}));
  EXPECT_NE(text->find("external-controller: \"127.0.0.1:9090\""), std::string::npos);
  EXPECT_NE(text->find("secret: \"s\""), std::string::npos);
  EXPECT_EQ(text->find("rule-providers"), std::string::npos);

  // The global target first and once; a comma name stays a proxy but is
  // no member; duplicates are kept without a global target.
  const std::string dup = "proxies:\n  - {name: A}\n  - {name: B}\n  - {name: C}\n  - {name: B}\n  - {name: 'x,y'}\n";
  RoutingSettings b;
  b.global_target = "B";
  auto expected = check_runtime_config(*build_core_config(dup, 1, 2, "s", b));
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->global_members, (std::vector<std::string>{"B", "A", "C"}));
  expected = check_runtime_config(*build_core_config(dup, 1, 2, "s", RoutingSettings{}));
  ASSERT_TRUE(expected);
  EXPECT_EQ(expected->global_members, (std::vector<std::string>{"A", "B", "C", "B"}));

  // Both subscription groups named GLOBAL go; "global" stays; ours is last.
  auto groups = check_runtime_config(*build_core_config(
      minimal("proxy-groups:\n  - {name: GLOBAL, type: select, proxies: [A]}\n  - {name: global, type: select, "
              "proxies: [A]}\n  - {name: GLOBAL, type: select, proxies: [B]}\n"),
      1, 2, "s", RoutingSettings{}));
  ASSERT_TRUE(groups);
  EXPECT_EQ(groups->names, (std::vector<std::string>{"A", "B", "C", "global", "GLOBAL"}));

  // A certificate key deeper in the options is not the proxy's own.
  EXPECT_TRUE(build_core_config("proxies:\n  - {name: A, plugin-opts: {ca-cert: x}}\n", 1, 2, "s", {}));

  // dns: "listen" removed by putting the last key in its place.
  auto dns = build_core_config(minimal("dns:\n  a: 1\n  listen: x\n  b: 2\n  c: 3\n"), 1, 2, "s", {});
  ASSERT_TRUE(dns);
  EXPECT_NE(dns->find("dns:\n  a: 1\n  c: 3\n  b: 2\n  direct-nameserver:\n  - system\n"), std::string::npos) << *dns;
  auto own_resolver = build_core_config(minimal("dns:\n  direct-nameserver: [1.1.1.1]\n  listen: x\n"), 1, 2, "s", {});
  ASSERT_TRUE(own_resolver);
  EXPECT_NE(own_resolver->find("dns:\n  direct-nameserver: [\n"), std::string::npos) << *own_resolver;
  EXPECT_EQ(own_resolver->find("system"), std::string::npos);

  // Global mode: exactly twelve rules whatever else there is.
  RoutingSettings global = settings_for(RoutingMode::global);
  global.rules = {{RuleKind::domain, "a.com", "DIRECT"}};
  global.global_target.reset();
  auto global_text = build_core_config(minimal("rules: [MATCH,A, MATCH,B]\n"), 1, 2, "s", global);
  ASSERT_TRUE(global_text);
  EXPECT_EQ(check_runtime_config(*global_text)->rule_count, 12u);
}

TEST(BuildCoreConfig, HostileNestingAndAliasesAreRefusedCheaply) {
  std::string deep = "proxies: ";
  for (int i = 0; i < 100000; ++i) deep += '[';
  EXPECT_EQ(build_core_config(deep, 1, 2, "s", {}).error(), "订阅配置格式无效");
  std::string block = "proxies:\n";
  for (int i = 0; i < kMaxYamlDepth; ++i) block += std::string(static_cast<std::size_t>(i) * 2 + 2, ' ') + "- \n";
  EXPECT_EQ(parse_subscription_config(block).error(), "订阅配置格式无效");

  // Each level doubles the expanded size: 2^40 nodes from a few lines.
  std::string bomb = "a0: &a0 [x, x]\n";
  for (int i = 1; i <= 40; ++i)
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + ", *a" +
            std::to_string(i - 1) + "]\n";
  bomb += "proxies: [{name: A}]\n";
  EXPECT_EQ(build_core_config(bomb, 1, 2, "s", {}).error(), "订阅配置格式无效");

  // An alias inside its own anchor never ends; one before its anchor names
  // nothing yet.
  for (const char* text : {"a: &x [1, *x]\nproxies: [{name: A}]\n", "a: *y\nb: &y 1\nproxies: [{name: A}]\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(build_core_config(text, 1, 2, "s", {}).error(), "订阅配置格式无效");
  }
  // Aliases as keys, in merge keys and of a redefined anchor count like any.
  const auto reuse = parse_subscription_config(
      "c: &c {udp: true}\nk: &k name\nproxies:\n  - {*k : A, <<: *c}\n  - &c {name: B}\n  - *c\n");
  ASSERT_TRUE(reuse) << reuse.error();
  EXPECT_EQ(*reuse, (std::vector<std::string>{"A", "B", "B"}));

  // Nesting at the cap is fine.
  std::string ok = "proxies:\n  - {name: A, o: ";
  for (int i = 0; i < kMaxYamlDepth - 3; ++i) ok += '[';
  for (int i = 0; i < kMaxYamlDepth - 3; ++i) ok += ']';
  ok += "}\n";
  EXPECT_TRUE(build_core_config(ok, 1, 2, "s", {}));
}

// A few lines of aliases must not stand for millions of nodes: the share of
// nodes that come from aliases is bounded by the document's size (99 % up
// to 400,000 nodes, then falling), checked before anything is expanded.
// Every reader refuses such a text alike, the management process's check of
// runtime.yaml included.
namespace alias_bombs {

std::string repeat(std::string_view item, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::string(item);
  return out;
}

// `levels` anchors, each a sequence of `fan` aliases of the one before;
// the last is aliased `uses` times inside a proxy, so runtime.yaml would
// carry the expansion.
std::string nested(int fan, int levels, int uses) {
  std::string text = "a0: &a0 [" + repeat("x", fan) + "]\n";
  for (int i = 1; i <= levels; ++i)
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
            repeat("*a" + std::to_string(i - 1), fan) + "]\n";
  return text + "proxies: [{name: A, type: ss, o: [" + repeat("*a" + std::to_string(levels), uses) +
         "]}]\n";
}

// One anchored sequence of `size` scalars aliased `uses` times, last in
// the document after an optional sequence of `padding` plain scalars:
// 11 + size + uses nodes of its own (each alias one; 2 + padding more for
// the padding) and uses * (size + 1) from aliases.
std::string wide(int size, int uses, int padding = 0) {
  std::string text = "proxies: [{name: A}]\n";
  if (padding > 0) text += "p: [" + repeat("x", padding) + "]\n";
  return text + "a: &a [" + repeat("x", size) + "]\nb: [" + repeat("*a", uses) + "]\n";
}

// One anchored scalar of `length` bytes aliased `uses` times: it weighs
// 1 + length / 16 units wherever it is copied.
std::string long_scalar(int length, int uses) {
  return "proxies: [{name: A}]\na: &a " + std::string(static_cast<std::size_t>(length), 'x') +
         "\nb: [" + repeat("*a", uses) + "]\n";
}

// A mapping holding a sequence of `size` scalars, merged into each of
// `entries` proxies: size + 7 + 5 * entries nodes of its own and
// entries * (size + 3) from aliases.
std::string merged(int size, int entries) {
  std::string text = "m: &m {o: [" + repeat("x", size) + "]}\nproxies:\n";
  for (int i = 0; i < entries; ++i) text += "  - {name: A" + std::to_string(i) + ", <<: *m}\n";
  return text;
}

template <typename T>
std::string refusal(const std::expected<T, std::string>& result) {
  return result ? "(accepted)" : result.error();
}

}  // namespace alias_bombs

TEST(YamlReaders, AliasExpansionIsBoundedByTheDocumentsOwnSize) {
  using namespace alias_bombs;
  const struct {
    const char* what;
    std::string text;
    bool accepted;
  } cases[] = {
      // 3.7 million nodes from 400 bytes, under the fixed cap: a runtime.yaml
      // of 60 MB once.
      {"nested, 20 wide, 4 deep", nested(20, 3, 20), false},
      {"nested, 5 wide, 4 deep: 98 % of 2,115 nodes", nested(5, 3, 1), true},
      // Short texts may expand to the floor of 4,000 units: 109 + 100 * 38
      // = 3,909; one alias more is 4,009.
      {"wide, at the floor", wide(98, 38), true},
      {"wide, one alias over the floor", wide(98, 39), false},
      // Past the floor, three units for each byte of text: 1,010 + 1,002 *
      // 47 = 48,104 of 48,522 allowed; 49,106 of 48,531 with one more.
      {"long scalar, at three units a byte", long_scalar(16000, 47), true},
      {"long scalar, one alias over", long_scalar(16000, 48), false},
      // Large texts are held to yaml.v3's falling share as well: 81.0 % of
      // 1,100,121 nodes (81.7 % allowed), 81.8 % of 1,150,121 (80.5 %).
      {"wide and padded, under the falling share", wide(98, 9000, 200000), true},
      {"wide and padded, over the falling share", wide(98, 9500, 200000), false},
      // 200 merges of a mapping of 3 + size nodes: 7 + size + 200 * (8 +
      // size) units; for size 67, 15,074 of 15,138 allowed (5,046 bytes),
      // for 68, 15,275 of 15,144.
      {"merge keys, at the bound", merged(67, 200), true},
      {"merge keys, one over the bound", merged(68, 200), false},
      // 300 * 300 nodes counted as 600, had "*a" still named the sequence.
      {"a name reused on a merge key",
       "m: &m {q: 1}\na: &a [" + repeat("x", 300) + "]\nb: {&a <<: *m}\nc: [" + repeat("*a", 300) + "]\n" +
           "proxies: [{name: A}]\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto names = parse_subscription_config(c.text);
    if (c.accepted) {
      EXPECT_TRUE(names) << names.error();
      continue;
    }
    EXPECT_EQ(refusal(names), "订阅配置格式无效");
    EXPECT_EQ(refusal(check_subscription_config(c.text)), "订阅配置格式无效");
    EXPECT_EQ(refusal(build_core_config(c.text, 1, 2, "s", {})), "订阅配置格式无效");
    EXPECT_EQ(refusal(check_local_routing_config(c.text, {})), "本地分流配置无效");
    EXPECT_EQ(refusal(check_runtime_config(c.text)), "无法读取内核启动配置");
  }
  EXPECT_EQ(parse_subscription_config(merged(67, 200))->size(), 200u);
  // The management process reads what it is given with the same bound.
  EXPECT_EQ(check_runtime_config(wide(98, 38)).error(), "内核启动模式无效");
}

// A large subscription that shares its common parts the way real ones do
// (every proxy merges the same options, every group lists the same
// anchored members) stays well inside the bound.
TEST(YamlReaders, LargeSubscriptionSharingItsPartsIsAccepted) {
  std::string text = "x-common: &common {udp: true, skip-cert-verify: false}\nproxies:\n";
  std::string members = "[";
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    text += "  - {name: \"节点 " + n + "\", type: ss, server: s" + n +
            ".example.net, port: " + std::to_string(10000 + i) +
            ", cipher: aes-128-gcm, password: \"p" + n + "\", <<: *common}\n";
    members += (i ? ", \"节点 " : "\"节点 ") + n + "\"";
  }
  text += "proxy-groups:\n  - {name: G0, type: select, proxies: &all " + members + "]}\n";
  for (int g = 1; g < 40; ++g)
    text += "  - {name: G" + std::to_string(g) + ", type: url-test, proxies: *all}\n";
  text += "rules: [MATCH,G0]\n";
  ASSERT_GT(text.size(), 500'000u);
  auto names = parse_subscription_config(text);
  ASSERT_TRUE(names) << names.error();
  EXPECT_EQ(names->size(), 5000u);
  auto runtime = build_core_config(text, 1, 2, "s", {});
  ASSERT_TRUE(runtime) << runtime.error();
  auto expected = check_runtime_config(*runtime);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(expected->names.size(), 5000u + 40u + 1u);
}

// Keys are the same as libfyaml has always judged them (its text, not its
// style or tag; aliases by their anchor's name until resolved, then by what
// they stand for; collections by content, a mapping's pairs in any order),
// and "<<" keys merge as before, now that a hash finds them.
TEST(YamlReaders, DuplicateKeysAndMergesAnswerAsBefore) {
  const struct {
    const char* text;
    const char* x;  // the value of x in runtime.yaml, flow style; null: refused
  } cases[] = {
      {"x: {a: 1, \"a\": 2}", nullptr},
      {"x: {\"A\": 1, \"\\x41\": 2}", nullptr},
      {"x: {a: 1, !!str a: 2}", nullptr},
      {"x: {'': 1, : 2}", nullptr},
      {"x: {[a, b]: 1, [a, b]: 2}", nullptr},
      {"x: {{a: 1, b: 2}: 1, {b: 2, a: 1}: 2}", nullptr},
      {"x: {'\\n': 1, \"\\n\": 2}", "{'\\n': 1, \"\\n\": 2}"},
      {"x: {1: 1, 01: 2}", "{1: 1, 01: 2}"},
      {"k: &k a\nx: {*k : 1, *k : 2}", nullptr},
      {"k: &k a\nx: {a: 1, *k : 2}", nullptr},
      {"k: &k a\nx: {[a]: 1, [*k]: 2}", nullptr},
      {"k: &k [a]\nx: {[a]: 1, *k : 2}", nullptr},
      {"k: &k a\nx: {*k : 1, b: 2}", "{a: 1, b: 2}"},
      // A merged key the mapping has already (anywhere) is left out; one
      // an alias key turns into afterwards is a duplicate.
      {"b: &b {a: 1, c: 2}\nx: {<<: *b, a: 0}", "{c: 2, a: 0}"},
      {"b: &b {a: 1, c: 2}\nx: {a: 0, <<: *b}", "{a: 0, c: 2}"},
      {"b: &b {a: 1, c: 2}\nx: {z: 0, <<: *b, y: 9}", "{z: 0, c: 2, a: 1, y: 9}"},
      {"b: &b {a: 1, c: 3}\nd: &d {e: 5, a: 2}\nx: {k: 0, <<: [*b, *d], z: 9}",
       "{k: 0, e: 5, c: 3, a: 1, z: 9}"},
      {"b: &b {a: 1}\nk: &k a\nx: {<<: *b, *k : 2}", nullptr},
      {"b: &b {a: 1}\nk: &k a\nx: {*k : 2, <<: *b}", "{a: 2}"},
      {"b: &b {a: 1}\nw: &w {<<: *b, c: 2}\nx: [*w, {<<: *w}]", "[{a: 1, c: 2}, {c: 2, a: 1}]"},
      {"x: {<<: {a: 1}}", nullptr},
      {"b: &b [1]\nx: {<<: *b}", nullptr},
      {"b: &b {a: 1}\nx: {<<: [*b, 1]}", nullptr},
      {"x: {a: 1, <<: 2}", nullptr},
      // A pair after "<<" keeps its anchored key for aliases after it; a
      // name last given to a "<<" key or its value, which go with the merge,
      // names nothing after it.
      {"b: &b {a: 1}\ny: {<<: *b, &t k: 2}\nx: *t", "k"},
      {"b: &b {a: 1}\nk: &k [1, 2]\ny: {&k <<: *b}\nx: *k", nullptr},
      {"b: &b {a: 1}\nk: &k [1, 2]\ny: {<<: &k [*b]}\nx: *k", nullptr},
  };
  // x is the last line; it goes into the proxy, which runtime.yaml carries
  // as it is, and must come out as the expected value written out would.
  auto proxy_with = [](std::string_view x) {
    return "proxies: [{name: A, type: ss, x: " + std::string(x) + "}]\n";
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string_view whole = c.text;
    const std::size_t x = whole.rfind("x: ");
    const std::string text = std::string(whole.substr(0, x)) + proxy_with(whole.substr(x + 3));
    auto names = parse_subscription_config(text);
    auto runtime = build_core_config(text, 1, 2, "s", {});
    if (!c.x) {
      EXPECT_EQ(alias_bombs::refusal(names), "订阅配置格式无效");
      EXPECT_EQ(alias_bombs::refusal(runtime), "订阅配置格式无效");
      EXPECT_EQ(alias_bombs::refusal(check_runtime_config(text)), "无法读取内核启动配置");
      continue;
    }
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, std::vector<std::string>{"A"});
    ASSERT_TRUE(runtime) << runtime.error();
    auto expected = build_core_config(proxy_with(c.x), 1, 2, "s", {});
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(*runtime, *expected);
  }
}

// A mapping of many keys costs time in proportion to them (it took minutes
// at 40,000 keys, when every key was compared with every other): read and
// built, with the duplicate at the end still found, with and without
// anything to resolve.
TEST(YamlReaders, WideMappingIsReadWithItsDuplicateFound) {
  std::string wide = "proxies: [{name: A, type: ss, x: {";
  for (int i = 0; i < 40'000; ++i) wide += (i ? ", k" : "k") + std::to_string(i) + ": v";
  const std::string end = "}]\n";
  for (const std::string& before : {std::string(), std::string("y: &y k1\n")}) {
    SCOPED_TRACE(before);
    const std::string text = before + wide + "}" + end;
    ASSERT_GT(text.size(), 400'000u);
    auto runtime = build_core_config(text, 1, 2, "s", {});
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_NE(runtime->find("k39999: v"), std::string::npos);
    EXPECT_EQ(alias_bombs::refusal(parse_subscription_config(before + wide + ", k0: w}" + end)),
              "订阅配置格式无效");
  }
  EXPECT_EQ(
      alias_bombs::refusal(parse_subscription_config("y: &y k1\n" + wide + ", *y : w}" + end)),
      "订阅配置格式无效");
}

// libfyaml's scanner never returns on some text that is not UTF-8 (a "%"
// directive followed by such a byte): every reader refuses it first.
TEST(YamlReaders, TextThatIsNotUtf8IsRefusedBeforeTheLibrarySeesIt) {
  const std::string cases[] = {
      "%\xab",
      "%\xab\nproxies: [{name: A}]\n",
      "%YAML \xff\n---\n",
      "proxies: [{name: \"\xff\"}]\n",
      "proxies: [{name: A\xc0\x80}]\n",      // overlong
      "proxies: [{name: '\xed\xa0\x80'}]\n",  // a surrogate
      "proxies: [{name: A}]\n#\xe4\xb8\n",     // cut in a comment
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(testing::PrintToString(text));
    EXPECT_EQ(parse_subscription_config(text).error(), "订阅配置格式无效");
    EXPECT_EQ(check_subscription_config(text).error(), "订阅配置格式无效");
    EXPECT_EQ(build_core_config(text, 1, 2, "s", {}).error(), "订阅配置格式无效");
    EXPECT_EQ(check_local_routing_config(text, {}).error(), "本地分流配置无效");
    EXPECT_EQ(check_runtime_config(text).error(), "无法读取内核启动配置");
  }
}

// libfyaml reads some tags that hold what YAML allows there only escaped (a
// flow indicator in a short tag inside a flow collection, or any escape it
// decodes into such a character) and writes them back decoded, into a
// runtime.yaml that does not read. Every reader refuses them; a verbatim
// tag may hold flow indicators.
TEST(YamlReaders, TagsThatWouldNotBeWrittenAsReadAreRefused) {
  const std::string refused[] = {
      "proxies: [{name: A, type: ss, !o:/[x,y]}, {name: B, type: ss}]\n",
      "proxies: [{name: A, type: ss, o: [!t,u]}, {name: B, type: ss}]\n",
      "proxies:\n  - {name: A, type: ss}\n  - {name: B, type: ss}\nx: [!!s{x}]\n",
      "proxies:\n  - {name: A, type: ss}\n  - {name: B, type: ss}\nx: !strtrue%5e y\n",
      "proxies:\n  - {name: A, type: ss, o: !t%2C y}\n  - {name: B, type: ss}\n",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(alias_bombs::refusal(parse_subscription_config(text)), "订阅配置格式无效");
    EXPECT_EQ(alias_bombs::refusal(check_subscription_config(text)), "订阅配置格式无效");
    EXPECT_EQ(alias_bombs::refusal(build_core_config(text, 1, 2, "s", {})), "订阅配置格式无效");
    EXPECT_EQ(alias_bombs::refusal(check_runtime_config(text)), "无法读取内核启动配置");
  }

  const std::string verbatim =
      "proxies: [{name: A, type: ss, o: [!<tag:x.org,2000:[y]> z]}, {name: B, type: ss, p: !<!k[1]> 1}]\n";
  auto runtime = build_core_config(verbatim, 1, 2, "s", {});
  ASSERT_TRUE(runtime) << runtime.error();
  auto expected = check_runtime_config(*runtime);
  ASSERT_TRUE(expected) << expected.error() << "\n" << *runtime;
  EXPECT_EQ(expected->names, (std::vector<std::string>{"A", "B", "GLOBAL"}));
}

// The writer keeps anchors as it read them, and the core's reader takes only
// ASCII letters, digits, "-" and "_" in an anchor's name where YAML allows
// nearly any character: every reader refuses another name (a runtime.yaml
// holding one would not read), and the usual names pass.
TEST(YamlReaders, AnchorNamesTheCoreCannotReadAreRefused) {
  const std::string refused[] = {
      "proxies:\n  - {name: A, type: ss, &type: trojan}\n",
      "x: &香港 {udp: true}\nproxies:\n  - {name: A, type: ss, <<: *香港}\n",
      "proxies:\n  - {name: A, type: ss, x: &a.b 1, y: *a.b}\n",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_EQ(alias_bombs::refusal(parse_subscription_config(text)), "订阅配置格式无效");
    EXPECT_EQ(alias_bombs::refusal(build_core_config(text, 1, 2, "s", {})), "订阅配置格式无效");
    EXPECT_EQ(alias_bombs::refusal(check_runtime_config(text)), "无法读取内核启动配置");
  }
  auto runtime =
      build_core_config("x: &Shared-opts_2 {udp: true}\nproxies:\n  - {name: A, type: ss, <<: *Shared-opts_2}\n", 1, 2,
                        "s", {});
  EXPECT_TRUE(runtime) << runtime.error();
}

// A raw character outside YAML's printable set is refused by every reader
// (the core refuses such a file whole; libfyaml takes a raw NUL for the end
// of the text and cuts the rest of the document away unnoticed). The same
// characters written as escapes are ordinary text: they reach runtime.yaml
// still escaped and read back with their exact value.
TEST(YamlReaders, CharactersAStreamMayNotCarryAreRefusedUnlessEscaped) {
  using namespace std::string_literals;
  const std::string raw[] = {
      "proxies:\n  - name: A\0B\n    type: ss\n"s,           // NUL in a plain name
      "proxies:\n  - name: A\n    password: x\0y\n    type: ss\n"s,
      "proxies:\n  - name: A\n    type: ss\n# \0\n"s,        // in a comment
      "proxies:\n  - name: A\x01\n",
      "proxies:\n  - name: 'A\x1b'\n",                        // quoting does not help
      "proxies:\n  - name: \"A\x7f\"\n",
      "proxies:\n  - name: |\n      A\x08\n",
      "proxies:\n  - name: A\xc2\x80\n",                       // C1 control U+0080
      "proxies:\n  - name: A\xc2\x9f\n",                       // U+009F
      "proxies:\n  - name: A\xef\xbf\xbe\n",                   // U+FFFE
      "proxies:\n  - name: A\xef\xbf\xbf\n",                   // U+FFFF
  };
  for (const std::string& text : raw) {
    SCOPED_TRACE(testing::PrintToString(text));
    using alias_bombs::refusal;
    EXPECT_EQ(refusal(check_subscription_config(text)), "订阅配置格式无效");
    EXPECT_EQ(refusal(parse_subscription_config(text)), "订阅配置格式无效");
    EXPECT_EQ(refusal(build_core_config(text, 1, 2, "s", {})), "订阅配置格式无效");
    EXPECT_EQ(refusal(check_runtime_config(text)), "无法读取内核启动配置");
  }

  // Tab, U+00A0, U+D7FF, U+E000, U+FFFD and beyond stand as they are; the
  // escapes keep their values, in the node list and in the generated group
  // (which leaves out names holding control characters).
  // Characters whose leading byte's highest value bit is set (U+0480..U+049F,
  // U+A028, U+10FEFF) must not be taken for those YAML escapes.
  const struct {
    std::string yaml;
    std::string name;
  } allowed[] = {
      {"\"a\\0b\"", "a\0b"s},
      {"\"a\\x01\\x7f\\x9f\\uFFFE\\uFFFFb\"", "a\x01\x7f\xc2\x9f\xef\xbf\xbe\xef\xbf\xbf" "b"},
      {"\"a\tb\"", "a\tb"},
      {"a\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x9f\x98\x80" "b",
       "a\xc2\xa0\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xf0\x9f\x98\x80" "b"},
      {"\"a\\u2028\\u2029\\uFEFF\\uFFFE\\uFFFFb\"",
       "a\xe2\x80\xa8\xe2\x80\xa9\xef\xbb\xbf\xef\xbf\xbe\xef\xbf\xbf" "b"},
      {"a\xd2\x80\xd2\x9c\xea\x80\xa8\xea\x80\xa9\xf4\x8f\xbb\xbf" "b",
       "a\xd2\x80\xd2\x9c\xea\x80\xa8\xea\x80\xa9\xf4\x8f\xbb\xbf" "b"},
  };
  for (const auto& c : allowed) {
    SCOPED_TRACE(c.yaml);
    const std::string text = "proxies:\n  - name: " + c.yaml + "\n    type: ss\n  - {name: B, type: ss}\n";
    auto runtime = build_core_config(text, 1, 2, "s", {});
    ASSERT_TRUE(runtime) << runtime.error();
    auto expected = check_runtime_config(*runtime);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(expected->names, (std::vector<std::string>{c.name, "B", "GLOBAL"}));
    const auto members = check_rule_target(c.name) ? std::vector<std::string>{c.name, "B"}
                                                   : std::vector<std::string>{"B"};
    EXPECT_EQ(expected->global_members, members);
  }
}

// libfyaml loses a buffer each time it reads or writes a single-quoted
// scalar holding '' escapes; under LeakSanitizer (the sanitizer run of the
// unit tests) this test fails if that path is still taken. The names must
// read exactly as YAML defines them all the same.
TEST(YamlReaders, SingleQuotedEscapesReadExactlyAndLeakNothing) {
  std::string many;
  for (int i = 0; i < 2000; ++i) many += "''";
  const struct {
    std::string yaml;
    std::string name;
  } cases[] = {
      {"'it''s'", "it's"},
      {"'" + many + "'", std::string(2000, '\'')},
      {"'a\\b \"c\" ''d'''", "a\\b \"c\" 'd'"},
      {"!!str 'x''y'", "x'y"},
      {"'fold''\n      ed  \n      twice'", "fold' ed twice"},
      {"'\xe4\xb8\xad''\xe6\x96\x87'", "\xe4\xb8\xad'\xe6\x96\x87"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    const std::string text = "proxies:\n  - name: " + c.yaml + "\n    type: ss\n  - {'na''me': x, name: B}\n" +
                             "proxy-groups:\n  - {name: 'G''1', type: select, proxies: [" + c.yaml + ", B]}\n";
    auto names = parse_subscription_config(text);
    ASSERT_TRUE(names) << names.error();
    EXPECT_EQ(*names, (std::vector<std::string>{c.name, "B"}));
    auto runtime = build_core_config(text, 1, 2, "s", {});
    ASSERT_TRUE(runtime) << runtime.error();
    auto expected = check_runtime_config(*runtime);
    ASSERT_TRUE(expected) << expected.error();
    EXPECT_EQ(expected->names, (std::vector<std::string>{c.name, "B", "G'1", "GLOBAL"}));
  }
}

TEST(SubscriptionNames, NodeListAndRouteTargets) {
  const std::string text =
      "proxy-groups:\n  - {name: PROXY}\n  - {name: A}\n  - {name: GLOBAL}\n  - {name: 1}\n"
      "proxies:\n  - {name: A}\n  - {name: B}\n  - {name: A}\n  - {name: DIRECT}\n  - {name: direct}\n"
      "  - {name: 'a,b'}\n  - {name: \"t\\tab\"}\n  - {name: !!str 7}\n  - {type: ss}\n  - {name: ''}\n  - name: \" x \"\n";
  auto nodes = parse_subscription_config(text);
  ASSERT_TRUE(nodes);
  EXPECT_EQ(*nodes, (std::vector<std::string>{"A", "B", "A", "direct", "7", "", " x "}));
  auto targets = check_subscription_config(text);
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<std::string>{"PROXY", "A", "B", "direct", "7", "", " x "}));

  EXPECT_EQ(*parse_subscription_config(""), std::vector<std::string>{});
  EXPECT_EQ(*parse_subscription_config("# nothing\n"), std::vector<std::string>{});
  EXPECT_EQ(*check_subscription_config("rules: []\n"), std::vector<std::string>{});
  EXPECT_EQ(*parse_subscription_config("proxies: {a: 1}\n"), std::vector<std::string>{});
  EXPECT_EQ(parse_subscription_config("a: [").error(), "订阅配置格式无效");
  EXPECT_EQ(check_subscription_config("a: [").error(), "订阅配置格式无效");

  for (const char* bad : {"DIRECT", "REJECT", "GLOBAL", "a,b", "a\tb", "a\x7f", "a\u0085b", "\u009f"})
    EXPECT_FALSE(check_rule_target(bad)) << bad;
  for (const char* good : {"direct", "Global", "", " x ", "香港\u00a0 01", "a\u00a0b"})
    EXPECT_TRUE(check_rule_target(good)) << good;

  std::vector<std::string> names = {"a", "b", "c", "b"};
  remove_node_name(names, "b");
  EXPECT_EQ(names, (std::vector<std::string>{"a", "c"}));
}

const char* kProxiesReply = R"({"proxies":{
  "Zeta":{"type":"Selector","now":"X","all":["X","Y",3]},
  "GLOBAL":{"type":"Selector","now":"A","all":["A","X","Y"]},
  "A":{"type":"Selector","now":"X","all":["X","Y"]},
  "Auto":{"type":"URLTest","now":"Y","all":["X","Y"]},
  "Bare":{"type":"Selector"},
  "Loop1":{"type":"Selector","now":"Loop2","all":[]},
  "Loop2":{"type":"Selector","now":"Loop1","all":[]},
  "Ghost":{"type":"Selector","now":"Nowhere","all":["Nowhere"]},
  "X":{"type":"Shadowsocks"},"Y":{"type":"Trojan"}}})";

TEST(GroupChoices, SelectorsSortedByName) {
  auto groups = read_group_choices(boost::json::parse(kProxiesReply));
  ASSERT_TRUE(groups);
  std::vector<std::string> names;
  for (const auto& g : *groups) names.push_back(g.group);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "Bare", "GLOBAL", "Ghost", "Loop1", "Loop2", "Zeta"}));
  EXPECT_EQ((*groups)[1], (GroupChoice{"Bare", "", {}}));
  EXPECT_EQ((*groups)[6], (GroupChoice{"Zeta", "X", {"X", "Y"}}));
  EXPECT_EQ(read_group_choices(boost::json::parse(R"({"proxies":[]})")).error(), "线路数据无效");
  EXPECT_EQ(read_group_choices(boost::json::parse("{}")).error(), "线路数据无效");
}

TEST(GroupChoices, ResolveFollowsNowToANode) {
  const auto reply = boost::json::parse(kProxiesReply);
  const std::vector<std::string> nodes = {"X", "Y"};
  EXPECT_EQ(resolve_group_node(reply, "Y", nodes), "Y");
  EXPECT_EQ(resolve_group_node(reply, "GLOBAL", nodes), "X");  // GLOBAL -> A -> X
  EXPECT_EQ(resolve_group_node(reply, "Loop1", nodes), std::nullopt);
  EXPECT_EQ(resolve_group_node(reply, "Ghost", nodes), std::nullopt);
  EXPECT_EQ(resolve_group_node(reply, "Bare", nodes), std::nullopt);
  EXPECT_EQ(resolve_group_node(reply, "Missing", nodes), std::nullopt);
}

TEST(GroupChoices, ResolveRouteNodesAcrossModes) {
  const std::vector<std::string> nodes = {"X", "Y"};
  // GLOBAL resolves to X; the group "Zeta" lists X and is on X already.
  auto reply = boost::json::parse(kProxiesReply);
  RoutingSettings to_rule;
  auto groups = resolve_route_nodes(reply, RoutingMode::global, to_rule, std::string("Zeta"), nodes);
  ASSERT_TRUE(groups);
  EXPECT_EQ(to_rule.global_target, "X");
  EXPECT_EQ(*groups, *read_group_choices(reply));

  // Group on Y, GLOBAL on X: the group moves to X.
  reply.at("proxies").at("Zeta").as_object()["now"] = "Y";
  to_rule = RoutingSettings{};
  groups = resolve_route_nodes(reply, RoutingMode::global, to_rule, std::string("Zeta"), nodes);
  ASSERT_TRUE(groups);
  EXPECT_EQ((*groups)[6].selected, "X");
  EXPECT_EQ(to_rule.global_target, "X");

  // A group that does not offer the node.
  reply.at("proxies").at("Zeta").as_object()["all"] = boost::json::array{"Y"};
  to_rule = RoutingSettings{};
  auto refused = resolve_route_nodes(reply, RoutingMode::global, to_rule, std::string("Zeta"), nodes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "当前分流组不包含已选节点，请先在全局模式选择该组支持的节点");
  EXPECT_FALSE(to_rule.global_target);

  // From rule to global: the first non-GLOBAL group ("A", on X) decides;
  // a rule group "GLOBAL" counts as none.
  RoutingSettings to_global;
  to_global.mode = RoutingMode::global;
  ASSERT_TRUE(resolve_route_nodes(reply, RoutingMode::rule, to_global, std::string("GLOBAL"), nodes));
  EXPECT_EQ(to_global.global_target, "X");

  // From direct, or to the same mode: nothing changes.
  RoutingSettings same;
  ASSERT_TRUE(resolve_route_nodes(reply, RoutingMode::direct, same, std::nullopt, nodes));
  ASSERT_TRUE(resolve_route_nodes(reply, RoutingMode::rule, same, std::nullopt, nodes));
  EXPECT_FALSE(same.global_target);
}

// The chosen member goes to the head of its select group, so the reloaded
// core starts the group on it and never on another node.
TEST(LocalRoutingConfig, ChosenMemberLeadsItsSelectGroup) {
  const std::string text =
      "mode: rule\nmixed-port: 1\nrules: []\n"
      "proxies: [{name: A}, {name: B}, {name: C}]\n"
      "proxy-groups:\n"
      "- {name: P, type: select, proxies: [A, B, \"C\", B]}\n"
      "- {name: T, type: !!str select, proxies: [A, !!str B]}\n"
      "- {name: U, type: url-test, proxies: [A, B]}\n"
      "- {name: Q, type: select, proxies: [A, B]}\n"
      "- {name: R, type: select, proxies: [A, B]}\n"
      "- {name: S, type: Select, proxies: [A, B]}\n"
      "- {name: GLOBAL, type: select, proxies: [A, B]}\n";
  const std::vector<GroupChoice> routes = {
      {"P", "C", {}}, {"P", "B", {}},  // only the first route of a group counts
      {"T", "B", {}},                  // tags are looked through
      {"U", "B", {}},                  // not a select group
      {"Q", "Z", {}},                  // no longer a member
      {"R", "A", {}},                  // already first
      {"S", "B", {}},                  // the type is exactly "select"
      {"GLOBAL", "B", {}}};            // the global target comes from the settings
  auto out = check_local_routing_config(text, routes);
  ASSERT_TRUE(out) << out.error();
  auto groups = subscription_member_orders(*out);
  using Names = std::vector<std::string>;
  EXPECT_EQ(groups["P"], (Names{"C", "A", "B", "B"})) << *out;
  EXPECT_EQ(groups["T"], (Names{"B", "A"})) << *out;
  for (const char* untouched : {"U", "Q", "R", "S"}) EXPECT_EQ(groups[untouched], (Names{"A", "B"})) << untouched;
  EXPECT_EQ(check_runtime_config(*out).value().global_members, (Names{"A", "B"}));
  EXPECT_NE(out->find("\"C\""), std::string::npos) << "the moved scalar keeps its style";

  EXPECT_EQ(check_local_routing_config(text, {}).value(), text) << "no choices: the text as it is";
  EXPECT_EQ(check_local_routing_config("a: [", routes).error(), "本地分流配置无效");
}

TEST(NodeView, ChoicesFollowTheSubscriptionsOrder) {
  const std::string subscription =
      "proxies: [{name: A}, {name: B}, {name: C}, {name: \"x,y\"}, {name: B}]\n"
      "proxy-groups:\n"
      "- {name: P, type: select, proxies: [A, B, C, B]}\n"
      "- {name: GLOBAL, type: select, proxies: [C]}\n";
  auto orders = subscription_member_orders(subscription);
  using Names = std::vector<std::string>;
  EXPECT_EQ(orders["P"], (Names{"A", "B", "C", "B"}));
  EXPECT_EQ(orders["GLOBAL"], (Names{"A", "B", "C", "B"}))
      << "ours: the nodes as the builder lists them, not the subscription's own GLOBAL";
  EXPECT_TRUE(subscription_member_orders("a: [").empty());

  struct Case {
    const char* what;
    Names core;
    Names listed;
    Names shown;
  };
  const Case cases[] = {
      {"the chosen member back in its place", {"C", "A", "B"}, {"A", "B", "C"}, {"A", "B", "C"}},
      {"a name listed twice keeps both places", {"C", "A", "B", "B"}, {"A", "B", "C", "B"}, {"A", "B", "C", "B"}},
      {"members the list lacks follow in the core's order", {"Z", "A", "Y"}, {"A"}, {"A", "Z", "Y"}},
      {"listed names the core lacks are left out", {"B"}, {"A", "B"}, {"B"}},
      {"nothing listed", {"B", "A"}, {}, {"B", "A"}},
  };
  for (const auto& c : cases) {
    Names choices = c.core;
    order_choices_as_listed(choices, c.listed);
    EXPECT_EQ(choices, c.shown) << c.what;
  }
}

TEST(RuntimeConfigCheck, FailureTable) {
  const std::string good_tail =
      "proxies: [{name: A}]\nproxy-groups: [{name: GLOBAL, proxies: [A]}]\nrules: [MATCH,A]\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"not YAML", "mode: [", "无法读取内核启动配置"},
      {"mode missing", "mixed-port: 1\n" + good_tail, "内核启动模式无效"},
      {"mode a number", "mode: 1\nmixed-port: 1\n" + good_tail, "内核启动模式无效"},
      {"port 0", "mode: rule\nmixed-port: 0\n" + good_tail, "内核启动端口无效"},
      {"port 65536", "mode: rule\nmixed-port: 65536\n" + good_tail, "内核启动端口无效"},
      {"port negative", "mode: rule\nmixed-port: -1\n" + good_tail, "内核启动端口无效"},
      {"port float", "mode: rule\nmixed-port: 80.0\n" + good_tail, "内核启动端口无效"},
      {"port text", "mode: rule\nmixed-port: \"80\"\n" + good_tail, "内核启动端口无效"},
      {"proxies missing", "mode: rule\nmixed-port: 1\nproxy-groups: []\nrules: []\n", "内核启动节点无效"},
      {"proxy without name",
       "mode: rule\nmixed-port: 1\nproxies: [{type: ss}]\nproxy-groups: [{name: GLOBAL, proxies: [A]}]\nrules: []\n",
       "内核启动节点名称无效"},
      {"group name a number", "mode: rule\nmixed-port: 1\nproxies: []\nproxy-groups: [{name: 5}]\nrules: []\n",
       "内核启动节点名称无效"},
      {"no GLOBAL group", "mode: rule\nmixed-port: 1\nproxies: []\nproxy-groups: [{name: global}]\nrules: []\n",
       "内核缺少全局分流组"},
      {"GLOBAL member a number",
       "mode: rule\nmixed-port: 1\nproxies: []\nproxy-groups: [{name: GLOBAL, proxies: [A, 3]}]\nrules: []\n",
       "内核全局节点无效"},
      {"GLOBAL without members",
       "mode: rule\nmixed-port: 1\nproxies: []\nproxy-groups: [{name: GLOBAL, proxies: []}]\nrules: []\n",
       "内核缺少全局代理节点"},
      {"rules missing", "mode: rule\nmixed-port: 1\nproxies: []\nproxy-groups: [{name: GLOBAL, proxies: [A]}]\n",
       "内核启动规则无效"},
  };
  for (const auto& c : cases) {
    auto result = check_runtime_config(c.text);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error(), c.message) << c.name;
  }
  auto edge = check_runtime_config(
      "mode: !!str direct\nmixed-port: 65535\nproxies: []\n"
      "proxy-groups: [{name: GLOBAL, proxies: [B]}, {name: GLOBAL, proxies: [C]}]\nrules: []\n");
  ASSERT_TRUE(edge) << edge.error();
  EXPECT_EQ(edge->mode, "direct");
  EXPECT_EQ(edge->mixed_port, 65535);
  EXPECT_EQ(edge->global_members, std::vector<std::string>{"B"}) << "the first GLOBAL counts";
}

TEST(CoreMatchesState, Table) {
  const ExpectedCoreState expected{"rule", {"A", "B", "GLOBAL"}, {"B", "A"}, 3, 7890};
  const std::string proxies_ok =
      R"({"proxies":{"A":{},"B":{},"GLOBAL":{"type":"Selector","now":"B","all":["B","A"]},"DIRECT":{}}})";
  const std::string configs_ok = R"({"mode":"rule","mixed-port":7890})";
  const std::string rules_ok = R"({"rules":[{},{},{}]})";
  struct Case {
    const char* name;
    std::string configs, proxies, rules;
    bool match;
  } cases[] = {
      {"everything matches", configs_ok, proxies_ok, rules_ok, true},
      {"mode differs", R"({"mode":"global","mixed-port":7890})", proxies_ok, rules_ok, false},
      {"port differs", R"({"mode":"rule","mixed-port":0})", proxies_ok, rules_ok, false},
      {"port as float", R"({"mode":"rule","mixed-port":7890.0})", proxies_ok, rules_ok, false},
      {"port as text", R"({"mode":"rule","mixed-port":"7890"})", proxies_ok, rules_ok, false},
      {"a proxy missing", configs_ok,
       R"({"proxies":{"B":{},"GLOBAL":{"type":"Selector","now":"B","all":["B","A"]}}})", rules_ok, false},
      {"a proxy not an object", configs_ok,
       R"({"proxies":{"A":1,"B":{},"GLOBAL":{"type":"Selector","now":"B","all":["B","A"]}}})", rules_ok, false},
      {"GLOBAL not a selector", configs_ok,
       R"({"proxies":{"A":{},"B":{},"GLOBAL":{"type":"URLTest","now":"B","all":["B","A"]}}})", rules_ok, false},
      {"GLOBAL on the second member", configs_ok,
       R"({"proxies":{"A":{},"B":{},"GLOBAL":{"type":"Selector","now":"A","all":["B","A"]}}})", rules_ok, false},
      {"GLOBAL without now", configs_ok,
       R"({"proxies":{"A":{},"B":{},"GLOBAL":{"type":"Selector","all":["B","A"]}}})", rules_ok, false},
      {"members in another order", configs_ok,
       R"({"proxies":{"A":{},"B":{},"GLOBAL":{"type":"Selector","now":"B","all":["A","B"]}}})", rules_ok, false},
      {"one rule more", configs_ok, proxies_ok, R"({"rules":[{},{},{},{}]})", false},
      {"rules not an array", configs_ok, proxies_ok, R"({"rules":{}})", false},
      {"configs not an object", "[]", proxies_ok, rules_ok, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(core_matches_state(expected, boost::json::parse(c.configs), boost::json::parse(c.proxies),
                                 boost::json::parse(c.rules)),
              c.match)
        << c.name;
}

TEST(FormatCustomRule, NoResolveOnlyForAddresses) {
  EXPECT_EQ(format_custom_rule({RuleKind::ip_cidr, "10.8.0.0/16", "DIRECT"}), "IP-CIDR,10.8.0.0/16,DIRECT,no-resolve");
  EXPECT_EQ(format_custom_rule({RuleKind::ip_cidr6, "::/0", "X"}), "IP-CIDR6,::/0,X,no-resolve");
  EXPECT_EQ(format_custom_rule({RuleKind::domain_suffix, "a.com", "X"}), "DOMAIN-SUFFIX,a.com,X");
  EXPECT_EQ(format_custom_rule({RuleKind::domain, "a.com", "REJECT"}), "DOMAIN,a.com,REJECT");
}

TEST(BuildCoreConfig, AcceptsTheFormsServicesSend) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"CRLF line ends", "proxies:\r\n  - name: A\r\n    type: ss\r\nrules:\r\n  - MATCH,A\r\n"},
      {"byte-order mark", "\xEF\xBB\xBFproxies:\n  - {name: A, type: ss}\n"},
      {"tag directive", "%TAG !e! tag:example.com,2000:\n---\nproxies:\n  - {name: A, type: !e!kind ss}\n"},
      {"flow only", "{proxies: [{name: A, type: ss}], proxy-groups: [], rules: []}"},
      {"explicit document end", "---\nproxies:\n  - {name: A}\n...\n"},
  };
  for (const auto& c : cases) {
    auto text = build_core_config(c.text, 1, 2, "s", RoutingSettings{});
    ASSERT_TRUE(text) << c.name << ": " << text.error();
    auto expected = check_runtime_config(*text);
    ASSERT_TRUE(expected) << c.name << ": " << expected.error() << "\n" << *text;
    EXPECT_EQ(expected->global_members, std::vector<std::string>{"A"}) << c.name;
  }
}

}  // namespace
}  // namespace vellmora::engine
