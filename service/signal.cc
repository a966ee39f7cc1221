/*
 * Builds the body posted for each signal and delivers it under the service rate limit, with
 * retries. It also runs the bounded queue that feeds those deliveries. offer records each body in
 * the shared Pending table under a new id and then queues the id with the body. queue_worker takes
 * ids in order and spawns one delivery_task per body, and that task puts the Delivery on the
 * channel and removes the entry under the same lock. abandon settles every entry still in the
 * table. Pending's mutex orders these steps so each body gets exactly one Delivery, from the
 * channel or from abandon.
 */
#include "service/signal.h"

#include <map>
#include <mutex>

#include "service/answers.h"

namespace korvanta::signal {

namespace detail {

// Every body the queue took, from `offer` until its Delivery is on the
// delivery channel, so that none can end without one.
struct Pending {
  // One body that was offered and has no Delivery yet: a copy of the body for the outcome, when it
  // was offered, and the request count that deliver updates.
  struct Entry {
    nlohmann::json body;
    Clock::time_point offered;
    // Shared with the delivery's deliver call, which stores the number of requests sent so far;
    // abandon reads it.
    std::shared_ptr<std::atomic<std::uint32_t>> attempts;
  };

  explicit Pending(Clock& c) : clock(c) {}

  Clock& clock;
  std::mutex mu;
  // Ids start at 1 and only grow, so entries holds bodies in offer order.
  std::uint64_t last_id = 0;               // guarded by mu
  std::map<std::uint64_t, Entry> entries;  // guarded by mu
  // Deliveries put on the channel and not yet confirmed by logged.
  std::size_t unlogged = 0;                // guarded by mu
  // Once set, offer refuses new bodies and delivery tasks drop their results; it is never cleared.
  bool abandoned = false;                  // guarded by mu
};

}  // namespace detail

namespace {

// Returns null unless j is an object whose key holds a string; the pointer stays valid only while
// j lives.
const std::string* text_at(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string text_or_empty(const nlohmann::json& j, const char* key) {
  const std::string* s = text_at(j, key);
  return s ? *s : std::string();
}

std::optional<std::string> opt_text(const nlohmann::json& j, const char* key) {
  const std::string* s = text_at(j, key);
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

// The Delivery of `body` with its chat, message and mint filled in.
Delivery outcome_of(const nlohmann::json& body) {
  Delivery d;
  d.chat = text_or_empty(body, "chatId");
  d.message = text_or_empty(body, "messageId");
  d.mint = text_or_empty(body, "mint");
  return d;
}

runtime::Task<void> delivery_task(
    net::Client client, Device device, Limits& limits, std::uint64_t id,
    nlohmann::json body, std::shared_ptr<std::atomic<std::uint32_t>> attempts,
    std::shared_ptr<detail::Pending> pending, runtime::Sender<Delivery> out) {
  Delivery d = co_await deliver(std::move(client), std::move(device), limits,
                                std::move(body), std::move(attempts));
  // Under the lock, so `abandon` sees each body either settled here or still
  // pending, never both and never neither.
  std::lock_guard lock(pending->mu);
  // No Delivery is sent when abandon has already given this body its outcome, either by setting
  // the flag or by clearing the entry.
  if (pending->abandoned || pending->entries.erase(id) == 0) co_return;
  if (out.try_send(std::move(d)))
    ++pending->unlogged;  // a closed channel drops it
}

runtime::Task<void> queue_worker(
    runtime::Receiver<std::pair<std::uint64_t, nlohmann::json>> queue,
    net::Client client, Device device, runtime::Sender<Delivery> deliveries,
    Limits& limits, std::shared_ptr<detail::Pending> pending) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Ends when the queue is closed and drained.
  while (auto queued = co_await queue.recv()) {
    std::shared_ptr<std::atomic<std::uint32_t>> attempts;
    {
      std::lock_guard lock(pending->mu);
      auto it = pending->entries.find(queued->first);
      // An entry is missing when abandon cleared it; a body whose entry is gone is never sent.
      if (it == pending->entries.end()) continue;  // given up on already
      attempts = it->second.attempts;
    }
    // One task per body: deliveries run side by side, bounded only by the
    // rate limit.
    runtime::spawn(ex,
                   delivery_task(client, device, limits, queued->first,
                                 std::move(queued->second), std::move(attempts),
                                 pending, deliveries),
                   "signal");
  }
}

}  // namespace

// Builds the version-1 signal body. The message id is the text after the last colon of eventId:
// "x:y:42" gives "42", "abc" gives "abc" and "x:" gives an empty id.
std::optional<nlohmann::json> signal_body(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto source = record.find("source");
  if (source == record.end()) return std::nullopt;
  const std::string* chat = text_at(*source, "channelId");
  const std::string* event_id = text_at(record, "eventId");
  const std::string* mint = text_at(record, "mint");
  const std::string* posted_at = text_at(record, "postedAt");
  // All four fields must be strings; a missing or non-text field gives no body.
  if (!chat || !event_id || !mint || !posted_at) return std::nullopt;
  auto colon = event_id->rfind(':');
  std::string message =
      colon == std::string::npos ? *event_id : event_id->substr(colon + 1);
  return nlohmann::json{{"version", 1},
                        {"chatId", *chat},
                        {"messageId", message},
                        {"mint", *mint},
                        {"postedAt", *posted_at}};
}

// GCC 12 inlines Asio's frame allocator into this coroutine and then warns
// that the frame's operator delete does not match the operator new it saw
// (-Wmismatched-new-delete); both are Asio's own pair, so the warning is
// false.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
runtime::Task<Delivery> deliver(
    net::Client client, Device device, Limits& limits, nlohmann::json body,
    std::shared_ptr<std::atomic<std::uint32_t>> progress) {
  // Back-off sleeps, the 429 pause and the elapsed time all use the limits' clock, so tests can
  // skip time.
  Clock& clock = limits.clock();
  const auto start = clock.now();
  const std::string url = device.api_url + "/signals";
  // attempts counts requests sent; retries counts back-off sleeps taken and indexes kBackoff.
  std::uint32_t attempts = 0;
  std::size_t retries = 0;
  bool had_429 = false;
  std::string last_error;
  std::variant<Receipt, std::string> result;

  for (;;) {
    // Checked before each request, so a 401 from any delivery stops the remaining tries of all of
    // them.
    if (limits.revoked()) {
      result = std::string("device revoked: pair again");
      break;
    }
    Slot slot = co_await limits.slot();
    ++attempts;
    // Published before the request goes out, so abandon can report a request that is still in
    // flight.
    if (progress) progress->store(attempts, std::memory_order_relaxed);

    net::Request req;
    req.method = "POST";
    req.url = url;
    // A try that gets no answer within 5 s ends as a transport error and is retried like any
    // other.
    req.timeout = std::chrono::seconds(5);
    // Without a device key the header is sent with an empty key.
    req.bearer(device.device_key.value_or(""));
    req.json(body);
    auto answer = co_await client.send(std::move(req));
    // The request has reached the service or never will.
    slot.end();

    bool retry = false;
    if (!answer) {
      last_error = net::chain_text(answer.error());
      retry = true;
    } else if (answer->status >= 200 && answer->status <= 299) {
      nlohmann::json j = parse_body(answer->body);
      Receipt r;
      r.id = opt_text(j, "id");
      if (auto state = opt_text(j, "state")) r.state = std::move(*state);
      r.reason = opt_text(j, "reason");
      r.http = static_cast<std::uint16_t>(answer->status);
      result = std::move(r);
      break;
    } else if (answer->status == 401) {
      limits.set_revoked();
      result = std::string("http 401: device revoked or unknown, pair again");
      break;
    } else if (answer->status == 429) {
      auto wait = chat_sync::retry_after(answer->headers);
      std::string reason = error_text(parse_body(answer->body));
      if (had_429) {
        result = "http 429 " + reason;
        break;
      }
      had_429 = true;
      // Every service call of the process waits with this one.
      co_await limits.set_pause(clock.now() + std::chrono::seconds(wait));
      continue;
    } else {
      std::string text = "http " + std::to_string(answer->status) + " " +
                         error_text(parse_body(answer->body));
      // Codes below 500 that were not handled above end the delivery at once, redirects included;
      // codes of 500 and above are retried.
      if (answer->status < 500) {
        result = std::move(text);
        break;
      }
      last_error = std::move(text);
      retry = true;
    }

    if (retry) {
      // With three back-off steps, a fourth failure ends the delivery. For example, four 5xx
      // answers sleep 250 + 750 + 2000 = 3000 ms and end with the last answer's text.
      if (retries == kBackoff.size()) {
        result = last_error;
        break;
      }
      co_await clock.sleep_for(kBackoff[retries]);
      ++retries;
    }
  }

  // Chat, message and mint come from the body even when it was never sent.
  Delivery d = outcome_of(body);
  d.result = std::move(result);
  d.attempts = attempts;
  // Includes sleeps, pauses and request time, measured on the limits' clock from the start of
  // deliver.
  d.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start)
          .count());
  co_return d;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// The worker, each delivery task and every copy of the Sender share pending. limits is kept by
// reference and pointer, so it must outlive them all.
Sender Sender::start(runtime::Executor ex, net::Client client, Device device,
                     runtime::Sender<Delivery> deliveries, Limits& limits) {
  auto [tx, rx] = runtime::bounded<Queued>(kCapacity);
  auto pending = std::make_shared<detail::Pending>(limits.clock());
  runtime::spawn(
      ex,
      queue_worker(std::move(rx), std::move(client), std::move(device),
                   std::move(deliveries), limits, pending),
      "signal queue");
  return Sender(std::move(tx), &limits, std::move(pending));
}

bool Sender::offer(nlohmann::json body) const {
  std::uint64_t id;
  {
    std::lock_guard lock(pending_->mu);
    if (pending_->abandoned) return false;
    id = ++pending_->last_id;
    // The entry is added before the id is queued, so the worker always finds it. If it were added
    // after the id is queued, the worker could take the id first and skip the body as given up.
    pending_->entries.emplace(
        id, detail::Pending::Entry{
                body, pending_->clock.now(),
                std::make_shared<std::atomic<std::uint32_t>>(0)});
  }
  // try_send fails when the queue already holds kCapacity bodies or is closed; the entry is then
  // removed, so unsettled does not count a body that never got in.
  if (queue_.try_send(Queued(id, std::move(body)))) return true;
  std::lock_guard lock(pending_->mu);
  pending_->entries.erase(id);
  return false;
}

std::size_t Sender::unsettled() const {
  std::lock_guard lock(pending_->mu);
  return pending_->entries.size();
}

std::size_t Sender::unlogged() const {
  std::lock_guard lock(pending_->mu);
  return pending_->unlogged;
}

void Sender::logged() const {
  std::lock_guard lock(pending_->mu);
  // Never goes below zero, so an extra call has no effect.
  if (pending_->unlogged > 0) --pending_->unlogged;
}

// Entries come out in id order, which is the order the bodies were offered.
std::vector<Delivery> Sender::abandon() const {
  std::lock_guard lock(pending_->mu);
  pending_->abandoned = true;
  const auto now = pending_->clock.now();
  std::vector<Delivery> out;
  out.reserve(pending_->entries.size());
  for (const auto& [id, entry] : pending_->entries) {
    Delivery d = outcome_of(entry.body);
    d.result = std::string(kProgramEnded);
    // The shared count shows how many requests this body's delivery has already sent; a body still
    // waiting in the queue gives 0.
    d.attempts = entry.attempts->load(std::memory_order_relaxed);
    d.ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now -
                                                              entry.offered)
            .count());
    out.push_back(std::move(d));
  }
  // Clearing together with the flag makes a later abandon return nothing and lets in-flight tasks
  // find no entry.
  pending_->entries.clear();
  return out;
}

}  // namespace korvanta::signal
