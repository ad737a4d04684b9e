#pragma once
// Verification of minisign signatures (public key file, .minisig file) on top
// of libsodium, shared by the service-entry manifest and the updates.
//
// Key line: Base64 of "Ed" + key id (8 bytes) + Ed25519 public key (32).
// Signature line: Base64 of the algorithm ("ED": Ed25519 over the BLAKE2b-512
// digest of the data; "Ed": the legacy form over the data itself) + key id +
// the 64-byte signature. The trusted comment's global signature covers the
// signature bytes followed by the trusted comment's text.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vellmora::minisign {

// Standard Base64 (RFC 4648 alphabet, "=" padding required, canonical: no
// white space, no missing or surplus padding, no stray bits).
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { prehashed, legacy };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

enum class Failure {
  malformed_key,        // not a minisign public key file
  malformed_signature,  // not a minisign signature file
  legacy_refused,       // a legacy signature where only prehashed ones count
  key_mismatch,         // signed by another key
  bad_signature,        // the data's signature does not verify
  bad_global_signature, // the trusted comment's signature does not verify
};

// The text of a public key file: an untrusted comment line, then the key
// line; a final line feed is optional. The comment's length is not checked.
std::expected<PublicKey, Failure> parse_public_key(std::string_view text);
// The text of a .minisig file: untrusted comment, signature, trusted comment,
// global signature, each on its own line.
std::expected<Signature, Failure> parse_signature(std::string_view text);

std::expected<void, Failure> verify(const PublicKey& key, const Signature& signature,
                                    std::string_view data, bool allow_legacy = false);

// Parses both texts and verifies; the first failure wins.
std::expected<void, Failure> verify_texts(std::string_view key_text,
                                          std::string_view signature_text,
                                          std::string_view data, bool allow_legacy = false);

}  // namespace vellmora::minisign
