// Fuzz target for KDE's kioslaverc: the reader of the group, and the
// store's writer under the engine's own connect and disconnect, on a real
// file. Properties: the reader never crashes, and stays within the run's
// time limit; a connect followed by a disconnect gives back exactly the
// bytes it found, or the connect refuses before it writes anything (the
// file as it was, no recovery record). An empty file and no file are the
// same configuration to every reader of it, and may stand for each other.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/proxy.hpp"
#include "fuzz_support.hpp"
#include "platform/internet_settings_kde.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vellmora;

// One private folder for the whole run, on tmpfs where there is one: every
// input is written, renamed and synced there.
const fs::path& scratch() {
  static const fs::path dir = [] {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no KDE program to tell
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "vellmora-fuzz-kioslaverc-XXXXXX").string();
    const char* made = ::mkdtemp(pattern.data());
    if (!made) std::abort();
    fs::create_directories(fs::path(made) / "data");
    return fs::path(made);
  }();
  return dir;
}

std::optional<std::string> contents(const fs::path& file) {
  if (!fs::exists(file)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool same_file(const std::optional<std::string>& now, std::string_view before) {
  if (!now) return before.empty();
  return *now == before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  (void)platform::read_kioslaverc(input);

  const fs::path file = scratch() / "kioslaverc";
  const fs::path dir = scratch() / "data";
  fs::remove(dir / engine::kRecoveryFileName);
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(input.data(), static_cast<std::streamsize>(input.size()));
  }
  platform::KioslavercInternetSettings store(file, dir / "kioslaverc.lock");

  auto connected = engine::set_system_proxy(dir, 7890, store);
  if (!connected) {
    if (!same_file(contents(file), input)) fuzzing::fail("a refused connect changed the file", input);
    if (fs::exists(dir / engine::kRecoveryFileName)) fuzzing::fail("a refused connect left a record", input);
    return 0;
  }
  auto restored = engine::restore_system_proxy(dir, store);
  if (!restored) fuzzing::fail("the disconnect failed: " + restored.error(), input);
  if (!same_file(contents(file), input)) fuzzing::fail("the disconnect did not give the bytes back", input);
  if (fs::exists(dir / engine::kRecoveryFileName)) fuzzing::fail("the disconnect left its record", input);
  return 0;
}
