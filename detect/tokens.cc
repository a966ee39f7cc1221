#include "detect/tokens.h"

#include <simdjson.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>

#include "detect/text.h"
#include "detect/tokens_internal.h"

namespace korvanta::tokens {
namespace {

// The three keys of a token element.
enum Field { kCa = 0, kSymbol = 1, kName = 2, kOther = 3 };

Field field_of(std::string_view key) {
  if (key == "ca") return kCa;
  if (key == "symbol") return kSymbol;
  if (key == "name") return kName;
  return kOther;
}

std::uint64_t hash_bytes(std::string_view s) {
  std::uint64_t h = 0xCBF29CE484222325ull ^ s.size();
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, s.data() + i, s.size() - i);
  h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 31);
}

// Asks the kernel to back a large buffer with huge pages before it is first
// written. A fresh 4 KiB page costs more to fault in than the parser spends
// on the text it holds, and the token vector of a large list (about 100 MB
// per million tokens) is larger than any allocator keeps around, so it is
// always fresh. Only the 2 MiB-aligned inside of the range is advised.
void advise_huge_pages(const void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const auto at = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (at + bytes) & ~(kHuge - 1);
  if (end > begin) {
    // Only a hint: on failure the pages are faulted in the ordinary way.
    (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#else
  (void)data;
  (void)bytes;
#endif
}

}  // namespace

namespace detail {

// text::is_pubkey decodes the whole address into limbs, which costs more
// than parsing the element around it. For the list this screen decides the
// same question from the digit count and the first ten digits: the value
// lies in [head * 58^k, (head + 1) * 58^k), and the address holds 32 bytes
// exactly when that interval lies between the powers of 256 that bound the
// bytes left after the leading '1's. Only an interval within a hair of such
// a power is handed to text::is_pubkey.
// Whether every byte of `s` (32 to 48 bytes) is a Base58 character, 16 bytes
// at a time: the alphabet is six ranges of ASCII, so a byte-wise table walk
// is the slow way to ask.
bool all_base58(std::string_view s) {
  using Bytes = std::uint8_t __attribute__((vector_size(16)));
  // Each comparison yields a lane of all ones where it holds.
  const auto in = [](Bytes c, std::uint8_t lo, std::uint8_t hi) {
    // Unsigned wrap-around turns lo <= c <= hi into one comparison.
    return (c - lo) <= static_cast<std::uint8_t>(hi - lo);
  };
  const auto check = [&](std::size_t at) {
    Bytes c;
    std::memcpy(&c, s.data() + at, sizeof c);
    const auto ok = in(c, '1', '9') | in(c, 'A', 'H') | in(c, 'J', 'N') |
                    in(c, 'P', 'Z') | in(c, 'a', 'k') | in(c, 'm', 'z');
    std::uint64_t halves[2];
    static_assert(sizeof ok == sizeof halves);
    std::memcpy(halves, &ok, sizeof halves);
    return (halves[0] & halves[1]) == ~std::uint64_t{0};
  };
  const std::size_t n = s.size();
  return check(0) && check(16) && check(n - 16);
}

bool is_listed_address(std::string_view s) {
  const std::size_t n = s.size();
  if (n < 32 || n > 44) return false;
  std::size_t zeros = 0;
  while (zeros < n && s[zeros] == '1') ++zeros;
  // 32 ones are 32 zero bytes; any digit after them adds a byte.
  if (zeros >= 32) return n == 32;
  if (!all_base58(s)) return false;
  const std::size_t digits = n - zeros;
  const std::size_t want = 32 - zeros;  // bytes the value must take
  const auto digit = [&](std::size_t i) {
    return static_cast<std::uint64_t>(
        text::kBase58Values[static_cast<unsigned char>(s[zeros + i])]);
  };
  if (digits <= 10) {  // the whole value, not zero: its first digit is not
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 58 + digit(i);
    return (static_cast<std::size_t>(std::bit_width(value)) + 7) / 8 == want;
  }
  // Two independent five-digit halves keep the multiply chains short.
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    high = high * 58 + digit(i);
    low = low * 58 + digit(i + 5);
  }
  const std::uint64_t head = high * 656356768 + low;  // 58^5
  static constexpr std::array<double, 35> kPow58 = [] {
    std::array<double, 35> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 58;
    return p;
  }();
  static constexpr std::array<double, 33> kPow256 = [] {
    std::array<double, 33> p{};
    p[0] = 1;
    for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 256;
    return p;
  }();
  const double scale = kPow58[digits - 10];
  const double lo = static_cast<double>(head) * scale;
  const double hi = static_cast<double>(head + 1) * scale;
  const double min = kPow256[want - 1];
  const double max = kPow256[want];
  // The doubles carry a relative error near 1e-15; the margin is far wider.
  constexpr double kMargin = 1e-9;
  if (lo >= min * (1 + kMargin) && hi <= max * (1 - kMargin)) return true;
  if (hi <= min * (1 - kMargin) || lo >= max * (1 + kMargin)) return false;
  return text::is_pubkey(s);
}

}  // namespace detail

namespace {

// Applies the keep/skip rules to elements in text order and collects the
// tokens. Repeated addresses are removed at the end: one 8-byte key per
// token (the top 32 bits of the address's hash above its position) is
// radix-sorted so that equal addresses meet, and every one but the first is
// dropped. A hash set probed per element would miss the cache on nearly
// every element of a large list; two sequential passes do not.
class Collector {
 public:
  explicit Collector(std::size_t expected = 0) {
    out_.reserve(expected);
    advise_huge_pages(out_.data(), out_.capacity() * sizeof(Token));
    keys_.reserve(expected);
  }

  void add(std::optional<std::string_view> ca, std::string_view symbol,
           std::string_view name) {
    if (!ca) return;
    const std::string_view address = text::trim_white_space(*ca);
    if (!detail::is_listed_address(address)) return;
    // Positions fit 32 bits: every element takes more than 40 bytes of text.
    keys_.push_back((hash_bytes(address) & kHashMask) | keys_.size());
    Token& t = out_.emplace_back();
    t.ca.assign(address);
    t.symbol.assign(symbol);
    t.name.assign(name);
  }

  void clear() {
    out_.clear();
    keys_.clear();
  }

  std::vector<Token> take() {
    drop_repeats();
    keys_.clear();
    return std::move(out_);
  }

 private:
  static constexpr std::uint64_t kHashMask = ~std::uint64_t{0} << 32;

  void drop_repeats() {
    const std::size_t n = keys_.size();
    if (n < 2) return;
    // Stable LSD radix sort on the 32 hash bits, 11 at a time (more buckets
    // would scatter each pass over more pages than the TLB holds): equal
    // hashes end up adjacent with ascending positions.
    std::vector<std::uint64_t> tmp(n);
    std::uint64_t* from = keys_.data();
    std::uint64_t* to = tmp.data();
    constexpr int kBits = 11;
    constexpr std::uint64_t kBucket = (1u << kBits) - 1;
    for (int shift = 32; shift < 64; shift += kBits) {
      std::array<std::uint32_t, (1u << kBits)> count{};
      for (std::size_t i = 0; i < n; ++i) ++count[(from[i] >> shift) & kBucket];
      std::uint32_t sum = 0;
      for (auto& c : count) {
        const std::uint32_t k = c;
        c = sum;
        sum += k;
      }
      for (std::size_t i = 0; i < n; ++i) {
        to[count[(from[i] >> shift) & kBucket]++] = from[i];
      }
      std::swap(from, to);
    }
    const std::uint64_t* sorted = from;
    std::vector<bool> drop(n, false);
    bool any = false;
    for (std::size_t i = 0; i < n;) {
      std::size_t j = i + 1;
      const std::uint64_t hash = sorted[i] & kHashMask;
      while (j < n && (sorted[j] & kHashMask) == hash) ++j;
      // A group shares its hash; within it, earlier positions win.
      for (std::size_t a = i; a < j; ++a) {
        const std::size_t pa = sorted[a] & ~kHashMask;
        if (drop[pa]) continue;
        for (std::size_t b = a + 1; b < j; ++b) {
          const std::size_t pb = sorted[b] & ~kHashMask;
          if (!drop[pb] && out_[pb].ca == out_[pa].ca) {
            drop[pb] = true;
            any = true;
          }
        }
      }
      i = j;
    }
    if (!any) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!drop[i]) {
        if (kept != i) out_[kept] = std::move(out_[i]);
        ++kept;
      }
    }
    out_.resize(kept);
  }

  std::vector<Token> out_;
  std::vector<std::uint64_t> keys_;
};

// An upper bound on the elements of a list: none is shorter than an object
// holding a 32-character address.
std::size_t expected_elements(std::string_view text) {
  return text.size() / 41 + 1;
}

// ---- The fast reader: simdjson ---------------------------------------------

void take_element(simdjson::dom::element element, Collector& out) {
  simdjson::dom::object object;
  if (element.get(object) != simdjson::SUCCESS) return;
  std::array<std::optional<std::string_view>, 3> fields;
  std::array<bool, 3> seen{};
  for (auto [key, value] : object) {
    const Field f = field_of(key);
    if (f == kOther) continue;
    if (seen[f]) return;  // a repeated key makes the element unusable
    seen[f] = true;
    switch (value.type()) {
      case simdjson::dom::element_type::STRING:
        fields[f] = value.get_string().value_unsafe();
        break;
      case simdjson::dom::element_type::NULL_VALUE:
        break;
      default:
        return;
    }
  }
  out.add(fields[kCa], fields[kSymbol].value_or(""),
          fields[kName].value_or(""));
}

// simdjson reads up to SIMDJSON_PADDING bytes past the end of its input, so
// the text is copied into a padded buffer first.
class PaddedBuffer {
 public:
  std::string_view copy(std::string_view text) {
    if (capacity_ < text.size() || !data_) {
      const std::size_t want = text.size() + text.size() / 8;
      data_ = std::make_unique_for_overwrite<char[]>(
          want + simdjson::SIMDJSON_PADDING);
      capacity_ = want;
      advise_huge_pages(data_.get(), capacity_ + simdjson::SIMDJSON_PADDING);
    }
    std::memcpy(data_.get(), text.data(), text.size());
    std::memset(data_.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    return {data_.get(), text.size()};
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

// The buffers of one thread, kept between lists: fresh pages cost more than
// the parsing itself, so they are reused, and the large ones are backed by
// huge pages when first made. Per thread, so no lock is involved.
struct Workspace {
  simdjson::dom::parser parser;
  // The array's tree, held here rather than inside the parser so that its
  // buffers can be advised when they grow.
  simdjson::dom::document array_doc;
  PaddedBuffer input;

  void reserve_array_doc(std::size_t bytes) {
    if (array_doc.capacity() >= bytes) return;
    const std::size_t capacity = bytes + bytes / 8;
    // On failure the parse below reports the missing capacity itself.
    if (array_doc.allocate(capacity) != simdjson::SUCCESS) return;
    // The tape takes up to one 8-byte cell and the string buffer up to
    // 5/3 bytes per input byte; a list touches a fraction of either.
    advise_huge_pages(array_doc.tape.get(), capacity * 8);
    advise_huge_pages(array_doc.string_buf.get(), capacity * 5 / 3);
  }
};

Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

static_assert(kReadAhead >= simdjson::SIMDJSON_PADDING);

// The text as simdjson needs it: followed by its padding. A text that is
// padded already is taken as it is.
std::string_view padded_text(Workspace& w, std::string_view text,
                             bool in_place) {
  return in_place ? text : w.input.copy(text);
}

// Returns false when simdjson reports any error; the exact reader then
// decides what the list holds.
bool fast_array(std::string_view text, bool in_place, Collector& out) {
  Workspace& w = workspace();
  const std::string_view padded = padded_text(w, text, in_place);
  w.reserve_array_doc(padded.size());
  simdjson::dom::element root;
  if (w.parser
          .parse_into_document(w.array_doc, padded.data(), padded.size(), false)
          .get(root)) {
    return false;
  }
  simdjson::dom::array array;
  if (root.get(array)) return false;
  out = Collector(array.size());
  for (simdjson::dom::element element : array) take_element(element, out);
  return true;
}

// Reads values with simdjson up to the first one it cannot take (a value it
// rejects, or a cut last value) and returns the offset of that value: the
// exact reader goes on from there, so a torn last line costs only itself.
// Every value before the offset has been handed to `out`.
std::size_t fast_stream(std::string_view text, bool in_place, Collector& out) {
  out = Collector(expected_elements(text));
  Workspace& w = workspace();
  const std::string_view padded = padded_text(w, text, in_place);
  // One batch for the whole text: smaller batches hand each one to a
  // worker thread, which costs more than it saves on a busy machine, and
  // a value larger than the batch would fail.
  const std::size_t batch = std::max<std::size_t>(text.size(), 1 << 20);
  simdjson::dom::document_stream stream;
  if (w.parser.parse_many(padded.data(), padded.size(), batch).get(stream)) {
    return 0;
  }
  bool any = false;
  std::size_t last = 0;  // where the last value taken starts
  // Only whole, well-formed values lie before the offset returned; anything
  // else starts the exact reader from the beginning.
  const auto resume_at = [&](std::size_t at) -> std::size_t {
    if (!any) return 0;
    if (at <= last || at > text.size()) {
      out.clear();
      return 0;
    }
    return at;
  };
  for (auto it = stream.begin(); it != stream.end(); ++it) {
    simdjson::dom::element element;
    if ((*it).get(element)) return resume_at(it.current_index());
    last = it.current_index();
    any = true;
    take_element(element, out);
  }
  const std::size_t cut = stream.truncated_bytes();
  if (cut == 0) return text.size();
  return cut > text.size() ? resume_at(text.size() + 1)
                           : resume_at(text.size() - cut);
}

// ---- The exact reader ------------------------------------------------------

constexpr bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What may follow a number or literal at the top level of a stream.
constexpr bool ends_scalar(char c) {
  return is_json_space(c) || c == '"' || c == ',' || c == ':' || c == '[' ||
         c == ']' || c == '{' || c == '}';
}

// RFC 8259 over UTF-8, with \u escapes forming scalar values and numbers
// that fit a double; nesting depth is unbounded (an explicit stack).
class ExactReader {
 public:
  enum class Kind { kString, kNumber, kLiteral, kObject, kArray };

  explicit ExactReader(std::string_view text)
      : text_(text), p_(0), end_(text.size()) {}

  bool at_end() const { return p_ == end_; }
  char peek() const { return text_[p_]; }
  // Where reading is: after a failed read, the byte that failed it.
  std::size_t pos() const { return p_; }
  void skip_space() {
    while (p_ < end_ && is_json_space(text_[p_])) ++p_;
  }
  bool eat(char c) {
    if (p_ < end_ && text_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }

  // Reads one token element (any value); hands usable ones to `out`.
  bool element(Collector& out, Kind* kind) {
    if (at_end()) return false;
    if (peek() != '{') return value(kind);
    *kind = Kind::kObject;
    ++p_;
    std::array<std::optional<std::string>, 3> fields;
    std::array<bool, 3> seen{};
    bool usable = true;
    skip_space();
    if (!eat('}')) {
      for (;;) {
        skip_space();
        if (!eat('"') || !string(&key_)) return false;
        skip_space();
        if (!eat(':')) return false;
        skip_space();
        const Field f = field_of(key_);
        if (f != kOther) {
          if (seen[f]) usable = false;
          seen[f] = true;
        }
        Kind k;
        if (f != kOther && usable && eat('"')) {
          fields[f].emplace();
          if (!string(&*fields[f])) return false;
        } else {
          if (!value(&k)) return false;
          // null leaves the field missing; any other type spoils it.
          if (f != kOther && !(k == Kind::kLiteral && last_was_null_)) {
            usable = false;
          }
        }
        skip_space();
        if (eat(',')) continue;
        if (eat('}')) break;
        return false;
      }
    }
    if (usable) {
      out.add(fields[kCa] ? std::optional<std::string_view>(*fields[kCa])
                          : std::nullopt,
              fields[kSymbol].value_or(""), fields[kName].value_or(""));
    }
    return true;
  }

  // Validates one value of any kind.
  bool value(Kind* kind) {
    stack_.clear();
    bool first = true;
    for (;;) {
      // Expecting a value.
      skip_space();
      if (at_end()) return false;
      const char c = peek();
      Kind k;
      bool opened = false;
      if (c == '{' || c == '[') {
        ++p_;
        k = c == '{' ? Kind::kObject : Kind::kArray;
        skip_space();
        if (!eat(c == '{' ? '}' : ']')) {
          stack_.push_back(c);
          opened = true;
          if (c == '{' && !member_key()) return false;
        }
      } else if (c == '"') {
        ++p_;
        k = Kind::kString;
        if (!string(nullptr)) return false;
      } else if (c == '-' || is_digit(c)) {
        k = Kind::kNumber;
        if (!number()) return false;
      } else {
        k = Kind::kLiteral;
        if (!literal()) return false;
      }
      if (first) {
        *kind = k;
        first = false;
      }
      if (opened) continue;
      // After a value: close containers or move to the next member.
      for (;;) {
        if (stack_.empty()) return true;
        skip_space();
        if (eat(',')) {
          if (stack_.back() == '{' && !member_key()) return false;
          break;
        }
        if (eat(stack_.back() == '{' ? '}' : ']')) {
          stack_.pop_back();
          continue;
        }
        return false;
      }
    }
  }

  bool last_was_null() const { return last_was_null_; }

 private:
  bool member_key() {
    skip_space();
    if (!eat('"') || !string(nullptr)) return false;
    skip_space();
    return eat(':');
  }

  bool literal() {
    last_was_null_ = false;
    for (std::string_view word : {"true", "false", "null"}) {
      if (text_.substr(p_, word.size()) == word) {
        p_ += word.size();
        last_was_null_ = word == "null";
        return true;
      }
    }
    return false;
  }

  int hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[p_++];
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // After the opening quote; appends the unescaped text to `out` if given.
  bool string(std::string* out) {
    if (out != nullptr) out->clear();
    for (;;) {
      std::size_t q = p_;
      while (q < end_) {
        const auto b = static_cast<unsigned char>(text_[q]);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        ++q;
      }
      if (out != nullptr) out->append(text_.substr(p_, q - p_));
      p_ = q;
      if (at_end()) return false;
      const auto b = static_cast<unsigned char>(text_[p_]);
      if (b == '"') {
        ++p_;
        return true;
      }
      if (b < 0x20) return false;
      if (b == '\\') {
        if (!escape(out)) return false;
        continue;
      }
      const text::CodePoint cp = text::decode_utf8(text_, p_);
      if (cp.value == text::kReplacementCharacter && cp.size == 1) {
        return false;  // not UTF-8
      }
      if (out != nullptr) out->append(text_.substr(p_, cp.size));
      p_ += cp.size;
    }
  }

  bool escape(std::string* out) {
    ++p_;
    if (at_end()) return false;
    char c = text_[p_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        break;
      case 'b':
        c = '\b';
        break;
      case 'f':
        c = '\f';
        break;
      case 'n':
        c = '\n';
        break;
      case 'r':
        c = '\r';
        break;
      case 't':
        c = '\t';
        break;
      case 'u': {
        int u = hex4();
        if (u < 0 || (u >= 0xDC00 && u <= 0xDFFF)) return false;
        char32_t cp = static_cast<char32_t>(u);
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (!eat('\\') || !eat('u')) return false;
          const int low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
               (static_cast<char32_t>(low) - 0xDC00);
        }
        if (out != nullptr) text::append_utf8(*out, cp);
        return true;
      }
      default:
        return false;
    }
    if (out != nullptr) out->push_back(c);
    return true;
  }

  bool number() {
    const std::size_t start = p_;
    eat('-');
    const std::size_t int_start = p_;
    if (eat('0')) {
    } else if (!at_end() && peek() >= '1' && peek() <= '9') {
      while (!at_end() && is_digit(peek())) ++p_;
    } else {
      return false;
    }
    const std::size_t int_digits = p_ - int_start;
    std::size_t frac_start = p_;
    std::size_t frac_digits = 0;
    if (eat('.')) {
      frac_start = p_;
      while (!at_end() && is_digit(peek())) ++p_;
      frac_digits = p_ - frac_start;
      if (frac_digits == 0) return false;
    }
    std::int64_t exponent = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++p_;
      bool negative = false;
      if (!at_end() && (peek() == '+' || peek() == '-')) {
        negative = text_[p_++] == '-';
      }
      if (at_end() || !is_digit(peek())) return false;
      while (!at_end() && is_digit(peek())) {
        if (exponent < 1'000'000'000) exponent = exponent * 10 + (peek() - '0');
        ++p_;
      }
      if (negative) exponent = -exponent;
    }
    // Decimal magnitude of the first significant digit decides whether the
    // value overflows a double (rejected, as by common JSON readers) or
    // underflows to zero (accepted).
    std::int64_t first_significant = -1;  // index among all digits
    const std::string_view digits_int = text_.substr(int_start, int_digits);
    const std::string_view digits_frac = text_.substr(frac_start, frac_digits);
    for (std::size_t i = 0; i < digits_int.size(); ++i) {
      if (digits_int[i] != '0') {
        first_significant = static_cast<std::int64_t>(i);
        break;
      }
    }
    if (first_significant < 0) {
      for (std::size_t i = 0; i < digits_frac.size(); ++i) {
        if (digits_frac[i] != '0') {
          first_significant = static_cast<std::int64_t>(int_digits + i);
          break;
        }
      }
    }
    if (first_significant < 0) return true;  // zero
    const std::int64_t magnitude =
        static_cast<std::int64_t>(int_digits) - first_significant + exponent;
    if (magnitude < 308) return true;
    if (magnitude > 310) return false;
    double d;
    const auto r = std::from_chars(text_.data() + start, text_.data() + p_, d);
    return r.ec == std::errc() && d <= std::numeric_limits<double>::max() &&
           d >= -std::numeric_limits<double>::max();
  }

  std::string_view text_;
  std::size_t p_;
  std::size_t end_;
  std::vector<char> stack_;
  std::string key_;
  bool last_was_null_ = false;
};

// Why reading stopped at `at` of `text`: the byte found there.
std::string stop_reason(std::string_view text, std::size_t at) {
  if (at >= text.size()) return "the text ends inside a value";
  const auto b = static_cast<unsigned char>(text[at]);
  if (b == '\n') return "a line ends inside a value";
  if (b < 0x20) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "control character 0x%02X inside a value",
                  b);
    return buf;
  }
  if (b >= 0x80) {
    const text::CodePoint cp = text::decode_utf8(text, at);
    if (cp.value == text::kReplacementCharacter && cp.size == 1)
      return "invalid UTF-8";
    return "unexpected character \"" + std::string(text.substr(at, cp.size)) +
           "\"";
  }
  return "unexpected character \"" + std::string(1, static_cast<char>(b)) +
         "\"";
}

Stop stop_at(std::size_t at, std::string why) {
  Stop stop;
  stop.byte = at;
  stop.why = std::move(why);
  return stop;
}

std::optional<Stop> exact_array(std::string_view text, Collector& out) {
  ExactReader r(text);
  ExactReader::Kind kind;
  bool ok = r.eat('[');
  r.skip_space();
  if (ok && !r.eat(']')) {
    for (;;) {
      r.skip_space();
      if (!r.element(out, &kind)) {
        ok = false;
        break;
      }
      r.skip_space();
      if (r.eat(',')) continue;
      ok = r.eat(']');
      break;
    }
  }
  r.skip_space();
  if (ok && r.at_end()) return std::nullopt;
  out.clear();
  // A list in array form is all or nothing.
  return stop_at(r.pos(), "not one JSON array: " + stop_reason(text, r.pos()) +
                              " (no token is read)");
}

std::optional<Stop> exact_stream(std::string_view text, Collector& out) {
  ExactReader r(text);
  for (;;) {
    r.skip_space();
    if (r.at_end()) return std::nullopt;
    Collector one;
    ExactReader::Kind kind;
    // The element goes to `out` only once it has proved well-formed to its
    // end, including what follows a number or literal.
    if (!r.element(one, &kind))
      return stop_at(r.pos(), stop_reason(text, r.pos()));
    if ((kind == ExactReader::Kind::kNumber ||
         kind == ExactReader::Kind::kLiteral) &&
        !r.at_end() && !ends_scalar(r.peek())) {
      return stop_at(r.pos(),
                     stop_reason(text, r.pos()) + " right after a value");
    }
    for (Token& t : one.take()) out.add(t.ca, t.symbol, t.name);
  }
}

std::size_t skip_unicode_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const text::CodePoint cp = text::decode_utf8(text, pos);
    if (!text::is_white_space(cp.value)) break;
    pos += cp.size;
  }
  return pos;
}

}  // namespace

namespace detail {

std::vector<Token> parse_token_list_exact(std::string_view text) {
  Collector out;
  text.remove_prefix(skip_unicode_space(text));
  if (text.empty()) return {};
  if (text.front() == '[') {
    exact_array(text, out);
  } else {
    exact_stream(text, out);
  }
  return out.take();
}

}  // namespace detail

namespace {

TokenList parse(std::string_view whole, bool in_place) {
  // Skipping leading space keeps the padding after the end.
  const std::size_t skipped = skip_unicode_space(whole);
  const std::string_view text = whole.substr(skipped);
  TokenList list;
  if (text.empty()) return list;
  Collector out;
  std::optional<Stop> stop;
  std::size_t base = skipped;
  if (text.front() == '[') {
    if (!fast_array(text, in_place, out)) {
      out = Collector();
      stop = exact_array(text, out);
    }
  } else {
    const std::size_t done = fast_stream(text, in_place, out);
    if (done < text.size()) {
      stop = exact_stream(text.substr(done), out);
      base += done;
    }
  }
  list.tokens = out.take();
  if (stop) {
    // Counted only here: a list read to its end never pays for it.
    stop->byte += base;
    stop->line = 1 + static_cast<std::size_t>(std::count(
                         whole.begin(), whole.begin() + stop->byte, '\n'));
    list.stopped = std::move(stop);
  }
  return list;
}

}  // namespace

std::vector<Token> parse_token_list(std::string_view text) {
  return parse(text, false).tokens;
}

std::vector<Token> parse_token_list_in_place(std::string_view text) {
  return parse(text, true).tokens;
}

TokenList read_token_list_in_place(std::string_view text) {
  return parse(text, true);
}

void release_thread_buffers() { workspace() = Workspace(); }

}  // namespace korvanta::tokens
