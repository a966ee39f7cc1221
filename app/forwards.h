#ifndef KORVANTA_APP_FORWARDS_H_
#define KORVANTA_APP_FORWARDS_H_

// Recent calls rebuilt from the tail of the event log.

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace korvanta::app {

/// How much of the log's end is read.
inline constexpr std::size_t kForwardsTailBytes = 512 * 1024;
/// How many calls the list keeps.
inline constexpr std::size_t kForwardsMax = 50;

/// The recent-call rows of an event-log tail (bytes; invalid UTF-8 is
/// replaced, a partial first line is skipped): each "event" line becomes a
/// row {chat, how, mint, reason, state, t}, later "signal_receipt" and
/// "signal_failed" lines update the newest row of the same chat, message and
/// mint. `titles` maps a chat id in decimal to its title. Newest first, at
/// most `kForwardsMax`.
nlohmann::json recent_calls(std::string_view tail,
                            const std::map<std::string, std::string>& titles);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_FORWARDS_H_
