/*
 * Turns the program's records into JSON, with names and key order fixed by the order of the calls.
 * The write_ functions put one complete value into a writer the caller owns, so they can be nested
 * under a key; the encode_ functions mostly create a writer, fill it and return the text from
 * take. Enumerations go through the name functions, which fall back to a fixed name for an
 * unexpected value. Absent parts are written as null in the application snapshot but left out in a
 * few smaller records.
 */
#include "records/writers.hpp"

#include <utility>

#include "context/config.hpp"

namespace vellmora {

using records::JsonWriter;

// Anything other than connected, including a value outside the enumeration, reads as disconnected.
const char* connection_name(Connection connection) {
  return connection == Connection::connected ? "connected" : "disconnected";
}

namespace engine {

const char* routing_mode_name(RoutingMode mode) {
  switch (mode) {
    case RoutingMode::rule:
      return "rule";
    case RoutingMode::global:
      return "global";
    case RoutingMode::direct:
      return "direct";
  }
  // A value outside the enumerators is written as rule mode, so the output still holds one of the
  // three names.
  return "rule";
}

const char* rule_kind_name(RuleKind kind) {
  switch (kind) {
    case RuleKind::domain:
      return "DOMAIN";
    case RuleKind::domain_suffix:
      return "DOMAIN-SUFFIX";
    case RuleKind::ip_cidr:
      return "IP-CIDR";
    case RuleKind::ip_cidr6:
      return "IP-CIDR6";
  }
  // The same kind of fallback: an unexpected value is written as DOMAIN.
  return "DOMAIN";
}

}  // namespace engine

// The configuration document's version, which the build checks.
std::string_view app_version() {
  return app_config::version;
}

// Members not assigned here keep whatever AppSnapshot gives them by default. The version is copied
// into a string of its own.
AppSnapshot default_snapshot() {
  AppSnapshot snapshot;
  snapshot.connection = Connection::disconnected;
  snapshot.version = std::string(app_version());
  snapshot.platform = "windows";  // the service's contract, not the build host
  return snapshot;
}

namespace {

// Writes exactly one value in either case, so the key written just before it is not left without
// one.
void write_optional_value(JsonWriter& writer, const std::optional<boost::json::value>& value) {
  if (value) {
    writer.value(*value);
  } else {
    writer.null();
  }
}

// The caller writes the key first and checks that a login state is present, since this takes a
// reference and has no null case.
void write_browser_login(JsonWriter& writer, const BrowserLoginState& login) {
  writer.begin_object();
  writer.member("registration", login.registration);
  writer.member("phase", login.phase);
  writer.member("expires_at", login.expires_at);
  writer.member("error", login.error);
  writer.end_object();
}

}  // namespace

// Opens and closes its own object and does not take the text, which lets it serve both as a whole
// document and as the "view" member of a reply.
void write_app_snapshot(JsonWriter& writer, const AppSnapshot& snapshot) {
  writer.begin_object();
  writer.member("logged_in", snapshot.logged_in);
  writer.member("session_needs_unlock", snapshot.session_needs_unlock);
  writer.key("browser_login");
  // The key is already out at this point, so a missing login must still produce a value: the
  // result is "browser_login":null, not an absent key.
  if (snapshot.browser_login) {
    write_browser_login(writer, *snapshot.browser_login);
  } else {
    writer.null();
  }
  writer.key("profile");
  write_optional_value(writer, snapshot.profile);
  writer.key("subscription");
  write_optional_value(writer, snapshot.subscription);
  writer.member("synced_at", snapshot.synced_at);
  writer.member("sync_error", snapshot.sync_error);
  writer.member("connection", connection_name(snapshot.connection));
  writer.member("connection_error", snapshot.connection_error);
  writer.member("version", snapshot.version);
  writer.member("platform", snapshot.platform);
  writer.end_object();
}

std::string encode_app_snapshot(const AppSnapshot& snapshot) {
  JsonWriter writer(JsonWriter::Style::compact, 128);
  write_app_snapshot(writer, snapshot);
  return writer.take();
}

// nodes_json is JSON text already and goes in through raw, not string, which would turn it into a
// quoted string. The caller must pass one complete JSON value, such as [] for an empty list.
std::string encode_select_and_connect_reply(const AppSnapshot& view, std::string_view nodes_json) {
  JsonWriter writer(JsonWriter::Style::compact, 128);
  writer.begin_object();
  writer.key("view");
  write_app_snapshot(writer, view);
  writer.key("nodes");
  writer.raw(nodes_json);
  writer.end_object();
  return writer.take();
}

std::string encode_select_and_connect_reply(const SelectAndConnectReply& reply) {
  return encode_select_and_connect_reply(reply.view, reply.nodes_json);
}

// Returns a JSON value, whereas encode_app_error_text writes the same two keys directly as text. A
// key added to one belongs in the other as well.
boost::json::value encode_app_error(AppError error) {
  // boost::json::object keeps insertion order, so "code" stays first.
  boost::json::object object;
  object.emplace("code", std::move(error.code));
  object.emplace("message", std::move(error.message));
  return object;
}

std::string encode_app_error_text(const AppError& error) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("code", error.code);
  writer.member("message", error.message);
  writer.end_object();
  return writer.take();
}

void write_notice(JsonWriter& writer, const service::Notice& notice) {
  writer.begin_object();
  writer.member("id", notice.id);
  writer.member("title", notice.title);
  writer.member("content", notice.content);
  writer.member("level", notice.level);
  writer.member("image_url", notice.image_url);
  writer.member("published_at", notice.published_at);
  writer.member("fingerprint", notice.fingerprint);
  writer.end_object();
}

std::string encode_notice_page(service::Page page) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("items");
  writer.begin_array();
  // A page without notices still gets "items":[], because the array is opened and closed outside
  // the loop.
  for (const auto& notice : page.items) write_notice(writer, notice);
  writer.end_array();
  writer.member("page", page.page);
  writer.member("page_size", page.page_size);
  writer.member("total", page.total);
  writer.end_object();
  return writer.take();
}

std::string encode_launch(const engine::Launch& launch) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("dir", launch.dir);
  writer.member("binary", launch.binary);
  writer.member("port", launch.port);
  writer.member("api", launch.api);
  writer.member("secret", launch.secret);
  // Zero is expressed by leaving the key out, so whoever reads this back must treat an absent
  // limit_ms as 0.
  if (launch.limit_ms != 0) writer.member("limit_ms", launch.limit_ms);
  writer.end_object();
  return writer.take();
}

std::string encode_saved(const service::Saved& saved) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("refresh_token", saved.refresh_token);
  writer.member("device_id", saved.device_id);
  writer.end_object();
  return writer.take();
}

std::string encode_settings(const service::Settings& settings) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("interval_seconds", settings.interval_seconds);
  writer.end_object();
  return writer.take();
}

std::string encode_recovery_snapshot(const proxy::Snapshot& snapshot) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("port", snapshot.port);
  writer.member("original", snapshot.original);
  // Left out when null, while "original" is written in every case; a reader has to accept a
  // snapshot without this key.
  if (!snapshot.second_original.is_null()) writer.member("second_original", snapshot.second_original);
  writer.end_object();
  return writer.take();
}

// Does no signing or checking: payload and signature are written as the envelope holds them.
std::string encode_envelope(const service::Envelope& envelope) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("payload", envelope.payload);
  writer.member("signature", envelope.signature);
  writer.end_object();
  return writer.take();
}

std::string encode_manifest(const service::Manifest& manifest) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("kind", manifest.kind);
  writer.member("sequence", manifest.sequence);
  writer.member("issued_at", manifest.issued_at);
  writer.member("expires_at", manifest.expires_at);
  writer.key("origins");
  writer.begin_array();
  // Origins keep their order in the manifest, and an empty list gives an empty array.
  for (const auto& origin : manifest.origins) writer.string(origin);
  writer.end_array();
  writer.end_object();
  return writer.take();
}

void write_routing_settings(JsonWriter& writer, const engine::RoutingSettings& settings) {
  writer.begin_object();
  writer.member("mode", engine::routing_mode_name(settings.mode));
  writer.key("rules");
  writer.begin_array();
  // Rules are written in the order they are stored, with no sorting or removal of duplicates.
  for (const auto& rule : settings.rules) {
    writer.begin_object();
    writer.member("kind", engine::rule_kind_name(rule.kind));
    writer.member("value", rule.value);
    writer.member("target", rule.target);
    writer.end_object();
  }
  writer.end_array();
  writer.member("global_target", settings.global_target);
  writer.end_object();
}

// The style is the caller's choice; keys and values come from write_routing_settings and do not
// depend on it.
std::string encode_routing_settings(const engine::RoutingSettings& settings,
                                    JsonWriter::Style style) {
  JsonWriter writer(style);
  write_routing_settings(writer, settings);
  return writer.take();
}

}  // namespace vellmora
