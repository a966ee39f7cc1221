#include "reader/links/guard.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>

#include "runtime/runtime.h"

namespace korvanta::links {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

struct Net4 {
  std::uint32_t net;
  int bits;
};

bool in_v4(std::uint32_t a, Net4 n) {
  const std::uint32_t mask =
      n.bits == 0 ? 0 : ~std::uint32_t{0} << (32 - n.bits);
  return (a & mask) == (n.net & mask);
}

// IPv4 ranges that are not globally reachable (IANA's special-purpose
// registry), plus multicast and everything above it.
bool private_v4(const asio::ip::address_v4& v4) {
  const std::uint32_t a = v4.to_uint();
  static constexpr std::array<Net4, 14> kNets = {{
      {0x00000000, 8},   // 0.0.0.0/8 this network
      {0x0A000000, 8},   // 10.0.0.0/8 private
      {0x64400000, 10},  // 100.64.0.0/10 shared address space
      {0x7F000000, 8},   // 127.0.0.0/8 loopback
      {0xA9FE0000, 16},  // 169.254.0.0/16 link-local
      {0xAC100000, 12},  // 172.16.0.0/12 private
      {0xC0000000, 24},  // 192.0.0.0/24 protocol assignments
      {0xC0000200, 24},  // 192.0.2.0/24 documentation
      {0xC0586300, 24},  // 192.88.99.0/24 former 6to4 relays
      {0xC0A80000, 16},  // 192.168.0.0/16 private
      {0xC6120000, 15},  // 198.18.0.0/15 benchmarking
      {0xC6336400, 24},  // 198.51.100.0/24 documentation
      {0xCB007100, 24},  // 203.0.113.0/24 documentation
      {0xE0000000, 3},   // multicast, reserved and broadcast
  }};
  return std::any_of(kNets.begin(), kNets.end(),
                     [a](const Net4& n) { return in_v4(a, n); });
}

using Bytes6 = asio::ip::address_v6::bytes_type;

struct Net6 {
  Bytes6 net;
  int bits;
};

bool in_v6(const Bytes6& b, const Net6& n) {
  for (int i = 0; i < n.bits; i += 8) {
    const int left = n.bits - i;
    const std::uint8_t mask =
        left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
    const auto k = static_cast<std::size_t>(i / 8);
    if ((b[k] & mask) != (n.net[k] & mask)) return false;
  }
  return true;
}

asio::ip::address_v4 v4_at(const Bytes6& b, std::size_t at) {
  return asio::ip::address_v4(
      asio::ip::address_v4::bytes_type{b[at], b[at + 1], b[at + 2], b[at + 3]});
}

// Only 2000::/3 is allocated for global unicast; everything outside it
// (loopback, unspecified, the IPv4-compatible ::a.b.c.d and translated
// ::ffff:0:a.b.c.d forms, NAT64's 64:ff9b::/96 and 64:ff9b:1::/48, 100::/64,
// 5f00::/16, unique-local, link-local, site-local, multicast) is refused.
// Inside it, these special-purpose ranges are not globally reachable.
bool private_v6(const asio::ip::address_v6& v6) {
  const Bytes6 b = v6.to_bytes();
  if ((b[0] & 0xE0) != 0x20) return true;
  // 2001::/23 is refused, but for its globally reachable assignments.
  static const std::array<Net6, 6> kGlobalIn2001 = {{
      {{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}, 128},
      {{0x20, 0x01, 0, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02}, 128},
      {{0x20, 0x01, 0, 0x03}, 32},              // AMT
      {{0x20, 0x01, 0, 0x04, 0x01, 0x12}, 48},  // AS112
      {{0x20, 0x01, 0, 0x20}, 28},              // ORCHIDv2
      {{0x20, 0x01, 0, 0x30}, 28},              // drone identifiers
  }};
  if (in_v6(b, {{0x20, 0x01, 0x00, 0x00}, 23})) {
    return std::none_of(kGlobalIn2001.begin(), kGlobalIn2001.end(),
                        [&b](const Net6& n) { return in_v6(b, n); });
  }
  if (in_v6(b, {{0x20, 0x01, 0x0D, 0xB8}, 32})) return true;  // 2001:db8::/32
  if (in_v6(b, {{0x3F, 0xFF, 0x00, 0x00}, 20})) return true;  // 3fff::/20
  // 6to4 carries an IPv4 address, which the relay would reach.
  if (b[0] == 0x20 && b[1] == 0x02) return private_v4(v4_at(b, 2));
  return false;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::vector<std::string>> refused() { return fail("host refused"); }

// An IPv4 loopback address, 127.0.0.0/8.
bool loopback_v4(const address& a) {
  return a.is_v4() && (a.to_v4().to_uint() >> 24) == 127;
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The scheme, host and port the HTTP client will connect to for `url`, as
// the client itself reads the URL (an absent or empty port is the scheme's
// default; an IPv4 number in another form is written as a.b.c.d); none when
// it cannot read it.
struct Target {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
};

std::optional<Target> target_of(std::string_view url) {
  std::unique_ptr<CURLU, CurlUrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&u](CURLUPart which,
                   unsigned flags) -> std::optional<std::string> {
    char* value = nullptr;
    if (curl_url_get(u.get(), which, &value, flags) != CURLUE_OK ||
        value == nullptr) {
      return std::nullopt;
    }
    std::string out(value);
    curl_free(value);
    return out;
  };
  const auto scheme = part(CURLUPART_SCHEME, 0);
  const auto host = part(CURLUPART_HOST, 0);
  const auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  Target t{lower(*scheme), lower(*host), 0};
  const char* end = port->data() + port->size();
  const auto [ptr, err] = std::from_chars(port->data(), end, t.port);
  if (err != std::errc() || ptr != end || t.port == 0) return std::nullopt;
  return t;
}

// A host name that a pinned resolution entry is sure to match: ASCII
// letters, digits, '-', '_' and '.', not starting with a dot. The client
// would rewrite others (international names) or reject them.
bool pinnable_name(std::string_view host) {
  if (host.empty() || host.front() == '.') return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

std::optional<std::string> fetch_host(std::string_view url) {
  std::optional<Target> t = target_of(url);
  if (!t) return std::nullopt;
  return std::move(t->host);
}

bool private_ip(const address& addr) {
  if (addr.is_v4()) return private_v4(addr.to_v4());
  const asio::ip::address_v6 v6 = addr.to_v6();
  if (v6.is_v4_mapped())
    return private_v4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
  return private_v6(v6);
}

Guard loop_guard() {
  Guard guard;
  const char* text = std::getenv(kLoopbackPortEnv);
  if (text == nullptr) return guard;
  std::uint16_t value = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, err] = std::from_chars(text, end, value);
  if (err == std::errc() && ptr == end) guard.loopback_port = value;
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
    auto outcome = co_await runtime::on_strand(
        resolver.async_resolve(host, std::to_string(port), token) ||
        timer.async_wait(token));
    if (outcome.index() == 1) {
      co_return fail(
          Error("lookup of " + host + " timed out").with_os_code(ETIMEDOUT));
    }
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
  // The checks apply to what the HTTP client will connect to, which is not
  // always what another URL parser reads (an empty port, a numeric host).
  const std::optional<Target> target = target_of(url.buffer());
  if (!target) co_return refused();
  const Target& t = *target;
  if (t.scheme != "http" && t.scheme != "https") co_return refused();
  if (t.host.empty()) co_return refused();
  const std::string& host = t.host;
  if (host == "localhost") co_return refused();
  if ((host.size() >= 6 && host.ends_with(".local")) ||
      (host.size() >= 9 && host.ends_with(".internal"))) {
    co_return refused();
  }
  std::string_view bare = host;
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  boost::system::error_code ec;
  const address literal = asio::ip::make_address(bare, ec);
  // The test setting lets loopback addresses through at its one port.
  const bool test_port =
      guard.loopback_port != 0 && t.port == guard.loopback_port;
  if (!ec) {
    if (test_port && loopback_v4(literal)) co_return std::vector<std::string>{};
    if (guard.refused(literal)) co_return refused();
    co_return std::vector<std::string>{};
  }
  if (bare != host || !pinnable_name(host)) co_return refused();
  Result<std::vector<address>> found = co_await guard.resolve(host, t.port);
  if (!found) {
    // A lookup that got no answer in time is a host that does not answer.
    if (found.error().os_code() == ETIMEDOUT) {
      co_return fail(Error("host refused").with_os_code(ETIMEDOUT));
    }
    co_return refused();
  }
  if (found->empty()) co_return refused();
  // A name of the test setting must lead to loopback only.
  const bool all_loopback =
      test_port && std::all_of(found->begin(), found->end(), loopback_v4);
  std::string addresses;
  for (std::size_t i = 0; i < found->size(); ++i) {
    const address& a = (*found)[i];
    if (!all_loopback && guard.refused(a)) co_return refused();
    if (i > 0) addresses += ",";
    addresses += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
  }
  // A name with a trailing dot is pinned in both spellings: which one the
  // client looks up has changed between its versions.
  std::vector<std::string> pins;
  std::string name = host;
  pins.push_back(name + ":" + std::to_string(t.port) + ":" + addresses);
  while (name.ends_with('.')) name.pop_back();
  if (name != host && !name.empty()) {
    pins.push_back(name + ":" + std::to_string(t.port) + ":" + addresses);
  }
  co_return pins;
}

}  // namespace korvanta::links
