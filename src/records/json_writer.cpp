/*
 * Builds JSON text in one growing string. Values and keys first pass through before_value, which
 * uses the stack of open containers and a flag left by key() to decide whether a comma and a line
 * break are due. The caller keeps the order: a key before each value in an object, and every end
 * call matching its begin. take() moves the text out, so it comes last.
 */
#include "records/json_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf.hpp"

namespace vellmora::records {

namespace json = boost::json;

JsonWriter::JsonWriter(Style style, std::size_t reserve) : style_(style) {
  out_.reserve(reserve);
}

// The depth is the number of open levels at the time of the call, so open and close must change
// levels_ at the right moment: with two levels open this writes four spaces.
void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(levels_.size() * 2, ' ');
}

// Separators and indentation before any value or key.
void JsonWriter::before_value() {
  // key() already wrote the comma and the indentation for this member; its value follows on the
  // same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_members) out_.push_back(',');
  level.has_members = true;
  if (style_ == Style::pretty) newline_indent();
}

// The bracket counts as a member of the enclosing level, so before_value runs before the push.
// Pushed first, an array inside an array would mark itself as filled, and its first element would
// get a leading comma.
void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  levels_.push_back(Level{bracket == '{', false});
}

// Needs an open level. The pop comes before the indentation so that the bracket lines up with the
// line that opened it.
void JsonWriter::close(char bracket) {
  const bool had_members = levels_.back().has_members;
  levels_.pop_back();
  if (style_ == Style::pretty && had_members) newline_indent();
  out_.push_back(bracket);
}

void JsonWriter::begin_object() {
  open('{');
}
void JsonWriter::end_object() {
  close('}');
}
void JsonWriter::begin_array() {
  open('[');
}
void JsonWriter::end_array() {
  close(']');
}

void JsonWriter::key(std::string_view name) {
  before_value();
  escaped(name);
  out_.push_back(':');
  if (style_ == Style::pretty) out_.push_back(' ');
  after_key_ = true;
}

// The second call relies on utf8_lossy returning valid UTF-8, or it would not end.
void JsonWriter::escaped(std::string_view text) {
  if (!is_valid_utf8(text)) {
    escaped(utf8_lossy(text));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;  // start of the pending stretch copied unchanged
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // As unsigned char, bytes of multi-byte characters are 0x80 or more and stay in the run; a
    // signed char would make them negative and have them escaped.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // For a"b the quote at i = 1 flushes a, sets run to 2 and writes \"; the append after the loop
    // adds b.
    out_.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out_.append("\\\"");
        break;
      case '\\':
        out_.append("\\\\");
        break;
      case '\b':
        out_.append("\\b");
        break;
      case '\f':
        out_.append("\\f");
        break;
      case '\n':
        out_.append("\\n");
        break;
      case '\r':
        out_.append("\\r");
        break;
      case '\t':
        out_.append("\\t");
        break;
      default:
        out_.append("\\u00");
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xF]);
    }
  }
  out_.append(text.data() + run, text.size() - run);
  out_.push_back('"');
}

void JsonWriter::string(std::string_view text) {
  before_value();
  escaped(text);
}

void JsonWriter::null() {
  before_value();
  out_.append("null");
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_.append(value ? "true" : "false");
}

void JsonWriter::number(std::uint64_t value) {
  before_value();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::number(std::int64_t value) {
  before_value();
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out_.append(buffer, end);
}

void JsonWriter::number(double value) {
  if (!std::isfinite(value)) {
    null();
    return;
  }
  before_value();
  char buffer[40];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  std::string_view written(buffer, static_cast<std::size_t>(end - buffer));
  out_.append(written);
  // 3.0 comes out of to_chars as 3 and gets the suffix; 1e+30 has an exponent and stays as it is.
  if (written.find_first_of(".e") == std::string_view::npos) out_.append(".0");
}

void JsonWriter::optional_string(const std::optional<std::string>& text) {
  if (text) {
    string(*text);
  } else {
    null();
  }
}

void JsonWriter::optional_number(const std::optional<std::uint64_t>& value) {
  if (value) {
    number(*value);
  } else {
    null();
  }
}

void JsonWriter::value(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null:
      null();
      return;
    case json::kind::bool_:
      boolean(v.get_bool());
      return;
    case json::kind::int64:
      number(v.get_int64());
      return;
    case json::kind::uint64:
      number(v.get_uint64());
      return;
    case json::kind::double_:
      number(v.get_double());
      return;
    case json::kind::string: {
      const auto& s = v.get_string();
      string(std::string_view(s.data(), s.size()));
      return;
    }
    case json::kind::array:
      begin_array();
      for (const auto& element : v.get_array()) value(element);
      end_array();
      return;
    case json::kind::object: {
      const auto& object = v.get_object();
      // Sorting pointers leaves the const object untouched and copies no member.
      std::vector<const json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // Byte order of the UTF-8 keys: std::string_view compares as unsigned
      // char through char_traits<char>::compare.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      begin_object();
      for (const auto* member : members) {
        key(std::string_view(member->key().data(), member->key().size()));
        value(member->value());
      }
      end_object();
      return;
    }
  }
}

// The text must be one complete JSON value; in pretty style its inner lines are not indented
// again.
void JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
}

std::string encode_json_value(const json::value& v, JsonWriter::Style style) {
  JsonWriter writer(style);
  writer.value(v);
  return writer.take();
}

}  // namespace vellmora::records
