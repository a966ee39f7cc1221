#ifndef KORVANTA_READER_LOOP_LOOP_INTERNAL_H_
#define KORVANTA_READER_LOOP_LOOP_INTERNAL_H_

// One reading loop: the road's state and steps (road_steps.h) and the loop's
// other input handlers. Everything here is touched only by the loop's task.

#include <chrono>
#include <cstdint>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "detect/tokens.h"
#include "reader/loop/log.h"
#include "reader/loop/records.h"
#include "reader/loop/road_steps.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "service/net.h"
#include "service/signal.h"

namespace korvanta::loop {

/// One reading loop: the message's road (road_steps.h) and the inputs that
/// feed the loop's own state: updates, tokens, index builds, the source
/// list, deliveries, sent lines, and stopping.
class Loop : public Road {
 public:
  Loop(Parts parts, Log log, net::Client http);

  // The loop's inputs, numbered as in its select.
  runtime::Task<void> on_update(tg::Object update);  // 0
  using Road::on_checked;                            // 2
  using Road::on_fetched;                            // 1
  void on_token(tokens::Token token);                // 3
  void on_index(IndexMsg msg);                       // 4
  runtime::Task<void> on_chats(ChatList list);       // 5
  void on_delivery(const signal::Delivery& d);       // 6
  void on_sent(const std::string& line);             // 7

  /// Starts ending the loop (a stop request, or the session ended): from
  /// now on `may_end` is asked after every turn.
  void begin_stop();
  bool stopping() const { return stop_deadline_.has_value(); }
  /// Whether a stopping loop may end: every queued signal has its line, or
  /// the grace ran out and those left got a "program ended" line.
  bool may_end();
  /// The authorization state with which TDLib reported that the session is
  /// no longer signed in: the loop must end with an error.
  const std::optional<std::string>& session_ended() const {
    return session_ended_;
  }

 private:
  runtime::Task<void> handle_update(const tg::Object& update);
  void start_rebuild();

  runtime::Sender<IndexMsg> index_tx_;
  runtime::Sender<StopRequest> wake_tx_;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  bool abandoned_ = false;
  std::optional<std::string> session_ended_;

  std::deque<std::pair<std::uint64_t, tokens::Token>> launch_tail_;
  bool rebuilding_ = false;
};

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_LOOP_INTERNAL_H_
