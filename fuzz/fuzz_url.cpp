// Addresses from outside (service origins, payment and notice links,
// update manifests) through the URL parser, alone and against a base. An
// accepted URL serializes to ASCII, and its serialization parses back to
// the same URL.

#include <cstdint>
#include <string>

#include "base/url.hpp"
#include "fuzz_support.hpp"

using namespace vellmora;

namespace {

void check(const url::Url& parsed, std::string_view input) {
  const std::string href = parsed.href();
  for (char c : href) {
    if (static_cast<unsigned char>(c) >= 0x80)
      fuzzing::fail("a serialization that is not ASCII", input);
  }
  const auto again = url::parse(href);
  if (!again || again->href() != href)
    fuzzing::fail("a serialization that does not parse back", input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  const auto [first, second] = fuzzing::split_two(input);
  const auto alone = url::parse(first);
  if (alone) {
    check(*alone, input);
    if (const auto relative = url::parse(second, &*alone)) check(*relative, input);
  }
  return 0;
}
