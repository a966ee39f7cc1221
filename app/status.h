#ifndef KORVANTA_APP_STATUS_H_
#define KORVANTA_APP_STATUS_H_

#include <cstdint>
#include <string>
#include <variant>

namespace korvanta {

/// The reader's state for the tray, worked out by the desktop
/// application and worded by `status::status_line`.
struct TrayStatus {
  /// This computer is not paired with the service account.
  struct NotLinked {};
  /// The reader is not reading any chat.
  struct Paused {};
  /// The reader is reading `chats` chats.
  struct Reading {
    std::uint64_t chats = 0;
  };
  /// Telegram is not connected.
  struct Disconnected {};
  /// An error text, shown as it comes.
  struct Error {
    std::string text;
  };

  std::variant<NotLinked, Paused, Reading, Disconnected, Error> value;
};

namespace status {
/// The status entry of the tray menu for `s`.
std::string status_line(const TrayStatus& s);
}  // namespace status

}  // namespace korvanta

#endif  // KORVANTA_APP_STATUS_H_
