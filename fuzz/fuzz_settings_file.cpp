// Fuzz target for the program's own Internet Settings file
// (parse_settings_file): no crash, and every file it accepts is written
// again (format_settings_file) as one that reads back to the same values.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/internet_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = vellmora::fuzzing::as_text(data, size);
  auto values = vellmora::platform::parse_settings_file(input);
  if (!values) return 0;
  const std::string written = vellmora::platform::format_settings_file(*values);
  auto again = vellmora::platform::parse_settings_file(written);
  if (!again) vellmora::fuzzing::fail("the file as written does not read back", input);
  if (*again != *values) vellmora::fuzzing::fail("the file as written reads back different values", input);
  return 0;
}
