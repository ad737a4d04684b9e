#include "engine/core_config.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "context/build_settings.hpp"
#include "engine/core_config_yaml.hpp"
#include "engine/routing.hpp"

namespace vellmora::engine {

namespace {

// --- texts ------------------------------------------------------------------
constexpr std::string_view kSubscriptionInvalid = "订阅配置格式无效";
constexpr std::string_view kRoutesInvalid = "线路数据无效";
constexpr std::string_view kGroupLacksNode = "当前分流组不包含已选节点，请先在全局模式选择该组支持的节点";
constexpr std::string_view kLocalConfigInvalid = "本地分流配置无效";
constexpr std::string_view kCannotKeepChoices = "无法保留已选节点";
constexpr std::string_view kNoProxies = "当前套餐没有可用线路";
constexpr std::string_view kLocalCertificate = "订阅包含不支持的本地证书路径";
constexpr std::string_view kGlobalTargetNotNode = "全局代理目标必须是当前订阅中的节点";
constexpr std::string_view kNoNodes = "当前没有可用的代理节点";
constexpr std::string_view kGroupsInvalid = "订阅分流组格式无效";
constexpr std::string_view kCannotBuildGlobalGroup = "无法生成全局分流组";
constexpr std::string_view kCannotBuildKey = "无法生成配置";
constexpr std::string_view kRulesInvalid = "订阅规则格式无效";
constexpr std::string_view kCannotWriteConfig = "无法生成本地配置";
constexpr std::string_view kRuntimeUnreadable = "无法读取内核启动配置";
constexpr std::string_view kRuntimeModeInvalid = "内核启动模式无效";
constexpr std::string_view kRuntimePortInvalid = "内核启动端口无效";
constexpr std::string_view kRuntimeNodesInvalid = "内核启动节点无效";
constexpr std::string_view kRuntimeNodeNameInvalid = "内核启动节点名称无效";
constexpr std::string_view kRuntimeNoGlobalGroup = "内核缺少全局分流组";
constexpr std::string_view kRuntimeGlobalNodesInvalid = "内核全局节点无效";
constexpr std::string_view kRuntimeNoGlobalNodes = "内核缺少全局代理节点";
constexpr std::string_view kRuntimeRulesInvalid = "内核启动规则无效";

// The subscription keys runtime.yaml keeps, in their order.
constexpr std::array<std::string_view, 8> kCopiedKeys = {
    "proxies", "proxy-groups", "rules", "dns", "hosts", "unified-delay", "tcp-concurrent", "ipv6"};

// Keys of a proxy entry through which the core would read a local file
// (tests/doubles/core/local-files.md has the facts from its source). The
// core finds an option's key as its structure decoder does: the exact key,
// else any key equal to it once "_" reads "-" and case is folded.
//
// These four are refused whatever their value, even an empty one.
constexpr std::array<std::string_view, 4> kLocalFileKeys = {"private-key-path", "certificate-path", "ca-cert",
                                                           "ca-cert-path"};
// These the core reads as inline PEM text when they hold it, else as a path
// (resolved against its home folder): refused unless empty or inline PEM.
// "certificate" and "private-key" are the client certificate of every TLS
// transport and "private-key" also ssh's key; "ca" is the hysteria, hysteria2
// and tuic trust anchor.
constexpr std::array<std::string_view, 3> kPemOrPathKeys = {"certificate", "private-key", "ca"};
// Types whose "private-key" is a base64 key of their own protocol, never a
// file (the core compares the type exactly).
constexpr std::array<std::string_view, 2> kOwnPrivateKeyTypes = {"wireguard", "masque"};

constexpr std::array<std::string_view, 11> kFixedDirectRules = {
    "DOMAIN-SUFFIX,localhost,DIRECT", "DOMAIN-SUFFIX,local,DIRECT",  "IP-CIDR,10.0.0.0/8,DIRECT",
    "IP-CIDR,100.64.0.0/10,DIRECT",   "IP-CIDR,127.0.0.0/8,DIRECT",  "IP-CIDR,169.254.0.0/16,DIRECT",
    "IP-CIDR,172.16.0.0/12,DIRECT",   "IP-CIDR,192.168.0.0/16,DIRECT", "IP-CIDR6,::1/128,DIRECT",
    "IP-CIDR6,fc00::/7,DIRECT",       "IP-CIDR6,fe80::/10,DIRECT"};

std::unexpected<std::string> fail(std::string_view message) { return std::unexpected(std::string(message)); }

bool has_control_or_comma(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x20 || byte == 0x7F || byte == ',') return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

// Whether a key names `option` (lower case ASCII) as the core's structure
// decoder compares them: "_" as "-", and Unicode simple case folding, which
// for the ASCII names it looks for means ASCII letters in either case, the
// Kelvin sign (U+212A) as "k" and the long s (U+017F) as "s". Runs over
// every key of every proxy, so it allocates nothing.
bool names_core_option(std::string_view key, std::string_view option) {
  std::size_t at = 0;
  for (const char want : option) {
    if (at >= key.size()) return false;
    char c = key[at];
    if (c == '_') {
      c = '-';
    } else if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (key.substr(at, 3) == "\xE2\x84\xAA") {
      c = 'k';
      at += 2;
    } else if (key.substr(at, 2) == "\xC5\xBF") {
      c = 's';
      at += 1;
    }
    if (c != want) return false;
    ++at;
  }
  return at == key.size();
}

template <std::size_t N>
bool names_any_core_option(std::string_view key, const std::array<std::string_view, N>& options) {
  return std::any_of(options.begin(), options.end(),
                     [key](std::string_view option) { return names_core_option(key, option); });
}

// Text the core takes as inline PEM, never as a path: after surrounding
// white space it begins with "-----BEGIN " and ends with "-----", and holds
// nothing but what PEM blocks hold (base64, the armour lines, header lines
// such as "Proc-Type: 4,ENCRYPTED"). Without a "." it cannot climb out of
// the core's home folder, and it never begins as an absolute path does, so
// even a block the core fails to decode names no file of the user's.
bool inline_pem(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return false;
  text = text.substr(first, text.find_last_not_of(kSpace) - first + 1);
  if (!text.starts_with("-----BEGIN ") || !text.ends_with("-----")) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '-' || c == ':' || c == ',' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  });
}

// Whether the core reads a local file for this value of a key that takes
// inline PEM text or a path.
bool names_file(fy_node* value) {
  const yaml::Kind kind = yaml::kind_of(value);
  if (kind == yaml::Kind::null) return false;
  // Any other scalar the core turns into text (a number too) and reads.
  const auto text = kind == yaml::Kind::string ? yaml::string_of(value) : std::nullopt;
  return !text || (!text->empty() && !inline_pem(*text));
}

// Whether the core's reader reads this value with the text libfyaml holds.
// Only "!!binary" changes it (to the bytes it encodes): a group named
// "!!binary R0xPQkFM" is "GLOBAL" to the core, beside the builder's own.
bool text_read_alike(fy_node* value) {
  std::size_t tag_length = 0;
  const char* tag = value ? fy_node_get_tag(value, &tag_length) : nullptr;
  return !tag || std::string_view(tag, tag_length) != "tag:yaml.org,2002:binary";
}

// What the builder reads from the entries of "proxies" or "proxy-groups",
// from one look at each entry's pairs: a proxy list holds most of a large
// subscription.
struct Entries {
  // The string "name"s that pass check_rule_target, in order.
  std::vector<std::string> names;
  // Whether every "name" and every member in a "proxies" list of an entry
  // is the text the core reads (text_read_alike). Other values keep their
  // tags (a "!!binary" password reaches the core as the service wrote it).
  bool read_alike = true;
  // Whether some entry has the core read a local file.
  bool local_file = false;
};

// An entry's keys are found as find_value finds them: the first pair whose
// key is that string.
void read_entry(fy_node* entry, Entries& out) {
  if (!entry || fy_node_get_type(entry) != FYNT_MAPPING) return;
  fy_node* name = nullptr;
  fy_node* members = nullptr;
  fy_node* type = nullptr;
  std::vector<fy_node*> private_keys;  // files unless the type's own keys
  bool local_file = false;
  void* iter = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(entry, &iter)) {
    const auto key = yaml::string_of(fy_node_pair_key(pair));
    if (!key) continue;
    fy_node* value = fy_node_pair_value(pair);
    if (*key == "name") {
      if (!name) name = value;
    } else if (*key == "proxies") {
      if (!members) members = value;
    } else if (*key == "type") {
      if (!type) type = value;
    }
    if (local_file) continue;
    if (names_any_core_option(*key, kLocalFileKeys)) {
      local_file = true;
    } else if (names_any_core_option(*key, kPemOrPathKeys)) {
      if (names_core_option(*key, "private-key"))
        private_keys.push_back(value);
      else
        local_file = names_file(value);
    }
  }
  if (!local_file && !private_keys.empty()) {
    const auto own = yaml::string_of(type);
    const bool own_key =
        own && std::find(kOwnPrivateKeyTypes.begin(), kOwnPrivateKeyTypes.end(), *own) != kOwnPrivateKeyTypes.end();
    if (!own_key) local_file = std::any_of(private_keys.begin(), private_keys.end(), names_file);
  }
  out.local_file = out.local_file || local_file;
  if (!text_read_alike(name)) out.read_alike = false;
  if (members && fy_node_get_type(members) == FYNT_SEQUENCE) {
    iter = nullptr;
    while (fy_node* member = fy_node_sequence_iterate(members, &iter))
      if (!text_read_alike(member)) out.read_alike = false;
  }
  if (auto text = yaml::string_of(name); text && check_rule_target(*text)) out.names.emplace_back(*text);
}

Entries read_entries(fy_node* list) {
  Entries out;
  if (!list || fy_node_get_type(list) != FYNT_SEQUENCE) return out;
  out.names.reserve(static_cast<std::size_t>(fy_node_sequence_item_count(list)));
  void* iter = nullptr;
  while (fy_node* entry = fy_node_sequence_iterate(list, &iter)) read_entry(entry, out);
  return out;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// rule_target_names: the string names of the items that pass the filter.
std::vector<std::string> rule_target_names(fy_node* list) { return read_entries(list).names; }

fy_node* top_level(const yaml::Parsed& parsed, std::string_view key) { return yaml::find_value(parsed.root(), key); }

// Group names, then proxy names, each once in the order of first appearance.
std::vector<std::string> route_targets(const std::vector<std::string>& groups,
                                       const std::vector<std::string>& proxies) {
  std::vector<std::string> names;
  names.reserve(groups.size() + proxies.size());
  std::unordered_set<std::string_view> seen;
  seen.reserve(groups.size() + proxies.size());
  for (const auto* list : {&groups, &proxies})
    for (const auto& name : *list)
      if (seen.insert(name).second) names.push_back(name);
  return names;
}

std::vector<std::string> route_targets(const yaml::Parsed& parsed) {
  return route_targets(rule_target_names(top_level(parsed, "proxy-groups")),
                       rule_target_names(top_level(parsed, "proxies")));
}

const boost::json::object* proxies_object(const boost::json::value& reply) {
  const auto* object = reply.if_object();
  if (!object) return nullptr;
  const auto* proxies = object->if_contains("proxies");
  return proxies ? proxies->if_object() : nullptr;
}

std::optional<std::string_view> json_string(const boost::json::object* object, std::string_view key) {
  if (!object) return std::nullopt;
  const auto* value = object->if_contains(key);
  if (!value || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

bool append_pair(fy_document* doc, fy_node* map, std::string_view key, std::string_view value_snippet) {
  fy_node* key_node = yaml::build(doc, key);
  fy_node* value_node = yaml::build(doc, value_snippet);
  if (!key_node || !value_node) {
    if (key_node) fy_node_free(key_node);
    if (value_node) fy_node_free(value_node);
    return false;
  }
  if (fy_node_mapping_append(map, key_node, value_node) != 0) {
    fy_node_free(key_node);
    fy_node_free(value_node);
    return false;
  }
  return true;
}

bool append_node(fy_document* doc, fy_node* map, std::string_view key, fy_node* value) {
  fy_node* key_node = yaml::build(doc, key);
  if (!key_node || !value) {
    if (key_node) fy_node_free(key_node);
    if (value) fy_node_free(value);
    return false;
  }
  if (fy_node_mapping_append(map, key_node, value) != 0) {
    fy_node_free(key_node);
    fy_node_free(value);
    return false;
  }
  return true;
}

// A block sequence snippet of quoted strings ("[]" when empty).
std::string string_sequence(const std::vector<std::string>& texts, std::string_view indent = "") {
  if (texts.empty()) return "[]";
  std::string out;
  for (const auto& text : texts) {
    out += indent;
    out += "- ";
    out += yaml::quoted(text);
    out += '\n';
  }
  return out;
}

// The value under `key`, added as an empty sequence when missing.
fy_node* entry_or_empty_list(fy_document* doc, fy_node* map, std::string_view key) {
  if (fy_node* value = yaml::find_value(map, key)) return value;
  if (!append_node(doc, map, key, fy_node_create_sequence(doc))) return nullptr;
  return yaml::find_value(map, key);
}

// The same for "direct-nameserver", whose default is the system resolver.
void entry_or_system_nameserver(fy_document* doc, fy_node* map, std::string_view key) {
  if (yaml::find_pair(map, key)) return;
  append_pair(doc, map, key, "- system\n");
}

// Removes the first "listen" of the dns mapping; the last key takes its
// place (the others keep theirs).
bool swap_remove_listen(fy_document* doc, fy_node_pair* dns_pair) {
  fy_node* dns = fy_node_pair_value(dns_pair);
  std::vector<fy_node_pair*> order = yaml::pairs(dns);
  fy_node_pair* listen = yaml::find_pair(dns, "listen");
  if (!listen) return true;
  const auto at = std::find(order.begin(), order.end(), listen);
  *at = order.back();
  order.pop_back();
  fy_node* rebuilt = fy_node_create_mapping(doc);
  if (!rebuilt) return false;
  for (fy_node_pair* pair : order) {
    fy_node* key = fy_node_copy(doc, fy_node_pair_key(pair));
    fy_node* value = fy_node_copy(doc, fy_node_pair_value(pair));
    if (!key || !value || fy_node_mapping_append(rebuilt, key, value) != 0) {
      fy_node_free(rebuilt);
      return false;
    }
  }
  return fy_node_pair_set_value(dns_pair, rebuilt) == 0;
}

}  // namespace

fy_node* find_global_group(fy_node* proxy_groups) {
  for (fy_node* item : yaml::items(proxy_groups)) {
    auto name = yaml::string_of(yaml::find_value(item, "name"));
    if (name && *name == "GLOBAL") return item;
  }
  return nullptr;
}

bool check_rule_target(std::string_view name) {
  if (name == "DIRECT" || name == "REJECT" || name == "GLOBAL") return false;
  return !has_control_or_comma(name);
}

void remove_node_name(std::vector<std::string>& names, std::string_view name) {
  std::erase_if(names, [&](const std::string& item) { return item == name; });
}

std::expected<std::vector<std::string>, std::string> parse_subscription_config(std::string_view text) {
  auto parsed = yaml::parse(text);
  if (!parsed) return fail(kSubscriptionInvalid);
  return rule_target_names(top_level(*parsed, "proxies"));
}

std::expected<std::vector<std::string>, std::string> check_subscription_config(std::string_view text) {
  auto parsed = yaml::parse(text);
  if (!parsed) return fail(kSubscriptionInvalid);
  return route_targets(*parsed);
}

std::expected<std::vector<GroupChoice>, std::string> read_group_choices(const boost::json::value& reply) {
  const boost::json::object* proxies = proxies_object(reply);
  if (!proxies) return fail(kRoutesInvalid);
  std::map<std::string_view, const boost::json::object*> sorted;
  for (const auto& member : *proxies)
    if (const auto* entry = member.value().if_object()) sorted.emplace(member.key(), entry);
  std::vector<GroupChoice> groups;
  for (const auto& [name, entry] : sorted) {
    if (json_string(entry, "type") != std::optional<std::string_view>("Selector")) continue;
    GroupChoice choice;
    choice.group = std::string(name);
    choice.selected = std::string(json_string(entry, "now").value_or(""));
    if (const auto* all = entry->if_contains("all"); all && all->is_array())
      for (const auto& item : all->get_array())
        if (item.is_string()) choice.choices.emplace_back(item.get_string());
    groups.push_back(std::move(choice));
  }
  return groups;
}

std::optional<std::string> resolve_group_node(const boost::json::value& reply, std::string_view start,
                                              const std::vector<std::string>& nodes) {
  const boost::json::object* proxies = proxies_object(reply);
  std::set<std::string, std::less<>> visited{std::string(start)};
  std::string current(start);
  while (true) {
    if (contains(nodes, current)) return current;
    const boost::json::value* entry = proxies ? proxies->if_contains(current) : nullptr;
    auto now = entry ? json_string(entry->if_object(), "now") : std::nullopt;
    if (!now) return std::nullopt;
    if (!visited.insert(std::string(*now)).second) return std::nullopt;  // a loop
    current = std::string(*now);
  }
}

std::expected<std::vector<GroupChoice>, std::string> resolve_route_nodes(
    const boost::json::value& reply, RoutingMode mode_in_force, RoutingSettings& settings,
    const std::optional<std::string>& rule_group, const std::vector<std::string>& nodes) {
  auto groups = read_group_choices(reply);
  if (!groups) return groups;
  if (mode_in_force == RoutingMode::direct || mode_in_force == settings.mode) return groups;

  GroupChoice* group = nullptr;
  if (rule_group && *rule_group != "GLOBAL")
    for (auto& candidate : *groups)
      if (candidate.group == *rule_group) {
        group = &candidate;
        break;
      }
  if (!group)
    for (auto& candidate : *groups)
      if (candidate.group != "GLOBAL") {
        group = &candidate;
        break;
      }
  if (!group) return groups;

  if (mode_in_force == RoutingMode::global) {
    auto global_node = resolve_group_node(reply, "GLOBAL", nodes);
    if (!global_node) return groups;
    auto group_node = resolve_group_node(reply, group->selected, nodes);
    if (group_node != global_node) {
      if (!contains(group->choices, *global_node)) return fail(kGroupLacksNode);
      group->selected = *global_node;
    }
    settings.global_target = *global_node;
  } else {
    if (auto group_node = resolve_group_node(reply, group->selected, nodes)) settings.global_target = *group_node;
  }
  return groups;
}

std::expected<std::string, std::string> check_local_routing_config(std::string_view text,
                                                                   const std::vector<GroupChoice>& routes) {
  // A reload resets every group to its first member until the earlier
  // choices are selected again; with the chosen member at the head the core
  // never carries the user's traffic on a node the user did not pick, not
  // even for that moment. (The node view lists members in the subscription's
  // order, so the move is never seen.)
  auto parsed = yaml::parse(text);
  if (!parsed) return fail(kLocalConfigInvalid);
  if (routes.empty() || !parsed->doc) return std::string(text);
  bool moved = false;
  for (fy_node* entry : yaml::items(top_level(*parsed, "proxy-groups"))) {
    auto name = yaml::string_of(yaml::find_value(entry, "name"));
    if (!name || *name == "GLOBAL") continue;
    if (yaml::string_of(yaml::find_value(entry, "type")) != std::optional<std::string_view>("select")) continue;
    auto choice = std::find_if(routes.begin(), routes.end(), [&](const GroupChoice& c) { return c.group == *name; });
    if (choice == routes.end()) continue;
    fy_node* members = yaml::find_value(entry, "proxies");
    const std::vector<fy_node*> list = yaml::items(members);
    auto chosen = std::find_if(list.begin(), list.end(), [&](fy_node* item) {
      return yaml::string_of(item) == std::optional<std::string_view>(choice->selected);
    });
    if (chosen == list.end() || chosen == list.begin()) continue;
    fy_node* removed = fy_node_sequence_remove(members, *chosen);
    if (!removed) return fail(kCannotKeepChoices);
    if (fy_node_sequence_insert_before(members, list.front(), removed) != 0) {
      fy_node_free(removed);
      return fail(kCannotKeepChoices);
    }
    moved = true;
  }
  // Nothing moved: the text already is what the writer would give back.
  if (!moved) return std::string(text);
  // Members only change places within their own lists, so what the reader
  // noted for the writer still holds.
  auto written = yaml::emit(parsed->doc.get(), parsed->may_hold_folded, parsed->may_hold_empty_items, text.size(),
                            parsed->may_hold_flow_plain);
  if (!written) return fail(kCannotKeepChoices);
  return std::move(*written);
}

std::unordered_map<std::string, std::vector<std::string>> subscription_member_orders(std::string_view subscription) {
  std::unordered_map<std::string, std::vector<std::string>> orders;
  auto parsed = yaml::parse(subscription);
  if (!parsed) return orders;
  for (fy_node* entry : yaml::items(top_level(*parsed, "proxy-groups"))) {
    auto name = yaml::string_of(yaml::find_value(entry, "name"));
    // The subscription's own "GLOBAL" never reaches the core (ours replaces it).
    if (!name || *name == "GLOBAL") continue;
    std::vector<std::string> members;
    for (fy_node* item : yaml::items(yaml::find_value(entry, "proxies")))
      if (auto member = yaml::string_of(item)) members.emplace_back(*member);
    orders.try_emplace(std::string(*name), std::move(members));
  }
  // Ours lists the subscription's nodes, the global target moved first.
  orders.insert_or_assign("GLOBAL", rule_target_names(top_level(*parsed, "proxies")));
  return orders;
}

void order_choices_as_listed(std::vector<std::string>& choices, const std::vector<std::string>& listed) {
  // Each listed name takes the first unused equal choice, so a name the
  // group lists twice keeps both its places; choices the list lacks (from a
  // provider, say) follow in the core's order.
  std::unordered_map<std::string_view, std::vector<std::size_t>> unused;  // lowest index last
  for (std::size_t i = choices.size(); i-- > 0;) unused[choices[i]].push_back(i);
  std::vector<std::string> ordered;
  ordered.reserve(choices.size());
  std::vector<bool> taken(choices.size(), false);
  for (const auto& name : listed) {
    auto slots = unused.find(name);
    if (slots == unused.end() || slots->second.empty()) continue;
    taken[slots->second.back()] = true;
    ordered.push_back(choices[slots->second.back()]);
    slots->second.pop_back();
  }
  for (std::size_t i = 0; i < choices.size(); ++i)
    if (!taken[i]) ordered.push_back(std::move(choices[i]));
  choices = std::move(ordered);
}

const std::vector<std::string>& service_direct_hosts() {
  // The primary download host, the navigation host, the panel host and the
  // maker's own domain: the service stays reachable without the proxy.
  static const std::vector<std::string> hosts = {
      std::string(build_settings::primary_download_host), std::string(build_settings::navigation_host),
      std::string(build_settings::panel_host), std::string(build_settings::maker_domain)};
  return hosts;
}

std::string format_custom_rule(const CustomRule& rule) {
  std::string line = rule_kind_name(rule.kind);
  line += ',';
  line += rule.value;
  line += ',';
  line += rule.target;
  if (rule.kind == RuleKind::ip_cidr || rule.kind == RuleKind::ip_cidr6) line += ",no-resolve";
  return line;
}

std::expected<std::string, std::string> build_core_config(std::string_view subscription, std::uint16_t mixed_port,
                                                          std::uint16_t controller_port, std::string_view secret,
                                                          const RoutingSettings& settings) {
  // 1-2: the custom rules and the global target must fit the subscription.
  // (One parse serves every step.)
  auto parsed = yaml::parse(subscription);
  if (!parsed) return fail(kSubscriptionInvalid);
  // What the steps below read of the groups and proxies, in one look at
  // each entry.
  const Entries group_entries = read_entries(top_level(*parsed, "proxy-groups"));
  Entries proxy_entries = read_entries(top_level(*parsed, "proxies"));
  const std::vector<std::string> targets = route_targets(group_entries.names, proxy_entries.names);
  if (auto fits = normalize_routing(settings, &targets); !fits) return std::unexpected(std::move(fits.error()));

  // 3: the output is built inside the subscription's own document, so tag
  // directives it declares stay valid for the values copied from it.
  yaml::Document own;
  fy_document* doc = parsed->doc.get();
  if (!doc) {
    own = yaml::new_document();
    doc = own.get();
  }
  if (!doc) return fail(kCannotWriteConfig);
  fy_node* source = parsed->root();
  fy_node* out = fy_node_create_mapping(doc);
  if (!out) return fail(kCannotWriteConfig);
  auto discard = [&out]() {
    fy_node_free(out);
    out = nullptr;
  };

  // 4: the eight keys, values unchanged. They are moved out of the
  // subscription's mapping rather than copied: the proxies of a large
  // subscription are most of the document.
  for (std::string_view key : kCopiedKeys) {
    fy_node_pair* pair = yaml::find_pair(source, key);
    if (!pair) continue;
    fy_node* value = fy_node_mapping_remove_by_key(source, fy_node_pair_key(pair));
    if (!append_node(doc, out, key, value)) {
      discard();
      return fail(kCannotWriteConfig);
    }
  }

  // Every key of what is copied, and every name, must read as the core
  // reads it, or the checks below would look at other keys and names than
  // the core gets.
  void* copied = nullptr;
  while (fy_node_pair* pair = fy_node_mapping_iterate(out, &copied)) {
    if (parsed->holds_odd_key(fy_node_pair_value(pair))) {
      discard();
      return fail(kSubscriptionInvalid);
    }
  }
  if (!proxy_entries.read_alike || !group_entries.read_alike) {
    discard();
    return fail(kSubscriptionInvalid);
  }

  // 5: usable proxies, none naming a local certificate or key file.
  fy_node* proxies = yaml::find_value(out, "proxies");
  if (yaml::kind_of(proxies) != yaml::Kind::sequence || fy_node_sequence_is_empty(proxies)) {
    discard();
    return fail(kNoProxies);
  }
  if (proxy_entries.local_file) {
    discard();
    return fail(kLocalCertificate);
  }

  // 6: the generated group's node list, the global target first.
  std::vector<std::string> nodes = std::move(proxy_entries.names);
  if (settings.global_target) {
    if (!contains(nodes, *settings.global_target)) {
      discard();
      return fail(kGlobalTargetNotNode);
    }
    remove_node_name(nodes, *settings.global_target);
    nodes.insert(nodes.begin(), *settings.global_target);
  }
  if (nodes.empty()) {
    discard();
    return fail(kNoNodes);
  }

  // 7: the subscription's groups without any "GLOBAL", then ours.
  fy_node* groups = entry_or_empty_list(doc, out, "proxy-groups");
  if (!groups) {
    discard();
    return fail(kCannotWriteConfig);
  }
  if (yaml::kind_of(groups) != yaml::Kind::sequence) {
    discard();
    return fail(kGroupsInvalid);
  }
  for (fy_node* group : yaml::items(groups)) {
    auto name = yaml::string_of(yaml::find_value(group, "name"));
    if (name && *name == "GLOBAL") fy_node_free(fy_node_sequence_remove(groups, group));
  }
  {
    std::string snippet = "name: \"GLOBAL\"\nproxies:\n" + string_sequence(nodes, "  ") + "type: select\n";
    fy_node* global = yaml::build(doc, snippet);
    if (!global || fy_node_sequence_append(groups, global) != 0) {
      if (global) fy_node_free(global);
      discard();
      return fail(kCannotBuildGlobalGroup);
    }
  }

  // 8: the builder's own keys.
  const std::string controller = "127.0.0.1:" + std::to_string(controller_port);
  const std::pair<std::string_view, std::string> own_keys[] = {
      {"mixed-port", std::to_string(mixed_port)},
      {"port", "0"},
      {"socks-port", "0"},
      {"redir-port", "0"},
      {"tproxy-port", "0"},
      {"allow-lan", "false"},
      {"bind-address", yaml::quoted("127.0.0.1")},
      {"mode", settings.mode == RoutingMode::direct ? "direct" : "rule"},
      {"log-level", "silent"},
      {"external-controller", yaml::quoted(controller)},
      {"secret", yaml::quoted(secret)},
      {"tun", "enable: false\n"},
      {"profile", "store-fake-ip: false\nstore-selected: false\n"},
  };
  for (const auto& [key, value] : own_keys) {
    if (!append_pair(doc, out, key, value)) {
      discard();
      return fail(kCannotBuildKey);
    }
  }

  // 9: no DNS listener of the subscription's; direct lookups by the system.
  if (fy_node_pair* dns = yaml::find_pair(out, "dns"); dns && yaml::kind_of(fy_node_pair_value(dns)) == yaml::Kind::mapping) {
    if (!swap_remove_listen(doc, dns)) {
      discard();
      return fail(kCannotWriteConfig);
    }
    entry_or_system_nameserver(doc, fy_node_pair_value(dns), "direct-nameserver");
  }

  // 10: the rule list for the mode.
  fy_node_pair* rules_pair = yaml::find_pair(out, "rules");
  if (!rules_pair) {
    if (!entry_or_empty_list(doc, out, "rules")) {
      discard();
      return fail(kCannotWriteConfig);
    }
    rules_pair = yaml::find_pair(out, "rules");
  }
  fy_node* subscription_rules = fy_node_pair_value(rules_pair);
  if (yaml::kind_of(subscription_rules) != yaml::Kind::sequence) {
    discard();
    return fail(kRulesInvalid);
  }
  std::vector<std::string> lines;
  if (settings.mode == RoutingMode::global) {
    lines.assign(kFixedDirectRules.begin(), kFixedDirectRules.end());
    lines.emplace_back("MATCH,GLOBAL");
  } else {
    for (const auto& rule : settings.rules) lines.push_back(format_custom_rule(rule));
    for (const auto& host : service_direct_hosts()) lines.push_back("DOMAIN," + host + ",DIRECT");
    lines.insert(lines.end(), kFixedDirectRules.begin(), kFixedDirectRules.end());
  }
  fy_node* rules = yaml::build(doc, string_sequence(lines));
  if (!rules) {
    discard();
    return fail(kCannotWriteConfig);
  }
  if (settings.mode == RoutingMode::global) {
    if (fy_node_pair_set_value(rules_pair, rules) != 0) {
      fy_node_free(rules);
      discard();
      return fail(kCannotWriteConfig);
    }
  } else {
    // Ours go in front of the subscription's own, which stay in place.
    const std::vector<fy_node*> existing = yaml::items(subscription_rules);
    for (fy_node* item : yaml::items(rules)) {
      fy_node* moved = fy_node_sequence_remove(rules, item);
      const int placed = existing.empty() ? fy_node_sequence_append(subscription_rules, moved)
                                          : fy_node_sequence_insert_before(subscription_rules, existing.front(), moved);
      if (!moved || placed != 0) {
        if (moved) fy_node_free(moved);
        fy_node_free(rules);
        discard();
        return fail(kCannotWriteConfig);
      }
    }
    fy_node_free(rules);
  }

  // 11: the document as text.
  if (fy_document_set_root(doc, out) != 0) {
    discard();
    return fail(kCannotWriteConfig);
  }
  // runtime.yaml is about the subscription's size plus the generated group
  // and rules.
  const std::size_t size_hint = subscription.size() + subscription.size() / 4 + 16'384;
  auto text = yaml::emit(doc, parsed->may_hold_folded, parsed->may_hold_empty_items, size_hint,
                         parsed->may_hold_flow_plain);
  if (!text) return fail(kCannotWriteConfig);
  return std::move(*text);
}

std::expected<ExpectedCoreState, std::string> check_runtime_config(std::string_view text) {
  auto parsed = yaml::parse(text);
  if (!parsed) return fail(kRuntimeUnreadable);
  ExpectedCoreState expected;

  auto mode = yaml::string_of(top_level(*parsed, "mode"));
  if (!mode) return fail(kRuntimeModeInvalid);
  expected.mode = std::string(*mode);

  auto port = yaml::unsigned_of(top_level(*parsed, "mixed-port"));
  if (!port || *port < 1 || *port > 65535) return fail(kRuntimePortInvalid);
  expected.mixed_port = static_cast<std::uint16_t>(*port);

  for (std::string_view key : {std::string_view("proxies"), std::string_view("proxy-groups")}) {
    fy_node* list = top_level(*parsed, key);
    if (yaml::kind_of(list) != yaml::Kind::sequence) return fail(kRuntimeNodesInvalid);
    for (fy_node* item : yaml::items(list)) {
      auto name = yaml::kind_of(item) == yaml::Kind::mapping ? yaml::string_of(yaml::find_value(item, "name"))
                                                              : std::nullopt;
      if (!name) return fail(kRuntimeNodeNameInvalid);
      expected.names.emplace_back(*name);
    }
  }

  fy_node* global = find_global_group(top_level(*parsed, "proxy-groups"));
  if (!global) return fail(kRuntimeNoGlobalGroup);
  fy_node* members = yaml::find_value(global, "proxies");
  if (yaml::kind_of(members) != yaml::Kind::sequence) return fail(kRuntimeGlobalNodesInvalid);
  for (fy_node* item : yaml::items(members)) {
    auto name = yaml::string_of(item);
    if (!name) return fail(kRuntimeGlobalNodesInvalid);
    expected.global_members.emplace_back(*name);
  }
  if (expected.global_members.empty()) return fail(kRuntimeNoGlobalNodes);

  fy_node* rules = top_level(*parsed, "rules");
  if (yaml::kind_of(rules) != yaml::Kind::sequence) return fail(kRuntimeRulesInvalid);
  expected.rule_count = yaml::items(rules).size();
  return expected;
}

bool core_matches_state(const ExpectedCoreState& expected, const boost::json::value& configs,
                        const boost::json::value& proxies, const boost::json::value& rules) {
  const auto* config = configs.if_object();
  if (json_string(config, "mode") != std::optional<std::string_view>(expected.mode)) return false;

  const auto* port = config->if_contains("mixed-port");
  if (!port) return false;
  if (port->is_uint64()) {
    if (port->get_uint64() != expected.mixed_port) return false;
  } else if (port->is_int64()) {
    if (port->get_int64() != static_cast<std::int64_t>(expected.mixed_port)) return false;
  } else {
    return false;
  }

  const boost::json::object* all_proxies = proxies_object(proxies);
  for (const auto& name : expected.names) {
    const auto* entry = all_proxies ? all_proxies->if_contains(name) : nullptr;
    if (!entry || !entry->is_object()) return false;
  }
  const auto* global_value = all_proxies ? all_proxies->if_contains("GLOBAL") : nullptr;
  const auto* global = global_value ? global_value->if_object() : nullptr;
  if (json_string(global, "type") != std::optional<std::string_view>("Selector")) return false;
  if (auto now = json_string(global, "now")) {
    if (expected.global_members.empty() || *now != expected.global_members.front()) return false;
  } else if (!expected.global_members.empty()) {
    return false;
  }
  const auto* all = global->if_contains("all");
  if (!all || !all->is_array() || all->get_array().size() != expected.global_members.size()) return false;
  for (std::size_t i = 0; i < expected.global_members.size(); ++i) {
    const auto& item = all->get_array()[i];
    if (!item.is_string() || item.get_string() != expected.global_members[i]) return false;
  }

  const auto* rule_reply = rules.if_object();
  const auto* rule_list = rule_reply ? rule_reply->if_contains("rules") : nullptr;
  return rule_list && rule_list->is_array() && rule_list->get_array().size() == expected.rule_count;
}

}  // namespace vellmora::engine
