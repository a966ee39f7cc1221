#ifndef KORVANTA_RUNTIME_JSON_TEXT_H_
#define KORVANTA_RUNTIME_JSON_TEXT_H_

// Compact JSON text of a value, as nlohmann's dump(-1, ' ', false,
// error_handler_t::replace) writes it, byte for byte, in a fraction of its
// time. The event log, the canonical hash of a message and every TDLib
// request are written this way, several times for each message read.

#include <nlohmann/json.hpp>
#include <string>

namespace korvanta::json_text {

/// Appends the value's compact text to `out`: keys in the object's order
/// (sorted, for nlohmann's default object), non-ASCII text kept as UTF-8,
/// control characters, quotes and backslashes escaped as nlohmann escapes
/// them, and bytes that are not UTF-8 replaced by U+FFFD as its `replace`
/// handler does.
void append(const nlohmann::json& value, std::string& out);

/// The same, as a new string.
std::string dump(const nlohmann::json& value);

}  // namespace korvanta::json_text

#endif  // KORVANTA_RUNTIME_JSON_TEXT_H_
