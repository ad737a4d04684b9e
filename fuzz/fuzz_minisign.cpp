// Base64 and the minisign key and signature files. Base64 is canonical both
// ways: an accepted text is exactly the encoding of what it decodes to.

#include <cstdint>
#include <string>

#include "base/minisign.hpp"
#include "fuzz_support.hpp"

using namespace vellmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  if (auto decoded = minisign::base64_decode(input);
      decoded && minisign::base64_encode(*decoded) != input)
    fuzzing::fail("Base64 accepted a text that is not canonical", input);
  if (minisign::base64_decode(minisign::base64_encode(input)) != std::string(input))
    fuzzing::fail("Base64 round trip", input);

  (void)minisign::parse_public_key(input);
  (void)minisign::parse_signature(input);
  // Key file, signature file and signed data, separated by "\n--\n".
  const auto [key, rest] = fuzzing::split_two(input);
  const auto [signature, signed_data] = fuzzing::split_two(rest);
  (void)minisign::verify_texts(key, signature, signed_data, false);
  (void)minisign::verify_texts(key, signature, signed_data, true);
  return 0;
}
