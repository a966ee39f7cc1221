#ifndef KORVANTA_RUNTIME_JSON_TEXT_H_
#define KORVANTA_RUNTIME_JSON_TEXT_H_

// Compact JSON text of a value, as nlohmann's dump(-1, ' ', false,
// error_handler_t::replace) writes it, byte for byte, in a fraction of its
// time. The event log, the canonical hash of a message and every TDLib
// request are written this way, several times for each message read.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvanta::json_text {

/// Appends the value's compact text to `out`: keys in the object's order
/// (sorted, for nlohmann's default object), non-ASCII text kept as UTF-8,
/// control characters, quotes and backslashes escaped as nlohmann escapes
/// them, and bytes that are not UTF-8 replaced by U+FFFD as its `replace`
/// handler does.
void append(const nlohmann::json& value, std::string& out);

/// The same, as a new string.
std::string dump(const nlohmann::json& value);

/// Appends one text as a quoted JSON string, as append() writes a string
/// value (bytes that are not UTF-8 replaced by U+FFFD).
void append_string(std::string_view s, std::string& out);

/// Writes one object's text member by member, without building a value:
/// the lines written for every message cost several times more as trees.
/// The caller gives the keys in byte order, the order of nlohmann's
/// objects, so that the text is the one append() writes for the same object.
class ObjectText {
 public:
  /// Writes the opening brace.
  explicit ObjectText(std::string& out);
  ObjectText& str(std::string_view key, std::string_view value);
  ObjectText& i64(std::string_view key, std::int64_t value);
  ObjectText& u64(std::string_view key, std::uint64_t value);
  /// nlohmann's shortest form (2.0, 152.417); not finite: null.
  ObjectText& f64(std::string_view key, double value);
  ObjectText& boolean(std::string_view key, bool value);
  ObjectText& null(std::string_view key);
  ObjectText& opt_str(std::string_view key,
                      const std::optional<std::string>& value);
  ObjectText& json(std::string_view key, const nlohmann::json& value);
  /// A value whose JSON text the caller already wrote.
  ObjectText& raw(std::string_view key, std::string_view text);
  /// Writes the key; the caller then appends the value to out().
  std::string& key(std::string_view key);
  /// Writes the closing brace.
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace korvanta::json_text

#endif  // KORVANTA_RUNTIME_JSON_TEXT_H_
