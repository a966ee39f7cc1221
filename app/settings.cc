/*
 * Writes and reads the user's settings file. `settings_json` builds the text by hand in a fixed
 * key order. `parse_settings` turns text back into a `Settings`, or gives nothing for any fault.
 * `load_settings` reads the file and falls back to defaults. `write_settings` hands the text to
 * `files::replace_file`. The text `settings_json` produces holds every key with the type
 * `parse_settings` expects, so a save followed by a load gives back an equal `Settings`.
 */
#include "app/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "app/files.h"
#include "detect/text.h"
#include "runtime/files.h"

namespace korvanta::app {

namespace {

constexpr char kFileName[] = "settings.json";

// Spelled as the JSON literals, so each flag line is a bare `true` or `false`.
const char* flag(bool b) { return b ? "true" : "false"; }

// An absent key leaves `out` at its default and still succeeds; a present non-boolean, including
// null, fails the whole parse.
bool read_flag(const nlohmann::json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

}  // namespace

// Built by concatenation so the layout is fixed: empty sources stay on one line as "[]", while {5,
// 7} gives "[\n    5,\n    7\n  ]".
std::string settings_json(const Settings& s) {
  std::string out = "{\n  \"sources\": [";
  if (s.sources.empty()) {
    out += "],\n";
  } else {
    out += "\n";
    for (std::size_t i = 0; i < s.sources.size(); ++i) {
      out += "    " + std::to_string(s.sources[i]);
      // Only the last id goes without a comma; for size 2, i = 0 gets ",\n" and i = 1 gets "\n".
      out += i + 1 < s.sources.size() ? ",\n" : "\n";
    }
    out += "  ],\n";
  }
  out += std::string("  \"running\": ") + flag(s.running) + ",\n";
  out += std::string("  \"notifications\": ") + flag(s.notifications) + ",\n";
  out += std::string("  \"welcomed\": ") + flag(s.welcomed) + ",\n";
  out += std::string("  \"show_in_dock\": ") + flag(s.show_in_dock) + ",\n";
  out += std::string("  \"close_note_shown\": ") + flag(s.close_note_shown) +
         ",\n";
  // The last key closes the object with no trailing line end.
  out += std::string("  \"paused\": ") + flag(s.paused) + "\n}";
  return out;
}

std::optional<Settings> parse_settings(std::string_view text) {
  // nlohmann keeps the last of two equal keys; a repeated key must make the
  // whole file unusable, so keys are watched while parsing.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  auto watch = [&](int /*depth*/, nlohmann::json::parse_event_t event,
                   nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    // Each object gets its own key set, so {"a": {"a": 1}} is not a repeat while {"a": 1, "a": 2}
    // is.
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    if (event == E::key && !seen.empty() &&
        !seen.back().insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    // The callback only observes; returning true keeps every value.
    return true;
  };
  // With exceptions off, malformed or trailing text yields a discarded value, which fails the
  // object test below.
  nlohmann::json doc =
      nlohmann::json::parse(text.begin(), text.end(), watch, false);
  if (repeated || !doc.is_object()) return std::nullopt;

  Settings s;
  if (auto it = doc.find("sources"); it != doc.end()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      // nlohmann stores non-negative literals as unsigned, so this branch takes negatives. The
      // next branch admits unsigned values up to the int64 maximum; 9223372036854775808 and
      // anything non-integer fall to the refusal.
      if (v.is_number_integer() && !v.is_number_unsigned()) {
        s.sources.push_back(v.get<std::int64_t>());
      } else if (v.is_number_unsigned() &&
                 v.get<std::uint64_t>() <=
                     static_cast<std::uint64_t>(
                         std::numeric_limits<std::int64_t>::max())) {
        s.sources.push_back(static_cast<std::int64_t>(v.get<std::uint64_t>()));
      } else {
        return std::nullopt;
      }
    }
  }
  // Stops at the first flag with a wrong type; flags already read are discarded with `s`.
  if (!read_flag(doc, "running", s.running) ||
      !read_flag(doc, "notifications", s.notifications) ||
      !read_flag(doc, "welcomed", s.welcomed) ||
      !read_flag(doc, "show_in_dock", s.show_in_dock) ||
      !read_flag(doc, "close_note_shown", s.close_note_shown) ||
      !read_flag(doc, "paused", s.paused)) {
    return std::nullopt;
  }
  return s;
}

Settings load_settings(const std::filesystem::path& dir) {
  auto text = read_file(dir / kFileName);
  // Missing, unreadable or non-UTF-8 files all give defaults, and nothing is written back.
  if (!text || !text::is_valid_utf8(*text)) return Settings{};
  return parse_settings(*text).value_or(Settings{});
}

Result<void> write_settings(const std::filesystem::path& dir,
                            const Settings& settings) {
  return files::replace_file(dir / kFileName, settings_json(settings), 0600);
}

}  // namespace korvanta::app
