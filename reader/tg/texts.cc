/*
 * Collects the strings of one TDLib message as JSON, in a fixed order. `texts` picks the
 * formattedText that matters for the content kind and hands it to `push_formatted`, which adds the
 * text and the urls of hidden links. It then adds the link preview, and after all of that the
 * inline-keyboard buttons. The local `str` and `member` helpers turn wrong shapes into an empty
 * string or a shared null, so no lookup throws. `field` and `int_field` offer the same tolerant
 * lookup to other code.
 */
#include "reader/tg/texts.h"

#include <string_view>

#include "reader/tg/td_client.h"

namespace korvanta::tg {

namespace {

using nlohmann::json;

// The string at `key`, or empty when `obj` is not an object or holds no
// string there. TDLib omits empty fields in some versions.
std::string str(const json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The shared static null lets callers chain lookups such as member(member(x, "a"), "b") on missing
// keys without checks.
const json& member(const json& obj, const char* key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

}  // namespace

void push_formatted(std::vector<std::string>& out, const json& formatted) {
  if (!formatted.is_object()) return;
  std::string text = str(formatted, "text");
  if (!text.empty()) out.push_back(std::move(text));
  const json& entities = member(formatted, "entities");
  if (!entities.is_array()) return;
  for (const json& entity : entities) {
    const json& type = member(entity, "type");
    // The url is pushed even when it is missing or empty, as "", so each TextUrl entity adds
    // exactly one entry.
    if (type_of(type) == "textEntityTypeTextUrl")
      out.push_back(str(type, "url"));
  }
}

std::vector<std::string> texts(const json& content, const json& reply_markup) {
  std::vector<std::string> out;
  const std::string_view kind = type_of(content);
  if (kind == "messageText") {
    push_formatted(out, member(content, "text"));
    const json& preview = member(content, "link_preview");
    if (preview.is_object()) {
      // The preview url is kept even when empty, unlike the title, which is added only when not
      // empty.
      out.push_back(str(preview, "url"));
      std::string title = str(preview, "title");
      if (!title.empty()) out.push_back(std::move(title));
      push_formatted(out, member(preview, "description"));
    }
  } else if (kind == "messageAnimation" || kind == "messageDocument" ||
             kind == "messagePhoto" || kind == "messageVideo") {
    // Any other kind, such as messageAudio, adds nothing even when it has a caption.
    push_formatted(out, member(content, "caption"));
  }

  if (type_of(reply_markup) == "replyMarkupInlineKeyboard") {
    const json& rows = member(reply_markup, "rows");
    if (rows.is_array()) {
      for (const json& row : rows) {
        if (!row.is_array()) continue;
        for (const json& button : row) {
          // Button text is pushed even when empty. Callback data and other button types add no
          // url.
          out.push_back(str(button, "text"));
          const json& type = member(button, "type");
          if (type_of(type) == "inlineKeyboardButtonTypeUrl")
            out.push_back(str(type, "url"));
        }
      }
    }
  }
  return out;
}

const nlohmann::json& field(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::int64_t int_field(const nlohmann::json& object, const char* key,
                       std::int64_t fallback) {
  if (!object.is_object()) return fallback;
  auto it = object.find(key);
  if (it == object.end()) return fallback;
  // A string id like "123" gives 123, and "12x" gives 12 because stoll stops at the first
  // non-digit. "abc" or a value out of range throws and yields `fallback`, as does a float or
  // bool.
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // TDLib sends 64-bit ids of some objects as strings.
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return fallback;
    }
  }
  return fallback;
}

}  // namespace korvanta::tg
