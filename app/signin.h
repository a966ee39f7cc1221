#ifndef KORVANTA_APP_SIGNIN_H_
#define KORVANTA_APP_SIGNIN_H_

// Telegram sign-in through the window, and the account's chat list.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/chat_row.h"
#include "reader/tg/tg.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// Asks the sign-in questions through the window: publishes the step in the
/// App's sign-in state and waits for the text that "/api/answer" posts.
class WindowPrompter : public tg::Prompter {
 public:
  WindowPrompter(std::shared_ptr<App> app,
                 runtime::Receiver<std::string> answers)
      : app_(std::move(app)), answers_(std::move(answers)) {}

  /// The answer as posted (untrimmed). The other-device step answers the
  /// empty text at once. Error "window closed" when the channel has closed.
  runtime::Task<Result<std::string>> ask(
      tg::Step step, std::optional<std::string> previous_error) override;

  /// Hands the answer receiver back (for a later sign-in); the prompter
  /// must not be asked again.
  runtime::Receiver<std::string> release() && { return std::move(answers_); }

 private:
  std::shared_ptr<App> app_;
  runtime::Receiver<std::string> answers_;
};

/// The bring-up task, once per process: sign-in, chat list, photos, "ready",
/// `apply`, and the server-managed chat task. Demo mode runs `demo_boot`.
runtime::Task<void> boot(std::shared_ptr<App> app);

/// The Telegram steps of `boot` (after the answer receiver was taken): a
/// session, `boot_session`, and once signed in `follow_server`. Each time
/// the reader reports on `App::session_ended` that TDLib ended the session,
/// the old client is closed and a new session signs in the same way.
runtime::Task<void> telegram_boot(std::shared_ptr<App> app,
                                  runtime::Receiver<std::string> answers);

/// The account's chats (at most 1000); failures only shorten the list.
runtime::Task<std::vector<ChatRow>> load_chat_list(
    std::shared_ptr<tg::Td> client);

/// Downloads the photos the rows still lack, three at a time; ends once the
/// downloads are spawned. Demo mode fills the demo photos instead.
runtime::Task<void> fetch_photos(std::shared_ptr<App> app);

/// The Telegram variant of `fetch_photos`.
runtime::Task<void> telegram_fetch_photos(std::shared_ptr<App> app);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_SIGNIN_H_
