/*
 * Holds the reading loop's pure helpers. There is a bounded seen table keyed by (chat, message
 * id), a per-chat burst limit over the last minute, token-page URL matching used as evidence for a
 * hit, the detection record, and one-off detector memory keys. Other helpers read a Seen and a
 * username out of TDLib JSON. State lives only in the SeenTable, BurstTable and OneOffKeys objects
 * the caller owns. evidence_word picks its word by priority: a linked unit first, then the hit's
 * layer, then a token URL found word by word in the texts, otherwise "text".
 */
#include "reader/loop/road.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "detect/text.h"
#include "service/social.h"

namespace korvanta::loop {

void SeenTable::insert(std::int64_t chat, std::int64_t msg_id, Seen seen) {
  // A repeated (chat, message id) replaces its entry, so repeats do not grow the table.
  map_.insert_or_assign({chat, msg_id}, std::move(seen));
  // Clearing drops every entry, the new one too: after the insert that makes 50'001 entries, find
  // on that message returns null.
  if (map_.size() > kLimit) map_.clear();
}

const Seen* SeenTable::find(std::int64_t chat, std::int64_t msg_id) const {
  auto it = map_.find({chat, msg_id});
  return it == map_.end() ? nullptr : &it->second;
}

Seen* SeenTable::find(std::int64_t chat, std::int64_t msg_id) {
  auto it = map_.find({chat, msg_id});
  return it == map_.end() ? nullptr : &it->second;
}

bool allow_burst(BurstTable& table, std::int64_t chat, std::uint64_t now_ms,
                 std::uint64_t limit) {
  if (limit == 0) return true;
  // operator[] creates an empty deque for a new chat; no chat key is ever erased here.
  auto& times = table[chat];
  while (!times.empty()) {
    const std::uint64_t front = times.front();
    // A stored time later than now counts as age 0 instead of wrapping the unsigned subtraction.
    const std::uint64_t age = front > now_ms ? 0 : now_ms - front;
    // Stops at the first entry under 60 s old: 59'999 ms still counts, 60'000 ms is dropped.
    if (age < 60'000) break;
    times.pop_front();
  }
  // A refused call is not recorded, so refusals do not prolong the block. With limit 3 and calls
  // at 0, 10 and 20 ms, a call at 30 ms is refused, and one at 60'000 ms is allowed once the first
  // time expires.
  if (times.size() >= limit) return false;
  times.push_back(now_ms);
  return true;
}

namespace {

bool strip_prefix(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// Splits `text` at Unicode white space (UTF-8), calling `f` per word until
// it returns true.
template <class F>
bool any_word(std::string_view text, F f) {
  auto space_len = [&](std::size_t i) -> std::size_t {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    auto at = [&](std::size_t k) {
      // Reads past the end give 0, so a truncated multi-byte sequence matches nothing and no read
      // goes out of range.
      return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0;
    };
    // UTF-8 for U+0085 and U+00A0.
    if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return 2;
    if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xE2 && at(1) == 0x80) {
      const auto d = at(2);
      // U+2000–U+200A, U+2028, U+2029 and U+202F.
      if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)
        return 3;
    }
    if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
  };
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = space_len(i);
    if (n == 0) {
      ++i;
      continue;
    }
    // The i > start check skips empty words, so runs of white space produce none.
    if (i > start && f(text.substr(start, i - start))) return true;
    i += n;
    start = i;
  }
  // The last word, when the text does not end in white space.
  return start < text.size() && f(text.substr(start));
}

}  // namespace

bool evidence(std::string_view word, std::string_view address) {
  // The scheme must be lower case; only the host is lower-cased afterwards, and the path keeps its
  // case.
  if (!strip_prefix(word, "https://") && !strip_prefix(word, "http://"))
    return false;
  const std::size_t slash = word.find('/');
  std::string host = text::ascii_lower(word.substr(0, slash));
  std::string_view path = slash == std::string_view::npos
                              ? std::string_view()
                              : word.substr(slash + 1);
  if (std::string_view(host).starts_with("www.")) host.erase(0, 4);
  path = path.substr(0, path.find_first_of("?#"));
  while (path.ends_with('/')) path.remove_suffix(1);

  if (host == kSwapAggregator)
    return path.starts_with("tokens/") && path.substr(7) == address;
  if (host == kTradingTerminal) {
    std::string_view rest = path;
    if (!strip_prefix(rest, "sol/token/")) return false;
    if (rest == address) return true;
    const std::size_t us = rest.find('_');
    // The text after the first "_" must be the address, so "x_ADDR" matches.
    return us != std::string_view::npos && rest.substr(us + 1) == address;
  }
  if (host == kLaunchpad) {
    return path == address ||
           (path.starts_with("coin/") && path.substr(5) == address);
  }
  if (host == kTokenExplorer || host == kBlockExplorer) {
    return path.starts_with("token/") && path.substr(6) == address;
  }
  return false;
}

std::string evidence_word(const std::optional<links::Link>& via,
                          const find::Hit& hit,
                          const std::vector<std::string>& texts) {
  // A unit reached through a link gets linked_page or linked_chat whatever the layer.
  if (via) return via->is_web() ? "linked_page" : "linked_chat";
  switch (hit.layer) {
    case find::Layer::Fragment:
      return "fragment";
    case find::Layer::Joined:
      return "joined";
    case find::Layer::Full:
      // Only a Full-layer hit goes on to the token-URL scan.
      break;
  }
  for (const std::string& t : texts) {
    if (any_word(
            t, [&](std::string_view w) { return evidence(w, hit.address); })) {
      return "token_url";
    }
  }
  return "text";
}

nlohmann::json detection(const find::Hit& hit, std::string_view mint_check) {
  return {{"inTokenList", hit.in_token_list},
          {"layer", text::ascii_lower(find::layer_name(hit.layer))},
          {"mintCheck", mint_check}};
}

std::int64_t OneOffKeys::next() {
  // -2^63 + 1 + counter, computed without signed overflow.
  const std::uint64_t key = (std::uint64_t{1} << 63) + 1 + counter_++;
  return static_cast<std::int64_t>(key);
}

std::string raw_hash(const nlohmann::json& message) {
  // Any exception from hashing yields an empty hash rather than failing the message.
  try {
    return social::canonical_sha256(message);
  } catch (...) {
    return {};
  }
}

Seen make_seen(const nlohmann::json& message, bool hash) {
  Seen s;
  if (auto it = message.find("forward_info");
      it != message.end() && it->is_object()) {
    s.forward_info = *it;
  }
  if (hash) s.raw_hash = raw_hash(message);
  const nlohmann::json& sender = field(message, "sender_id");
  // A type that is not a text names no sender (value() would throw).
  const nlohmann::json type_value =
      sender.is_object() ? sender.value("@type", nlohmann::json())
                         : nlohmann::json();
  const std::string type =
      type_value.is_string() ? type_value.get<std::string>() : "";
  // The chat's unknown sender is the default; for any other sender type sender_id stays empty.
  s.member = links::unknown_sender(int_field(message, "chat_id"));
  if (type == "messageSenderUser") {
    s.member = {links::Member::Kind::kUser, int_field(sender, "user_id")};
    s.sender_id = std::to_string(s.member.id);
  } else if (type == "messageSenderChat") {
    s.member = {links::Member::Kind::kChat, int_field(sender, "chat_id")};
    s.sender_id = std::to_string(s.member.id);
  }
  s.date = static_cast<std::int32_t>(int_field(message, "date"));
  return s;
}

std::optional<std::string> first_username(const nlohmann::json& usernames) {
  if (!usernames.is_object()) return std::nullopt;
  auto it = usernames.find("active_usernames");
  // Only a non-empty array whose first element is a string gives a name.
  if (it == usernames.end() || !it->is_array() || it->empty() ||
      !(*it)[0].is_string()) {
    return std::nullopt;
  }
  return (*it)[0].get<std::string>();
}

std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace korvanta::loop
