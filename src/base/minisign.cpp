#include "base/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vellmora::minisign {
namespace {

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Splits at "\n"; a "\r" before it is dropped so files written on Windows
// read the same. A final line feed does not make an extra empty line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  if (!sodium_ready()) return std::nullopt;
  // Canonical padded Base64 has a length that is a multiple of four.
  if (text.size() % 4 != 0) return std::nullopt;
  // libsodium 1.0.18 decodes every byte above 0x7F as if it were a Base64
  // digit; only the alphabet and the padding may reach it.
  for (char c : text) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                          c == '/' || c == '=';
    if (!alphabet) return std::nullopt;
  }
  std::string out(text.size() / 4 * 3, '\0');
  size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(length);
  return out;
}

std::string base64_encode(std::string_view bytes) {
  (void)sodium_ready();
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

std::expected<PublicKey, Failure> parse_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(Failure::malformed_key);
  }
  auto bytes = base64_decode(lines[1]);
  if (!bytes || bytes->size() != 42 || bytes->substr(0, 2) != "Ed") {
    return std::unexpected(Failure::malformed_key);
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

std::expected<Signature, Failure> parse_signature(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(Failure::malformed_signature);
  }
  auto bytes = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  if (!bytes || bytes->size() != 74 || !global || global->size() != 64) {
    return std::unexpected(Failure::malformed_signature);
  }
  Signature signature;
  const auto algorithm = bytes->substr(0, 2);
  if (algorithm == "ED") {
    signature.algorithm = Algorithm::prehashed;
  } else if (algorithm == "Ed") {
    signature.algorithm = Algorithm::legacy;
  } else {
    return std::unexpected(Failure::malformed_signature);
  }
  std::memcpy(signature.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(signature.signature.data(), bytes->data() + 10, 64);
  signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(signature.global_signature.data(), global->data(), 64);
  return signature;
}

std::expected<void, Failure> verify(const PublicKey& key, const Signature& signature,
                                    std::string_view data, bool allow_legacy) {
  if (!sodium_ready()) return std::unexpected(Failure::bad_signature);
  if (signature.algorithm == Algorithm::legacy && !allow_legacy) {
    return std::unexpected(Failure::legacy_refused);
  }
  if (signature.key_id != key.key_id) return std::unexpected(Failure::key_mismatch);

  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  int verified = -1;
  if (signature.algorithm == Algorithm::prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    if (crypto_generichash(digest.data(), digest.size(), bytes, data.size(), nullptr, 0) != 0) {
      return std::unexpected(Failure::bad_signature);
    }
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(),
                                           digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), bytes, data.size(),
                                           key.key.data());
  }
  if (verified != 0) return std::unexpected(Failure::bad_signature);

  std::string global_message(reinterpret_cast<const char*>(signature.signature.data()),
                             signature.signature.size());
  global_message += signature.trusted_comment;
  if (crypto_sign_verify_detached(
          signature.global_signature.data(),
          reinterpret_cast<const unsigned char*>(global_message.data()), global_message.size(),
          key.key.data()) != 0) {
    return std::unexpected(Failure::bad_global_signature);
  }
  return {};
}

std::expected<void, Failure> verify_texts(std::string_view key_text,
                                          std::string_view signature_text,
                                          std::string_view data, bool allow_legacy) {
  auto key = parse_public_key(key_text);
  if (!key) return std::unexpected(key.error());
  auto signature = parse_signature(signature_text);
  if (!signature) return std::unexpected(signature.error());
  return verify(*key, *signature, data, allow_legacy);
}

}  // namespace vellmora::minisign
