// The product executable: the role switch. The management process of the
// proxy core runs from this executable alone; the desktop application lives
// in a library beside it, loaded only for that role, so a management process
// never loads or starts the display libraries. The library's name carries
// its digest (built in here), so this executable opens only the library it
// was built with, also while an update replaces the two.
#include <dlfcn.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop_library.hpp"
#include "engine/host.hpp"
#include "platform/paths.hpp"

namespace {

constexpr std::string_view kEngineSwitch = "--vellmora-engine";
constexpr const char* kDesktopEntry = "vellmora_desktop_main";
constexpr int kStartupFailed = 101;

using DesktopMain = int (*)(int, char**);

[[noreturn]] void fail_startup(const std::string& why) {
  std::fprintf(stderr, "维尔莫拉初始化失败: %s\n", why.c_str());
  std::fflush(stderr);
  std::_Exit(kStartupFailed);
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away must show as a write error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == kEngineSwitch)
    return vellmora::engine::engine_host_main();

  // The library is looked up beside the executable only, never on the
  // loader's search path, so no other copy can stand in for it.
  auto exe = vellmora::platform::current_executable_path();
  if (!exe) fail_startup(exe.error());
  std::string library = (exe->parent_path() / kDesktopLibraryName).string();
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    fail_startup(why ? why : library);
  }
  auto entry = reinterpret_cast<DesktopMain>(::dlsym(handle, kDesktopEntry));
  if (!entry) fail_startup(std::string(kDesktopEntry) + " missing in " + library);
  return entry(argc, argv);
}
