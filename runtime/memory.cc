#include "runtime/memory.h"

#include <malloc.h>

#include <cstddef>

// Resolved only when jemalloc is linked (the program is; tests are not).
extern "C" int mallctl(const char* name, void* oldp, std::size_t* oldlenp,
                       void* newp, std::size_t newlen) __attribute__((weak));

namespace korvanta::runtime {

void release_free_memory() {
  if (mallctl != nullptr) {
    // 4096 is MALLCTL_ARENAS_ALL: every arena at once. The calling thread's
    // cache goes first, or what it holds would keep its pages.
    mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  malloc_trim(0);
}

}  // namespace korvanta::runtime
