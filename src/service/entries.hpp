#pragma once
// Where the service's API lives: the signed service-entry manifest (fetched
// from the two download hosts, cached in "service-entrypoints.json", never
// allowed to roll back) and the choice of a working origin among the
// manifest's origins and the two built-in ones.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "base/clock.hpp"
#include "base/http.hpp"
#include "records/records.hpp"

namespace vellmora::service {

inline constexpr std::string_view kEntryCacheFile = "service-entrypoints.json";
inline constexpr std::string_view kManifestKind = "vellmora-service-origins-v1";
inline constexpr std::string_view kEntryManifestPath = "/downloads/vellmora-entrypoints.json";
inline constexpr std::string_view kHealthPath = "/api/v1/client/health";
inline constexpr std::uint64_t kEntryBodyLimit = 16'384;
inline constexpr std::uint64_t kHealthBodyLimit = 1'024;

// The service's hosts. The product's come from the build settings; tests use
// their own names under a test domain.
struct Endpoints {
  std::string primary_download_host;  // also the first API origin
  std::string navigation_host;        // the backup download host
  std::string panel_host;             // "app." + navigation host
};

// What the entry and origin code needs from outside, all given by the
// caller: main() passes the product's values, tests their own.
struct EntryEnvironment {
  http::ClientFactory client_factory;
  Endpoints endpoints;
  // The minisign public key setting (Base64 of the key file), read afresh
  // on every call.
  std::function<std::string()> public_key;
  Clock* clock = nullptr;
};

struct EntryCache {
  std::filesystem::path path;
  std::optional<Envelope> envelope;
  std::optional<Manifest> manifest;  // present only with `envelope`, verified
  std::optional<Clock::SteadyTime> probed_at;
  std::optional<Clock::SteadyTime> fetched_at;
};

// True when the text parses as an absolute URL (the browsers' URL rules)
// with the scheme https, no port (a written default port counts, since the
// text then differs from the serialized origin), no user information, query
// or fragment, the path "/", a domain host (no IPv4 or IPv6 address) with a
// dot but not at its end, and when the text is that URL's serialized origin
// byte for byte.
bool check_service_origin(std::string_view origin);

// Signature and policy; the clock is not consulted.
std::expected<Manifest, std::string> verify_entry_manifest(const Envelope& envelope,
                                                           std::string_view public_key);

// The cache at start: the file's verified manifest, or nothing. Never fails.
EntryCache load_entry_cache(const std::filesystem::path& data_dir, std::string_view public_key);

// Verifies, checks the window and the rollback rule against the newest
// manifest known (the file re-read under the process-wide entry-store lock),
// writes the file and adopts the envelope.
std::expected<void, std::string> store_entry_manifest(EntryCache& cache, Envelope envelope,
                                                      std::uint64_t now,
                                                      std::string_view public_key);

// One pass over the navigation host, then the primary download host; stops
// at the first envelope that is stored.
void fetch_entry_manifest(EntryCache& cache, const http::Client& client,
                          const EntryEnvironment& env);

// The valid manifest's origins, then the built-in ones not already listed.
std::vector<std::string> service_origins(const EntryCache& cache, const EntryEnvironment& env);

// Removes every entry equal to `text`, keeping the order of the rest.
void remove_string(std::vector<std::string>& list, std::string_view text);

// A working origin: `current` again when it was probed less than 30 s ago
// (not forced); else the manifest refreshed at most once per 60 s and the
// candidates probed in turn. A forced resolution never returns `current`.
Result<std::string> resolve_entry(std::string_view current, EntryCache& cache, bool force,
                                  const EntryEnvironment& env);

// True when `now` lies in the manifest's window (300 s early allowed).
bool manifest_in_window(const Manifest& manifest, std::uint64_t now);

}  // namespace vellmora::service
