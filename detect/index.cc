#include "detect/index.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "detect/index_internal.h"
#include "detect/text.h"

namespace korvanta::index {
namespace detail {

std::optional<std::uint64_t> gram_of(const char* p) noexcept {
  std::uint64_t g = 0;
  for (int i = 0; i < 6; ++i) {
    const int v = text::kBase58Values[static_cast<unsigned char>(p[i])];
    if (v < 0) return std::nullopt;
    g = g * 58 + static_cast<std::uint64_t>(v);
  }
  return g;
}

PostingSorter::PostingSorter()
    : start_(kBuckets + 1, 0), next_(kBuckets, 0), lines_(kBuckets) {}

std::size_t PostingSorter::prepare() {
  std::size_t sum = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    start_[b] = sum;
    sum += next_[b];
    next_[b] = start_[b];
  }
  start_[kBuckets] = sum;
  return sum;
}

void PostingSorter::flush(std::uint64_t* out, std::size_t b, std::size_t last) {
  const std::uint64_t* v = lines_[b].v;
  if (last + 1 >= start_[b] + kLine) {
#if defined(__SSE2__)
    // The line lies wholly in this bucket and starts on a 64-byte boundary.
    auto* dst = reinterpret_cast<__m128i*>(out + last + 1 - kLine);
    for (std::size_t i = 0; i < kLine / 2; ++i) {
      _mm_stream_si128(dst + i,
                       _mm_load_si128(reinterpret_cast<const __m128i*>(v) + i));
    }
#else
    std::memcpy(out + last + 1 - kLine, v, sizeof(lines_[b].v));
#endif
    return;
  }
  // The bucket's first line, shared with the bucket before it.
  const std::size_t n = last + 1 - start_[b];
  std::memcpy(out + start_[b], v + kLine - n, n * sizeof(*v));
}

const std::uint64_t* PostingSorter::sort_bucket(std::uint64_t* data,
                                                std::size_t n,
                                                std::uint64_t* scratch) {
  // Three digits of 8, 8 and 7 bits cover the 23 gram bits below the bucket
  // number; one counting sweep serves all three passes.
  constexpr int kBits = 8;
  constexpr std::size_t kRadix = 1u << kBits;
  constexpr int kPasses = 3;
  std::uint64_t* from = data;
  if (n < 2) return from;
  std::array<std::array<std::size_t, kRadix>, kPasses> count{};
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = data[i] >> kIdBits;
    ++count[0][v & (kRadix - 1)];
    ++count[1][(v >> kBits) & (kRadix - 1)];
    ++count[2][(v >> (2 * kBits)) & (kRadix - 1)];
  }
  std::uint64_t* to = scratch;
  for (int pass = 0; pass < kPasses; ++pass) {
    auto& c = count[pass];
    // A digit that is the same everywhere would copy in order.
    if (c[(from[0] >> (kIdBits + pass * kBits)) & (kRadix - 1)] == n) {
      continue;
    }
    std::size_t sum = 0;
    for (auto& k : c) {
      const std::size_t here = k;
      k = sum;
      sum += here;
    }
    const int shift = kIdBits + pass * kBits;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t v = from[i];
      to[c[(v >> shift) & (kRadix - 1)]++] = v;
    }
    std::swap(from, to);
  }
  return from;
}

std::size_t PostingSorter::finish(std::uint64_t* out, std::uint64_t* dir,
                                  int dir_shift) {
  // Lines still in their buffers: each bucket's last, partly filled one.
  for (std::size_t b = 0; b < kBuckets; ++b) {
    if (next_[b] == start_[b]) continue;
    const std::size_t last = next_[b] - 1;
    const std::size_t slot =
        (reinterpret_cast<std::uintptr_t>(out + last) / sizeof(*out)) % kLine;
    if (slot == kLine - 1) continue;  // written when it filled
    // The line may start before `out` itself.
    const std::size_t first = last - start_[b] < slot ? start_[b] : last - slot;
    const std::size_t from = slot - (last - first);
    std::memcpy(out + first, lines_[b].v + from,
                (last + 1 - first) * sizeof(*out));
  }
#if defined(__SSE2__)
  // Streamed stores are weakly ordered; make them visible before reading.
  _mm_sfence();
#endif

  std::size_t largest = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    largest = std::max(largest, start_[b + 1] - start_[b]);
  }
  std::vector<std::uint64_t> scratch(largest);

  // A big sort is shared: a second thread sorts buckets from the back while
  // this one sorts from the front and, in bucket order, drops repeats and
  // fills the directory. Each bucket is claimed once; a bucket the other
  // thread claimed is waited for when its turn comes.
  enum : std::uint8_t { kFree, kMine, kTheirs, kTheirsDone };
  std::vector<std::atomic<std::uint8_t>> state(kBuckets);
  std::jthread helper;
  if (start_[kBuckets] >= share_from_) {
    try {
      helper = std::jthread([this, out, &state, largest] {
        std::vector<std::uint64_t> own;
        try {
          own.resize(largest);
        } catch (const std::bad_alloc&) {
          return;  // nothing claimed yet: this thread sorts everything
        }
        for (std::size_t b = kBuckets; b-- > 0;) {
          std::uint8_t expect = kFree;
          if (!state[b].compare_exchange_strong(expect, kTheirs)) break;
          std::uint64_t* data = out + start_[b];
          const std::size_t n = start_[b + 1] - start_[b];
          const std::uint64_t* sorted = sort_bucket(data, n, own.data());
          if (sorted != data) std::memcpy(data, sorted, n * sizeof(*data));
          state[b].store(kTheirsDone, std::memory_order_release);
          state[b].notify_one();
        }
      });
    } catch (const std::system_error&) {
      // No second thread: this one sorts everything.
    }
  }

  const std::size_t dir_size =
      dir == nullptr ? 0 : ((kGramLimit - 1) >> dir_shift) + 1;
  std::size_t dir_next = 0;
  std::size_t kept = 0;
  for (std::size_t b = 0; b < kBuckets; ++b) {
    std::uint64_t* data = out + start_[b];
    const std::size_t n = start_[b + 1] - start_[b];
    const std::uint64_t* from = data;
    std::uint8_t claim = kFree;
    if (state[b].compare_exchange_strong(claim, kMine)) {
      from = sort_bucket(data, n, scratch.data());
    } else {
      while (claim != kTheirsDone) {
        state[b].wait(claim, std::memory_order_acquire);
        claim = state[b].load(std::memory_order_acquire);
      }
    }
    // Drop repeats while moving the bucket down to the end of the kept
    // postings; that end never passes the bucket's start, so nothing still
    // unread is overwritten.
    const std::size_t first_kept = kept;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t v = from[i];
      if (kept == 0 || out[kept - 1] != v) out[kept++] = v;
    }
    for (std::size_t i = first_kept; i < kept && dir_next < dir_size; ++i) {
      const std::size_t d = (out[i] >> kIdBits) >> dir_shift;
      while (dir_next <= d) dir[dir_next++] = i;
    }
  }
  while (dir_next <= dir_size && dir != nullptr) dir[dir_next++] = kept;
  return kept;
}

namespace {
constexpr std::size_t kHugePage = 2u << 20;
constexpr std::size_t kPage = 4096;
}  // namespace

std::size_t page_round(std::size_t bytes) {
  const std::size_t unit = bytes >= kHugePage ? kHugePage : kPage;
  return (bytes + unit - 1) / unit * unit;
}

void* map_pages(std::size_t bytes) {
  bytes = page_round(bytes);
  if (bytes < kHugePage) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  // Over-map by one huge page and cut both ends so the region starts on a
  // huge-page boundary: only aligned 2 MiB ranges can be huge pages.
  void* raw = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto base = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (base + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > base) munmap(raw, aligned - base);
  const std::size_t tail = base + kHugePage - aligned;
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

void* remap_pages(void* p, std::size_t old_bytes, std::size_t new_bytes) {
  void* q = mremap(p, old_bytes, new_bytes, MREMAP_MAYMOVE);
  if (q == MAP_FAILED) throw std::bad_alloc();
  if (new_bytes >= kHugePage) madvise(q, new_bytes, MADV_HUGEPAGE);
  return q;
}

void unmap_pages(void* p, std::size_t bytes) { munmap(p, bytes); }

void populate_pages(void* p, std::size_t bytes) {
#if defined(MADV_POPULATE_WRITE)
  // Best effort: an older kernel refuses, and the pages fault in on use.
  if (bytes > 0) madvise(p, bytes, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Addresses sit in fixed 44-byte cells, padded with NUL bytes, at
// id * 44: an exact lookup costs the slot and the cell and nothing else.
// An address that does not fit a cell (longer than 44 bytes, empty, or
// holding a NUL byte; never a valid mint) leaves its cell zero and lives in
// `odd`. From `meta[id]` on, `pool` holds the symbol's LEB128 length, the
// symbol, and the name, which ends where the next token's record starts. The id
// map is open addressing over 32-bit slots: id + 1 in the low 28 bits (0 =
// empty) and 4 bits of the hash above, which spare most probes a visit to a
// cell that cannot match.
inline constexpr std::size_t kCell = 44;

struct Storage {
  PageArray<char> cells;
  std::vector<std::pair<std::uint32_t, std::string>> odd;  // ascending ids
  PageArray<char> pool;
  PageArray<std::uint64_t> meta;
  PageArray<std::uint32_t> slots;
  std::size_t indexed = 0;
  std::size_t symbol_name_text = 0;

  PageArray<std::uint64_t> postings;
  // dir[b] is the first posting whose gram >> dir_shift is at least b.
  PageArray<std::uint64_t> dir;
  int dir_shift = 0;

  std::uint64_t generation = 0;
};

}  // namespace detail

namespace {

using detail::kCell;
using detail::kIdBits;
using detail::kIdMask;
using detail::PageArray;
using detail::Storage;

void put_length(PageArray<char>& out, std::size_t n) {
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7F)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

std::string_view take_field(const char*& p) {
  std::size_t n = 0;
  int shift = 0;
  for (;;) {
    const auto b = static_cast<unsigned char>(*p++);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
    shift += 7;
  }
  std::string_view field(p, n);
  p += n;
  return field;
}

bool fits_cell(std::string_view ca) {
  return !ca.empty() && ca.size() <= kCell &&
         ca.find('\0') == std::string_view::npos;
}

std::string_view ca_of(const Storage& s, std::uint32_t id) {
  const char* p = s.cells.data() + std::size_t{id} * kCell;
  if (p[0] == '\0') {
    const auto it = std::lower_bound(
        s.odd.begin(), s.odd.end(), id,
        [](const auto& e, std::uint32_t v) { return e.first < v; });
    return it->second;
  }
  const void* end = std::memchr(p, 0, kCell);
  return {p, end == nullptr
                 ? kCell
                 : static_cast<std::size_t>(static_cast<const char*>(end) - p)};
}

std::uint64_t hash_address(std::string_view a) {
  constexpr std::uint64_t kMul1 = 0xBF58476D1CE4E5B9ull;
  constexpr std::uint64_t kMul2 = 0x94D049BB133111EBull;
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ a.size();
  std::size_t i = 0;
  for (; i + 8 <= a.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, a.data() + i, 8);
    h = (h ^ w) * kMul1;
    h ^= h >> 31;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, a.data() + i, a.size() - i);
  h = (h ^ w) * kMul2;
  h ^= h >> 29;
  h *= kMul1;
  return h ^ (h >> 32);
}

constexpr std::uint32_t slot_value(std::uint64_t hash, std::uint32_t id) {
  return static_cast<std::uint32_t>((hash >> 60) << kIdBits) | (id + 1);
}

// The first slot to look at for `hash`: its low 32 bits scaled to the
// table (any size, not only a power of two; the tag comes from the top
// bits, so the two stay independent).
std::size_t home_slot(std::uint64_t hash, std::size_t capacity) {
  return static_cast<std::size_t>(((hash & 0xFFFFFFFFull) * capacity) >> 32);
}

// The slot that holds `address`, or the empty slot where it would go.
std::size_t find_slot(const Storage& s, std::string_view address,
                      std::uint64_t hash) {
  const std::size_t capacity = s.slots.size();
  const auto tag = static_cast<std::uint32_t>(hash >> 60);
  for (std::size_t i = home_slot(hash, capacity);;) {
    const std::uint32_t v = s.slots[i];
    if (v == 0) return i;
    if ((v >> kIdBits) == tag && ca_of(s, (v & kIdMask) - 1) == address) {
      return i;
    }
    if (++i == capacity) i = 0;
  }
}

// Capacity for `n` tokens: a table 5/7 full, with room for pushes up to
// three quarters (then it doubles). Not rounded up to a power of two: that
// cost up to 4 bytes more per token just past a power.
std::size_t slot_capacity(std::size_t n) {
  return std::max<std::size_t>(16, n + n * 2 / 5 + 1);
}

void rehash(Storage& s, std::size_t capacity) {
  s.slots.assign_zero(capacity);
  const auto n = static_cast<std::uint32_t>(s.meta.size());
  // Slots are hit at random, each a likely cache miss: hash a batch first
  // and start loading all of its slots, then insert in id order.
  constexpr std::uint32_t kBatch = 32;
  std::array<std::uint64_t, kBatch> hashes;
  for (std::uint32_t base = 0; base < n; base += kBatch) {
    const std::uint32_t m = std::min(kBatch, n - base);
    for (std::uint32_t j = 0; j < m; ++j) {
      hashes[j] = hash_address(ca_of(s, base + j));
      __builtin_prefetch(s.slots.data() + home_slot(hashes[j], capacity), 1);
    }
    for (std::uint32_t j = 0; j < m; ++j) {
      const std::uint32_t id = base + j;
      const std::size_t i = find_slot(s, ca_of(s, id), hashes[j]);
      // A repeated address keeps its first id.
      if (s.slots[i] == 0) s.slots[i] = slot_value(hashes[j], id);
    }
  }
}

void append_record(Storage& s, const tokens::Token& t) {
  char cell[kCell] = {};
  if (fits_cell(t.ca)) {
    std::memcpy(cell, t.ca.data(), t.ca.size());
  } else {
    s.odd.emplace_back(static_cast<std::uint32_t>(s.meta.size()), t.ca);
  }
  s.cells.append(cell, kCell);
  s.meta.push_back(s.pool.size());
  put_length(s.pool, t.symbol.size());
  s.pool.append(t.symbol.data(), t.symbol.size());
  s.pool.append(t.name.data(), t.name.size());
  s.symbol_name_text += t.symbol.size() + t.name.size();
}

// Calls f(gram) for every window of six Base58 bytes of `ca`, in order.
template <class F>
void for_each_gram(std::string_view ca, F&& f) {
  constexpr std::uint64_t kPow5 = 58ull * 58 * 58 * 58 * 58;
  // Rolling gram over the last six Base58 bytes; a byte outside the
  // alphabet restarts it, so windows holding one are left out.
  std::uint64_t g = 0;
  int valid = 0;
  for (char ch : ca) {
    const int v = text::kBase58Values[static_cast<unsigned char>(ch)];
    if (v < 0) {
      valid = 0;
      g = 0;
      continue;
    }
    if (valid == 6) {
      g %= kPow5;
    } else {
      ++valid;
    }
    g = g * 58 + static_cast<std::uint64_t>(v);
    if (valid == 6) f(g);
  }
}

// The grams of an address that fits a cell and is all Base58 (every
// listed mint), into `g`; false for any other address. Each gram is put
// together from two independent 3-digit halves rather than rolled along,
// so the steps do not wait on each other.
bool cell_grams(std::string_view ca, std::uint64_t* g) {
  const std::size_t n = ca.size();
  if (n > kCell) return false;
  std::array<std::uint32_t, kCell> d;
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int v = text::kBase58Values[static_cast<unsigned char>(ca[i])];
    bad |= static_cast<std::uint32_t>(v);  // -1 sets the top bit
    d[i] = static_cast<std::uint32_t>(v);
  }
  if ((bad >> 31) != 0) return false;
  std::array<std::uint32_t, kCell> h;
  for (std::size_t i = 0; i + 3 <= n; ++i) {
    h[i] = d[i] * (58 * 58) + d[i + 1] * 58 + d[i + 2];
  }
  for (std::size_t i = 0; i + 6 <= n; ++i) {
    g[i] = std::uint64_t{h[i]} * (58 * 58 * 58) + h[i + 3];
  }
  return true;
}

// Calls f(gram) for every window of six Base58 bytes of token `id`'s
// address, in order.
template <class F>
void for_each_gram_of(const Storage& s, std::uint32_t id, F&& f) {
  const std::string_view ca = ca_of(s, id);
  std::array<std::uint64_t, kCell> g;
  if (cell_grams(ca, g.data())) {
    for (std::size_t i = 0; i + 6 <= ca.size(); ++i) f(g[i]);
  } else {
    for_each_gram(ca, f);
  }
}

// Sorts the postings of every token into `out` (room for one posting per
// window) and builds the directory; returns how many postings there are.
std::size_t build_postings(Storage& s, std::uint64_t* out) {
  const auto n = static_cast<std::uint32_t>(s.meta.size());
  detail::PostingSorter sorter;
  for (std::uint32_t id = 0; id < n; ++id) {
    for_each_gram_of(s, id, [&](std::uint64_t g) { sorter.count(g); });
  }
  const std::size_t k = sorter.prepare();
  for (std::uint32_t id = 0; id < n; ++id) {
    for_each_gram_of(s, id, [&](std::uint64_t g) {
      sorter.place(out, (g << kIdBits) | id);
    });
  }
  // About sixteen postings per directory bucket (counted with the few
  // repeats that the sort drops).
  const std::size_t target = std::max<std::size_t>(1, k / 16);
  int shift = 0;
  while (((detail::kGramLimit - 1) >> shift) + 1 > target) ++shift;
  s.dir_shift = shift;
  s.dir.assign_zero(((detail::kGramLimit - 1) >> shift) + 2);
  return sorter.finish(out, s.dir.data(), shift);
}

// A directory bucket holds about sixteen postings; an unusually full one
// (a gram that many addresses share) is left to the hardware.
void prefetch_lines(const std::uint64_t* first, const std::uint64_t* last) {
  if (last - first > 32) last = first + 32;
  for (const std::uint64_t* p = first; p < last; p += 8) __builtin_prefetch(p);
  if (last > first) __builtin_prefetch(last - 1);
}

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

// std::lower_bound within a directory bucket (about sixteen postings),
// without branches: where a search step goes is a coin toss that a branch
// would mispredict half the time.
const std::uint64_t* bucket_lower_bound(const std::uint64_t* first,
                                        const std::uint64_t* last,
                                        std::uint64_t key) {
  std::size_t n = static_cast<std::size_t>(last - first);
  if (n == 0) return first;
  while (n > 1) {
    const std::size_t half = n / 2;
    first = first[half - 1] < key ? first + half : first;
    n -= half;
  }
  return first + (*first < key);
}

// The end of the postings below `key` from `from`: mostly none or one (a
// gram is rare among 58^6), so a few steps forward come before a search.
const std::uint64_t* range_end(const std::uint64_t* from,
                               const std::uint64_t* last, std::uint64_t key) {
  for (int i = 0; i < 4; ++i, ++from) {
    if (from == last || *from >= key) return from;
  }
  return std::lower_bound(from, last, key);
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Index::Index() : s_(std::make_unique<Storage>()) {
  s_->slots.assign_zero(slot_capacity(0));
  s_->generation = next_generation();
}
Index::~Index() = default;
Index::Index(Index&&) noexcept = default;
Index& Index::operator=(Index&&) noexcept = default;

Result<Index> Index::build(std::vector<tokens::Token> tokens) {
  if (tokens.size() > kMaxTokens) return fail("too many tokens");
  Index index;
  Storage& s = *index.s_;
  std::size_t bytes = 0;
  std::size_t windows = 0;  // at most one posting per window of 6 bytes
  for (const auto& t : tokens) {
    bytes += t.symbol.size() + t.name.size() + 1;
    if (t.ca.size() >= 6) windows += t.ca.size() - 5;
  }
  s.pool.reserve(bytes);
  s.meta.reserve(tokens.size());
  s.cells.reserve(tokens.size() * kCell);
  for (auto& t : tokens) {
    append_record(s, t);
    t = tokens::Token{};  // release the copy as soon as it is stored
  }
  tokens = {};

  PageArray<std::uint64_t> postings;
  postings.assign_zero(windows);
  std::size_t count = 0;
  {
    // The id map and the postings are independent, so a second thread
    // builds the map. It first has the kernel back the postings' pages:
    // on a virtual machine the first touch of fresh memory costs more than
    // the sort, and the sort need not wait for all of it.
    std::exception_ptr helper_error;
    auto helper_work = [&s, &helper_error, pages = postings.data(),
                        page_bytes = postings.memory()] {
      try {
        detail::populate_pages(pages, page_bytes);
        rehash(s, slot_capacity(s.meta.size()));
      } catch (...) {
        helper_error = std::current_exception();
      }
    };
    std::jthread helper;
    try {
      helper = std::jthread(helper_work);
    } catch (const std::system_error&) {
      helper_work();  // no thread to be had: the same work, in turn
    }
    count = build_postings(s, postings.data());
    if (helper.joinable()) helper.join();
    if (helper_error) std::rethrow_exception(helper_error);
  }
  postings.shrink(count);
  s.postings = std::move(postings);
  s.indexed = s.meta.size();
  s.generation = next_generation();
  return index;
}

bool Index::push(tokens::Token token) {
  Storage& s = *s_;
  const std::uint64_t h = hash_address(token.ca);
  std::size_t slot = find_slot(s, token.ca, h);
  if (s.slots[slot] != 0) return false;
  if (s.meta.size() >= kMaxTokens) return false;
  const auto id = static_cast<std::uint32_t>(s.meta.size());
  append_record(s, token);
  if (s.slots.size() / 4 * 3 < s.meta.size() + 1) {
    rehash(s, s.slots.size() * 2);
  } else {
    s.slots[slot] = slot_value(h, id);
  }
  s.generation = next_generation();
  return true;
}

std::optional<std::uint32_t> Index::id_of(std::string_view address) const {
  const std::uint64_t h = hash_address(address);
  const std::uint32_t v = s_->slots[find_slot(*s_, address, h)];
  if (v == 0) return std::nullopt;
  return (v & kIdMask) - 1;
}

std::vector<std::uint32_t> Index::containing(std::string_view fragment) const {
  std::vector<std::uint32_t> out;
  containing(fragment, out);
  return out;
}

void Index::containing(std::string_view fragment,
                       std::vector<std::uint32_t>& out) const {
  out.clear();
  const Storage& s = *s_;
  const std::size_t n = fragment.size();
  if (n < 6) return;
  const std::size_t step = std::max<std::size_t>(1, (n - 6) / 3);
  const std::uint64_t* post = s.postings.data();
  // Narrowest posting range over the probed grams. Every indexed token that
  // holds the fragment holds every probed gram, so the narrowest range
  // loses nothing; once it holds at most one posting, later probes could
  // only confirm or empty it, and the substring check below decides the
  // same.
  std::size_t lo = 0;
  std::size_t hi = 0;
  bool have_range = false;
  if (!s.postings.empty()) {
    for (std::size_t pos = 0; pos + 6 <= n; pos += step) {
      const auto gram = detail::gram_of(fragment.data() + pos);
      if (!gram) {
        have_range = false;
        break;
      }
      const std::size_t b = *gram >> s.dir_shift;
      const std::uint64_t* first = post + s.dir[b];
      const std::uint64_t* last = post + s.dir[b + 1];
      const std::uint64_t key = *gram << kIdBits;
      const std::uint64_t* a = bucket_lower_bound(first, last, key);
      const std::uint64_t* e = range_end(a, last, key + (1ull << kIdBits));
      if (a == e) {
        have_range = false;
        break;
      }
      const auto a_i = static_cast<std::size_t>(a - post);
      const auto e_i = static_cast<std::size_t>(e - post);
      if (!have_range || e_i - a_i < hi - lo) {
        lo = a_i;
        hi = e_i;
        have_range = true;
      }
      if (hi - lo <= 1) break;
    }
  }
  if (have_range) {
    // A range of several candidates (a gram that many addresses share):
    // their cells are scattered, so start loading a run of them together.
    const std::size_t ahead = std::min<std::size_t>(hi - lo, 16);
    for (std::size_t i = lo; i < lo + ahead; ++i) {
      __builtin_prefetch(s.cells.data() + (post[i] & kIdMask) * kCell);
    }
    // Ids within one gram's range ascend and do not repeat.
    for (std::size_t i = lo; i < hi; ++i) {
      const auto id = static_cast<std::uint32_t>(post[i] & kIdMask);
      if (contains(ca_of(s, id), fragment)) out.push_back(id);
    }
  }
  // The tail comes after every indexed id, so the result stays ascending.
  for (std::size_t id = s.indexed; id < s.meta.size(); ++id) {
    if (contains(ca_of(s, static_cast<std::uint32_t>(id)), fragment)) {
      out.push_back(static_cast<std::uint32_t>(id));
    }
  }
}

void Index::prefetch(std::string_view fragment, int step) const {
  const Storage& s = *s_;
  if (fragment.size() < 6 || s.postings.empty()) return;
  const auto gram = detail::gram_of(fragment.data());
  if (!gram) return;
  const std::size_t b = *gram >> s.dir_shift;
  if (step == 1) {
    __builtin_prefetch(s.dir.data() + b);
    return;
  }
  prefetch_lines(s.postings.data() + s.dir[b],
                 s.postings.data() + s.dir[b + 1]);
}

TokenView Index::token(std::uint32_t id) const {
  const char* p = s_->pool.data() + s_->meta[id];
  TokenView t;
  t.ca = ca_of(*s_, id);
  t.symbol = take_field(p);
  const std::size_t end =
      id + 1u < s_->meta.size() ? s_->meta[id + 1] : s_->pool.size();
  t.name =
      std::string_view(p, static_cast<std::size_t>(s_->pool.data() + end - p));
  return t;
}

std::string_view Index::address(std::uint32_t id) const {
  return ca_of(*s_, id);
}

std::size_t Index::size() const { return s_->meta.size(); }
std::uint64_t Index::generation() const { return s_->generation; }
std::size_t Index::indexed() const { return s_->indexed; }

std::span<const std::uint64_t> Index::postings() const {
  return {s_->postings.data(), s_->postings.size()};
}

Index::MemoryUse Index::memory_use() const {
  const Storage& s = *s_;
  MemoryUse use;
  use.postings = s.postings.memory() + s.dir.memory();
  use.tokens = s.cells.memory() + s.pool.memory() + s.meta.memory() +
               s.slots.memory() + sizeof(Storage);
  for (const auto& [id, ca] : s.odd) use.tokens += sizeof(id) + ca.capacity();
  use.symbol_name_text = s.symbol_name_text;
  return use;
}

}  // namespace korvanta::index
