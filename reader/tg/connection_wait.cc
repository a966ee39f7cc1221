/*
 * Turns TDLib connection-state names into progress lines on an error stream and ends a sign-in
 * wait once Telegram has been unreachable for a bound. take() keeps the shared state: whether the
 * client is connected, when the connection was lost, the line last shown and how many lines were
 * written. expired() drains the state channel through take(), then races the waker against a timer
 * until the bound passes or the race is cancelled. Calling answered() before the next expired()
 * makes that wait show the current line again.
 */
#include "reader/tg/connection_wait.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "runtime/runtime.h"

namespace korvanta::tg {

namespace asio = boost::asio;

std::chrono::milliseconds connect_wait_from_environment() {
  const char* text = std::getenv(kConnectWaitEnv);
  if (!text || !*text) return kConnectWait;
  const std::string_view s(text);
  std::uint64_t ms = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), ms);
  // Anything but a whole unsigned number falls back to the default: "12ms" stops before the end,
  // and "-5" fails to parse. "0" makes any wait without a connection give up at its first check.
  if (ec != std::errc() || end != s.data() + s.size()) return kConnectWait;
  return std::chrono::milliseconds(ms);
}

std::string_view connection_line(std::string_view state) {
  if (state == "connectionStateConnecting" ||
      state == "connectionStateConnectingToProxy")
    return "connecting to Telegram…";
  if (state == "connectionStateWaitingForNetwork")
    return "waiting for network…";
  return {};
}

bool is_connected(std::string_view state) {
  return state == "connectionStateReady" || state == "connectionStateUpdating";
}

ConnectionWait::ConnectionWait(runtime::Receiver<std::string> states,
                               std::ostream& err,
                               std::chrono::milliseconds bound)
    : states_(std::move(states)),
      err_(err),
      bound_(bound),
      woken_(std::make_shared<runtime::Waker>()) {
  states_.set_waker(woken_);
}

void ConnectionWait::take(const std::string& state) {
  const bool connected = is_connected(state);
  // lost_at_ moves only when the connection is lost, so a run of disconnected states does not
  // extend the bound.
  if (connected_ && !connected) lost_at_ = std::chrono::steady_clock::now();
  connected_ = connected;
  const std::string_view line = connection_line(state);
  // Connecting and connecting through a proxy read the same: one line.
  if (line.empty() || line == shown_) {
    // Forgetting the shown line on connect makes a later loss print it again, so connecting,
    // ready, connecting shows two lines.
    if (connected) shown_.clear();
    return;
  }
  shown_ = line;
  ++lines_;
  err_ << line << '\n' << std::flush;
}

runtime::Task<Error> ConnectionWait::expired() {
  using namespace asio::experimental::awaitable_operators;
  using Clock = std::chrono::steady_clock;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The bound counts within this wait only.
  lost_at_ = Clock::now();
  const bool repeat = std::exchange(repeat_, false);
  const std::size_t lines_before = lines_;
  for (bool first = true;; first = false) {
    // States are taken only here, never by a wait that a race may cancel
    // after it has taken one, so none goes unshown; and every state
    // reported before the bound passed is shown before the error.
    std::optional<std::string> state;
    while (states_.try_recv(state) == runtime::TryRecv::kValue) take(*state);
    // The line is shown again only if this wait has written nothing yet.
    if (first && repeat && !connected_ && !shown_.empty() &&
        lines_ == lines_before) {
      ++lines_;
      err_ << shown_ << '\n' << std::flush;
    }
    if (!connected_ && Clock::now() - lost_at_ >= bound_)
      co_return Error(gave_up());
    // While connected, the timer never fires, so only a new state wakes the loop.
    timer.expires_at(connected_ ? Clock::time_point::max() : lost_at_ + bound_);
    co_await runtime::on_strand(
        woken_->wait() ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    // The wait on TDLib came first: this race is over.
    if ((co_await asio::this_coro::cancellation_state).cancelled() !=
        asio::cancellation_type::none)
      co_return Error("cancelled");
  }
}

std::string ConnectionWait::gave_up() const {
  // Seconds are truncated: a bound of 1500 ms reads "1 s", and 500 ms reads "500 ms".
  const std::string span =
      bound_ >= std::chrono::seconds(1)
          ? std::to_string(
                std::chrono::duration_cast<std::chrono::seconds>(bound_)
                    .count()) +
                " s"
          : std::to_string(bound_.count()) + " ms";
  return "cannot reach Telegram: no connection for " + span +
         "; check the network and try again";
}

}  // namespace korvanta::tg
