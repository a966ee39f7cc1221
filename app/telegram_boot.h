#ifndef KORVANTA_APP_TELEGRAM_BOOT_H_
#define KORVANTA_APP_TELEGRAM_BOOT_H_

// The Telegram half of the bring-up, split from the session start so that it
// can run against any `tg::Td` (the tests use a scripted one).

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/app.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// Steps after the session started: stores `td` as the App's client, signs
/// in through the window, parks `updates`, sets `me`, loads the chat list,
/// spawns the photo downloads, "ready" and `apply`. Returns `answers` once
/// signed in, for a later sign-in. A sign-in failure leaves the state
/// "error" with its text and returns none.
runtime::Task<std::optional<runtime::Receiver<std::string>>> boot_session(
    std::shared_ptr<App> app, runtime::Receiver<std::string> answers,
    std::shared_ptr<tg::Td> td, runtime::Receiver<tg::Object> updates);

/// The window's name for a TDLib chat type object: "private", "group",
/// "channel" or "secret"; empty for an unknown type.
std::string chat_kind(const nlohmann::json& type);

/// The first active username of a TDLib supergroup object, if any.
std::optional<std::string> first_active_username(
    const nlohmann::json& supergroup);

/// "first last" with white space trimmed at both ends, from a TDLib user.
std::string display_name(const nlohmann::json& user);

/// File ids whose download is under way in this process (tests).
std::size_t photo_downloads_in_flight();

}  // namespace korvanta::app

#endif  // KORVANTA_APP_TELEGRAM_BOOT_H_
