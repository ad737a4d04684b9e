#pragma once
// The JSON forms we write: replies to the front end (compact, every key in the
// record's fixed order, empty optionals as null) and the records kept in
// files, in the credential store and on the management process's input.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "base/app_error.hpp"
#include "records/json_writer.hpp"
#include "records/records.hpp"

namespace vellmora {

// The application's version as this build carries it ("0.1.14").
std::string_view app_version();

// Signed out, disconnected, every optional empty, this build's version,
// platform "windows".
AppSnapshot default_snapshot();

std::string encode_app_snapshot(const AppSnapshot& snapshot);
// `nodes_json` is the engine's compact encoding of its node view, inserted
// unchanged as the member "nodes".
std::string encode_select_and_connect_reply(const AppSnapshot& view, std::string_view nodes_json);
std::string encode_select_and_connect_reply(const SelectAndConnectReply& reply);
// {"code":…,"message":…} as the value the IPC bridge rejects a call with.
boost::json::value encode_app_error(AppError error);
// The same as compact text.
std::string encode_app_error_text(const AppError& error);

// The notices command's reply: every notice with all seven keys.
std::string encode_notice_page(service::Page page);

// The written forms of the other records, compact, keys in declaration order.
std::string encode_launch(const engine::Launch& launch);
std::string encode_saved(const service::Saved& saved);
std::string encode_settings(const service::Settings& settings);
std::string encode_recovery_snapshot(const proxy::Snapshot& snapshot);
std::string encode_envelope(const service::Envelope& envelope);
std::string encode_manifest(const service::Manifest& manifest);

// RoutingSettings: compact inside replies, Style::pretty for "routing.json"
// (the size limit and the file are the engine's).
std::string encode_routing_settings(
    const engine::RoutingSettings& settings,
    records::JsonWriter::Style style = records::JsonWriter::Style::compact);
// Into a writer, as one value (for replies that embed the settings).
void write_routing_settings(records::JsonWriter& writer, const engine::RoutingSettings& settings);
void write_app_snapshot(records::JsonWriter& writer, const AppSnapshot& snapshot);
void write_notice(records::JsonWriter& writer, const service::Notice& notice);

}  // namespace vellmora
