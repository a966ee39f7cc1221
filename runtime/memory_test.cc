// Linked with jemalloc, the program's allocator, so that this is the path the
// program takes.

#include "runtime/memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace korvanta::runtime {
namespace {

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return -1;
}

TEST(ReleaseFreeMemory, GivesTheFreedPagesOfABuildBack) {
  constexpr std::size_t kBlock = 4096;
  constexpr std::size_t kBlocks =
      64 * 256;  // 64 MiB in small blocks, as a parse leaves
  std::vector<std::unique_ptr<char[]>> blocks;
  blocks.reserve(kBlocks);
  for (std::size_t i = 0; i < kBlocks; ++i) {
    blocks.emplace_back(new char[kBlock]);
    for (std::size_t b = 0; b < kBlock; b += 512)
      blocks.back()[b] = static_cast<char>(i);
  }
  const long built = rss_kib();
  blocks.clear();
  blocks.shrink_to_fit();
  const long freed = rss_kib();
  release_free_memory();
  const long released = rss_kib();
  // The allocator keeps freed pages by itself (else the call would not be
  // needed); the call hands nearly all of them back.
  EXPECT_GT(freed, built - 16 * 1024)
      << "the allocator already gave the pages back";
  EXPECT_LT(released, freed - 48 * 1024)
      << "built " << built << " KiB, freed " << freed << " KiB, after the call "
      << released << " KiB";
}

}  // namespace
}  // namespace korvanta::runtime
