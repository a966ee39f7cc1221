#ifndef KORVANTA_READER_LINKS_GUARD_H_
#define KORVANTA_READER_LINKS_GUARD_H_

// The host guard of the page client: a web link may only reach public
// addresses. The addresses it checked are handed back as pinned resolution,
// so the request connects to exactly those and a second name lookup (DNS
// rebinding) cannot lead it elsewhere.

#include <boost/asio/ip/address.hpp>
#include <boost/url/url_view.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::links {

/// True for addresses a link must not reach: every address that is not
/// globally reachable. IPv4: this-network, private, shared, loopback,
/// link-local, protocol-assignment, documentation, former 6to4-relay,
/// benchmarking, multicast, reserved and broadcast ranges. IPv6: everything
/// outside the global unicast block 2000::/3 (so loopback, unspecified,
/// IPv4-compatible and IPv4-translated forms, NAT64, discard-only,
/// unique-local, link-local and multicast), and inside it the
/// special-purpose 2001::/23 (but for its globally reachable assignments),
/// documentation ranges and 6to4 addresses whose IPv4 address is refused.
/// An IPv4-mapped address is judged as its IPv4 address.
bool private_ip(const boost::asio::ip::address& address);

/// The host, in lower case, that the HTTP client will connect to for `url`
/// (its own reading of the URL); none when it cannot read the URL.
std::optional<std::string> fetch_host(std::string_view url);

/// Resolves a host name with a port to its addresses; an error when the
/// lookup fails or times out.
using Resolver =
    std::function<runtime::Task<Result<std::vector<boost::asio::ip::address>>>(
        std::string host, std::uint16_t port)>;

/// The system's resolver under `timeout`.
Resolver system_resolver(
    std::chrono::milliseconds timeout = std::chrono::seconds(2));

struct Guard {
  Resolver resolve = system_resolver();
  /// Which addresses are refused. Only tests replace it.
  std::function<bool(const boost::asio::ip::address&)> refused = private_ip;
  /// When not 0, a URL with exactly this port passes when it names an
  /// address of 127.0.0.0/8, or a host name whose every address is one
  /// (so that tests may give pages many names and many addresses). No other
  /// port, no other loopback address (::1) and no name that also leads
  /// elsewhere passes; "localhost" and the .local and .internal names stay
  /// refused. Only tests set it.
  std::uint16_t loopback_port = 0;
};

/// For process tests only: a port number here lets the reading loop's page
/// guard reach local page stand-ins on 127.0.0.0/8 at that port, by address
/// or by a name that leads there only (Guard::loopback_port). Unset, empty
/// or not a port number (as in normal use), the guard is the default one.
inline constexpr const char* kLoopbackPortEnv =
    "KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS";

/// The guard of the reading loop's link tasks: the default guard, with
/// loopback_port read once from kLoopbackPortEnv.
Guard loop_guard();

/// Checks `url` before a request, as the HTTP client will read it: the
/// scheme, host and port it will connect to (an empty or absent port is the
/// scheme's default). Returns the pinned resolution entries
/// ("host:port:addr,..." in curl's CURLOPT_RESOLVE form, for exactly that
/// host and port; none for an address literal, which needs no lookup), or
/// the error "host refused", also for a URL or host name that cannot be
/// pinned with certainty. A refusal because the name lookup timed out
/// carries ETIMEDOUT as its os_code: the host's name server did not answer.
runtime::Task<Result<std::vector<std::string>>> check(
    const Guard& guard, boost::urls::url_view url);

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_GUARD_H_
