/*
 * Periodically fetches the token list over HTTP and turns it into a token index for the reading
 * loop, and also rebuilds an index once from tokens the caller passes in. Each round of refresher
 * sends one request with the bearer key and a body cap, and a failure writes one error line.
 * Otherwise it parses and indexes the body on the thread pool and sends a Refreshed message only
 * when the build succeeded with at least one token, then waits the interval. The first fetch
 * happens at once.
 */
#include "reader/loop/refresh.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <utility>

#include "runtime/error.h"
#include "runtime/pool.h"

namespace korvanta::loop {

std::string token_list_url(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return std::string(server) + "/all_tokens.json";
}

std::chrono::seconds refresh_interval(std::uint64_t refresh_secs) {
  // Values below 5 become 5: 0 or 3 gives 5 s, 7 gives 7 s.
  return std::chrono::seconds(std::max<std::uint64_t>(refresh_secs, 5));
}

std::string duration_text(std::chrono::nanoseconds d) {
  // A negative duration is clamped to 0 and printed as "0ns".
  const std::uint64_t ns =
      static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
  std::uint64_t unit = 1;
  const char* name = "ns";
  if (ns >= 1'000'000'000) {
    unit = 1'000'000'000;
    name = "s";
  } else if (ns >= 1'000'000) {
    unit = 1'000'000;
    name = "ms";
  } else if (ns >= 1'000) {
    unit = 1'000;
    name = "µs";
  }
  std::string out = std::to_string(ns / unit);
  std::uint64_t frac = ns % unit;
  if (frac > 0) {
    std::string digits = std::to_string(frac);
    // Digits after the point for this unit: "1000000" has 7 characters, so ms gets 6. For
    // 1'000'001 ns the remainder 1 is padded to "000001", giving "1.000001ms". For 84'200'000 ns
    // the remainder "200000" loses its trailing zeros, giving "84.2ms".
    const std::size_t width = std::to_string(unit).size() - 1;
    digits.insert(0, width - digits.size(), '0');
    while (digits.ends_with('0')) digits.pop_back();
    out += "." + digits;
  }
  return out + name;
}

Result<index::Index> build_index_from_text(std::string_view text) {
  std::vector<tokens::Token> list = tokens::parse_token_list(text);
  // Refreshes are minutes apart: the reader's buffers (a few times the
  // list) would sit unused beside the index until then.
  tokens::release_thread_buffers();
  return index::Index::build(std::move(list));
}

runtime::Task<void> refresher(std::string server_url, std::string key,
                              net::Client client,
                              boost::asio::thread_pool& pool,
                              runtime::Sender<IndexMsg> out,
                              std::chrono::seconds interval, std::size_t cap) {
  namespace asio = boost::asio;
  const std::string url = token_list_url(server_url);
  for (;;) {
    net::Request request;
    request.url = url;
    request.bearer(key);
    // A body past the cap fails the send; the error text ends "the answer is larger than N bytes".
    request.max_body = cap;
    Result<net::Response> response = co_await client.send(std::move(request));
    std::string error;
    if (!response) {
      error = net::chain_text(response.error());
    } else if (response->status < 200 || response->status > 299) {
      error = "http " + std::to_string(response->status);
    }
    if (!error.empty()) {
      error_line("token list refresh failed: " + error);
    } else {
      const std::size_t bytes = response->body.size();
      const auto started = std::chrono::steady_clock::now();
      // A named job: GCC 12 mishandles a capturing lambda temporary inside a
      // co_await expression.
      auto job = [body = std::move(response->body)] {
        return build_index_from_text(body);
      };
      std::optional<Result<index::Index>> built =
          co_await runtime::on_pool<Result<index::Index>>(pool, std::move(job));
      // Sends only when on_pool produced a value, the build succeeded and the index holds at least
      // one token; every other outcome sends nothing and prints nothing.
      if (built && *built && (*built)->size() > 0) {
        const auto took = std::chrono::steady_clock::now() - started;
        // The size is printed in whole KB, rounded down (bytes / 1024).
        error_line("token list refreshed: " + std::to_string((*built)->size()) +
                   " tokens (" + std::to_string(bytes / 1024) + " KB) in " +
                   duration_text(took));
        out.try_send(
            IndexMsg{IndexMsg::Kind::Refreshed, std::move(**built), 0});
      }
    }
    // as_tuple returns a timer error instead of throwing it, so the loop goes on to the next fetch
    // either way.
    asio::steady_timer timer(co_await asio::this_coro::executor, interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

void rebuild(std::vector<tokens::Token> tokens, runtime::Sender<IndexMsg> out) {
  // The count is taken before the tokens are moved into the build.
  const std::size_t n = tokens.size();
  Result<index::Index> built = index::Index::build(std::move(tokens));
  if (!built) return;
  out.try_send(IndexMsg{IndexMsg::Kind::Rebuilt, std::move(*built), n});
}

}  // namespace korvanta::loop
