#ifndef KORVANTA_READER_LOOP_LOOP_INTERNAL_H_
#define KORVANTA_READER_LOOP_LOOP_INTERNAL_H_

// The state of one reading loop and its input handlers. Everything here is
// touched only by the loop's task.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "detect/engine.h"
#include "detect/index.h"
#include "detect/tokens.h"
#include "reader/config/config.h"
#include "reader/links/queue.h"
#include "reader/loop/log.h"
#include "reader/loop/loop.h"
#include "reader/loop/records.h"
#include "reader/loop/road.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "service/net.h"
#include "service/signal.h"
#include "service/social.h"

namespace korvanta::loop {

/// Link tasks that may run at once.
inline constexpr std::size_t kLinkPermits = 4;

class Loop {
 public:
  struct Parts {
    Config config;
    std::shared_ptr<tg::Td> td;
    runtime::Executor ex;
    std::shared_ptr<boost::asio::thread_pool> blocking;
    std::optional<signal::Sender> queue;
    index::Index index;
    std::set<std::int64_t> sources;
    std::set<std::int64_t> watched;
    std::unordered_map<std::int64_t, std::optional<std::string>> handles;
    runtime::Sender<IndexMsg> index_tx;
    runtime::Sender<Checked> checked_tx;
    runtime::Sender<nlohmann::json> sent_tx;
    runtime::Sender<Fetched> fetched_tx;
    /// Wakes the select when a stopping loop's grace has run out.
    runtime::Sender<StopRequest> wake_tx;
  };
  Loop(Parts parts, Log log, net::Client http);

  // The loop's inputs, numbered as in its select.
  runtime::Task<void> on_update(tg::Object update);  // 0
  runtime::Task<void> on_fetched(Fetched fetched);   // 1
  void on_checked(Checked checked);                  // 2
  void on_token(tokens::Token token);                // 3
  void on_index(IndexMsg msg);                       // 4
  runtime::Task<void> on_chats(ChatList list);       // 5
  void on_delivery(const signal::Delivery& d);       // 6
  void on_sent(const nlohmann::json& line);          // 7

  /// Starts ending the loop (a stop request, or the session ended): from
  /// now on `may_end` is asked after every turn.
  void begin_stop();
  bool stopping() const { return stop_deadline_.has_value(); }
  /// Whether a stopping loop may end: every queued signal has its line, or
  /// the grace ran out and those left got a "program ended" line.
  bool may_end();
  /// The authorization state with which TDLib reported that the session is
  /// no longer signed in: the loop must end with an error.
  const std::optional<std::string>& session_ended() const { return session_ended_; }

  /// The handle of `chat` (a supergroup's first active username), none for
  /// other chats and when a request fails.
  runtime::Task<std::optional<std::string>> chat_handle(std::int64_t chat);
  /// Looks up the handle of `chat` and keeps it in the handle map.
  runtime::Task<void> set_handle(std::int64_t chat);

 private:
  runtime::Task<void> handle_update(const tg::Object& update);
  runtime::Task<void> new_message(const nlohmann::json& message, std::uint64_t now);
  runtime::Task<void> edited(const nlohmann::json& update, std::uint64_t now);
  /// Runs units in order; after a unit reached through a link yields a
  /// decision, the rest are dropped.
  /// `message` is the TDLib message of a new message, whose hash is taken
  /// only when its Meta is needed or after its units ran: the hash costs
  /// more than detecting the call and sending it.
  runtime::Task<void> run_units(std::vector<Incoming> units,
                                const nlohmann::json* message = nullptr);
  /// Fills in the hash of the seen entry of `message` if it still lacks one.
  void hash_seen(std::int64_t chat, std::int64_t msg_id, const nlohmann::json& message);
  runtime::Task<social::Meta> build_meta(const Incoming& unit);
  runtime::Task<std::optional<social::Origin>> origin_of(const nlohmann::json& forward_info);
  /// The output step: spawns the output task for one call.
  void output(const std::string& ca, nlohmann::json meta);
  /// The link step: the links of an undecided unit handed to link tasks,
  /// as their texts.
  std::vector<std::string> link_step(const Incoming& unit);
  /// Starts waiting links while permits are free, newest and fairest first
  /// (see LinkQueue); logs those let go.
  void start_links(std::uint64_t now);
  /// Logs links let go from the queue, and forgets them, so that a later
  /// message carrying one may try it again.
  void links_dropped(const std::vector<links::Dropped>& dropped, std::uint64_t now);
  void start_rebuild();

  Config cfg_;
  std::shared_ptr<tg::Td> td_;
  runtime::Executor ex_;
  std::shared_ptr<boost::asio::thread_pool> blocking_;
  Log log_;
  net::Client http_;
  std::optional<signal::Sender> queue_;
  index::Index index_;
  std::set<std::int64_t> sources_;
  std::set<std::int64_t> watched_;
  std::unordered_map<std::int64_t, std::optional<std::string>> handles_;
  runtime::Sender<IndexMsg> index_tx_;
  runtime::Sender<Checked> checked_tx_;
  runtime::Sender<nlohmann::json> sent_tx_;
  runtime::Sender<Fetched> fetched_tx_;
  runtime::Sender<StopRequest> wake_tx_;
  std::optional<std::chrono::steady_clock::time_point> stop_deadline_;
  bool abandoned_ = false;
  std::optional<std::string> session_ended_;

  engine::Engine engine_;
  SeenTable seen_;
  BurstTable burst_;
  OneOffKeys one_off_;
  std::deque<std::pair<std::uint64_t, tokens::Token>> launch_tail_;
  bool rebuilding_ = false;

  // The link follower's share of the state.
  net::Client page_client_;
  // Shared with the link tasks, which may outlive the loop. Only the loop
  // takes permits (without waiting); a task gives its permit back before it
  // reports, so the report's arrival is the moment to start the next link.
  std::shared_ptr<runtime::Semaphore> link_permits_ =
      std::make_shared<runtime::Semaphore>(kLinkPermits);
  /// Links admitted by the link step that wait for a permit.
  links::LinkQueue link_queue_;
  /// (chat, link text) -> when the link was last seen (ms).
  std::map<std::pair<std::int64_t, std::string>, std::uint64_t> link_memory_;
};

/// The engine settings of a configuration.
engine::EngineConfig engine_config(const Config& config);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_LOOP_INTERNAL_H_
