#pragma once
// A minisign signer on libsodium for tests that need many signed envelopes
// quickly (the service double signs with the minisign program instead).

#include <sodium.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/minisign.hpp"
#include "records/records.hpp"

namespace vellmora::testing {

class TestSigner {
 public:
  TestSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_, sk_);
    randombytes_buf(id_, sizeof id_);
  }

  // The public key setting: Base64 of the key file's text.
  std::string public_key_setting() const { return minisign::base64_encode(key_text()); }
  std::string key_text() const {
    return "untrusted comment: minisign public key TEST\n" +
           minisign::base64_encode("Ed" + bytes(id_, 8) + bytes(pk_, 32)) + "\n";
  }

  // The .minisig text over `data`.
  std::string signature_text(std::string_view data, bool legacy = false,
                             const std::string& comment = "timestamp:1800000000\tfile:entries") const {
    unsigned char digest[64];
    crypto_generichash(digest, 64, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       nullptr, 0);
    unsigned char sig[64];
    if (legacy) {
      crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), sk_);
    } else {
      crypto_sign_detached(sig, nullptr, digest, 64, sk_);
    }
    const std::string global_message = bytes(sig, 64) + comment;
    unsigned char global[64];
    crypto_sign_detached(global, nullptr,
                         reinterpret_cast<const unsigned char*>(global_message.data()),
                         global_message.size(), sk_);
    return "untrusted comment: signature from test key\n" +
           minisign::base64_encode((legacy ? "Ed" : "ED") + bytes(id_, 8) + bytes(sig, 64)) +
           "\ntrusted comment: " + comment + "\n" + minisign::base64_encode(bytes(global, 64)) +
           "\n";
  }

  service::Envelope envelope(std::string_view payload, bool legacy = false) const {
    return {minisign::base64_encode(payload),
            minisign::base64_encode(signature_text(payload, legacy))};
  }

  // A manifest payload in the compact form the service writes.
  static std::string manifest_json(std::uint64_t sequence, std::uint64_t issued_at,
                                   std::uint64_t expires_at, const std::vector<std::string>& origins,
                                   std::string_view kind = "vellmora-service-origins-v1") {
    std::string out = "{\"kind\":\"" + std::string(kind) + "\",\"sequence\":" +
                      std::to_string(sequence) + ",\"issued_at\":" + std::to_string(issued_at) +
                      ",\"expires_at\":" + std::to_string(expires_at) + ",\"origins\":[";
    for (std::size_t i = 0; i < origins.size(); ++i) {
      out += (i ? ",\"" : "\"") + origins[i] + "\"";
    }
    return out + "]}";
  }

 private:
  static std::string bytes(const unsigned char* data, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(data), n);
  }
  unsigned char pk_[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk_[crypto_sign_SECRETKEYBYTES];
  unsigned char id_[8];
};

}  // namespace vellmora::testing
