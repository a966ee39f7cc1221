#ifndef KORVANTA_READER_TG_TG_H_
#define KORVANTA_READER_TG_TG_H_

#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "reader/config/config.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::tg {

class ConnectionWait;

/// The question put to a prompter.
struct Step {
  struct Phone {};
  /// `phone` is the number answered earlier in this sign-in (may be empty).
  struct Code {
    std::string phone;
  };
  struct Password {
    std::string hint;
  };
  /// Confirm the login on another device by opening `link` there.
  struct OtherDevice {
    std::string link;
  };

  std::variant<Phone, Code, Password, OtherDevice> value;
};

/// Asks a person for one sign-in answer.
class Prompter {
 public:
  virtual ~Prompter() = default;
  /// The answer to `step`. `previous_error` is the reworded reason the last
  /// answer to this step was refused, shown before asking again. An error
  /// ends the sign-in with that error.
  virtual runtime::Task<Result<std::string>> ask(
      Step step, std::optional<std::string> previous_error) = 0;
};

/// The terminal prompter: questions on standard output, answers from
/// standard input, the password without echo when input is a terminal.
/// When the input has ended it fails the sign-in instead of asking the same
/// step for ever. TDLib's texts (the previous error, the confirmation link)
/// are printed escaped (text::escape_controls).
class Stdin : public Prompter {
 public:
  /// The process's standard input and output.
  Stdin();
  /// Other streams (tests); `tty_fd` is the descriptor whose echo is turned
  /// off for the password, -1 for none.
  Stdin(std::istream& in, std::ostream& out, int tty_fd);

  runtime::Task<Result<std::string>> ask(
      Step step, std::optional<std::string> previous_error) override;

 private:
  std::istream& in_;
  std::ostream& out_;
  int tty_fd_;
};

/// The error of the terminal prompter once standard input has ended.
inline constexpr std::string_view kInputEnded =
    "standard input ended before the sign-in was complete: run "
    "`korvanta-reader login` on a "
    "terminal and answer its questions";

/// The user's wording of a TDLib error message (unknown ones unchanged).
std::string friendly(std::string_view message);

/// Whether a TDLib error message is Telegram's refusal of the application
/// id and hash ("API_ID_INVALID", "API_ID_PUBLISHED_FLOOD"), which no
/// answer to a sign-in step can mend.
bool refuses_application(std::string_view message);

/// The text that ends a sign-in refused so: the message and what it means,
/// and where to get a pair of one's own (`api_id` and `api_hash` in
/// config.toml, from my.telegram.org), for the configured pair or for the
/// one built into the program.
std::string application_refused(const Config& config, std::string_view message);

/// Fails with a text like `application_refused`'s when `api_id` or
/// `api_hash` is written in the configuration and the two cannot be a
/// Telegram application's pair: one without the other, an `api_id` that is
/// not a positive number, an `api_hash` that is not 32 hexadecimal
/// characters (its length is said, never its text). Neither written is
/// fine: the built-in pair is used.
Result<void> check_application(const Config& config);

/// Prints `prompt` and a blank on standard output, reads one line from
/// standard input and returns it trimmed (empty when input has ended).
std::string read_line(std::string_view prompt);

/// `read_line` over the given streams; std::nullopt when the input ended
/// before anything was read.
std::optional<std::string> read_line(std::istream& in, std::ostream& out,
                                     std::string_view prompt);

/// The setTdlibParameters request for `config`.
Object tdlib_parameters(const Config& config);

/// Walks TDLib's sign-in until authorizationStateReady. Without a prompter
/// only a session that is already signed in succeeds; otherwise "not logged
/// in: run `korvanta-reader login` first". Before TDLib is given the
/// session folder (`config.session_dir`) this process holds it for the rest
/// of its life (`hold_session`); a folder that another program has open
/// fails with `session_in_use`. Before the phone number is asked for, the
/// configured application is checked (`check_application`). A refused
/// phone number, code or password is asked again with `friendly`'s
/// wording, unless Telegram refused the application itself
/// (`application_refused`); every other failure ends it ("update stream
/// ended", "telegram client closed", "tdlib parameters: {}", the prompter's
/// error, an unhandled step). Updates other
/// than the authorization state that arrive meanwhile are dropped. With
/// `connection`, every wait on TDLib (not the prompter's) shows the
/// connection state and ends the sign-in with its error once Telegram has
/// not been reached for its bound.
runtime::Task<Result<void>> authorize(Td& td, const Config& config,
                                      runtime::Receiver<Object>& updates,
                                      Prompter* prompter,
                                      ConnectionWait* connection = nullptr);

}  // namespace korvanta::tg

#endif  // KORVANTA_READER_TG_TG_H_
