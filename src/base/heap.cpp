#include "base/heap.hpp"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellmora {

namespace {
thread_local bool release_requested = false;
}  // namespace

void release_free_heap() {
#if defined(__GLIBC__)
  // Also the free pages inside each heap, not only those above its last block.
  (void)malloc_trim(0);
#endif
}

void release_free_heap_after_task() {
  release_requested = true;
}

bool take_heap_release_request() {
  return std::exchange(release_requested, false);
}

}  // namespace vellmora
