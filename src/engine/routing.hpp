#pragma once
// The user's routing settings: validation, the file "routing.json" in the
// application data folder, and the RoutingStatus reply of the routing
// commands. The records themselves (RoutingMode, RuleKind, CustomRule,
// RoutingSettings) and their strict JSON reader live in records/.
//
// Failures are the Chinese sentences the callers show or store.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "records/records.hpp"

namespace vellmora::engine {

// "routing.json" must stay below this many bytes, written or read.
inline constexpr std::size_t kRoutingFileLimit = 150'001;
inline constexpr std::size_t kMaxCustomRules = 200;

// The routing block of the engine state.
struct RoutingState {
  RoutingSettings settings;
  std::vector<std::string> targets;  // route targets of the current subscription
  std::filesystem::path path;        // <data folder>/routing.json
  std::optional<std::string> error;
  bool load_failed = false;  // the file exists but could not be used

  friend bool operator==(const RoutingState&, const RoutingState&) = default;
};

struct RoutingStatus {
  RoutingSettings settings;
  std::vector<std::string> targets;
  bool ready = false;
  std::optional<std::string> error;

  friend bool operator==(const RoutingStatus&, const RoutingStatus&) = default;
};

// ---------------------------------------------------------------------------
// Our own strict text checks (no C library parser, so behaviour does not
// depend on the platform).

// Dotted decimal, four numbers 0..255, no leading zeros ("0" alone allowed).
bool is_strict_ipv4(std::string_view text);
// RFC 4291 section 2.2 text form; "::" and a dotted IPv4 tail allowed; no
// brackets, no zone.
bool is_strict_ipv6(std::string_view text);
// "address/prefix" for IP-CIDR (IPv4, prefix <= 32) or IP-CIDR6 (IPv6,
// prefix <= 128); prefix decimal, no sign, no leading zero.
bool is_valid_cidr(std::string_view text, bool ipv6);
// ASCII LDH labels of 1..63 bytes separated by single dots, and not a
// strict IPv4 address.
bool is_valid_domain(std::string_view text);
// 1..512 bytes, no outer Unicode White_Space, no control character, no comma.
bool is_valid_route_name(std::string_view text);
// Removes leading and trailing Unicode White_Space (the 25 code points).
std::string_view trim_unicode_space(std::string_view text);

// ---------------------------------------------------------------------------

// Judges settings that were read successfully. `targets` none: targets are
// not compared; an empty list admits only "DIRECT" and "REJECT".
std::expected<void, std::string> normalize_routing(const RoutingSettings& settings,
                                                   const std::vector<std::string>* targets);

// The content of "routing.json": two-space indentation, no final newline.
std::expected<std::string, std::string> encode_routing(const RoutingSettings& settings);

// Never fails: a missing file gives the defaults; an unusable one the
// defaults with `error` and `load_failed`.
RoutingState load_routing(const std::filesystem::path& data_dir);

// Checks, encodes and writes the settings to `state.path`; changes nothing
// in memory.
std::expected<void, std::string> save_routing_file(const RoutingState& state, const RoutingSettings& settings);

// The settings the front end sent, with the global target kept from the
// settings in force and fitted to the current targets.
std::expected<RoutingSettings, std::string> merge_routing_update(const RoutingState& state, RoutingSettings sent);

// Fits the global target to `targets` (first name, or none for an empty
// list) and checks the rules against them.
std::expected<RoutingSettings, std::string> fit_routing_to_nodes(const RoutingSettings& settings,
                                                                 const std::vector<std::string>& targets);

RoutingStatus routing_status(const RoutingState& state, bool ready);
std::string serialize_routing_status(const RoutingStatus& status);

}  // namespace vellmora::engine
