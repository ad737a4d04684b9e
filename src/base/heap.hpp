#pragma once
// Handing freed heap memory back to the system.
//
// The C library keeps what a thread frees in that thread's heap for its next
// allocations, and gives a heap's pages back only from its top. Work that
// passes through tens of megabytes of small blocks (the core's configuration
// at thousands of nodes goes through YAML documents of that size) therefore
// leaves them resident long after it ended, pinned by any block allocated
// later above them.

namespace vellmora {

// Returns the unused pages of every heap of the process to the system; the
// memory stays reserved and is used again on demand. Costs a walk over the
// free blocks: meant for the end of heavy work, not for every request.
void release_free_heap();

// For heavy work that runs as a task: asks for release_free_heap() once the
// current task has ended and everything it held (its callers' values and
// its captures included) is gone. Outside a task nothing is released.
void release_free_heap_after_task();
// Whether the current thread's task asked for that (and forgets the ask).
bool take_heap_release_request();

}  // namespace vellmora
