#ifndef KORVANTA_APP_GTK_WINDOW_H_
#define KORVANTA_APP_GTK_WINDOW_H_

// The application window on GTK: its menu bar, the web view that fills the
// rest and serves the window document through the "app" scheme, and the
// navigation filter. Everything here is main-thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "app/app.h"
#include "app/loop_handler.h"
#include "runtime/error.h"

namespace korvanta::app::gtk {

/// Window title, also the application name in the menus.
inline constexpr char kWindowTitle[] = "Korvanta Reader";
inline constexpr int kWidth = 400;
inline constexpr int kHeight = 600;
inline constexpr int kMinWidth = 360;
inline constexpr int kMinHeight = 540;

/// Where WebKit keeps its own files: "korvanta-reader/webkit" under the XDG
/// data and cache folders, apart from the application's own data.
struct WebKitDirs {
  std::filesystem::path data;
  std::filesystem::path cache;
};
WebKitDirs webkit_dirs();

class Window final : public WindowPort {
 public:
  /// What the window hands to the loop.
  struct Events {
    /// The close button (the window is kept; the handler decides).
    std::function<void()> close_requested;
    /// The application menu's Quit.
    std::function<void()> quit;
  };

  /// Builds the window with its menus and web view, loads the start page,
  /// and shows it when `visible`. Fails when GTK or WebKit refuse a part
  /// that the window cannot do without.
  static Result<std::unique_ptr<Window>> create(std::shared_ptr<App> app,
                                                bool visible, Events events);
  explicit Window(Events events) : events_(std::move(events)) {}
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void show_and_focus() override;
  void hide() override;
  void minimize() override;
  void run_script(std::string_view script) override;
  void set_taskbar_visible(bool visible) override;

  GtkWidget* widget() const { return window_; }

 private:
  bool build_menus(GtkWidget* box);

  Events events_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace korvanta::app::gtk

#endif  // KORVANTA_APP_GTK_WINDOW_H_
