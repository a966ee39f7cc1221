#ifndef KORVANTA_SERVICE_SIGNAL_H_
#define KORVANTA_SERVICE_SIGNAL_H_

// Signals: the small body posted to the service for each decided call, the
// bounded queue that holds bodies waiting to go out, and their delivery with
// retries under the service rate limit.

#include <array>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "service/device.h"
#include "service/limits.h"
#include "service/net.h"

namespace korvanta::signal {

/// The signal body of a social-event record; none when the record lacks a
/// text source.channelId, eventId, mint or postedAt.
std::optional<nlohmann::json> signal_body(const nlohmann::json& record);

/// A delivered signal, as the service acknowledged it.
struct Receipt {
  std::optional<std::string> id;
  std::string state = "unknown";
  std::optional<std::string> reason;
  std::uint16_t http = 0;
};

/// The outcome of one delivery.
struct Delivery {
  std::string chat;
  std::string message;
  std::string mint;
  /// The receipt, or the error text.
  std::variant<Receipt, std::string> result;
  std::uint32_t attempts = 0;  // requests sent
  std::uint64_t ms = 0;        // from start to end, waits included

  const Receipt* receipt() const { return std::get_if<Receipt>(&result); }
  const std::string* error() const { return std::get_if<std::string>(&result); }
};

/// Waits before the first, second and third retry.
inline constexpr std::array<std::chrono::milliseconds, 3> kBackoff = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(750),
    std::chrono::milliseconds(2000)};

/// Posts `body` to "{apiUrl}/signals" with the device key. Transport
/// failures and 5xx answers are retried after the back-off (4 requests at
/// most); a 429 pauses every service call of the process and is retried
/// once; a 401 latches `limits.revoked()`. Sleeps and the elapsed time use
/// `limits.clock()`. Never fails: the outcome is in the Delivery.
runtime::Task<Delivery> deliver(net::Client client, Device device,
                                Limits& limits, nlohmann::json body);

/// The signal queue: a bounded queue of bodies, one worker that takes them
/// in order and one delivery task per body, each reporting its Delivery on
/// the delivery channel. Copies share the queue; the worker ends when the
/// last copy is gone and the queue is drained.
class Sender {
 public:
  static constexpr std::size_t kCapacity = 1000;

  /// Creates the queue and spawns its worker on `ex`. `limits` must outlive
  /// every delivery (the process-wide one does).
  static Sender start(runtime::Executor ex, net::Client client, Device device,
                      runtime::Sender<Delivery> deliveries,
                      Limits& limits = Limits::global());

  /// Puts a body on the queue without waiting; false (the body dropped)
  /// when 1000 bodies are waiting or the worker has ended.
  bool offer(nlohmann::json body) const {
    return queue_.try_send(std::move(body));
  }

  /// The process-wide "device revoked" latch.
  bool revoked() const { return limits_->revoked(); }

 private:
  Sender(runtime::Sender<nlohmann::json> queue, Limits* limits)
      : queue_(std::move(queue)), limits_(limits) {}

  runtime::Sender<nlohmann::json> queue_;
  Limits* limits_;
};

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_SIGNAL_H_
