#pragma once

#include <cstddef>
#include <string_view>

/// The window document and the tray icons, embedded into the program at build
/// time. The views point at static data and live as long as the program.
namespace korvanta::ui {

/// The complete window document (HTML with its styles, font, images and
/// scripts inlined), byte for byte as built. Served for "/" and "/index.html".
std::string_view index_html();

/// The menu-bar icon shown for each reader state.
enum class TrayIcon {
  kIdle,          ///< linked, not reading
  kReading,       ///< reading chats
  kDisconnected,  ///< Telegram not connected
  kProblem,       ///< an error needs the user
};

/// The icon as PNG bytes: 36 x 36 pixels, 8-bit RGBA, a black glyph on
/// transparency (a template image: the tray tints it).
std::string_view tray_icon_png(TrayIcon icon);

}  // namespace korvanta::ui
