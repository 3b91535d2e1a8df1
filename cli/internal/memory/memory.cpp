// glibc's allocator tuned for the proxy, before main runs (and before any
// thread starts), in the program and in every benchmark binary alike.
//
// With glibc's defaults a large request's buffers (a 5 MB body, its parsed
// members, the Ollama body) are mapped on their own and unmapped when freed,
// and a freed top of the heap goes back to the system: every large request
// faulted its memory in again (thousands of page faults, most of a 200 KB
// request's CPU). Figures and the allocators compared: docs/DEVELOPING.md.
#include <malloc.h>

namespace {

[[gnu::constructor]] void ChooseMemoryBehaviour() {
  // Each thread that allocates at once gets an arena of its own, up to eight
  // per core, each keeping its freed pages; the proxy serves every agent
  // connection on a thread, so a burst would leave that many behind.
  ::mallopt(M_ARENA_MAX, 8);
  // The largest threshold glibc accepts: blocks below it come from the heap
  // and are reused by the next request.
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  // Blocks above that threshold (a 40 MiB list of an 8 MB array's items)
  // would still be mapped and unmapped on every call: nothing is mapped on
  // its own, so they too are reused. The one consumer of hundreds of MiB,
  // the memory-bandwidth probe, maps its buffers itself.
  ::mallopt(M_MMAP_MAX, 0);
  // Freed heap is kept up to this much, so the next large request finds its
  // pages already faulted in.
  ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
}

}  // namespace
