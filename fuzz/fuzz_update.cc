// Feeds arbitrary JSON text through the reading loop's handling of a TDLib
// update: the text is parsed as the TDLib client parses what td_receive
// hands it (which must give what nlohmann's parser gives) and written as
// the event log writes it (which must be what nlohmann writes), then the
// message's text pieces, its seen-table entry and its link step are taken
// as for a new message and for an edit.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "reader/links/links.h"
#include "reader/loop/road.h"
#include "reader/tg/td_client.h"
#include "reader/tg/texts.h"
#include "runtime/json_text.h"

namespace {

using nlohmann::json;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_links(const std::vector<std::string>& texts) {
  const std::vector<korvanta::links::Link> found =
      korvanta::links::collect(texts);
  check(found.size() <= korvanta::links::kMaxLinksPerUnit);
  for (std::size_t i = 0; i < found.size(); ++i) {
    for (std::size_t j = i + 1; j < found.size(); ++j) {
      check(!(found[i] == found[j]));
    }
  }
}

const json& field(const json& object, const char* key) {
  static const json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace korvanta;
  const char* text = reinterpret_cast<const char*>(data);
  bool too_deep = false;
  const json update = tg::parse(std::string_view(text, size), &too_deep);
  // Refused for its depth alone: nothing more to compare.
  if (too_deep) return 0;
  const json plain = json::parse(text, text + size, nullptr, false);
  check(update.is_discarded() == plain.is_discarded());
  if (update.is_discarded()) return 0;
  check(update == plain);
  // The event log and the canonical hash write values with json_text.
  check(json_text::dump(update) ==
        plain.dump(-1, ' ', false, json::error_handler_t::replace));

  // Any value may reach the text step, as content and as markup.
  (void)tg::texts(update);
  (void)tg::texts(update, update);
  std::vector<std::string> pieces;
  tg::push_formatted(pieces, update);

  // updateNewMessage: the message's texts, its seen entry, its links.
  const json& message = field(update, "message");
  if (message.is_object()) {
    const std::vector<std::string> texts =
        tg::texts(field(message, "content"), field(message, "reply_markup"));
    const loop::Seen seen = loop::make_seen(message);
    check(seen.raw_hash.size() == 64 || seen.raw_hash.empty());
    (void)loop::int_field(message, "chat_id");
    (void)loop::int_field(message, "id");
    check_links(texts);
  }

  // updateMessageContent: the new content's texts.
  check_links(tg::texts(field(update, "new_content")));

  // A supergroup's handle.
  (void)loop::first_username(field(update, "usernames"));
  return 0;
}
