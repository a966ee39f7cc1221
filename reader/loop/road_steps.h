#ifndef KORVANTA_READER_LOOP_ROAD_STEPS_H_
#define KORVANTA_READER_LOOP_ROAD_STEPS_H_

// The main road of a message through the reading loop, and the state it
// reads and writes. A new message or an edit becomes text units; each unit
// goes through the detector; a decided call goes to the mint check or
// straight to the output and signal steps; an undecided unit hands its
// links to link tasks, whose fetched posts come back as units of their own.
// The loop (loop_internal.h) adds the inputs that are not part of the road:
// the token and index feeds, the source list, deliveries and stopping.
// Everything here is touched only by the loop's task.

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "detect/engine.h"
#include "detect/index.h"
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

/// The engine settings of a configuration.
engine::EngineConfig engine_config(const Config& config);

/// The road's steps over the state of one reading loop.
class Road {
 public:
  /// What a loop is made of; the road keeps all but the index and wake
  /// senders, which belong to the loop's own inputs.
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
    runtime::Sender<std::string> sent_tx;
    runtime::Sender<Fetched> fetched_tx;
    /// Wakes the select when a stopping loop's grace has run out.
    runtime::Sender<StopRequest> wake_tx;
  };

  /// A mint check's answer for a call that waited for it: a refused or
  /// failed check, or a call over the chat's burst limit, is logged and
  /// dropped; any other call goes to the output and signal steps.
  void on_checked(Checked checked);
  /// Posts fetched for a link or a pinned message: logged, then run as
  /// units of their own. A finished link task frees a permit, so the next
  /// waiting link starts first; a failed link may be tried again later.
  runtime::Task<void> on_fetched(Fetched fetched);

  /// The handle of `chat` (a supergroup's first active username), none for
  /// other chats and when a request fails.
  runtime::Task<std::optional<std::string>> chat_handle(std::int64_t chat);
  /// Looks up the handle of `chat` and keeps it in the handle map.
  runtime::Task<void> set_handle(std::int64_t chat);

 protected:
  /// Takes every part but `index_tx` and `wake_tx`, which stay in `parts`.
  Road(Parts& parts, Log log, net::Client http);

  /// A new message of a source chat becomes a unit (a watched chat's is
  /// only logged); it is remembered in the seen table for its edits.
  runtime::Task<void> new_message(const nlohmann::json& message,
                                  std::uint64_t now);
  /// An edit of a message seen as new within the edit window becomes a unit.
  runtime::Task<void> edited(const nlohmann::json& update, std::uint64_t now);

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
  runtime::Sender<Checked> checked_tx_;
  runtime::Sender<std::string> sent_tx_;
  runtime::Sender<Fetched> fetched_tx_;
  engine::Engine engine_;

 private:
  /// Runs units in order; after a unit reached through a link yields a
  /// decision, the rest are dropped.
  /// `message` is the TDLib message of a new message, whose hash is taken
  /// only when its Meta is needed or after its units ran: the hash costs
  /// more than detecting the call and sending it.
  runtime::Task<void> run_units(std::vector<Incoming> units,
                                const nlohmann::json* message = nullptr);
  /// Fills in the hash of the seen entry of `message` if it still lacks one.
  void hash_seen(std::int64_t chat, std::int64_t msg_id,
                 const nlohmann::json& message);
  runtime::Task<social::Meta> build_meta(const Incoming& unit);
  runtime::Task<std::optional<social::Origin>> origin_of(
      const nlohmann::json& forward_info);
  /// The output step: spawns the output task for one call.
  void output(const std::string& ca, const lines::CallMeta& meta);
  /// The link step: the links of an undecided unit handed to link tasks,
  /// as their texts.
  std::vector<std::string> link_step(const Incoming& unit);
  /// Starts waiting links while permits are free, newest and fairest first
  /// (see LinkQueue); logs those let go.
  void start_links(std::uint64_t now);
  /// Logs links let go from the queue, and forgets them, so that a later
  /// message carrying one may try it again.
  void links_dropped(const std::vector<links::Dropped>& dropped,
                     std::uint64_t now);

  SeenTable seen_;
  BurstTable burst_;
  OneOffKeys one_off_;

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

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_ROAD_STEPS_H_
