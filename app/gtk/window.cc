/*
 * Builds the main window: a GTK toplevel whose vertical box holds a menu bar (an application menu
 * and an Edit menu) above a WebKit view. The view runs in its own web context, with data and cache
 * stores under korvanta-reader/webkit, and loads the start URL. Window::create must run first. It
 * routes close requests to the close_requested event, which only hides the window and never
 * destroys it, and it sends each navigation through a filter that lets only allowed URIs load.
 * Later calls show, hide, minimise, run scripts in or change the taskbar hints of that same
 * window.
 */
#include "app/gtk/window.h"

#include <filesystem>
#include <string>
#include <utility>

#include "app/gtk/object.h"
#include "app/gtk/scheme.h"

namespace korvanta::app::gtk {

namespace {

// `self` is the address of events_.close_requested inside the Window. Returning TRUE stops GTK's
// default destroy, so the widget survives and the event decides what follows.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto& events = *static_cast<std::function<void()>*>(self);
  if (events) events();
  return TRUE;  // never destroyed: closing only hides
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  // Only navigation and new-window decisions are filtered; any other kind returns FALSE so WebKit
  // applies its default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  // A missing request or URI falls through to ignore, so it is blocked like a refused one. TRUE
  // tells WebKit the decision has been made.
  if (uri != nullptr && navigation_allowed(uri)) return FALSE;
  // Outside links reach the browser only through the window's open request.
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Each Edit menu item owns one of these; its closure's destroy notify deletes it when the handler
// goes away.
struct EditCommand {
  WebKitWebView* view;
  const char* command;
};

// One menu item; `activate` gets `data` (owned by the item when `owned`).
GtkWidget* add_item(GtkWidget* menu, GtkAccelGroup* accel, const char* label,
                    guint key, GdkModifierType mods, GCallback activate,
                    gpointer data, GClosureNotify destroy = nullptr) {
  // The label is a mnemonic, so an underscore marks its access key. A key of 0 adds no
  // accelerator.
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  if (item == nullptr) return nullptr;
  if (key != 0)
    gtk_widget_add_accelerator(item, "activate", accel, key, mods,
                               GTK_ACCEL_VISIBLE);
  g_signal_connect_data(item, "activate", activate, data, destroy,
                        GConnectFlags{});
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

void on_edit(GtkMenuItem*, gpointer data) {
  const auto* edit = static_cast<const EditCommand*>(data);
  webkit_web_view_execute_editing_command(edit->view, edit->command);
}

}  // namespace

WebKitDirs webkit_dirs() {
  // For example, with the data folder ~/.local/share, the data path is
  // ~/.local/share/korvanta-reader/webkit, and the cache path is built the same way.
  const std::filesystem::path sub =
      std::filesystem::path("korvanta-reader") / "webkit";
  return {std::filesystem::path(g_get_user_data_dir()) / sub,
          std::filesystem::path(g_get_user_cache_dir()) / sub};
}

Result<std::unique_ptr<Window>> Window::create(std::shared_ptr<App> app,
                                               bool visible, Events events) {
  // The Window sits on the heap before any signal is connected, so the address of
  // events_.close_requested stays valid when the unique_ptr is returned.
  auto self = std::make_unique<Window>(std::move(events));
  self->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (self->window_ == nullptr) return fail("cannot create the window");
  GtkWindow* win = GTK_WINDOW(self->window_);
  gtk_window_set_title(win, kWindowTitle);
  gtk_window_set_default_size(win, kWidth, kHeight);
  GdkGeometry hints{};
  hints.min_width = kMinWidth;
  hints.min_height = kMinHeight;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(self->window_, "delete-event", G_CALLBACK(on_delete),
                   &self->events_.close_requested);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(self->window_), box);

  // The web view first, so the edit menu can reach it. WebKit's own stores
  // (HSTS list, local storage, media keys) would otherwise land in the
  // application's data folder beside its settings.
  const auto dirs = webkit_dirs();
  Ref<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
      "base-data-directory", dirs.data.c_str(), "base-cache-directory",
      dirs.cache.c_str(), nullptr));
  Ref<WebKitWebContext> context(
      data ? webkit_web_context_new_with_website_data_manager(data.get())
           : nullptr);
  // A failed data manager yields a null context and lands here too. Returning destroys `self`,
  // whose destructor destroys the window already made.
  if (!context) return fail("cannot create the web view");
  install_app_scheme(context.get(), std::move(app));
  GtkWidget* view = webkit_web_view_new_with_context(context.get());
  if (view == nullptr) return fail("cannot create the web view");
  self->view_ = WEBKIT_WEB_VIEW(view);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy),
                   nullptr);

  // A menu bar that fails leaves the window without one.
  (void)self->build_menus(box);
  // It is packed after the menu bar so the bar sits on top, and the view expands to take the rest.
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  webkit_web_view_load_uri(self->view_, kStartUrl);

  // Only the box's tree is shown, so the window stays unmapped unless `visible` is true.
  gtk_widget_show_all(box);
  if (visible) gtk_widget_show(self->window_);
  return self;
}

Window::~Window() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
}

bool Window::build_menus(GtkWidget* box) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window_), accel);
  g_object_unref(accel);  // the window holds it

  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* app_menu = gtk_menu_new();
  GtkWidget* edit_menu = gtk_menu_new();
  GtkWidget* app_item = gtk_menu_item_new_with_label(kWindowTitle);
  GtkWidget* edit_item = gtk_menu_item_new_with_label("Edit");
  if (bar == nullptr || app_menu == nullptr || edit_menu == nullptr ||
      app_item == nullptr || edit_item == nullptr) {
    return false;
  }
  gtk_menu_set_accel_group(GTK_MENU(app_menu), accel);
  gtk_menu_set_accel_group(GTK_MENU(edit_menu), accel);

  const std::string app_name = kWindowTitle;
  const std::string hide = "Hide " + app_name;
  const std::string quit = "Quit " + app_name;
  const auto ctrl = GDK_CONTROL_MASK;
  // Minimised, not withdrawn: without a tray item a hidden window could not
  // be found again, and the tray's "Open" brings a minimised one back too.
  add_item(app_menu, accel, hide.c_str(), GDK_KEY_h, ctrl,
           G_CALLBACK(+[](GtkMenuItem*, gpointer w) {
             // The leading + turns the capture-less lambda into a plain function pointer that
             // G_CALLBACK can take.
             gtk_window_iconify(GTK_WINDOW(w));
           }),
           window_);
  // Other applications' windows are theirs to hide on this desktop; the
  // item is kept so the menu and its shortcut read as everywhere else.
  add_item(app_menu, accel, "Hide Others", GDK_KEY_h,
           static_cast<GdkModifierType>(ctrl | GDK_MOD1_MASK),
           G_CALLBACK(+[](GtkMenuItem*, gpointer) {}), nullptr);
  gtk_menu_shell_append(GTK_MENU_SHELL(app_menu),
                        gtk_separator_menu_item_new());
  add_item(app_menu, accel, quit.c_str(), GDK_KEY_q, ctrl,
           G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
             // The item's data is this Window; Quit does nothing while no quit event is set.
             auto& quit_cb = static_cast<Window*>(self)->events_.quit;
             if (quit_cb) quit_cb();
           }),
           this);

  struct Cmd {
    const char* label;
    const char* command;
    guint key;
    GdkModifierType mods;
  };
  const Cmd cmds[] = {
      {"Undo", WEBKIT_EDITING_COMMAND_UNDO, GDK_KEY_z, ctrl},
      {"Redo", WEBKIT_EDITING_COMMAND_REDO, GDK_KEY_z,
       static_cast<GdkModifierType>(ctrl | GDK_SHIFT_MASK)},
      {nullptr, nullptr, 0, ctrl},
      {"Cut", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x, ctrl},
      {"Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c, ctrl},
      {"Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v, ctrl},
      {"Select All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a, ctrl},
  };
  for (const Cmd& c : cmds) {
    if (c.label == nullptr) {
      gtk_menu_shell_append(GTK_MENU_SHELL(edit_menu),
                            gtk_separator_menu_item_new());
      continue;
    }
    // Ownership passes to the signal closure; the destroy lambda deletes it on disconnect.
    auto edit = std::make_unique<EditCommand>(EditCommand{view_, c.command});
    add_item(edit_menu, accel, c.label, c.key, c.mods, G_CALLBACK(on_edit),
             edit.release(), [](gpointer p, GClosure*) {
               delete static_cast<EditCommand*>(p);
             });
  }

  gtk_menu_item_set_submenu(GTK_MENU_ITEM(app_item), app_menu);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(edit_item), edit_menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), app_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), edit_item);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  return true;
}

// Showing maps a hidden window, deiconifying restores a minimised one, and presenting raises and
// focuses it. This covers both the hide and the minimize paths.
void Window::show_and_focus() {
  gtk_widget_show(window_);
  gtk_window_deiconify(GTK_WINDOW(window_));
  gtk_window_present(GTK_WINDOW(window_));
}

void Window::hide() { gtk_widget_hide(window_); }

void Window::minimize() { gtk_window_iconify(GTK_WINDOW(window_)); }

void Window::run_script(std::string_view script) {
  const std::string text(script);
  // No callback is given, so the script's result and any error are dropped. A length of -1 reads
  // the text up to its NUL.
  webkit_web_view_evaluate_javascript(view_, text.c_str(), -1, nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void Window::set_taskbar_visible(bool visible) {
  // Both hints are set together, so a window left off the taskbar is also left out of the pager.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), !visible);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), !visible);
}

}  // namespace korvanta::app::gtk
