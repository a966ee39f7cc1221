#ifndef KORVANTA_APP_ACCOUNT_H_
#define KORVANTA_APP_ACCOUNT_H_

// Linking this computer to the service account, and the chats the service
// manages.

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// The window's text for a pairing error text (first matching rule wins).
std::string pairing_message(std::string_view error_text);

/// Pairs with a code typed into the window (or carried by a link). Errors
/// are window texts; "Linking is already in progress." while another
/// pairing runs, "This Mac is already linked." when paired.
runtime::Task<Result<void>> pair_now(std::shared_ptr<App> app,
                                     std::string code);

/// Handles a "rivodiraviviru://pair?code=..." link handed to the
/// application; reports only through the notice.
runtime::Task<void> open_link(std::shared_ptr<App> app, std::string url);

/// Keeps the chat catalogue and the service's selection in step for the
/// life of the process.
runtime::Task<void> follow_server(std::shared_ptr<App> app);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_ACCOUNT_H_
