// The update check's inputs: the release manifest, the version texts in
// it, and the schedule file. An accepted schedule must read back unchanged
// from the form it is written in.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "updates/manifest.hpp"
#include "updates/update_state.hpp"
#include "updates/version.hpp"

using namespace vellmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  if (auto manifest = updates::parse_update_manifest(input)) {
    (void)updates::select_manifest_entry(*manifest, updates::native_platform_keys());
    (void)updates::select_manifest_entry(*manifest,
                                         updates::platform_keys("windows", "x86_64", "nsis"));
  }
  if (auto schedule = updates::read_schedule(input); schedule && schedule->last_checked) {
    auto again = updates::read_schedule(updates::encode_schedule(*schedule->last_checked));
    if (!again || again->last_checked != schedule->last_checked)
      fuzzing::fail("schedule round trip", input);
  }
  const auto [a, b] = fuzzing::split_two(input);
  (void)updates::parse_semver(a);
  (void)updates::parse_manifest_version(a);
  (void)updates::is_rfc3339(a);
  const auto sign = [](int value) { return (value > 0) - (value < 0); };
  if (sign(updates::compare_version_texts(a, b)) != -sign(updates::compare_version_texts(b, a)))
    fuzzing::fail("version order is not antisymmetric", input);
  return 0;
}
