/*
 * Checks the user's routing rules and global target, and moves them between memory, the JSON file
 * and the status reply. The strict text checks at the top feed normalize_routing, which judges a
 * whole settings record without changing it; loading, saving, merging and fitting go through it.
 * RoutingState carries the settings, the file path, the known targets and the last load error; the
 * functions here return results and leave the caller's state as it was. load_routing comes first,
 * since it sets the path that save_routing_file writes to. An update from the front end goes
 * through merge_routing_update, and is then stored by the caller.
 */
#include "engine/routing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/app_data.hpp"
#include "base/file_read.hpp"
#include "base/utf.hpp"
#include "records/json_writer.hpp"
#include "records/readers.hpp"
#include "records/writers.hpp"

namespace vellmora::engine {

namespace {

// --- texts ------------------------------------------------------------------
constexpr std::string_view kTooManyRules = "自定义规则最多 200 条";
// Joined around the rule number by numbered(): 3 with kRuleInvalidTail reads "第 3
// 条规则无效，请检查域名、网段或目标".
constexpr std::string_view kRuleInvalidHead = "第 ";
constexpr std::string_view kRuleInvalidTail = " 条规则无效，请检查域名、网段或目标";
constexpr std::string_view kRuleTargetGoneTail = " 条规则的目标已不存在，请重新选择";
constexpr std::string_view kGlobalTargetInvalid = "请选择有效的全局代理节点或分流组";
constexpr std::string_view kGlobalTargetGone = "全局代理目标已不存在，请重新选择节点";
constexpr std::string_view kEncodedTooLarge = "分流设置内容过大，请减少规则数量或缩短目标名称";
constexpr std::string_view kEncodeFailed = "无法编码分流设置";
constexpr std::string_view kFileUnreadable = "无法读取分流设置，请重新保存分流设置";
constexpr std::string_view kFileTooLarge = "分流设置文件过大，请重新保存分流设置";
constexpr std::string_view kFileInvalid = "分流设置文件无效，请重新保存分流设置";

// Counted in UTF-8 bytes, not characters, so a name of three-byte characters can hold 170 of them.
constexpr std::size_t kMaxNameBytes = 512;
constexpr std::size_t kMaxValueBytes = 253;  // "shorter than 254 bytes"

// `n` is the position as the user counts it, from 1; callers add one to the vector index.
std::string numbered(std::size_t n, std::string_view tail) {
  std::string text(kRuleInvalidHead);
  text += std::to_string(n);
  text += tail;
  return text;
}

// The cases listed are 14 code points and the range in the default branch adds 11, which makes the
// 25 of Unicode White_Space.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The C0 controls, DEL (0x7F) and the C1 controls up to 0x9F.
bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Works on bytes, so a non-ASCII domain passes only in its "xn--" form. The empty check comes
// first because front() and back() need at least one byte.
bool is_ldh_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  if (label.front() == '-' || label.back() == '-') return false;
  for (char c : label) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool is_hex_group(std::string_view group) {
  if (group.empty() || group.size() > 4) return false;
  for (char c : group) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!ok) return false;
  }
  return true;
}

// Counts the 16-bit groups of one side of "::" ("" is zero groups); the last
// piece may be a dotted IPv4 tail when `tail_allowed`. -1 when malformed.
int count_ipv6_groups(std::string_view part, bool tail_allowed) {
  // Lets "::1" and "1::" pass, where one side is empty. An empty piece between colons is
  // different: is_hex_group refuses it, so "1:" gives -1.
  if (part.empty()) return 0;
  int groups = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = part.find(':', start);
    const std::string_view piece = part.substr(start, colon == std::string_view::npos ? part.npos : colon - start);
    const bool last = colon == std::string_view::npos;
    if (last && tail_allowed && piece.find('.') != std::string_view::npos) {
      if (!is_strict_ipv4(piece)) return -1;
      groups += 2;
    } else {
      if (!is_hex_group(piece)) return -1;
      groups += 1;
    }
    if (last) return groups;
    start = colon + 1;
  }
}

// The prefix length: digits only, no sign, no leading zero, at most 255.
std::optional<unsigned> parse_prefix(std::string_view text) {
  // Three digits at most also keep the sum below from overflowing.
  if (text.empty() || text.size() > 3) return std::nullopt;
  if (text.size() > 1 && text.front() == '0') return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 255) return std::nullopt;
  return value;
}

// The switch has no default, so a value outside the enumerators falls through to false and the
// rule is refused.
bool value_fits_kind(RuleKind kind, std::string_view value) {
  switch (kind) {
    case RuleKind::domain:
    case RuleKind::domain_suffix:
      return is_valid_domain(value);
    case RuleKind::ip_cidr:
      return is_valid_cidr(value, false);
    case RuleKind::ip_cidr6:
      return is_valid_cidr(value, true);
  }
  return false;
}

bool contains(const std::vector<std::string>& list, std::string_view name) {
  for (const auto& item : list)
    if (item == name) return true;
  return false;
}

// Covers the global target and each rule's value and target, the texts a user can supply.
bool settings_are_utf8(const RoutingSettings& settings) {
  if (settings.global_target && !is_valid_utf8(*settings.global_target)) return false;
  for (const auto& rule : settings.rules)
    if (!is_valid_utf8(rule.value) || !is_valid_utf8(rule.target)) return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string_view trim_unicode_space(std::string_view text) {
  // Broken text comes back whole. After this check decoding can't fail, so the replacement
  // character in the loops is a fallback that is not reached.
  if (!is_valid_utf8(text)) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next).value_or(kReplacementCharacter))) break;
    begin = next;
  }
  std::size_t end = begin;
  // Marks the end of the last character that isn't white space, so inner spaces survive. For " a b
  // " begin is 1 and content_end stops at 4, giving "a b"; for text of spaces alone both equal the
  // size and the result is empty.
  std::size_t content_end = begin;
  while (end < text.size()) {
    if (!is_white_space(next_code_point(text, end).value_or(kReplacementCharacter)))
      content_end = end;
  }
  return text.substr(begin, content_end - begin);
}

bool is_strict_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view piece = text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    if (piece.empty() || piece.size() > 3) return false;
    if (piece.size() > 1 && piece.front() == '0') return false;
    unsigned value = 0;
    for (char c : piece) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    // Another dot after the fourth number means a fifth piece, so "1.2.3.4.5" and "1.2.3.4." both
    // stop here.
    if (parts == 4) return false;
    start = dot + 1;
  }
  return parts == 4;
}

bool is_strict_ipv6(std::string_view text) {
  if (text.empty()) return false;
  const std::size_t gap = text.find("::");
  // Without "::" all eight groups must be written out; a dotted tail counts as two, so six hex
  // groups precede it.
  if (gap == std::string_view::npos) return count_ipv6_groups(text, true) == 8;
  if (text.find("::", gap + 1) != std::string_view::npos) return false;  // also ":::"
  const std::string_view head = text.substr(0, gap);
  const std::string_view tail = text.substr(gap + 2);
  // No dotted tail before the gap: IPv4 digits may stand only at the very end of the address.
  const int head_groups = count_ipv6_groups(head, false);
  const int tail_groups = count_ipv6_groups(tail, true);
  if (head_groups < 0 || tail_groups < 0) return false;
  return head_groups + tail_groups <= 7;  // "::" stands for at least one group
}

bool is_valid_cidr(std::string_view text, bool ipv6) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view address = text.substr(0, slash);
  // parse_prefix admits up to 255; the bounds of 32 and 128 are applied below, by address family.
  // A second slash lands in the prefix text and fails as a non-digit.
  const auto prefix = parse_prefix(text.substr(slash + 1));
  if (!prefix) return false;
  if (ipv6) return is_strict_ipv6(address) && *prefix <= 128;
  return is_strict_ipv4(address) && *prefix <= 32;
}

// An empty label fails, so leading, trailing and doubled dots are refused. Total length isn't
// checked here; normalize_routing limits it before calling.
bool is_valid_domain(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    if (!is_ldh_label(text.substr(start, dot == std::string_view::npos ? text.npos : dot - start))) return false;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !is_strict_ipv4(text);
}

bool is_valid_route_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameBytes) return false;
  if (!is_valid_utf8(text)) return false;
  // Trimming can only shorten the text, so equal sizes prove there was no outer white space.
  if (trim_unicode_space(text).size() != text.size()) return false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i).value_or(kReplacementCharacter);
    if (is_control(cp) || cp == U',') return false;
  }
  return true;
}

// Reports the first fault found: rule count, then the rules in order, then the global target, then
// the encoded size. Nothing is repaired; a success means the settings can be used and stored
// exactly as given.
std::expected<void, std::string> normalize_routing(const RoutingSettings& settings,
                                                   const std::vector<std::string>* targets) {
  if (settings.rules.size() > kMaxCustomRules) return std::unexpected(std::string(kTooManyRules));
  for (std::size_t index = 0; index < settings.rules.size(); ++index) {
    const CustomRule& rule = settings.rules[index];
    const std::size_t n = index + 1;
    if (!is_valid_route_name(rule.target)) return std::unexpected(numbered(n, kRuleInvalidTail));
    if (rule.value.size() > kMaxValueBytes || !is_valid_utf8(rule.value) ||
        trim_unicode_space(rule.value).size() != rule.value.size())
      return std::unexpected(numbered(n, kRuleInvalidTail));
    if (!value_fits_kind(rule.kind, rule.value)) return std::unexpected(numbered(n, kRuleInvalidTail));
    // The two built-in targets are never looked up in the list, so rules using them stay valid
    // even when it is empty.
    if (rule.target == "DIRECT" || rule.target == "REJECT") continue;
    if (targets && !contains(*targets, rule.target)) return std::unexpected(numbered(n, kRuleTargetGoneTail));
  }
  if (settings.global_target) {
    const std::string& target = *settings.global_target;
    // The built-in names are refused as a global target, although a rule may use "DIRECT" or
    // "REJECT".
    if (!is_valid_route_name(target) || target == "DIRECT" || target == "REJECT" || target == "GLOBAL")
      return std::unexpected(std::string(kGlobalTargetInvalid));
    if (targets && !contains(*targets, target)) return std::unexpected(std::string(kGlobalTargetGone));
  }
  // Encoded only to learn whether the text fits the file limit; the text itself is dropped.
  // Settings that pass every rule check can still be too large together.
  auto encoded = encode_routing(settings);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return {};
}

std::expected<std::string, std::string> encode_routing(const RoutingSettings& settings) {
  // The writer would put U+FFFD in place of broken bytes, and the file would
  // then read back as other settings than those saved.
  if (!settings_are_utf8(settings)) return std::unexpected(std::string(kEncodeFailed));
  std::string text = encode_routing_settings(settings, records::JsonWriter::Style::pretty);
  // The limit is exclusive: 150,000 bytes pass and 150,001 fail, which matches what load_routing
  // agrees to read.
  if (text.size() >= kRoutingFileLimit) return std::unexpected(std::string(kEncodedTooLarge));
  return text;
}

RoutingState load_routing(const std::filesystem::path& data_dir) {
  RoutingState state;
  // Set before anything can fail, so even a state with an error knows where a later save goes.
  state.path = data_dir / "routing.json";
  // Puts the defaults back together with the error, so no half-accepted settings leave this
  // function. The path is kept.
  auto fail = [&state](std::string_view message) {
    state.settings = RoutingSettings{};
    state.error = std::string(message);
    state.load_failed = true;
    return state;
  };
  // A file of kRoutingFileLimit bytes or more is refused whatever follows,
  // so no more than that is ever held in memory.
  auto bytes = read_file(state.path, kRoutingFileLimit - 1);
  if (!bytes) {
    switch (bytes.error().kind) {
      case FileReadError::Kind::missing:
        // A missing file is the normal first start: defaults, no error, load_failed still false.
        return state;
      case FileReadError::Kind::failed:
        return fail(kFileUnreadable);
      case FileReadError::Kind::too_large:
        return fail(kFileTooLarge);
    }
  }
  auto parsed = parse_routing_settings(*bytes);
  if (!parsed) return fail(kFileInvalid);
  // The file may have been edited by hand, so parsed settings face the same checks as new ones. No
  // targets are passed because this state has none yet.
  if (auto checked = normalize_routing(*parsed, nullptr); !checked) return fail(checked.error());
  state.settings = std::move(*parsed);
  return state;
}

std::expected<void, std::string> save_routing_file(const RoutingState& state, const RoutingSettings& settings) {
  // Runs before the write, so refused settings leave the existing file untouched. Targets aren't
  // compared here; a caller that cares fits the settings first.
  if (auto checked = normalize_routing(settings, nullptr); !checked) return checked;
  auto bytes = encode_routing(settings);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return write_app_data(state.path, *bytes);
}

std::expected<RoutingSettings, std::string> merge_routing_update(const RoutingState& state, RoutingSettings sent) {
  // Whatever global target was sent is overwritten before any check, so it can neither change the
  // current one nor cause an error.
  sent.global_target = state.settings.global_target;
  // With no targets known, fitting would clear the global target and refuse rules that name a
  // node. The settings then get the form checks alone and keep both.
  if (!state.targets.empty()) return fit_routing_to_nodes(sent, state.targets);
  if (auto checked = normalize_routing(sent, nullptr); !checked) return std::unexpected(std::move(checked.error()));
  return sent;
}

std::expected<RoutingSettings, std::string> fit_routing_to_nodes(const RoutingSettings& settings,
                                                                 const std::vector<std::string>& targets) {
  // Checked before the replacement below, so a malformed global target is reported instead of
  // being silently swapped for the first name.
  if (auto checked = normalize_routing(settings, nullptr); !checked)
    return std::unexpected(std::move(checked.error()));
  RoutingSettings copy = settings;
  if (copy.global_target) {
    // With targets {"A", "B"}, a global target "C" becomes "A" and "B" stays "B"; an empty list
    // clears it.
    if (targets.empty())
      copy.global_target.reset();
    else if (!contains(targets, *copy.global_target))
      copy.global_target = targets.front();
  }
  // Now the rules are compared as well. A rule whose target is gone is an error, not replaced like
  // the global target, and the size is checked again with the new name.
  if (auto checked = normalize_routing(copy, &targets); !checked) return std::unexpected(std::move(checked.error()));
  return copy;
}

// `ready` comes from the caller, as RoutingState doesn't hold it; the rest is copied, so the reply
// doesn't change with later edits to the state.
RoutingStatus routing_status(const RoutingState& state, bool ready) {
  return RoutingStatus{state.settings, state.targets, ready, state.error};
}

std::string serialize_routing_status(const RoutingStatus& status) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("settings");
  write_routing_settings(writer, status.settings);
  writer.key("targets");
  writer.begin_array();
  for (const auto& target : status.targets) writer.string(target);
  writer.end_array();
  writer.member("ready", status.ready);
  writer.member("error", status.error);
  writer.end_object();
  return writer.take();
}

}  // namespace vellmora::engine
