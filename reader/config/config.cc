/*
 * Turns TOML text into a Config. `load` reads the file with a size cap and hands it to `parse`,
 * which checks UTF-8 and has toml++ build the root table. `from_table_with` then walks the root
 * keys: each known key goes through `apply` to a typed reader, and each unknown key is collected.
 * Every reader returns either the value or an error from `Errors` located at the node's source
 * position, and the first error ends the whole read. After a successful load, `secret_settings`
 * decides whether a file others can read gets a warning, while `closest_key` and
 * `ignored_key_line` turn the collected keys into hints.
 */
#include "reader/config/config.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "detect/text.h"
#include "reader/config/config_errors.h"
#include "runtime/files.h"
#include "runtime/read_file.h"
#include "service/url_mask.h"

namespace korvanta {

namespace {

using config::detail::Errors;

// Built-in Telegram application, set by the build (see reader/CMakeLists.txt).
constexpr std::int32_t kBuiltinApiId = KORVANTA_TG_API_ID;
constexpr const char* kBuiltinApiHash = KORVANTA_TG_API_HASH;

// What each kind of key needs, said so that the reader can mend the line.
constexpr const char* kText = "text in double quotes";
constexpr const char* kBool = "true or false, without quotes";
constexpr const char* kCount = "a whole number of 0 or more, without quotes";
constexpr const char* kWhole = "a whole number, without quotes";
constexpr const char* kApiId =
    "the api_id of your Telegram application as my.telegram.org shows it: a "
    "whole number up to 2147483647, without quotes";
constexpr const char* kChatId =
    "a chat id: a plain integer such as -1001234567890, as `korvanta-reader "
    "chats` prints it";
constexpr const char* kChatIds =
    "a list of chat ids such as [-1001234567890, -1009876543210], as "
    "`korvanta-reader chats` prints them";

// Every type error reads "found X, expected Y", where Y is one of the k* phrases above. This lets
// the reader see both what was written and how to write it.
Error invalid_type(const Errors& e, const toml::node& node,
                   std::string_view wanted) {
  return e.at(node.source(), "found " + e.describe(node) + ", expected " +
                                 std::string(wanted));
}

// `value_exact` takes no conversions, so `api_hash = 123` is a type error rather than the text
// "123".
Result<std::string> read_string(const Errors& e, const toml::node& node) {
  if (auto s = node.value_exact<std::string>()) return *s;
  return fail(invalid_type(e, node, kText));
}

Result<bool> read_bool(const Errors& e, const toml::node& node) {
  if (auto b = node.value_exact<bool>()) return *b;
  return fail(invalid_type(e, node, kBool));
}

// Reads a TOML integer and checks it fits `T` (TOML integers are i64).
template <class T>
Result<T> read_int(const Errors& e, const toml::node& node,
                   std::string_view wanted) {
  // TOML integers arrive as int64; a float such as 30.0 or a quoted "30" fails here, not later.
  auto v = node.value_exact<std::int64_t>();
  if (!v) return fail(invalid_type(e, node, wanted));
  const std::int64_t i = *v;
  bool fits;
  // For unsigned T only the sign needs checking, since every non-negative int64 fits a uint64. For
  // example, `refresh_secs = -1` fails with kCount.
  if constexpr (std::is_unsigned_v<T>) {
    fits = i >= 0;
  } else {
    // For signed T both bounds are checked. With T = int32_t, `api_id = 3000000000` is above
    // 2147483647 and is refused with the same message as a wrong type.
    fits = i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
           i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  }
  if (!fits) {
    return fail(invalid_type(e, node, wanted));
  }
  return static_cast<T>(i);
}

// A chat id list must be an array. One bad element fails the whole list, and its error points at
// that element with kChatId rather than at the array.
Result<std::vector<std::int64_t>> read_ids(const Errors& e,
                                           const toml::node& node) {
  const toml::array* arr = node.as_array();
  if (!arr) return fail(invalid_type(e, node, kChatIds));
  std::vector<std::int64_t> ids;
  ids.reserve(arr->size());
  for (const toml::node& item : *arr) {
    auto id = read_int<std::int64_t>(e, item, kChatId);
    if (!id) return fail(id.error());
    ids.push_back(*id);
  }
  return ids;
}

constexpr const char* kModeExpected = "one of `forward`, `signal`, `dry-run`";

// Only the three exact lowercase spellings match, so "Forward" or "dry_run" is refused. The error
// is placed at `at`, which for the table form is the table, not its key.
Result<Mode> mode_from_text(const Errors& e, const toml::node& at,
                            std::string_view text) {
  if (text == "forward") return Mode::Forward;
  if (text == "signal") return Mode::Signal;
  if (text == "dry-run") return Mode::DryRun;
  return fail(e.at(at.source(), "unknown variant `" + std::string(text) +
                                    "`, expected " + kModeExpected));
}

// A mode is a string, or a table with exactly one key naming the variant
// whose value is an empty table.
Result<Mode> read_mode(const Errors& e, const toml::node& node) {
  if (auto s = node.value_exact<std::string>())
    return mode_from_text(e, node, *s);
  // The table form is `mode = { signal = {} }`: one key naming the variant, whose value must
  // itself be an empty table.
  const toml::table* t = node.as_table();
  if (!t) {
    return fail(invalid_type(
        e, node,
        "one of \"forward\", \"signal\", \"dry-run\", in double quotes"));
  }
  if (t->empty()) {
    return fail(
        e.at(node.source(), "wanted exactly 1 element, found 0 elements"));
  }
  if (t->size() > 1) {
    return fail(
        e.at(node.source(), "wanted exactly 1 element, more than 1 element"));
  }
  const auto first = t->begin();
  const toml::node& value = first->second;
  // The variant name is checked before its value. So `{ foo = 1 }` reports the unknown variant,
  // and only a known name with a non-empty or non-table value reports the value.
  auto mode = mode_from_text(e, node, first->first.str());
  if (!mode) return mode;
  const toml::table* unit = value.as_table();
  if (!unit || !unit->empty())
    return fail(
        invalid_type(e, value, "an empty table, as in mode = { signal = {} }"));
  return mode;
}

// Applies one key of the root table. Unknown keys are ignored.
Result<void> apply(Config& c, const Errors& e, std::string_view key,
                   const toml::node& v) {
  // Assigns only on success, so a failing key leaves the field at its default. The caller stops at
  // that error anyway.
  auto set = [](auto& field, auto result) -> Result<void> {
    if (!result) return fail(result.error());
    field = std::move(*result);
    return {};
  };
  // This chain must stay in step with known_keys(). A key listed there but not here reaches the
  // final return, is accepted and sets nothing.
  if (key == "api_id")
    return set(c.api_id, read_int<std::int32_t>(e, v, kApiId));
  if (key == "api_hash") return set(c.api_hash, read_string(e, v));
  if (key == "session_dir") return set(c.session_dir, read_string(e, v));
  if (key == "sources") return set(c.sources, read_ids(e, v));
  if (key == "destination")
    return set(c.destination, read_int<std::int64_t>(e, v, kChatId));
  if (key == "mode") return set(c.mode, read_mode(e, v));
  if (key == "watch") return set(c.watch, read_ids(e, v));
  if (key == "token_list_file")
    return set(c.token_list_file, read_string(e, v));
  if (key == "token_server_url")
    return set(c.token_server_url, read_string(e, v));
  if (key == "refresh_secs")
    return set(c.refresh_secs, read_int<std::uint64_t>(e, v, kCount));
  if (key == "rpc_url") return set(c.rpc_url, read_string(e, v));
  if (key == "log_file") return set(c.log_file, read_string(e, v));
  if (key == "edit_window_secs") {
    return set(c.edit_window_secs, read_int<std::int64_t>(e, v, kWhole));
  }
  if (key == "ambiguity") return set(c.ambiguity, read_string(e, v));
  if (key == "api_url") return set(c.api_url, read_string(e, v));
  if (key == "launch_feed") return set(c.launch_feed, read_bool(e, v));
  if (key == "launch_feed_url")
    return set(c.launch_feed_url, read_string(e, v));
  if (key == "compact_after")
    return set(c.compact_after, read_int<std::uint64_t>(e, v, kCount));
  if (key == "follow_links") return set(c.follow_links, read_bool(e, v));
  if (key == "join_invite_links")
    return set(c.join_invite_links, read_bool(e, v));
  if (key == "burst_per_min")
    return set(c.burst_per_min, read_int<std::uint64_t>(e, v, kCount));
  if (key == "max_tasks_per_token") {
    return set(c.max_tasks_per_token, read_int<std::uint64_t>(e, v, kCount));
  }
  return {};
}

Result<Config> from_table_with(const toml::table& table, const Errors& errors) {
  Config c;
  const auto& known = config::known_keys();
  // The first key that fails to apply ends the read. An unknown key is never passed to `apply`; it
  // is only recorded.
  for (const auto& [key, value] : table) {
    if (std::find(known.begin(), known.end(), key.str()) == known.end()) {
      c.ignored_keys.emplace_back(key.str());
      continue;
    }
    if (auto r = apply(c, errors, key.str(), value); !r) return fail(r.error());
  }
  // toml++ keeps the root table sorted; the file's order reads better.
  std::sort(c.ignored_keys.begin(), c.ignored_keys.end(),
            [&table](const std::string& a, const std::string& b) {
              const auto* na = table.get(a);
              const auto* nb = table.get(b);
              return na->source().begin.line < nb->source().begin.line ||
                     (na->source().begin.line == nb->source().begin.line &&
                      na->source().begin.column < nb->source().begin.column);
            });
  return c;
}

// How much of an unknown key its line shows, in characters: the known keys
// are at most 19, and a longer key is no typo worth reading whole.
constexpr std::size_t kShownKeyChars = 64;

}  // namespace

// DryRun breaks out to the shared return, so a value outside the three enumerators also gives
// "dry-run".
std::string_view mode_value(Mode mode) {
  switch (mode) {
    case Mode::Forward:
      return "forward";
    case Mode::Signal:
      return "signal";
    case Mode::DryRun:
      break;
  }
  return "dry-run";
}

std::string_view mode_name(Mode mode) {
  switch (mode) {
    case Mode::Forward:
      return "Forward";
    case Mode::Signal:
      return "Signal";
    case Mode::DryRun:
      break;
  }
  return "DryRun";
}

namespace config {
const std::vector<std::string_view>& known_keys() {
  // This is a function-local static, built on first call. Its order is the declaration order that
  // closest_key uses to break ties.
  static const std::vector<std::string_view> kKeys = {"api_id",
                                                      "api_hash",
                                                      "session_dir",
                                                      "sources",
                                                      "destination",
                                                      "mode",
                                                      "watch",
                                                      "token_list_file",
                                                      "token_server_url",
                                                      "refresh_secs",
                                                      "rpc_url",
                                                      "log_file",
                                                      "edit_window_secs",
                                                      "ambiguity",
                                                      "api_url",
                                                      "launch_feed",
                                                      "launch_feed_url",
                                                      "compact_after",
                                                      "follow_links",
                                                      "join_invite_links",
                                                      "burst_per_min",
                                                      "max_tasks_per_token"};
  return kKeys;
}

std::optional<std::string_view> closest_key(std::string_view key) {
  std::optional<std::string_view> best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (std::string_view known : known_keys()) {
    // The distance is at least the difference in length: past the known
    // key's own length, no character of it would be left, and working it out
    // for a key of a megabyte would take seconds.
    if (key.size() > 2 * known.size()) continue;
    const std::size_t d = detail::edit_distance(key, known);
    // The strict < keeps the earlier known key when two distances are equal.
    if (d < best_distance) {
      best = known;
      best_distance = d;
    }
  }
  return best;
}

std::string ignored_key_line(std::string_view path, std::string_view key) {
  // The key's first characters, cut at a character's start.
  std::size_t shown = 0;
  // `shown` counts bytes and `chars` counts characters. Stepping by each decoded character's size
  // keeps the cut off the middle of a multi-byte character. An ASCII key of 70 characters stops at
  // shown = 64.
  for (std::size_t chars = 0; shown < key.size() && chars < kShownKeyChars;
       ++chars) {
    shown += text::decode_utf8(key, shown).size;
  }
  // The ellipsis appears only when the key was cut. Escaping comes after the cut, so the shown
  // text can be longer than 64 characters once control characters are escaped.
  std::string line = std::string(path) + ": unknown key `" +
                     text::escape_controls(key.substr(0, shown)) +
                     (shown < key.size() ? "…" : "") + "` is ignored";
  if (const auto closest = closest_key(key)) {
    line += " (the closest known key is `" + std::string(*closest) + "`)";
  }
  return line;
}

std::string default_api() {
  return "https://api.korvanta.trade/terminal/razezud";
}
std::string default_log() { return "data/events.jsonl"; }
std::string default_rpc() { return "https://api.mainnet-beta.solana.com"; }
std::string default_feed_url() { return "wss://pumpportal.fun/api/data"; }
}  // namespace config

// These four defaults come from the config:: functions so that other code can name the same
// values. The remaining defaults sit in the member initialisers of config.h.
Config::Config()
    : rpc_url(config::default_rpc()),
      log_file(config::default_log()),
      api_url(config::default_api()),
      launch_feed_url(config::default_feed_url()) {}

Result<Config> Config::load(const std::string& path) {
  // A configuration is a few hundred bytes: a path that names something
  // huge (or endless, like /dev/zero) is refused, not read into memory.
  auto text = runtime::read_capped(path, runtime::kSmallFileCap);
  // Read failures keep the form "cannot read {path}: {reason}", adding the OS error number only
  // when the error carries one.
  if (!text) {
    std::string why = "cannot read " + path + ": " + text.error().message();
    if (const std::optional<int> code = text.error().os_code()) {
      why += " (os error " + std::to_string(*code) + ")";
    }
    return fail(std::move(why));
  }
  // A parse error is returned as is. The permission check below runs only for a configuration that
  // parsed.
  Result<Config> config = parse(*text, path);
  if (!config) return config;
  // Most files hold no secret at all; one that does is named by its
  // settings, so the user knows what others could read.
  if (const std::vector<std::string> secrets = config->secret_settings();
      !secrets.empty()) {
    // For example, secrets {"api_hash", "rpc_url"} give "it holds secrets: api_hash, rpc_url". The
    // warning's own result is discarded, so a failed check never fails the load.
    std::string what =
        secrets.size() == 1 ? "it holds a secret: " : "it holds secrets: ";
    for (std::size_t i = 0; i < secrets.size(); ++i)
      what += (i ? ", " : "") + secrets[i];
    (void)files::warn_if_readable_by_others(path, what);
  }
  return config;
}

std::vector<std::string> Config::secret_settings() const {
  // An address holds a secret exactly when its text shows something masked
  // (user info, a key in the path or the query, a fragment).
  std::vector<std::string> out;
  // An api_hash that is set but empty is not counted, matching telegram_app, which ignores an
  // empty hash.
  if (api_hash && !api_hash->empty()) out.push_back("api_hash");
  if (token_server_url && net::carries_secret(*token_server_url))
    out.push_back("token_server_url");
  if (net::carries_secret(rpc_url)) out.push_back("rpc_url");
  if (net::carries_secret(api_url)) out.push_back("api_url");
  if (net::carries_secret(launch_feed_url)) out.push_back("launch_feed_url");
  return out;
}

Result<Config> Config::parse(std::string_view text, const std::string& path) {
  // Checking UTF-8 before toml++ gives invalid bytes the same "cannot read" form as an unreadable
  // file, instead of a TOML error at some position.
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return fail("cannot read " + path + ": stream did not contain valid UTF-8");
  }
  // `Errors` is built over the whole text so that any location, including one from a parse error,
  // can be shown with its line.
  const Errors errors(text);
  try {
    toml::table table = toml::parse(text, path);
    return from_table_with(table, errors);
  } catch (const toml::parse_error& err) {
    // toml++ reports syntax errors by throwing, and this converts them to a located `fail` so
    // callers only ever see a Result.
    return fail(errors.at(err.source(), err.description()));
  }
}

Result<Config> Config::from_table(const toml::table& table) {
  // An in-memory table has no source text, so `Errors` is built over an empty view instead of a
  // document's lines.
  return from_table_with(table, Errors(std::string_view()));
}

std::pair<std::int32_t, std::string> Config::telegram_app() const {
  // For example, `api_id = 12345` with no api_hash falls back to the built-in pair, dropping the
  // configured id rather than pairing it with the built-in hash.
  if (api_id && *api_id != 0 && api_hash && !api_hash->empty()) {
    return {*api_id, *api_hash};
  }
  return {kBuiltinApiId, kBuiltinApiHash};
}

}  // namespace korvanta
