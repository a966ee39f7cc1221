#ifndef KORVANTA_APP_TRAY_H_
#define KORVANTA_APP_TRAY_H_

// The status-menu model of the desktop application: what the tray item's
// menu, icon and tooltip should show, and how to bring a live item in step
// with it while touching only what changed. No window-system calls here: the
// item itself is a `tray::Backend` that the window side implements.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/status.h"
#include "ui/assets.h"

namespace korvanta::tray {

/// The command of one status-menu item, in menu order.
enum class MenuAction {
  Status,
  LastCall,
  ToggleReading,
  OpenWindow,
  OpenKetterly,
  LaunchAtLogin,
  ShowInDock,
  Quit,
  Separator,
};

/// How an item is built: a plain item, a check-mark item or a separator.
enum class EntryKind { Item, Check, Separator };

/// The identifier a `Backend` gives an item; a click reports it.
using ItemId = std::uint64_t;

/// An icon as 8-bit RGBA pixels, row after row, no padding.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  /// Exactly width * height * 4 bytes.
  std::vector<std::uint8_t> rgba;
};

/// Decodes a PNG's first frame. Only an 8-bit RGBA image gives an icon; any
/// other layout (palette, grey, RGB, 16-bit), a decoding error or an image
/// above 64 MiB of pixels gives none. Prints nothing.
std::optional<Icon> decode(std::span<const std::uint8_t> png);
/// The same for bytes held as text (the embedded icons).
std::optional<Icon> decode(std::string_view png);

/// `icon` with every pixel's colour set to `rgb` (0xRRGGBB) and its opacity
/// kept: the template's dark glyph as the light one a dark panel needs.
Icon tinted(const Icon& icon, std::uint32_t rgb);

/// The mint as the menu shows it: whole when at most 10 characters (UTF-8
/// code points), else its first 4, "…" and its last 4.
std::string short_mint(std::string_view mint);

/// "just now" below a minute (also for a negative `elapsed_ms`), then
/// "{}m ago", "{}h ago", "{}d ago", each rounded down.
std::string age_text(std::int64_t elapsed_ms);

/// The newest recorded call.
struct LastCall {
  std::string mint;
  /// The chat's title, or empty.
  std::string chat;
  /// Unix milliseconds.
  std::int64_t t = 0;

  friend bool operator==(const LastCall&, const LastCall&) = default;
};

/// The first row of the recent calls (newest first) when it is an object
/// with a string "mint"; "chat" when a string (else empty), "t" when a
/// non-negative integer (else 0).
std::optional<LastCall> last_call(const nlohmann::json& forwards);

/// short mint + " · " + chat + " · " + age, the age measured to
/// `now_unix_ms` (a `now_unix_ms` below 0 counts as 0).
std::string last_call_line(const LastCall& call, std::int64_t now_unix_ms);

/// Caches the last call by the event log's length and modification time, so
/// the recent calls are re-read only when the file changed. A log that
/// cannot be looked up is remembered as missing (read once, then not again
/// until it exists).
class LastCallCache {
 public:
  /// The last call; calls `forwards` (newest first) only when the file's
  /// stamp differs from the cached one or nothing is cached yet.
  const std::optional<LastCall>& get(
      const std::filesystem::path& log,
      const std::function<nlohmann::json()>& forwards);

 private:
  struct Stamp {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime{};
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };
  bool filled_ = false;
  /// None: there was no file.
  std::optional<Stamp> stamp_;
  std::optional<LastCall> call_;
};

/// Whether reading counts as on for the menu and the close button: reading,
/// or disconnected / in error while not paused and either the service
/// manages the chats or `running` is set.
bool reading_on(const TrayStatus& status, bool paused, bool managed,
                bool running);

/// The icon variant of a status: 0 reading, 1 idle (not linked, paused),
/// 2 disconnected, 3 error.
int icon_variant(const TrayStatus& status);

/// The embedded PNG of a variant (0-3; anything else: idle).
std::string_view icon_png(int variant);

/// One entry of the wanted menu; separators have an empty text.
struct WantedEntry {
  MenuAction action = MenuAction::Separator;
  std::string text;
  friend bool operator==(const WantedEntry&, const WantedEntry&) = default;
};

/// The kind and enabled flag an action's item is built with.
EntryKind entry_kind(MenuAction action);
bool entry_enabled(MenuAction action);

/// The menu for a state: status line, the last-call line when there is one,
/// separator, toggle, open window, open Ketterly, separator, launch at
/// login, show in taskbar, separator, quit.
std::vector<WantedEntry> wanted_menu(
    std::string_view status_line, const std::optional<std::string>& last_call,
    bool reading_on);

/// Everything a refresh brings the item in step with.
struct Wanted {
  std::vector<WantedEntry> entries;
  /// The check marks.
  bool launch_at_login = false;
  bool show_in_dock = true;
  int icon_variant = 1;
  /// The status line.
  std::string tooltip;
};

/// The status item as the window side implements it (main thread only).
class Backend {
 public:
  virtual ~Backend() = default;
  /// Appends an item at the end of the menu: a check-mark item starts
  /// without its mark; a separator ignores `text` and `enabled`.
  virtual ItemId append(EntryKind kind, std::string_view text,
                        bool enabled) = 0;
  /// Removes every item of the menu.
  virtual void remove_all() = 0;
  virtual void set_text(ItemId id, std::string_view text) = 0;
  virtual void set_checked(ItemId id, bool checked) = 0;
  /// Sets the item's icon, shown as a template image (tinted to the panel).
  virtual void set_icon(const Icon& icon) = 0;
  virtual void set_tooltip(std::string_view text) = 0;
};

/// A check mark as last set: not set (always differs), off or on.
enum class Check { NotSet, Off, On };

/// One item now in the menu.
struct Entry {
  MenuAction action = MenuAction::Separator;
  EntryKind kind = EntryKind::Separator;
  ItemId id = 0;
};

/// The status item and what was last set on it.
struct Tray {
  explicit Tray(std::unique_ptr<Backend> backend) : item(std::move(backend)) {}

  std::unique_ptr<Backend> item;
  /// In menu order.
  std::vector<Entry> entries;
  std::vector<MenuAction> shown_actions;
  /// Per entry; empty after a rebuild.
  std::vector<std::string> shown_texts;
  /// Per entry; all `NotSet` after a rebuild and after every handled click.
  std::vector<Check> shown_checks;
  std::optional<std::string> shown_tooltip;
  std::optional<int> shown_icon;

  /// The entry with `id` that is not a separator, or null.
  const Entry* find(ItemId id) const;
  /// Forgets every shown check mark, so the next refresh sets them all.
  void reset_checks();
};

/// Decodes the PNG of an icon variant; none when it cannot.
using IconLoader = std::function<std::optional<Icon>(int variant)>;
/// The embedded icons through `decode`.
std::optional<Icon> embedded_icon(int variant);

/// Brings `tray` in step with `wanted`: rebuilds the menu only when the
/// sequence of actions changed, then sets only the texts, check marks, icon
/// and tooltip that differ from what was last set. An icon that cannot be
/// decoded leaves the old one (tried again next time).
void refresh(Tray& tray, const Wanted& wanted,
             const IconLoader& icons = embedded_icon);

}  // namespace korvanta::tray

#endif  // KORVANTA_APP_TRAY_H_
