#pragma once
// One strict JSON reader for every record we exchange, driven by a small
// table per record. It reads in one pass straight into the record's fields
// (no document in between), on top of Boost.JSON's basic_parser, which by
// itself refuses a byte-order mark, invalid UTF-8, lone surrogate escapes,
// raw control characters and trailing commas.
//
// Rules enforced here, for every record:
//  - exactly one value; only JSON whitespace around it;
//  - keys compared exactly after unescaping; a defined key given twice
//    refuses; an extra key refuses or is skipped, as the table says, wherever
//    it stands;
//  - a required key that is absent refuses; an absent optional key leaves the
//    member as default-constructed (that is what absence means);
//  - null only where a field is "text or null";
//  - integers only as plain digits within the field's range, decided on the
//    raw text (no sign, fraction, exponent or quotes);
//  - containers that are read nest at most kMaxReadDepth deep (the record's
//    own object counted); a skipped value may nest deeper, up to
//    kMaxDocumentDepth for the whole document, so that hostile input cannot
//    exhaust the stack of the recursive parser.
// A refusal is total: the caller gets a ReadError and nothing of the record.
//
// A table is a RecordDesc with one FieldDesc per key. Each FieldDesc names a
// ValueDesc, whose kind fixes the C++ type of the member it fills:
//   text          std::string
//   optional_text std::optional<std::string> (null and absence: none)
//   u16/u32/u64   std::uint16_t / std::uint32_t / std::uint64_t
//   boolean       bool
//   any           boost::json::value (integers as integers, other numbers as
//                 double, non-finite numbers refused)
//   name          any type; set_name turns the string into the value or
//                 refuses it
//   record        the struct the nested RecordDesc describes
//   array         std::vector<E>; append adds one element and returns it

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora::records {

inline constexpr std::size_t kMaxReadDepth = 127;
inline constexpr std::size_t kMaxDocumentDepth = 1000;

// Why a record was refused. The description names the fault and its byte
// offset; it is for diagnosis only and never shown to the user.
struct ReadError {
  enum class Kind {
    malformed,     // not JSON (syntax, encoding, control characters, ...)
    end_of_input,  // the input ended inside the value (or was empty)
    wrong_kind,    // a value of the wrong JSON kind (null included)
    out_of_range,  // a number outside the field's range, or not an integer
    missing_key,   // a required key is absent
    repeated_key,  // a defined key given twice
    extra_key,     // a key the record does not define, where refused
    unknown_name,  // a name that is none of the accepted names
    trailing,      // something other than whitespace after the value
    too_deep,      // nesting beyond the limits above
  };
  Kind kind = Kind::malformed;
  std::size_t offset = 0;
  std::string description;
};

const char* read_error_kind_name(ReadError::Kind kind);

template <typename T>
using ReadResult = std::expected<T, ReadError>;

enum class ExtraKeys { refuse, skip };
enum class Presence { required, optional };
enum class ValueKind { text, optional_text, u16, u32, u64, boolean, any, name, record, array };

struct RecordDesc;

struct ValueDesc {
  ValueKind kind = ValueKind::text;
  const RecordDesc* record = nullptr;      // kind record
  const ValueDesc* element = nullptr;      // kind array
  void* (*append)(void* array) = nullptr;  // kind array
  // kind name: stores the value for `name` into `target`; false refuses.
  bool (*set_name)(void* target, std::string_view name) = nullptr;
};

struct FieldDesc {
  std::string_view key;
  Presence presence = Presence::required;
  const ValueDesc* value = nullptr;
  void* (*member)(void* record) = nullptr;
};

struct RecordDesc {
  std::string_view name;  // for descriptions only
  std::span<const FieldDesc> fields;
  ExtraKeys extra_keys = ExtraKeys::refuse;
  // Optional key recogniser: the index into `fields` of the field a key
  // denotes, or none for an extra key. Without it keys are looked up in
  // `fields` by exact comparison.
  std::optional<std::size_t> (*find_field)(std::string_view key) = nullptr;
};

// The plain value kinds, for tables.
extern const ValueDesc kTextValue;
extern const ValueDesc kOptionalTextValue;
extern const ValueDesc kU16Value;
extern const ValueDesc kU32Value;
extern const ValueDesc kU64Value;
extern const ValueDesc kBoolValue;
extern const ValueDesc kAnyValue;

// Reads `input` whole as the record `desc` describes into `*record`, which
// must be a default-constructed object of the described type. On failure the
// object may be partly filled: use read_record, which never hands it out.
ReadResult<void> read_into(std::string_view input, const RecordDesc& desc, void* record);

template <typename T>
ReadResult<T> read_record(std::string_view input, const RecordDesc& desc) {
  T record{};
  if (auto done = read_into(input, desc, &record); !done) {
    return std::unexpected(std::move(done.error()));
  }
  return record;
}

// --- helpers for building tables -------------------------------------------

namespace detail {
template <typename>
struct member_traits;
template <typename C, typename M>
struct member_traits<M C::*> {
  using record = C;
  using member = M;
};
}  // namespace detail

// FieldDesc::member for a data member pointer.
template <auto Member>
void* member_of(void* record) {
  using R = typename detail::member_traits<decltype(Member)>::record;
  return &(static_cast<R*>(record)->*Member);
}

// ValueDesc::append for std::vector<E>.
template <typename E>
void* append_to(void* array) {
  return &static_cast<std::vector<E>*>(array)->emplace_back();
}

}  // namespace vellmora::records
