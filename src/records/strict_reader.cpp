/*
 * Fills a plain struct from JSON text in one pass, guided by a RecordDesc table. read_into runs
 * Boost.JSON's basic_parser, which calls Handler as it meets tokens; on_key picks the field, and
 * the value callback after it asks take_slot for an address and an expected kind. Containers being
 * read sit on the frames_ stack, while ignored ones just move skip_depth_ up and down. A refusal
 * goes through fail, which records the cause and stops the parser; read_into then adds the byte
 * offset and checks what follows the value.
 */
#include "records/strict_reader.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

namespace vellmora::records {

// The extern declarations in the header give these constants external linkage; without them a
// namespace-scope const would be local to this file. They are constant-initialised, so tables
// built during start-up elsewhere may point at them.
const ValueDesc kTextValue{ValueKind::text};
const ValueDesc kOptionalTextValue{ValueKind::optional_text};
const ValueDesc kU16Value{ValueKind::u16};
const ValueDesc kU32Value{ValueKind::u32};
const ValueDesc kU64Value{ValueKind::u64};
const ValueDesc kBoolValue{ValueKind::boolean};
const ValueDesc kAnyValue{ValueKind::any};

const char* read_error_kind_name(ReadError::Kind kind) {
  switch (kind) {
    case ReadError::Kind::malformed:
      return "malformed JSON";
    case ReadError::Kind::end_of_input:
      return "end of input inside the value";
    case ReadError::Kind::wrong_kind:
      return "value of the wrong kind";
    case ReadError::Kind::out_of_range:
      return "number out of range";
    case ReadError::Kind::missing_key:
      return "missing key";
    case ReadError::Kind::repeated_key:
      return "repeated key";
    case ReadError::Kind::extra_key:
      return "extra key";
    case ReadError::Kind::unknown_name:
      return "unrecognised name";
    case ReadError::Kind::trailing:
      return "trailing characters";
    case ReadError::Kind::too_deep:
      return "nesting too deep";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new kind lacks a text.
  return "refused";
}

namespace {

namespace json = boost::json;

// These phrases complete the sentence "... must be X, not Y" in refusal messages, so a new one has
// to fit after "must be".
const char* kind_label(ValueKind kind) {
  switch (kind) {
    case ValueKind::text:
      return "a string";
    case ValueKind::optional_text:
      return "a string or null";
    case ValueKind::u16:
      return "an integer from 0 to 65535";
    case ValueKind::u32:
      return "an integer from 0 to 4294967295";
    case ValueKind::u64:
      return "an integer from 0 to 18446744073709551615";
    case ValueKind::boolean:
      return "a boolean";
    case ValueKind::any:
      return "a JSON value";
    case ValueKind::name:
      return "a name (string)";
    case ValueKind::record:
      return "an object";
    case ValueKind::array:
      return "an array";
  }
  return "a value";
}

// A key, name or number for a description: quoted, and cut at 64 bytes (on
// a character boundary) so that hostile input cannot blow up the message.
std::string excerpt(std::string_view text) {
  constexpr std::size_t kLimit = 64;
  if (text.size() <= kLimit) return "\"" + std::string(text) + "\"";
  // A byte of the form 10xxxxxx continues a UTF-8 character. If a two-byte character fills bytes
  // 63 and 64, text[64] is such a byte, so cut drops to 63 and the whole character is left out.
  // text[64] exists because shorter texts returned above.
  std::size_t cut = kLimit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return "\"" + std::string(text.substr(0, cut)) + "\"...";
}

// Where the next value of the document goes. `desc == nullptr` skips it.
struct Slot {
  const ValueDesc* desc = nullptr;
  void* target = nullptr;
  std::string_view what;  // the key or element, for descriptions
};

// One open container that is being read. The type decides which members mean anything; the others
// keep their defaults.
struct Frame {
  enum class Type { record, array, any_object, any_array } type = Type::record;
  // record
  const RecordDesc* record = nullptr;
  // Bit i is set once the key of fields[i] has been met; on_key uses it to refuse repeats and
  // on_object_end to find absent keys.
  std::uint64_t seen = 0;
  // Set by on_key and consumed by take_slot when the value begins. For a record, either this or
  // pending_skip is set between a key and its value.
  std::optional<std::size_t> pending_field;
  bool pending_skip = false;
  // array
  const ValueDesc* element = nullptr;
  void* (*append)(void* array) = nullptr;
  // record and array: the member being filled; any: the json value
  void* target = nullptr;
  // any_object
  std::string pending_key;
};

class Handler {
 public:
  // basic_parser requires these four limits from its handler. At the largest size_t they add no
  // restriction of their own.
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  // The outermost record is wrapped in a ValueDesc so that take_slot can hand it out like a nested
  // one. Just the address of desc is kept, so the table must outlive the handler.
  Handler(const RecordDesc& desc, void* record)
      : root_desc_{ValueKind::record, &desc}, root_(record) {}

  std::optional<ReadError>& error() { return error_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }

  // take_slot must run before the new frame is pushed, because it looks at the parent on top of
  // the stack. enter comes before the kind check, so at the depth limit the nesting error is the
  // one reported.
  bool on_object_begin(json::error_code& ec) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    Slot slot = take_slot();
    // No destination means the value is ignored. The count starts at 1 for this container, grows
    // with nested ones and is back at 0 when the matching end arrives.
    if (!slot.desc) return skip_depth_ = 1, true;
    if (!enter(ec)) return false;
    Frame frame;
    frame.target = slot.target;
    if (slot.desc->kind == ValueKind::record) {
      frame.type = Frame::Type::record;
      frame.record = slot.desc->record;
      // Repeated keys are noticed in a 64-bit mask.
      if (frame.record->fields.size() > 64) {
        // A shift by 64 or more on a 64-bit value is undefined, so a larger table is refused
        // before any key can reach the mask.
        return fail(ec, ReadError::Kind::malformed, "record table too large");
      }
    } else if (slot.desc->kind == ValueKind::any) {
      auto* value = static_cast<json::value*>(slot.target);
      value->emplace_object();
      frame.type = Frame::Type::any_object;
    } else {
      return wrong_kind(ec, slot, "an object");
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool on_object_end(std::size_t, json::error_code& ec) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    Frame& frame = frames_.back();
    if (frame.type == Frame::Type::record) {
      const RecordDesc& desc = *frame.record;
      // With fields 0 and 2 required and only key 0 met, seen is binary 001; bit 2 is clear, so
      // field 2 is reported. The first absent required key in table order wins.
      for (std::size_t i = 0; i < desc.fields.size(); ++i) {
        if (desc.fields[i].presence == Presence::required &&
            !(frame.seen & (std::uint64_t{1} << i))) {
          return fail(ec, ReadError::Kind::missing_key,
                      "missing key \"" + std::string(desc.fields[i].key) + "\" in " +
                          std::string(desc.name));
        }
      }
    }
    frames_.pop_back();
    return true;
  }

  bool on_array_begin(json::error_code& ec) {
    if (skip_depth_ > 0) return ++skip_depth_, true;
    Slot slot = take_slot();
    if (!slot.desc) return skip_depth_ = 1, true;
    if (!enter(ec)) return false;
    Frame frame;
    frame.target = slot.target;
    if (slot.desc->kind == ValueKind::array) {
      frame.type = Frame::Type::array;
      frame.element = slot.desc->element;
      frame.append = slot.desc->append;
    } else if (slot.desc->kind == ValueKind::any) {
      static_cast<json::value*>(slot.target)->emplace_array();
      frame.type = Frame::Type::any_array;
    } else {
      return wrong_kind(ec, slot, "an array");
    }
    frames_.push_back(std::move(frame));
    return true;
  }

  bool on_array_end(std::size_t, json::error_code&) {
    if (skip_depth_ > 0) return --skip_depth_, true;
    frames_.pop_back();
    return true;
  }

  bool on_key_part(json::string_view part, std::size_t, json::error_code&) {
    if (skip_depth_ == 0) buffer_.append(part.data(), part.size());
    return true;
  }

  // The parser delivers a long or escaped key in pieces: on_key_part gathers the early ones and
  // this call brings the last. Emptying buffer_ here matters because strings and numbers gather in
  // the same buffer.
  bool on_key(json::string_view part, std::size_t, json::error_code& ec) {
    if (skip_depth_ > 0) return true;
    buffer_.append(part.data(), part.size());
    std::string key = std::exchange(buffer_, {});
    Frame& frame = frames_.back();
    // A general object accepts any key, so the key just waits here until take_slot inserts it.
    if (frame.type == Frame::Type::any_object) {
      frame.pending_key = std::move(key);
      return true;
    }
    // A record: which field does the key denote?
    const RecordDesc& desc = *frame.record;
    std::optional<std::size_t> index;
    if (desc.find_field) {
      index = desc.find_field(key);
      // An index beyond the table counts as an extra key, which keeps the shift and the field
      // lookup below within range.
      if (index && *index >= desc.fields.size()) index.reset();
    } else {
      for (std::size_t i = 0; i < desc.fields.size(); ++i) {
        if (desc.fields[i].key == key) {
          index = i;
          break;
        }
      }
    }
    if (!index) {
      if (desc.extra_keys == ExtraKeys::refuse) {
        return fail(ec, ReadError::Kind::extra_key,
                    "extra key " + excerpt(key) + " in " + std::string(desc.name));
      }
      // The value has not been parsed yet, so the skip is left as a note for take_slot. Extra keys
      // set no bit in seen, so repeating one is not refused.
      frame.pending_skip = true;
      return true;
    }
    // The bit belongs to the field, not the spelling: if find_field maps two different keys to
    // index 3, both use bit value 8 and the second is refused as repeated.
    const std::uint64_t bit = std::uint64_t{1} << *index;
    if (frame.seen & bit) {
      return fail(ec, ReadError::Kind::repeated_key,
                  "repeated key " + excerpt(key) + " in " + std::string(desc.name));
    }
    frame.seen |= bit;
    frame.pending_field = index;
    return true;
  }

  bool on_string_part(json::string_view part, std::size_t, json::error_code&) {
    if (skip_depth_ == 0) buffer_.append(part.data(), part.size());
    return true;
  }

  // The buffer is emptied before the slot is examined, so a skipped string leaves nothing behind
  // for the next token.
  bool on_string(json::string_view part, std::size_t, json::error_code& ec) {
    if (skip_depth_ > 0) return true;
    buffer_.append(part.data(), part.size());
    std::string text = std::exchange(buffer_, {});
    Slot slot = take_slot();
    if (!slot.desc) return true;
    switch (slot.desc->kind) {
      case ValueKind::text:
        *static_cast<std::string*>(slot.target) = std::move(text);
        return true;
      case ValueKind::optional_text:
        *static_cast<std::optional<std::string>*>(slot.target) = std::move(text);
        return true;
      case ValueKind::any:
        static_cast<json::value*>(slot.target)->emplace_string() = text;
        return true;
      case ValueKind::name:
        // set_name both judges and stores the name; a false result becomes a refusal that quotes
        // the text.
        if (!slot.desc->set_name(slot.target, text)) {
          return fail(ec, ReadError::Kind::unknown_name,
                      "unrecognised name " + excerpt(text) + " for " + std::string(slot.what));
        }
        return true;
      // Integer and boolean fields end up here too, so a quoted "5" does not pass for the number
      // 5.
      default:
        return wrong_kind(ec, slot, "a string");
    }
  }

  bool on_number_part(json::string_view part, json::error_code&) {
    if (skip_depth_ == 0) buffer_.append(part.data(), part.size());
    return true;
  }

  // The parsed value serves general JSON values alone, where it keeps integers as integers. Typed
  // integer fields are decided in on_number from the raw text.
  bool on_int64(std::int64_t value, json::string_view part, json::error_code& ec) {
    return on_number(part, ec, [&](json::value& v, const std::string&) {
      v = value;
      return true;
    });
  }
  bool on_uint64(std::uint64_t value, json::string_view part, json::error_code& ec) {
    return on_number(part, ec, [&](json::value& v, const std::string&) {
      v = value;
      return true;
    });
  }
  bool on_double(double parsed, json::string_view part, json::error_code& ec) {
    // The parser's own conversion is not always correctly rounded, which
    // would make a value written back read as a different number; convert
    // the raw text once more, exactly.
    // Beyond the range of a double the number is refused; a number too
    // small for one keeps the parser's (zero or subnormal) value.
    return on_number(part, ec, [parsed](json::value& v, const std::string& text) {
      double exact = 0;
      auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), exact);
      // from_chars reports the same error for overflow and underflow, so the parser's result tells
      // them apart. For 1e-400 it is near zero and is kept; for 1e400 it is not a finite number
      // below 1, so the branch below refuses it.
      if (status == std::errc::result_out_of_range && std::isfinite(parsed) &&
          std::fabs(parsed) < 1.0) {
        exact = parsed;
      } else if (status != std::errc{} || end != text.data() + text.size() ||
                 !std::isfinite(exact)) {
        return false;
      }
      v = exact;
      return true;
    });
  }

  bool on_bool(bool value, json::error_code& ec) {
    if (skip_depth_ > 0) return true;
    Slot slot = take_slot();
    if (!slot.desc) return true;
    if (slot.desc->kind == ValueKind::boolean) {
      *static_cast<bool*>(slot.target) = value;
      return true;
    }
    if (slot.desc->kind == ValueKind::any) {
      *static_cast<json::value*>(slot.target) = value;
      return true;
    }
    return wrong_kind(ec, slot, "a boolean");
  }

  bool on_null(json::error_code& ec) {
    if (skip_depth_ > 0) return true;
    Slot slot = take_slot();
    if (!slot.desc) return true;
    // Null clears the optional, giving the same state as an absent key. A plain text field has no
    // such state and falls through to the refusal.
    if (slot.desc->kind == ValueKind::optional_text) {
      static_cast<std::optional<std::string>*>(slot.target)->reset();
      return true;
    }
    if (slot.desc->kind == ValueKind::any) {
      *static_cast<json::value*>(slot.target) = nullptr;
      return true;
    }
    return wrong_kind(ec, slot, "null");
  }

  // read_into turns comments off, but basic_parser still needs both callbacks in order to compile.
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  // Shared end of the three number callbacks. set_any stores into a general value and returns
  // false if the number cannot be held; integer fields do not use it.
  template <typename SetAny>
  bool on_number(json::string_view part, json::error_code& ec, SetAny set_any) {
    if (skip_depth_ > 0) return true;
    buffer_.append(part.data(), part.size());
    std::string text = std::exchange(buffer_, {});
    Slot slot = take_slot();
    if (!slot.desc) return true;
    std::uint64_t limit = 0;
    switch (slot.desc->kind) {
      case ValueKind::u16:
        limit = std::numeric_limits<std::uint16_t>::max();
        break;
      case ValueKind::u32:
        limit = std::numeric_limits<std::uint32_t>::max();
        break;
      case ValueKind::u64:
        limit = std::numeric_limits<std::uint64_t>::max();
        break;
      case ValueKind::any:
        if (!set_any(*static_cast<json::value*>(slot.target), text)) {
          return fail(ec, ReadError::Kind::out_of_range,
                      "number " + excerpt(text) + " beyond the range of a double");
        }
        return true;
      default:
        return wrong_kind(ec, slot, "a number");
    }
    // The raw text decides: plain digits only (no sign, not even -0, no
    // fraction, no exponent), then the field's range.
    for (char c : text) {
      // This refuses 1e3 and 5.0 although both are whole numbers, since e and the point are not
      // digits.
      if (c < '0' || c > '9') {
        return fail(ec, ReadError::Kind::out_of_range,
                    "\"" + std::string(slot.what) + "\" must be " + kind_label(slot.desc->kind) +
                        ", not " + excerpt(text));
      }
    }
    // Parsing in 64 bits first lets one comparison serve the three widths: 65536 parses well but
    // exceeds the u16 limit of 65535. A number too big for 64 bits is caught by status instead.
    std::uint64_t value = 0;
    auto [end, status] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || status != std::errc{} || end != text.data() + text.size() ||
        value > limit) {
      return fail(ec, ReadError::Kind::out_of_range,
                  "\"" + std::string(slot.what) + "\" must be " + kind_label(slot.desc->kind) +
                      ", not " + excerpt(text));
    }
    // The value is within limit by now, so the narrowing casts lose nothing.
    switch (slot.desc->kind) {
      case ValueKind::u16:
        *static_cast<std::uint16_t*>(slot.target) = static_cast<std::uint16_t>(value);
        break;
      case ValueKind::u32:
        *static_cast<std::uint32_t*>(slot.target) = static_cast<std::uint32_t>(value);
        break;
      default:
        *static_cast<std::uint64_t*>(slot.target) = value;
        break;
    }
    return true;
  }

  // Counts one more container that is read; refuses beyond the limit.
  bool enter(json::error_code& ec) {
    // frames_ does not yet hold the new container, hence the + 1: with 126 open the 127th is
    // accepted, and with 127 open the next is refused. Skipped containers have no frame and are
    // not counted.
    if (frames_.size() + 1 > kMaxReadDepth) {
      return fail(ec, ReadError::Kind::too_deep,
                  "nesting deeper than " + std::to_string(kMaxReadDepth) + " levels");
    }
    return true;
  }

  // The destination of the value that begins now.
  Slot take_slot() {
    if (frames_.empty()) {
      root_taken_ = true;
      return Slot{&root_desc_, root_, root_desc_.record->name};
    }
    Frame& frame = frames_.back();
    switch (frame.type) {
      case Frame::Type::record: {
        if (frame.pending_skip) {
          frame.pending_skip = false;
          return Slot{};
        }
        // JSON grammar puts a key before each member value, and on_key has either set
        // pending_field, set pending_skip or stopped the parser, so the dereference holds.
        const FieldDesc& field = frame.record->fields[*frame.pending_field];
        frame.pending_field.reset();
        return Slot{field.value, field.member(frame.target), field.key};
      }
      case Frame::Type::array:
        // Growing the array may move its elements, but the returned address is needed just until
        // this element is complete, and the next append comes after that.
        return Slot{frame.element, frame.append(frame.target), "an element"};
      case Frame::Type::any_object: {
        // The null inserted here is a placeholder that the calling callback replaces. The address
        // stays good while the member is read, as its object gains no other member until then.
        auto& object = static_cast<json::value*>(frame.target)->as_object();
        // A repeated key inside a general value keeps the last one, as a
        // JSON document model does.
        auto [it, inserted] = object.insert_or_assign(frame.pending_key, nullptr);
        (void)inserted;
        return Slot{&kAnyValue, &it->value(), "a value"};
      }
      case Frame::Type::any_array: {
        auto& array = static_cast<json::value*>(frame.target)->as_array();
        // As with typed arrays, the element is finished before its array can grow again.
        return Slot{&kAnyValue, &array.emplace_back(nullptr), "a value"};
      }
    }
    return Slot{};
  }

  bool wrong_kind(json::error_code& ec, const Slot& slot, const char* found) {
    return fail(ec, ReadError::Kind::wrong_kind,
                "\"" + std::string(slot.what) + "\" must be " + kind_label(slot.desc->kind) +
                    ", not " + found);
  }

  // A handler that returns false must also set ec, so refusals go through here. The offset is left
  // at 0 because the handler does not know it; read_into fills it in.
  bool fail(json::error_code& ec, ReadError::Kind kind, std::string description) {
    error_ = ReadError{kind, 0, std::move(description)};
    ec = json::error::syntax;  // stops the parser; error_ holds the cause
    return false;
  }

  ValueDesc root_desc_;
  void* root_;
  bool root_taken_ = false;
  // Containers being read, outermost first; the top one receives the next value. push_back may
  // move the frames, so no Frame reference may be kept across it.
  std::vector<Frame> frames_;
  // Number of open containers inside an ignored value, counting its outermost one. While it is
  // above 0 the callbacks discard what they get.
  std::size_t skip_depth_ = 0;
  // Collects the pieces of the current key, string or number. One buffer is enough because tokens
  // do not overlap.
  std::string buffer_;
  std::optional<ReadError> error_;
};

// JSON allows just these four characters; std::isspace would also accept vertical tab and form
// feed.
bool is_json_whitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

ReadResult<void> read_into(std::string_view input, const RecordDesc& desc, void* record) {
  json::parse_options options;
  // This bounds the parser's recursion and includes skipped containers, unlike the smaller limit
  // applied in enter.
  options.max_depth = kMaxDocumentDepth;
  options.allow_comments = false;
  options.allow_trailing_commas = false;
  options.allow_invalid_utf8 = false;
  json::basic_parser<Handler> parser(options, desc, record);
  json::error_code ec;
  std::size_t used = 0;
  try {
    // Passing false says that no more input follows, so a value cut short is reported as
    // incomplete instead of waiting for another call.
    used = parser.write_some(false, input.data(), input.size(), ec);
  } catch (const std::exception& e) {
    // Only allocation failures can land here.
    return std::unexpected(ReadError{ReadError::Kind::malformed, 0, e.what()});
  }
  // The handler's own error must be looked at first. fail also sets ec to a syntax error, so
  // testing ec first would report a missing key as malformed JSON.
  if (auto& own = parser.handler().error()) {
    own->offset = used;
    own->description += " at offset " + std::to_string(used);
    return std::unexpected(std::move(*own));
  }
  if (ec) {
    // Parser errors not singled out below count as malformed.
    ReadError::Kind kind = ReadError::Kind::malformed;
    if (ec == json::error::incomplete) kind = ReadError::Kind::end_of_input;
    if (ec == json::error::too_deep) kind = ReadError::Kind::too_deep;
    return std::unexpected(
        ReadError{kind, used, ec.message() + " at offset " + std::to_string(used)});
  }
  if (!parser.done()) {
    return std::unexpected(
        ReadError{ReadError::Kind::end_of_input, used, "end of input inside the value"});
  }
  // The parser may stop before the end of the input, so the rest is checked here. For {} x the
  // reported offset is 3, the position of the x.
  for (std::size_t i = used; i < input.size(); ++i) {
    if (!is_json_whitespace(input[i])) {
      return std::unexpected(ReadError{ReadError::Kind::trailing, i,
                                       "trailing characters at offset " + std::to_string(i)});
    }
  }
  return {};
}

}  // namespace vellmora::records
