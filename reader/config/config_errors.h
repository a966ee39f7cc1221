#ifndef KORVANTA_READER_CONFIG_CONFIG_ERRORS_H_
#define KORVANTA_READER_CONFIG_CONFIG_ERRORS_H_

// The texts of configuration errors, private to the configuration reader:
// where the error is (line and column), the line itself with a mark under
// the place, and the reason, in the same shape for syntax errors and for
// values of the wrong type. The file holds secrets (`api_hash`, keys in
// addresses), and the text goes to a terminal, so no secret of the line
// reaches it.

#include <toml++/toml.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace korvanta::config::detail {

/// Edit distance with swaps of neighbours (optimal string alignment), byte
/// by byte: a swapped pair ("soruces") counts as one typo, as people make
/// them. Memory grows with `b` alone.
std::size_t edit_distance(std::string_view a, std::string_view b);

/// `text` with every address in it masked (net::masked_url): each word that
/// holds "://".
std::string masked_text(std::string_view text);

/// Error texts for one TOML document.
///
/// A line is a secret's line when it sets, or continues the value of (a
/// multi-line string, array or inline table), a key that holds a secret:
/// `api_hash` or a key a typo away from it or with "hash" in its name, and
/// the address keys (`rpc_url`, `token_server_url`, `api_url`,
/// `launch_feed_url`, a key a typo away from one, or one ending in "url").
/// A key is its last dotted part, read without regard to case, "-" or a
/// blank. The line is found by reading the document up to it, also when the
/// line itself is no valid TOML (a mistyped line is what errors are about).
///
/// On the line of `api_hash` (and its kind) the whole value is shown as
/// "***". On an address's line the addresses are masked (net::masked_url),
/// so the host still shows which one it is; its whole value is "***" when
/// the value is written with a TOML escape or in a multi-line string, where
/// the text as written is not the address as read. Wherever a value is
/// hidden whole, the text says so and names the key (and the line that sets
/// it, for a line that continues a value). The reason never quotes a part of
/// what is hidden. Every other line is shown with the addresses in it
/// masked.
class Errors {
 public:
  /// `doc` is the document's text; empty for a table built in memory, whose
  /// nodes carry no position.
  explicit Errors(std::string_view doc) : doc_(doc) {}

  /// "TOML parse error at line {line}, column {column}", the line with its
  /// number and a mark under the place, then `reason`; only `reason` when
  /// `where` has no line.
  Error at(const toml::source_region& where, std::string_view reason) const;

  /// What `node` holds, as someone editing the file would say it: "the text
  /// \"x\"" (addresses masked), "the number 5", "true", "a list", "a
  /// table", "a date". On a secret's line only the kind: "a text", "a
  /// number", "true or false".
  std::string describe(const toml::node& node) const;

 private:
  std::string_view doc_;
};

}  // namespace korvanta::config::detail

#endif  // KORVANTA_READER_CONFIG_CONFIG_ERRORS_H_
