#include "detect/rules.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "detect/lower_table_internal.h"
#include "detect/text.h"

namespace korvanta::rules {
namespace {

// Seven quote characters, as one bracket expression: " ' “ ” ‘ ’ `
#define KORVANTA_Q "[\"'\xE2\x80\x9C\xE2\x80\x9D\xE2\x80\x98\xE2\x80\x99`]"

constexpr std::string_view kOrdinalPattern =
    "(?i)\\b(?:buy|ape|take|only|use)\\s+(?:the\\s+|only\\s+the\\s+)?"
    "(1st|2nd|3rd|[4-9]th|first|second|third|fourth|fifth|last)\\b"
    "|\\bthe\\s+(1st|2nd|3rd|[4-9]th|first|second|third|fourth|fifth|last)"
    "\\s+(?:one|ca|contract|address)\\b";

// The apostrophe of the third alternative is U+2019.
constexpr std::string_view kWarningPattern =
    "(?i)\\b(?:do\\s*not|don'?t|don\xE2\x80\x99t|dont|dnt|never)\\s+"
    "(?:buy|ape|touch)\\b|\\bavoid\\s+(?:this|it|that)\\b";

constexpr std::string_view kRiddlePattern =
    "(?i)\\b(?:remove|delete|without|minus|drop|ignore|take\\s+out|cut)\\s+"
    "(?:the\\s+(?:word\\s+)?)?" KORVANTA_Q "?([A-Za-z0-9$]{2,24})" KORVANTA_Q
    "?|\\breplace\\s+" KORVANTA_Q "?([A-Za-z0-9$]{1,24})" KORVANTA_Q
    "?\\s+(?:with|by|for)\\s+" KORVANTA_Q "?([A-Za-z0-9$]{1,24})";

#undef KORVANTA_Q

// The length of the longest all-ASCII start of `s`. Messages are mostly
// ASCII: eight bytes at a time until the first word that is not.
std::size_t ascii_prefix(std::string_view s) {
  std::size_t i = 0;
  while (i + 8 <= s.size()) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

bool is_ascii(std::string_view s) { return ascii_prefix(s) == s.size(); }

// Decodes the code point at `i` of valid UTF-8 text; advances `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const text::CodePoint cp = text::decode_utf8(s, i);
  i += cp.size;
  return cp.value;
}

char32_t simple_lower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* end = std::end(detail::kLowerRanges);
  const auto* it = std::upper_bound(
      std::begin(detail::kLowerRanges), end, cp,
      [](char32_t c, const detail::LowerRange& r) { return c < r.first; });
  if (it == std::begin(detail::kLowerRanges)) return cp;
  const auto& r = *std::prev(it);
  if (cp > r.last || (cp - r.first) % r.stride != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + r.delta);
}

// Full lower-casing of valid UTF-8 text.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    if (cp == 0x130) {
      out += "i\xCC\x87";  // "i" + U+0307 COMBINING DOT ABOVE
    } else {
      text::append_utf8(out, simple_lower(cp));
    }
  }
  return out;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

// Byte position of the first ASCII-case-insensitive occurrence of `needle`.
// ASCII folding keeps byte lengths, so the position is valid in `hay` itself.
std::size_t find_ascii_caseless(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return std::string_view::npos;
  for (std::size_t p = 0; p + needle.size() <= hay.size(); ++p) {
    std::size_t k = 0;
    while (k < needle.size() &&
           ascii_lower(hay[p + k]) == ascii_lower(needle[k])) {
      ++k;
    }
    if (k == needle.size()) return p;
  }
  return std::string_view::npos;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos;
       pos = hit + from.size()) {
    out.append(s, pos, hit - pos);
    out.append(to);
  }
  out.append(s, pos, std::string::npos);
  s = std::move(out);
}

struct Operation {
  std::string from;
  std::string to;  // empty for a removal
};

// How much longer than it was a word may grow while it is rewritten. An
// address is at most 44 characters, so a word that grew further was no
// disguised address; without a bound, a few "replace a with aaaa..." lines
// multiply one word's length with every instruction and a message of a few
// hundred bytes asks for gigabytes.
constexpr std::size_t kMaxGrowth = 1024;

std::string rewrite_word(std::string_view word,
                         const std::vector<Operation>& ops) {
  std::string copy(word);
  for (const Operation& op : ops) {
    if (op.from.empty()) continue;
    if (copy.find(op.from) != std::string::npos) {
      replace_all(copy, op.from, op.to);
    } else if (const std::size_t at = find_ascii_caseless(copy, op.from);
               at != std::string::npos) {
      copy.replace(at, op.from.size(), op.to);
    }
    if (copy.size() > word.size() + kMaxGrowth) return std::string(word);
  }
  return copy;
}

// What a word character is decides where `\b` matches, and PCRE2 changed
// its own answer under PCRE2_UCP between releases (10.43 added marks and
// connector punctuation to \w). The rules pin it to the Unicode definition
// of a word character (UTS #18, Annex C): Alphabetic, Mark, Decimal_Number,
// Connector_Punctuation and Join_Control (U+200C, U+200D).
#define KORVANTA_WORD "[\\p{Alphabetic}\\p{M}\\p{Nd}\\p{Pc}\\x{200C}\\x{200D}]"
constexpr std::string_view kWordBoundary =
    "(?:(?<=" KORVANTA_WORD ")(?!" KORVANTA_WORD ")|(?<!" KORVANTA_WORD
    ")(?=" KORVANTA_WORD "))";
constexpr std::string_view kNotWordBoundary =
    "(?:(?<=" KORVANTA_WORD ")(?=" KORVANTA_WORD ")|(?<!" KORVANTA_WORD
    ")(?!" KORVANTA_WORD "))";
#undef KORVANTA_WORD

// `pattern` with every `\b` and `\B` outside a bracket expression written
// out with the word character above.
std::string pin_word_boundaries(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() * 2);
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\' && i + 1 < pattern.size()) {
      const char next = pattern[++i];
      if (!in_class && next == 'b') {
        out += kWordBoundary;
      } else if (!in_class && next == 'B') {
        out += kNotWordBoundary;
      } else {
        out += c;
        out += next;
      }
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ']' first in the class (after an optional '^') is a literal.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

std::size_t count_code_points(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

}  // namespace

namespace {

// Case-insensitive, as every rule reads words in any case.
regex::Pattern compile(std::string_view pattern) {
  Result<regex::Pattern> compiled =
      regex::Pattern::compile(pattern, regex::Case::Insensitive);
  // A programming error: the patterns are constants of this program. The
  // library writes nothing itself; an uncaught exception names the fault.
  if (!compiled) throw std::logic_error("rules: " + compiled.error().message());
  return std::move(*compiled);
}

}  // namespace

namespace {

// `text` with ASCII letters in lower case, and the two other characters
// that a caseless Unicode match takes for an ASCII letter (U+212A KELVIN
// SIGN for k, U+017F LONG S for s) written as that letter. A needle that a
// match holds in any case is then a plain substring of the result.
void fold_for_needles(std::string_view text, std::string& out) {
  out.resize(text.size());
  char* o = out.data();
  // Messages are mostly ASCII up to a late emoji: the plain start is lowered
  // in a loop without branches (a byte-at-a-time loop over the whole text
  // made the three patterns 1.7 times slower on the bench's messages).
  const std::size_t ascii = ascii_prefix(text);
  for (std::size_t i = 0; i < ascii; ++i) {
    const char c = text[i];
    *o++ = static_cast<char>(
        c + (static_cast<unsigned char>(c - 'A') < 26u ? 'a' - 'A' : 0));
  }
  const std::size_t n = text.size();
  for (std::size_t i = ascii; i < n;) {
    const char c = text[i];
    if (c == '\xE2' && n - i >= 3 && text[i + 1] == '\x84' &&
        text[i + 2] == '\xAA') {
      *o++ = 'k';
      i += 3;
    } else if (c == '\xC5' && n - i >= 2 && text[i + 1] == '\xBF') {
      *o++ = 's';
      i += 2;
    } else {
      *o++ = ascii_lower(c);
      ++i;
    }
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
}

// The low five bits of two bytes: the same for a letter in either case, so
// ASCII text is hashed as it stands. Other bytes may share a letter's hash;
// a hit is only a place to compare at.
unsigned pair_hash(char a, char b) {
  return ((static_cast<unsigned>(a) & 0x1Fu) << 5) |
         (static_cast<unsigned>(b) & 0x1Fu);
}

// Whether ASCII `text` at `at` starts with lower-case `needle` in any case.
// Setting bit 5 lowers a capital and keeps a small letter or digit; other
// bytes may pass for one, which only lets the pattern decide.
bool starts_caseless(std::string_view text, std::size_t at,
                     std::string_view needle) {
  if (text.size() - at < needle.size()) return false;
  for (std::size_t k = 0; k < needle.size(); ++k) {
    if ((text[at + k] | 0x20) != needle[k]) return false;
  }
  return true;
}

}  // namespace

Regex::Regex(std::string_view pattern, std::vector<std::string> needles)
    : pattern_(pattern),
      needles_(std::move(needles)),
      code_(compile(pin_word_boundaries(pattern_))) {
  for (const std::string& n : needles_) {
    if (n.size() < 2) std::abort();  // a programming error, as a bad pattern
    const unsigned h = pair_hash(n[0], n[1]);
    needle_pairs_[h / 64] |= std::uint64_t{1} << (h % 64);
  }
  if (pin_word_boundaries(pattern_) != pattern_)
    ascii_code_.emplace(compile(pattern_));
}

const regex::Pattern& Regex::code_for(std::string_view text) const {
  return ascii_code_ && is_ascii(text) ? *ascii_code_ : code_;
}

bool Regex::may_match(std::string_view text) const {
  if (needles_.empty()) return true;
  thread_local std::string folded;
  std::string_view f = text;
  if (!is_ascii(text)) {
    fold_for_needles(text, folded);
    f = folded;
  }
  bool any = false;
  for (std::size_t i = 0; i + 1 < f.size(); ++i) {
    const unsigned h = pair_hash(f[i], f[i + 1]);
    if (((needle_pairs_[h / 64] >> (h % 64)) & 1u) == 0) continue;
    if (std::any_of(
            needles_.begin(), needles_.end(),
            [&](const std::string& n) { return starts_caseless(f, i, n); })) {
      any = true;
      break;
    }
  }
  // A large page would otherwise keep its copy for the thread's life.
  constexpr std::size_t kKeepBytes = 64 * 1024;
  if (folded.capacity() > kKeepBytes) std::string().swap(folded);
  return any;
}

bool Regex::search(std::string_view text) const {
  // PCRE2 is told not to re-check UTF-8 (and its JIT never checks), so the
  // subject is made valid first, each broken byte read as U+FFFD.
  std::string storage;
  const std::string_view subject = text::repair_utf8(text, storage);
  if (!may_match(subject)) return false;
  std::optional<std::string_view> groups[kMaxGroups];
  return code_for(subject).match_at(subject, 0, groups, regex::Utf::Valid);
}

// Each pattern's needles: every alternative of the pattern holds one of
// them literally. Most chat messages hold none, and a plain substring search
// costs far less than trying the pattern at every word.
const Regex& ordinal_re() {
  static const Regex re(
      kOrdinalPattern,
      {"1st", "2nd", "3rd", "4th", "5th", "6th", "7th", "8th", "9th", "first",
       "second", "third", "fourth", "fifth", "last"});
  return re;
}

const Regex& warning_re() {
  static const Regex re(kWarningPattern, {"buy", "ape", "touch", "avoid"});
  return re;
}

const Regex& riddle_re() {
  static const Regex re(
      kRiddlePattern, {"remove", "delete", "without", "minus", "drop", "ignore",
                       "take", "cut", "replace"});
  return re;
}

std::optional<std::string> solve_riddles(std::string_view input) {
  std::string storage;
  const std::string_view text = text::repair_utf8(input, storage);

  std::vector<Operation> ops;
  riddle_re().for_each_match(text, [&](auto groups) {
    if (groups[1]) {
      ops.push_back({std::string(*groups[1]), {}});
    } else if (groups[2] && groups[3]) {
      ops.push_back({std::string(*groups[2]), std::string(*groups[3])});
    }
    return true;
  });
  if (ops.empty()) return std::nullopt;

  std::string out;
  out.reserve(text.size());
  bool changed = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    std::size_t next = i;
    const bool space = text::is_white_space(next_code_point(text, next));
    // Extend the run of white space, or the word, as far as it goes.
    i = next;
    while (i < text.size()) {
      std::size_t after = i;
      if (text::is_white_space(next_code_point(text, after)) != space) break;
      i = after;
    }
    const std::string_view piece = text.substr(start, i - start);
    if (space || count_code_points(piece) < 32 || text::is_pubkey(piece)) {
      out.append(piece);
      continue;
    }
    std::string word = rewrite_word(piece, ops);
    changed |= word != piece;
    out.append(word);
  }
  if (!changed) return std::nullopt;
  return out;
}

std::optional<OrdinalPick> ordinal(std::string_view input) {
  std::string storage;
  const std::string_view text = text::repair_utf8(input, storage);
  std::optional<std::string_view> word;
  ordinal_re().for_each_match(text, [&](auto groups) {
    word = groups[1] ? groups[1] : groups[2];
    return false;  // the leftmost match decides
  });
  if (!word) return std::nullopt;

  std::string w(*word);
  std::transform(w.begin(), w.end(), w.begin(), ascii_lower);
  if (w == "1st" || w == "first") return OrdinalPick::nth(0);
  if (w == "2nd" || w == "second") return OrdinalPick::nth(1);
  if (w == "3rd" || w == "third") return OrdinalPick::nth(2);
  if (w == "fourth") return OrdinalPick::nth(3);
  if (w == "fifth") return OrdinalPick::nth(4);
  if (w == "last") return OrdinalPick::last();
  std::string_view digits = w;
  if (digits.ends_with("th")) digits.remove_suffix(2);
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  std::size_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  if (n == 0) return std::nullopt;
  return OrdinalPick::nth(n - 1);
}

std::optional<std::string> banned_word(std::string_view symbol,
                                       std::string_view name,
                                       std::span<const std::string> words) {
  std::string storage_s;
  std::string storage_n;
  const std::string lower_symbol =
      to_lower(text::repair_utf8(symbol, storage_s));
  const std::string lower_name = to_lower(text::repair_utf8(name, storage_n));
  for (const std::string& word : words) {
    if (lower_symbol.find(word) != std::string::npos ||
        lower_name.find(word) != std::string::npos) {
      return word;
    }
  }
  return std::nullopt;
}

}  // namespace korvanta::rules
