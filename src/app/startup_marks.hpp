#pragma once
// Marks of the desktop application's start, for bench/cold_start.py --marks:
// a build whose C++ flags define VELLMORA_STARTUP_MARKS writes a line with
// the monotonic time to the error stream as each stage of the start ends.
// Every other build, the product's among them, compiles them away: the
// program keeps no log.
#ifdef VELLMORA_STARTUP_MARKS
#include <time.h>

#include <cstdio>
#endif

namespace vellmora {

#ifdef VELLMORA_STARTUP_MARKS
inline void startup_mark(const char* stage) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::fprintf(stderr, "vellmora-startup %lld %s\n",
               static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, stage);
}
#else
inline void startup_mark(const char*) {}
#endif

}  // namespace vellmora
