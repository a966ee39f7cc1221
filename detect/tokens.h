#ifndef KORVANTA_DETECT_TOKENS_H_
#define KORVANTA_DETECT_TOKENS_H_

// Reading token lists: the configured token-list file, the token server's
// all_tokens.json and the launch log (one JSON object per line).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::tokens {

/// One list element as read, before any check of the address.
struct RawToken {
  std::optional<std::string> ca;
  std::optional<std::string> symbol;
  std::optional<std::string> name;

  friend bool operator==(const RawToken&, const RawToken&) = default;
};

/// One usable token.
struct Token {
  /// A valid mint address (text::is_pubkey holds), without surrounding
  /// white space.
  std::string ca;
  /// As written in the list (not trimmed); empty when missing or null.
  std::string symbol;
  std::string name;

  friend bool operator==(const Token&, const Token&) = default;
};

/// Reads a token list, in either form, and returns its usable tokens in text
/// order. Never fails: whatever cannot be read is left out.
///
/// - Leading Unicode white space is skipped; an empty or all-white text is
///   an empty list.
/// - Array form (the first remaining character is '['): the rest must be one
///   well-formed JSON array followed only by JSON white space; otherwise the
///   result is empty.
/// - Stream form (anything else): JSON values one after another, JSON white
///   space between them optional. Reading stops at the first value that is
///   not well-formed, or at a number/true/false/null followed by anything
///   but white space, the end, or one of `"` `,` `:` `[` `]` `{` `}`; the
///   values before it are kept.
/// - Well-formed means RFC 8259 JSON in valid UTF-8, with \u escapes that
///   form Unicode scalar values and numbers that fit a double (any nesting
///   depth is allowed).
/// - An element is usable when it is an object whose keys "ca", "symbol" and
///   "name" each appear at most once and each hold a string or null
///   (missing counts as null); other keys are ignored.
/// - "ca" is trimmed of Unicode white space and must pass text::is_pubkey;
///   an element without it is skipped. The first element with an address
///   wins, later ones with the same address are skipped.
std::vector<Token> parse_token_list(std::string_view text);

/// Bytes past the end of its text that parse_token_list_in_place reads.
inline constexpr std::size_t kReadAhead = 64;

/// The same result as parse_token_list, for a text that is followed in
/// memory by at least kReadAhead zero bytes: the text is read where it lies,
/// without the padded copy (the size of the text) that parse_token_list
/// makes and keeps.
std::vector<Token> parse_token_list_in_place(std::string_view text);

/// Where and why reading a token list stopped before the end of its text.
struct Stop {
  /// 1-based line of `byte`.
  std::size_t line = 1;
  /// Offset in the text (from 0) of the byte that stopped reading.
  std::size_t byte = 0;
  /// What was wrong there, in plain words ("a line ends inside a value").
  std::string why;

  friend bool operator==(const Stop&, const Stop&) = default;
};

/// A token list as read, and where reading stopped when it did not reach
/// the end of the text: the values after that point (in array form: all of
/// them) are left out.
struct TokenList {
  std::vector<Token> tokens;
  std::optional<Stop> stopped;
};

/// parse_token_list_in_place, also saying where reading stopped. The stop
/// is worked out only once the quick reader has given up, so a well-formed
/// list costs nothing more.
TokenList read_token_list_in_place(std::string_view text);

/// Frees what the list reader keeps on the calling thread for its next list:
/// the padded copy of the largest text it read and the parser's working
/// memory, together a few times the largest list. For a thread that is done
/// with large lists (the next call makes them again).
void release_thread_buffers();

}  // namespace korvanta::tokens

#endif  // KORVANTA_DETECT_TOKENS_H_
