/*
 * Decides which chats the reader should watch, starts the reader once, and backs the window's
 * reading switch. `apply` reads the settings and the managed state and picks a candidate list: the
 * managed list in server mode, otherwise the chosen sources while the switch is on. It publishes
 * that list on `chat_ids` only when every start condition holds, and an empty list otherwise; the
 * first call that passes the conditions also spawns the reader or the demo task. `set_running`
 * checks `check_can_start`, writes the switch into the settings, saves and then calls `apply`, so
 * the settings are updated before `apply` reads them.
 */
#include "app/reading.h"

#include "app/demo.h"
#include "ui/assets.h"

namespace korvanta::app {

void App::apply() {
  const auto [sources, running, paused] = settings.with([](const Settings& s) {
    return std::make_tuple(s.sources, s.running, s.paused);
  });
  const Managed m = managed.get();

  ChatIds candidate;
  // Server mode takes its list from the managed state and ignores the switch. Otherwise the
  // sources count only while `running` is on, and the candidate is empty when it is off.
  if (m.mode == "server") {
    candidate = m.watching;
  } else if (running) {
    candidate = sources;
  }

  // `publish` stays empty unless every condition holds, so a pause, a revoked link, a sign-out or
  // a lost pairing each send an empty list.
  ChatIds publish;
  if (!paused && !candidate.empty() && !m.revoked && logged_in() &&
      paired.load(std::memory_order_relaxed)) {
    // Only the call that flips `started` starts the reader.
    if (!started.exchange(true)) {
      if (demo) {
        runtime::spawn(executor, demo_calls(shared_from_this()), "demo");
      } else {
        auto td = client.get();
        // The update stream and the chat-id receiver are moved out and their holders reset, so
        // they go to one reader only and a later call finds them empty.
        auto upd = updates.with([](auto& u) {
          auto out = std::move(u);
          u.reset();
          return out;
        });
        auto rx = chat_ids_rx.with([](auto& r) {
          auto out = std::move(r);
          r.reset();
          return out;
        });
        // If the client, the stream or the receiver is missing, the window gets a message instead
        // of a reader.
        if (!td || !upd || !rx) {
          set_tg("error",
                 "Telegram is not connected. Quit and reopen the app.");
        } else {
          runtime::spawn(executor,
                         start_reading(config, std::move(td), std::move(*upd),
                                       std::move(*rx)),
                         "reader");
        }
      }
    }
    publish = std::move(candidate);
  }
  // Sent on every call, the empty list included, so each `apply` replaces the list sent before.
  chat_ids.send(std::move(publish));
}

// Conditions are checked in order (sign-in, then a chosen chat, then pairing), and only the first
// one that fails is reported. `paused` is not among them.
std::optional<std::string> check_can_start(const App& app) {
  if (!app.logged_in()) return "Connect your Telegram account first.";
  const bool no_sources =
      app.settings.with([](const Settings& s) { return s.sources.empty(); });
  if (no_sources) return "Choose a Telegram chat first.";
  if (!app.paired.load(std::memory_order_relaxed)) {
    return std::string(ui::word(ui::Word::kLinkFirst));
  }
  return std::nullopt;
}

Result<void> set_running(App& app, bool on) {
  // Server mode is refused before anything else, and only switching on is checked against
  // `check_can_start`.
  if (app.managed_mode() == "server")
    return fail("Start and stop chats in your terminal.");
  if (on) {
    if (auto why = check_can_start(app)) return fail(*why);
  }
  app.settings.with([on](Settings& s) {
    s.running = on;
    // Switching on also clears a pause, so `apply` sees an unpaused state.
    if (on) s.paused = false;
  });
  // Reading follows the switch even when the file did not take it; the
  // window is told that it will not last a restart.
  Result<void> saved = app.save();
  app.apply();
  // The text begins with `kCannotSave`, which `route` uses to tell a failed save (500) from a
  // refusal (409).
  if (!saved) return fail(std::string(kCannotSave) + saved.error().message());
  return {};
}

}  // namespace korvanta::app
