/*
 * Hashes with libsodium's one-shot SHA-256 after ensure_sodium, then hex-encodes on the stack; the
 * extra byte for sodium_bin2hex's closing NUL stays out of the result.
 */
#include "base/digest.hpp"

#include <sodium.h>

#include "base/uuid.hpp"

namespace vellmora {

std::string sha256_hex(std::string_view bytes) {
  ensure_sodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

}  // namespace vellmora
