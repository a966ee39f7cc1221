// Feeds arbitrary bytes to the configuration reader as the text of a
// config.toml. Every input must end in a configuration or an error; an error
// from the TOML reader names its line and column.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "detect/text.h"
#include "reader/config/config.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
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
