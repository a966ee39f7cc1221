/*
 * Maps pairing error text to window messages and runs a single pairing attempt against the
 * service. pair_now claims the App's pairing flag by compare-exchange, so only one attempt runs at
 * a time, and refuses when paired is already set. It builds an HTTP client and passes it, with the
 * session directory, API URL and code, to signal::pair. A failure's error chain goes through
 * pairing_message. On success the device is stored, paired is set and apply publishes the chats.
 * Each co_return after the flag is taken clears it again.
 */
#include "app/account.h"

#include <array>

#include "service/device.h"
#include "service/net.h"
#include "ui/assets.h"

namespace korvanta::app {

// Scans the rules in order and returns the message of the first rule with a pattern anywhere in
// the text. For example, a text containing both "404" and "dns" gets the expired-code message,
// because that rule comes first. Text that matches no rule is returned unchanged.
std::string pairing_message(std::string_view text) {
  struct Rule {
    std::array<std::string_view, 3> patterns;
    std::string_view message;
  };
  // A function-local static, so the table, including the looked-up word, is built once, on the
  // first call.
  static const std::array<Rule, 5> kRules = {{
      {{"12 letters"}, "The code has 12 letters and digits."},
      {{"already paired"}, ui::word(ui::Word::kAlreadyLinked)},
      {{"PAIRING", "400", "404"},
       "That code is wrong or expired. Generate a new one in the terminal."},
      {{"429"}, "Too many tries. Wait a minute."},
      {{"error sending request", "dns", "connect"},
       "Cannot reach Korvanta. Check your internet connection."},
  }};
  for (const auto& rule : kRules) {
    for (auto p : rule.patterns) {
      // Unused pattern slots are empty string_views, and find on an empty pattern matches at
      // position 0. Without this check every text would match the first rule.
      if (!p.empty() && text.find(p) != std::string_view::npos)
        return std::string(rule.message);
    }
  }
  return std::string(text);
}

runtime::Task<Result<void>> pair_now(std::shared_ptr<App> app,
                                     std::string code) {
  bool expected = false;
  // A second concurrent call sees true here and fails without touching any state.
  if (!app->pairing.compare_exchange_strong(expected, true)) {
    co_return fail("Linking is already in progress.");
  }
  // This check comes after the flag is claimed, so this failure path must release the flag itself.
  if (app->paired.load(std::memory_order_relaxed)) {
    app->pairing.store(false);
    co_return fail(std::string(ui::word(ui::Word::kAlreadyLinked)));
  }
  net::Settings http_settings;
  http_settings.timeout = std::chrono::seconds(20);
  http_settings.idle = std::chrono::seconds(90);
  // Arguments built before the co_await: GCC 12 mishandles temporaries in it.
  net::Client client = net::http(http_settings);
  std::filesystem::path dir = app->config.session_dir;
  std::string api_url = app->config.api_url;
  auto paired = co_await signal::pair(std::move(client), std::move(dir),
                                      std::move(api_url), std::move(code));
  if (!paired) {
    app->pairing.store(false);
    // The error chain's text becomes the window message; text that matches no rule is shown as it
    // is.
    co_return fail(pairing_message(net::chain_text(paired.error())));
  }
  // The device is stored, paired is set and apply runs before pairing is released. A new attempt
  // therefore cannot start until this pairing is recorded, and it then stops at the paired check.
  app->device.set(std::move(paired->device));
  app->paired.store(true, std::memory_order_relaxed);
  app->apply();
  app->pairing.store(false);
  co_return Result<void>{};
}

}  // namespace korvanta::app
