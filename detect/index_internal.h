#ifndef KORVANTA_DETECT_INDEX_INTERNAL_H_
#define KORVANTA_DETECT_INDEX_INTERNAL_H_

// Pieces of the index that tests and benchmarks reach into; callers use
// index.h only.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvanta::index::detail {

/// 58^6: every gram is below it (and below 2^36).
inline constexpr std::uint64_t kGramLimit = 38068692544ull;
inline constexpr int kIdBits = 28;
inline constexpr std::uint64_t kIdMask = (1ull << kIdBits) - 1;

/// The gram of the 6 bytes at `p`, or nothing when one is not Base58.
std::optional<std::uint64_t> gram_of(const char* p) noexcept;

/// Stable LSD radix sort of postings by their gram (bits 28..63), four
/// passes of 9 bits; `scratch` must be as large as `data`. Input in id
/// order comes out sorted by gram, then id.
void radix_sort_postings(std::span<std::uint64_t> data,
                         std::span<std::uint64_t> scratch);

/// A fixed-size array of 64-bit words in anonymous memory that asks the
/// kernel for transparent huge pages: a fresh 4 KiB page costs a fault on
/// first touch, and postings run to hundreds of megabytes.
class HugeArray {
 public:
  HugeArray() = default;
  explicit HugeArray(std::size_t words);
  ~HugeArray();
  HugeArray(HugeArray&& other) noexcept;
  HugeArray& operator=(HugeArray&& other) noexcept;
  HugeArray(const HugeArray&) = delete;
  HugeArray& operator=(const HugeArray&) = delete;

  std::uint64_t* data() { return data_; }
  const std::uint64_t* data() const { return data_; }
  std::size_t size() const { return words_; }
  std::size_t mapped_bytes() const { return bytes_; }
  /// Gives the pages past the first `words` words back (the size shrinks).
  void shrink(std::size_t words);

 private:
  std::uint64_t* data_ = nullptr;
  std::size_t words_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace korvanta::index::detail

#endif  // KORVANTA_DETECT_INDEX_INTERNAL_H_
