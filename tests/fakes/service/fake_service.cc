/*
 * Imitates the Korvanta service over HTTP on one loopback port. Each connection coroutine reads
 * requests and stamps them. It answers either from a queue of scripted replies per call, keyed by
 * "METHOD target", or from built-in defaults for pairing, the link page, signals and device chats.
 * A POST to /link makes this server act as a client of the application's local window port and
 * pass the pairing code there. All coroutines run on one io thread; mu_ guards the scripts,
 * settings and request log, which test threads set and read while the server runs.
 */
#include "tests/fakes/service/fake_service.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <random>
#include <string_view>

namespace korvanta::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Replaces each of these four characters with its entity and copies the rest: "a<b" becomes
// "a&lt;b".
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A page of the stand-in's web terminal: a heading, a line, and optionally
// the one button that links this computer.
Reply link_page(unsigned status, std::string_view heading,
                std::string_view line, bool button = false) {
  // Both heading and line are escaped, so any text can be passed in.
  std::string body =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<title>Korvanta</title></head><body style=\"font-family:sans-serif;"
      "max-width:28em;margin:4em auto;text-align:center\"><h1>" +
      html_escaped(heading) + "</h1><p>" + html_escaped(line) + "</p>";
  // The form posts to /link, which serve hands to link_app.
  if (button) {
    body +=
        "<form method=\"post\" action=\"/link\"><button type=\"submit\" "
        "style=\"font-size:1.1em;padding:.6em 1.4em\">Link this computer"
        "</button></form>";
  }
  body += "</body></html>";
  return Reply{status,
               std::move(body),
               {{"content-type", "text/html; charset=utf-8"},
                {"cache-control", "no-store"}},
               {}};
}

}  // namespace

struct FakeService::Impl {
  explicit Impl(FakeService& owner)
      : owner(owner),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    std::chrono::milliseconds delay;
    {
      // Read once per connection, before its first request, so a change affects only connections
      // accepted afterwards. The timer waits without blocking other connections.
      std::lock_guard lk(owner.mu_);
      delay = owner.new_connection_delay_;
    }
    if (delay.count() > 0) {
      asio::steady_timer timer(io, delay);
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(
          socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      Received r;
      r.method = std::string(req.method_string());
      r.path = std::string(req.target());
      if (auto it = req.find(http::field::authorization); it != req.end()) {
        r.authorization = std::string(it->value());
      }
      // Header names are lowercased, so they can be looked up whatever case the client sent.
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name)
          c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        r.headers.emplace_back(std::move(name), std::string(field.value()));
      }
      r.body = req.body();
      // Stamped on arrival, before any reply delay; max_in_window counts these times.
      r.at = std::chrono::steady_clock::now();
      Reply reply;
      // Link posts are logged through record, which sets no status, and they bypass the scripted
      // queues.
      if (r.method == "POST" && r.path.starts_with("/link")) {
        owner.record(r);
        reply = co_await link_app();
      } else {
        reply = owner.next_reply(r);
      }
      // The reply delay holds up only this connection's later requests; other connections go on
      // meanwhile.
      if (reply.delay.count() > 0) {
        asio::steady_timer timer(io, reply.delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      http::response<http::string_body> res{
          static_cast<http::status>(reply.status), req.version()};
      // Only the reply's own headers are sent; prepare_payload adds the length.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = reply.body;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(
          socket, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      if (wec || !req.keep_alive()) co_return;
    }
  }

  // One request to the application's local window port, on a connection
  // of its own (the port answers one request per connection); none when it
  // cannot be reached or does not answer.
  asio::awaitable<std::optional<http::response<http::string_body>>> ask_app(
      unsigned port, http::verb method, std::string path, std::string body) {
    // Each call uses a fresh connection, which closes when the coroutine returns.
    tcp::socket socket(io);
    auto [cec] = co_await socket.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                      static_cast<std::uint16_t>(port)),
        asio::as_tuple(asio::use_awaitable));
    // A failure to connect, write or read gives nullopt, which link_app shows as unreachable.
    if (cec) co_return std::nullopt;
    http::request<http::string_body> req{method, path, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (!body.empty()) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body);
    req.prepare_payload();
    auto [wec, wn] = co_await http::async_write(
        socket, req, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    if (wec) co_return std::nullopt;
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(
        socket, buffer, res, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return std::nullopt;
    co_return res;
  }

  // The service's side of linking from the browser: the real service hands
  // the application a pairing link through the browser; here the stand-in
  // hands the code to the application's local window port, as if it had
  // been pasted, so one click links it on any machine (with or without a
  // display or a registered link handler).
  asio::awaitable<Reply> link_app() {
    std::string app, code;
    {
      // The values are copied under the lock, and the lock is released before any await, so test
      // threads calling the setters are never blocked during network waits.
      std::lock_guard lk(owner.mu_);
      app = owner.app_url_;
      // With no code set, a fresh random one is sent; default_reply then accepts any code at
      // /pairings/redeem, because its check applies only when a code is set.
      code = owner.pairing_code_.empty() ? random_pairing_code()
                                         : owner.pairing_code_;
    }
    constexpr std::string_view kPrefix = "http://127.0.0.1:";
    unsigned port = 0;
    if (app.starts_with(kPrefix))
      port = std::atoi(app.c_str() + kPrefix.size());
    if (port == 0 || port > 65535) {
      co_return link_page(500, "Korvanta Reader is not reachable",
                          "This stand-in does not know the application's "
                          "window address.");
    }
    std::string pair = nlohmann::json{{"code", code}}.dump();
    const auto res = co_await ask_app(
        port, http::verb::post, std::string("/api/pair"), std::move(pair));
    if (!res) {
      co_return link_page(502, "Korvanta Reader is not reachable",
                          "Start it again, then reload this page.");
    }
    // Any status other than 200 falls through to asking the app for its state.
    if (res->result_int() == 200) {
      co_return link_page(200, "This computer is linked",
                          "Korvanta Reader continues by itself. You can "
                          "close this tab.");
    }
    // A second click-through, or this page opened again, finds the computer
    // linked already: that is what the user came for, not a failure.
    const auto state = co_await ask_app(
        port, http::verb::get, std::string("/api/state"), std::string());
    if (state) {
      const auto s = nlohmann::json::parse(state->body(), nullptr, false);
      if (s.is_object() && s.value("paired", false)) {
        co_return link_page(200, "Already linked",
                            "This computer is linked to your Korvanta "
                            "account. You can close this tab.");
      }
    }
    // The app's "error" string, when present, becomes the page's line; otherwise a generic line is
    // used.
    const auto answer = nlohmann::json::parse(res->body(), nullptr, false);
    std::string why = "Linking failed.";
    if (answer.is_object() && answer.contains("error") &&
        answer["error"].is_string()) {
      why = answer["error"].get<std::string>();
    }
    co_return link_page(409, "Not linked", why);
  }

  FakeService& owner;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

FakeService::FakeService() : impl_(std::make_unique<Impl>(*this)) {
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  // accept_loop is spawned before run starts, so run has work and does not return at once.
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

FakeService::~FakeService() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

// Replies are appended to the queue for that call, so two calls queue both lists in order. The
// call is method, space, target, as in "GET /device/chats/selected".
void FakeService::script(const std::string& call, std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  auto& q = scripts_[call];
  q.insert(q.end(), replies.begin(), replies.end());
}

void FakeService::set_device(std::string id, std::string key) {
  std::lock_guard lk(mu_);
  device_id_ = std::move(id);
  device_key_ = std::move(key);
}

void FakeService::set_selected(nlohmann::json chat_ids) {
  std::lock_guard lk(mu_);
  selected_ = std::move(chat_ids);
}

void FakeService::set_pairing_code(std::string code) {
  std::lock_guard lk(mu_);
  pairing_code_ = std::move(code);
}

void FakeService::set_chat_routes_live(bool live) {
  std::lock_guard lk(mu_);
  chat_routes_live_ = live;
}

void FakeService::set_new_connection_delay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  new_connection_delay_ = d;
}

void FakeService::set_app_url(std::string url) {
  std::lock_guard lk(mu_);
  app_url_ = std::move(url);
}

void FakeService::record(const Received& r) {
  std::lock_guard lk(mu_);
  received_.push_back(r);
}

std::vector<Received> FakeService::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

std::size_t FakeService::count(const std::string& call) const {
  std::lock_guard lk(mu_);
  std::size_t n = 0;
  for (const auto& r : received_) {
    // The target includes any query string, so "GET /link?x" does not match "GET /link".
    if (r.method + " " + r.path == call) ++n;
  }
  return n;
}

std::size_t FakeService::max_in_window(
    const std::string& call, std::chrono::steady_clock::duration window) const {
  std::lock_guard lk(mu_);
  std::vector<std::chrono::steady_clock::time_point> at;
  for (const auto& r : received_) {
    if (r.method + " " + r.path == call) at.push_back(r.at);
  }
  // Requests are served by one thread, but keep the count honest anyway.
  std::sort(at.begin(), at.end());
  std::size_t best = 0, first = 0;
  // Sliding window: first advances until the span is under window. Times 0, 100, 150 and 400 ms
  // with a 200 ms window give 3, the first three; at 400 all earlier times fall out. Two requests
  // exactly window apart never share a window.
  for (std::size_t last = 0; last < at.size(); ++last) {
    while (at[last] - at[first] >= window) ++first;
    best = std::max(best, last - first + 1);
  }
  return best;
}

Reply FakeService::next_reply(const Received& r) {
  std::lock_guard lk(mu_);
  // Logged and answered under one lock, so log order and queue order agree.
  received_.push_back(r);
  auto it = scripts_.find(r.method + " " + r.path);
  Reply reply;
  // An exhausted queue falls back to the defaults instead of failing.
  if (it != scripts_.end() && !it->second.empty()) {
    reply = it->second.front();
    it->second.erase(it->second.begin());
  } else {
    reply = default_reply(r.method, r.path, r.body);
  }
  // Only entries logged here carry the status they were answered with.
  received_.back().status = reply.status;
  return reply;
}

// Called with mu_ held.
Reply FakeService::default_reply(const std::string& method,
                                 const std::string& path,
                                 const std::string& body) {
  if (method == "POST" && path == "/pairings/redeem") {
    // The code must equal the set one as a JSON string. With no code set, any body is redeemed for
    // the configured device id and key.
    if (!pairing_code_.empty()) {
      const auto j = nlohmann::json::parse(body, nullptr, false);
      const bool match = j.is_object() && j.contains("code") &&
                         j["code"] == nlohmann::json(pairing_code_);
      if (!match) {
        return Reply::json(404, {{"code", "PAIRING_CODE_NOT_FOUND"},
                                 {"message", "no such pairing code"}});
      }
    }
    return Reply::json(201,
                       {{"deviceId", device_id_}, {"deviceKey", device_key_}});
  }
  // Query strings are accepted on the link page only, not on the other routes.
  if (method == "GET" && (path == "/link" || path.starts_with("/link?"))) {
    return link_page(200, "Link Korvanta Reader",
                     "Signed in to Korvanta. Link Korvanta Reader on this "
                     "computer to your account.",
                     true);
  }
  // Checked before the chat routes below, so it answers 404 for every method on any path under
  // /device/chats; /signals is not affected.
  if (!chat_routes_live_ && path.starts_with("/device/chats")) {
    return Reply::json(
        404, {{"code", "not_found"}, {"message", "chat routes are not live"}});
  }
  if (method == "POST" && path == "/signals") {
    // signals_ is guarded by mu_ like the rest, so ids run sig-1, sig-2 and so on across all
    // connections.
    return Reply::json(200, {{"id", "sig-" + std::to_string(++signals_)},
                             {"state", "accepted"}});
  }
  if (method == "PUT" && path == "/device/chats") {
    auto j = nlohmann::json::parse(body, nullptr, false);
    std::size_t n = 0;
    // Malformed JSON or a missing chats array is accepted as 0 chats, not rejected.
    if (j.is_object() && j.contains("chats") && j["chats"].is_array())
      n = j["chats"].size();
    return Reply::json(200, {{"accepted", n}});
  }
  if (method == "GET" && path == "/device/chats/selected") {
    return Reply::json(200, {{"chatIds", selected_}});
  }
  return Reply::json(404,
                     {{"code", "not_found"}, {"message", "no such route"}});
}

std::string random_pairing_code() {
  static constexpr std::string_view kAlphabet =
      "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
  // 32 symbols and 12 picks give 32^12 = 2^60 possible codes; a std::random_device is opened on
  // each call.
  std::random_device random;
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string code;
  for (int i = 0; i < 12; ++i) code += kAlphabet[pick(random)];
  return code;
}

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  // The port was free a moment ago, and nothing listens on it when this returns.
  a.close();
  return port;
}

}  // namespace korvanta::fakes
