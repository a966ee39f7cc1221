#ifndef KORVANTA_APP_DEMO_H_
#define KORVANTA_APP_DEMO_H_

// Demo mode: a pretend sign-in, fixed chats with generated avatars, and
// invented calls written to the event log once reading would start. TDLib is
// never started.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/chat_row.h"
#include "reader/tg/tg.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// The demo login code and password (build settings).
std::string_view demo_code();
std::string_view demo_password();

/// The chat id of demo row `n`: -(1001000000000 + n).
std::int64_t demo_chat_id(std::int64_t n);

/// The five demo chats, with thumbnails for the first three.
std::vector<ChatRow> demo_rows();

/// The avatar SVG of demo row `n` (colours by n mod 3, also for negative n).
std::string demo_photo(std::int64_t n);

/// Whether the demo accepts a phone answer: its first non-blank character
/// is "+" and it holds at least 8 ASCII digits.
bool demo_phone_ok(std::string_view answer);

/// The two event-log lines of demo tick `v` for `chat` at `t_ms`: an
/// "event" line and its "signal_receipt", each ending in a line feed.
std::string demo_call_lines(std::int64_t chat, std::uint64_t v,
                            std::uint64_t t_ms);

/// The page that stands in for the service's welcome link page in demo
/// mode: "{api_url}/link" on the local service stand-in, when `url` is that
/// page's address and `api_url` is an address on 127.0.0.1; none otherwise
/// (the link is opened as it is).
std::optional<std::string> demo_link_page(std::string_view url,
                                          std::string_view api_url);

/// The demo sign-in, run by `boot` in place of the Telegram steps: phone,
/// code and password asked through `prompter` (the window's, which must
/// outlive the task), then the demo chats, "ready", `apply` and the
/// server-managed chat task.
runtime::Task<void> demo_boot(std::shared_ptr<App> app, tg::Prompter& prompter);

/// The demo variant of the photo downloads: 2 s later every row with a
/// thumbnail gets its demo photo.
runtime::Task<void> demo_fetch_photos(std::shared_ptr<App> app);

/// Every 5 s, two invented lines for the first published chat; never ends.
runtime::Task<void> demo_calls(std::shared_ptr<App> app);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_DEMO_H_
