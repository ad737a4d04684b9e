#include "base/heap.hpp"

#include <utility>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vellmora {

namespace {

thread_local bool release_requested = false;

#if defined(__GLIBC__)
// How the C library keeps freed memory, set once as the process's code is
// loaded, before any thread of ours exists. Its defaults suit a server, not
// a program that idles most of its life after short bursts of heavy work:
// - Freeing a large block raises the size from which blocks are mapped on
//   their own, and twice that the free space a heap keeps at its top. After
//   the core's configuration at thousands of nodes (blocks of megabytes)
//   that was tens of megabytes, and malloc_trim gives back the top of the
//   main heap only, never that of a thread's: what a worker's burst left
//   there stayed resident. Fixed at the library's own starting values,
//   large blocks are mapped and unmapped, and every heap gives back its top
//   as it frees.
// - Each thread that allocates may get a heap of its own, up to eight per
//   core, each keeping its own free pages and top. Our threads allocate
//   little and seldom at the same time; one heap for all of them keeps the
//   free memory in one place, where the trim after heavy work reaches all
//   of it.
constexpr int kLargeBlock = 128 * 1024;

struct HeapPolicy {
  HeapPolicy() {
    (void)mallopt(M_MMAP_THRESHOLD, kLargeBlock);
    (void)mallopt(M_TRIM_THRESHOLD, kLargeBlock);
    (void)mallopt(M_ARENA_MAX, 1);
  }
};
const HeapPolicy heap_policy;
#endif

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
