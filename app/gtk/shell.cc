/*
 * Runs the desktop face on the GTK main thread. run makes one static Shell: start refreshes the
 * desktop entries and builds the window, the LoopHandler, the session-bus application and the Unix
 * signal sources, then run spins the GLib main loop and ends the process with the handler's exit
 * code. Each event (window close, tray click, bus open or activate, timer) calls the LoopHandler
 * on the main thread, then after_event either quits the loop or re-arms one timeout for the
 * handler's next wake. Tray clicks reach the loop through an unbounded channel and an idle source.
 * hand_to_running_copy lets a later start pass its links or an activation to the registered copy.
 */
#include "app/gtk/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "app/gtk/desktop_entry.h"
#include "app/gtk/object.h"
#include "app/gtk/tray.h"
#include "app/gtk/window.h"
#include "app/loop_handler.h"
#include "app/platform.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "service/product.h"

namespace korvanta::app::gtk {

namespace {

// An empty value counts as unset.
bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// Owns the main thread from the window's creation to the process's end.
class Shell {
 public:
  // The channel halves sit in optionals because they come out of one pair and are stored
  // separately.
  Shell(runtime::Runtime& rt, std::shared_ptr<App> app)
      : rt_(rt), app_(std::move(app)), loop_(g_main_loop_new(nullptr, FALSE)) {
    auto [tx, rx] = runtime::unbounded<tray::ItemId>();
    menu_tx_.emplace(std::move(tx));
    menu_rx_.emplace(std::move(rx));
  }

  Result<void> start(const std::vector<std::string>& args) {
    // Start at login and link handling of an installed copy.
    update_desktop_entries();

    // Launch mode: the start-at-login entry passes "--at-login".
    const bool visible = std::find(args.begin() + (args.empty() ? 0 : 1),
                                   args.end(), "--at-login") == args.end();
    // resume is only reported in the launch line below.
    const auto [resume, taskbar] = app_->settings.with([](const Settings& s) {
      return std::pair{s.running && !s.paused, s.show_in_dock};
    });
    error_line(std::string("launch: window ") + (visible ? "shown" : "hidden") +
               ", resume " + (resume ? "true" : "false"));

    Window::Events events;
    events.close_requested = [this] {
      handler_->close_requested();
      after_event();
    };
    events.quit = [this] { g_main_loop_quit(loop_); };
    auto window = Window::create(app_, false, std::move(events));
    if (!window) return fail(window.error());
    window_ = std::move(*window);
    window_->set_taskbar_visible(taskbar);
    if (visible) window_->show_and_focus();

    LoopOptions options;
    options.quit_cleanly = [this](std::shared_ptr<App>,
                                  std::shared_ptr<tg::Td> client) {
      rt_.block_on(app::quit_cleanly(std::move(client)));
    };
    // The handler builds its tray through this factory, and every tray click is routed to forward.
    handler_ = std::make_unique<LoopHandler>(
        app_, *window_,
        [this](const tray::Icon& idle) {
          return make_tray(idle, [this](tray::ItemId id) { forward(id); });
        },
        std::move(options));

    // The bus callbacks and signal sources dereference handler_, which is already set at this
    // point.
    register_application();
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
      g_unix_signal_add(sig, &Shell::on_signal, this);
    }
    handler_->start();
    if (auto links = links_in(args); !links.empty())
      handler_->open_links(links);
    // Arms the first timer, or quits at once if the handler already asked to.
    after_event();
    return {};
  }

  [[noreturn]] void run() {
    g_main_loop_run(loop_);
    // The loop has ended: Quit, the application menu or a signal.
    handler_->quit();
    // _exit neither flushes stdio nor runs destructors, including the static Shell's, so output is
    // flushed here first.
    std::fflush(nullptr);
    ::_exit(handler_->exit_code());
  }

 private:
  // The menu-event forwarder: the click goes into the channel and the loop
  // is woken to take every waiting one.
  void forward(tray::ItemId id) {
    (void)menu_tx_->try_send(id);
    // One idle source is added per click; a later one that finds the channel already drained only
    // re-arms the timer.
    g_idle_add(&Shell::on_menu_events, this);
  }

  static gboolean on_menu_events(gpointer data) {
    auto* self = static_cast<Shell*>(data);
    std::optional<tray::ItemId> id;
    // Once a quit is requested, remaining clicks stay in the channel unhandled.
    while (!self->handler_->quit_requested() &&
           self->menu_rx_->try_recv(id) == runtime::TryRecv::kValue) {
      self->handler_->menu_clicked(*id);
    }
    self->after_event();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_timer(gpointer data) {
    auto* self = static_cast<Shell*>(data);
    // Returning G_SOURCE_REMOVE destroys this source, so the id is cleared to keep after_event
    // from removing a dead source.
    self->timer_ = 0;
    self->handler_->tick();
    self->after_event();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_signal(gpointer data) {
    g_main_loop_quit(static_cast<Shell*>(data)->loop_);
    // G_SOURCE_CONTINUE keeps the signal watch installed for any further signal.
    return G_SOURCE_CONTINUE;
  }

  // After every event: leave on Quit, else one timer for the next wake.
  void after_event() {
    if (handler_->quit_requested()) {
      g_main_loop_quit(loop_);
      return;
    }
    // Only one timer exists at a time: the previous one is removed before a new one is set.
    if (timer_ != 0) g_source_remove(timer_);
    const auto wait = handler_->next_wake() - LoopHandler::Clock::now();
    // Rounded up, so the timer never fires before the wake time.
    const auto ms = std::max<std::int64_t>(
        0, std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    timer_ =
        g_timeout_add(static_cast<guint>(std::min<std::int64_t>(ms, 60000)),
                      &Shell::on_timer, this);
  }

  // The copy that holds the instance lock answers on the session bus: a
  // later start hands its links over or reopens the window (see
  // hand_to_running_copy).
  void register_application() {
    // A registration failure is ignored, so the window still runs, only without answering later
    // starts.
    gapp_.reset(
        g_application_new(signal::kApplicationId, G_APPLICATION_HANDLES_OPEN));
    g_signal_connect(gapp_.get(), "open", G_CALLBACK(&Shell::on_open), this);
    g_signal_connect(gapp_.get(), "activate", G_CALLBACK(&Shell::on_activate),
                     this);
    GError* error = nullptr;
    if (!g_application_register(gapp_.get(), nullptr, &error))
      g_clear_error(&error);
  }

  static void on_open(GApplication*, GFile** files, gint n, const gchar*,
                      gpointer data) {
    auto* self = static_cast<Shell*>(data);
    std::vector<std::string> urls;
    for (gint i = 0; i < n; ++i) {
      // g_file_get_uri returns a g_malloc'd string that GString frees; a null URI is skipped.
      GString uri(g_file_get_uri(files[i]));
      if (uri) urls.emplace_back(uri.get());
    }
    self->handler_->open_links(urls);
    self->after_event();
  }

  static void on_activate(GApplication*, gpointer data) {
    auto* self = static_cast<Shell*>(data);
    self->handler_->reopen();
    self->after_event();
  }

  runtime::Runtime& rt_;
  std::shared_ptr<App> app_;
  GMainLoop* loop_;
  std::optional<runtime::Sender<tray::ItemId>> menu_tx_;
  std::optional<runtime::Receiver<tray::ItemId>> menu_rx_;
  std::unique_ptr<Window> window_;
  std::unique_ptr<LoopHandler> handler_;
  Ref<GApplication> gapp_;
  guint timer_ = 0;
};

}  // namespace

bool open_display() {
  if (!env_set("DISPLAY") && !env_set("WAYLAND_DISPLAY")) return false;
  return gtk_init_check(nullptr, nullptr);
}

// Returns true only when the links or an activation went to another copy already registered on the
// bus.
bool hand_to_running_copy(const std::vector<std::string>& args) {
  const std::vector<std::string> links = links_in(args);
  const bool at_login = std::find(args.begin() + (args.empty() ? 0 : 1),
                                  args.end(), "--at-login") != args.end();
  // A start at login with no links to pass never contacts a running copy.
  if (links.empty() && at_login) return false;
  Ref<GApplication> gapp(g_application_new(
      signal::kApplicationId,
      static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN)));
  GError* error = nullptr;
  if (!g_application_register(gapp.get(), nullptr, &error)) {
    g_clear_error(&error);
    return false;
  }
  // When this process is the primary instance there is nothing to hand over.
  if (!g_application_get_is_remote(gapp.get())) return false;
  if (links.empty()) {
    // Started again without a link (from the launcher or the taskbar): the
    // window comes back.
    g_application_activate(gapp.get());
  } else {
    std::vector<GFile*> files;
    for (const auto& link : links)
      files.push_back(g_file_new_for_uri(link.c_str()));
    g_application_open(gapp.get(), files.data(),
                       static_cast<gint>(files.size()), "");
    // Only this function's own references to the files are dropped after the call.
    for (GFile* f : files) g_object_unref(f);
  }
  // Flushes the connection so the open or activate message is sent before returning true.
  if (GDBusConnection* bus = g_application_get_dbus_connection(gapp.get()))
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  return true;
}

Result<void> run(runtime::Runtime& rt, std::shared_ptr<App> app,
                 const std::vector<std::string>& args) {
  // Lives until the process ends from inside its loop.
  static std::unique_ptr<Shell> shell;
  shell = std::make_unique<Shell>(rt, std::move(app));
  // Only a failed start returns; otherwise run ends the process from inside its loop.
  if (auto started = shell->start(args); !started) return started;
  shell->run();
}

}  // namespace korvanta::app::gtk
