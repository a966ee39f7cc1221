#ifndef KORVANTA_SERVICE_SIGNAL_H_
#define KORVANTA_SERVICE_SIGNAL_H_

// Signals: the small body posted to the service for each decided call, the
// bounded queue that holds bodies waiting to go out, and their delivery with
// retries under the service rate limit.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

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
/// With `attempts`, each request sent is also counted there as it goes out,
/// so an owner that gives up on the delivery can say how far it got.
runtime::Task<Delivery> deliver(
    net::Client client, Device device, Limits& limits, nlohmann::json body,
    std::shared_ptr<std::atomic<std::uint32_t>> attempts = nullptr);

/// The error of a signal that was still queued or on its way when the
/// program ended.
inline constexpr const char* kProgramEnded = "program ended";

namespace detail {
struct Pending;
}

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
  /// when 1000 bodies are waiting, the worker has ended or `abandon` was
  /// called.
  bool offer(nlohmann::json body) const;

  /// The process-wide "device revoked" latch.
  bool revoked() const { return limits_->revoked(); }

  /// Bodies taken by `offer` whose Delivery has not been put on the
  /// delivery channel yet (waiting in the queue or on their way).
  std::size_t unsettled() const;

  /// Deliveries put on the delivery channel that the reader has not
  /// confirmed with `logged` yet.
  std::size_t unlogged() const;
  /// Confirms that one Delivery taken from the delivery channel was written.
  void logged() const;

  /// Gives up on every unsettled body: returns one Delivery with the error
  /// `kProgramEnded` for each (attempts so far, time since it was offered),
  /// and from now on refuses offers and drops the Delivery of any delivery
  /// that still ends. Each body thus gets exactly one Delivery, either on
  /// the channel before this call or in its result.
  std::vector<Delivery> abandon() const;

 private:
  using Queued = std::pair<std::uint64_t, nlohmann::json>;
  Sender(runtime::Sender<Queued> queue, Limits* limits,
         std::shared_ptr<detail::Pending> pending)
      : queue_(std::move(queue)),
        limits_(limits),
        pending_(std::move(pending)) {}

  runtime::Sender<Queued> queue_;
  Limits* limits_;
  std::shared_ptr<detail::Pending> pending_;
};

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_SIGNAL_H_
