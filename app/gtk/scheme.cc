/*
 * Serves the web view's "app" scheme by handing each request to the router on the runtime and
 * finishing it on the main thread. On the main thread, on_scheme_request reads the method, URI and
 * body into a SchemeRequest and spawns answer with a MainThreadRef to the WebKit request. answer
 * awaits route, then posts a Finished holding the reply to the default main context through an
 * idle source. finish_on_main builds the WebKit response from it. MainThreadRef keeps the request
 * alive across threads and always drops its reference on the main loop.
 */
#include "app/gtk/scheme.h"

#include <libsoup/soup.h>

#include <utility>

#include "app/gtk/object.h"
#include "app/router.h"
#include "runtime/runtime.h"

namespace korvanta::app::gtk {

namespace {

// A reference on a scheme request that is dropped on the main thread, where
// WebKit objects live, whichever thread lets go of it.
class MainThreadRef {
 public:
  explicit MainThreadRef(WebKitURISchemeRequest* request)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}
  // Moving leaves the source null, so exactly one destructor schedules the release.
  MainThreadRef(MainThreadRef&& other) noexcept
      : request_(std::exchange(other.request_, nullptr)) {}
  MainThreadRef& operator=(MainThreadRef&&) = delete;
  ~MainThreadRef() {
    if (request_ == nullptr) return;
    // The release is queued as an idle source on the default main context, so g_object_unref runs
    // on the main thread even when the last holder is a worker.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          g_object_unref(p);
          return G_SOURCE_REMOVE;
        },
        request_, nullptr);
  }
  WebKitURISchemeRequest* get() const { return request_; }

 private:
  WebKitURISchemeRequest* request_;
};

// Carries the request and reply from the runtime task to the main thread. If its idle source is
// removed without running, the destroy notify deletes it, and the MainThreadRef still schedules
// the release.
struct Finished {
  MainThreadRef request;
  Reply reply;
};

gboolean finish_on_main(gpointer data) {
  auto* done = static_cast<Finished*>(data);
  Reply& reply = done->reply;
  // The size is taken before the body is moved out of the reply.
  const gsize size = reply.body.size();
  // The stream keeps the bytes; the reply's string is moved into them.
  auto text = std::make_unique<std::string>(std::move(reply.body));
  const char* start = text->data();
  // The GBytes takes ownership of the string and deletes it when its last reference goes. The
  // stream holds its own reference, so the local one is dropped right after.
  GBytes* bytes = g_bytes_new_with_free_func(
      start, size, [](gpointer p) { delete static_cast<std::string*>(p); },
      text.release());
  Ref<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  g_bytes_unref(bytes);

  Ref<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_status(response.get(), reply.status, nullptr);
  // The page load takes its type from here, fetch() from the headers.
  webkit_uri_scheme_response_set_content_type(response.get(),
                                              reply.content_type.c_str());
  // The content type goes into the headers: the response's own content-type
  // setter does not reach the page's fetch().
  SoupMessageHeaders* headers =
      soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type",
                               reply.content_type.c_str());
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(done->request.get(),
                                                 response.get());
  return G_SOURCE_REMOVE;
}

runtime::Task<void> answer(std::shared_ptr<App> app, SchemeRequest request,
                           MainThreadRef held) {
  Reply reply =
      co_await route(app, std::move(request.method), std::move(request.path),
                     std::move(request.body));
  auto done =
      std::make_unique<Finished>(Finished{std::move(held), std::move(reply)});
  // An idle source, never g_main_context_invoke: from a worker that could
  // run the callback on the worker itself while the main loop is not
  // iterating.
  g_idle_add_full(G_PRIORITY_DEFAULT, finish_on_main, done.release(),
                  [](gpointer p) { delete static_cast<Finished*>(p); });
}

// Reads synchronously in 16 KiB chunks until a read returns 0 at the end or a negative value on
// error, keeping what was read so far; a request without a body stream gives an empty body.
std::string read_body(WebKitURISchemeRequest* request) {
  std::string body;
  Ref<GInputStream> stream(webkit_uri_scheme_request_get_http_body(request));
  if (!stream) return body;
  char buf[16384];
  for (;;) {
    const gssize n =
        g_input_stream_read(stream.get(), buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  return body;
}

struct SchemeData {
  std::shared_ptr<App> app;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  // answer receives its own copy of the shared_ptr, so the App stays alive while the task runs.
  const auto& app = static_cast<SchemeData*>(data)->app;
  SchemeRequest r = scheme_request(
      webkit_uri_scheme_request_get_http_method(request),
      webkit_uri_scheme_request_get_uri(request), read_body(request));
  runtime::spawn(app->executor,
                 answer(app, std::move(r), MainThreadRef(request)),
                 "window request");
}

}  // namespace

SchemeRequest scheme_request(const char* method, std::string_view uri,
                             std::string body) {
  SchemeRequest out;
  out.method = (method != nullptr && *method != '\0') ? method : "GET";
  out.body = std::move(body);
  std::string_view rest = uri;
  if (const auto colon = rest.find("://"); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 3);
    const auto slash = rest.find_first_of("/?#");
    rest = slash == std::string_view::npos ? std::string_view{}
                                           : rest.substr(slash);
  }
  // A URI without "://" is taken whole as the path and only cut at '?' or '#'.
  rest = rest.substr(0, rest.find_first_of("?#"));
  out.path = rest.empty() ? "/" : std::string(rest);
  return out;
}

bool navigation_allowed(std::string_view uri) {
  return uri.starts_with("app://");
}

void install_app_scheme(WebKitWebContext* context, std::shared_ptr<App> app) {
  auto data = std::make_unique<SchemeData>(SchemeData{std::move(app)});
  // The WebKit context owns the SchemeData and frees it through the destroy notify; until then its
  // shared_ptr keeps the App alive.
  webkit_web_context_register_uri_scheme(
      context, "app", on_scheme_request, data.release(),
      [](gpointer p) { delete static_cast<SchemeData*>(p); });
}

}  // namespace korvanta::app::gtk
