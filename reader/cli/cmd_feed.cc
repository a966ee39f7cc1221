#include "reader/cli/cmd_feed.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <limits>
#include <utility>
#include <variant>

#include "detect/text.h"
#include "runtime/channel.h"
#include "runtime/task_handle.h"
#include "service/feed.h"

namespace korvanta::cli {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDefaultSeconds = 30;
constexpr std::size_t kSymbolWidth = 12;

// Now plus `seconds`, or the far end of the clock when that cannot be held.
Clock::time_point deadline_after(std::uint64_t seconds) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(
                        Clock::time_point::max() - now)
                        .count();
  if (seconds >= static_cast<std::uint64_t>(room))
    return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Prints tokens until `deadline` or until the channel closes; the count.
runtime::Task<std::uint64_t> print_until(
    runtime::Receiver<tokens::Token>& tokens, Clock::time_point deadline,
    std::ostream& out) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::uint64_t count = 0;
  while (Clock::now() < deadline) {
    timer.expires_at(deadline);
    auto next = co_await runtime::on_strand(
        tokens.recv() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (next.index() != 0) break;  // the deadline passed
    auto token = std::get<0>(std::move(next));
    if (!token) break;  // the feed is gone
    out << feed_test_line(*token) << '\n' << std::flush;
    ++count;
  }
  co_return count;
}

}  // namespace

std::uint64_t feed_test_seconds(const std::optional<std::string>& arg) {
  if (!arg) return kDefaultSeconds;
  std::string_view s = *arg;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefaultSeconds;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : s) {
    if (c < '0' || c > '9') return kDefaultSeconds;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) return kDefaultSeconds;
    value = value * 10 + digit;
  }
  return value;
}

std::string feed_test_line(const tokens::Token& token) {
  // Anyone can launch a token and name it.
  const std::string symbol = text::escape_controls(token.symbol);
  std::size_t chars = 0;
  for (unsigned char c : symbol) {
    if ((c & 0xC0) != 0x80) ++chars;
  }
  std::string line = token.ca;
  line += "  ";
  line += symbol;
  if (chars < kSymbolWidth) line.append(kSymbolWidth - chars, ' ');
  line += ' ';
  line += text::escape_controls(token.name);
  return line;
}

runtime::Task<Result<void>> feed_test_command(
    std::string url, std::optional<std::string> seconds_arg,
    std::ostream& out) {
  const std::uint64_t seconds = feed_test_seconds(seconds_arg);
  auto ex = co_await asio::this_coro::executor;
  auto [sender, receiver] = runtime::unbounded<tokens::Token>();
  auto feed_task = feed::run(std::move(url), std::nullopt, std::move(sender));
  runtime::TaskHandle feed =
      runtime::start_task(ex, std::move(feed_task), "launch feed");
  // The receive and the deadline race each other: keep both on one strand.
  auto printing = print_until(receiver, deadline_after(seconds), out);
  const std::uint64_t count = co_await asio::co_spawn(
      asio::make_strand(ex), std::move(printing), asio::use_awaitable);
  out << count << " launches in " << seconds << " s\n" << std::flush;
  // The feed may be half-way through a connection: end it before returning,
  // so nothing of it outlives the command (or the runtime after it).
  feed.stop();
  co_await feed.join();
  co_return Result<void>{};
}

}  // namespace korvanta::cli
