#ifndef KORVANTA_DETECT_INDEX_INTERNAL_H_
#define KORVANTA_DETECT_INDEX_INTERNAL_H_

// Pieces of the index that tests and benchmarks reach into; callers use
// index.h only.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::index::detail {

/// 58^6: every gram is below it (and below 2^36).
inline constexpr std::uint64_t kGramLimit = 38068692544ull;
inline constexpr int kIdBits = 28;
inline constexpr std::uint64_t kIdMask = (1ull << kIdBits) - 1;

/// The gram of the 6 bytes at `p`, or nothing when one is not Base58.
std::optional<std::uint64_t> gram_of(const char* p) noexcept;

/// Sorts postings by gram, then id, without a second full-size buffer:
/// every posting is counted first, then placed (in id order) into the
/// bucket of its top gram bits, and each bucket, small enough to stay in
/// cache, is sorted by the remaining gram bits with a stable LSD radix sort.
/// Because postings arrive in id order and every step is stable, equal grams
/// keep ascending ids.
class PostingSorter {
 public:
  /// Gram bits below the bucket number: 58^6 >> 23 gives 4539 buckets.
  static constexpr int kLowBits = 23;
  static constexpr std::size_t kBuckets =
      static_cast<std::size_t>((kGramLimit - 1) >> kLowBits) + 1;

  PostingSorter();
  /// First pass: one call per posting to come.
  void count(std::uint64_t gram) { ++next_[gram >> kLowBits]; }
  /// Ends counting; returns the number of postings counted.
  std::size_t prepare();
  /// Second pass: the same postings, in the same (id) order, into `out`
  /// (room for prepare() postings, the same pointer on every call).
  /// Postings are gathered per bucket in a buffer that mirrors the cache
  /// line they go to; a full line is written at once, bypassing the cache:
  /// single stores scattered over thousands of buckets would each miss the
  /// cache, and each first read the line they overwrite.
  void place(std::uint64_t* out, std::uint64_t posting) {
    const std::size_t b = posting >> (kIdBits + kLowBits);
    const std::size_t pos = next_[b]++;
    const std::size_t slot =
        (reinterpret_cast<std::uintptr_t>(out + pos) / sizeof(posting)) % kLine;
    lines_[b].v[slot] = posting;
    if (slot == kLine - 1) flush(out, b, pos);
  }
  /// Sorts every bucket of `out` (all postings placed), drops repeated
  /// postings and moves the rest to the front; returns how many remain.
  /// With `dir`, also fills dir[0 .. (kGramLimit - 1) >> dir_shift + 1]:
  /// dir[d] is the first remaining posting whose gram >> dir_shift is at
  /// least d.
  std::size_t finish(std::uint64_t* out, std::uint64_t* dir = nullptr,
                     int dir_shift = 0);
  /// Postings from which finish() shares its work with a second thread
  /// (tests lower it to cover the sharing on small inputs).
  void share_from(std::size_t n) { share_from_ = n; }

 private:
  static constexpr std::size_t kLine = 8;
  struct alignas(64) Line {
    std::uint64_t v[kLine];
  };
  // Writes the line of bucket `b` that ends at `last`.
  void flush(std::uint64_t* out, std::size_t b, std::size_t last);
  // Sorts `n` postings at `data` by their low gram bits; returns where the
  // sorted run ended up: `data` or `scratch` (room for n).
  static const std::uint64_t* sort_bucket(std::uint64_t* data, std::size_t n,
                                          std::uint64_t* scratch);

  std::vector<std::size_t> start_;
  std::vector<std::size_t> next_;
  std::vector<Line> lines_;
  std::size_t share_from_ = std::size_t{1} << 20;
};

/// Anonymous memory in whole pages; regions of 2 MiB or more start on a
/// 2 MiB boundary and ask for transparent huge pages: on virtual machines
/// the first touch of a fresh 4 KiB page costs several microseconds, and
/// the index's arrays run to hundreds of megabytes. Fresh memory reads as
/// zero. Throws std::bad_alloc when the kernel refuses.
void* map_pages(std::size_t bytes);
void* remap_pages(void* p, std::size_t old_bytes, std::size_t new_bytes);
void unmap_pages(void* p, std::size_t bytes);
/// Has the kernel back mapped pages now rather than at first touch (best
/// effort; contents are unchanged). Safe while another thread writes them.
void populate_pages(void* p, std::size_t bytes);
/// `bytes` rounded up to what map_pages maps.
std::size_t page_round(std::size_t bytes);

/// A growable array of a trivially copyable type in such memory.
template <class T>
class PageArray {
 public:
  PageArray() = default;
  ~PageArray() { release(); }
  PageArray(PageArray&& o) noexcept { take(o); }
  PageArray& operator=(PageArray&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  PageArray(const PageArray&) = delete;
  PageArray& operator=(const PageArray&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  /// Bytes mapped.
  std::size_t memory() const { return bytes_; }

  void reserve(std::size_t n) {
    if (n * sizeof(T) <= bytes_) return;
    const std::size_t bytes = page_round(n * sizeof(T));
    data_ =
        static_cast<T*>(data_ == nullptr ? map_pages(bytes)
                                         : remap_pages(data_, bytes_, bytes));
    bytes_ = bytes;
  }
  void push_back(const T& v) {
    if ((size_ + 1) * sizeof(T) > bytes_) grow(size_ + 1);
    data_[size_++] = v;
  }
  void append(const T* p, std::size_t n) {
    if ((size_ + n) * sizeof(T) > bytes_) grow(size_ + n);
    if (n > 0) std::memcpy(data_ + size_, p, n * sizeof(T));
    size_ += n;
  }
  /// `n` zero elements in fresh memory (the old contents are dropped).
  void assign_zero(std::size_t n) {
    release();
    reserve(n);
    size_ = n;
  }
  /// Makes the array `n` elements long (n <= size()) and gives the pages
  /// past them back.
  void shrink(std::size_t n) {
    size_ = n;
    const std::size_t keep = n == 0 ? 0 : page_round(n * sizeof(T));
    if (keep >= bytes_) return;
    if (keep == 0) {
      release();
      return;
    }
    data_ = static_cast<T*>(remap_pages(data_, bytes_, keep));
    bytes_ = keep;
  }

 private:
  void grow(std::size_t n) { reserve(std::max(n, size_ * 2)); }
  void release() {
    if (data_ != nullptr) unmap_pages(data_, bytes_);
    data_ = nullptr;
    size_ = 0;
    bytes_ = 0;
  }
  void take(PageArray& o) {
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    bytes_ = std::exchange(o.bytes_, 0);
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace korvanta::index::detail

#endif  // KORVANTA_DETECT_INDEX_INTERNAL_H_
