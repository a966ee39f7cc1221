#ifndef KORVANTA_APP_HTTP_SERVER_H_
#define KORVANTA_APP_HTTP_SERVER_H_

// The optional local HTTP port: the window's routes over plain HTTP/1.1 on
// 127.0.0.1, one request per connection, for a browser or a script.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/router.h"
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

/// Serves the router on 127.0.0.1:`port` until accepting fails. Binding is
/// tried 50 times, 100 ms apart; when all fail the task ends silently. Once
/// bound, prints "debug http on http://127.0.0.1:{port}" on standard error.
runtime::Task<void> serve_http(std::shared_ptr<App> app, std::uint16_t port);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_HTTP_SERVER_H_
