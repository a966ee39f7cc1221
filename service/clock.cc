#include "service/clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace korvanta::signal {

namespace {

class SteadyClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }

  runtime::Task<void> sleep_until(time_point t) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    t);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

Clock& steady_clock() {
  // Trivially destructible state, so a plain static is safe at exit.
  static SteadyClock clock;
  return clock;
}

}  // namespace korvanta::signal
