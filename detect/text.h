#ifndef KORVANTA_DETECT_TEXT_H_
#define KORVANTA_DETECT_TEXT_H_

// Character-level building blocks of address detection: undoing disguises,
// cutting a text into Base58 runs, and the public-key test.
//
// Invalid UTF-8, one rule for the whole detection library:
//   Texts are read as UTF-8 with `decode_utf8`. Every byte that does not start
//   a complete, shortest-form encoding of a Unicode scalar value (a stray
//   continuation byte, a truncated sequence, an overlong form, an encoded
//   surrogate, a value above U+10FFFF, the bytes C0, C1, F5..FF) is read as
//   one U+FFFD REPLACEMENT CHARACTER of size 1 byte, and reading resumes at
//   the next byte. So a broken byte counts as one code point wherever code
//   points are counted, and byte offsets keep pointing into the original
//   text. `normalize` writes U+FFFD (EF BF BD) in its place, so its result is
//   always valid UTF-8 and may be handed to PCRE2 in UTF mode unchecked.
//   Nothing here throws or crashes on any byte sequence.
//
// All functions are pure, thread-safe and allocate nothing but their result.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::text {

/// The Bitcoin Base58 alphabet; a character's value is its position here.
inline constexpr std::string_view kBase58Alphabet =
    "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

/// Byte -> Base58 value (0..57), or -1 for every byte outside the alphabet
/// (including all non-ASCII bytes).
inline constexpr std::array<std::int8_t, 256> kBase58Values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < kBase58Alphabet.size(); ++i) {
    values[static_cast<unsigned char>(kBase58Alphabet[i])] =
        static_cast<std::int8_t>(i);
  }
  return values;
}();

/// True for the 58 ASCII characters of the alphabet only.
constexpr bool is_base58(char c) noexcept {
  return kBase58Values[static_cast<unsigned char>(c)] >= 0;
}

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

/// One code point read from a text: its value and the number of bytes it
/// took (1..4). Invalid bytes read as {U+FFFD, 1} (see the file comment).
struct CodePoint {
  char32_t value;
  std::uint32_t size;
};

/// Reads the code point that starts at byte `pos`. Requires pos < s.size().
CodePoint decode_utf8(std::string_view s, std::size_t pos) noexcept;

/// Appends the UTF-8 encoding of `c` (a Unicode scalar value) to `out`.
void append_utf8(std::string& out, char32_t c);

/// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
/// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000. This is the
/// white space that "Unicode white space" means throughout the library
/// (token-list trimming, the riddle solver's word split).
bool is_white_space(char32_t c) noexcept;

/// `s` without Unicode white space at either end; `trim_white_space_end`
/// only at the end. A byte that is not valid UTF-8 counts as U+FFFD, which
/// is no white space. The result is a view into `s`.
std::string_view trim_white_space(std::string_view s) noexcept;
std::string_view trim_white_space_end(std::string_view s) noexcept;

/// `s` without the six ASCII white-space bytes (blank, \t, \n, \v, \f, \r)
/// at either end: for texts that are ASCII by contract (configuration
/// values, file contents, command words). A view into `s`.
std::string_view trim_ascii_space(std::string_view s) noexcept;

/// `s` with A-Z lowered and every other byte kept: for names that are
/// case-blind only in ASCII (host names, URL schemes, layer names).
std::string ascii_lower(std::string_view s);

/// True when every byte of `s` belongs to a complete, shortest-form encoding
/// of a Unicode scalar value: `decode_utf8` reads it without one U+FFFD
/// stand-in. Overlong forms, encoded surrogates and values above U+10FFFF
/// are invalid, as they are for PCRE2 and JSON. The empty text is valid.
bool is_valid_utf8(std::string_view s) noexcept;

/// `s` with every byte that `decode_utf8` cannot read replaced by U+FFFD
/// (one per byte, as everywhere in this library) and every valid sequence
/// copied as it stands: valid text comes back byte for byte.
std::string repair_utf8(std::string_view s);

/// As `repair_utf8`, without a copy when `s` is valid: returns `s` itself
/// then, else the repaired text, kept in `storage` (whose contents it
/// replaces).
std::string_view repair_utf8(std::string_view s, std::string& storage);

/// The characters that reorder or break a line without being controls: the
/// direction marks U+200E and U+200F, the embeddings and overrides U+202A to
/// U+202E, the isolates U+2066 to U+2069, and the line and paragraph
/// separators U+2028 and U+2029. A chat title holding U+202E shows the rest
/// of its row, and whatever a terminal prints after it, right to left.
bool is_bidi_or_separator(char32_t c) noexcept;

/// `s` fit for a line on a terminal: every control character (U+0000 to
/// U+001F, DEL U+007F, and U+0080 to U+009F) written as an escape, `\x1b` for
/// a byte below 0x80 and `\u009b` for the others, every character of
/// `is_bidi_or_separator` as `\u202e` (four lower-case hexadecimal digits,
/// as for the controls above U+007F), and every byte that is not valid UTF-8
/// as `\xNN`; everything else, other scripts and emoji among it, stays as it
/// is. Outside text (a chat title, a key from a file) would otherwise move
/// the cursor, clear the screen, reorder the line, or break it to forge one
/// of its own; some terminals take a lone byte 0x80 to 0x9F for a control
/// too. Backslashes are kept, so the result is for reading, not for undoing.
/// Escaping twice changes nothing more.
std::string escape_controls(std::string_view s);

/// Whether `s` holds a character of `is_bidi_or_separator`.
bool has_bidi_or_separator(std::string_view s) noexcept;

/// `s` with every character of `is_bidi_or_separator` written as `\u202e`,
/// as `escape_controls` writes it, and every other byte as it is. Meant for
/// JSON text, where such characters stand only inside strings and the escape
/// is JSON's own for the same character: the text stays valid JSON with the
/// same meaning, and a terminal that shows the file is not reordered.
std::string escape_bidi_and_separators(std::string_view s);

/// Lower-case hexadecimal digits, a nibble's digit at its value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

/// Appends two lower-case hexadecimal digits per byte of `bytes`, in order.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

/// One maximal run of Base58 characters of a text.
struct Run {
  /// The run's characters (at least one, all Base58).
  std::string text;
  /// Byte offset of the run's first character in the text that was cut.
  std::uint64_t offset = 0;
  /// Separation from the previous run: 0 for the first run; 1 when one to
  /// three code points lie in between and none is U+000A or U+000D; 2
  /// otherwise.
  std::uint8_t gap = 0;

  friend bool operator==(const Run&, const Run&) = default;
};

/// Undoes the usual disguises of an address: drops invisible and
/// direction-control characters, maps full-width ASCII (U+FF01..U+FF5E) to
/// ASCII and 48 Greek/Cyrillic look-alike letters to Latin ones; every other
/// code point is copied unchanged (no case or compatibility folding).
/// The result is valid UTF-8 (invalid input bytes become U+FFFD).
std::string normalize(std::string_view text);

/// Cuts `text` into its maximal Base58 runs, in text order, each with its
/// byte offset and gap class (code points between runs are counted, not
/// bytes). An empty text gives an empty list. Non-ASCII code points (also
/// look-alikes: normalize first) are never part of a run.
std::vector<Run> runs(std::string_view text);

/// A run as a place in the text it was cut from: its characters are
/// text.substr(offset, size).
struct RunSpan {
  std::size_t offset = 0;
  std::size_t size = 0;
  std::uint8_t gap = 0;  // as Run::gap

  friend bool operator==(const RunSpan&, const RunSpan&) = default;
};

/// The runs of `text` as `runs` cuts them, as places instead of copies:
/// replaces the contents of `out`.
void run_spans(std::string_view text, std::vector<RunSpan>& out);

/// Decodes Base58 (Bitcoin alphabet; every leading '1' is one zero byte)
/// into `out`, big-endian. Returns the decoded length, or nothing when `s`
/// holds a non-alphabet byte or its value needs more than 40 bytes.
/// The empty string decodes to length 0.
std::optional<std::size_t> base58_decode(
    std::string_view s, std::span<std::uint8_t, 40> out) noexcept;

/// True exactly when `s` is 32 to 44 bytes long and decodes as Base58 to
/// exactly 32 bytes: a Solana public key. Never allocates.
bool is_pubkey(std::string_view s) noexcept;

}  // namespace korvanta::text

#endif  // KORVANTA_DETECT_TEXT_H_
