#include "app/gtk/tray.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>

#include "app/gtk/object.h"
#include "service/product.h"

namespace korvanta::app::gtk {

namespace {

// Whether the desktop's theme is dark, and so (usually) its panel: the
// theme's own name, GTK_THEME's variant or the dark-theme preference.
bool theme_is_dark() {
  const auto dark_in = [](const char* text) {
    if (text == nullptr) return false;
    std::string lower(text);
    for (char& c : lower)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("dark") != std::string::npos;
  };
  if (dark_in(std::getenv("GTK_THEME"))) return true;
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* name = nullptr;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark,
               "gtk-theme-name", &name, nullptr);
  const bool dark = prefer_dark || dark_in(name);
  g_free(name);
  return dark;
}

// The light glyph of the icons, for dark panels.
constexpr std::uint32_t kLightGlyph = 0xF5F5F5;

Ref<GdkPixbuf> to_pixbuf(const tray::Icon& template_icon) {
  // The embedded icons are dark glyphs that few Linux panels recolour: a
  // dark theme gets them drawn light.
  const tray::Icon icon = theme_is_dark()
                              ? tray::tinted(template_icon, kLightGlyph)
                              : template_icon;
  if (icon.width == 0 || icon.height == 0 ||
      icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) {
    return nullptr;
  }
  GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  Ref<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_bytes(
      bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4)));
  g_bytes_unref(bytes);
  return pixbuf;
}

// The menu part both kinds of item share.
class MenuBackend : public tray::Backend {
 public:
  explicit MenuBackend(std::function<void(tray::ItemId)> on_click)
      : menu_(GTK_WIDGET(g_object_ref_sink(gtk_menu_new()))),
        on_click_(std::move(on_click)) {}
  ~MenuBackend() override {
    remove_all();
    gtk_widget_destroy(menu_.get());
  }

  tray::ItemId append(tray::EntryKind kind, std::string_view text,
                      bool enabled) override {
    const std::string label(text);
    GtkWidget* widget = nullptr;
    switch (kind) {
      case tray::EntryKind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case tray::EntryKind::Check:
        widget = gtk_check_menu_item_new_with_label(label.c_str());
        break;
      case tray::EntryKind::Item:
        widget = gtk_menu_item_new_with_label(label.c_str());
        break;
    }
    const tray::ItemId id = ++last_id_;
    Item item{widget, 0};
    if (kind != tray::EntryKind::Separator) {
      gtk_widget_set_sensitive(widget, enabled);
      g_object_set_data(G_OBJECT(widget), "korvanta-id",
                        GSIZE_TO_POINTER(static_cast<gsize>(id)));
      item.activate =
          g_signal_connect(widget, "activate", G_CALLBACK(on_activate), this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    gtk_widget_show(widget);
    items_.emplace(id, item);
    return id;
  }

  void remove_all() override {
    for (auto& [id, item] : items_) gtk_widget_destroy(item.widget);
    items_.clear();
  }

  void set_text(tray::ItemId id, std::string_view text) override {
    auto it = items_.find(id);
    if (it == items_.end()) return;
    const std::string label(text);
    gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), label.c_str());
  }

  void set_checked(tray::ItemId id, bool checked) override {
    auto it = items_.find(id);
    if (it == items_.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget))
      return;
    // Setting the mark emits "activate"; that is no click.
    g_signal_handler_block(it->second.widget, it->second.activate);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second.widget),
                                   checked);
    g_signal_handler_unblock(it->second.widget, it->second.activate);
  }

 protected:
  GtkMenu* menu() const { return GTK_MENU(menu_.get()); }

 private:
  struct Item {
    GtkWidget* widget;
    gulong activate;
  };

  static void on_activate(GtkMenuItem* widget, gpointer self) {
    const auto id = static_cast<tray::ItemId>(
        GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(widget), "korvanta-id")));
    auto& on_click = static_cast<MenuBackend*>(self)->on_click_;
    if (on_click) on_click(id);
  }

  Ref<GtkWidget> menu_;
  std::function<void(tray::ItemId)> on_click_;
  std::map<tray::ItemId, Item> items_;
  tray::ItemId last_id_ = 0;
};

// StatusNotifierItem through libayatana-appindicator. Icons travel by name,
// so each one is written as a PNG into a private icon folder.
//
// The library watches the tray watcher's name and gets the session bus in
// two separate asynchronous steps. When it sees the name first (a loaded
// machine does that now and then), it asks for the watcher's proxy without a
// bus, GLib logs the critical below, and the item is never registered: the
// panel would show nothing for the whole run. That critical is the only
// sign, so it is watched for, and the item is then made afresh.
class IndicatorBackend final : public MenuBackend {
 public:
  IndicatorBackend(std::function<void(tray::ItemId)> on_click,
                   std::filesystem::path icon_dir)
      : MenuBackend(std::move(on_click)), icon_dir_(std::move(icon_dir)) {
    watch_for_lost_watcher();
    live_ = this;
    make();
  }
  ~IndicatorBackend() override {
    live_ = nullptr;
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }

  void set_icon(const tray::Icon& icon) override {
    auto pixbuf = to_pixbuf(icon);
    if (!pixbuf) return;
    // A new name each time: hosts cache icons by name.
    const std::string name = "korvanta-tray-" + std::to_string(++icon_seq_);
    const auto file = icon_dir_ / (name + ".png");
    if (!gdk_pixbuf_save(pixbuf.get(), file.c_str(), "png", nullptr, nullptr)) {
      return;
    }
    app_indicator_set_icon_full(indicator_.get(), name.c_str(), kIconText);
    if (!last_icon_.empty()) {
      std::error_code ec;
      std::filesystem::remove(icon_dir_ / (last_icon_ + ".png"), ec);
    }
    last_icon_ = name;
  }

  void set_tooltip(std::string_view text) override {
    // The item's title is what hosts show on hover.
    title_ = std::string(text);
    app_indicator_set_title(indicator_.get(), title_.c_str());
  }

 private:
  static constexpr const char* kIconText = "Korvanta Reader";
  static constexpr const char* kLostWatcher =
      "g_dbus_proxy_new: assertion 'G_IS_DBUS_CONNECTION (connection)' failed";
  // A few fresh starts; the race is rare, so more would hide another fault.
  static constexpr int kMaxRemakes = 3;

  // Makes the library's item with everything this item shows.
  void make() {
    indicator_.reset(app_indicator_new(
        signal::kApplicationId, "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    app_indicator_set_icon_theme_path(indicator_.get(), icon_dir_.c_str());
    app_indicator_set_menu(indicator_.get(), menu());
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    if (!last_icon_.empty())
      app_indicator_set_icon_full(indicator_.get(), last_icon_.c_str(),
                                  kIconText);
    if (!title_.empty())
      app_indicator_set_title(indicator_.get(), title_.c_str());
  }

  void remake() {
    if (++remakes_ > kMaxRemakes) return;
    // The failed proxy request keeps a reference on the old item for good:
    // disposing it stops its watch and takes its objects off the bus, so
    // it cannot turn up later as a second item.
    Ref<AppIndicator> old = std::move(indicator_);
    g_object_run_dispose(G_OBJECT(old.get()));
    make();
  }

  // GLib may log from any thread; the item is remade on the main loop.
  static void watch_for_lost_watcher() {
    static const bool installed = [] {
      g_log_set_handler(
          "GLib-GIO",
          static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL |
                                      G_LOG_FLAG_RECURSION),
          [](const gchar* domain, GLogLevelFlags level, const gchar* message,
             gpointer) {
            if (message != nullptr && std::strcmp(message, kLostWatcher) == 0)
              g_idle_add(&IndicatorBackend::on_lost_watcher, nullptr);
            g_log_default_handler(domain, level, message, nullptr);
          },
          nullptr);
      return true;
    }();
    (void)installed;
  }

  static gboolean on_lost_watcher(gpointer) {
    if (live_ != nullptr) live_->remake();
    return G_SOURCE_REMOVE;
  }

  // The one item of the process, while it exists. Main thread only.
  static inline IndicatorBackend* live_ = nullptr;

  std::filesystem::path icon_dir_;
  Ref<AppIndicator> indicator_;
  unsigned icon_seq_ = 0;
  std::string last_icon_;
  std::string title_;
  int remakes_ = 0;
};

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
// The XEmbed system tray of older panels.
class StatusIconBackend final : public MenuBackend {
 public:
  explicit StatusIconBackend(std::function<void(tray::ItemId)> on_click)
      : MenuBackend(std::move(on_click)), icon_(gtk_status_icon_new()) {
    gtk_status_icon_set_title(icon_.get(), "Korvanta Reader");
    g_signal_connect(icon_.get(), "popup-menu", G_CALLBACK(on_popup), this);
    g_signal_connect(icon_.get(), "activate", G_CALLBACK(on_left_click), this);
    gtk_status_icon_set_visible(icon_.get(), TRUE);
  }

  void set_icon(const tray::Icon& icon) override {
    if (auto pixbuf = to_pixbuf(icon))
      gtk_status_icon_set_from_pixbuf(icon_.get(), pixbuf.get());
  }
  void set_tooltip(std::string_view text) override {
    const std::string tip(text);
    gtk_status_icon_set_tooltip_text(icon_.get(), tip.c_str());
  }

 private:
  static void on_popup(GtkStatusIcon*, guint, guint, gpointer self) {
    gtk_menu_popup_at_pointer(static_cast<StatusIconBackend*>(self)->menu(),
                              nullptr);
  }
  static void on_left_click(GtkStatusIcon*, gpointer self) {
    gtk_menu_popup_at_pointer(static_cast<StatusIconBackend*>(self)->menu(),
                              nullptr);
  }

  Ref<GtkStatusIcon> icon_;
};
G_GNUC_END_IGNORE_DEPRECATIONS

std::optional<std::filesystem::path> make_icon_dir() {
  GError* error = nullptr;
  GString dir(g_dir_make_tmp("korvanta-tray-XXXXXX", &error));
  if (!dir) {
    g_clear_error(&error);
    return std::nullopt;
  }
  return std::filesystem::path(dir.get());
}

// How long a registered tray watcher may take to say whether a host is
// there; it blocks the start of the main loop only when a panel owns the
// watcher's name and is busy.
constexpr int kHostAnswerMs = 8000;

}  // namespace

bool status_notifier_host_present() {
  GError* error = nullptr;
  Ref<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  // Asking a name without an owner fails at once (no auto-start). A panel
  // that owns it may be slow to answer while the desktop starts, which is
  // when "Launch at login" starts us: a short bound would leave the whole
  // session without an item.
  GVariant* reply = g_dbus_connection_call_sync(
      bus.get(), "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher",
                    "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kHostAnswerMs,
      nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) &&
                          g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string name =
      "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  const Atom selection = XInternAtom(x, name.c_str(), False);
  return XGetSelectionOwner(x, selection) != None;
}

std::unique_ptr<tray::Backend> make_tray(
    const tray::Icon& idle, std::function<void(tray::ItemId)> on_click) {
  std::unique_ptr<tray::Backend> item;
  if (status_notifier_host_present()) {
    auto dir = make_icon_dir();
    if (!dir) return nullptr;
    item = std::make_unique<IndicatorBackend>(std::move(on_click), *dir);
  } else if (xembed_tray_present()) {
    item = std::make_unique<StatusIconBackend>(std::move(on_click));
  } else {
    return nullptr;
  }
  item->set_icon(idle);
  return item;
}

}  // namespace korvanta::app::gtk
