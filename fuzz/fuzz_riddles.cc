// Feeds arbitrary bytes to the language rules (riddle solver, ordinal picks,
// warnings, banned words) and checks what their results promise.
//
// The whole input is one message text for the riddle, ordinal and warning
// rules; for banned words it is cut at the first two NUL bytes into symbol,
// name and a blank-separated word list.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "detect/rules.h"
#include "detect/text.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const korvanta::text::CodePoint cp = korvanta::text::decode_utf8(s, i);
    if (cp.value == U'\uFFFD' && cp.size == 1 &&
        s.substr(i, 3) != "\xEF\xBF\xBD") {
      return false;
    }
    i += cp.size;
  }
  return true;
}

std::string_view cut(std::string_view& rest) {
  const std::size_t at = rest.find('\0');
  const std::string_view piece = rest.substr(0, at);
  rest.remove_prefix(at == std::string_view::npos ? rest.size() : at + 1);
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace korvanta;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto solved = rules::solve_riddles(input)) {
    // Something changed, and what comes out is text the engine can scan.
    check(valid_utf8(*solved));
    if (valid_utf8(input)) check(*solved != input);
  }

  if (const auto pick = rules::ordinal(input)) {
    check(pick->kind == rules::OrdinalPick::Last || pick->n < 9);
  }
  // The patterns pass over text without their needles; the answer must be
  // the one the same pattern gives when it always runs.
  static const rules::Regex bare[] = {
      rules::Regex(rules::ordinal_re().pattern()),
      rules::Regex(rules::warning_re().pattern()),
      rules::Regex(rules::riddle_re().pattern())};
  check(rules::ordinal_re().search(input) == bare[0].search(input));
  check(rules::warning_re().search(input) == bare[1].search(input));
  check(rules::riddle_re().search(input) == bare[2].search(input));

  std::string_view rest = input;
  const std::string_view symbol = cut(rest);
  const std::string_view name = cut(rest);
  std::vector<std::string> words;
  for (std::size_t p = 0; p < rest.size();) {
    const std::size_t q = std::min(rest.find(' ', p), rest.size());
    if (q > p) words.emplace_back(rest.substr(p, q - p));
    p = q + 1;
  }
  if (const auto word = rules::banned_word(symbol, name, words)) {
    bool listed = false;
    for (const std::string& w : words) listed |= w == *word;
    check(listed);
  }
  return 0;
}
