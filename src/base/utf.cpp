/*
 * Converts between UTF-8, UTF-16 code units and little-endian UTF-16 bytes, and validates, repairs
 * and measures UTF-8. Reading UTF-8 rests on one decoder that reports a code point or an
 * ill-formed stretch with its length; the caller decides whether an error ends the work or becomes
 * a replacement character. Reading UTF-16 rests on one walker that takes the same decision as a
 * callback. The byte functions chain these steps, and no state is kept between calls.
 */
#include "base/utf.hpp"

#include <cstdint>
#include <cstring>

namespace vellmora {
namespace {

// For an error code_point is 0 and carries no meaning, but length is still at least 1, so a loop
// adding it to its position always advances.
struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes consumed; for an error, the maximal ill-formed subpart
  bool valid;
};

// Decodes the sequence starting at `pos` (pos < text.size()) by the table of
// well-formed UTF-8 byte sequences; the ranges of the second byte rule out
// overlong forms, surrogates and values above U+10FFFF.
Decoded decode_utf8(std::string_view text, std::size_t pos) {
  // Where char is signed, a byte such as 0xC3 would be negative without the cast and pass for
  // ASCII.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  char32_t code_point = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
    code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    code_point = lead & 0x0F;
    // E0 9F BF would spell U+07FF, which fits in two bytes, and ED A0 80 would spell the surrogate
    // U+D800.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    code_point = lead & 0x07;
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes, and F4 90 80 80 would spell
    // 0x110000.
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {0, 1, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    // k counts the lead and the continuation bytes accepted so far, not the offending byte, which
    // the next call reads afresh: E2 82 41 gives an error of length 2, then "A".
    if (pos + k >= text.size()) return {0, k, false};
    const unsigned char next = byte(pos + k);
    if (next < low || next > high) return {0, k, false};
    // Only the second byte has a narrowed range; later ones take any continuation byte.
    low = 0x80;
    high = 0xBF;
    code_point = code_point << 6 | (next & 0x3F);
  }
  return {code_point, need + 1, true};
}

void append_utf16(std::u16string& out, char32_t code_point) {
  if (code_point < 0x10000) {
    out.push_back(static_cast<char16_t>(code_point));
  } else {
    // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
    // DE00.
    code_point -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (code_point >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (code_point & 0x3FF)));
  }
}

bool is_high_surrogate(char16_t unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char16_t unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Walks UTF-16 code units; an unpaired surrogate makes `on_error` decide.
template <typename OnError>
bool utf16_walk(std::u16string_view units, std::string& out, OnError on_error) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    // A high surrogate at the end or before anything but a low one falls through to the error
    // branch, which uses up one unit, so the next is judged on its own.
    if (is_high_surrogate(unit) && i + 1 < units.size() && is_low_surrogate(units[i + 1])) {
      const char32_t code_point =
          0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      append_utf8(out, code_point);
      ++i;
    } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
      if (!on_error(out)) return false;
    } else {
      append_utf8(out, unit);
    }
  }
  return true;
}

}  // namespace

// The code point is encoded unchecked, so callers must pass no surrogate and nothing above
// U+10FFFF. U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

// Needs pos < text.size(). pos also moves past an ill-formed sequence, so the caller can go on
// after none.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos) {
  const Decoded decoded = decode_utf8(text, pos);
  pos += decoded.length;
  if (!decoded.valid) return std::nullopt;
  return decoded.code_point;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    // Runs of ASCII, most of any configuration, eight bytes at a time.
    while (pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, sizeof word);
      // The mask tests the top bit of each byte, so the host's byte order does not matter.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
    }
    if (pos >= text.size()) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const Decoded step = decode_utf8(text, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded step = decode_utf8(text, pos);
    if (step.valid) {
      out.append(text.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementCharacter);
    }
    pos += step.length;
  }
  return out;
}

std::optional<std::u16string> utf8_to_utf16(std::string_view text) {
  std::u16string out;
  // Enough for any input: one to three bytes give one unit, four give two.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded step = decode_utf8(text, pos);
    if (!step.valid) return std::nullopt;
    append_utf16(out, step.code_point);
    pos += step.length;
  }
  return out;
}

std::u16string utf8_to_utf16_lossy(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded step = decode_utf8(text, pos);
    append_utf16(out, step.valid ? step.code_point : kReplacementCharacter);
    pos += step.length;
  }
  return out;
}

std::optional<std::string> utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  if (!utf16_walk(units, out, [](std::string&) { return false; })) return std::nullopt;
  return out;
}

std::string utf16_to_utf8_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  utf16_walk(units, out, [](std::string& o) {
    append_utf8(o, kReplacementCharacter);
    return true;
  });
  return out;
}

// Counts units without building the string: one for "a", one for U+20AC, two for U+1F600.
std::optional<std::size_t> utf16_length(std::string_view text) {
  std::size_t length = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Decoded step = decode_utf8(text, pos);
    if (!step.valid) return std::nullopt;
    length += step.code_point >= 0x10000 ? 2 : 1;
    pos += step.length;
  }
  return length;
}

std::vector<std::uint8_t> utf16_to_le_bytes(std::u16string_view units) {
  std::vector<std::uint8_t> out;
  out.reserve(units.size() * 2);
  for (char16_t unit : units) {
    out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    out.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  return out;
}

std::optional<std::u16string> utf16_from_le_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    // The bytes are promoted to int before the shift, so the high byte is kept. A byte order mark
    // is not removed but becomes an ordinary unit.
    out.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> utf8_to_utf16le(std::string_view text) {
  auto units = utf8_to_utf16(text);
  if (!units) return std::nullopt;
  return utf16_to_le_bytes(*units);
}

// Gives none for an odd byte count as well as for an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes) {
  auto units = utf16_from_le_bytes(bytes);
  if (!units) return std::nullopt;
  return utf16_to_utf8(*units);
}

std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes) {
  const bool odd = bytes.size() % 2 != 0;
  // Dropping the odd last byte makes the length even, the one condition for a result, so units can
  // be dereferenced unchecked.
  auto units = utf16_from_le_bytes(odd ? bytes.first(bytes.size() - 1) : bytes);
  std::string out = utf16_to_utf8_lossy(*units);
  if (odd) append_utf8(out, kReplacementCharacter);
  return out;
}

}  // namespace vellmora
