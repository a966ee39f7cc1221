#ifndef KORVANTA_DETECT_REGEX_H_
#define KORVANTA_DETECT_REGEX_H_

// The project's one PCRE2 wrapper: a pattern compiled once (UTF and Unicode
// properties, JIT compiled where the platform allows) and matched left to
// right over a text. What a caller adds on top (rewritten word boundaries,
// a pre-filter, repairing invalid text) stays with that caller.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "detect/error.h"

struct pcre2_real_code_8;

namespace korvanta::regex {

/// Whether letters match in either case.
enum class Case : unsigned char { Sensitive, Insensitive };

/// What a match loop may assume about its text.
enum class Utf : unsigned char {
  /// The text is checked as UTF-8 once, on the first match; text that is
  /// not valid has no matches. Later matches skip the check, so a scan
  /// costs time linear in the text's length (checking on every match makes
  /// it quadratic).
  Check,
  /// The caller vouches that the text is valid UTF-8 (PCRE2's JIT reads
  /// invalid text unchecked, so a wrong promise is undefined behaviour).
  Valid,
};

/// One compiled pattern. Immutable after construction, so one instance may
/// be shared by all threads; match data is per thread.
class Pattern {
 public:
  /// Capture groups a match reports, the whole match included. A pattern
  /// with more groups matches nothing.
  static constexpr std::size_t kMaxGroups = 4;
  /// `groups[0]` is the whole match, `groups[i]` capture group i, or nullopt
  /// when that group did not take part.
  using Groups = std::span<const std::optional<std::string_view>>;

  /// Compiles `pattern`; the error says where and why it does not compile.
  static Result<Pattern> compile(std::string_view pattern, Case letters);

  /// Calls `on_match(groups)` for every non-overlapping match, left to
  /// right, until it returns false. After an empty match the next search
  /// starts one whole character later.
  template <class F>
  void for_each_match(std::string_view text, F&& on_match,
                      Utf utf = Utf::Check) const;

  /// One match at or after `start`: fills `groups` (size kMaxGroups) and
  /// returns true, or returns false when there is none (or PCRE2 gave up,
  /// at a resource limit, or on text that is not valid UTF-8 when `utf` is
  /// Check). `start` must be on a character boundary.
  bool match_at(std::string_view text, std::size_t start,
                std::span<std::optional<std::string_view>> groups,
                Utf utf) const;

  struct CodeDeleter {
    void operator()(pcre2_real_code_8* code) const;
  };

 private:
  explicit Pattern(pcre2_real_code_8* code) : code_(code) {}

  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
};

// ---------------------------------------------------------------------------

template <class F>
void Pattern::for_each_match(std::string_view text, F&& on_match,
                             Utf utf) const {
  std::optional<std::string_view> groups[kMaxGroups];
  std::size_t start = 0;
  while (start <= text.size() && match_at(text, start, groups, utf)) {
    utf = Utf::Valid;
    if (!on_match(Groups(groups))) return;
    std::size_t end =
        static_cast<std::size_t>(groups[0]->data() - text.data()) +
        groups[0]->size();
    if (groups[0]->empty()) {
      // Step over one whole code point so the next search can neither find
      // the same empty match again nor start inside a character.
      ++end;
      while (end < text.size() &&
             (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
        ++end;
      }
    }
    start = end;
  }
}

}  // namespace korvanta::regex

#endif  // KORVANTA_DETECT_REGEX_H_
