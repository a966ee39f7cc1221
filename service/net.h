#ifndef KORVANTA_SERVICE_NET_H_
#define KORVANTA_SERVICE_NET_H_

// The program's HTTP client: libcurl's multi interface driven by one thread
// per client, with requests awaited from coroutines. Every completion is
// handed back to the executor of the coroutine that awaits it, never run on
// the transfer thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::net {

/// Header lines in the order received or to be sent. Received names are
/// lower-case; values are raw bytes with surrounding blanks trimmed.
using Headers = std::vector<std::pair<std::string, std::string>>;

/// The value of the first header named `name` (compared without regard to
/// case), or nullptr. The pointer lives as long as `headers`.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
  /// Total time for this request (connect to the end of the body); the
  /// client's own time-out when unset.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool follow_redirects = false;
  /// The answer fails when its body grows past this many bytes.
  std::optional<std::size_t> max_body;
  /// Reading stops after the chunk that brings the body to this many bytes
  /// or more; the answer keeps its first this many bytes and counts as
  /// complete.
  std::optional<std::size_t> body_cap;
  /// Pinned resolution, "host:port:address" entries (CURLOPT_RESOLVE form).
  std::vector<std::string> resolve;
  /// Connects directly even when the environment names a proxy.
  bool no_proxy = false;

  /// Sets `body` to the compact JSON text and adds the content type.
  Request& json(const nlohmann::json& value);
  /// The same for a body already written as JSON text.
  Request& json_body(std::string text);
  /// Adds "authorization: Bearer {key}".
  Request& bearer(std::string_view key);
};

struct Response {
  unsigned status = 0;
  Headers headers;
  std::string body;
};

/// Settings a client is built with. The defaults are the program's standard
/// settings; only the link follower's page client differs.
struct Settings {
  std::chrono::milliseconds timeout{20'000};
  std::optional<std::chrono::milliseconds> connect_timeout;
  /// Pooled connections idle longer than this are not reused but closed.
  std::chrono::seconds idle{90};
  std::string user_agent;
};

namespace detail {
class Engine;
}

/// A handle on one client; copies share the client and its connection pool.
/// The transfer thread ends when the last copy is gone; requests still in
/// flight then fail.
class Client {
 public:
  explicit Client(std::shared_ptr<detail::Engine> engine)
      : engine_(std::move(engine)) {}

  /// Sends `request` and waits for the whole answer. Any status is an
  /// answer; an error means no usable answer came: "error sending request
  /// for url ({url})" with curl's reason as the cause, or "error reading
  /// response body for url ({url})" when the answer broke off or was too
  /// large. Errors show the url masked (masked_url: no query value, user
  /// info or fragment), also inside curl's reason. Cancelling the awaiting
  /// coroutine aborts the transfer.
  runtime::Task<Result<Response>> send(Request request) const;

  /// Handles of ended transfers kept for the next requests. A handle is
  /// back among them before its request's answer is handed over, so the
  /// next request of a caller that sends one at a time reuses it.
  std::size_t idle_handles() const;

 private:
  std::shared_ptr<detail::Engine> engine_;
};

/// A client with the standard settings: 20 s per request, idle connections
/// closed after 90 s, TCP no-delay, the system's root certificates, proxies
/// from the environment, no redirects unless a request asks.
/// Throws std::runtime_error("http client: ...") when curl cannot be set up.
Client http();
Client http(Settings settings);

/// Whether an error of Client::send means that the peer gave no answer at
/// all: the request timed out (connecting or waiting for the answer), or the
/// connection was refused, reset or closed before any answer came. Such an
/// error carries the system's error number (ETIMEDOUT, ECONNREFUSED,
/// ECONNRESET) as its os_code, and any error carrying one of these numbers
/// counts (the link guard's timed-out name lookup carries ETIMEDOUT).
bool no_answer(const Error& error);

/// The error's message followed by its causes, joined with ": ", for places
/// that carry an error as one text.
std::string chain_text(const Error& error);

}  // namespace korvanta::net

#endif  // KORVANTA_SERVICE_NET_H_
