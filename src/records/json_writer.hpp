#pragma once
// A small JSON writer shared by every subsystem that writes records: keys in
// the order the caller writes them, numbers through std::to_chars, texts as
// raw UTF-8 with only the quotation mark, the backslash and control
// characters escaped. Compact by default; Style::pretty indents by two spaces
// per level (each member on its own line, "key": value, empty containers as
// [] and {}, no newline at the end).
//
// The writer never fails: bytes that are not UTF-8 are written as U+FFFD so
// that the output is always valid JSON.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace vellmora::records {

class JsonWriter {
 public:
  enum class Style { compact, pretty };

  explicit JsonWriter(Style style = Style::compact, std::size_t reserve = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The key of the next member, inside an object.
  void key(std::string_view name);

  void string(std::string_view text);
  void null();
  void boolean(bool value);
  void number(std::uint64_t value);
  void number(std::int64_t value);
  void number(std::uint32_t value) { number(static_cast<std::uint64_t>(value)); }
  void number(std::uint16_t value) { number(static_cast<std::uint64_t>(value)); }
  // Shortest round-trip form, with ".0" added to whole numbers so that the
  // value reads back as a floating-point number; non-finite values as null.
  void number(double value);

  void optional_string(const std::optional<std::string>& text);
  void optional_number(const std::optional<std::uint64_t>& value);

  // A general value (a service record passed through): objects are written
  // with their keys in ascending byte order.
  void value(const boost::json::value& json);
  // JSON text encoded elsewhere, inserted unchanged as one value.
  void raw(std::string_view json);

  // Shorthands for one member.
  template <typename V>
  void member(std::string_view name, const V& v) {
    key(name);
    put(v);
  }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void put(std::string_view v) { string(v); }
  void put(const std::string& v) { string(v); }
  void put(const char* v) { string(v); }
  void put(bool v) { boolean(v); }
  void put(std::uint64_t v) { number(v); }
  void put(std::uint32_t v) { number(v); }
  void put(std::uint16_t v) { number(v); }
  void put(std::int64_t v) { number(v); }
  void put(double v) { number(v); }
  void put(const std::optional<std::string>& v) { optional_string(v); }
  void put(const std::optional<std::uint64_t>& v) { optional_number(v); }
  void put(const boost::json::value& v) { value(v); }

  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent();
  void escaped(std::string_view text);

  struct Level {
    bool object = false;
    bool has_members = false;
  };
  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// The whole value in one call.
std::string encode_json_value(const boost::json::value& json,
                              JsonWriter::Style style = JsonWriter::Style::compact);

}  // namespace vellmora::records
