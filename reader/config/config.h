#ifndef KORVANTA_READER_CONFIG_CONFIG_H_
#define KORVANTA_READER_CONFIG_CONFIG_H_

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace korvanta {

/// How the reading loop passes calls on.
enum class Mode { Forward, Signal, DryRun };

/// The TOML value of a mode ("forward", "signal", "dry-run").
std::string_view mode_value(Mode mode);
/// The name of a mode in log lines ("Forward", "Signal", "DryRun").
std::string_view mode_name(Mode mode);

/// The reader's configuration. Built once, before any other work of a
/// command, and never changed afterwards. Paths are kept as written
/// (relative to the working directory, nothing expanded).
struct Config {
  std::optional<std::int32_t> api_id;
  std::optional<std::string> api_hash;
  std::string session_dir = "tdlib-session";
  std::vector<std::int64_t> sources;
  std::optional<std::int64_t> destination;
  Mode mode = Mode::DryRun;
  std::vector<std::int64_t> watch;
  std::optional<std::string> token_list_file;
  std::optional<std::string> token_server_url;
  std::uint64_t refresh_secs = 30;
  std::string rpc_url;
  std::string log_file;
  std::int64_t edit_window_secs = 30;
  std::optional<std::string> ambiguity;
  std::string api_url;
  bool launch_feed = false;
  std::string launch_feed_url;
  std::uint64_t compact_after = 2000;
  bool follow_links = true;
  bool join_invite_links = false;
  std::uint64_t burst_per_min = 5;
  std::uint64_t max_tasks_per_token = 3;

  /// Root keys that were ignored because no field above has their name, in
  /// the order of the file. Not a setting: kept so the command line can say
  /// once that a key (likely mistyped) did nothing.
  std::vector<std::string> ignored_keys;

  /// A configuration with every default.
  Config();

  /// Reads the TOML file at `path`. Errors: "cannot read {path}: {reason}"
  /// when the file cannot be read or is not UTF-8; otherwise a TOML error
  /// that names the line and column, shows the line and gives the reason.
  /// The line shows no secret: addresses masked, and the value of a
  /// secret's line as *** with its key named (see config_errors.h).
  static Result<Config> load(const std::string& path);

  /// The settings that hold a secret, in declaration order: `api_hash` when
  /// set, and each address setting with a part that net::masked_url hides
  /// (user info, a key in the path or the query, a fragment). `load` warns
  /// about a file others can read only when this is not empty.
  std::vector<std::string> secret_settings() const;

  /// Reads TOML `text` as `load` reads a file's contents, with the same
  /// errors; `path` is the name those errors give.
  static Result<Config> parse(std::string_view text, const std::string& path);

  /// Reads a configuration from an in-memory TOML table with the same keys,
  /// types and defaults as the file. Keys it does not know are ignored.
  static Result<Config> from_table(const toml::table& table);

  /// The Telegram application to give TDLib: the configured `api_id` and
  /// `api_hash` when both are set (id not 0, hash not empty), else the
  /// built-in pair of the build. The two are never mixed.
  std::pair<std::int32_t, std::string> telegram_app() const;
};

namespace config {
/// The keys of the configuration file, in declaration order.
const std::vector<std::string_view>& known_keys();
/// The known key nearest to `key` by edit distance (insertions, deletions,
/// substitutions and swaps of neighbours, byte-wise); the earlier key on a
/// tie. Known keys less than half as long as `key` are not considered (it
/// would take more edits than they have characters); none when that leaves
/// none, as for a key more than twice as long as every known key.
std::optional<std::string_view> closest_key(std::string_view key);
/// The line that says an ignored key did nothing, without line feed:
/// "{path}: unknown key `{key}` is ignored (the closest known key is
/// `{closest}`)", without the part in brackets when there is no closest
/// key. The key is outside text on its way to a terminal: its control
/// characters are escaped (text::escape_controls), and a key of more than
/// 64 characters shows its first 64 and an ellipsis.
std::string ignored_key_line(std::string_view path, std::string_view key);
/// Default of `api_url`.
std::string default_api();
/// Default of `log_file`.
std::string default_log();
/// Default of `rpc_url`.
std::string default_rpc();
/// Default of `launch_feed_url`.
std::string default_feed_url();
}  // namespace config

}  // namespace korvanta

#endif  // KORVANTA_READER_CONFIG_CONFIG_H_
