/*
 * Turns JSON texts into records by giving read_record a constant table for the record type. A
 * table pairs each key with its presence rule, a description of its value and access to the struct
 * member that takes it. Tables for nested records and lists are referred to by address, so the
 * inner ones stand above those that use them. The name and key lookups near the end serve the
 * tables as well as callers outside, so a new name or key has to be entered in both the lookup and
 * the type it belongs to.
 */
#include "records/readers.hpp"

#include <array>
#include <utility>

#include "records/writers.hpp"

namespace vellmora {

namespace {

using records::ExtraKeys;
using records::FieldDesc;
using records::kAnyValue;
using records::kOptionalTextValue;
using records::kTextValue;
using records::kU16Value;
using records::kU32Value;
using records::kU64Value;
using records::member_of;
using records::Presence;
using records::RecordDesc;
using records::ValueDesc;
using records::ValueKind;

constexpr auto required = Presence::required;
constexpr auto optional = Presence::optional;

// --- Launch ------------------------------------------------------------------

using engine::Launch;
// The value description in a row must fit the type of the member it names, as port and api are
// 16-bit. limit_ms is the one key that may be missing; the member then keeps its default of 0.
const std::array kLaunchFields{
    FieldDesc{"dir", required, &kTextValue, member_of<&Launch::dir>},
    FieldDesc{"binary", required, &kTextValue, member_of<&Launch::binary>},
    FieldDesc{"port", required, &kU16Value, member_of<&Launch::port>},
    FieldDesc{"api", required, &kU16Value, member_of<&Launch::api>},
    FieldDesc{"secret", required, &kTextValue, member_of<&Launch::secret>},
    FieldDesc{"limit_ms", optional, &kU64Value, member_of<&Launch::limit_ms>},
};
const RecordDesc kLaunch{"Launch", kLaunchFields, ExtraKeys::skip};

// --- Saved -------------------------------------------------------------------

using service::Saved;
const std::array kSavedFields{
    FieldDesc{"refresh_token", required, &kTextValue, member_of<&Saved::refresh_token>},
    FieldDesc{"device_id", required, &kTextValue, member_of<&Saved::device_id>},
};
const RecordDesc kSaved{"Saved", kSavedFields, ExtraKeys::skip};

// --- Settings ----------------------------------------------------------------

using service::Settings;
const std::array kSettingsFields{
    FieldDesc{"interval_seconds", required, &kU64Value, member_of<&Settings::interval_seconds>},
};
// The enumerator's value serves as the row index in kSettingsFields: interval_seconds is 0, the
// first row. A new field therefore needs its enumerator and its row at the same position.
std::optional<std::size_t> find_settings_field(std::string_view key) {
  if (auto field = visit_settings_field(key)) return static_cast<std::size_t>(*field);
  return std::nullopt;
}
const RecordDesc kSettings{"Settings", kSettingsFields, ExtraKeys::refuse, find_settings_field};

// --- Snapshot ----------------------------------------------------------------

using proxy::Snapshot;
// A default boost::json::value is null, so a missing second_original and one written as null give
// the same record. For original the key itself must be there, even when its value is null.
const std::array kSnapshotFields{
    FieldDesc{"port", required, &kU16Value, member_of<&Snapshot::port>},
    FieldDesc{"original", required, &kAnyValue, member_of<&Snapshot::original>},
    FieldDesc{"second_original", optional, &kAnyValue, member_of<&Snapshot::second_original>},
};
const RecordDesc kSnapshot{"Snapshot", kSnapshotFields, ExtraKeys::skip};

// --- Envelope and Manifest ---------------------------------------------------

using service::Envelope;
const std::array kEnvelopeFields{
    FieldDesc{"payload", required, &kTextValue, member_of<&Envelope::payload>},
    FieldDesc{"signature", required, &kTextValue, member_of<&Envelope::signature>},
};
const RecordDesc kEnvelope{"Envelope", kEnvelopeFields, ExtraKeys::refuse};

using service::Manifest;
// The slots after the kind are the nested record, the element description, the function that adds
// an element and the setter for names; each kind fills only those it needs. Here each element is a
// text added to a std::vector<std::string>.
const ValueDesc kTextList{ValueKind::array, nullptr, &kTextValue, records::append_to<std::string>};
// In the order of ManifestField.
const std::array kManifestFields{
    FieldDesc{"kind", required, &kTextValue, member_of<&Manifest::kind>},
    FieldDesc{"sequence", required, &kU64Value, member_of<&Manifest::sequence>},
    FieldDesc{"issued_at", required, &kU64Value, member_of<&Manifest::issued_at>},
    FieldDesc{"expires_at", required, &kU64Value, member_of<&Manifest::expires_at>},
    FieldDesc{"origins", required, &kTextList, member_of<&Manifest::origins>},
};
// "origins" gives ManifestField::origins, which is 4 and so the fifth row. Rows and enumerators in
// a different order would tie a key to the wrong member.
std::optional<std::size_t> find_manifest_field(std::string_view key) {
  if (auto field = visit_manifest_field(key)) return static_cast<std::size_t>(*field);
  return std::nullopt;
}
const RecordDesc kManifest{"Manifest", kManifestFields, ExtraKeys::refuse, find_manifest_field};

// --- RoutingSettings and CustomRule --------------------------------------------

using engine::CustomRule;
using engine::RoutingSettings;

// The target must point to a RuleKind, since the cast cannot check it. An unknown name returns
// false and leaves the target as it was; "DOMAIN-SUFFIX" stores domain_suffix and returns true.
bool set_rule_kind(void* target, std::string_view name) {
  auto kind = rule_kind_from_name(name);
  if (kind) *static_cast<engine::RuleKind*>(target) = *kind;
  return kind.has_value();
}
// The same contract for a RoutingMode target. "Rule" returns false because the lookup compares
// case.
bool set_routing_mode(void* target, std::string_view name) {
  auto mode = routing_mode_from_name(name);
  if (mode) *static_cast<engine::RoutingMode*>(target) = *mode;
  return mode.has_value();
}
const ValueDesc kRuleKindValue{ValueKind::name, nullptr, nullptr, nullptr, set_rule_kind};
const ValueDesc kRoutingModeValue{ValueKind::name, nullptr, nullptr, nullptr, set_routing_mode};

// The value is read as text whatever the kind is; this table does not relate the two.
const std::array kCustomRuleFields{
    FieldDesc{"kind", required, &kRuleKindValue, member_of<&CustomRule::kind>},
    FieldDesc{"value", required, &kTextValue, member_of<&CustomRule::value>},
    FieldDesc{"target", required, &kTextValue, member_of<&CustomRule::target>},
};
const RecordDesc kCustomRule{"CustomRule", kCustomRuleFields, ExtraKeys::refuse};
// Two steps lead from the rule table to the list: this describes one rule as a record, and
// kCustomRuleList uses that as its element description. visit_custom_rule hands out the
// single-rule form.
const ValueDesc kCustomRuleValue{ValueKind::record, &kCustomRule};
const ValueDesc kCustomRuleList{ValueKind::array, nullptr, &kCustomRuleValue,
                                records::append_to<CustomRule>};

// Having no rules is written as an empty array, because the key is required. For global_target,
// the presence rule covers a missing key and kOptionalTextValue covers null; both are needed to
// accept the two forms.
const std::array kRoutingFields{
    FieldDesc{"mode", required, &kRoutingModeValue, member_of<&RoutingSettings::mode>},
    FieldDesc{"rules", required, &kCustomRuleList, member_of<&RoutingSettings::rules>},
    FieldDesc{"global_target", optional, &kOptionalTextValue,
              member_of<&RoutingSettings::global_target>},
};
const RecordDesc kRoutingSettings{"RoutingSettings", kRoutingFields, ExtraKeys::refuse};

// --- Page and Notice -----------------------------------------------------------

using service::Notice;
using service::Page;
// image_url and published_at keep "none" apart from an empty text through std::optional, while
// fingerprint is a plain string and cannot.
const std::array kNoticeFields{
    FieldDesc{"id", required, &kU64Value, member_of<&Notice::id>},
    FieldDesc{"title", required, &kTextValue, member_of<&Notice::title>},
    FieldDesc{"content", required, &kTextValue, member_of<&Notice::content>},
    FieldDesc{"level", required, &kTextValue, member_of<&Notice::level>},
    FieldDesc{"image_url", optional, &kOptionalTextValue, member_of<&Notice::image_url>},
    FieldDesc{"published_at", optional, &kOptionalTextValue, member_of<&Notice::published_at>},
    // Absent: the empty text (the default); null is refused.
    FieldDesc{"fingerprint", optional, &kTextValue, member_of<&Notice::fingerprint>},
};
const RecordDesc kNotice{"Notice", kNoticeFields, ExtraKeys::skip};
const ValueDesc kNoticeValue{ValueKind::record, &kNotice};
const ValueDesc kNoticeList{ValueKind::array, nullptr, &kNoticeValue, records::append_to<Notice>};

const std::array kPageFields{
    FieldDesc{"items", required, &kNoticeList, member_of<&Page::items>},
    FieldDesc{"page", required, &kU32Value, member_of<&Page::page>},
    FieldDesc{"page_size", required, &kU32Value, member_of<&Page::page_size>},
    FieldDesc{"total", required, &kU32Value, member_of<&Page::total>},
};
const RecordDesc kPage{"Page", kPageFields, ExtraKeys::skip};
const ValueDesc kPageValue{ValueKind::record, &kPage};

// Gives the reply's "data" member a struct to be read into; parse_notice_reply moves the page out,
// so the type stays within these readers.
struct NoticeReply {
  Page data;
};
const std::array kNoticeReplyFields{
    FieldDesc{"data", required, &kPageValue, member_of<&NoticeReply::data>},
};
const RecordDesc kNoticeReply{"notices reply", kNoticeReplyFields, ExtraKeys::skip};

// T only selects the result type; the error is the same for each. With "a rule kind" the message
// reads: a rule kind must be a string.
template <typename T>
ReadResult<T> refuse_kind(const char* what) {
  return std::unexpected(
      ReadError{ReadError::Kind::wrong_kind, 0, std::string(what) + " must be a string"});
}

}  // namespace

ReadResult<engine::Launch> parse_launch(std::string_view line) {
  return records::read_record<engine::Launch>(line, kLaunch);
}

ReadResult<service::Saved> parse_saved(std::string_view text) {
  return records::read_record<service::Saved>(text, kSaved);
}

ReadResult<service::Settings> parse_settings(std::string_view bytes) {
  return records::read_record<service::Settings>(bytes, kSettings);
}

ReadResult<proxy::Snapshot> parse_recovery_snapshot(std::string_view bytes) {
  return records::read_record<proxy::Snapshot>(bytes, kSnapshot);
}

// The payload is returned as the text found in the envelope; its decoded form is what
// parse_manifest takes.
ReadResult<service::Envelope> parse_envelope(std::string_view bytes) {
  return records::read_record<service::Envelope>(bytes, kEnvelope);
}

ReadResult<service::Manifest> parse_manifest(std::string_view bytes) {
  return records::read_record<service::Manifest>(bytes, kManifest);
}

ReadResult<engine::RoutingSettings> parse_routing_settings(std::string_view bytes) {
  return records::read_record<engine::RoutingSettings>(bytes, kRoutingSettings);
}

// Encoding sorts the object keys, so the reader sees "global_target" before "mode" even if the
// caller had them the other way round. A failure is therefore reported against the rewritten text,
// not against the caller's own.
ReadResult<engine::RoutingSettings> routing_settings_from_value(const boost::json::value& value) {
  // The value is already a document, so its keys are unique; writing it out
  // once and reading it back applies exactly the file's rules to it.
  return parse_routing_settings(records::encode_json_value(value));
}

// The reference is to a constant at namespace scope, so a table elsewhere may keep its address for
// the rest of the program.
const records::ValueDesc& visit_notice_page() {
  return kPageValue;
}
const records::ValueDesc& visit_custom_rule() {
  return kCustomRuleValue;
}

ReadResult<service::Page> parse_notice_reply(std::string_view body) {
  auto reply = records::read_record<NoticeReply>(body, kNoticeReply);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // The page is only a part of the local reply, so without the explicit move the return would copy
  // every notice.
  return std::move(reply->data);
}

// Compares with the text routing_mode_name gives, so the spelling has one source. A mode added to
// the enum must also be added to this list, or its name is taken as unknown.
std::optional<engine::RoutingMode> routing_mode_from_name(std::string_view name) {
  using engine::RoutingMode;
  for (RoutingMode mode : {RoutingMode::rule, RoutingMode::global, RoutingMode::direct}) {
    if (name == engine::routing_mode_name(mode)) return mode;
  }
  return std::nullopt;
}

// Whole names are compared, so "IP-CIDR6" does not match "IP-CIDR" although it begins with it. A
// new kind has to be listed here too.
std::optional<engine::RuleKind> rule_kind_from_name(std::string_view name) {
  using engine::RuleKind;
  for (RuleKind kind :
       {RuleKind::domain, RuleKind::domain_suffix, RuleKind::ip_cidr, RuleKind::ip_cidr6}) {
    if (name == engine::rule_kind_name(kind)) return kind;
  }
  return std::nullopt;
}

// Two failures are kept apart: the number 5 is wrong_kind, while the string "Rule" is unknown_name
// and is quoted in the message.
ReadResult<engine::RoutingMode> deserialize_routing_mode(const boost::json::value& value) {
  const auto* name = value.if_string();
  if (!name) return refuse_kind<engine::RoutingMode>("a routing mode");
  if (auto mode = routing_mode_from_name(std::string_view(name->data(), name->size())))
    return *mode;
  return std::unexpected(
      ReadError{ReadError::Kind::unknown_name, 0,
                "unrecognised routing mode \"" + std::string(name->data(), name->size()) + "\""});
}

// Uses the same lookup as set_rule_kind, so a parsed value and a rule in a file accept the same
// names.
ReadResult<engine::RuleKind> deserialize_rule_kind(const boost::json::value& value) {
  const auto* name = value.if_string();
  if (!name) return refuse_kind<engine::RuleKind>("a rule kind");
  if (auto kind = rule_kind_from_name(std::string_view(name->data(), name->size()))) return *kind;
  return std::unexpected(
      ReadError{ReadError::Kind::unknown_name, 0,
                "unrecognised rule kind \"" + std::string(name->data(), name->size()) + "\""});
}

std::optional<SettingsField> visit_settings_field(std::string_view key) {
  if (key == "interval_seconds") return SettingsField::interval_seconds;
  return std::nullopt;
}

// An extra key gives nullopt, which find_manifest_field passes on unchanged. Adding a manifest key
// takes three matching edits: the enumerator, the row in kManifestFields and a comparison here;
// without the last, the lookup does not find the new row.
std::optional<ManifestField> visit_manifest_field(std::string_view key) {
  if (key == "kind") return ManifestField::kind;
  if (key == "sequence") return ManifestField::sequence;
  if (key == "issued_at") return ManifestField::issued_at;
  if (key == "expires_at") return ManifestField::expires_at;
  if (key == "origins") return ManifestField::origins;
  return std::nullopt;
}

}  // namespace vellmora
