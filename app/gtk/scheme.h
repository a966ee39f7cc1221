#ifndef KORVANTA_APP_GTK_SCHEME_H_
#define KORVANTA_APP_GTK_SCHEME_H_

// The web view's "app" scheme: every request of the window document goes to
// the router on the runtime, and the answer comes back on the main thread.

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/app.h"

namespace korvanta::app::gtk {

/// The start address of the window.
inline constexpr char kStartUrl[] = "app://localhost/";

/// A window request as the router takes it.
struct SchemeRequest {
  std::string method;
  std::string path;
  std::string body;
};

/// Builds the router's request from what the web view reports: `method` as
/// given ("GET" when the web view gives none), the path of `uri` without its
/// query or fragment ("/" when empty), and `body` unchanged.
SchemeRequest scheme_request(const char* method, std::string_view uri,
                             std::string body);

/// The navigation filter: only addresses that begin with "app://" may load.
bool navigation_allowed(std::string_view uri);

/// Serves the scheme "app" of `context` through the router. Main thread
/// only. Each request is answered from a task on `app`'s runtime; the answer
/// carries the route's status, "Content-Type" and "Cache-Control: no-store"
/// and is finished on the main thread (the default main context).
void install_app_scheme(WebKitWebContext* context, std::shared_ptr<App> app);

}  // namespace korvanta::app::gtk

#endif  // KORVANTA_APP_GTK_SCHEME_H_
