#pragma once
// UTF-8 and UTF-16 (little-endian bytes) conversions, strict and lossy.
// Strict forms refuse ill-formed input (overlong forms, surrogates encoded
// in UTF-8, code points above U+10FFFF, truncated sequences, unpaired
// surrogates in UTF-16, an odd number of UTF-16LE bytes). Lossy forms put
// U+FFFD in place of each maximal ill-formed subsequence, as browsers do.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vellmora {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

bool is_valid_utf8(std::string_view text);
std::string utf8_lossy(std::string_view text);

// The code point of the UTF-8 sequence at `pos` (pos < text.size()), and
// `pos` moved past it; for an ill-formed sequence none, and `pos` moved past
// its maximal ill-formed subpart.
std::optional<char32_t> next_code_point(std::string_view text, std::size_t& pos);

std::optional<std::u16string> utf8_to_utf16(std::string_view text);
std::u16string utf8_to_utf16_lossy(std::string_view text);

std::optional<std::string> utf16_to_utf8(std::u16string_view units);
std::string utf16_to_utf8_lossy(std::u16string_view units);

// Number of UTF-16 code units `text` (valid UTF-8) needs; nullopt when it is
// not valid UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text);

// Code units to bytes, least significant byte first. No terminator added.
std::vector<std::uint8_t> utf16_to_le_bytes(std::u16string_view units);
// Bytes to code units; nullopt for an odd byte count. Surrogates unchecked.
std::optional<std::u16string> utf16_from_le_bytes(std::span<const std::uint8_t> bytes);

// UTF-8 text to UTF-16LE bytes (no terminator); nullopt when not valid UTF-8.
std::optional<std::vector<std::uint8_t>> utf8_to_utf16le(std::string_view text);
// UTF-16LE bytes to UTF-8; nullopt for an odd count or an unpaired surrogate.
std::optional<std::string> utf16le_to_utf8(std::span<const std::uint8_t> bytes);
// Lossy: unpaired surrogates and a dangling odd byte each become U+FFFD.
std::string utf16le_to_utf8_lossy(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 encoding of `code_point` (assumed a scalar value).
void append_utf8(std::string& out, char32_t code_point);

}  // namespace vellmora
