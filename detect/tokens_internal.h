#ifndef KORVANTA_DETECT_TOKENS_INTERNAL_H_
#define KORVANTA_DETECT_TOKENS_INTERNAL_H_

// The pieces behind parse_token_list, for tests, benchmarks and fuzzing.

#include <string_view>
#include <vector>

#include "detect/tokens.h"

namespace korvanta::tokens::detail {

/// The byte-by-byte reader: exact on every input. parse_token_list uses it
/// for an array that simdjson rejects (a malformed list, a number too large
/// for simdjson, nesting deeper than simdjson allows) and for the rest of a
/// stream from the first value that simdjson cannot take (a bad or cut
/// line); parse_token_list and this function give the same result.
std::vector<Token> parse_token_list_exact(std::string_view text);

/// Exactly text::is_pubkey, faster on the common case: decided from the
/// digit count and the leading digits unless the value lies within a hair of
/// a byte-length boundary.
bool is_listed_address(std::string_view s);

}  // namespace korvanta::tokens::detail

#endif  // KORVANTA_DETECT_TOKENS_INTERNAL_H_
