#pragma once
// The readers of the records we keep in files, in the credential store, hand
// to the management process or receive from the service. Each is one table
// for the strict reader (records/strict_reader.hpp); the callers never show
// a ReadError to the user but replace it by their own message.

#include <optional>
#include <string_view>

#include <boost/json/value.hpp>

#include "records/records.hpp"
#include "records/strict_reader.hpp"

namespace vellmora {

using records::ReadError;
using records::ReadResult;

// --- whole inputs: one object, only whitespace around it --------------------

// The management process's input line. Extra keys skipped.
ReadResult<engine::Launch> parse_launch(std::string_view line);
// The credential-store secret. Extra keys skipped.
ReadResult<service::Saved> parse_saved(std::string_view text);
// "subscription.json". Extra keys refused.
ReadResult<service::Settings> parse_settings(std::string_view bytes);
// "proxy-recovery.json". Extra keys skipped; `original` required, null
// allowed, held as read; `second_original` optional, held as read.
ReadResult<proxy::Snapshot> parse_recovery_snapshot(std::string_view bytes);
// The service-entry manifest (download or cache). Extra keys refused.
ReadResult<service::Envelope> parse_envelope(std::string_view bytes);
// The decoded payload of an Envelope. Extra keys refused.
ReadResult<service::Manifest> parse_manifest(std::string_view bytes);
// "routing.json". Extra keys refused, in the settings and in every rule;
// `global_target` absent or null means none.
ReadResult<engine::RoutingSettings> parse_routing_settings(std::string_view bytes);

// The `settings` argument of the routing command, already parsed by the
// shell: the same shapes as "routing.json" (a DOM object cannot repeat keys).
ReadResult<engine::RoutingSettings> routing_settings_from_value(const boost::json::value& value);

// --- parts of larger documents ---------------------------------------------

// The descriptor of a notices Page value (extra keys skipped in the page and
// in every notice; `fingerprint` absent reads as the empty text, null
// refuses). Embed it as a field of the table that reads the enclosing reply,
// with a member of type service::Page.
const records::ValueDesc& visit_notice_page();
// The descriptor of one CustomRule value (extra keys refused).
const records::ValueDesc& visit_custom_rule();

// The service's notices reply: an object whose required member "data" is the
// Page; its other members are skipped. Only whitespace may follow.
ReadResult<service::Page> parse_notice_reply(std::string_view body);

// --- names and keys ---------------------------------------------------------

// A RoutingMode name: "rule", "global" or "direct", exact and case-sensitive.
std::optional<engine::RoutingMode> routing_mode_from_name(std::string_view name);
// A RuleKind name: "DOMAIN", "DOMAIN-SUFFIX", "IP-CIDR" or "IP-CIDR6".
std::optional<engine::RuleKind> rule_kind_from_name(std::string_view name);

// The same on a parsed value: a JSON string with one of the names; any other
// name or any other JSON kind is refused.
ReadResult<engine::RoutingMode> deserialize_routing_mode(const boost::json::value& value);
ReadResult<engine::RuleKind> deserialize_rule_kind(const boost::json::value& value);

enum class SettingsField { interval_seconds };
enum class ManifestField { kind, sequence, issued_at, expires_at, origins };

// The field a key of "subscription.json" denotes; none for an extra key.
std::optional<SettingsField> visit_settings_field(std::string_view key);
// The field a key of a manifest denotes; none for an extra key.
std::optional<ManifestField> visit_manifest_field(std::string_view key);

}  // namespace vellmora
