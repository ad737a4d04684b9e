#include "updates/manifest.hpp"

#include <boost/json/value.hpp>

#include "records/strict_reader.hpp"
#include "updates/update_url.hpp"

namespace vellmora::updates {
namespace {

namespace json = boost::json;

// Read loosely first (each value any JSON), then checked key by key, so
// that the rules that depend on other keys (`platforms` makes the top-level
// pair irrelevant) stay in one place.
struct RawManifest {
  json::value version;
  json::value name;
  json::value notes;
  json::value pub_date;
  json::value platforms;
  json::value url;
  json::value signature;
};

constexpr auto kOptional = records::Presence::optional;
const records::FieldDesc kManifestFields[] = {
    {"version", kOptional, &records::kAnyValue, &records::member_of<&RawManifest::version>},
    {"name", kOptional, &records::kAnyValue, &records::member_of<&RawManifest::name>},
    {"notes", kOptional, &records::kAnyValue, &records::member_of<&RawManifest::notes>},
    {"pub_date", kOptional, &records::kAnyValue, &records::member_of<&RawManifest::pub_date>},
    {"platforms", kOptional, &records::kAnyValue, &records::member_of<&RawManifest::platforms>},
    {"url", kOptional, &records::kAnyValue, &records::member_of<&RawManifest::url>},
    {"signature", kOptional, &records::kAnyValue, &records::member_of<&RawManifest::signature>},
};
const records::RecordDesc kManifestDesc{"update manifest", kManifestFields,
                                        records::ExtraKeys::skip};

// Null stands for an absent optional text; any other non-string refuses.
bool optional_text(const json::value& v, std::optional<std::string>& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = std::string(v.get_string());
  return true;
}

bool digits(std::string_view s, std::size_t at, std::size_t n, int& value) {
  if (at + n > s.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second)) {
    return false;
  }
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 60) {
    return false;
  }
  std::size_t at = 19;
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return false;
  }
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) return at + 1 == s.size();
  int offset_hour, offset_minute;
  return at + 6 == s.size() && (s[at] == '+' || s[at] == '-') &&
         digits(s, at + 1, 2, offset_hour) && s[at + 3] == ':' &&
         digits(s, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::optional<UpdateManifest> parse_update_manifest(std::string_view body) {
  auto raw = records::read_record<RawManifest>(body, kManifestDesc);
  if (!raw) return std::nullopt;
  UpdateManifest m;

  // `name` is accepted in place of `version`, never beside it.
  const bool has_version = !raw->version.is_null();
  const bool has_name = !raw->name.is_null();
  if (has_version == has_name) return std::nullopt;
  const json::value& version = has_version ? raw->version : raw->name;
  if (!version.is_string()) return std::nullopt;
  auto parsed = parse_manifest_version(version.get_string());
  if (!parsed) return std::nullopt;
  m.version = std::move(*parsed);

  if (!optional_text(raw->notes, m.notes) || !optional_text(raw->pub_date, m.pub_date)) {
    return std::nullopt;
  }
  if (m.pub_date && !is_rfc3339(*m.pub_date)) return std::nullopt;

  if (!raw->platforms.is_null()) {
    if (!raw->platforms.is_object()) return std::nullopt;
    auto& entries = m.platforms.emplace();
    for (const auto& [key, value] : raw->platforms.get_object()) {
      if (!value.is_object()) return std::nullopt;
      const auto& o = value.get_object();
      const auto* url = o.if_contains("url");
      const auto* signature = o.if_contains("signature");
      if (url == nullptr || signature == nullptr || !url->is_string() || !signature->is_string()) {
        return std::nullopt;
      }
      if (!parse_url(url->get_string())) return std::nullopt;
      entries.emplace_back(std::string(key), ManifestEntry{std::string(url->get_string()),
                                                           std::string(signature->get_string())});
    }
    return m;
  }
  // Without `platforms` the pair is what the manifest offers: a manifest
  // missing either is invalid whatever its version, not an old release.
  if (!optional_text(raw->url, m.url) || !optional_text(raw->signature, m.signature)) {
    return std::nullopt;
  }
  if (!m.url || !m.signature || !parse_url(*m.url)) return std::nullopt;
  return m;
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch,
                                       std::string_view package_kind) {
  const std::string plain = std::string(os) + "-" + std::string(arch);
  if (package_kind.empty()) return {plain};
  return {plain + "-" + std::string(package_kind), plain};
}

std::vector<std::string> native_platform_keys() {
#if defined(_WIN32)
  return platform_keys("windows", "x86_64");
#else
  return platform_keys("linux", "x86_64");
#endif
}

std::optional<ManifestEntry> select_manifest_entry(const UpdateManifest& manifest,
                                                   const std::vector<std::string>& keys) {
  if (manifest.platforms) {
    for (const auto& key : keys) {
      for (const auto& [name, entry] : *manifest.platforms) {
        if (name == key) return entry;
      }
    }
    return std::nullopt;
  }
  if (!manifest.url || !manifest.signature) return std::nullopt;
  return ManifestEntry{*manifest.url, *manifest.signature};
}

}  // namespace vellmora::updates
