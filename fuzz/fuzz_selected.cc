// Feeds arbitrary bytes to parse_selected, the reader of the chat ids the
// service says are selected: once as the answer body of
// "/device/chats/selected" (each entry of its "chatIds"), once as a text id
// holding the raw bytes (which JSON text could not carry when they are not
// UTF-8).

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "service/chat_sync.h"

namespace {

using korvanta::chat_sync::parse_selected;
using nlohmann::json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// What an id read back from its own decimal text and number must give.
void check_id(const std::optional<std::int64_t>& id) {
  if (!id) return;
  check(parse_selected(json(std::to_string(*id))) == id);
  check(parse_selected(json(*id)) == id);
  check(parse_selected(json(" " + std::to_string(*id) + "\t")) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const json body = json::parse(text, text + size, nullptr, false);
  if (!body.is_discarded()) {
    check_id(parse_selected(body));
    if (body.is_object()) {
      const auto it = body.find("chatIds");
      if (it != body.end() && it->is_array()) {
        for (const json& v : *it) check_id(parse_selected(v));
      }
    }
  }

  const std::string raw(text, size);
  const std::optional<std::int64_t> id = parse_selected(json(raw));
  check_id(id);
  // A plain decimal within 18 digits reads as itself.
  std::string_view digits(raw);
  if (digits.starts_with('-') || digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  if (!digits.empty() && digits.size() <= 18 &&
      digits.find_first_not_of("0123456789") == std::string_view::npos) {
    check(id == std::stoll(raw));
  }
  return 0;
}
