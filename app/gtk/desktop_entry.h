#ifndef KORVANTA_APP_GTK_DESKTOP_ENTRY_H_
#define KORVANTA_APP_GTK_DESKTOP_ENTRY_H_

// The desktop entries of an installed copy: the start-at-login entry brought
// up to date, and the entry that makes this program the handler of
// "rivodiraviviru:" links.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::app::gtk {

/// The scheme of the links the browser hands to the application.
inline constexpr std::string_view kLinkScheme = "rivodiraviviru";

/// The arguments (program path excluded) that are links of `kLinkScheme`
/// (scheme compared without regard to case), in order.
std::vector<std::string> links_in(const std::vector<std::string>& args);

/// The launcher of the application list: starts `exe` with `app` and the
/// link (`%u`, none from the list), shows the application's icon and
/// declares it the handler of `x-scheme-handler/rivodiraviviru`.
std::string link_handler_entry(std::string_view exe);

/// `XDG_DATA_HOME` (absolute, else the home directory's ".local/share")
/// joined with "applications/{application id}.desktop".
std::filesystem::path link_handler_file();

/// Whether an existing start-at-login entry must be rewritten for the
/// current executable: it does not start the program with "--at-login".
bool autostart_needs_upgrade(std::string_view entry);

/// For an installed copy only (outside build trees and temporary places):
/// rewrites an existing start-at-login entry that lacks "--at-login", and
/// writes the link-handler entry when its text differs. Every failure is
/// ignored and nothing is printed.
void update_desktop_entries();

}  // namespace korvanta::app::gtk

#endif  // KORVANTA_APP_GTK_DESKTOP_ENTRY_H_
