#include "service/signal.h"

#include "service/answers.h"

namespace korvanta::signal {

namespace {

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

runtime::Task<void> delivery_task(net::Client client, Device device,
                                  Limits& limits, nlohmann::json body,
                                  runtime::Sender<Delivery> out) {
  Delivery d = co_await deliver(std::move(client), std::move(device), limits,
                                std::move(body));
  out.try_send(std::move(d));  // a closed channel drops it
}

runtime::Task<void> queue_worker(runtime::Receiver<nlohmann::json> queue,
                                 net::Client client, Device device,
                                 runtime::Sender<Delivery> deliveries,
                                 Limits& limits) {
  auto ex = co_await boost::asio::this_coro::executor;
  while (auto body = co_await queue.recv()) {
    // One task per body: deliveries run side by side, bounded only by the
    // rate limit.
    runtime::spawn(
        ex, delivery_task(client, device, limits, std::move(*body), deliveries),
        "signal");
  }
}

}  // namespace

std::optional<nlohmann::json> signal_body(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto source = record.find("source");
  if (source == record.end()) return std::nullopt;
  const std::string* chat = text_at(*source, "channelId");
  const std::string* event_id = text_at(record, "eventId");
  const std::string* mint = text_at(record, "mint");
  const std::string* posted_at = text_at(record, "postedAt");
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
runtime::Task<Delivery> deliver(net::Client client, Device device,
                                Limits& limits, nlohmann::json body) {
  Clock& clock = limits.clock();
  const auto start = clock.now();
  const std::string url = device.api_url + "/signals";
  std::uint32_t attempts = 0;
  std::size_t retries = 0;
  bool had_429 = false;
  std::string last_error;
  std::variant<Receipt, std::string> result;

  for (;;) {
    if (limits.revoked()) {
      result = std::string("device revoked: pair again");
      break;
    }
    co_await limits.slot();
    ++attempts;

    net::Request req;
    req.method = "POST";
    req.url = url;
    req.timeout = std::chrono::seconds(5);
    req.bearer(device.device_key.value_or(""));
    req.json(body);
    auto answer = co_await client.send(std::move(req));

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
      if (answer->status < 500) {
        result = std::move(text);
        break;
      }
      last_error = std::move(text);
      retry = true;
    }

    if (retry) {
      if (retries == kBackoff.size()) {
        result = last_error;
        break;
      }
      co_await clock.sleep_for(kBackoff[retries]);
      ++retries;
    }
  }

  Delivery d;
  d.chat = text_or_empty(body, "chatId");
  d.message = text_or_empty(body, "messageId");
  d.mint = text_or_empty(body, "mint");
  d.result = std::move(result);
  d.attempts = attempts;
  d.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start)
          .count());
  co_return d;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

Sender Sender::start(runtime::Executor ex, net::Client client, Device device,
                     runtime::Sender<Delivery> deliveries, Limits& limits) {
  auto [tx, rx] = runtime::bounded<nlohmann::json>(kCapacity);
  runtime::spawn(ex,
                 queue_worker(std::move(rx), std::move(client),
                              std::move(device), std::move(deliveries), limits),
                 "signal queue");
  return Sender(std::move(tx), &limits);
}

}  // namespace korvanta::signal
