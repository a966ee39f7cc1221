#ifndef KORVANTA_READER_TG_CONNECTION_WAIT_H_
#define KORVANTA_READER_TG_CONNECTION_WAIT_H_

// What a sign-in shows while it waits on TDLib: TDLib's connection state,
// one line on each change, and an end with an error once Telegram has not
// been reached for a while, instead of a prompt followed by silence for
// ever.

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/waker.h"

namespace korvanta::tg {

/// How long one wait on TDLib may go on without a connection to Telegram
/// before the sign-in gives up: longer than a slow network takes to come
/// up, short enough that a person is still at the terminal.
inline constexpr std::chrono::milliseconds kConnectWait =
    std::chrono::seconds(60);

/// Replaces kConnectWait with this many milliseconds; for tests, which
/// cannot wait a minute.
inline constexpr const char* kConnectWaitEnv =
    "KORVANTA_CONNECT_WAIT_MS_FOR_TESTS";

/// kConnectWait, or kConnectWaitEnv's whole number of milliseconds when it
/// is set to one.
std::chrono::milliseconds connect_wait_from_environment();

/// The line shown for a TDLib ConnectionState "@type" (without line feed):
/// "connecting to Telegram…" for connectionStateConnecting and
/// connectionStateConnectingToProxy, "waiting for network…" for
/// connectionStateWaitingForNetwork; empty for the connected states
/// (connectionStateReady, connectionStateUpdating) and unknown ones.
std::string_view connection_line(std::string_view state);

/// Whether a ConnectionState "@type" means Telegram is reached.
bool is_connected(std::string_view state);

/// Watches the connection states of one client during the waits of a
/// sign-in: a line each time the shown text changes, and the current one
/// again at the first wait after an answer while there is no connection. Used
/// by one task at a time; `states` comes from Client::connection_states.
class ConnectionWait {
 public:
  ConnectionWait(runtime::Receiver<std::string> states, std::ostream& err,
                 std::chrono::milliseconds bound);

  /// Raced against one wait on TDLib (`wait || expired()`): writes a line to
  /// `err` each time the shown text changes, in the order the states came,
  /// and completes only when there has been no connection for `bound` since
  /// this wait began or the connection was last there. Completes with the
  /// error the sign-in ends with. Time spent outside these waits (a person
  /// typing an answer) does not count.
  runtime::Task<Error> expired();

  /// Notes that the person answered a question. The next wait shows the
  /// current line again while there is no connection, so the step that
  /// follows an answer never looks like it hangs silently.
  void answered() { repeat_ = true; }

 private:
  void take(const std::string& state);
  std::string gave_up() const;

  runtime::Receiver<std::string> states_;
  std::ostream& err_;
  std::chrono::milliseconds bound_;
  // Set by every state sent; a race against the timer waits on it.
  std::shared_ptr<runtime::Waker> woken_;
  std::string shown_;
  bool connected_ = false;
  bool repeat_ = false;
  std::size_t lines_ = 0;  // lines written so far
  std::chrono::steady_clock::time_point lost_at_;
};

}  // namespace korvanta::tg

#endif  // KORVANTA_READER_TG_CONNECTION_WAIT_H_
