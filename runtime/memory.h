#ifndef KORVANTA_RUNTIME_MEMORY_H_
#define KORVANTA_RUNTIME_MEMORY_H_

// Handing freed memory back to the system after a large piece of work.

namespace korvanta::runtime {

/// Returns the pages the allocator holds free to the system. The program's
/// allocator (jemalloc) keeps freed pages for reuse and, with no background
/// thread, returns them only as later allocations move its decay on, so a
/// process that goes quiet after a large build keeps them for good. Costs a
/// system call per free range: call it after such work, off the paths that
/// must answer quickly. Under any other allocator it asks glibc to trim.
void release_free_memory();

}  // namespace korvanta::runtime

#endif  // KORVANTA_RUNTIME_MEMORY_H_
