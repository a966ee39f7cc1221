#include "detect/find.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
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
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Appends `hit` unless a hit with the same address was found before; an
// address is reported once, by its first finding.
void push(std::vector<Finding>& findings, Hit hit) {
  for (const Finding& f : findings) {
    const Hit* h = std::get_if<Hit>(&f);
    if (h != nullptr && h->address == hit.address) return;
  }
  findings.emplace_back(std::move(hit));
}

// An unlisted address glued from pieces must look like a random key rather
// than words that happen to decode: enough digits and letters of both cases.
bool looks_random(std::string_view s) {
  std::size_t digits = 0, upper = 0, lower = 0;
  for (const char c : s) {
    digits += is_digit(c);
    upper += is_upper(c);
    lower += is_lower(c);
  }
  return digits >= 2 && upper >= 6 && lower >= 6;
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
    return find::may_be_pubkey(size, zeros_, !found_, digit_);
  }

 private:
  std::size_t zeros_ = 0;
  int digit_ = -1;
  bool found_ = false;
};

// Text glued from runs, at most an address long, kept on the stack: joins
// and extensions glue a handful of short runs for every run of a message.
class Glue {
 public:
  void clear() { size_ = 0; }
  // Appends `s`; false (and unchanged) when the text would pass 44 bytes.
  bool append(std::string_view s) {
    if (s.size() > kMaxAddress - size_) return false;
    std::memcpy(buf_.data() + size_, s.data(), s.size());
    size_ += s.size();
    return true;
  }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {buf_.data(), size_}; }

 private:
  std::array<char, kMaxAddress> buf_;
  std::size_t size_ = 0;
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

class Finder {
 public:
  Finder(std::span<const RunRef> runs, const index::Index& index,
         const FindLimits& limits)
      : runs_(runs), index_(index), limits_(limits), used_(runs.size(), 0) {}

  std::vector<Finding> run() {
    whole_addresses();
    joined_addresses();
    if (!runs_.empty() && index_.size() > 0) fragments();
    std::stable_sort(findings_.begin(), findings_.end(),
                     [](const Finding& a, const Finding& b) {
                       return offset_of(a) < offset_of(b);
                     });
    return std::move(findings_);
  }

 private:
  // Whether `address` is a listed token's address. Asked through the
  // fragment postings: almost every text that is not listed already fails on
  // its first 6-gram there, which costs less than a miss in the address map.
  bool listed(std::string_view address) {
    index_.containing(address, scratch_ids_);
    return std::any_of(
        scratch_ids_.begin(), scratch_ids_.end(),
        [&](std::uint32_t id) { return index_.token(id).ca == address; });
  }

  bool may_report_unlisted() const {
    return unlisted_ < limits_.max_unlisted_per_message;
  }

  void whole_addresses() {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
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
        used_[i] = 1;
        push(findings_,
             Hit{std::string(t), run.offset, is_listed, Layer::Full});
      } else if (t.size() > kMaxAddress) {
        for (const std::size_t width : kLongWindows) {
          for (std::size_t at = 0; at + width <= t.size(); ++at) {
            const std::string_view window = t.substr(at, width);
            if (!listed(window)) continue;
            used_[i] = 1;
            push(findings_,
                 Hit{std::string(window), run.offset + at, true, Layer::Full});
          }
        }
      }
    }
  }

  void joined_addresses() {
    prefetch_join_lookups();
    Glue glue;
    Lead lead;
    for (std::size_t s = 0; s < runs_.size(); ++s) {
      if (used_[s]) continue;
      glue.clear();
      lead.clear();
      std::size_t glued = s;    // runs s .. glued-1 are in `glue`
      std::size_t scanned = s;  // runs s .. scanned-1 went through `lead`
      std::size_t length = 0;
      bool close_gaps = true;  // every piece after the first has gap class 1
      for (std::size_t k = s;
           k < runs_.size() && k - s < limits_.max_join_pieces; ++k) {
        if (used_[k]) break;
        length += runs_[k].text.size();
        if (length > kMaxAddress) break;
        if (k == s) continue;
        close_gaps = close_gaps && runs_[k].gap == 1;
        // Glued words mostly never reach an address's length or its
        // magnitude: the text itself is glued only for a likely candidate.
        if (length < kMinAddress) continue;
        while (scanned <= k) lead.scan(runs_[scanned++].text);
        if (!lead.may_be_pubkey(length)) continue;
        while (glued <= k) glue.append(runs_[glued++].text);
        const std::string_view buffer = glue.view();
        // The index lookup comes before the full decode: only listed
        // addresses and random-looking unlisted ones need the decode, and
        // glued ordinary words are neither.
        const bool is_listed = listed(buffer);
        if (!is_listed) {
          // Few pieces may sit anywhere (two halves on two lines); many
          // pieces must be written close together.
          const bool shape_ok = k - s <= 3 || close_gaps;
          if (!shape_ok || !looks_random(buffer) || !may_report_unlisted()) {
            continue;
          }
        }
        if (!text::is_pubkey(buffer)) continue;
        if (!is_listed) ++unlisted_;
        std::fill(used_.begin() + static_cast<std::ptrdiff_t>(s),
                  used_.begin() + static_cast<std::ptrdiff_t>(k) + 1, 1);
        push(findings_, Hit{std::string(buffer), runs_[s].offset, is_listed,
                            Layer::Joined});
        break;
      }
    }
  }

  // True when one of `ids` is the token of a hit of the first two layers.
  bool names_hit(const std::vector<std::uint32_t>& ids) const {
    for (const std::uint32_t id : ids) {
      if (std::find(hit_ids_.begin(), hit_ids_.end(), id) != hit_ids_.end()) {
        return true;
      }
    }
    return false;
  }

  // The same walk as joined_addresses, up to its index lookups: every
  // candidate glued from start s begins with the same six characters, so
  // one hint per start covers the first probe of each of them.
  void prefetch_join_lookups() {
    Lead lead;
    for (std::size_t s = 0; s < runs_.size(); ++s) {
      if (used_[s]) continue;
      lead.clear();
      std::size_t scanned = s;
      std::size_t length = 0;
      for (std::size_t k = s;
           k < runs_.size() && k - s < limits_.max_join_pieces; ++k) {
        if (used_[k]) break;
        length += runs_[k].text.size();
        if (length > kMaxAddress) break;
        if (k == s || length < kMinAddress) continue;
        while (scanned <= k) lead.scan(runs_[scanned++].text);
        if (!lead.may_be_pubkey(length)) continue;
        add_head(s);
        break;
      }
    }
    prefetch_heads();
  }

  // Queues the first six characters of the text glued from run `s` on
  // (which must be that long) for a prefetch.
  void add_head(std::size_t s) {
    std::array<char, 6>& head = heads_[head_count_];
    std::size_t have = 0;
    for (std::size_t k = s; k < runs_.size() && have < head.size(); ++k) {
      const std::string_view piece = runs_[k].text;
      for (std::size_t j = 0; j < piece.size() && have < head.size(); ++j) {
        head[have++] = piece[j];
      }
    }
    if (++head_count_ == heads_.size()) prefetch_heads();
  }

  // Sixteen lookups in flight at once are plenty, and the batch lives on the
  // stack.
  void prefetch_heads() {
    for (int step = 1; step <= 2; ++step) {
      for (std::size_t i = 0; i < head_count_; ++i) {
        index_.prefetch(std::string_view(heads_[i].data(), heads_[i].size()),
                        step);
      }
    }
    head_count_ = 0;
  }

  // The first lookups of the loop below, one or two per run, mostly of text
  // that no token holds: each costs a few cache misses in a large index,
  // which overlap when they are all requested first.
  void prefetch_fragment_lookups() {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (used_[i]) continue;
      const std::string_view t = runs_[i].text;
      if (worth_direct_lookup(t, limits_)) add_head(i);
      if (t.size() > kMaxAddress) continue;
      std::size_t length = t.size();
      for (std::size_t k = i + 1;
           k < runs_.size() && k - i < limits_.max_join_pieces; ++k) {
        if (used_[k] || runs_[k].gap != 1) break;
        length += runs_[k].text.size();
        if (length > kMaxAddress) break;
        if (length >= limits_.min_fragment_join_len && length >= 6) {
          add_head(i);
          break;
        }
      }
    }
    prefetch_heads();
  }

  void fragments() {
    for (const Finding& f : findings_) {
      const Hit& hit = std::get<Hit>(f);  // only hits so far
      if (!hit.in_token_list) continue;
      if (const auto id = index_.id_of(hit.address)) hit_ids_.push_back(*id);
    }

    prefetch_fragment_lookups();

    std::vector<Group> groups;
    std::vector<std::uint32_t> ids;
    Glue glue;
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      if (used_[i]) continue;
      const std::string_view t = runs_[i].text;
      const std::uint64_t offset = runs_[i].offset;
      if (worth_direct_lookup(t, limits_)) {
        index_.containing(t, ids);
        if (!ids.empty() && !names_hit(ids)) groups.push_back({ids, offset});
      }
      // Pieces written close together may only together be long enough.
      // (A run longer than an address can only grow longer: no extension.)
      glue.clear();
      if (!glue.append(t)) continue;
      for (std::size_t k = i + 1;
           k < runs_.size() && k - i < limits_.max_join_pieces; ++k) {
        if (used_[k] || runs_[k].gap != 1) break;
        if (!glue.append(runs_[k].text)) break;  // longer than an address
        if (glue.size() < limits_.min_fragment_join_len) continue;
        index_.containing(glue.view(), ids);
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
        push(findings_, Hit{std::string(index_.token(id).ca), g.offset, true,
                            Layer::Fragment});
        continue;
      }
      Ambiguous amb;
      amb.offset = g.offset;
      amb.candidates.reserve(g.ids.size());
      for (const std::uint32_t id : g.ids) {
        amb.candidates.emplace_back(index_.token(id).ca);
      }
      findings_.emplace_back(std::move(amb));
    }
  }

  std::span<const RunRef> runs_;
  const index::Index& index_;
  const FindLimits& limits_;
  std::vector<char> used_;
  std::size_t unlisted_ = 0;  // shared by the whole and joined layers
  std::vector<std::uint32_t> hit_ids_;
  std::vector<std::uint32_t> scratch_ids_;
  std::array<std::array<char, 6>, 16> heads_;
  std::size_t head_count_ = 0;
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
                          const index::Index& index, const FindLimits& limits) {
  return Finder(runs, index, limits).run();
}

std::vector<Finding> find(std::span<const text::Run> runs,
                          const index::Index& index, const FindLimits& limits) {
  std::vector<RunRef> refs;
  refs.reserve(runs.size());
  for (const text::Run& r : runs) refs.push_back({r.text, r.offset, r.gap});
  return find(std::span<const RunRef>(refs), index, limits);
}

}  // namespace korvanta::find
