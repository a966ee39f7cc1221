#include "detect/find.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace korvanta::find {
namespace {

constexpr std::size_t kMinAddress = 32;
constexpr std::size_t kMaxAddress = 44;
// Runs longer than an address are searched for listed addresses of these
// lengths only: a listed address glued to surrounding Base58 text.
constexpr std::size_t kLongWindows[] = {44, 43};
constexpr std::size_t kMinFragment = 6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Appends `hit` unless a hit with the same address was found before; an
// address is reported once, by its first finding.
void push(std::vector<Finding>& findings, Hit hit) {
  for (const Finding& f : findings) {
    const Hit* h = std::get_if<Hit>(&f);
    if (h != nullptr && h->address == hit.address) return;
  }
  findings.emplace_back(std::move(hit));
}

// Digits, capitals and small letters of a text, packed into one number (21
// bits each) so that counts of glued runs are sums and differences.
constexpr std::array<std::uint64_t, 256> kKinds = [] {
  std::array<std::uint64_t, 256> t{};
  for (char c = '0'; c <= '9'; ++c) t[static_cast<unsigned char>(c)] = 1;
  for (char c = 'A'; c <= 'Z'; ++c) {
    t[static_cast<unsigned char>(c)] = std::uint64_t{1} << 21;
  }
  for (char c = 'a'; c <= 'z'; ++c) {
    t[static_cast<unsigned char>(c)] = std::uint64_t{1} << 42;
  }
  return t;
}();

// An unlisted address glued from pieces must look like a random key rather
// than words that happen to decode: enough digits and letters of both cases.
bool looks_random(std::uint64_t kinds) {
  constexpr std::uint64_t kMask = (std::uint64_t{1} << 21) - 1;
  return (kinds & kMask) >= 2 && ((kinds >> 21) & kMask) >= 6 &&
         ((kinds >> 42) & kMask) >= 6;
}

// Short runs that read like ordinary words ("market", "Token") are not worth
// a fragment lookup; a digit or an inner capital marks a likely key piece.
bool worth_direct_lookup(std::string_view t, const FindLimits& limits) {
  if (t.size() < kMinFragment) return false;
  if (t.size() >= limits.short_fragment_len) return true;
  if (std::any_of(t.begin(), t.end(), is_digit)) return true;
  return std::any_of(t.begin() + 1, t.end(), is_upper);
}

// A cheap, exact pre-test for text::is_pubkey on Base58 text: false only when
// the magnitude alone (length, leading '1's, first digit) rules out a 32-byte
// value. Glued words of 32 to 42 characters are far too small, so joins of
// ordinary text mostly skip the full decode. Borderline cases say true.
bool may_be_pubkey(std::size_t size, std::size_t zeros, bool all_ones,
                   int first_digit) {
  if (size < kMinAddress || size > kMaxAddress) return false;
  if (all_ones) return true;  // all zero bytes: the decoder decides
  if (zeros >= kMinAddress) return false;  // already 32 zero bytes, then more
  // The rest, m digits with first digit d >= 1, has a value in
  // [d * 58^(m-1), (d+1) * 58^(m-1)) and must take exactly 32 - zeros bytes.
  static const std::array<double, 59> kLog2 = [] {
    std::array<double, 59> t{};
    for (std::size_t i = 1; i < t.size(); ++i) {
      t[i] = std::log2(static_cast<double>(i));
    }
    return t;
  }();
  static const double kLog2Base = std::log2(58.0);
  const std::size_t m = size - zeros;
  const int d = first_digit;
  if (d < 1) return true;  // not Base58: let the decoder say no
  const double scale = static_cast<double>(m - 1) * kLog2Base;
  const double lo = kLog2[static_cast<std::size_t>(d)] + scale;
  const double hi = kLog2[static_cast<std::size_t>(d) + 1] + scale;
  const double bits = 8.0 * static_cast<double>(kMinAddress - zeros);
  constexpr double kMargin = 1e-6;  // far above the rounding error
  return hi > bits - 8.0 - kMargin && lo < bits + kMargin;
}

// may_be_pubkey for every (leading '1's, first digit), as a bit per size
// 32..44: bit (size - 32). Filled once from may_be_pubkey itself, so the
// join loop asks a table and decides exactly as the formula does.
struct MagnitudeTable {
  std::array<std::array<std::uint16_t, 58>, kMaxAddress + 1> sizes{};
  MagnitudeTable() {
    for (std::size_t zeros = 0; zeros <= kMaxAddress; ++zeros) {
      for (int d = 0; d < 58; ++d) {
        std::uint16_t bits = 0;
        for (std::size_t size = kMinAddress; size <= kMaxAddress; ++size) {
          if (size > zeros && may_be_pubkey(size, zeros, false, d)) {
            bits |= static_cast<std::uint16_t>(1u << (size - kMinAddress));
          }
        }
        sizes[zeros][static_cast<std::size_t>(d)] = bits;
      }
    }
  }
};
const MagnitudeTable kMagnitudes;

// The leading '1's of text glued from runs and the value of the character
// after them, read a piece at a time as the text grows.
class Lead {
 public:
  void clear() {
    zeros_ = 0;
    digit_ = -1;
    found_ = false;
  }
  void scan(std::string_view piece) {
    if (found_) return;
    for (const char c : piece) {
      if (c != '1') {
        digit_ = text::kBase58Values[static_cast<unsigned char>(c)];
        found_ = true;
        return;
      }
      ++zeros_;
    }
  }
  // may_be_pubkey for the text scanned so far, `size` bytes long.
  bool may_be_pubkey(std::size_t size) const {
    if (size < kMinAddress || size > kMaxAddress) return false;
    if (!found_) return true;  // all '1's: the decoder decides
    // Runs hold Base58 only, so the digit is a value; text that still
    // starts with something else gets the formula's own answer.
    if (digit_ < 0) return find::may_be_pubkey(size, zeros_, false, digit_);
    return (kMagnitudes.sizes[zeros_][static_cast<std::size_t>(digit_)] >>
            (size - kMinAddress)) &
           1u;
  }

 private:
  std::size_t zeros_ = 0;
  int digit_ = -1;
  bool found_ = false;
};

struct Group {
  std::vector<std::uint32_t> ids;  // ascending
  std::uint64_t offset;
};

bool shares_id(const std::vector<std::uint32_t>& a,
               const std::vector<std::uint32_t>& b) {
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i == *j) return true;
    if (*i < *j) {
      ++i;
    } else {
      ++j;
    }
  }
  return false;
}

// Length of the probes that settle most lookups at once. One 6-gram alone
// may be shared by many listed addresses (a common vanity suffix) and would
// then cost a substring check for each; with two grams the index takes the
// narrower range.
constexpr std::size_t kProbe = 7;

// Working buffers of one call, kept per thread so that a message costs no
// allocations for them.
struct Scratch {
  std::vector<char> used;
  std::string text;                 // every run's text, glued in order
  std::vector<std::size_t> start;   // run i is text[start[i], start[i + 1])
  std::vector<std::size_t> probes;  // probe positions in `text`
  std::vector<std::size_t> absent;  // positions of probes nothing holds
  std::vector<std::size_t> next_absent;  // first of them from run i on
  std::vector<std::uint64_t> kinds;      // packed counts of runs before i
  std::vector<std::size_t> next_used;    // first used run at or after i
  std::vector<std::size_t> reach;  // first run that makes a join from i long
  std::vector<std::size_t> wide_gaps;  // runs before i with gap class != 1
  std::vector<std::uint32_t> hit_ids;
  std::vector<std::uint32_t> ids;
};

Scratch& thread_scratch() {
  thread_local Scratch scratch;
  return scratch;
}

// What the index said about probes, kept across calls: a chat's history
// runs come back with every message, and with them the same probes. An
// entry holds the probe's bytes, whether a token holds it, and the epoch it
// was written in; a newer probe at the same place replaces an older one.
// Only entries of the current epoch count, and each epoch belongs to one
// state of one index (its generation), so a kept answer is the index's
// answer.
//
// The table is large because each message brings the probes of several
// history messages of many chats: at a few thousand entries most of them
// were pushed out before their chat spoke again, and every lost answer is
// a lookup that misses the cache twice. A new generation starts a new
// epoch instead of clearing the table, so an index that changes often does
// not pay for wiping it every time.
class ProbeCache {
 public:
  enum class Answer : std::uint8_t { kUnknown, kAbsent, kPresent };
  static_assert(kProbe <= 7, "a probe's bytes fit one entry");

  void use_for(const index::Index& index) {
    if (entries_.empty()) entries_.assign(std::size_t{1} << kBits, 0);
    if (index.generation() == generation_) return;
    generation_ = index.generation();
    if (++epoch_ > kMaxEpoch) {
      std::fill(entries_.begin(), entries_.end(), 0);
      epoch_ = 1;
    }
  }
  Answer get(std::string_view probe) const {
    const std::uint64_t key = key_of(probe);
    const std::uint64_t e = entries_[slot_of(key)];
    if ((e & ~kPresentBit) != key) return Answer::kUnknown;
    return (e & kPresentBit) != 0 ? Answer::kPresent : Answer::kAbsent;
  }
  void put(std::string_view probe, bool present) {
    const std::uint64_t key = key_of(probe);
    entries_[slot_of(key)] = key | (present ? kPresentBit : 0);
  }

 private:
  static constexpr std::size_t kBits = 15;
  // The epoch sits in bits 56..62, above a probe's seven bytes; 0 is never
  // current, so an empty entry matches nothing.
  static constexpr int kEpochShift = 56;
  static constexpr std::uint64_t kMaxEpoch = 127;
  static constexpr std::uint64_t kPresentBit = std::uint64_t{1} << 63;
  std::uint64_t key_of(std::string_view probe) const {
    std::uint64_t k = 0;
    std::memcpy(&k, probe.data(), kProbe);
    return k | (epoch_ << kEpochShift);
  }
  // The probe's bytes only, so one probe keeps its slot across epochs.
  static std::size_t slot_of(std::uint64_t key) {
    const std::uint64_t bytes = key & ((std::uint64_t{1} << kEpochShift) - 1);
    return static_cast<std::size_t>((bytes * 0x9E3779B97F4A7C15ull) >>
                                    (64 - kBits));
  }

  std::uint64_t generation_ = 0;  // no index has generation 0
  std::uint64_t epoch_ = 0;
  std::vector<std::uint64_t> entries_;  // allocated by the first use
};

ProbeCache& thread_probe_cache() {
  thread_local ProbeCache cache;
  return cache;
}

class Finder {
 public:
  Finder(std::span<const RunRef> runs, const index::Index& index,
         const FindLimits& limits, std::size_t settled)
      : runs_(runs),
        index_(index),
        limits_(limits),
        s_(thread_scratch()),
        settled_(settled) {
    const std::size_t n = runs.size();
    s_.used.assign(n, 0);
    s_.start.resize(n + 1);
    s_.kinds.resize(n + 1);
    std::size_t total = 0;
    for (std::size_t i = 0; i < n; ++i) {
      s_.start[i] = total;
      total += runs[i].text.size();
    }
    s_.start[n] = total;
    // One pass copies the runs (mostly a few bytes each, where a copy call
    // per run costs more than the bytes) and counts their characters.
    s_.text.resize(total);
    char* out = s_.text.data();
    s_.kinds[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view t = runs[i].text;
      // Only runs that fit in a join are counted; the fields of a sum over
      // a join cannot overflow, and wrapping totals cancel in differences.
      std::uint64_t kinds = 0;
      if (t.size() <= kMaxAddress) {
        for (const char c : t) {
          *out++ = c;
          kinds += kKinds[static_cast<unsigned char>(c)];
        }
      } else {
        std::memcpy(out, t.data(), t.size());
        out += t.size();
      }
      s_.kinds[i + 1] = s_.kinds[i] + kinds;
    }
    s_.probes.clear();
    s_.absent.clear();
    s_.hit_ids.clear();
    s_.wide_gaps.resize(n + 1);
    s_.wide_gaps[0] = 0;
    for (std::size_t i = 0; i < n; ++i) {
      s_.wide_gaps[i + 1] = s_.wide_gaps[i] + (runs[i].gap != 1);
    }
  }

  std::vector<Finding> run() {
    whole_addresses();
    prepare_joins();
    if (!runs_.empty() && index_.size() > 0) probe();
    index_absent_probes();
    joined_addresses();
    if (!runs_.empty() && index_.size() > 0) fragments();
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const Finding& a, const Finding& b) {
                       return offset_of(a) < offset_of(b);
                     });
    // A large page would otherwise keep its buffers for the thread's life.
    constexpr std::size_t kKeepBytes = 64 * 1024;
    if (s_.text.capacity() > kKeepBytes) s_ = Scratch{};
    return std::move(findings_);
  }

 private:
  std::size_t size_of(std::size_t i) const {
    return s_.start[i + 1] - s_.start[i];
  }
  // The text of runs s..k glued together.
  std::string_view glued(std::size_t s, std::size_t k) const {
    return std::string_view(s_.text).substr(s_.start[s],
                                            s_.start[k + 1] - s_.start[s]);
  }

  // Whether `address` is a listed token's address. Asked through the
  // fragment postings: almost every text that is not listed already fails on
  // its first 6-gram there, which costs less than a miss in the address map.
  bool listed(std::string_view address) {
    index_.containing(address, s_.ids);
    return std::any_of(s_.ids.begin(), s_.ids.end(), [&](std::uint32_t id) {
      return index_.address(id) == address;
    });
  }

  // True when the glued text from run i's start to byte `to` holds a probe
  // that no token contains: then no token contains the text either.
  bool surely_absent(std::size_t i, std::size_t to) const {
    return s_.next_absent[i] + kProbe <= to;
  }

  // The used runs as the whole-address layer left them, and how far a join
  // must reach to be an address long. Joins mark only runs from their own
  // start on, so later starts may still rely on both.
  void prepare_joins() {
    const std::size_t n = runs_.size();
    s_.next_used.resize(n + 1);
    s_.next_used[n] = n;
    for (std::size_t i = n; i-- > 0;) {
      s_.next_used[i] = s_.used[i] ? i : s_.next_used[i + 1];
    }
    s_.reach.resize(n);
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i) {
      k = std::max(k, i + 1);
      while (k < n && s_.start[k + 1] - s_.start[i] < kMinAddress) ++k;
      s_.reach[i] = k;
    }
  }

  // The runs that a join from unused run s may take as its last piece with
  // the glued text at least an address long: [first, end).
  std::pair<std::size_t, std::size_t> join_ends(std::size_t s) const {
    const std::size_t n = runs_.size();
    const std::size_t end = std::min(
        {s_.next_used[s + 1], s + std::min(limits_.max_join_pieces, n), n});
    return {std::min(s_.reach[s], end), end};
  }

  // `containing` of the glued text from run i's start to byte `to`, skipped
  // when a probe already showed that nothing contains it.
  void containing(std::size_t i, std::size_t to,
                  std::vector<std::uint32_t>& out) {
    if (surely_absent(i, to)) {
      out.clear();
      return;
    }
    const std::size_t from = s_.start[i];
    index_.containing(std::string_view(s_.text).substr(from, to - from), out);
  }

  bool may_report_unlisted() const {
    return unlisted_ < limits_.max_unlisted_per_message;
  }

  void whole_addresses() {
    // A message holds few address-long runs, but each lookup misses the
    // cache: start them all first.
    for (int step = 1; step <= 2; ++step) {
      for (const RunRef& run : runs_.subspan(settled_)) {
        if (run.text.size() >= kMinAddress && run.text.size() <= kMaxAddress) {
          index_.prefetch(run.text, step);
        }
      }
    }
    // A settled run holds no whole address: it would have been found.
    for (std::size_t i = settled_; i < runs_.size(); ++i) {
      const RunRef& run = runs_[i];
      const std::string_view t = run.text;
      if (t.size() >= kMinAddress && t.size() <= kMaxAddress) {
        if (!text::is_pubkey(t)) continue;
        const bool is_listed = listed(t);
        if (!is_listed) {
          if (!may_report_unlisted()) continue;
          // Counted even when push drops a repeat: the limit is on what a
          // message tries to report, so a spammed address cannot hide others.
          ++unlisted_;
        }
        s_.used[i] = 1;
        push(findings_,
             Hit{std::string(t), run.offset, is_listed, Layer::Full});
      } else if (t.size() > kMaxAddress) {
        for (const std::size_t width : kLongWindows) {
          for (std::size_t at = 0; at + width <= t.size(); ++at) {
            const std::string_view window = t.substr(at, width);
            if (!listed(window)) continue;
            s_.used[i] = 1;
            push(findings_,
                 Hit{std::string(window), run.offset + at, true, Layer::Full});
          }
        }
      }
    }
  }

  // The shortest join candidate from start s (runs s..k, k > s), or n when
  // there is none; every longer candidate from s contains it.
  std::size_t first_join_candidate(std::size_t s) const {
    const auto [first, end] = join_ends(s);
    Lead lead;
    std::size_t scanned = s;
    for (std::size_t k = first; k < end; ++k) {
      const std::size_t length = s_.start[k + 1] - s_.start[s];
      if (length > kMaxAddress) break;
      while (scanned <= k) lead.scan(runs_[scanned++].text);
      if (lead.may_be_pubkey(length)) return k;
    }
    return runs_.size();
  }

  // The first extension lookup from run i (runs i..k), or n when the
  // extension makes none.
  std::size_t first_extension_lookup(std::size_t i) const {
    const std::size_t n = runs_.size();
    if (size_of(i) > kMaxAddress) return n;
    for (std::size_t k = i + 1; k < n && k - i < limits_.max_join_pieces; ++k) {
      if (s_.used[k] || runs_[k].gap != 1) break;
      const std::size_t length = s_.start[k + 1] - s_.start[i];
      if (length > kMaxAddress) break;
      if (length >= limits_.min_fragment_join_len) return k;
    }
    return n;
  }

  // Nearly every lookup of a message is of text that no token holds, and
  // the lookups of neighbouring runs overlap. So before the join and
  // fragment layers, a few short probes are placed so that each lookup they
  // will make (as far as can be told before the joins) holds at least one
  // of them, all probes are looked up together, and a lookup that holds a
  // probe with no token is known to be empty without asking the index.
  // Probes are only ever evidence of absence, so results cannot change; a
  // lookup that no absent probe covers is made as before.
  void probe() {
    const std::size_t n = runs_.size();
    // Each lookup is a span [lo, hi) of the glued text; a probe at p covers
    // it when lo <= p and p + kProbe <= hi. Spans come in ascending lo, so
    // the fewest probes that cover them all are found greedily: a probe
    // goes at the smallest last position of the spans still open, once a
    // span starts after it.
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    std::size_t open_until = kNone;  // smallest last position still open
    const auto add_span = [&](std::size_t lo, std::size_t hi) {
      if (hi - lo < kProbe) return;
      if (open_until != kNone && lo > open_until) {
        s_.probes.push_back(open_until);
        open_until = kNone;
      }
      open_until = std::min(open_until, hi - kProbe);
    };
    for (std::size_t i = 0; i < n; ++i) {
      if (s_.used[i]) continue;
      // The lookups from one run all start where it starts, so the shortest
      // lies inside the others and one probe in it covers them all.
      const std::size_t lo = s_.start[i];
      std::size_t hi = kNone;
      if (size_of(i) >= kProbe && worth_direct_lookup(runs_[i].text, limits_)) {
        hi = s_.start[i + 1];
      } else {
        if (const std::size_t k = first_extension_lookup(i);
            k < n && s_.start[k + 1] - lo >= kProbe) {
          hi = s_.start[k + 1];
        }
        if (hi == kNone || hi - lo > kMinAddress) {
          if (const std::size_t k = first_join_candidate(i); k < n) {
            hi = std::min(hi, s_.start[k + 1]);
          }
        }
      }
      if (hi != kNone) add_span(lo, hi);
    }
    if (open_until != kNone) s_.probes.push_back(open_until);
    if (s_.probes.empty()) return;

    // Probes seen before under this index state are answered from the
    // cache; the cache misses of the rest overlap when all are requested
    // first. Absent probes stay in text order.
    ProbeCache& cache = thread_probe_cache();
    cache.use_for(index_);
    const std::string_view text = s_.text;
    constexpr std::size_t kBatch = 64;
    std::array<ProbeCache::Answer, kBatch> answers;
    for (std::size_t b = 0; b < s_.probes.size(); b += kBatch) {
      const std::size_t e = std::min(s_.probes.size(), b + kBatch);
      bool any_unknown = false;
      for (std::size_t j = b; j < e; ++j) {
        answers[j - b] = cache.get(text.substr(s_.probes[j], kProbe));
        any_unknown |= answers[j - b] == ProbeCache::Answer::kUnknown;
      }
      for (int step = 1; any_unknown && step <= 2; ++step) {
        for (std::size_t j = b; j < e; ++j) {
          if (answers[j - b] != ProbeCache::Answer::kUnknown) continue;
          index_.prefetch(text.substr(s_.probes[j], kProbe), step);
        }
      }
      for (std::size_t j = b; j < e; ++j) {
        const std::string_view p = text.substr(s_.probes[j], kProbe);
        bool absent = answers[j - b] == ProbeCache::Answer::kAbsent;
        if (answers[j - b] == ProbeCache::Answer::kUnknown) {
          index_.containing(p, s_.ids);
          absent = s_.ids.empty();
          cache.put(p, !absent);
        }
        if (absent) s_.absent.push_back(s_.probes[j]);
      }
    }
  }

  // For each run, the first absent probe at or after its start.
  void index_absent_probes() {
    constexpr std::size_t kFar = std::numeric_limits<std::size_t>::max() / 2;
    const std::size_t n = runs_.size();
    s_.next_absent.resize(n);
    std::size_t j = 0;
    for (std::size_t i = 0; i < n; ++i) {
      while (j < s_.absent.size() && s_.absent[j] < s_.start[i]) ++j;
      s_.next_absent[i] = j < s_.absent.size() ? s_.absent[j] : kFar;
    }
  }

  void joined_addresses() {
    const std::size_t n = runs_.size();
    Lead lead;
    for (std::size_t s = 0; s < n; ++s) {
      if (s_.used[s]) continue;
      lead.clear();
      std::size_t scanned = s;  // runs s .. scanned-1 went through `lead`
      // Glued words mostly never reach an address's length or its
      // magnitude: only the pieces that end a long enough text are looked
      // at, and only a likely candidate further. Joins of settled runs
      // alone were tried before.
      const auto [first, end] = join_ends(s);
      for (std::size_t k = std::max(first, settled_); k < end; ++k) {
        const std::size_t length = s_.start[k + 1] - s_.start[s];
        if (length > kMaxAddress) break;
        while (scanned <= k) lead.scan(runs_[scanned++].text);
        if (!lead.may_be_pubkey(length)) continue;
        const std::string_view buffer = glued(s, k);
        // The index lookup comes before the full decode: only listed
        // addresses and random-looking unlisted ones need the decode, and
        // glued ordinary words are neither.
        const bool is_listed =
            !surely_absent(s, s_.start[k + 1]) && listed(buffer);
        if (!is_listed) {
          // Few pieces may sit anywhere (two halves on two lines); many
          // pieces must be written close together.
          const bool close_gaps = s_.wide_gaps[k + 1] == s_.wide_gaps[s + 1];
          const bool shape_ok = k - s <= 3 || close_gaps;
          if (!shape_ok || !looks_random(s_.kinds[k + 1] - s_.kinds[s]) ||
              !may_report_unlisted()) {
            continue;
          }
        }
        if (!text::is_pubkey(buffer)) continue;
        if (!is_listed) ++unlisted_;
        std::fill(s_.used.begin() + static_cast<std::ptrdiff_t>(s),
                  s_.used.begin() + static_cast<std::ptrdiff_t>(k) + 1, 1);
        push(findings_, Hit{std::string(buffer), runs_[s].offset, is_listed,
                            Layer::Joined});
        break;
      }
    }
  }

  // True when one of `ids` is the token of a hit of the first two layers.
  bool names_hit(const std::vector<std::uint32_t>& ids) const {
    for (const std::uint32_t id : ids) {
      if (std::find(s_.hit_ids.begin(), s_.hit_ids.end(), id) !=
          s_.hit_ids.end()) {
        return true;
      }
    }
    return false;
  }

  void fragments() {
    for (const Finding& f : findings_) {
      const Hit& hit = std::get<Hit>(f);  // only hits so far
      if (!hit.in_token_list) continue;
      if (const auto id = index_.id_of(hit.address)) s_.hit_ids.push_back(*id);
    }

    const std::size_t n = runs_.size();
    std::vector<Group> groups;
    std::vector<std::uint32_t>& ids = s_.ids;
    for (std::size_t i = 0; i < n; ++i) {
      if (s_.used[i]) continue;
      const std::string_view t = runs_[i].text;
      const std::uint64_t offset = runs_[i].offset;
      const std::size_t from = s_.start[i];
      // A lookup within the settled runs found no token before.
      if (i >= settled_ && worth_direct_lookup(t, limits_)) {
        containing(i, s_.start[i + 1], ids);
        if (!ids.empty() && !names_hit(ids)) groups.push_back({ids, offset});
      }
      // Pieces written close together may only together be long enough.
      // (A run longer than an address can only grow longer: no extension.)
      if (t.size() > kMaxAddress) continue;
      for (std::size_t k = i + 1; k < n && k - i < limits_.max_join_pieces;
           ++k) {
        if (s_.used[k] || runs_[k].gap != 1) break;
        const std::size_t to = s_.start[k + 1];
        if (to - from > kMaxAddress) break;  // longer than an address
        if (to - from < limits_.min_fragment_join_len) continue;
        if (k < settled_) break;  // empty, and so is every longer one
        containing(i, to, ids);
        if (ids.empty()) break;
        if (names_hit(ids)) continue;
        groups.push_back({ids, offset});
      }
    }

    std::stable_sort(
        groups.begin(), groups.end(),
        [](const Group& a, const Group& b) { return a.offset < b.offset; });

    // Pieces that fit a common token narrow each other down to it.
    std::vector<Group> merged;
    for (Group& g : groups) {
      auto m = std::find_if(merged.begin(), merged.end(), [&](const Group& x) {
        return shares_id(x.ids, g.ids);
      });
      if (m == merged.end()) {
        merged.push_back(std::move(g));
        continue;
      }
      std::erase_if(m->ids, [&](std::uint32_t id) {
        return !std::binary_search(g.ids.begin(), g.ids.end(), id);
      });
      m->offset = std::min(m->offset, g.offset);
    }

    for (const Group& g : merged) {
      if (g.ids.size() == 1 || limits_.pick_newest) {
        const std::uint32_t id = g.ids.back();  // ids ascend: the newest
        push(findings_, Hit{std::string(index_.address(id)), g.offset, true,
                            Layer::Fragment});
        continue;
      }
      Ambiguous amb;
      amb.offset = g.offset;
      amb.candidates.reserve(g.ids.size());
      for (const std::uint32_t id : g.ids) {
        amb.candidates.emplace_back(index_.address(id));
      }
      findings_.emplace_back(std::move(amb));
    }
  }

  std::span<const RunRef> runs_;
  const index::Index& index_;
  const FindLimits& limits_;
  Scratch& s_;
  const std::size_t settled_;  // leading runs searched before, with nothing
  std::size_t unlisted_ = 0;   // shared by the whole and joined layers
  std::vector<Finding> findings_;
};

}  // namespace

std::string_view layer_name(Layer layer) {
  switch (layer) {
    case Layer::Full:
      return "Full";
    case Layer::Joined:
      return "Joined";
    case Layer::Fragment:
      return "Fragment";
  }
  return "Full";
}

std::uint64_t offset_of(const Finding& finding) {
  return std::visit([](const auto& f) { return f.offset; }, finding);
}

std::vector<Finding> find(std::span<const RunRef> runs,
                          const index::Index& index, const FindLimits& limits,
                          std::size_t settled) {
  settled = std::min(settled, runs.size());
  // Settled runs from which nothing reaches past the settled ones are left
  // out: an address, a join and a fragment extension are at most an
  // address long.
  std::size_t first = settled;
  std::size_t reach = 0;
  while (first > 0 && reach + runs[first - 1].text.size() < kMaxAddress) {
    reach += runs[first - 1].text.size();
    --first;
  }
  return Finder(runs.subspan(first), index, limits, settled - first).run();
}

std::vector<Finding> find(std::span<const text::Run> runs,
                          const index::Index& index, const FindLimits& limits) {
  std::vector<RunRef> refs;
  refs.reserve(runs.size());
  for (const text::Run& r : runs) refs.push_back({r.text, r.offset, r.gap});
  return find(std::span<const RunRef>(refs), index, limits);
}

}  // namespace korvanta::find
