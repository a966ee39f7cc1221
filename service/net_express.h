#ifndef KORVANTA_SERVICE_NET_EXPRESS_H_
#define KORVANTA_SERVICE_NET_EXPRESS_H_

// The client's express lane: a small GET or POST sent over a kept HTTP/1.1
// connection on the awaiting coroutine's own executor, with no hand-off to
// the transfer thread and back. It serves requests that are frequent and
// on the hot path (the mint check); every request it cannot serve exactly
// as curl would (a proxy, pinned resolution, redirects, a capped body) goes
// the curl way.

#include "runtime/error.h"
#include "runtime/runtime.h"
#include "service/net.h"

namespace korvanta::net::detail {

/// Whether `request` asked for the express lane and can take it: GET or
/// POST to an http or https URL with a host and no user part, no pinned
/// resolution, no redirects, no body cap, and no proxy named by the
/// environment for it (unless the request sets `no_proxy`).
bool express_eligible(const Request& request);

/// Sends an eligible request with `settings` (time-out, connect time-out,
/// idle age of kept connections, user agent). Errors read as the curl lane's
/// do: "error sending request for url ({url})" or "error reading response
/// body for url ({url})" with the reason as the cause. A kept connection
/// that the server has closed meanwhile is replaced once, as curl does.
runtime::Task<Result<Response>> express_send(const Settings& settings,
                                             Request request);

}  // namespace korvanta::net::detail

#endif  // KORVANTA_SERVICE_NET_EXPRESS_H_
