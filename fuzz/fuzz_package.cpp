// The update package's archive reader, and its writer. An archive the
// reader accepts, written again, reads back as the same five files; and any
// five files (the input's parts, separated by lines "--") written as a
// package read back unchanged.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "updates/linux_package.hpp"

using namespace vellmora;

namespace {

bool same(const updates::LinuxPackage& a, const updates::LinuxPackage& b) {
  return a.executable == b.executable && a.geoip == b.geoip && a.desktop == b.desktop &&
         a.engine == b.engine && a.version == b.version;
}

void check_reads_back(const updates::LinuxPackage& package, std::string_view what,
                      std::string_view input) {
  auto again = updates::read_linux_package(updates::write_linux_package(package));
  if (!again || !same(*again, package)) fuzzing::fail(what, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  if (auto package = updates::read_linux_package(input))
    check_reads_back(*package, "an accepted package does not read back after writing", input);

  updates::LinuxPackage parts;
  std::string_view rest = input;
  for (std::string* part :
       {&parts.executable, &parts.geoip, &parts.desktop, &parts.engine, &parts.version}) {
    const auto [first, more] = fuzzing::split_two(rest);
    *part = std::string(first);
    rest = more;
  }
  check_reads_back(parts, "five files written as a package do not read back", input);
  return 0;
}
