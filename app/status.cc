/*
 * Words a TrayStatus for the tray menu by visiting its variant with one lambda per alternative,
 * combined through `Overload`. Reading uses the singular only for exactly one chat; error texts
 * pass through unchanged, even when empty.
 */
#include "app/status.h"

namespace korvanta::status {

namespace {
// Inherits every lambda's call operator so std::visit picks the one for the held type; the
// deduction guide lets `Overload{...}` be built from unnamed lambda types.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;
}  // namespace

std::string status_line(const TrayStatus& s) {
  return std::visit(
      Overload{
          [](const TrayStatus::NotLinked&) -> std::string {
            return "Not linked";
          },
          [](const TrayStatus::Paused&) -> std::string { return "Paused"; },
          [](const TrayStatus::Reading& r) -> std::string {
            // Only exactly 1 is singular; 0 gives "Reading 0 chats".
            if (r.chats == 1) return "Reading 1 chat";
            return "Reading " + std::to_string(r.chats) + " chats";
          },
          [](const TrayStatus::Disconnected&) -> std::string {
            return "Telegram disconnected";
          },
          [](const TrayStatus::Error& e) -> std::string { return e.text; },
      },
      s.value);
}

}  // namespace korvanta::status
