#ifndef KORVANTA_APP_ACCOUNT_LINK_H_
#define KORVANTA_APP_ACCOUNT_LINK_H_

// The pieces of linking by a link of the application's own scheme, and of
// the chat catalogue, that need no network.

#include <optional>
#include <string>
#include <string_view>

namespace korvanta::app {

/// The 12-character code of a pairing link "rivodiraviviru://pair?code=",
/// exactly 39 bytes with a code of digits 2-9 and capital letters without
/// I and O; none for any other text.
std::optional<std::string> pair_link_code(std::string_view url);

/// A chat title as the catalogue sends it: control characters as spaces,
/// white space trimmed, "Chat {id}" when nothing is left, at most 256 UTF-16
/// code units cut between characters, trimmed at the end again.
std::string catalog_title(std::string_view title, std::int64_t id);

/// A username as the catalogue sends it: trimmed, leading "@" removed, kept
/// only with 1 to 64 ASCII letters, digits or underscores.
std::optional<std::string> catalog_username(std::string_view username);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_ACCOUNT_LINK_H_
