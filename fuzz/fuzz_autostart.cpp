// Fuzz target for the start-at-login entry: the reader of whether an entry
// is active (any text a user or a desktop left at its path), and the entry
// the program writes for any name, program and arguments. Properties: no
// crash; the program's own entry reads as active, and reads as inactive once
// a desktop adds "Hidden=true" to it, as a session manager's switch does.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "platform/autostart.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vellmora;
  const std::string_view input = fuzzing::as_text(data, size);
  (void)platform::autostart_entry_enabled(input);

  // The parts: the name, the program, then one argument a line.
  const auto [name, rest] = fuzzing::split_two(input);
  const auto [program, argument_text] = fuzzing::split_two(rest);
  std::vector<std::string> arguments;
  for (std::string_view left = argument_text; !left.empty();) {
    const std::size_t end = left.find('\n');
    arguments.emplace_back(left.substr(0, end));
    left.remove_prefix(end == std::string_view::npos ? left.size() : end + 1);
  }
  const std::string entry = platform::autostart_entry_text(name, std::string(program), arguments);
  if (!platform::autostart_entry_enabled(entry)) fuzzing::fail("the program's own entry reads as inactive", input);
  if (platform::autostart_entry_enabled(entry + "Hidden=true\n"))
    fuzzing::fail("an entry a desktop hid reads as active", input);
  return 0;
}
