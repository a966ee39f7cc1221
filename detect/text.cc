/*
 * Reads UTF-8 so that each byte outside a valid, shortest-form sequence counts as one U+FFFD of
 * size 1, and every other routine here steps through text with decode_utf8 so that their offsets
 * and code-point counts agree. normalize strips invisible characters and maps full-width and
 * Greek/Cyrillic look-alikes to ASCII before run_spans cuts the text into Base58 runs.
 * base58_decode and is_pubkey share decode_limbs, value_bytes and leading_ones, which hold the
 * number in ten 32-bit limbs so that no allocation is made. The validity, repair, trimming and
 * escaping helpers use the same decoder, so a broken byte is treated alike everywhere.
 */
#include "detect/text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace korvanta::text {
namespace {

// The result for any byte that cannot start a valid sequence; its size of 1 makes the caller
// resume at the very next byte.
constexpr CodePoint kInvalid{kReplacementCharacter, 1};

// Continuation bytes have the form 10xxxxxx, 0x80..0xBF.
constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Invisible and direction-control characters that hide inside addresses.
constexpr bool is_dropped(char32_t c) {
  // normalize drops these outright, so an address split by them becomes one contiguous run.
  return c == 0x00AD || c == 0x034F || c == 0x061C || c == 0x180E ||
         c == 0xFEFF || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F);
}

// Pairs a code point with the ASCII letter that normalize writes in its place.
struct LookAlike {
  char32_t code_point;
  char latin;
};

// Greek and Cyrillic (and Cyrillic Supplement) letters that render like a
// Latin letter, sorted by code point for binary search.
constexpr std::array<LookAlike, 48> kLookAlikes = {{
    {0x0391, 'A'}, {0x0392, 'B'}, {0x0395, 'E'}, {0x0396, 'Z'}, {0x0397, 'H'},
    {0x0399, 'I'}, {0x039A, 'K'}, {0x039C, 'M'}, {0x039D, 'N'}, {0x039F, 'O'},
    {0x03A1, 'P'}, {0x03A4, 'T'}, {0x03A5, 'Y'}, {0x03A7, 'X'}, {0x03B1, 'a'},
    {0x03BA, 'k'}, {0x03BD, 'v'}, {0x03BF, 'o'}, {0x03C1, 'p'}, {0x03C4, 't'},
    {0x0405, 'S'}, {0x0408, 'J'}, {0x0410, 'A'}, {0x0412, 'B'}, {0x0415, 'E'},
    {0x041A, 'K'}, {0x041C, 'M'}, {0x041D, 'H'}, {0x041E, 'O'}, {0x0420, 'P'},
    {0x0421, 'C'}, {0x0422, 'T'}, {0x0423, 'Y'}, {0x0425, 'X'}, {0x0430, 'a'},
    {0x0435, 'e'}, {0x043E, 'o'}, {0x0440, 'p'}, {0x0441, 'c'}, {0x0443, 'y'},
    {0x0445, 'x'}, {0x0455, 's'}, {0x0458, 'j'}, {0x04BB, 'h'}, {0x051A, 'Q'},
    {0x051B, 'q'}, {0x051C, 'W'}, {0x051D, 'w'},
}};

// The sort order is checked at compile time, so an entry added out of order fails the build
// instead of making lower_bound miss entries.
static_assert(std::is_sorted(kLookAlikes.begin(), kLookAlikes.end(),
                             [](const LookAlike& a, const LookAlike& b) {
                               return a.code_point < b.code_point;
                             }));

// Returns the Latin letter, or 0 when there is none; no entry maps to '\0', so 0 is unambiguous.
// The range test rejects most code points without a search.
char look_alike(char32_t c) {
  if (c < kLookAlikes.front().code_point || c > kLookAlikes.back().code_point) {
    return 0;
  }
  auto it = std::lower_bound(
      kLookAlikes.begin(), kLookAlikes.end(), c,
      [](const LookAlike& e, char32_t v) { return e.code_point < v; });
  // lower_bound yields the first entry not below c, so equality must still be checked: U+0431
  // lands on U+0435 and gives 0, while U+0430 gives 'a'.
  return it != kLookAlikes.end() && it->code_point == c ? it->latin : 0;
}

// Length of the leading run of ASCII bytes of s[pos..).
std::size_t ascii_span(std::string_view s, std::size_t pos) {
  // normalize uses this to copy whole ASCII stretches with one append.
  std::size_t i = pos;
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - pos;
}

// kPow58[k] shifts the number left by a chunk of k digits; 58^5 is 656,356,768, which still fits
// in 32 bits.
constexpr std::uint32_t kPow58[6] = {
    1, 58, 58 * 58, 58 * 58 * 58, 58u * 58 * 58 * 58, 58u * 58 * 58 * 58 * 58};

// Reads `s` (after its leading '1's, which the caller counts) as a number in
// 32-bit little-endian limbs, five digits per step (58^5 < 2^32). Returns
// the number of limbs in use, or -1 on a non-alphabet byte or when the
// value needs more than 40 bytes.
int decode_limbs(std::string_view s, std::uint32_t (&limbs)[10]) {
  int used = 0;
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Chunks hold five digits, and only the last one may be shorter.
    const std::size_t k = std::min<std::size_t>(5, n - i);
    std::uint32_t acc = 0;
    // A non-alphabet byte has value -1, so its sign bit survives the OR, and one test after the
    // chunk catches it; acc is thrown away then.
    std::int32_t bad = 0;
    for (std::size_t j = 0; j < k; ++j) {
      const std::int32_t v =
          kBase58Values[static_cast<unsigned char>(s[i + j])];
      bad |= v;
      acc = acc * 58 + static_cast<std::uint32_t>(v);
    }
    if (bad < 0) return -1;
    i += k;
    // Multiplies the stored number by 58^k and adds acc as the first carry. limb * 58^5 + carry
    // stays below 2^64.
    const std::uint64_t mul = kPow58[k];
    std::uint64_t carry = acc;
    for (int l = 0; l < used; ++l) {
      const std::uint64_t t = limbs[l] * mul + carry;
      limbs[l] = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    // A carry left over needs a new limb; with ten limbs (40 bytes) already full, the value is too
    // large. For example, "21" gives acc 58 and limbs {58} with used 1.
    if (carry != 0) {
      if (used == 10) return -1;
      limbs[used++] = static_cast<std::uint32_t>(carry);
    }
  }
  return used;
}

// Bytes needed for the value held in `used` limbs (0 for the value zero).
std::size_t value_bytes(const std::uint32_t (&limbs)[10], int used) {
  if (used == 0) return 0;
  // The top limb is never zero, because a limb is appended only for a nonzero carry, so its size
  // fixes the byte count.
  const std::uint32_t top = limbs[used - 1];
  const std::size_t top_bytes = top > 0xFFFFFF ? 4
                                : top > 0xFFFF ? 3
                                : top > 0xFF   ? 2
                                               : 1;
  // For example, used 2 and top 0x1234 give 4 + 2 = 6 bytes.
  return static_cast<std::size_t>(used - 1) * 4 + top_bytes;
}

// In Base58 each leading '1' stands for one zero byte, which the numeric value cannot show.
std::size_t leading_ones(std::string_view s) {
  std::size_t z = 0;
  while (z < s.size() && s[z] == '1') ++z;
  return z;
}

}  // namespace

// Requires pos < s.size(). For example, C3 A9 gives (0x03 << 6) | 0x29 = U+00E9 with size 2.
CodePoint decode_utf8(std::string_view s, std::size_t pos) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  const unsigned b0 = p[0];
  if (b0 < 0x80) return {b0, 1};
  // C0 and C1 could only encode values below 0x80.
  if (b0 < 0xC2) return kInvalid;  // continuation byte or overlong lead
  // A lead byte of at least C2 already makes the value at least 0x80, so no overlong check is
  // needed here.
  if (b0 < 0xE0) {
    if (left < 2 || !is_continuation(p[1])) return kInvalid;
    return {((b0 & 0x1Fu) << 6) | (p[1] & 0x3Fu), 2};
  }
  if (b0 < 0xF0) {
    // E0 needs A0..BF (no overlongs), ED needs 80..9F (no surrogates).
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    if (left < 3 || p[1] < lo || p[1] > hi || !is_continuation(p[2])) {
      return kInvalid;
    }
    return {((b0 & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu), 3};
  }
  if (b0 < 0xF5) {
    // F0 needs 90..BF (no overlongs), F4 needs 80..8F (max U+10FFFF).
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || p[1] < lo || p[1] > hi || !is_continuation(p[2]) ||
        !is_continuation(p[3])) {
      return kInvalid;
    }
    return {((b0 & 0x07u) << 18) | ((p[1] & 0x3Fu) << 12) |
                ((p[2] & 0x3Fu) << 6) | (p[3] & 0x3Fu),
            4};
  }
  // F5..FF are never lead bytes.
  return kInvalid;
}

// The byte count follows from the value range. For example, U+FFFD gives 0xE0|0xF, 0x80|0x3F,
// 0x80|0x3D, which is EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) noexcept {
  // Tab through carriage return, and the blank.
  if (c < 0x80) return (c >= 0x09 && c <= 0x0D) || c == 0x20;
  return c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) noexcept {
  // Most texts have plain ASCII ends: those need no closer look.
  auto plain = [](char c) {
    return c > ' ' && static_cast<unsigned char>(c) < 0x80;
  };
  if (s.empty() || (plain(s.front()) && plain(s.back()))) return s;
  std::size_t begin = 0;
  // Skips white code points from the front; a broken byte reads as U+FFFD and stops the scan.
  while (begin < s.size()) {
    const CodePoint cp = decode_utf8(s, begin);
    if (!is_white_space(cp.value)) break;
    begin += cp.size;
  }
  return trim_white_space_end(s.substr(begin));
}

std::string_view trim_white_space_end(std::string_view s) noexcept {
  // Forwards, so that a broken byte is read as `decode_utf8` reads it.
  std::size_t end = 0;
  // end always marks the byte just past the last non-white code point. For " x\xC2", the broken C2
  // has size 1 and is not white, so end is 3.
  for (std::size_t pos = 0; pos < s.size();) {
    const CodePoint cp = decode_utf8(s, pos);
    pos += cp.size;
    if (!is_white_space(cp.value)) end = pos;
  }
  return s.substr(0, end);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim_ascii_space(std::string_view s) noexcept {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  // Text that is empty or all spaces gives an empty view.
  const std::size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const std::size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

bool is_valid_utf8(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    // Texts are mostly ASCII: eight bytes at a time while they are.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    // The word loop leaves fewer than eight bytes, or a word holding a non-ASCII byte; these are
    // handled one at a time.
    if (i >= s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const CodePoint cp = decode_utf8(s, i);
    // U+FFFD itself is three bytes: a one-byte U+FFFD is a broken byte.
    if (cp.value == kReplacementCharacter && cp.size == 1) return false;
    i += cp.size;
  }
  return true;
}

std::string repair_utf8(std::string_view s) {
  std::string storage;
  const std::string_view valid = repair_utf8(s, storage);
  // The view points into s only when s was valid. Comparing data() tells which case applies, so
  // valid text is copied and repaired text is moved out.
  return valid.data() == s.data() ? std::string(s) : std::move(storage);
}

std::string_view repair_utf8(std::string_view s, std::string& storage) {
  // Valid input returns s and leaves storage untouched.
  if (is_valid_utf8(s)) return s;
  storage.clear();
  // Each broken byte grows from one byte to three.
  storage.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size();) {
    const CodePoint cp = decode_utf8(s, i);
    // A broken byte becomes EF BF BD, and a valid sequence is copied unchanged, so the output is
    // valid UTF-8.
    if (cp.value == kReplacementCharacter && cp.size == 1) {
      append_utf8(storage, kReplacementCharacter);
    } else {
      storage.append(s.substr(i, cp.size));
    }
    i += cp.size;
  }
  return storage;
}

bool is_bidi_or_separator(char32_t c) noexcept {
  return c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

namespace {

// Appends "\u" and the four lower-case hexadecimal digits of `c` (at most
// U+FFFF), the escape of a JSON string and of escape_controls.
void append_u_escape(std::string& out, char32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4)
    out += kHexDigits[(c >> shift) & 0xF];
}

// The characters of is_bidi_or_separator all take three bytes, E2 80 xx or
// E2 81 xx: the length of the one that starts at `pos`, or 0.
std::size_t bidi_or_separator_at(std::string_view s, std::size_t pos) noexcept {
  // E2 80 8E/8F is U+200E/F, E2 80 A8..AE is U+2028..202E, and E2 81 A6..A9 is U+2066..2069.
  if (pos + 3 > s.size() || static_cast<unsigned char>(s[pos]) != 0xE2)
    return 0;
  const auto b1 = static_cast<unsigned char>(s[pos + 1]);
  const auto b2 = static_cast<unsigned char>(s[pos + 2]);
  if (b1 == 0x80) {
    return b2 == 0x8E || b2 == 0x8F || (b2 >= 0xA8 && b2 <= 0xAE) ? 3 : 0;
  }
  return b1 == 0x81 && b2 >= 0xA6 && b2 <= 0xA9 ? 3 : 0;
}

}  // namespace

bool has_bidi_or_separator(std::string_view s) noexcept {
  // Only E2 bytes can start a mark, so find skips everything else.
  for (std::size_t at = s.find('\xE2'); at != std::string_view::npos;
       at = s.find('\xE2', at + 1)) {
    if (bidi_or_separator_at(s, at)) return true;
  }
  return false;
}

std::string escape_bidi_and_separators(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  // copied is the first input byte not yet written to out.
  std::size_t copied = 0;
  for (std::size_t at = s.find('\xE2'); at != std::string_view::npos;
       at = s.find('\xE2', at + 1)) {
    if (!bidi_or_separator_at(s, at)) continue;
    out.append(s.substr(copied, at - copied));
    // The three bytes were checked above, so this decodes to the mark's own value.
    append_u_escape(out, decode_utf8(s, at).value);
    copied = at + 3;
    at += 2;
  }
  out.append(s.substr(copied));
  return out;
}

std::string escape_controls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // Writes the prefix and two hex digits of the low byte of value.
  const auto escape = [&out](std::string_view prefix, std::uint32_t value) {
    out += prefix;
    out += kHexDigits[(value >> 4) & 0xF];
    out += kHexDigits[value & 0xF];
  };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // C0 controls and DEL become \xNN; other ASCII is copied.
      if (b < 0x20 || b == 0x7F) {
        escape("\\x", b);
      } else {
        out += s[i];
      }
      ++i;
      continue;
    }
    const CodePoint cp = decode_utf8(s, i);
    // A broken byte is escaped alone, with its own value; the bytes after it are read afresh.
    if (cp.value == kReplacementCharacter && cp.size == 1) {
      escape("\\x", b);
    } else if (cp.value <= 0x9F) {
      escape("\\u00", static_cast<std::uint32_t>(cp.value));
    } else if (is_bidi_or_separator(cp.value)) {
      append_u_escape(out, cp.value);
    } else {
      out.append(s.substr(i, cp.size));
    }
    i += cp.size;
  }
  return out;
}

void append_hex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t at = out.size();
  // Grows once, then writes the digits through a pointer; an empty span leaves out unchanged.
  out.resize(at + 2 * bytes.size());
  char* o = out.data() + at;
  for (const std::uint8_t b : bytes) {
    *o++ = kHexDigits[b >> 4];
    *o++ = kHexDigits[b & 0xF];
  }
}

std::string normalize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t ascii = ascii_span(text, pos);
    if (ascii > 0) {
      out.append(text.substr(pos, ascii));
      pos += ascii;
      continue;
    }
    const CodePoint cp = decode_utf8(text, pos);
    pos += cp.size;
    const char32_t c = cp.value;
    if (is_dropped(c)) continue;
    if (c >= 0xFF01 && c <= 0xFF5E) {
      // The full-width block is offset from ASCII by 0xFEE0: U+FF21 gives 'A' and U+FF01 gives
      // '!'.
      out.push_back(static_cast<char>(c - 0xFEE0));
      continue;
    }
    if (const char latin = look_alike(c)) {
      out.push_back(latin);
      continue;
    }
    // A broken byte arrives here as U+FFFD and is written as three valid bytes.
    append_utf8(out, c);
  }
  return out;
}

void run_spans(std::string_view text, std::vector<RunSpan>& out) {
  out.clear();
  // About one run per word of chat text; bounded so a large page does not
  // reserve ahead of what it holds.
  out.reserve(std::min<std::size_t>(text.size() / 6 + 1, 256));
  const std::size_t n = text.size();
  std::size_t pos = 0;
  // Non-ASCII code points count once each, however many bytes they take; a broken byte counts as
  // one.
  std::size_t between = 0;  // code points since the last run
  bool line_break = false;  // one of them was LF or CR
  while (pos < n) {
    const char ch = text[pos];
    if (!is_base58(ch)) {
      ++between;
      if (static_cast<unsigned char>(ch) < 0x80) {
        line_break |= ch == '\n' || ch == '\r';
        ++pos;
      } else {
        pos += decode_utf8(text, pos).size;
      }
      continue;
    }
    const std::size_t start = pos;
    while (pos < n && is_base58(text[pos])) ++pos;
    // The first run gets 0 whatever precedes it. For "AB - CD", between is 3 with no line break,
    // so CD gets gap 1.
    const std::uint8_t gap = out.empty()                     ? 0
                             : (between <= 3 && !line_break) ? 1
                                                             : 2;
    out.push_back(RunSpan{start, pos - start, gap});
    between = 0;
    line_break = false;
  }
}

std::vector<Run> runs(std::string_view text) {
  std::vector<RunSpan> spans;
  run_spans(text, spans);
  std::vector<Run> out;
  out.reserve(spans.size());
  for (const RunSpan& s : spans) {
    out.push_back(
        Run{std::string(text.substr(s.offset, s.size)), s.offset, s.gap});
  }
  return out;
}

std::optional<std::size_t> base58_decode(
    std::string_view s, std::span<std::uint8_t, 40> out) noexcept {
  // Leading '1's become zero bytes, and the rest is decoded numerically.
  const std::size_t zeros = leading_ones(s);
  std::uint32_t limbs[10] = {};
  const int used = decode_limbs(s.substr(zeros), limbs);
  if (used < 0) return std::nullopt;
  const std::size_t bytes = value_bytes(limbs, used);
  // This is checked before any write, so 41 '1's are rejected without touching out.
  if (zeros + bytes > out.size()) return std::nullopt;
  std::fill_n(out.begin(), zeros, std::uint8_t{0});
  for (std::size_t i = 0; i < bytes; ++i) {
    // Limbs are little-endian, so byte from_end sits in limb from_end/4 at byte from_end%4. For
    // example, "21" gives the single byte 58.
    const std::size_t from_end = bytes - 1 - i;  // byte index from the end
    out[zeros + i] =
        static_cast<std::uint8_t>(limbs[from_end / 4] >> (8 * (from_end % 4)));
  }
  return zeros + bytes;
}

bool is_pubkey(std::string_view s) noexcept {
  // The length window rules out most strings before any decoding.
  if (s.size() < 32 || s.size() > 44) return false;
  const std::size_t zeros = leading_ones(s);
  if (zeros > 32) return false;
  std::uint32_t limbs[10] = {};
  const int used = decode_limbs(s.substr(zeros), limbs);
  // Zero bytes and value bytes must add to exactly 32; 32 '1's give 32 + 0 and pass.
  return used >= 0 && zeros + value_bytes(limbs, used) == 32;
}

}  // namespace korvanta::text
