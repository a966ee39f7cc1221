#ifndef KORVANTA_APP_LOOP_HANDLER_H_
#define KORVANTA_APP_LOOP_HANDLER_H_

// The desktop application's life on the main thread after start-up: the
// handler the window system's main loop calls for each event. It keeps the
// tray item in step with the App once a second, carries out the status
// menu's commands, turns the window's close button into hiding, shows the
// window again on reopen or an opened link, and on the way out stops reading
// and closes Telegram.
//
// How the window side drives it (all calls on the main thread):
//   LoopHandler h(app, window, make_tray);
//   h.start();                         // once, when the main loop starts
//   ... close button   -> h.close_requested()  (the window is never destroyed)
//   ... status click   -> h.menu_clicked(id)   (the id `Backend::append` gave)
//   ... links handed   -> h.open_links(urls)
//   ... app activated  -> h.reopen()
//   ... timer fired    -> h.tick()
//   After every call: re-arm one timer at h.next_wake(); when
//   h.quit_requested() leave the main loop. When the main loop has ended
//   (after the status menu's Quit, the application menu's Quit or a
//   termination signal) call h.quit(), then end the process with
//   h.exit_code().

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/tray.h"
#include "runtime/error.h"

namespace korvanta::app {

/// Closes Telegram (`quit_cleanly`, which bounds itself) and blocks the
/// calling thread until that is done. Main thread only, never a runtime
/// worker. An escaped exception is written to standard error.
void block_on_quit(std::shared_ptr<App> app, std::shared_ptr<tg::Td> client);

/// The window as the handler sees it (main thread only).
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  /// Shows the window (also when minimised or hidden) and gives it the focus.
  virtual void show_and_focus() = 0;
  virtual void hide() = 0;
  /// Minimises the window to its taskbar entry.
  virtual void minimize() = 0;
  /// Runs a script in the web view's document; errors are ignored.
  virtual void run_script(std::string_view script) = 0;
  /// The window's taskbar entry on or off.
  virtual void set_taskbar_visible(bool visible) = 0;
};

/// Makes the status item with the idle icon; null when it cannot be made
/// (no tray host, the item refused).
using TrayFactory =
    std::function<std::unique_ptr<tray::Backend>(const tray::Icon& idle)>;

/// The clocks and the system ties the handler uses; the defaults are the
/// real ones, tests replace them.
struct LoopOptions {
  std::function<std::chrono::steady_clock::time_point()> now =
      std::chrono::steady_clock::now;
  /// Wall-clock Unix milliseconds (below 0 before 1970).
  std::function<std::int64_t()> unix_ms;
  /// The start-at-login entry's path.
  std::function<std::filesystem::path()> agent_file;
  std::function<Result<void>(bool on)> set_autostart;
  std::function<void(std::string_view url)> open_url;
  /// Hands an opened link to the application (spawns `app::open_link`).
  std::function<void(std::shared_ptr<App>, std::string url)> open_link;
  /// Closes Telegram to the end, blocking the calling thread (about 6 s at
  /// most).
  std::function<void(std::shared_ptr<App>, std::shared_ptr<tg::Td>)>
      quit_cleanly;
  /// Loads the icon of a variant (`tray::embedded_icon` by default).
  tray::IconLoader icons;
};

/// The status menu's "Open Ketterly" page of the service's web terminal.
inline constexpr std::string_view kKetterlyUrl =
    "https://terminal.korvanta.io/razezud";
/// The script that shows the window document's one-time close note.
inline constexpr std::string_view kCloseNoteScript =
    "window.showCloseNote && window.showCloseNote()";
/// The same without a tray item: the note points at the taskbar.
inline constexpr std::string_view kCloseNoteTaskbarScript =
    "window.showCloseNote && window.showCloseNote('taskbar')";
/// How long the window stays after the first close while reading.
inline constexpr std::chrono::seconds kCloseNoteHide{2};
/// How often the status menu is refreshed.
inline constexpr std::chrono::seconds kRefreshEvery{1};

class LoopHandler {
 public:
  using Clock = std::chrono::steady_clock;

  /// Unset members of `options` take the real clocks and system ties.
  LoopHandler(std::shared_ptr<App> app, WindowPort& window,
              TrayFactory make_tray, LoopOptions options = {});
  LoopHandler(const LoopHandler&) = delete;
  LoopHandler& operator=(const LoopHandler&) = delete;

  /// The loop's first event: builds the status item. When the idle icon
  /// cannot be decoded or the item cannot be made: `ui::Word::kNoTrayItem`
  /// on standard error, the window shown and the taskbar entry on; the
  /// handler then runs without a tray, and closing minimises the window
  /// instead of hiding it.
  void start();
  /// The window's close button: the first close while reading saves
  /// `close_note_shown`, runs the close-note script and hides 2 s later;
  /// every other close hides at once (minimises, without a tray).
  void close_requested();
  /// A click on a status-menu item. Ids of no entry and separators are
  /// ignored; after a Quit further clicks are ignored too.
  void menu_clicked(tray::ItemId id);
  /// Links handed to the application: shows the window and hands each one
  /// to the application, in order.
  void open_links(const std::vector<std::string>& urls);
  /// The running application was activated again: shows the window.
  void reopen();
  /// Any other wake-up (the timer): refresh when due, a due hide.
  void tick();
  /// Quitting, after the main loop ended: publishes an empty chat list, then
  /// closes Telegram when the session was started (blocks about 6 s at
  /// most), and takes the tray item away. Runs once; later calls do nothing.
  void quit();

  /// When to call `tick` next: the next refresh, or the hide deadline when
  /// that is earlier.
  Clock::time_point next_wake() const;
  /// The status menu's Quit was chosen: leave the main loop.
  bool quit_requested() const { return quit_requested_; }
  /// The process's exit status after quitting.
  int exit_code() const { return 0; }

  /// The status item, when there is one (tests).
  const tray::Tray* tray() const { return tray_ ? &*tray_ : nullptr; }
  /// The pending hide, when there is one (tests).
  std::optional<Clock::time_point> hide_deadline() const {
    return hide_deadline_;
  }

 private:
  void after_event();
  void refresh_if_due();
  void show_window();
  // Hides the window, or minimises it when there is no tray item.
  void put_away();
  void handle(tray::MenuAction action);
  void toggle_reading();
  void launch_at_login();
  void toggle_taskbar_entry();

  std::shared_ptr<App> app_;
  WindowPort& window_;
  TrayFactory make_tray_;
  LoopOptions options_;

  std::optional<tray::Tray> tray_;
  tray::LastCallCache last_call_;
  Clock::time_point next_refresh_;
  std::optional<Clock::time_point> hide_deadline_;
  bool quit_requested_ = false;
  bool quit_done_ = false;
};

}  // namespace korvanta::app

#endif  // KORVANTA_APP_LOOP_HANDLER_H_
