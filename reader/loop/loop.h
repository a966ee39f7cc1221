#ifndef KORVANTA_READER_LOOP_LOOP_H_
#define KORVANTA_READER_LOOP_LOOP_H_

// The reading loop: one task that reads the chosen Telegram chats and drives
// every message through detection to its outcome, with the tasks it starts
// for mint checks, sends, fetches and index work.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "reader/config/config.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "service/device.h"

namespace korvanta::loop {

/// The chat ids to read, as a latest-value channel.
using ChatList = std::vector<std::int64_t>;

/// Everything the loop takes over.
/// Asks a running loop to end: it stops taking new work of its own, gives
/// the signals still queued or on their way `kStopGrace` to settle, writes a
/// "program ended" failure for each that did not, and returns.
struct StopRequest {};

/// How long a stopping loop waits for its queued signals.
inline constexpr std::chrono::seconds kStopGrace{5};

struct Inputs {
  Config config;
  /// The TDLib client every request of the loop and its tasks goes to.
  std::shared_ptr<tg::Td> td;
  /// TDLib's update stream.
  runtime::Receiver<tg::Object> updates;
  /// The chats to read; only values published after start-up count as
  /// changes.
  runtime::WatchReceiver<ChatList> chats;
  /// The paired device, if any.
  std::optional<signal::Device> device;
  /// Where token lists are parsed and indexes built. Must outlive every task
  /// of the loop (the token refresher runs until the process ends).
  std::shared_ptr<boost::asio::thread_pool> blocking;
  /// Where the "token list" and "running" lines go (standard output).
  std::ostream* out = nullptr;
  /// Ends the loop when a StopRequest arrives (or every sender is gone);
  /// none: the loop runs until its task is dropped.
  std::optional<runtime::Receiver<StopRequest>> stop;
  /// Told TDLib's authorization state (its "@type") when the loop ends
  /// because the session is no longer signed in, right before it fails;
  /// on the loop's executor. None: only the error says so.
  std::function<void(std::string_view state)> on_session_end;
};

/// Why the session ended, in words, from the authorization state TDLib
/// reported: "the Telegram session was logged out (from another device, or
/// by Telegram)", "the Telegram session was closed" (closing or closed), or
/// "the Telegram session is no longer signed in ({state})".
std::string session_end_reason(std::string_view state);

/// Runs the loop: start-up, then the select over its inputs until a stop
/// request has been served (or all inputs have closed, which the loop's own
/// channels prevent until the task is dropped). A stop request while the
/// token list loads ends it at once, with success; the list's build is left
/// to finish on its own thread. Fails at start-up (the two
/// mode texts, the system's text for the event log or the token list file,
/// or a failed token-list build), and when TDLib reports that the session
/// is no longer signed in (closed, or logged out from another device); the
/// queued signals are settled as for a stop request first.
runtime::Task<Result<void>> run_with(Inputs inputs);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_LOOP_H_
