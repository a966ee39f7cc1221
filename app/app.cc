/*
 * Builds the shared App and implements its small accessors, each taking a single Guarded lock for
 * one copy or update. The constructor moves the start-up values in and creates the answer,
 * session-ended and chat-id channels. It keeps each sender as a field and parks each receiver in
 * its Guarded slot for a later task to take, then derives paired from whether a device was handed
 * over. tray_status reads flags and locked state in a fixed order to pick one status.
 */
#include "app/app.h"

#include <map>

namespace korvanta::app {

App::App(Init init)
    : config(std::move(init.config)),
      executor(std::move(init.executor)),
      data_dir(std::move(init.data_dir)),
      demo(init.demo),
      settings(std::move(init.settings)),
      device(std::move(init.device)) {
  auto [tx, rx] = runtime::bounded<std::string>(4);
  answers = std::move(tx);
  answer_rx.set(std::move(rx));
  auto [ended_tx, ended_rx] = runtime::bounded<SessionEnded>(1);
  session_ended = std::move(ended_tx);
  session_ended_rx.set(std::move(ended_rx));
  // The watch starts with an empty chat list, so a reader that takes it before apply runs sees no
  // chats.
  auto [ids_tx, ids_rx] = runtime::watch<ChatIds>(ChatIds{});
  chat_ids = std::move(ids_tx);
  chat_ids_rx.set(std::move(ids_rx));
  // paired starts true exactly when a device record was handed in.
  paired.store(device.with([](const auto& d) { return d.has_value(); }),
               std::memory_order_relaxed);
}

// Copies the settings under the lock, then writes the file without holding it.
Result<void> App::save() const {
  return write_settings(data_dir, settings.get());
}

void App::set_tg(std::string word, std::optional<std::string> error,
                 std::optional<std::string> hint) {
  // All four fields change under one lock, so a reader never sees the new word together with the
  // old error.
  signin.with([&](SignIn& s) {
    s.tg = std::move(word);
    s.error = std::move(error);
    s.hint = std::move(hint);
    s.busy = false;
  });
}

void App::busy() {
  signin.with([](SignIn& s) { s.busy = true; });
}

bool App::logged_in() const {
  return signin.with([](const SignIn& s) { return s.tg == "ready"; });
}

// The number rises on every call, even with the same text, so the window can tell a repeated
// message from one it already showed.
void App::set_notice(std::string text) {
  notice.with([&](Notice& n) {
    ++n.seq;
    n.text = std::move(text);
  });
}

void App::ask_for_link() { link_intent.set(std::chrono::steady_clock::now()); }

std::string App::managed_mode() const {
  return managed.with([](const Managed& m) { return m.mode; });
}

// Linear scan; the first row with the id wins.
std::optional<std::string> App::chat_title(std::int64_t id) const {
  return rows.with(
      [id](const std::vector<ChatRow>& rs) -> std::optional<std::string> {
        for (const auto& r : rs) {
          if (r.id == id) return r.title;
        }
        return std::nullopt;
      });
}

nlohmann::json App::chat_json(std::int64_t id) const {
  return rows.with([id](const std::vector<ChatRow>& rs) {
    for (const auto& r : rs) {
      if (r.id != id) continue;
      // A missing photo or thumb becomes JSON null, not an absent key.
      return nlohmann::json{
          {"id", r.id},
          {"photo", r.photo ? nlohmann::json(*r.photo) : nullptr},
          {"thumb", r.thumb ? nlohmann::json(*r.thumb) : nullptr},
          {"title", r.title}};
    }
    // The fallback has no photo or thumb keys at all.
    return nlohmann::json{{"id", id}, {"title", "Chat " + std::to_string(id)}};
  });
}

// The order of checks decides the status: not linked, then a sign-in error with text, then a lost
// Telegram connection, then reading with at least one chat. Anything else is Paused, for example a
// started reader with an empty chat list.
TrayStatus App::tray_status() const {
  if (!paired.load(std::memory_order_relaxed)) return {TrayStatus::NotLinked{}};
  auto error = signin.with([](const SignIn& s) -> std::optional<std::string> {
    // An "error" word without error text does not count as an error here.
    if (s.tg == "error" && s.error) return s.error;
    return std::nullopt;
  });
  if (error) return {TrayStatus::Error{std::move(*error)}};
  if (!tg::CONNECTED.load(std::memory_order_relaxed))
    return {TrayStatus::Disconnected{}};
  if (started.load()) {
    const auto n = chat_ids.borrow().size();
    if (n > 0) return {TrayStatus::Reading{n}};
  }
  return {TrayStatus::Paused{}};
}

}  // namespace korvanta::app
