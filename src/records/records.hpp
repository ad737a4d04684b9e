#pragma once
// The records every subsystem exchanges: what is kept in files and in the
// credential store, what the desktop application hands to its management
// process, what the service sends, and the views the front end polls.
//
// Readers live in records/readers.hpp, writers in records/writers.hpp; the
// generic machinery behind both in records/strict_reader.hpp and
// records/json_writer.hpp.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

namespace vellmora {

// ---------------------------------------------------------------------------
// Views sent to the front end.

// A browser sign-in in progress.
struct BrowserLoginState {
  bool registration = false;
  std::string phase;                        // "starting", "waiting" or "error"
  std::optional<std::uint64_t> expires_at;  // none in "starting" and "error"
  std::optional<std::string> error;

  friend bool operator==(const BrowserLoginState&, const BrowserLoginState&) = default;
};

// The snapshot never holds any other connection state.
enum class Connection { disconnected, connected };

// "disconnected" / "connected".
const char* connection_name(Connection connection);

// The account and connection view the front end polls and most commands
// return. Every optional is written as null when empty.
struct AppSnapshot {
  bool logged_in = false;
  bool session_needs_unlock = false;
  std::optional<BrowserLoginState> browser_login;
  // The service's own records, passed through; written with object keys in
  // ascending byte order. Natively only subscription's "status" is read.
  std::optional<boost::json::value> profile;
  std::optional<boost::json::value> subscription;
  std::optional<std::uint64_t> synced_at;
  std::optional<std::string> sync_error;
  Connection connection = Connection::disconnected;
  std::optional<std::string> connection_error;
  std::string version;
  std::string platform;

  friend bool operator==(const AppSnapshot&, const AppSnapshot&) = default;
};

// The reply of the node-picking command. The node view belongs to the
// engine, which encodes it itself; the reply carries that compact JSON text
// and inserts it unchanged.
struct SelectAndConnectReply {
  AppSnapshot view;
  std::string nodes_json;
};

}  // namespace vellmora

// ---------------------------------------------------------------------------
// Records of the service client.
namespace vellmora::service {

// The login kept in the credential store.
struct Saved {
  std::string refresh_token;
  std::string device_id;

  friend bool operator==(const Saved&, const Saved&) = default;
};

// "subscription.json": the subscription update interval.
struct Settings {
  std::uint64_t interval_seconds = 0;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// The signed service-entry manifest as downloaded and cached.
struct Envelope {
  std::string payload;
  std::string signature;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// The decoded payload of an Envelope.
struct Manifest {
  std::string kind;
  std::uint64_t sequence = 0;
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  std::vector<std::string> origins;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// One service notice. `fingerprint` reads as the empty text when absent.
struct Notice {
  std::uint64_t id = 0;
  std::string title;
  std::string content;
  std::string level;
  std::optional<std::string> image_url;
  std::optional<std::string> published_at;
  std::string fingerprint;

  friend bool operator==(const Notice&, const Notice&) = default;
};

// One page of notices.
struct Page {
  std::vector<Notice> items;
  std::uint32_t page = 0;
  std::uint32_t page_size = 0;
  std::uint32_t total = 0;

  friend bool operator==(const Page&, const Page&) = default;
};

}  // namespace vellmora::service

// ---------------------------------------------------------------------------
// Records of the connection engine.
namespace vellmora::engine {

// The one line the desktop application writes to the management process.
// Paths are UTF-8 texts.
struct Launch {
  std::string dir;         // the application data folder (the core's -d)
  std::string binary;      // the proxy core's executable
  std::uint16_t port = 0;  // the core's mixed proxy port
  std::uint16_t api = 0;   // the core's controller port
  std::string secret;      // the controller secret
  // A start made again after a port clash has only what is left of the
  // first attempt's readiness limit: that many milliseconds, written only
  // then (0, absent, is the full limit).
  std::uint64_t limit_ms = 0;

  friend bool operator==(const Launch&, const Launch&) = default;
};

// Declaration order is the written order of the names.
enum class RoutingMode { rule, global, direct };
enum class RuleKind { domain, domain_suffix, ip_cidr, ip_cidr6 };

// "rule", "global", "direct".
const char* routing_mode_name(RoutingMode mode);
// "DOMAIN", "DOMAIN-SUFFIX", "IP-CIDR", "IP-CIDR6".
const char* rule_kind_name(RuleKind kind);

struct CustomRule {
  RuleKind kind = RuleKind::domain;
  std::string value;
  std::string target;

  friend bool operator==(const CustomRule&, const CustomRule&) = default;
};

// The default value is the default routing: mode "rule", no rules, no
// global target.
struct RoutingSettings {
  RoutingMode mode = RoutingMode::rule;
  std::vector<CustomRule> rules;
  std::optional<std::string> global_target;

  friend bool operator==(const RoutingSettings&, const RoutingSettings&) = default;
};

}  // namespace vellmora::engine

// ---------------------------------------------------------------------------
// The crash-safe recovery record of the system proxy ("proxy-recovery.json").
// It sits apart from AppSnapshot and the engine's node view.
namespace vellmora::proxy {

struct Snapshot {
  std::uint16_t port = 0;
  // Held exactly as read: per Internet Settings value name an object with
  // "type" and "bytes", or null. The restorer gives it its meaning.
  boost::json::value original;
  // The same for the store's companion (InternetSettings::companion()),
  // which a connect changed too; null (the member absent) where there was
  // none, as in every record written before stores had companions.
  boost::json::value second_original;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

}  // namespace vellmora::proxy
