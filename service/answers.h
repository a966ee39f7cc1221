#ifndef KORVANTA_SERVICE_ANSWERS_H_
#define KORVANTA_SERVICE_ANSWERS_H_

// Reading the Korvanta service's answers: the reason of a refused answer and
// the wait it orders.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "service/net.h"

namespace korvanta::signal {

/// The reason text of a refused answer's body: its "message" when that is a
/// text, else its "code" when that is a text, else "no reason given".
std::string error_text(const nlohmann::json& body);

/// An answer body as JSON; empty or non-JSON bodies read as null.
nlohmann::json parse_body(const std::string& body);

}  // namespace korvanta::signal

namespace korvanta::chat_sync {

/// The wait in whole seconds, 1 to 600, that the "retry-after" header
/// orders (names compared without regard to case); 60 when the header is
/// missing or is not a plain decimal number of seconds.
std::uint64_t retry_after(const net::Headers& headers);

}  // namespace korvanta::chat_sync

#endif  // KORVANTA_SERVICE_ANSWERS_H_
