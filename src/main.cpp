// The product executable: the role switch. Each role lives in a library
// beside this executable, which loads only the library of the role it
// starts: a management process never loads the display libraries, and the
// desktop application binds its symbols without searching the management
// process's libraries first. The executable itself links only the C
// library. Each library's name carries its digest (built in here), so this
// executable opens only the libraries it was built with, also while an
// update replaces them.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/startup_marks.hpp"
#include "desktop_library.hpp"
#include "engine_library.hpp"

namespace {

constexpr std::string_view kEngineSwitch = "--vellmora-engine";

// How a start that cannot load its role ends: as that role's own failed
// start. The desktop application ends with 101 and its start-up text; the
// management process with the code of a failed start of its own (the
// desktop application reads that, and nothing on its output).
struct Role {
  const char* failure_text;
  int failure_code;
};
constexpr Role kDesktopRole{"维尔莫拉初始化失败", 101};
constexpr Role kEngineRole{"连接组件启动失败", 1};

const Role* starting_role = &kDesktopRole;

[[noreturn]] void fail_startup(const char* why, const char* more = "", const char* end = "") {
  std::fprintf(stderr, "%s: %s%s%s\n", starting_role->failure_text, why, more, end);
  std::fflush(stderr);
  std::_Exit(starting_role->failure_code);
}

// The library `name` beside this executable: looked up there only, never
// on the loader's search path, so no other copy can stand in for it.
void* open_role_library(const char* name) {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
  if (length < 0) fail_startup("the executable's path is unknown: ", std::strerror(errno));
  if (static_cast<std::size_t>(length) >= sizeof path) fail_startup("the executable's path is too long");
  path[length] = '\0';
  char* slash = std::strrchr(path, '/');
  if (slash == nullptr) fail_startup("the executable's folder is unknown");
  const std::size_t folder = static_cast<std::size_t>(slash - path) + 1;
  const std::size_t name_length = std::strlen(name);
  if (folder + name_length >= sizeof path) fail_startup("the executable's path is too long");
  std::memcpy(path + folder, name, name_length + 1);
  void* handle = ::dlopen(path, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    fail_startup(why ? why : path);
  }
  return handle;
}

void* entry_point(void* handle, const char* entry, const char* library) {
  void* symbol = ::dlsym(handle, entry);
  if (symbol == nullptr) fail_startup(entry, " missing in ", library);
  return symbol;
}

}  // namespace

int main(int argc, char** argv) {
  vellmora::startup_mark("main");
  // A peer that goes away must show as a write error, never end the process.
  std::signal(SIGPIPE, SIG_IGN);
  if (argc > 1 && std::string_view(argv[1]) == kEngineSwitch) {
    starting_role = &kEngineRole;
    void* handle = open_role_library(kEngineLibraryName);
    auto engine_main = reinterpret_cast<int (*)()>(
        entry_point(handle, "vellmora_engine_main", kEngineLibraryName));
    return engine_main();
  }
  // Until the desktop library takes the termination signals over, nothing
  // has started that an exit would have to undo: end as an exit request
  // would, with code 0, not by the signal.
  struct sigaction early {};
  early.sa_handler = [](int) { ::_exit(0); };
  sigemptyset(&early.sa_mask);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal_number, &early, nullptr);
  void* handle = open_role_library(kDesktopLibraryName);
  auto desktop_main = reinterpret_cast<int (*)(int, char**)>(
      entry_point(handle, "vellmora_desktop_main", kDesktopLibraryName));
  vellmora::startup_mark("desktop library loaded");
  return desktop_main(argc, argv);
}
