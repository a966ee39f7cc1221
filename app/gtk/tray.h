#ifndef KORVANTA_APP_GTK_TRAY_H_
#define KORVANTA_APP_GTK_TRAY_H_

// The tray item on this desktop: an AppIndicator (StatusNotifierItem) with a
// GTK menu when a tray host is registered on the session bus, else a
// GtkStatusIcon when an XEmbed system tray is running, else none. Main
// thread only.

#include <functional>
#include <memory>

#include "app/tray.h"

namespace korvanta::app::gtk {

/// Whether a StatusNotifierItem host is registered: the session bus is
/// reachable, "org.kde.StatusNotifierWatcher" has an owner and it reports
/// `IsStatusNotifierHostRegistered` true.
bool status_notifier_host_present();

/// Whether an XEmbed system tray owns the X display's tray selection.
bool xembed_tray_present();

/// Makes the tray item showing `idle`, with an empty menu whose clicks call
/// `on_click` with the item's id. Null when no tray host is present: an
/// AppIndicator without a host silently turns into an icon nobody shows.
std::unique_ptr<tray::Backend> make_tray(
    const tray::Icon& idle, std::function<void(tray::ItemId)> on_click);

}  // namespace korvanta::app::gtk

#endif  // KORVANTA_APP_GTK_TRAY_H_
