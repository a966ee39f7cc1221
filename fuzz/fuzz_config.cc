// Feeds arbitrary bytes to the configuration reader as the text of a
// config.toml. Every input must end in a configuration or an error; an error
// from the TOML reader names its line and column, and the line it shows
// never holds the value of an `api_hash` line.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "detect/text.h"
#include "reader/config/config.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The value of line `n` (from 1) of `text` when that line sets `api_hash`
// ("api_hash", blanks, "=", then the value, trimmed); empty otherwise.
std::string_view api_hash_value(std::string_view text, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return {};
    text.remove_prefix(end + 1);
  }
  text = text.substr(0, text.find('\n'));
  constexpr std::string_view kBlank = " \t";
  text.remove_prefix(std::min(text.find_first_not_of(kBlank), text.size()));
  if (!text.starts_with("api_hash")) return {};
  text.remove_prefix(8);
  text.remove_prefix(std::min(text.find_first_not_of(kBlank), text.size()));
  if (!text.starts_with('=')) return {};
  text.remove_prefix(1);
  text.remove_prefix(std::min(text.find_first_not_of(kBlank), text.size()));
  return text.substr(0, text.find_last_not_of(kBlank) + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace korvanta;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string path = "config.toml";
  const Result<Config> config = Config::parse(text, path);
  if (!config) {
    const std::string& message = config.error().message();
    check(!message.empty());
    check(message.starts_with("cannot read config.toml: ") ||
          message.starts_with("TOML parse error at line ") ||
          message.starts_with("found ") ||
          message.find("unknown variant `") != std::string::npos ||
          message.find("wanted exactly 1 element") != std::string::npos);
    // "TOML parse error at line {n}, column {c}", a bar, then the line as
    // shown: on a line that sets api_hash, its value is not in it (a value
    // long enough to be told apart from the words of the text).
    std::size_t line_no = 0;
    if (std::sscanf(message.c_str(), "TOML parse error at line %zu,",
                    &line_no) == 1) {
      const std::string_view value = api_hash_value(text, line_no);
      const std::size_t bar = message.find("|\n");
      if (value.size() >= 12 && bar != std::string::npos) {
        const std::string_view shown = std::string_view(message).substr(
            bar + 2, message.find('\n', bar + 2) - (bar + 2));
        check(shown.find(value) == std::string_view::npos);
      }
    }
    return 0;
  }
  const auto [id, hash] = config->telegram_app();
  check(!hash.empty());
  (void)id;
  check(!mode_value(config->mode).empty());
  // Each ignored key is named in a line for a terminal: no control
  // character in it, and its length bounded whatever the key's.
  for (const std::string& key : config->ignored_keys) {
    const std::string line = config::ignored_key_line(path, key);
    check(line.size() <= 600);
    for (std::size_t i = 0; i < line.size();) {
      const text::CodePoint cp = text::decode_utf8(line, i);
      check(cp.value >= 0x20 && (cp.value < 0x7F || cp.value > 0x9F));
      i += cp.size;
    }
  }
  return 0;
}
