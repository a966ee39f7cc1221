#ifndef KORVANTA_READER_LOOP_H_
#define KORVANTA_READER_LOOP_H_

// The reading loop: one task that reads the chosen Telegram chats and drives
// every message through detection to its outcome, with the tasks it starts
// for mint checks, sends, fetches and index work.

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <boost/asio/thread_pool.hpp>

#include "reader/config.h"
#include "reader/td_client.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "service/device.h"

namespace korvanta::loop {

/// The chat ids to read, as a latest-value channel.
using ChatList = std::vector<std::int64_t>;

/// Everything the loop takes over.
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
};

/// Runs the loop: start-up, then the select over its eight inputs until all
/// of them have closed. Because the loop keeps sending ends of its own task
/// channels, that only happens when the task is dropped; in practice it runs
/// until then. Fails only at start-up: the two mode texts, the system's text
/// for the event log or the token list file, or a failed token-list build.
runtime::Task<Result<void>> run_with(Inputs inputs);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_H_
