/*
 * Holds the network-free parts of link pairing and of chat catalogue reporting, plus the open_link
 * task that joins them to pair_now. pair_link_code accepts only the exact prefix followed by
 * twelve characters from the code alphabet. catalog_title and catalog_username normalise chat data
 * before reportable_chats packs groups and channels into the catalogue. open_link uses up the
 * window's link intent on every well-formed link, and pairs only when that intent is at most ten
 * minutes old.
 */
#include "app/account_link.h"

#include <chrono>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "app/account.h"
#include "app/app.h"
#include "detect/text.h"
#include "ui/assets.h"

namespace korvanta::app {

namespace {

// The prefix plus kCodeLength gives the only accepted length: 27 + 12 = 39 bytes.
constexpr std::string_view kLinkPrefix = "rivodiraviviru://pair?code=";
constexpr std::string_view kCodeAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr std::size_t kCodeLength = 12;
// The largest age of a link intent that still lets open_link pair.
constexpr auto kIntentLife = std::chrono::seconds(600);
// Counted in UTF-16 code units, so a code point at or above U+10000 counts as 2.
constexpr std::size_t kMaxTitleUnits = 256;
constexpr std::size_t kMaxCatalog = 1000;

// C0 controls below 0x20, plus DEL and the C1 range 0x7F-0x9F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// ASCII only, so every byte of a multi-byte UTF-8 character fails.
bool is_username_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

std::optional<std::string> pair_link_code(std::string_view url) {
  // Length is checked first, so a URL with the right prefix but extra text, such as "&x", is
  // refused before its characters are examined.
  if (url.size() != kLinkPrefix.size() + kCodeLength ||
      !url.starts_with(kLinkPrefix)) {
    return std::nullopt;
  }
  const auto code = url.substr(kLinkPrefix.size());
  for (char c : code) {
    if (kCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  }
  return std::string(code);
}

// Works in two passes. The first copies each character's bytes, or a space for a control
// character, and then trims. The second counts UTF-16 units and records the byte offset after the
// last character that fits, so the cut never splits a character. For example, with 255 'x' and
// then a 4-byte emoji, the emoji would reach 257 units, so bytes stays 255.
std::string catalog_title(std::string_view title, std::int64_t id) {
  std::string clean;
  for (std::size_t i = 0; i < title.size();) {
    const text::CodePoint c = text::decode_utf8(title, i);
    if (is_control(c.value)) {
      clean += ' ';
    } else {
      // Copies the character's original c.size bytes rather than re-encoding the decoded value.
      clean.append(title.substr(i, c.size));
    }
    i += c.size;
  }
  std::string out(text::trim_white_space(clean));
  // A title made only of controls or white space falls back to the id, e.g. "Chat -42".
  if (out.empty()) return "Chat " + std::to_string(id);

  std::size_t units = 0, bytes = 0;
  for (std::size_t i = 0; i < out.size();) {
    const text::CodePoint c = text::decode_utf8(out, i);
    const std::size_t u = c.value >= 0x10000 ? 2 : 1;
    if (units + u > kMaxTitleUnits) break;
    units += u;
    i += c.size;
    bytes = i;
  }
  out.resize(bytes);
  // Trimmed again because the cut can end on a space. For example, 255 'x', a space and "tail" cut
  // to 256 units ending in that space.
  return std::string(text::trim_white_space_end(out));
}

std::optional<std::string> catalog_username(std::string_view username) {
  auto name = text::trim_white_space(username);
  while (!name.empty() && name.front() == '@') name.remove_prefix(1);
  // Every leading '@' was stripped, so a lone "@" is empty here and is refused. The 64 limit
  // counts bytes, which equal characters because only ASCII passes below.
  if (name.empty() || name.size() > 64) return std::nullopt;
  for (char c : name) {
    if (!is_username_char(c)) return std::nullopt;
  }
  return std::string(name);
}

// Keeps rows in input order and skips any kind other than channel and group. It keeps only the
// first row for each id. A row skipped for its kind never enters taken, so it does not claim its
// id.
std::vector<chat_sync::ReportedChat> App::reportable_chats(
    const std::vector<ChatRow>& rows) {
  std::vector<chat_sync::ReportedChat> out;
  std::set<std::int64_t> taken;
  for (const auto& row : rows) {
    // Runs before any other filter, so the limit counts emitted entries, not rows seen.
    if (out.size() == kMaxCatalog) break;
    if (row.kind != "channel" && row.kind != "group") continue;
    if (!taken.insert(row.id).second) continue;
    out.push_back(chat_sync::ReportedChat{
        .chat_id = std::to_string(row.id),
        .title = catalog_title(row.title, row.id),
        .kind = row.kind,
        .username =
            row.username ? catalog_username(*row.username) : std::nullopt,
    });
  }
  return out;
}

runtime::Task<void> open_link(std::shared_ptr<App> app, std::string url) {
  auto code = pair_link_code(url);
  if (!code) co_return;  // not ours, or malformed: ignored without a word

  // The intent is used up by any accepted link.
  const auto intent = app->link_intent.with([](auto& at) {
    // Copied and reset under one lock, so two links handled at the same time cannot both use the
    // same intent.
    auto out = at;
    at.reset();
    return out;
  });
  const auto now = std::chrono::steady_clock::now();

  // Checked after the intent is taken, so a link that arrives while already paired also uses it
  // up.
  if (app->paired.load(std::memory_order_relaxed)) {
    app->set_notice(std::string(ui::word(ui::Word::kAlreadyLinked)));
    co_return;
  }
  // Only a link the window asked for a short while ago may pair this
  // computer; anything else could be a page trying to link it to a
  // stranger's account.
  if (intent && (now < *intent || now - *intent <= kIntentLife)) {
    auto paired = co_await pair_now(app, std::move(*code));
    // Both outcomes end as a notice; pair_now's error message is already window text.
    app->set_notice(paired ? std::string("Linked to your Korvanta account.")
                           : paired.error().message());
    co_return;
  }
  // Reached when there is no intent or only a stale one.
  app->set_notice("Open the link from Korvanta Reader.");
}

}  // namespace korvanta::app
