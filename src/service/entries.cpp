#include "service/entries.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <mutex>

#include "base/file_read.hpp"
#include "base/app_data.hpp"
#include "base/minisign.hpp"
#include "base/url.hpp"
#include "base/utf.hpp"
#include "records/readers.hpp"
#include "records/strict_reader.hpp"
#include "records/writers.hpp"

namespace vellmora::service {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kInvalidSignature = "无效入口签名";
constexpr std::string_view kInvalidKey = "无效入口公钥";
constexpr std::string_view kSignatureFailed = "入口签名校验失败";
constexpr std::string_view kManifestMalformed = "入口清单格式错误";
constexpr std::string_view kManifestPolicy = "入口清单不符合策略";
constexpr std::string_view kExpiredOrRolledBack = "入口清单已过期或发生回退";
constexpr std::string_view kStoreBusy = "入口缓存正忙";
constexpr std::string_view kStoreEncodeFailed = "无法保存入口";
constexpr std::string_view kNetworkUnavailable =
    "主用和备用服务暂时无法连接，请稍后重试或打开导航页";

constexpr std::uint64_t kEarlyAllowance = 300;
constexpr std::uint64_t kMaxSpan = 31'622'401;  // exclusive
constexpr auto kReuseWindow = std::chrono::seconds(30);
constexpr auto kFetchSpacing = std::chrono::seconds(60);
constexpr auto kEntryTimeout = std::chrono::seconds(3);

// One lock for the whole process: each store's re-read, checks and write are
// one step, so two caches writing the same file never roll it back.
std::mutex& entry_store_lock() {
  static std::mutex lock;
  return lock;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                            : a + b;
}

// Whole seconds from `since` to `now` on the monotonic clock.
std::int64_t whole_seconds(Clock::SteadyTime since, Clock::SteadyTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - since).count();
}

// Reads the cache file as at start: the envelope when the file is readable,
// at most 16,384 bytes and an Envelope; the manifest when it also verifies.
struct FileState {
  std::optional<Envelope> envelope;
  std::optional<Manifest> manifest;
};

FileState read_cache_file(const fs::path& path, std::string_view public_key) {
  FileState state;
  auto bytes = read_file(path, kEntryBodyLimit);
  if (!bytes) return state;
  auto envelope = parse_envelope(*bytes);
  if (!envelope) return state;
  state.envelope = std::move(*envelope);
  if (auto manifest = verify_entry_manifest(*state.envelope, public_key)) {
    state.manifest = std::move(*manifest);
  }
  return state;
}

// The health reply: exactly {"service":"vellmora-account","protocol":1},
// members in any order, each once, protocol an integer.
struct Health {
  std::string service;
  std::uint64_t protocol = 0;
};
const std::array kHealthFields{
    records::FieldDesc{"service", records::Presence::required, &records::kTextValue,
                       records::member_of<&Health::service>},
    records::FieldDesc{"protocol", records::Presence::required, &records::kU64Value,
                       records::member_of<&Health::protocol>},
};
const records::RecordDesc kHealth{"health", kHealthFields, records::ExtraKeys::refuse};

bool healthy(std::string_view body) {
  auto health = records::read_record<Health>(body, kHealth);
  return health && health->service == "vellmora-account" && health->protocol == 1;
}

}  // namespace

bool manifest_in_window(const Manifest& manifest, std::uint64_t now) {
  return manifest.issued_at <= saturating_add(now, kEarlyAllowance) && now < manifest.expires_at;
}

bool check_service_origin(std::string_view origin) {
  const auto url = url::parse(origin);
  if (!url || url->scheme != "https" || url->port) return false;
  if (!url->username.empty() || !url->password.empty()) return false;
  if (url->query || url->fragment || url->pathname() != "/") return false;
  // The text must already be the serialized origin: no trailing slash, a
  // lower-case host, an internationalised host only as its A-labels.
  if (url->origin() != origin) return false;
  const url::Host& host = *url->host;
  return host.kind == url::HostKind::domain && host.text.find('.') != std::string::npos &&
         host.text.back() != '.';
}

std::expected<Manifest, std::string> verify_entry_manifest(const Envelope& envelope,
                                                           std::string_view public_key) {
  auto key_text = minisign::base64_decode(public_key);
  if (!key_text) return std::unexpected(std::string(kInvalidSignature));
  if (!is_valid_utf8(*key_text)) return std::unexpected(std::string(kInvalidKey));
  auto signature_text = minisign::base64_decode(envelope.signature);
  if (!signature_text || !is_valid_utf8(*signature_text)) {
    return std::unexpected(std::string(kInvalidSignature));
  }
  auto payload = minisign::base64_decode(envelope.payload);
  if (!payload) return std::unexpected(std::string(kInvalidSignature));
  if (!minisign::verify_texts(*key_text, *signature_text, *payload)) {
    return std::unexpected(std::string(kSignatureFailed));
  }
  auto manifest = parse_manifest(*payload);
  if (!manifest) return std::unexpected(std::string(kManifestMalformed));
  const bool policy_ok =
      manifest->kind == kManifestKind && manifest->sequence != 0 && !manifest->origins.empty() &&
      manifest->origins.size() <= 4 &&
      std::all_of(manifest->origins.begin(), manifest->origins.end(),
                  [](const std::string& o) { return check_service_origin(o); }) &&
      manifest->issued_at < manifest->expires_at &&
      manifest->expires_at - manifest->issued_at < kMaxSpan;
  if (!policy_ok) return std::unexpected(std::string(kManifestPolicy));
  return std::move(*manifest);
}

EntryCache load_entry_cache(const fs::path& data_dir, std::string_view public_key) {
  EntryCache cache;
  cache.path = data_dir / kEntryCacheFile;
  auto state = read_cache_file(cache.path, public_key);
  cache.envelope = std::move(state.envelope);
  cache.manifest = std::move(state.manifest);
  return cache;
}

std::expected<void, std::string> store_entry_manifest(EntryCache& cache, Envelope envelope,
                                                      std::uint64_t now,
                                                      std::string_view public_key) {
  // std::mutex cannot be left unusable by a holder that stopped abnormally
  // (the guard releases it during unwinding), so "入口缓存正忙" only stands
  // for a lock that cannot be taken at all.
  std::unique_lock lock(entry_store_lock(), std::defer_lock);
  try {
    lock.lock();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(kStoreBusy));
  }

  // Adopt what another cache stored in the meantime, unless it is older.
  auto file = read_cache_file(cache.path, public_key);
  if (file.envelope && file.manifest &&
      (!cache.manifest || file.manifest->sequence >= cache.manifest->sequence)) {
    cache.envelope = std::move(file.envelope);
    cache.manifest = std::move(file.manifest);
  }

  auto manifest = verify_entry_manifest(envelope, public_key);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (!manifest_in_window(*manifest, now)) return std::unexpected(std::string(kExpiredOrRolledBack));
  if (cache.manifest) {
    const auto cached = cache.manifest->sequence;
    if (manifest->sequence < cached ||
        (manifest->sequence == cached &&
         (!cache.envelope || cache.envelope->payload != envelope.payload))) {
      return std::unexpected(std::string(kExpiredOrRolledBack));
    }
  }
  if (!is_valid_utf8(envelope.payload) || !is_valid_utf8(envelope.signature)) {
    return std::unexpected(std::string(kStoreEncodeFailed));
  }
  if (auto written = write_app_data(cache.path, encode_envelope(envelope)); !written) {
    return std::unexpected(std::move(written.error()));
  }
  cache.envelope = std::move(envelope);
  cache.manifest = std::move(*manifest);
  return {};
}

void fetch_entry_manifest(EntryCache& cache, const http::Client& client,
                          const EntryEnvironment& env) {
  const std::array hosts{env.endpoints.navigation_host, env.endpoints.primary_download_host};
  for (const auto& host : hosts) {
    http::Request request;
    request.url = "https://" + host + std::string(kEntryManifestPath);
    request.timeout = kEntryTimeout;
    request.body_limit = kEntryBodyLimit;
    // Only the bytes that arrive count; a cut body is used as far as it got.
    request.refuse_announced_over_limit = false;
    auto outcome = client.send(request);
    if (!outcome) continue;
    if (outcome->status < 200 || outcome->status > 299) continue;
    if (outcome->body_end == http::BodyEnd::over_limit ||
        outcome->body_end == http::BodyEnd::announced_over_limit) {
      continue;
    }
    // A body that broke off is used as far as it arrived.
    auto envelope = parse_envelope(outcome->body);
    if (!envelope) continue;
    if (store_entry_manifest(cache, std::move(*envelope), unix_now(*env.clock), env.public_key())) {
      return;
    }
  }
}

std::vector<std::string> service_origins(const EntryCache& cache, const EntryEnvironment& env) {
  std::vector<std::string> origins;
  if (cache.manifest && manifest_in_window(*cache.manifest, unix_now(*env.clock))) {
    origins = cache.manifest->origins;
  }
  for (const auto& host : {env.endpoints.primary_download_host, env.endpoints.panel_host}) {
    std::string builtin = "https://" + host;
    if (std::find(origins.begin(), origins.end(), builtin) == origins.end()) {
      origins.push_back(std::move(builtin));
    }
  }
  return origins;
}

void remove_string(std::vector<std::string>& list, std::string_view text) {
  std::erase_if(list, [&](const std::string& entry) { return entry == text; });
}

Result<std::string> resolve_entry(std::string_view current, EntryCache& cache, bool force,
                                  const EntryEnvironment& env) {
  Clock& clock = *env.clock;
  if (!force && cache.probed_at &&
      whole_seconds(*cache.probed_at, clock.steady_now()) < kReuseWindow.count()) {
    auto candidates = service_origins(cache, env);
    if (std::find(candidates.begin(), candidates.end(), current) != candidates.end()) {
      return std::string(current);
    }
  }
  cache.probed_at.reset();

  auto client = env.client_factory();
  if (!client) return std::unexpected(local_error_from_string(std::move(client.error())));

  if (!cache.fetched_at ||
      whole_seconds(*cache.fetched_at, clock.steady_now()) >= kFetchSpacing.count()) {
    cache.fetched_at = clock.steady_now();
    fetch_entry_manifest(cache, *client, env);
  }

  auto candidates = service_origins(cache, env);
  const bool current_listed =
      std::find(candidates.begin(), candidates.end(), current) != candidates.end();
  if (force) {
    remove_string(candidates, current);
  } else if (!cache.manifest && current_listed) {
    remove_string(candidates, current);
    candidates.insert(candidates.begin(), std::string(current));
  }

  for (const auto& candidate : candidates) {
    http::Request request;
    request.url = candidate + std::string(kHealthPath);
    request.timeout = kEntryTimeout;
    request.body_limit = kHealthBodyLimit;
    // The limit is on the bytes that arrive, not on the announced length:
    // a reply that breaks off after a valid body is used as far as it got.
    request.refuse_announced_over_limit = false;
    auto outcome = client->send(request);
    if (!outcome || outcome->status < 200 || outcome->status > 299) continue;
    if (outcome->body_end == http::BodyEnd::over_limit ||
        outcome->body_end == http::BodyEnd::announced_over_limit) {
      continue;
    }
    if (!healthy(outcome->body)) continue;
    cache.probed_at = clock.steady_now();
    return candidate;
  }
  return std::unexpected(AppError{"NETWORK_UNAVAILABLE", std::string(kNetworkUnavailable)});
}

}  // namespace vellmora::service
