#pragma once

#include <cstddef>
#include <string_view>

/// The window document and the tray icons, embedded into the program at build
/// time. The views point at static data and live as long as the program.
namespace korvanta::ui {

/// The complete window document (HTML with its styles, font, images and
/// scripts inlined), byte for byte as built. Served for "/" and "/index.html".
std::string_view index_html();

/// The tray icon shown for each reader state.
enum class TrayIcon {
  kIdle,          ///< linked, not reading
  kReading,       ///< reading chats
  kDisconnected,  ///< Telegram not connected
  kProblem,       ///< an error needs the user
};

/// The icon as PNG bytes: 36 x 36 pixels, 8-bit RGBA, a black glyph on
/// transparency (a template image: the tray tints it).
std::string_view tray_icon_png(TrayIcon icon);

/// The texts that name a part of the operating system (the computer, where
/// the tray item lives, the taskbar, the install check), in the build
/// platform's words. The window document carries the same texts.
enum class Word {
  kThisComputer,      ///< "this computer"
  kThisComputerCap,   ///< "This computer"
  kLivesIn,           ///< where the application lives, as a sentence
  kCloseNoteTray,     ///< the close note when a tray item is shown
  kCloseNoteTaskbar,  ///< the close note without a tray item
  kShowInTaskbar,     ///< the status menu's taskbar switch
  kInstallFirst,      ///< start at login from a copy that is not installed
  kNoTrayItem,        ///< the log line when no tray item can be made
  kAlreadyLinked,     ///< pairing a computer that is linked
  kLinkFirst,         ///< starting to read before linking
  kKeyringAsking,     ///< the key store waits for the user's answer
};

/// The text of `w`; lives as long as the program.
std::string_view word(Word w);

}  // namespace korvanta::ui
