#include "reader/config/config.h"

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "detect/text.h"
#include "runtime/files.h"
#include "runtime/read_file.h"
#include "service/url_mask.h"

namespace korvanta {

namespace {

// Built-in Telegram application, set by the build (see reader/CMakeLists.txt).
constexpr std::int32_t kBuiltinApiId = KORVANTA_TG_API_ID;
constexpr const char* kBuiltinApiHash = KORVANTA_TG_API_HASH;

// The keys whose values are addresses: a provider's key rides in the query
// and a password in the user info, so a quoted line shows them masked even
// when the value is not written as a URL.
bool holds_address(std::string_view key) {
  return key == "rpc_url" || key == "token_server_url" || key == "api_url" ||
         key == "launch_feed_url";
}

// One piece of a line replaced by its masked form.
struct Masked {
  std::size_t begin;  // byte offset in the line as written
  std::size_t old_size;
  std::string text;
};

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ',' ||
         c == '[' || c == ']' || c == '{' || c == '}';
}

// The pieces of `line` to mask: every word that holds "://", and, on a line
// that sets an address, every word of its value. A word ends at white
// space, a quote or TOML punctuation other than "=" (a query holds it), so
// this works on lines that are no valid TOML too.
std::vector<Masked> secrets_of(std::string_view line) {
  std::size_t value_from = std::string_view::npos;
  if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
    std::string_view key = line.substr(0, eq);
    while (!key.empty() && (key.front() == ' ' || key.front() == '\t'))
      key.remove_prefix(1);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t'))
      key.remove_suffix(1);
    if (key.size() >= 2 && (key.front() == '"' || key.front() == '\'') &&
        key.back() == key.front()) {
      key = key.substr(1, key.size() - 2);
    }
    if (holds_address(key)) value_from = eq + 1;
  }
  std::vector<Masked> out;
  for (std::size_t i = 0; i < line.size();) {
    if (ends_word(line[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && !ends_word(line[end])) ++end;
    const std::string_view word = line.substr(i, end - i);
    if (word.find("://") != std::string_view::npos ||
        (value_from != std::string_view::npos && end > value_from)) {
      std::string masked = net::masked_url(word);
      if (masked != word) out.push_back({i, word.size(), std::move(masked)});
    }
    i = end;
  }
  return out;
}

std::string apply_masks(std::string_view line,
                        const std::vector<Masked>& masks) {
  std::string out;
  std::size_t at = 0;
  for (const Masked& m : masks) {
    out += line.substr(at, m.begin - at);
    out += m.text;
    at = m.begin + m.old_size;
  }
  out += line.substr(at);
  return out;
}

// Where byte offset `pos` of the line as written lands in the masked line:
// inside a masked piece, at its start (`at_end` false) or its end.
std::size_t masked_offset(const std::vector<Masked>& masks, std::size_t pos,
                          bool at_end) {
  std::size_t shift = 0;
  for (const Masked& m : masks) {
    if (pos <= m.begin) break;
    if (pos < m.begin + m.old_size) {
      return at_end ? m.begin + shift + m.text.size() : m.begin + shift;
    }
    shift += m.text.size();
    shift -= m.old_size;
  }
  return pos + shift;
}

std::string masked_text(std::string_view text) {
  return apply_masks(text, secrets_of(text));
}

// What a node holds, as someone editing the file would say it; a text is
// quoted with any address in it masked.
std::string describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "the text \"" +
             masked_text(std::string(*node.value<std::string_view>())) + "\"";
    case toml::node_type::integer:
      return "the number " + std::to_string(*node.value<std::int64_t>());
    case toml::node_type::floating_point: {
      std::ostringstream s;
      s << "the number " << *node.value<double>();
      return s.str();
    }
    case toml::node_type::boolean:
      return *node.value<bool>() ? "true" : "false";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

// Builds error texts that name the line and column and show the line, in the
// same shape for syntax errors and for values of the wrong type.
class Errors {
 public:
  explicit Errors(std::string_view doc) : doc_(doc) {}

  Error at(const toml::source_region& where, std::string_view reason) const {
    std::string out;
    if (where.begin.line == 0) {
      // Tables built in memory carry no position.
      return Error(std::string(reason));
    }
    const auto line_no = where.begin.line;
    const auto column = where.begin.column == 0 ? 1 : where.begin.column;
    out += "TOML parse error at line " + std::to_string(line_no) + ", column " +
           std::to_string(column) + "\n";
    if (auto line = line_text(line_no)) {
      const std::string num = std::to_string(line_no);
      const std::string pad(num.size(), ' ');
      std::size_t width = 1;
      if (where.end.line == where.begin.line && where.end.column > column) {
        width = where.end.column - column;
      }
      // The line may set an address with its key in it: it is shown
      // masked, and the marks under it moved to match.
      const std::vector<Masked> masks = secrets_of(*line);
      const std::size_t from = masked_offset(masks, column - 1, false);
      const std::size_t to =
          std::max(from + 1, masked_offset(masks, column - 1 + width, true));
      out += pad + " |\n";
      out += num + " | " + apply_masks(*line, masks) + "\n";
      out += pad + " | " + std::string(from, ' ') +
             std::string(to - from, '^') + "\n";
    }
    out += reason;
    return Error(std::move(out));
  }

 private:
  std::optional<std::string_view> line_text(std::size_t line_no) const {
    if (doc_.empty()) return std::nullopt;
    std::size_t start = 0;
    for (std::size_t n = 1; n < line_no; ++n) {
      start = doc_.find('\n', start);
      if (start == std::string_view::npos) return std::nullopt;
      ++start;
    }
    std::size_t end = doc_.find('\n', start);
    std::string_view line =
        doc_.substr(start, end == std::string_view::npos ? end : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  }

  std::string_view doc_;
};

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

Error invalid_type(const Errors& e, const toml::node& node,
                   std::string_view wanted) {
  return e.at(node.source(),
              "found " + describe(node) + ", expected " + std::string(wanted));
}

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
  auto v = node.value_exact<std::int64_t>();
  if (!v) return fail(invalid_type(e, node, wanted));
  const std::int64_t i = *v;
  bool fits;
  if constexpr (std::is_unsigned_v<T>) {
    fits = i >= 0;
  } else {
    fits = i >= static_cast<std::int64_t>(std::numeric_limits<T>::min()) &&
           i <= static_cast<std::int64_t>(std::numeric_limits<T>::max());
  }
  if (!fits) {
    return fail(invalid_type(e, node, wanted));
  }
  return static_cast<T>(i);
}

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
  auto set = [](auto& field, auto result) -> Result<void> {
    if (!result) return fail(result.error());
    field = std::move(*result);
    return {};
  };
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

// Optimal string alignment distance: a swapped pair of neighbours ("soruces")
// counts as one typo, as people make them. Three rows of the table are
// enough (a swap looks two rows back), so memory grows with `b` alone.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> back2(b.size() + 1), back(b.size() + 1),
      row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) back[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({back[j] + 1, row[j - 1] + 1, back[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], back2[j - 2] + 1);
    }
    std::swap(back2, back);
    std::swap(back, row);
  }
  return back[b.size()];
}

// How much of an unknown key its line shows, in characters: the known keys
// are at most 19, and a longer key is no typo worth reading whole.
constexpr std::size_t kShownKeyChars = 64;

}  // namespace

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
    const std::size_t d = edit_distance(key, known);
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
  for (std::size_t chars = 0; shown < key.size() && chars < kShownKeyChars;
       ++chars) {
    shown += text::decode_utf8(key, shown).size;
  }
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

Config::Config()
    : rpc_url(config::default_rpc()),
      log_file(config::default_log()),
      api_url(config::default_api()),
      launch_feed_url(config::default_feed_url()) {}

Result<Config> Config::load(const std::string& path) {
  // A configuration is a few hundred bytes: a path that names something
  // huge (or endless, like /dev/zero) is refused, not read into memory.
  auto text = runtime::read_capped(path, runtime::kSmallFileCap);
  if (!text) {
    std::string why = "cannot read " + path + ": " + text.error().message();
    if (const std::optional<int> code = text.error().os_code()) {
      why += " (os error " + std::to_string(*code) + ")";
    }
    return fail(std::move(why));
  }
  Result<Config> config = parse(*text, path);
  if (!config) return config;
  // Most files hold no secret at all; one that does is named by its
  // settings, so the user knows what others could read.
  if (const std::vector<std::string> secrets = config->secret_settings();
      !secrets.empty()) {
    std::string what =
        secrets.size() == 1 ? "it holds a secret: " : "it holds secrets: ";
    for (std::size_t i = 0; i < secrets.size(); ++i)
      what += (i ? ", " : "") + secrets[i];
    (void)files::warn_if_readable_by_others(path, what);
  }
  return config;
}

namespace {
// An address that carries a credential: a password before the host, or a
// query (where RPC and feed providers put their API keys).
bool carries_credential(std::string_view address) {
  const auto url = boost::urls::parse_uri_reference(address);
  if (!url) return false;
  return url->has_password() || url->has_query();
}
}  // namespace

std::vector<std::string> Config::secret_settings() const {
  std::vector<std::string> out;
  if (api_hash && !api_hash->empty()) out.push_back("api_hash");
  if (token_server_url && carries_credential(*token_server_url))
    out.push_back("token_server_url");
  if (carries_credential(rpc_url)) out.push_back("rpc_url");
  if (carries_credential(api_url)) out.push_back("api_url");
  if (carries_credential(launch_feed_url)) out.push_back("launch_feed_url");
  return out;
}

Result<Config> Config::parse(std::string_view text, const std::string& path) {
  if (!simdjson::validate_utf8(text.data(), text.size())) {
    return fail("cannot read " + path + ": stream did not contain valid UTF-8");
  }
  const Errors errors(text);
  try {
    toml::table table = toml::parse(text, path);
    return from_table_with(table, errors);
  } catch (const toml::parse_error& err) {
    return fail(errors.at(err.source(), err.description()));
  }
}

Result<Config> Config::from_table(const toml::table& table) {
  return from_table_with(table, Errors(std::string_view()));
}

std::pair<std::int32_t, std::string> Config::telegram_app() const {
  if (api_id && *api_id != 0 && api_hash && !api_hash->empty()) {
    return {*api_id, *api_hash};
  }
  return {kBuiltinApiId, kBuiltinApiHash};
}

}  // namespace korvanta
