#ifndef KORVANTA_DETECT_RULES_H_
#define KORVANTA_DETECT_RULES_H_

// Language rules applied to a message besides address finding: word riddles
// that disguise an address, ordinal picks ("buy the 2nd"), warnings ("do not
// buy") and banned words in token names.
//
// Every function here is pure and may be called from any thread. Text that is
// not valid UTF-8 is read with each invalid sequence replaced by U+FFFD, as
// text::normalize does; nothing here throws or fails on any input.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/regex.h"

namespace korvanta::rules {

/// One compiled regular expression (PCRE2 with UTF, UCP and CASELESS, JIT
/// compiled where the platform allows). `\b` and `\B` use the Unicode word
/// character (Alphabetic, Mark, Decimal_Number, Connector_Punctuation,
/// Join_Control), whatever the PCRE2 release thinks `\w` is. Immutable after
/// construction, so one instance may be shared by all threads; match data is
/// per thread.
class Regex {
 public:
  /// Capture groups a match reports, the whole match included.
  static constexpr std::size_t kMaxGroups = regex::Pattern::kMaxGroups;

  /// Compiles `pattern`. A pattern that does not compile is a programming
  /// error and throws std::logic_error: the patterns are constants of this
  /// program.
  /// `needles` are lower-case ASCII words of which every match of the
  /// pattern holds at least one, in any case: text that holds none is
  /// answered without running the pattern. Empty: the pattern always runs.
  explicit Regex(std::string_view pattern,
                 std::vector<std::string> needles = {});

  /// True when the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

  /// False when `text` cannot hold a match because it holds none of the
  /// needles; true when it may (always, without needles).
  bool may_match(std::string_view text) const;

  /// The pattern as written, byte for byte.
  const std::string& pattern() const { return pattern_; }

  /// Calls `on_match(groups)` for every non-overlapping match, left to right.
  /// `groups[0]` is the whole match, `groups[i]` capture group i, or nullopt
  /// when that group did not take part. Stops early when `on_match` returns
  /// false. `text` must be valid UTF-8.
  template <class F>
  void for_each_match(std::string_view text, F&& on_match) const;

 private:
  // The compiled pattern to run on `text`.
  const regex::Pattern& code_for(std::string_view text) const;

  std::string pattern_;
  std::vector<std::string> needles_;
  // The needles' first two bytes, hashed to 10 bits: a text position whose
  // pair is not in here starts no needle.
  std::uint64_t needle_pairs_[16] = {};
  // Word boundaries written out with the Unicode word character.
  regex::Pattern code_;
  // The pattern as written, for text that is all ASCII: there every PCRE2
  // release's `\b` is the one above, and PCRE2 keeps its search
  // optimisations, which the written-out boundaries defeat (they made the
  // patterns about 2.5 times slower). Null when the pattern has no boundary.
  std::optional<regex::Pattern> ascii_code_;
};

/// The ordinal pattern: group 1 holds the ordinal word of "buy the 2nd",
/// group 2 that of "the 2nd ca".
const Regex& ordinal_re();
/// The warning pattern; the engine only asks whether it matches anywhere.
const Regex& warning_re();
/// The riddle pattern: group 1 is a word to remove; groups 2 and 3 a word to
/// replace and its replacement.
const Regex& riddle_re();

/// Which of a message's addresses an ordinal instruction picks.
struct OrdinalPick {
  enum Kind : unsigned char { Nth, Last };
  Kind kind = Nth;
  std::size_t n = 0;  // 0-based; meaningful for Nth only

  static OrdinalPick nth(std::size_t n) { return {Nth, n}; }
  static OrdinalPick last() { return {Last, 0}; }
  friend bool operator==(const OrdinalPick&, const OrdinalPick&) = default;
};

/// Carries out the remove/replace instructions of `text` on its long words
/// (32 code points or more that are not already an address). Returns the
/// rewritten text, or nullopt when no word changed (also when there is no
/// instruction at all).
std::optional<std::string> solve_riddles(std::string_view text);

/// The pick of the leftmost ordinal instruction in `text`, if any.
std::optional<OrdinalPick> ordinal(std::string_view text);

/// The first of `words` (in list order) that occurs in the lower-cased
/// `symbol`, or else in the lower-cased `name`; returned as listed.
/// Lower-casing is Unicode's (U+0130 becomes "i" and U+0307); a capital sigma
/// always becomes the medial small sigma, whatever its place in the word.
std::optional<std::string> banned_word(std::string_view symbol,
                                       std::string_view name,
                                       std::span<const std::string> words);

// ---------------------------------------------------------------------------

template <class F>
void Regex::for_each_match(std::string_view text, F&& on_match) const {
  if (!may_match(text)) return;
  code_for(text).for_each_match(text, std::forward<F>(on_match),
                                regex::Utf::Valid);
}

}  // namespace korvanta::rules

#endif  // KORVANTA_DETECT_RULES_H_
