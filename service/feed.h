#ifndef KORVANTA_SERVICE_FEED_H_
#define KORVANTA_SERVICE_FEED_H_

// The launch feed: a WebSocket subscription to a public feed of new token
// launches. Each launch becomes one line of the launch log and one token for
// the reading loop.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "detect/tokens.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "service/clock.h"

namespace korvanta::feed {

/// The subscribe message, sent as one text frame after every handshake.
inline constexpr std::string_view kSubscribe =
    R"({"method":"subscribeNewToken"})";

/// One usable launch message.
struct Launch {
  tokens::Token token;
  /// The launch-log line without its line feed: compact JSON, keys sorted.
  std::string line;
};

/// Reads one text frame. Returns none unless the frame is a JSON object whose
/// "mint" is a text that passes text::is_pubkey. "symbol", "name" and
/// "signature" that are missing or not texts become empty texts; "source" is
/// "pumpportal:" followed by the "pool" text, or by "pump" when "pool" is not
/// a text. `unix_seconds` is the line's "timestamp". Pure.
std::optional<Launch> parse_launch(std::string_view frame,
                                   std::uint64_t unix_seconds);

/// Hooks for tests; the defaults are what the program uses.
struct Options {
  /// A connection that receives no frame of any kind for this long is
  /// dropped. The same limit bounds connecting (resolve, TCP, TLS and
  /// WebSocket handshakes), so a peer that never answers cannot stall the
  /// task.
  std::chrono::steady_clock::duration silence_limit = std::chrono::seconds(120);
  /// Keeps the time of the silence limit. Default: the steady clock.
  signal::Clock* clock = nullptr;
  /// Waits out the back-off before the next attempt. Default: a timer.
  std::function<runtime::Task<void>(std::chrono::seconds)> sleep;
  /// Receives each status line without its line feed. Default: one write of
  /// the line and a line feed to standard error.
  std::function<void(std::string_view)> status;
};

/// The long-running launch-feed task.
///
/// `url` is a "wss" URL (TLS: the peer's certificate is verified against the
/// system roots, which honour SSL_CERT_FILE and SSL_CERT_DIR, and must match
/// the host name; the host name goes out as SNI) or a "ws" URL (plain TCP).
/// The task subscribes, hands every launch to `tokens` and, when `log_path`
/// is given, appends its line to that file (opened once; its missing folders
/// are created owner-only; the file is created with mode 0666 reduced by the
/// umask), one write per line, cut back to its last whole line when a write
/// fails part-way. Launch log failures never hold back tokens; standard
/// error says when writing starts failing and when it works again.
///
/// Status lines: "launch feed: connected", "launch feed: cannot connect: {}",
/// "launch feed: silent for 120 s, reconnecting" and "launch feed: {}" (a
/// read error). Every failure leads to a new attempt after the back-off (1 s,
/// doubling up to 60 s, back to 1 s after each subscription that went out).
///
/// Never fails. Ends when a launch arrives after the receiving end of
/// `tokens` is gone, or soon after a terminal cancellation (the stop of
/// runtime::start_task), without a status line for the cancelled step;
/// otherwise runs until its executor stops. Safe to spawn on a
/// multi-threaded executor: it serialises its own work on a strand.
runtime::Task<void> run(std::string url,
                        std::optional<std::filesystem::path> log_path,
                        runtime::Sender<tokens::Token> tokens,
                        Options options = {});

}  // namespace korvanta::feed

#endif  // KORVANTA_SERVICE_FEED_H_
