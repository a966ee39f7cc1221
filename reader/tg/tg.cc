#include "reader/tg/tg.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <iostream>
#include <iterator>
#include <utility>
#include <variant>

#include "detect/text.h"
#include "reader/tg/connection_wait.h"
#include "reader/tg/session_lock.h"
#include "runtime/runtime.h"

namespace korvanta::tg {

namespace {

std::string string_field(const Object& obj, const char* key) {
  if (!obj.is_object()) return {};
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>()
                                            : std::string();
}

// The terminal settings to put back when a signal ends the process while
// echo is off; read by the signal handler, so plain data set before the
// handler is installed.
int g_echo_fd = -1;
termios g_echo_saved{};
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction g_previous[std::size(kEndingSignals)]{};

extern "C" void restore_echo_and_end(int sig) {
  if (g_echo_fd >= 0) ::tcsetattr(g_echo_fd, TCSANOW, &g_echo_saved);
  // Back to what the signal did before, then again: the process ends as it
  // would have (the signal stays blocked until this handler returns).
  for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
    if (kEndingSignals[i] == sig) ::sigaction(sig, &g_previous[i], nullptr);
  }
  ::raise(sig);
}

// Turns terminal echo off on `fd` for as long as it lives. A signal that
// ends the process meanwhile (Ctrl+C at the prompt) puts echo back first:
// the terminal's settings outlive the process.
class EchoOff {
 public:
  explicit EchoOff(int fd) : fd_(fd) {
    if (fd_ < 0 || ::tcgetattr(fd_, &saved_) != 0) {
      fd_ = -1;
      return;
    }
    g_echo_saved = saved_;
    g_echo_fd = fd_;
    struct sigaction restore {};
    restore.sa_handler = restore_echo_and_end;
    sigemptyset(&restore.sa_mask);
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &restore, &g_previous[i]);
    }
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd_, TCSAFLUSH, &quiet) != 0) {
      put_back_handlers();
      fd_ = -1;
    }
  }
  ~EchoOff() {
    if (fd_ < 0) return;
    ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    put_back_handlers();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
  bool active() const { return fd_ >= 0; }

 private:
  static void put_back_handlers() {
    for (std::size_t i = 0; i < std::size(kEndingSignals); ++i) {
      ::sigaction(kEndingSignals[i], &g_previous[i], nullptr);
    }
    g_echo_fd = -1;
  }

  int fd_;
  termios saved_{};
};

// `wait`, a wait on TDLib, raced against `connection` giving up; just
// `wait` without one.
template <class T>
runtime::Task<Result<T>> bounded(runtime::Task<T> wait,
                                 ConnectionWait* connection) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!connection) {
    T done = co_await std::move(wait);
    co_return Result<T>(tl::in_place, std::move(done));
  }
  std::variant<T, Error> r =
      co_await runtime::on_strand(std::move(wait) || connection->expired());
  if (r.index() == 1) co_return tl::unexpected(std::move(std::get<1>(r)));
  co_return Result<T>(tl::in_place, std::move(std::get<0>(r)));
}

// td.call(request), bounded as above.
runtime::Task<Result<TdResult>> call(Td& td, Object request,
                                     ConnectionWait* connection) {
  runtime::Task<TdResult> wait = td.call(std::move(request));
  co_return co_await bounded(std::move(wait), connection);
}

// Asks `step` until TDLib accepts the answer that `make_request` turns into
// a request. A refusal is reworded and shown with the next question, except
// Telegram's refusal of the application itself: no answer of the user's can
// mend that, so it ends the sign-in.
runtime::Task<Result<void>> ask_until_accepted(
    Td& td, const Config& config, Prompter& prompter, Step step,
    std::function<Object(const std::string&)> make_request,
    ConnectionWait* connection) {
  std::optional<std::string> previous;
  for (;;) {
    std::optional<std::string> shown = std::exchange(previous, std::nullopt);
    Result<std::string> answer = co_await prompter.ask(step, std::move(shown));
    if (!answer) co_return fail(answer.error());
    if (connection) connection->answered();
    Object request = make_request(*answer);
    Result<TdResult> r = co_await call(td, std::move(request), connection);
    if (!r) co_return fail(r.error());
    if (*r) co_return Result<void>();
    const std::string& message = r->error().message;
    if (refuses_application(message))
      co_return fail(application_refused(config, message));
    previous = friendly(message);
  }
}

// What to do about an application id and hash that will not do, said after
// the reason.
constexpr std::string_view kSetOwnPair =
    "set `api_id` and `api_hash` to the pair of your own Telegram "
    "application, which my.telegram.org shows under \"API development "
    "tools\", then run `korvanta-reader login` again";

// Characters, not bytes, of UTF-8 text: what a person counts.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool is_application_hash(std::string_view hash) {
  if (hash.size() != 32) return false;
  for (const char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
          (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

}  // namespace

bool refuses_application(std::string_view message) {
  return message == "API_ID_INVALID" || message == "API_ID_PUBLISHED_FLOOD";
}

std::string application_refused(const Config& config,
                                std::string_view message) {
  const std::string why =
      message == "API_ID_PUBLISHED_FLOOD"
          ? "the pair has been made public, and Telegram no longer accepts it"
          : "Telegram knows no application with this pair";
  const std::string word = std::string(message) + ": " + why;
  // A pair of the user's own differs from the built-in one (Config says
  // when the configured pair is used at all).
  if (config.telegram_app() != Config().telegram_app()) {
    return "Telegram refused `api_id` and `api_hash` in config.toml (" + word +
           "): " + std::string(kSetOwnPair);
  }
  return "Telegram refused the application id and hash built into this "
         "program (" +
         word + "): on the command line, " + std::string(kSetOwnPair) +
         "; the desktop application needs a build with a pair of its own "
         "(cmake -DKORVANTA_TG_API_ID=... -DKORVANTA_TG_API_HASH=...)";
}

Result<void> check_application(const Config& config) {
  // Neither key written: the built-in pair, which the build vouches for.
  if (!config.api_id && !config.api_hash) return {};
  const std::string fix = std::string(kSetOwnPair);
  if (!config.api_id) {
    return fail("`api_hash` is set in config.toml but `api_id` is not: " + fix);
  }
  if (*config.api_id <= 0) {
    return fail("`api_id` in config.toml is " + std::to_string(*config.api_id) +
                ", not a positive number: " + fix);
  }
  if (!config.api_hash) {
    return fail("`api_id` is set in config.toml but `api_hash` is not: " + fix);
  }
  // The hash is a secret: its length is said, never its text.
  if (!is_application_hash(*config.api_hash)) {
    const std::size_t n = characters(*config.api_hash);
    return fail(
        "`api_hash` in config.toml is not 32 hexadecimal characters (it has " +
        std::to_string(n) + (n == 32 ? ", not all of them 0-9 or a-f" : "") +
        "): " + fix);
  }
  return {};
}

std::string friendly(std::string_view message) {
  if (message == "PHONE_CODE_INVALID")
    return "Wrong code. Check the latest message from Telegram.";
  if (message == "PHONE_CODE_EXPIRED")
    return "The code expired. Restart the app to get a new one.";
  if (message == "PASSWORD_HASH_INVALID") return "Wrong password.";
  if (message == "PHONE_NUMBER_INVALID") {
    return "That phone number is not valid. Use the country code, e.g. +39.";
  }
  if (message.starts_with("FLOOD_WAIT") ||
      message.starts_with("Too Many Requests")) {
    return "Too many tries. Wait a few minutes.";
  }
  return std::string(message);
}

std::optional<std::string> read_line(std::istream& in, std::ostream& out,
                                     std::string_view prompt) {
  out << prompt << ' ' << std::flush;
  std::string line;
  if (!std::getline(in, line) && line.empty()) return std::nullopt;
  return std::string(text::trim_ascii_space(line));
}

std::string read_line(std::string_view prompt) {
  return read_line(std::cin, std::cout, prompt).value_or(std::string());
}

Stdin::Stdin() : Stdin(std::cin, std::cout, STDIN_FILENO) {}

Stdin::Stdin(std::istream& in, std::ostream& out, int tty_fd)
    : in_(in), out_(out), tty_fd_(tty_fd) {}

runtime::Task<Result<std::string>> Stdin::ask(
    Step step, std::optional<std::string> previous_error) {
  // TDLib's error texts and links are outside text on their way to a
  // terminal.
  if (previous_error) out_ << text::escape_controls(*previous_error) << '\n';
  std::optional<std::string> answer;
  if (std::holds_alternative<Step::Phone>(step.value)) {
    answer = read_line(in_, out_, "Phone number with country code (+39...):");
  } else if (std::holds_alternative<Step::Code>(step.value)) {
    answer = read_line(in_, out_, "Login code Telegram just sent you:");
  } else if (std::holds_alternative<Step::Password>(step.value)) {
    out_ << "Telegram two-step password (hidden): " << std::flush;
    std::string line;
    bool ok;
    {
      EchoOff quiet(tty_fd_ >= 0 && ::isatty(tty_fd_) ? tty_fd_ : -1);
      ok = static_cast<bool>(std::getline(in_, line)) || !line.empty();
      // The Enter key was not echoed either.
      if (quiet.active()) out_ << '\n' << std::flush;
    }
    if (ok) answer = std::string(text::trim_ascii_space(line));
  } else {
    const auto& other = std::get<Step::OtherDevice>(step.value);
    out_ << "Confirm this login on another device: "
         << text::escape_controls(other.link) << '\n'
         << std::flush;
    co_return std::string();
  }
  if (!answer) co_return fail(std::string(kInputEnded));
  co_return std::move(*answer);
}

Object tdlib_parameters(const Config& config) {
  const auto [api_id, api_hash] = config.telegram_app();
  return {{"@type", "setTdlibParameters"},
          {"use_test_dc", false},
          {"database_directory", config.session_dir},
          {"files_directory", config.session_dir + "/files"},
          {"database_encryption_key", ""},
          {"use_file_database", false},
          {"use_chat_info_database", true},
          {"use_message_database", true},
          {"use_secret_chats", false},
          {"api_id", api_id},
          {"api_hash", api_hash},
          {"system_language_code", "en"},
          {"device_model", "Desktop"},
          {"system_version", ""},
          {"application_version", "0.1.0"}};
}

runtime::Task<Result<void>> authorize(Td& td, const Config& config,
                                      runtime::Receiver<Object>& updates,
                                      Prompter* prompter,
                                      ConnectionWait* connection) {
  // The answer does not matter: verbosity was already set before the client
  // was created; this also wakes the client up.
  // (Built outside co_await: GCC 12 miscompiles braced lists inside it.)
  Object verbosity = {{"@type", "setLogVerbosityLevel"},
                      {"new_verbosity_level", 1}};
  if (Result<TdResult> woke =
          co_await call(td, std::move(verbosity), connection);
      !woke)
    co_return fail(woke.error());

  std::string phone;
  for (;;) {
    runtime::Task<std::optional<Object>> next = updates.recv();
    Result<std::optional<Object>> waited =
        co_await bounded(std::move(next), connection);
    if (!waited) co_return fail(waited.error());
    std::optional<Object>& update = *waited;
    if (!update) co_return fail("update stream ended");
    if (type_of(*update) != "updateAuthorizationState") continue;
    const Object state = update->value("authorization_state", Object());
    const std::string_view kind = type_of(state);

    if (kind == "authorizationStateWaitTdlibParameters") {
      // TDLib opens the session's database with these parameters: another
      // program that has it open is found here, at once.
      if (Result<void> held = hold_session(config.session_dir); !held)
        co_return fail(held.error());
      Object parameters = tdlib_parameters(config);
      Result<TdResult> r = co_await call(td, std::move(parameters), connection);
      if (!r) co_return fail(r.error());
      if (!*r) {
        if (is_tdlib_lock_error(r->error().message))
          co_return fail(session_in_use(config.session_dir));
        // TDLib refuses some pairs itself ("Valid api_id must be
        // provided"): the user's words for what is wrong with them.
        if (r->error().message.starts_with("Valid api_")) {
          if (Result<void> pair = check_application(config); !pair)
            co_return fail(pair.error());
        }
        co_return fail("tdlib parameters: " + r->error().message);
      }
      continue;
    }
    if (kind == "authorizationStateReady") co_return Result<void>();
    if (kind == "authorizationStateClosed")
      co_return fail("telegram client closed");
    if (!prompter)
      co_return fail("not logged in: run `korvanta-reader login` first");

    // Steps and callbacks are named locals: GCC 12 destroys temporaries in a
    // co_await expression as the wrong type.
    Result<void> step_result;
    if (kind == "authorizationStateWaitPhoneNumber") {
      // A pair that cannot be right is said before a phone number is asked
      // for: Telegram's own refusal would only come after it.
      if (Result<void> pair = check_application(config); !pair)
        co_return fail(pair.error());
      Step step{Step::Phone{}};
      std::function<Object(const std::string&)> make =
          [&phone](const std::string& answer) {
            phone = answer;
            return Object{{"@type", "setAuthenticationPhoneNumber"},
                          {"phone_number", answer}};
          };
      step_result = co_await ask_until_accepted(
          td, config, *prompter, std::move(step), std::move(make), connection);
    } else if (kind == "authorizationStateWaitCode") {
      Step step{Step::Code{phone}};
      std::function<Object(const std::string&)> make = [](const std::string&
                                                              answer) {
        return Object{{"@type", "checkAuthenticationCode"}, {"code", answer}};
      };
      step_result = co_await ask_until_accepted(
          td, config, *prompter, std::move(step), std::move(make), connection);
    } else if (kind == "authorizationStateWaitPassword") {
      Step step{Step::Password{string_field(state, "password_hint")}};
      std::function<Object(const std::string&)> make =
          [](const std::string& answer) {
            return Object{{"@type", "checkAuthenticationPassword"},
                          {"password", answer}};
          };
      step_result = co_await ask_until_accepted(
          td, config, *prompter, std::move(step), std::move(make), connection);
    } else if (kind == "authorizationStateWaitOtherDeviceConfirmation") {
      Step step{Step::OtherDevice{string_field(state, "link")}};
      std::optional<std::string> no_error;
      Result<std::string> answer =
          co_await prompter->ask(std::move(step), std::move(no_error));
      if (!answer) co_return fail(answer.error());
    } else {
      co_return fail(
          "Telegram asks for a login step this app does not handle yet: " +
          state.dump(-1, ' ', false, Object::error_handler_t::replace));
    }
    if (!step_result) co_return fail(step_result.error());
  }
}

}  // namespace korvanta::tg
