/*
 * Rebuilds the list of recent forwarded calls from the end of the event log. recent_calls walks
 * the text line by line and turns each "event" record into a row. For each (chat, message, mint)
 * key it remembers the index of the newest such row, so that later "signal_receipt" or
 * "signal_failed" records overwrite that row's state and reason. App::forwards reads the log tail
 * and a map from chat id to title, then hands both to recent_calls.
 */
#include "app/forwards.h"

#include <tuple>
#include <vector>

#include "app/app.h"
#include "app/files.h"
#include "detect/text.h"

namespace korvanta::app {

namespace {

using Key = std::tuple<std::string, std::string, std::string>;

// Returns an empty string when obj is not an object, lacks the key, or holds a non-string there,
// so a missing field yields an empty key part instead of throwing.
std::string text_of(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
}

// Returns JSON null for a non-object or a missing key, which lets lookups chain through absent
// nested objects, as value_of(e, "source") does when "event" is missing.
nlohmann::json value_of(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nlohmann::json(nullptr) : *it;
}

}  // namespace

nlohmann::json recent_calls(std::string_view tail,
                            const std::map<std::string, std::string>& titles) {
  const std::string text = text::repair_utf8(tail);
  std::vector<nlohmann::json> rows;
  std::map<Key, std::size_t> newest;

  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    // Steps past the newline; for a last line without one, pos becomes size + 1 and the loop ends.
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Parses without exceptions, so any line that is not a JSON object is skipped; this is how a
    // line cut at the tail's start is dropped.
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto ev = j.find("ev");
    if (ev == j.end() || !ev->is_string()) continue;
    const auto& kind = ev->get_ref<const std::string&>();

    if (kind == "event") {
      const auto e = value_of(j, "event");
      const std::string chat = text_of(value_of(e, "source"), "channelId");
      const std::string event_id = text_of(e, "eventId");
      // The message id is the text after the last colon: "a:b:7" gives "7", and an id without a
      // colon is used whole.
      const auto colon = event_id.rfind(':');
      const std::string message =
          colon == std::string::npos ? event_id : event_id.substr(colon + 1);
      const std::string mint = text_of(e, "mint");
      auto title = titles.find(chat);
      // Only a literal true counts as queued; null or a missing field gives "not sent".
      const bool queued = value_of(j, "queued") == nlohmann::json(true);
      rows.push_back({{"chat", title != titles.end() ? title->second : chat},
                      {"how", value_of(e, "mintEvidence")},
                      {"mint", mint},
                      {"reason", nullptr},
                      {"state", queued ? "sending" : "not sent"},
                      {"t", value_of(j, "t")}});
      // A repeated key now points to the later row, so the earlier copy keeps its state from here
      // on.
      newest[Key{chat, message, mint}] = rows.size() - 1;
    } else if (kind == "signal_receipt" || kind == "signal_failed") {
      auto it = newest.find(
          Key{text_of(j, "chat"), text_of(j, "message"), text_of(j, "mint")});
      // An outcome whose call was never logged, or lies before the tail, changes nothing.
      if (it == newest.end()) continue;
      auto& row = rows[it->second];
      if (kind == "signal_receipt") {
        // Missing fields become null, and a receipt that follows a failure overwrites both the
        // state and the reason.
        row["state"] = value_of(j, "state");
        row["reason"] = value_of(j, "reason");
      } else {
        row["state"] = "failed";
        row["reason"] = value_of(j, "error");
      }
    }
  }

  auto out = nlohmann::json::array();
  // Walking backwards gives newest first; with 60 rows only the last 50 are kept.
  for (auto it = rows.rbegin(); it != rows.rend() && out.size() < kForwardsMax;
       ++it) {
    out.push_back(std::move(*it));
  }
  return out;
}

nlohmann::json App::forwards() const {
  // Only the tail is ever looked at, so only the tail is read.
  auto tail = read_tail(config.log_file, kForwardsTailBytes);
  // An unreadable tail, such as when no log exists yet, gives an empty list.
  if (!tail) return nlohmann::json::array();
  auto titles = rows.with([](const std::vector<ChatRow>& rs) {
    std::map<std::string, std::string> m;
    // The decimal id string is what an event's channelId is matched against; emplace keeps the
    // first title when an id repeats.
    for (const auto& r : rs) m.emplace(std::to_string(r.id), r.title);
    return m;
  });
  return recent_calls(*tail, titles);
}

}  // namespace korvanta::app
