#pragma once
// UUIDs: reading the four textual forms a stored identifier may take, and
// fresh version-4 values from libsodium's CSPRNG (device ids, request ids,
// controller secrets, sign-in secrets).

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vellmora {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  friend bool operator==(const Uuid&, const Uuid&) = default;
};

// Accepts exactly these forms, hexadecimal digits in either case:
//   32 digits                                  "67e5504410b1426f9247bb680e5fe0c8"
//   hyphenated, 36 characters                  "67e55044-10b1-426f-9247-bb680e5fe0c8"
//   hyphenated in braces, 38 characters        "{67e55044-10b1-426f-9247-bb680e5fe0c8}"
//   "urn:uuid:" (any case) + hyphenated, 45    "urn:uuid:67e55044-10b1-..."
// Anything else (surrounding white space, a line break, other lengths or
// hyphen positions, non-hex digits) gives nullopt. Any version or variant is
// accepted.
std::optional<Uuid> parse_uuid(std::string_view text);

// Lower-case hyphenated form, 36 characters.
std::string format_uuid_hyphenated(const Uuid& uuid);
// Lower-case 32 hexadecimal digits without hyphens.
std::string format_uuid_simple(const Uuid& uuid);

// A random version-4 UUID (RFC 9562 variant bits set).
Uuid random_uuid_v4();
// The common case: a fresh v4 UUID as lower-case hyphenated text.
std::string new_uuid_v4_string();

// Fills `out` from the CSPRNG (libsodium, initialised once per process).
void fill_random(std::span<std::uint8_t> out);

// Initialises libsodium once for the whole process; true when it is usable.
// Everything in base/ that uses libsodium calls it first; other modules that
// call libsodium directly should too.
bool ensure_sodium();

}  // namespace vellmora
