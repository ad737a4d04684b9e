// Fuzz target for the strict record readers: no input may crash a reader, and
// every accepted record must survive being written and read again unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/readers.hpp"
#include "records/writers.hpp"

namespace {

using namespace vellmora;

template <typename Parse, typename Encode>
void round_trip(std::string_view input, Parse parse, Encode encode) {
  auto first = parse(input);
  if (!first) return;
  const auto written = encode(*first);
  auto again = parse(written);
  if (!again || !(*again == *first)) {
    std::fprintf(stderr, "round trip failed\n  input:   %.*s\n  written: %s\n  %s\n",
                 static_cast<int>(input.size()), input.data(), written.c_str(),
                 again ? "read back different" : again.error().description.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  round_trip(input, parse_launch, encode_launch);
  round_trip(input, parse_saved, encode_saved);
  round_trip(input, parse_settings, encode_settings);
  round_trip(input, parse_recovery_snapshot, encode_recovery_snapshot);
  round_trip(input, parse_envelope, encode_envelope);
  round_trip(input, parse_manifest, encode_manifest);
  round_trip(input, parse_routing_settings, [](const engine::RoutingSettings& s) {
    return encode_routing_settings(s, records::JsonWriter::Style::pretty);
  });
  round_trip(input, parse_notice_reply, [](const service::Page& page) {
    return "{\"data\":" + encode_notice_page(page) + "}";
  });
  return 0;
}
