/*
 * `WindowPrompter` publishes each sign-in step through `App::set_tg` and waits for one answer from
 * the channel. `boot` takes the answer receiver out of the App once and passes it to the demo or
 * Telegram bring-up. `fetch_photos` picks the demo or Telegram photo loader by the same demo flag.
 */
#include "app/signin.h"

#include <variant>

#include "app/demo.h"

namespace korvanta::app {

// Code, Password and OtherDevice get their own state names; any other step is shown as "phone".
runtime::Task<Result<std::string>> WindowPrompter::ask(
    tg::Step step, std::optional<std::string> previous_error) {
  // Publish the question; publishing clears `busy`.
  if (const auto* code = std::get_if<tg::Step::Code>(&step.value)) {
    app_->set_tg("code", std::move(previous_error), code->phone);
  } else if (const auto* password =
                 std::get_if<tg::Step::Password>(&step.value)) {
    std::optional<std::string> hint;
    // An empty hint is published as absent.
    if (!password->hint.empty()) hint = password->hint;
    app_->set_tg("password", std::move(previous_error), std::move(hint));
  } else if (const auto* other =
                 std::get_if<tg::Step::OtherDevice>(&step.value)) {
    // Nothing to type: the sign-in waits for Telegram while the window shows
    // the link.
    app_->set_tg("other_device", std::nullopt, other->link);
    // Returns without reading the channel, so no posted answer is consumed.
    co_return std::string();
  } else {
    app_->set_tg("phone", std::move(previous_error), std::nullopt);
  }

  auto answer = co_await answers_.recv();
  if (!answer) co_return fail("window closed");
  // Set once the answer has arrived, undoing the clearing that publishing did.
  app_->busy();
  co_return std::move(*answer);
}

runtime::Task<void> boot(std::shared_ptr<App> app) {
  // Moves the receiver out and resets the stored one, so any later `boot` finds nothing and
  // returns.
  auto answers = app->answer_rx.with([](auto& rx) {
    auto out = std::move(rx);
    rx.reset();
    return out;
  });
  if (!answers) co_return;  // boot runs once per process
  if (app->demo) {
    WindowPrompter prompter(app, std::move(*answers));
    co_await demo_boot(app, prompter);
    co_return;
  }
  co_await telegram_boot(app, std::move(*answers));
}

runtime::Task<void> fetch_photos(std::shared_ptr<App> app) {
  if (app->demo) {
    co_await demo_fetch_photos(app);
    co_return;
  }
  co_await telegram_fetch_photos(app);
}

}  // namespace korvanta::app
