#ifndef KORVANTA_APP_GTK_SHELL_H_
#define KORVANTA_APP_GTK_SHELL_H_

// The desktop shell on GTK: the window, its web view and menus, the tray
// item and the main loop that drives the event-loop handler. The runtime
// keeps running on its own threads; GTK owns the main thread.

#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/startup.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::app::gtk {

/// Whether a window can be shown: DISPLAY or WAYLAND_DISPLAY is set and GTK
/// opens the display. Main thread; GTK is initialised when this is true.
bool open_display();

/// Hands this start to a running copy of the application over the session
/// bus: the links among `args` (program path first) are opened there, and a
/// start without links (other than one at login) reopens its window. True
/// when handed (this copy then has nothing left to do); false when no copy
/// is registered on the bus, the bus cannot be reached, or the start is a
/// plain one at login.
bool hand_to_running_copy(const std::vector<std::string>& args);

/// The rest of the desktop start-up on the main thread, after `open_display`
/// said yes: the desktop entries, the launch mode line, the taskbar entry,
/// the window with its menus and web view, the tray item and the main loop
/// with the event-loop handler. Returns only an error (the window or the web
/// view cannot be built); otherwise the process ends from the loop, with
/// status 0 after Quit or SIGTERM, SIGINT or SIGHUP.
Result<void> run(runtime::Runtime& rt, std::shared_ptr<App> app,
                 const std::vector<std::string>& args);

/// The three calls above, as the core's start-up takes them.
inline constexpr Shell kShell{
    .hand_to_running_copy = &hand_to_running_copy,
    .open_display = &open_display,
    .run = &run,
};

}  // namespace korvanta::app::gtk

#endif  // KORVANTA_APP_GTK_SHELL_H_
