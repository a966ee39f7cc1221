/*
 * Decides whether a link's host may be fetched. check refuses schemes other than http and https,
 * names refused by their form, and addresses the Guard refuses; for a name it resolves, it returns
 * one pin listing the host, the port and every address found. private_ip sorts addresses into
 * reserved ranges, and system_resolver supplies a lookup with a time limit. loop_guard builds a
 * Guard that lets one loopback port through when the environment names it. A literal address is
 * judged without a lookup, so only names are ever resolved.
 */
#include "reader/link_guard.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace korvanta::links {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

bool in_v4(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

bool private_v4(const asio::ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  struct Net {
    std::uint32_t net;
    int bits;
  };
  static constexpr std::array<Net, 8> kNets = {{
      {0x00000000, 8},   // 0.0.0.0/8
      {0x0A000000, 8},   // 10.0.0.0/8
      {0x7F000000, 8},   // 127.0.0.0/8
      {0xA9FE0000, 16},  // 169.254.0.0/16
      {0xAC100000, 12},  // 172.16.0.0/12
      {0xC0A80000, 16},  // 192.168.0.0/16
      {0x64400000, 10},  // 100.64.0.0/10
      {0xC6120000, 15},  // 198.18.0.0/15
  }};
  for (const Net& n : kNets) {
    if (in_v4(a, n.net, n.bits)) return true;
  }
  return a >= 0xE0000000;  // multicast, reserved and broadcast
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::vector<std::string>> refused() { return fail("host refused"); }

}  // namespace

bool private_ip(const address& addr) {
  if (addr.is_v4()) return private_v4(addr.to_v4());
  const asio::ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return private_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  if (v6.is_unspecified() || v6.is_loopback()) return true;
  if (b[0] == 0xFF) return true;                           // ff00::/8
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  return b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xFF &&
         b[3] == 0x9B;  // 64:ff9b::/32
}

Guard loop_guard() {
  // Read once per process, on the first call. A missing variable, an empty or non-numeric value,
  // trailing text such as "8123x" or a number above 65535 all give 0, which leaves the loopback
  // exception off.
  static const std::uint16_t port = [] {
    const char* text = std::getenv(kLoopbackPortEnv);
    if (text == nullptr) return std::uint16_t{0};
    std::uint16_t value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, err] = std::from_chars(text, end, value);
    if (err != std::errc() || ptr != end) return std::uint16_t{0};
    return value;
  }();
  Guard guard;
  guard.loopback_port = port;
  return guard;
}

Resolver system_resolver(std::chrono::milliseconds timeout) {
  return [timeout](std::string host, std::uint16_t port)
             -> runtime::Task<Result<std::vector<address>>> {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::resolver resolver(ex);
    asio::steady_timer timer(ex, timeout);
    auto token = asio::as_tuple(asio::use_awaitable);
    // Races the lookup against the timer and cancels whichever loses. The variant's index tells
    // which finished first, and as_tuple returns errors as values instead of throwing.
    auto outcome =
        co_await (resolver.async_resolve(host, std::to_string(port), token) ||
                  timer.async_wait(token));
    if (outcome.index() == 1)
      co_return fail("lookup of " + host + " timed out");
    auto [ec, results] = std::get<0>(std::move(outcome));
    if (ec)
      co_return fail(Error("lookup of " + host + " failed", {ec.message()}));
    std::vector<address> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address());
    co_return out;
  };
}

runtime::Task<Result<std::vector<std::string>>> check(
    const Guard& guard, boost::urls::url_view url) {
  // Lowering the scheme and host means "HTTPS" or "LocalHost" are judged like their lower-case
  // forms, and the pin carries the lowered host.
  const std::string scheme = lower(url.scheme());
  if (scheme != "http" && scheme != "https") co_return refused();
  if (!url.has_authority() || url.encoded_host().empty()) co_return refused();
  const std::string host = lower(url.encoded_host());
  if (host == "localhost") co_return refused();
  // Only whole suffixes count: "printer.local" is refused here, while "local" or
  // "notlocalhost.example" go on to a lookup.
  if ((host.size() >= 6 && host.ends_with(".local")) ||
      (host.size() >= 9 && host.ends_with(".internal"))) {
    co_return refused();
  }
  // An IPv6 host keeps its brackets, as in "[::1]". They are stripped so make_address can read it,
  // and a host that is not an address falls through to the lookup.
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(bare, ec);
  if (!ec) {
    if (guard.loopback_port != 0 &&
        literal == asio::ip::address_v4::loopback() && url.has_port() &&
        url.port_number() == guard.loopback_port) {
      co_return std::vector<std::string>{};
    }
    if (guard.refused(literal)) co_return refused();
    co_return std::vector<std::string>{};
  }
  const std::uint16_t port =
      url.has_port() ? url.port_number() : (scheme == "https" ? 443 : 80);
  Result<std::vector<address>> found = co_await guard.resolve(host, port);
  // A failed, timed-out or empty lookup is reported only as "host refused"; the lookup's own
  // message is dropped.
  if (!found || found->empty()) co_return refused();
  std::string pin = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < found->size(); ++i) {
    const address& a = (*found)[i];
    // One refused address refuses the whole name, so a name that resolves to both a public and a
    // private address gets no pin.
    if (guard.refused(a)) co_return refused();
    if (i > 0) pin += ",";
    pin += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  co_return std::vector<std::string>{pin};
}

}  // namespace korvanta::links
