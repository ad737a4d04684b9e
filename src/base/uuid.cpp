/*
 * Converts UUIDs between text and 16 bytes and makes random ones. Parsing chooses a form by length
 * alone, strips any wrapper and passes the rest to one digit reader; both output forms share one
 * formatter. Random values first go through the one-time libsodium start-up, and the process
 * aborts if that failed.
 */
#include "base/uuid.hpp"

#include <sodium.h>

#include <cstdlib>

namespace vellmora {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 32 hex digits, optionally with hyphens after the 8th, 12th, 16th and 20th.
std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    // Bytes 4, 6, 8 and 10 follow a hyphen, at text positions 8, 13, 18 and 23. The caller has
    // already fixed the length at 32 or 36, which keeps every index in range.
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int high = hex_value(text[pos]);
    const int low = hex_value(text[pos + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes[i] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
  }
  return uuid;
}

// Folds ASCII letters of `text` only, so `lower` must already be lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

std::string format(const Uuid& uuid, bool hyphenated) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphenated && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    out.push_back(kDigits[uuid.bytes[i] >> 4]);
    out.push_back(kDigits[uuid.bytes[i] & 0x0f]);
  }
  return out;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  switch (text.size()) {
    case 32:
      return parse_digits(text, false);
    case 36:
      return parse_digits(text, true);
    case 38:
      if (text.front() != '{' || text.back() != '}') return std::nullopt;
      return parse_digits(text.substr(1, 36), true);
    // The prefix takes 9 of the 45 characters, which leaves the 36 of the hyphenated form.
    case 45:
      if (!equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) return std::nullopt;
      return parse_digits(text.substr(9), true);
    default:
      return std::nullopt;
  }
}

std::string format_uuid_hyphenated(const Uuid& uuid) {
  return format(uuid, true);
}

std::string format_uuid_simple(const Uuid& uuid) {
  return format(uuid, false);
}

bool ensure_sodium() {
  // The local static runs sodium_init once even when first calls race, and a failure is remembered
  // too. A result of 1 means already initialised, so only a negative one is a failure.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

void fill_random(std::span<std::uint8_t> out) {
  // Without a working CSPRNG no identifier or secret can be made safely;
  // libsodium only fails to initialise when the system has no entropy source.
  if (!ensure_sodium()) std::abort();
  randombytes_buf(out.data(), out.size());
}

Uuid random_uuid_v4() {
  Uuid uuid;
  fill_random(uuid.bytes);
  // Keeps the low four random bits: 0xab becomes 0x4b, so the third text group starts with 4.
  uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0f) | 0x40);  // version 4
  uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3f) | 0x80);  // RFC variant
  return uuid;
}

std::string new_uuid_v4_string() {
  return format_uuid_hyphenated(random_uuid_v4());
}

}  // namespace vellmora
