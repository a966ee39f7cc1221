#ifndef KORVANTA_READER_CLI_POST_TESTS_H_
#define KORVANTA_READER_CLI_POST_TESTS_H_

// End-to-end test tools. `post_tests` posts one message per detection trick
// into a test group through a Telegram bot and writes the expected outcome
// of each case to cases.json beside the event log; after the reader has run
// on that group, `report` reads cases.json and the event log and prints, per
// case, whether and how fast the address reached the reader's destination
// ("Korvanta new") and a comparison chat ("Rowe").

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "detect/tokens.h"
#include "reader/config/config.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::bench {

/// One test case: what the reader should do with one address.
struct Case {
  std::string id;
  /// A short description.
  std::string what;
  /// The address the case is about; empty for the case without address.
  std::string ca;
  /// Whether the address should be forwarded.
  bool expect_forward = false;

  friend bool operator==(const Case&, const Case&) = default;
};

/// One test message: its HTML text and, optionally, the link of one inline
/// button.
struct Post {
  std::string text;
  std::optional<std::string> button_url;

  friend bool operator==(const Post&, const Post&) = default;
};

/// A case with the messages that pose it (none for a case whose address is
/// posted by another case).
struct PlannedCase {
  Case c;
  std::vector<Post> posts;
};

/// The Bot API endpoint the posts go to.
inline constexpr std::string_view kBotApiBase = "https://api.telegram.org";
/// Overrides kBotApiBase; for tests that run a Bot API stand-in.
inline constexpr const char* kBotApiBaseEnv = "KORVANTA_BOT_API_BASE_FOR_TESTS";
/// Milliseconds to wait after each post (the wait between cases is twice
/// this); for tests, which cannot wait for minutes.
inline constexpr const char* kWaitEnv = "KORVANTA_BENCH_WAIT_MS_FOR_TESTS";
/// The launchpad whose coin pages the link and button cases point at.
inline constexpr std::string_view kLaunchpadCoinPage = "https://pump.fun/coin/";

/// Builds a `Case`.
Case make_case(std::string id, std::string what, std::string ca,
               bool expect_forward);

/// Cuts `text` into consecutive pieces of `n` bytes (the last may be
/// shorter), decodes each leniently as UTF-8 (a broken byte becomes U+FFFD)
/// and joins them with single blanks. An empty text gives the empty text.
/// Requires n > 0.
std::string spaced(std::string_view text, std::size_t n);

/// The test cases and their posts, in table order, from a token list: the
/// test tokens are its last 14 tokens, the last one first. Fails with "token
/// list too short ({n}), need 14 tokens".
Result<std::vector<PlannedCase>> plan(const std::vector<tokens::Token>& tokens);

/// The sendMessage body of one post to `chat_id`.
nlohmann::json send_message_body(std::int64_t chat_id, const Post& post);

/// Where cases.json lies: `log_file` with its file name replaced.
std::string cases_path(const std::string& log_file);

/// cases.json's text: a pretty-printed array (two-blank indent) of objects
/// with the keys id, what, ca, expect_forward in this order.
std::string cases_json(const std::vector<Case>& cases);

/// Reads cases.json's text; each element needs the four keys with their
/// types, other keys are ignored.
Result<std::vector<Case>> parse_cases(std::string_view text);

/// How `post_tests` reaches the Bot API and how long it waits.
struct PostSettings {
  std::string api_base = std::string(kBotApiBase);
  std::chrono::milliseconds post_wait{5'000};
  std::chrono::milliseconds case_wait{10'000};

  /// The defaults, changed by kBotApiBaseEnv and kWaitEnv when set.
  static PostSettings from_environment();
};

/// The command `post-tests`: reads BOT_TOKEN from the environment and the
/// configured token list, makes the folder of cases.json (owner-only, see
/// files::make_private_dirs) and checks it can be written, posts every
/// case's messages in table order to `chat_id`, printing "posted {id}
/// {what}" after each case, then writes cases.json and prints "cases
/// written to {path}". Any failure ends it, and one about the folder ends
/// it before the first post, naming the path; cases.json is written only
/// after every post went through. The bot token never appears in an error
/// text.
runtime::Task<Result<void>> post_tests(const Config& config,
                                       std::int64_t chat_id, std::ostream& out);
runtime::Task<Result<void>> post_tests(const Config& config,
                                       std::int64_t chat_id, std::ostream& out,
                                       PostSettings settings);

/// The report's text for `cases` and the event log's text: the table, the
/// correctness line and the times line. Pure.
std::string report_text(const std::vector<Case>& cases,
                        std::string_view event_log,
                        std::int64_t comparison_chat);

/// The command `report`: reads cases.json beside `log_file` and the event
/// log, and prints `report_text` to `out`.
Result<void> report(const std::string& log_file, std::int64_t comparison_chat,
                    std::ostream& out);

}  // namespace korvanta::bench

#endif  // KORVANTA_READER_CLI_POST_TESTS_H_
