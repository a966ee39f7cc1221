/*
 * Drives the tray item and the window from the main loop: the event entry points do their work and
 * then, in most cases, call after_event, which refreshes the tray on a fixed period and puts the
 * window away once a pending hide deadline has passed. The constructor fills every unset option
 * with its system default, so a caller can replace the clock, files, autostart and link handling.
 * The state shared across calls is next_refresh_, hide_deadline_ and whether a tray item exists;
 * without one the window is minimized to the taskbar rather than hidden. menu_clicked only records
 * a Quit choice in quit_requested_ and then ignores further clicks, while quit() does the teardown
 * and runs at most once.
 */
#include "app/loop_handler.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <iostream>
#include <system_error>
#include <utility>

#include "app/account.h"
#include "app/platform.h"
#include "app/reading.h"
#include "runtime/error.h"
#include "ui/assets.h"

namespace korvanta::app {

namespace {

// Wall-clock milliseconds since the Unix epoch, the default for options_.unix_ms, which ages the
// last call line in the tray.
std::int64_t system_unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Default open_link: the link is opened by a task spawned on the app's executor, so the caller
// does not wait for it.
void spawn_open_link(std::shared_ptr<App> app, std::string url) {
  // Taken before app is moved into open_link, since the order in which the spawn arguments are
  // evaluated is unspecified.
  auto ex = app->executor;
  runtime::spawn(ex, open_link(std::move(app), std::move(url)), "links");
}

// An error while checking, such as a folder that cannot be read, counts as absent instead of
// throwing.
bool file_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace

// Runs quit_cleanly on the app's executor and blocks this thread on its future until it ends; an
// exception rethrown by get() is only printed, so quitting goes on.
void block_on_quit(std::shared_ptr<App> app, std::shared_ptr<tg::Td> client) {
  try {
    auto task = app::quit_cleanly(std::move(client));
    boost::asio::co_spawn(app->executor, std::move(task),
                          boost::asio::use_future)
        .get();
  } catch (const std::exception& e) {
    error_line(std::string("quit: ") + e.what());
  }
}

LoopHandler::LoopHandler(std::shared_ptr<App> app, WindowPort& window,
                         TrayFactory make_tray, LoopOptions options)
    : app_(std::move(app)),
      window_(window),
      make_tray_(std::move(make_tray)),
      options_(std::move(options)) {
  // Each hook left empty falls back to its system default, so only the ones a caller supplies are
  // replaced.
  if (!options_.now) options_.now = Clock::now;
  if (!options_.unix_ms) options_.unix_ms = system_unix_ms;
  if (!options_.agent_file) options_.agent_file = app::agent_file;
  if (!options_.set_autostart) options_.set_autostart = app::set_autostart;
  if (!options_.open_url) options_.open_url = app::open_url;
  if (!options_.open_link) options_.open_link = spawn_open_link;
  if (!options_.quit_cleanly) options_.quit_cleanly = block_on_quit;
  if (!options_.icons) options_.icons = tray::embedded_icon;
  // A refresh is due at once, so the first after_event fills the tray.
  next_refresh_ = options_.now();
}

void LoopHandler::start() {
  std::unique_ptr<tray::Backend> item;
  // The item starts with the Paused icon; with no icon, no factory or a null item, the window is
  // shown and stays on the taskbar instead.
  if (auto idle = options_.icons(tray::icon_variant({TrayStatus::Paused{}}))) {
    if (make_tray_) item = make_tray_(*idle);
  }
  if (item) {
    tray_.emplace(std::move(item));
  } else {
    error_line(ui::word(ui::Word::kNoTrayItem));
    hide_deadline_.reset();
    window_.show_and_focus();
    // Without a tray icon the taskbar entry is the only way back.
    window_.set_taskbar_visible(true);
  }
  after_event();
}

void LoopHandler::put_away() {
  // Without a tray item a hidden window could not be found again: it goes
  // to the taskbar instead.
  if (tray_) {
    window_.hide();
  } else {
    window_.minimize();
  }
}

void LoopHandler::close_requested() {
  const TrayStatus status = app_->tray_status();
  bool on = false;
  bool first = false;
  // The note flag is read and set under the same lock that decides whether reading is on, so only
  // one close ever counts as the first.
  app_->settings.with([&](Settings& s) {
    const bool managed = app_->managed_mode() == "server";
    on = tray::reading_on(status, s.paused, managed, s.running);
    if (on) {
      first = !s.close_note_shown;
      s.close_note_shown = true;
    }
  });
  // The first close while reading is on shows a note and leaves the window up, saving the flag so
  // the note does not come back; after_event puts the window away kCloseNoteHide later. Every
  // other close puts it away at once.
  if (on && first) {
    (void)app_->save();
    window_.run_script(tray_ ? kCloseNoteScript : kCloseNoteTaskbarScript);
    hide_deadline_ = options_.now() + kCloseNoteHide;
  } else {
    hide_deadline_.reset();
    put_away();
  }
  after_event();
}

void LoopHandler::menu_clicked(tray::ItemId id) {
  if (quit_requested_) return;
  const tray::Entry* entry = tray_ ? tray_->find(id) : nullptr;
  if (!entry) {
    after_event();
    return;
  }
  const tray::MenuAction action = entry->action;
  if (action == tray::MenuAction::Quit) {
    // Only the flag is set and no refresh follows; the loop acts on it.
    quit_requested_ = true;
    return;
  }
  handle(action);
  // Show the effect at once, marks included (a click may have flipped one
  // on the item itself).
  tray_->reset_checks();
  next_refresh_ = options_.now();
  after_event();
}

void LoopHandler::open_links(const std::vector<std::string>& urls) {
  show_window();
  for (const auto& url : urls) options_.open_link(app_, url);
  after_event();
}

void LoopHandler::reopen() {
  show_window();
  after_event();
}

void LoopHandler::tick() { after_event(); }

void LoopHandler::quit() {
  if (quit_done_) return;
  quit_done_ = true;
  app_->chat_ids.send(ChatIds{});
  // The reader's queued signals get their lines before Telegram closes.
  app_->stop_reading();
  // The clean quit runs only when a client exists.
  if (auto client = app_->client.get()) options_.quit_cleanly(app_, client);
  // The process ends with _exit, which runs no destructor: the item leaves
  // the panel now, and its icon folder in the temporary directory with it.
  tray_.reset();
}

LoopHandler::Clock::time_point LoopHandler::next_wake() const {
  // The loop sleeps until the earlier of the hide deadline and the next refresh.
  if (hide_deadline_ && *hide_deadline_ < next_refresh_) return *hide_deadline_;
  return next_refresh_;
}

void LoopHandler::after_event() {
  refresh_if_due();
  if (hide_deadline_ && options_.now() >= *hide_deadline_) {
    hide_deadline_.reset();
    put_away();
  }
}

void LoopHandler::refresh_if_due() {
  const auto now = options_.now();
  if (now < next_refresh_) return;
  // The schedule counts from now, so a late tick delays later refreshes instead of running several
  // in a row.
  next_refresh_ = now + kRefreshEvery;
  // Advanced even without a tray, so next_wake never stays in the past.
  if (!tray_) return;

  const auto& call = last_call_.get(app_->config.log_file,
                                    [this] { return app_->forwards(); });
  std::optional<std::string> call_line;
  if (call) call_line = tray::last_call_line(*call, options_.unix_ms());

  const auto [running, paused, taskbar] =
      app_->settings.with([](const Settings& s) {
        return std::make_tuple(s.running, s.paused, s.show_in_dock);
      });
  const TrayStatus status = app_->tray_status();
  const bool managed = app_->managed_mode() == "server";
  const bool agent_on = file_exists(options_.agent_file());

  tray::Wanted wanted;
  wanted.tooltip = status::status_line(status);
  wanted.entries =
      tray::wanted_menu(wanted.tooltip, call_line,
                        tray::reading_on(status, paused, managed, running));
  wanted.launch_at_login = agent_on;
  wanted.show_in_dock = taskbar;
  wanted.icon_variant = tray::icon_variant(status);
  tray::refresh(*tray_, wanted, options_.icons);
}

void LoopHandler::show_window() {
  hide_deadline_.reset();
  window_.show_and_focus();
}

void LoopHandler::handle(tray::MenuAction action) {
  switch (action) {
    case tray::MenuAction::OpenWindow:
      show_window();
      break;
    case tray::MenuAction::OpenKetterly:
      options_.open_url(kKetterlyUrl);
      break;
    case tray::MenuAction::ToggleReading:
      toggle_reading();
      break;
    case tray::MenuAction::LaunchAtLogin:
      launch_at_login();
      break;
    case tray::MenuAction::ShowInDock:
      toggle_taskbar_entry();
      break;
    case tray::MenuAction::Status:
    case tray::MenuAction::LastCall:
    case tray::MenuAction::Separator:
    case tray::MenuAction::Quit:
      break;
  }
}

void LoopHandler::toggle_reading() {
  const TrayStatus status = app_->tray_status();
  bool on = false;
  bool managed = false;
  bool running = false;
  app_->settings.with([&](const Settings& s) {
    managed = app_->managed_mode() == "server";
    on = tray::reading_on(status, s.paused, managed, s.running);
    running = s.running;
  });

  // Reading on means pause; off while managed or already running means unpause; otherwise it
  // starts only when check_can_start gives no reason, and a reason is shown as a notice in the
  // window.
  if (on) {
    app_->settings.with([](Settings& s) { s.paused = true; });
  } else if (managed || running) {
    app_->settings.with([](Settings& s) { s.paused = false; });
  } else if (auto why = check_can_start(*app_)) {
    app_->set_notice(std::move(*why));
    show_window();
    return;
  } else {
    app_->settings.with([](Settings& s) {
      s.running = true;
      s.paused = false;
    });
  }
  (void)app_->save();
  app_->apply();
}

void LoopHandler::launch_at_login() {
  // The current state is whether the agent file exists, and the opposite is requested; a failure's
  // message becomes a notice in the shown window.
  const bool on = file_exists(options_.agent_file());
  if (auto r = options_.set_autostart(!on); !r) {
    app_->set_notice(r.error().message());
    show_window();
  }
}

void LoopHandler::toggle_taskbar_entry() {
  app_->settings.with([](Settings& s) { s.show_in_dock = !s.show_in_dock; });
  (void)app_->save();
  const bool taskbar =
      app_->settings.with([](const Settings& s) { return s.show_in_dock; });
  window_.set_taskbar_visible(taskbar);
}

}  // namespace korvanta::app
