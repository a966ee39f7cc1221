#ifndef KORVANTA_APP_HTTP_SERVER_H_
#define KORVANTA_APP_HTTP_SERVER_H_

// The optional local HTTP port: the window's routes over plain HTTP/1.1 on
// 127.0.0.1, one request per connection, for a browser or a script.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/router.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// The body length given by a lower-cased request head: the first
/// "content-length:" line whose trimmed value is an unsigned decimal (one
/// leading "+" allowed); 0 when there is none.
std::size_t content_length(std::string_view head_lower);

/// Method and path of a request head's first line: the text before the
/// first space, and the text between the first and second space ("/" when
/// there is no second piece).
struct RequestLine {
  std::string method;
  std::string path;
};
RequestLine request_line(std::string_view head);

/// Whether a request may be answered: its Host is "127.0.0.1:{port}" or
/// "localhost:{port}", its Origin (when sent) is "http://127.0.0.1:{port}"
/// or "http://localhost:{port}", and it is not marked "Sec-Fetch-Site:
/// cross-site". This keeps web pages (including through DNS rebinding) from
/// driving the application. `head_lower` is the lower-cased head.
bool request_allowed(std::string_view head_lower, std::uint16_t port);

/// The bytes of an answer: status line with the reason "OK" for every
/// status, Content-Type, Content-Length, "Cache-Control: no-store",
/// "Connection: close", then the body.
std::string response_bytes(const Reply& r);

/// Port text of KORVANTA_APP_HTTP: decimal 0 to 65535 with one optional
/// leading "+"; none for anything else.
std::optional<std::uint16_t> parse_port(std::string_view text);

/// How long the local port waits for the parts of a request, and how much it
/// takes.
struct HttpLimits {
  /// From the connection to the end of the head.
  std::chrono::milliseconds head_timeout{10'000};
  /// From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout{10'000};
  /// A longer announced body is answered 413 before any of it is read: the
  /// window's requests are small.
  std::size_t max_body = 64 * 1024;
  /// The pause after a failed accept (out of descriptors, an aborted
  /// connection) before the next one.
  std::chrono::milliseconds accept_backoff{100};
};

/// Listens on 127.0.0.1:`port`, tried `attempts` times `gap` apart (a copy
/// that just ended may still hold the port). The error names the address and
/// port: "cannot listen on 127.0.0.1:{port}: {reason}". Blocks the caller
/// between attempts. Once bound, prints "debug http on
/// http://127.0.0.1:{port}" on standard error.
Result<boost::asio::ip::tcp::acceptor> listen_http(
    runtime::Executor ex, std::uint16_t port, int attempts = 50,
    std::chrono::milliseconds gap = std::chrono::milliseconds(100));

/// Serves the router on `acceptor` (bound to `port`) for as long as the
/// runtime runs. Failed accepts are transient (they are said once on
/// standard error and retried after a pause); the listener is never closed
/// here. A head or body that does not arrive in time is answered 408.
runtime::Task<void> serve_http(std::shared_ptr<App> app,
                               boost::asio::ip::tcp::acceptor acceptor,
                               std::uint16_t port, HttpLimits limits = {});

}  // namespace korvanta::app

#endif  // KORVANTA_APP_HTTP_SERVER_H_
