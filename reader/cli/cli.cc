#include "reader/cli/cli.h"

#include <array>
#include <charconv>
#include <functional>
#include <iostream>
#include <optional>

#include "detect/text.h"
#include "reader/cli/cmd_feed.h"
#include "reader/cli/cmd_run.h"
#include "reader/cli/cmd_service.h"
#include "reader/cli/post_tests.h"
#include "reader/cli/version.h"
#include "reader/tg/connection_wait.h"
#include "reader/tg/session_lock.h"

namespace korvanta::cli {

namespace {

constexpr std::array<std::string_view, 9> kCommands = {
    "login",     "chats",      "run",   "pair", "unpair", "send-test-signal",
    "feed-test", "post-tests", "report"};

bool is_command(std::string_view word) {
  for (auto c : kCommands) {
    if (c == word) return true;
  }
  return false;
}

std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

tg::Object chat_list_main() { return {{"@type", "chatListMain"}}; }

// Runs `steps` on a new TDLib session, then closes it and waits for TDLib to
// report the closed state whatever the outcome: a process that ends while
// TDLib is still closing can crash inside it.
runtime::Task<Result<void>> with_session(
    std::function<runtime::Task<Result<void>>(tg::Session&)> steps) {
  Result<tg::Session> session = tg::start();
  if (!session) co_return fail(session.error());
  Result<void> result = co_await steps(*session);
  co_await tg::close_and_wait(*session->client);
  co_return result;
}

}  // namespace

std::string usage_line() {
  std::string out = "usage: korvanta-reader <";
  for (std::size_t i = 0; i < kCommands.size(); ++i) {
    if (i) out += '|';
    out += kCommands[i];
  }
  out += "> [config.toml] [...]";
  return out;
}

std::string version_line() {
  return "korvanta-reader " + std::string(kVersion);
}

std::optional<std::int64_t> parse_chat_id(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    // "+-5" is not a number.
    if (text.starts_with('-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::string chat_kind(const tg::Object& type) {
  const std::string_view t = tg::type_of(type);
  if (t == "chatTypePrivate") return "private";
  if (t == "chatTypeBasicGroup") return "group";
  if (t == "chatTypeSupergroup")
    return type.value("is_channel", false) ? "channel" : "group";
  if (t == "chatTypeSecret") return "secret";
  return "unknown";
}

std::string chat_line(std::string_view id, std::string_view kind,
                      std::string_view title) {
  return pad(id, 22) + " " + pad(kind, 10) + " " + text::escape_controls(title);
}

std::string logged_in_line(std::string_view first, std::string_view last,
                           std::string_view session_dir) {
  // Either name may be missing (Telegram needs only the first, and an
  // account may have neither); the blank between them goes with them.
  std::string name = std::string(first) + ' ' + std::string(last);
  name = std::string(text::trim_ascii_space(name));
  // The names are the account's own, but written by whoever can edit them.
  std::string line = name.empty()
                         ? std::string("Logged in")
                         : "Logged in as " + text::escape_controls(name);
  return line + ". Session saved in " + std::string(session_dir);
}

runtime::Task<Result<void>> login_steps(tg::Td& td, const Config& config,
                                        runtime::Receiver<tg::Object>& updates,
                                        tg::Prompter& prompter,
                                        std::ostream& out,
                                        tg::ConnectionWait* connection) {
  if (auto r =
          co_await tg::authorize(td, config, updates, &prompter, connection);
      !r)
    co_return r;
  tg::Object get_me = {{"@type", "getMe"}};
  Result<tg::Object> me = co_await tg::request(td, std::move(get_me));
  if (!me) co_return fail(me.error());
  out << logged_in_line(me->value("first_name", ""), me->value("last_name", ""),
                        config.session_dir)
      << '\n'
      << std::flush;
  co_return Result<void>();
}

runtime::Task<Result<void>> chats_steps(tg::Td& td, const Config& config,
                                        runtime::Receiver<tg::Object>& updates,
                                        std::ostream& out) {
  if (auto r = co_await tg::authorize(td, config, updates, nullptr); !r)
    co_return r;
  // TDLib answers loadChats with an error once every chat is loaded.
  // (Requests are built outside co_await: GCC 12 miscompiles braced
  // initialiser lists inside it.)
  const tg::Object load_chats = {
      {"@type", "loadChats"}, {"chat_list", chat_list_main()}, {"limit", 200}};
  for (;;) {
    tg::TdResult loaded = co_await td.call(load_chats);
    if (!loaded) break;
  }
  tg::Object get_chats = {
      {"@type", "getChats"}, {"chat_list", chat_list_main()}, {"limit", 1000}};
  Result<tg::Object> chats = co_await tg::request(td, std::move(get_chats));
  if (!chats) co_return fail(chats.error());

  out << chat_line("CHAT ID", "TYPE", "TITLE") << '\n';
  const tg::Object ids = chats->value("chat_ids", tg::Object::array());
  for (const tg::Object& id : ids) {
    if (!id.is_number_integer()) continue;
    tg::Object get_chat = {{"@type", "getChat"}, {"chat_id", id}};
    tg::TdResult chat = co_await td.call(std::move(get_chat));
    if (!chat) continue;  // a chat that cannot be read is left out
    out << chat_line(std::to_string(id.get<std::int64_t>()),
                     chat_kind(chat->value("type", tg::Object())),
                     chat->value("title", ""))
        << '\n';
  }
  out << std::flush;
  co_return Result<void>();
}

runtime::Task<Result<void>> cli(std::vector<std::string> args,
                                std::ostream& out) {
  const std::string command = args.size() > 1 ? args[1] : "help";
  const std::string config_path = args.size() > 2 ? args[2] : "config.toml";
  auto arg = [&args](std::size_t i) -> std::optional<std::string> {
    if (args.size() > i) return args[i];
    return std::nullopt;
  };

  if (command == "--version") {
    out << version_line() << '\n' << std::flush;
    co_return Result<void>();
  }
  if (!is_command(command)) {
    out << usage_line() << '\n' << std::flush;
    co_return Result<void>();
  }

  // Argument checks that need no configuration come first.
  if (command == "pair" && !arg(3)) {
    co_return fail("usage: korvanta-reader pair config.toml <code>");
  }
  if (command == "post-tests" || command == "report") {
    if (!arg(3) || !parse_chat_id(*arg(3))) co_return fail("chat id missing");
  }

  Result<Config> loaded = Config::load(config_path);
  if (!loaded) co_return fail(loaded.error());
  const Config config = std::move(*loaded);
  // Ignored as the file format promises, but a mistyped key would otherwise
  // leave its setting at the default without a word.
  for (const std::string& key : config.ignored_keys) {
    error_line(config::ignored_key_line(config_path, key));
  }
  // The commands that open the Telegram session; a folder they make is
  // private already, one made by hand or an older build may not be.
  if (command == "login" || command == "chats" || command == "run") {
    (void)tg::session_open_to_others(config.session_dir);
  }

  // (Arguments of co_await calls are named locals: GCC 12 mishandles
  // temporaries inside co_await expressions.)
  if (command == "login") {
    tg::Stdin terminal;
    std::optional<tg::ConnectionWait> connection;
    std::function<runtime::Task<Result<void>>(tg::Session&)> steps =
        [&](tg::Session& s) {
          // Subscribed before the first request: TDLib reports nothing
          // until then.
          connection.emplace(s.client->connection_states(), std::cerr,
                             tg::connect_wait_from_environment());
          return login_steps(*s.client, config, s.updates, terminal, out,
                             &*connection);
        };
    co_return co_await with_session(std::move(steps));
  }
  if (command == "chats") {
    std::function<runtime::Task<Result<void>>(tg::Session&)> steps =
        [&](tg::Session& s) {
          return chats_steps(*s.client, config, s.updates, out);
        };
    co_return co_await with_session(std::move(steps));
  }
  if (command == "run") co_return co_await run_command(config, out);
  if (command == "pair") {
    std::string session_dir = config.session_dir;
    std::string api_url = config.api_url;
    std::string code = *arg(3);
    co_return co_await pair_command(std::move(session_dir), std::move(api_url),
                                    std::move(code), out);
  }
  if (command == "unpair") co_return unpair_command(config.session_dir, out);
  if (command == "send-test-signal") {
    std::string session_dir = config.session_dir;
    std::optional<std::string> chat = arg(3);
    std::optional<std::string> mint = arg(4);
    co_return co_await send_test_signal_command(
        std::move(session_dir), std::move(chat), std::move(mint), out);
  }
  if (command == "feed-test") {
    std::string url = config.launch_feed_url;
    std::optional<std::string> seconds = arg(3);
    co_return co_await feed_test_command(std::move(url), std::move(seconds),
                                         out);
  }
  // Checked before the configuration was read.
  const std::int64_t chat_id = arg(3) ? parse_chat_id(*arg(3)).value_or(0) : 0;
  if (command == "post-tests")
    co_return co_await bench::post_tests(config, chat_id, out);
  if (command == "report")
    co_return bench::report(config.log_file, chat_id, out);
  co_return fail("unknown command " +
                 command);  // every command is handled above
}

}  // namespace korvanta::cli
