#include "platform/internet_settings_kde.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "base/file_read.hpp"
#include "base/utf.hpp"
#include "platform/process.hpp"

namespace vellmora::platform {

namespace {

constexpr std::string_view kGroupHeader = "[Proxy Settings]";
constexpr std::string_view kProxyEnable = "ProxyEnable";
constexpr std::string_view kAutoConfigUrl = "AutoConfigURL";
constexpr std::string_view kAutoDetect = "AutoDetect";
constexpr std::string_view kProxyServer = "ProxyServer";
constexpr std::string_view kProxyOverride = "ProxyOverride";

std::unexpected<SettingsFailure> failure(std::string detail, bool unrepresentable = false) {
  return std::unexpected(SettingsFailure{std::move(detail), unrepresentable});
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The keys of the group, with where KdeProxy keeps each.
struct KeySlot {
  std::string_view key;
  std::optional<std::string> KdeProxy::* member;
};
constexpr std::array<KeySlot, 7> kKeys = {{
    {"ProxyType", &KdeProxy::type},
    {"Proxy Config Script", &KdeProxy::script},
    {"httpProxy", &KdeProxy::http},
    {"httpsProxy", &KdeProxy::https},
    {"socksProxy", &KdeProxy::socks},
    {"NoProxyFor", &KdeProxy::no_proxy},
    {"ReversedException", &KdeProxy::reversed},
}};

// The protocols of ProxyServer, their keys and their usual schemes.
struct Protocol {
  std::string_view name;
  std::optional<std::string> KdeProxy::* member;
  std::string_view scheme;
};
constexpr std::array<Protocol, 3> kProtocols = {{
    {"http", &KdeProxy::http, "http://"},
    {"https", &KdeProxy::https, "http://"},
    {"socks", &KdeProxy::socks, "socks://"},
}};

RegistryValue dword(std::uint32_t number) {
  return {kRegDword,
          {static_cast<std::uint8_t>(number), static_cast<std::uint8_t>(number >> 8),
           static_cast<std::uint8_t>(number >> 16), static_cast<std::uint8_t>(number >> 24)}};
}

// Whether a kioslaverc line holds `text` as it is: UTF-8, no line break,
// NUL or other control character, no white space at either end (KConfig
// would drop it). The one rule of both directions: the view presents only
// a text that, written back, gives the same line, and writes only such
// texts, so a connect refuses up front what its restore could not give back.
bool line_text(std::string_view text) {
  if (!utf8_to_utf16le(text)) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return text.empty() || (text.front() != ' ' && text.back() != ' ');
}

std::expected<std::optional<RegistryValue>, SettingsFailure> sz(std::string_view text) {
  if (!line_text(text)) return failure("a text a kioslaverc line cannot give back", true);
  RegistryValue value{kRegSz, utf8_to_utf16le(text).value()};
  value.bytes.push_back(0);
  value.bytes.push_back(0);
  return std::optional(std::move(value));
}

std::expected<bool, SettingsFailure> flag_of(const RegistryValue& value) {
  if (value.type != kRegDword || value.bytes.size() != 4) return failure("not a DWORD");
  const auto& b = value.bytes;
  if (b[1] != 0 || b[2] != 0 || b[3] != 0 || b[0] > 1) return failure("neither 0 nor 1");
  return b[0] == 1;
}

// A REG_SZ as text that a kioslaverc line can hold as it is (line_text).
std::expected<std::string, SettingsFailure> text_of(const RegistryValue& value) {
  if (value.type != kRegSz) return failure("not a REG_SZ");
  auto text = utf16le_to_utf8(value.bytes);
  if (!text) return failure("not UTF-16");
  while (!text->empty() && text->back() == '\0') text->pop_back();
  if (!line_text(*text)) return failure("a text a kioslaverc line cannot hold");
  return std::move(*text);
}

// ProxyType as the mode it stands for; none for a text the view does not know.
struct Mode {
  bool enable = false;
  std::optional<std::string> script;
  bool detect = false;
};

std::optional<int> type_number(const KdeProxy& kde) {
  if (!kde.type) return std::nullopt;
  const std::string& t = *kde.type;
  if (t.size() != 1 || t[0] < '0' || t[0] > '4') return -1;
  return t[0] - '0';
}

bool reversed_off(const KdeProxy& kde) {
  if (!kde.reversed) return true;
  for (std::string_view off : {"false", "off", "no", "0"})
    if (iequals(*kde.reversed, off)) return true;
  return false;
}

std::string entry_of(const std::optional<std::string>& value, std::string_view scheme) {
  if (!value) return {};
  if (value->starts_with(scheme) && value->size() > scheme.size() && (*value)[scheme.size()] != '~')
    return value->substr(scheme.size());
  return "~" + *value;
}

std::optional<std::string> value_of_entry(std::string_view entry, std::string_view scheme) {
  if (entry.empty()) return std::nullopt;
  if (entry.front() == '~') return std::string(entry.substr(1));
  return std::string(scheme) + std::string(entry);
}

std::string replaced(std::string text, char from, char to) {
  for (char& c : text)
    if (c == from) c = to;
  return text;
}

}  // namespace

std::expected<std::optional<RegistryValue>, SettingsFailure> kde_proxy_value(
    const KdeProxy& kde, std::string_view name) {
  const auto type = type_number(kde);
  if (iequals(name, kProxyEnable) || iequals(name, kAutoDetect)) {
    if (!type) return std::optional<RegistryValue>();
    if (*type < 0) return failure("a proxy type the view does not know", true);
    if (iequals(name, kProxyEnable)) return std::optional(dword(*type == 1 || *type == 4 ? 1 : 0));
    return std::optional(dword(*type == 3 ? 1 : 0));
  }
  if (iequals(name, kAutoConfigUrl)) {
    if (!type || *type != 2) return std::optional<RegistryValue>();
    if (!kde.script || kde.script->empty()) return failure("a script type without a script", true);
    return sz(*kde.script);
  }
  if (iequals(name, kProxyServer)) {
    if (!kde.http && !kde.https && !kde.socks) return std::optional<RegistryValue>();
    std::string text;
    for (const Protocol& protocol : kProtocols) {
      const auto& value = kde.*protocol.member;
      if (value && value->find(';') != std::string::npos) return failure("';' in a proxy", true);
      if (!text.empty()) text += ';';
      text += std::string(protocol.name) + "=" + entry_of(value, protocol.scheme);
    }
    return sz(text);
  }
  if (iequals(name, kProxyOverride)) {
    if (!reversed_off(kde)) return failure("exceptions reversed", true);
    if (!kde.no_proxy) return std::optional<RegistryValue>();
    if (kde.no_proxy->find(';') != std::string::npos) return failure("';' in an exception", true);
    return sz(replaced(*kde.no_proxy, ',', ';'));
  }
  return std::optional<RegistryValue>();
}

std::expected<KdeProxy, SettingsFailure> kde_proxy_after(const KdeProxy& kde,
                                                         std::string_view name,
                                                         const std::optional<RegistryValue>& value) {
  KdeProxy next = kde;
  const bool is_enable = iequals(name, kProxyEnable);
  const bool is_detect = iequals(name, kAutoDetect);
  const bool is_script = iequals(name, kAutoConfigUrl);
  if (is_enable || is_detect || is_script) {
    const auto type = type_number(kde);
    if (type && *type < 0) return failure("a proxy type the view does not know");
    Mode mode;
    mode.enable = type == 1 || type == 4;
    if (type == 2 && kde.script && !kde.script->empty()) mode.script = kde.script;
    mode.detect = type == 3;
    bool drop_if_off = false;
    if (!value) {
      if (is_script) {
        if (!mode.script) return next;  // not presented, nothing to remove
        mode.script.reset();
      } else {
        if (!type) return next;
        (is_enable ? mode.enable : mode.detect) = false;
        drop_if_off = true;
      }
    } else if (is_script) {
      auto text = text_of(*value);
      if (!text) return std::unexpected(text.error());
      mode.script = text->empty() ? std::nullopt : std::optional(*text);
      if (mode.script) next.script = mode.script;
    } else {
      auto flag = flag_of(*value);
      if (!flag) return std::unexpected(flag.error());
      (is_enable ? mode.enable : mode.detect) = *flag;
    }
    const int number = mode.enable ? 1 : mode.script ? 2 : mode.detect ? 3 : 0;
    if (number == 0 && drop_if_off)
      next.type.reset();
    else
      next.type = std::to_string(number);
    return next;
  }

  if (iequals(name, kProxyServer)) {
    if (!value) {
      for (const Protocol& protocol : kProtocols) (next.*protocol.member).reset();
      return next;
    }
    auto text = text_of(*value);
    if (!text) return std::unexpected(text.error());
    if (text->find('=') == std::string::npos) {
      // "H:P" for all three.
      if (text->empty() || text->find(';') != std::string::npos) return failure("not host:port");
      for (const Protocol& protocol : kProtocols)
        next.*protocol.member = std::string(protocol.scheme) + *text;
      return next;
    }
    // "http=E;https=E;socks=E", any of them, each once; one not named is
    // absent afterwards.
    std::array<bool, kProtocols.size()> seen{};
    for (const Protocol& protocol : kProtocols) (next.*protocol.member).reset();
    std::string_view rest = *text;
    while (true) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view entry = rest.substr(0, semicolon);
      const std::size_t equals = entry.find('=');
      if (equals == std::string_view::npos) return failure("entry without protocol");
      std::size_t index = kProtocols.size();
      for (std::size_t i = 0; i < kProtocols.size(); ++i)
        if (iequals(entry.substr(0, equals), kProtocols[i].name)) index = i;
      if (index == kProtocols.size()) return failure("protocol not kept by the desktop");
      if (seen[index]) return failure("protocol twice");
      seen[index] = true;
      auto stored = value_of_entry(entry.substr(equals + 1), kProtocols[index].scheme);
      if (stored && !stored->empty() &&
          (stored->front() == ' ' || stored->back() == ' ' || stored->front() == '\t' ||
           stored->back() == '\t'))
        return failure("white space at an end");
      next.*kProtocols[index].member = std::move(stored);
      if (semicolon == std::string_view::npos) break;
      rest.remove_prefix(semicolon + 1);
    }
    return next;
  }

  if (iequals(name, kProxyOverride)) {
    if (!value) {
      next.no_proxy.reset();
      return next;
    }
    auto text = text_of(*value);
    if (!text) return std::unexpected(text.error());
    if (text->find(',') != std::string::npos) return failure("',' in an exception");
    next.no_proxy = replaced(*text, ';', ',');
    return next;
  }

  if (!value) return next;
  return failure("a value the desktop does not keep");
}

// ---------------------------------------------------------------------------
// The file

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

// One line of the file: where it is, and what KConfig makes of it.
struct Line {
  std::size_t begin = 0, end = 0;  // the line without its "\n"
  std::size_t next = 0;            // the start of the following line
  enum class Kind { other, header, key } kind = Kind::other;
  bool ours = false;               // in the group, or its header
  std::string key;                 // Kind::key: the name, trimmed
  std::size_t value_begin = 0, value_end = 0;  // the value, trimmed
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  bool in_group = false;
  std::size_t at = 0;
  while (at < text.size()) {
    Line line;
    line.begin = at;
    const std::size_t newline = text.find('\n', at);
    line.end = newline == std::string_view::npos ? text.size() : newline;
    line.next = newline == std::string_view::npos ? text.size() : newline + 1;
    at = line.next;
    std::size_t first = line.begin;
    while (first < line.end && blank(text[first])) ++first;
    std::size_t last = line.end;
    while (last > first && (blank(text[last - 1]) || text[last - 1] == '\r')) --last;
    const std::string_view content = text.substr(first, last - first);
    if (content.empty() || content.front() == '#') {
      line.ours = in_group;
    } else if (content.front() == '[') {
      line.kind = Line::Kind::header;
      in_group = content.starts_with(kGroupHeader);
      line.ours = in_group;
      // "[Proxy Settings][$i]" and the like: kept in the key check below.
      if (in_group && content != kGroupHeader) line.key = std::string(content);
    } else {
      line.ours = in_group;
      const std::size_t equals = content.find('=');
      if (equals != std::string_view::npos) {
        line.kind = Line::Kind::key;
        std::string_view key = content.substr(0, equals);
        while (!key.empty() && blank(key.back())) key.remove_suffix(1);
        line.key = std::string(key);
        line.value_begin = first + equals + 1;
        while (line.value_begin < last && blank(text[line.value_begin])) ++line.value_begin;
        line.value_end = std::max(line.value_begin, last);
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Which of the group's keys a line's key is: its index, or none. A key
// with options or a locale ("httpProxy[$e]") counts as the key itself.
std::optional<std::size_t> slot_of(std::string_view key, bool* with_options) {
  const std::size_t bracket = key.find('[');
  *with_options = bracket != std::string_view::npos;
  const std::string_view base = key.substr(0, bracket);
  for (std::size_t i = 0; i < kKeys.size(); ++i)
    if (base == kKeys[i].key) return i;
  return std::nullopt;
}

}  // namespace

namespace {

// A group this layer adds is marked by white space after its header, which
// KConfig and the other readers of the file drop: one space where the file
// was empty or ended in a line break, two where this layer had to end the
// file's last line first. Only a group so marked goes again once it is
// empty, with exactly what was added before it; a user's own group, empty
// or not, stays. A header that ended the file without a line break and is
// given keys gets a tab before the break added after it, so that both go
// again with the keys.
constexpr std::string_view kAddedGroup = " ";
constexpr std::string_view kAddedGroupAfterBreak = "  ";
constexpr std::string_view kBreakAdded = "\t";

bool header_marked(std::string_view text, const Line& line, std::string_view mark) {
  const std::string_view raw = text.substr(line.begin, line.end - line.begin);
  return raw.ends_with(std::string(kGroupHeader) + std::string(mark));
}

// The tab goes after whatever the header line ended with.
bool break_marked(std::string_view text, const Line& line) {
  return text.substr(line.begin, line.end - line.begin).ends_with(kBreakAdded);
}

}  // namespace

std::expected<KdeProxy, SettingsFailure> read_kioslaverc(std::string_view text) {
  KdeProxy kde;
  std::array<bool, kKeys.size()> seen{};
  const std::vector<Line> lines = split_lines(text);
  // A header of the user's own that looks like one this layer marked, with
  // nothing after it that would keep it: a disconnect would take it for
  // ours and change it, so no connect may start on it.
  std::size_t headers = 0;
  const Line* last_header = nullptr;
  bool after_last_header = false;
  for (const Line& line : lines) {
    if (!line.ours) continue;
    if (line.kind == Line::Kind::header) {
      ++headers;
      last_header = &line;
      after_last_header = false;
    } else {
      after_last_header = true;
    }
  }
  if (last_header && !after_last_header) {
    const bool looks_added = headers == 1 && (header_marked(text, *last_header, kAddedGroup) ||
                                              header_marked(text, *last_header, kAddedGroupAfterBreak));
    const bool looks_broken = break_marked(text, *last_header) &&
                              last_header->next == text.size() && last_header->next != last_header->end;
    if (looks_added || looks_broken) return failure("a header this layer could not give back", true);
  }
  for (const Line& line : lines) {
    if (!line.ours) continue;
    if (line.kind == Line::Kind::header && !line.key.empty())
      return failure("the group has options", true);
    if (line.kind != Line::Kind::key) continue;
    bool with_options = false;
    const auto slot = slot_of(line.key, &with_options);
    if (!slot) continue;
    if (with_options) return failure("a key with options", true);
    if (seen[*slot]) return failure("a key twice", true);
    seen[*slot] = true;
    kde.*kKeys[*slot].member =
        std::string(text.substr(line.value_begin, line.value_end - line.value_begin));
  }
  return kde;
}

std::string rewrite_kioslaverc(std::string_view text, const KdeProxy& next) {
  const std::vector<Line> lines = split_lines(text);
  std::string out;
  out.reserve(text.size() + 256);
  std::array<bool, kKeys.size()> placed{};
  // Where keys that are new go: right after the (last) group's header, a
  // line that ends in a line break, so that removing them again gives back
  // the lines after it exactly, the file's last line included.
  std::optional<std::size_t> insert_after;
  std::size_t group_lines = 0, headers = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    if (!line.ours) continue;
    if (line.kind == Line::Kind::header) {
      insert_after = i;
      ++headers;
    }
    bool with_options = false;
    const auto slot = line.kind == Line::Kind::key ? slot_of(line.key, &with_options) : std::nullopt;
    if (line.kind != Line::Kind::header && (!slot || next.*kKeys[*slot].member)) ++group_lines;
  }
  // The keys the file has already: changed in place, never added.
  std::array<bool, kKeys.size()> present{};
  for (const Line& line : lines) {
    bool with_options = false;
    if (!line.ours || line.kind != Line::Kind::key) continue;
    if (const auto slot = slot_of(line.key, &with_options)) present[*slot] = true;
  }
  auto new_keys = [&] {
    std::string added;
    for (std::size_t k = 0; k < kKeys.size(); ++k) {
      if (present[k] || placed[k] || !(next.*kKeys[k].member)) continue;
      added += std::string(kKeys[k].key) + "=" + *(next.*kKeys[k].member) + "\n";
      placed[k] = true;
    }
    return added;
  };
  // A group left with nothing at all in it goes, with the blank line this
  // layer put before it.
  bool anything_new = false;
  for (std::size_t k = 0; k < kKeys.size(); ++k)
    if (next.*kKeys[k].member && !present[k]) anything_new = true;
  const bool added_group =
      headers == 1 && (header_marked(text, lines[*insert_after], kAddedGroup) ||
                       header_marked(text, lines[*insert_after], kAddedGroupAfterBreak));
  const bool drop_group = added_group && group_lines == 0 && !anything_new;
  // A header given its line break by this layer, with nothing after it once
  // the keys go: it ends the file again as it did.
  bool break_back = false;
  if (insert_after && !drop_group && !anything_new &&
      break_marked(text, lines[*insert_after])) {
    break_back = true;
    for (std::size_t i = *insert_after + 1; i < lines.size(); ++i) {
      bool with_options = false;
      const auto slot =
          lines[i].kind == Line::Kind::key ? slot_of(lines[i].key, &with_options) : std::nullopt;
      if (!lines[i].ours || !slot || next.*kKeys[*slot].member) break_back = false;
    }
  }

  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const std::string_view whole = text.substr(line.begin, line.next - line.begin);
    if (line.ours && line.kind == Line::Kind::header && drop_group) {
      // The blank line before the header is this layer's too, and so is the
      // break it ended the last line with where it says so.
      if (out.ends_with("\n\n")) {
        out.pop_back();
        if (header_marked(text, line, kAddedGroupAfterBreak) && !out.empty()) out.pop_back();
      }
      continue;
    }
    if (break_back && i == *insert_after) {
      out += text.substr(line.begin, line.end - line.begin - kBreakAdded.size());
      continue;
    }
    if (line.ours && line.kind == Line::Kind::key) {
      bool with_options = false;
      const auto slot = slot_of(line.key, &with_options);
      if (slot) {
        const auto& value = next.*kKeys[*slot].member;
        if (!value) continue;  // removed
        out += text.substr(line.begin, line.value_begin - line.begin);
        out += *value;
        out += text.substr(line.value_end, line.next - line.value_end);
        placed[*slot] = true;
        continue;
      }
    }
    out += whole;
    if (insert_after == i && !drop_group) {
      const std::string added = new_keys();
      if (!added.empty() && line.next == line.end) {
        out += kBreakAdded;
        out += '\n';
      }
      out += added;
    }
  }
  const std::string added = new_keys();
  if (!added.empty()) {
    // No group yet: a new one at the end, after a blank line, marked.
    std::string_view mark = kAddedGroup;
    if (!out.empty()) {
      if (out.back() != '\n') {
        out += '\n';
        mark = kAddedGroupAfterBreak;
      }
      out += '\n';
    }
    out += std::string(kGroupHeader) + std::string(mark) + "\n" + added;
  }
  return out;
}

// ---------------------------------------------------------------------------
// The store

namespace {

using Fd = UniqueFd;

// A real kioslaverc holds a few hundred bytes; KDE's own settings never
// come near this. A larger file is refused as unreadable rather than held
// and rewritten several times over for every change.
constexpr std::size_t kMaxKioslavercBytes = 1u << 20;

// The whole file; nullopt when there is none.
std::expected<std::optional<std::string>, SettingsFailure> read_file_text(
    const std::filesystem::path& file) {
  auto text = read_file(file, kMaxKioslavercBytes);
  if (text) return std::optional(std::move(*text));
  if (text.error().kind == FileReadError::Kind::missing) return std::optional<std::string>();
  if (text.error().kind == FileReadError::Kind::too_large)
    return failure("kioslaverc is larger than " + std::to_string(kMaxKioslavercBytes) + " bytes");
  return failure("read kioslaverc: " + text.error().describe());
}

// The file a change replaces: a kioslaverc that is a symbolic link (a
// dotfiles setup) stays one, its target written instead, even a target that
// does not exist yet.
std::expected<std::filesystem::path, SettingsFailure> written_path(
    const std::filesystem::path& file) {
  std::filesystem::path path = file;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::is_symlink(status)) return path;
    const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
    if (ec) return failure("readlink: " + ec.message());
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return failure("too many symbolic links");
}

constexpr std::string_view kTempPrefix = ".kioslaverc.vellmora-";

// Temporary files a killed writer left beside the file. Only this layer
// makes them, under its lock, so any found while holding it is stale.
void remove_stale_temporaries(const std::filesystem::path& file) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().string().starts_with(kTempPrefix))
      std::filesystem::remove(entry.path(), ec);
  }
}

// What replace_file found: a KDE program that saved the file after our
// read wins, and the change starts again from what it wrote.
constexpr std::string_view kChangedMeanwhile = "kioslaverc changed since it was read";

// Replaces `file` (already resolved through links) with `text`, keeping the
// owner, group and mode of the file it replaces; only while the file still
// holds `before` (nullopt: no file), checked right before the rename.
std::expected<void, SettingsFailure> replace_file(const std::filesystem::path& file,
                                                  const std::optional<std::string>& before,
                                                  std::string_view text,
                                                  const std::function<void()>& before_rename) {
  auto unchanged = [&]() -> std::expected<void, SettingsFailure> {
    auto now = read_file_text(file);
    if (!now) return std::unexpected(now.error());
    if (*now != before) return failure(std::string(kChangedMeanwhile));
    return {};
  };
  if (text.empty()) {
    if (auto same = unchanged(); !same) return same;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return failure(std::string("unlink: ") + std::strerror(errno));
  } else {
    struct stat info {};
    const bool existed = ::stat(file.c_str(), &info) == 0;
    const mode_t mode = existed ? (info.st_mode & 07777) : 0600;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::string temp = (file.parent_path() / (std::string(kTempPrefix) + "XXXXXX")).string();
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return failure(std::string("create: ") + std::strerror(errno));
    auto remove_temp = [&](std::string why) {
      ::unlink(temp.c_str());
      return failure(std::move(why));
    };
    // A file of another owner or group (root's, a shared group's) keeps
    // them; where that cannot be done the file stays as it is.
    if (existed && ::fchown(fd.get(), info.st_uid, info.st_gid) != 0)
      return remove_temp(std::string("chown: ") + std::strerror(errno));
    const bool written = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text).has_value() &&
                         ::fsync(fd.get()) == 0;
    if (!written) return remove_temp(std::string("write: ") + std::strerror(errno));
    if (before_rename) before_rename();
    if (auto same = unchanged(); !same) {
      ::unlink(temp.c_str());
      return same;
    }
    if (::rename(temp.c_str(), file.c_str()) != 0)
      return remove_temp(std::string("rename: ") + std::strerror(errno));
  }
  Fd dir(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) (void)::fsync(dir.get());
  return {};
}

// One operation at a time in this process; the flock keeps the other
// process out.
std::mutex& operation_lock() {
  static std::mutex lock;
  return lock;
}

std::expected<Fd, SettingsFailure> lock_file(const std::filesystem::path& lock) {
  std::error_code ec;
  std::filesystem::create_directories(lock.parent_path(), ec);
  Fd fd(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return failure(std::string("lock: ") + std::strerror(errno));
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return failure("flock");
  return fd;
}

class KdeKey final : public SettingsKey {
 public:
  explicit KdeKey(KioslavercInternetSettings& owner) : owner_(owner) {}

  // The queries of one open key (a capture's five values, say) read the
  // file once and see one state of it; a change of ours reads it again.
  std::expected<std::optional<RegistryValue>, SettingsFailure> query(
      std::string_view name) override {
    if (!read_) {
      auto kde = owner_.read_kde();
      if (!kde) return std::unexpected(kde.error());
      read_ = std::move(*kde);
    }
    return kde_proxy_value(*read_, name);
  }

  std::expected<void, SettingsFailure> set(std::string_view name,
                                           const RegistryValue& value) override {
    read_.reset();
    return owner_.change(
        [&](const KdeProxy& now) { return kde_proxy_after(now, name, value); });
  }

  std::expected<DeleteOutcome, SettingsFailure> remove(std::string_view name) override {
    read_.reset();
    bool present = false;
    auto changed = owner_.change([&](const KdeProxy& now) -> std::expected<KdeProxy, SettingsFailure> {
      auto value = kde_proxy_value(now, name);
      present = value && value->has_value();
      return kde_proxy_after(now, name, std::nullopt);
    });
    if (!changed) return std::unexpected(changed.error());
    return present ? DeleteOutcome::deleted : DeleteOutcome::not_found;
  }

 private:
  KioslavercInternetSettings& owner_;
  std::optional<KdeProxy> read_;
};

}  // namespace

KioslavercInternetSettings::KioslavercInternetSettings(std::filesystem::path file,
                                                       std::filesystem::path lock)
    : file_(std::move(file)), lock_(std::move(lock)) {}

std::expected<std::unique_ptr<SettingsKey>, SettingsFailure> KioslavercInternetSettings::open() {
  // Never created by opening: a missing file is a group without keys. A
  // folder or the like in its place fails here.
  struct stat info {};
  if (::stat(file_.c_str(), &info) == 0) {
    if (!S_ISREG(info.st_mode)) return failure("not a regular file");
    // A rename would part it from its other names, which would keep the
    // old bytes: refused before anything is written.
    if (info.st_nlink != 1) return failure("a file with other names");
  } else if (errno != ENOENT) {
    return failure(std::string("stat: ") + std::strerror(errno));
  }
  if (auto lock = lock_file(lock_)) {
    if (auto path = written_path(file_)) remove_stale_temporaries(*path);
  }
  return std::unique_ptr<SettingsKey>(std::make_unique<KdeKey>(*this));
}

std::expected<KdeProxy, SettingsFailure> KioslavercInternetSettings::read_kde() {
  std::lock_guard guard(operation_lock());
  auto text = read_file_text(file_);
  if (!text) return std::unexpected(text.error());
  return read_kioslaverc(text->value_or(std::string()));
}

std::expected<void, SettingsFailure> KioslavercInternetSettings::change(
    const std::function<std::expected<KdeProxy, SettingsFailure>(const KdeProxy&)>& edit) {
  std::lock_guard guard(operation_lock());
  auto lock = lock_file(lock_);
  if (!lock) return std::unexpected(lock.error());
  auto path = written_path(file_);
  if (!path) return std::unexpected(path.error());
  remove_stale_temporaries(*path);
  // KDE's programs save without our lock: one that saved between our read
  // and our rename is read again, a few times at most.
  for (int attempt = 0;; ++attempt) {
    auto text = read_file_text(*path);
    if (!text) return std::unexpected(text.error());
    const std::string before = text->value_or(std::string());
    auto now = read_kioslaverc(before);
    if (!now) return std::unexpected(now.error());
    auto next = edit(*now);
    if (!next) return std::unexpected(next.error());
    if (*next == *now) return {};
    auto replaced = replace_file(*path, *text, rewrite_kioslaverc(before, *next), before_rename_);
    if (replaced || replaced.error().detail != kChangedMeanwhile || attempt == 4) return replaced;
  }
}

void KioslavercInternetSettings::announce(std::uint32_t option) {
  if (option != kOptionSettingsChanged) return;
  // Only a bus that is there: GLib would otherwise try to start one.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address || !*address) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  // What KDE's proxy settings module sends after saving: every KIO program
  // reads the proxy settings again.
  g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

std::span<const std::string_view> KioslavercInternetSettings::loopback_exceptions() const {
  static constexpr std::array<std::string_view, 3> kEntries = {"localhost", "127.0.0.1", "::1"};
  return kEntries;
}

std::expected<std::filesystem::path, std::string> default_kioslaverc() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::filesystem::path(config) / "kioslaverc";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".config" / "kioslaverc";
  return std::unexpected(std::string("no configuration folder"));
}

bool session_is_kde() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  if (!desktops) return false;
  std::string_view rest = desktops;
  while (true) {
    const std::size_t colon = rest.find(':');
    if (iequals(rest.substr(0, colon), "KDE")) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace vellmora::platform
