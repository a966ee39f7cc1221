/*
 * Serves a local HTTP/1.1 imitation of the Bot API sendMessage call for tests. Impl owns an
 * io_context that runs on its own thread; accept_loop starts one serve coroutine per connection,
 * and serve passes each parsed request to FakeBotApi::handle and writes back the status and JSON
 * body it returns. handle records every request under mu_, checks the method, path and body,
 * numbers the accepted sends, refuses the chosen one, and, when an injection path is set, appends
 * an updateNewMessage line built by new_message_update. The test-facing getters copy the recorded
 * state under the same mutex.
 */
#include "tests/fakes/botapi/fake_botapi.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <ctime>
#include <thread>

namespace korvanta::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::json;

namespace {

// Decodes the four entities Telegram's HTML mode knows by name.
std::string unescape(std::string_view s) {
  // Only these four names are decoded; any other '&' is copied as it is, so "&nbsp;" passes
  // through unchanged.
  static constexpr std::pair<std::string_view, char> kNamed[] = {
      {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}};
  std::string out;
  // i moves past a whole entity on a match and past one byte otherwise, so "&amp;lt;" becomes
  // "&lt;" and is not decoded a second time.
  for (std::size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& [name, c] : kNamed) {
        if (s.substr(i, name.size()) == name) {
          out += c;
          i += name.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

// Counts the UTF-16 code units of UTF-8 text. Continuation bytes (10xxxxxx) are skipped, a lead
// byte of 0xF0 or above starts a four-byte sequence and counts 2, and any other byte counts 1. For
// example, a four-byte emoji counts 2 and a two-byte Cyrillic letter counts 1.
std::size_t utf16_units(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) == 0x80) continue;
    n += c >= 0xF0 ? 2 : 1;
  }
  return n;
}

}  // namespace

// Alternates between tags and text runs. Text runs are unescaped and appended; tags are dropped,
// except that <a href> opens a link and </a> closes it into an entity. Offsets are utf16_units of
// the text built so far.
Json html_to_formatted(std::string_view html) {
  std::string text;
  Json entities = Json::array();
  std::optional<std::pair<std::size_t, std::string>> open_link;  // offset, url
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      const std::size_t end = html.find('>', i);
      // A '<' with no closing '>' ends parsing and drops the rest, so "ab<c" yields the text "ab".
      if (end == std::string_view::npos) break;
      const std::string_view tag = html.substr(i + 1, end - i - 1);
      i = end + 1;
      // Only tags that start with "a " and hold href=" open a link; a second <a> before </a>
      // replaces the pending one.
      if (tag.starts_with("a ")) {
        const std::size_t href = tag.find("href=\"");
        if (href != std::string_view::npos) {
          // 6 skips the `href="` prefix; if there is no closing quote, to is npos and the
          // substring runs to the end of the tag.
          const std::size_t from = href + 6;
          const std::size_t to = tag.find('"', from);
          open_link.emplace(utf16_units(text),
                            unescape(tag.substr(from, to - from)));
        }
      } else if (tag == "/a" && open_link) {
        entities.push_back({{"@type", "textEntity"},
                            {"offset", open_link->first},
                            {"length", utf16_units(text) - open_link->first},
                            {"type",
                             {{"@type", "textEntityTypeTextUrl"},
                              {"url", open_link->second}}}});
        open_link.reset();
      }
      continue;
    }
    const std::size_t next = html.find('<', i);
    const std::size_t stop =
        next == std::string_view::npos ? html.size() : next;
    text += unescape(html.substr(i, stop - i));
    i = stop;
  }
  // A link still open at the end produces no entity.
  return {{"@type", "formattedText"}, {"text", text}, {"entities", entities}};
}

Json new_message_update(const Json& send_body, std::int64_t message_id,
                        std::int64_t bot_user_id, std::int64_t date) {
  // Without parse_mode HTML the text is kept as it is, with no entities; a missing chat_id becomes
  // 0.
  const bool html = send_body.value("parse_mode", "") == "HTML";
  const std::string raw = send_body.value("text", "");
  Json formatted = html ? html_to_formatted(raw)
                        : Json{{"@type", "formattedText"},
                               {"text", raw},
                               {"entities", Json::array()}};
  Json message = {
      {"@type", "message"},
      {"id", message_id},
      {"chat_id", send_body.value("chat_id", std::int64_t{0})},
      {"sender_id", {{"@type", "messageSenderUser"}, {"user_id", bot_user_id}}},
      {"is_outgoing", false},
      {"date", date},
      {"edit_date", 0},
      {"content", {{"@type", "messageText"}, {"text", std::move(formatted)}}},
      {"reply_markup", nullptr}};
  // Each inline_keyboard button becomes a URL button, with a missing text or url read as an empty
  // string; a reply_markup with no inline_keyboard gives an empty rows array.
  if (send_body.contains("reply_markup")) {
    Json rows = Json::array();
    for (const Json& row :
         send_body["reply_markup"].value("inline_keyboard", Json::array())) {
      Json buttons = Json::array();
      for (const Json& b : row) {
        buttons.push_back({{"@type", "inlineKeyboardButton"},
                           {"text", b.value("text", "")},
                           {"type",
                            {{"@type", "inlineKeyboardButtonTypeUrl"},
                             {"url", b.value("url", "")}}}});
      }
      rows.push_back(std::move(buttons));
    }
    message["reply_markup"] = {{"@type", "replyMarkupInlineKeyboard"},
                               {"rows", std::move(rows)}};
  }
  return {{"@type", "updateNewMessage"}, {"message", std::move(message)}};
}

struct FakeBotApi::Impl {
  // The acceptor binds port 0 in the constructor, so the OS picks a free port and url() can read
  // it back as soon as the object exists.
  explicit Impl(FakeBotApi& owner)
      : owner(owner),
        acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      // The loop ends at the first accept error, for example once io has been stopped.
      if (ec) co_return;
      asio::co_spawn(io, serve(std::move(socket)), asio::detached);
    }
  }

  // buffer outlives each request, so bytes read past one request on a kept-alive connection feed
  // the next one.
  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      auto [ec, n] = co_await http::async_read(
          socket, buffer, req, asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      // handle runs on the io thread and takes mu_ itself, so the test thread's getters never see
      // a half-recorded request.
      Answer answer = owner.handle(BotRequest{
          std::string(req.method_string()), std::string(req.target()),
          req.body(), std::chrono::steady_clock::now()});
      http::response<http::string_body> res{
          static_cast<http::status>(answer.status), req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(answer.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(
          socket, res, asio::as_tuple(asio::use_awaitable));
      (void)wn;
      // The connection ends on a write error or when the client did not ask for keep-alive.
      if (wec || !req.keep_alive()) co_return;
    }
  }

  FakeBotApi& owner;
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
};

FakeBotApi::FakeBotApi(std::string token)
    : token_(std::move(token)), impl_(std::make_unique<Impl>(*this)) {
  // The accept loop is queued before run() starts, so run() has work and does not return at once.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([this] { impl_->io.run(); });
}

// stop() makes run() return without finishing pending coroutines, so join() cannot hang on an open
// connection.
FakeBotApi::~FakeBotApi() {
  impl_->io.stop();
  impl_->thread.join();
}

std::string FakeBotApi::url() const {
  return "http://127.0.0.1:" +
         std::to_string(impl_->acceptor.local_endpoint().port());
}

// Only one send number can be refused; a later call replaces the earlier one.
void FakeBotApi::refuse(std::size_t n) {
  std::lock_guard lk(mu_);
  refuse_ = n;
}

void FakeBotApi::inject_into(std::string path, std::int64_t bot_user_id) {
  std::lock_guard lk(mu_);
  inject_path_ = std::move(path);
  bot_user_id_ = bot_user_id;
}

std::vector<BotRequest> FakeBotApi::received() const {
  std::lock_guard lk(mu_);
  return received_;
}

// Filters by path suffix alone, so refused sends and sends with a wrong token are included; a body
// that is not JSON appears as nlohmann's discarded value.
std::vector<Json> FakeBotApi::sends() const {
  std::vector<Json> out;
  for (const BotRequest& r : received()) {
    if (r.path.ends_with("/sendMessage"))
      out.push_back(Json::parse(r.body, nullptr, false));
  }
  return out;
}

FakeBotApi::Answer FakeBotApi::handle(BotRequest request) {
  std::lock_guard lk(mu_);
  received_.push_back(request);
  auto error = [](unsigned code, std::string_view description) {
    return Answer{
        code,
        Json{{"ok", false}, {"error_code", code}, {"description", description}}
            .dump()};
  };
  // A wrong method or a wrong token gives 404, but the request has already been recorded.
  if (request.method != "POST" ||
      request.path != "/bot" + token_ + "/sendMessage") {
    return error(404, "Not Found");
  }
  const Json body = Json::parse(request.body, nullptr, false);
  // Unparseable JSON becomes a discarded value, which is not an object, so it gets 400 here.
  if (!body.is_object() || !body.contains("chat_id") ||
      !body.contains("text")) {
    return error(400, "Bad Request: message text is empty");
  }
  // Only well-formed posts to the right path are numbered; the refused send still uses up its
  // number, so later message ids skip it.
  const std::size_t n = ++sends_;
  // An unset refuse_ compares unequal to every n.
  if (refuse_ == n) return error(400, "Bad Request: chat not found");

  const std::int64_t date = static_cast<std::int64_t>(std::time(nullptr));
  if (inject_path_) {
    // TDLib message ids are server ids shifted left by 20 bits.
    const std::string line =
        new_message_update(body, static_cast<std::int64_t>(n) << 20,
                           bot_user_id_, date)
            .dump() +
        "\n";
    // The file is opened and closed for each post with O_APPEND, so lines are added whole and in
    // order; if it cannot be opened, the post is still answered with 200.
    const int fd = ::open(inject_path_->c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, line.data(), line.size());
      ::close(fd);
    }
  }
  Json result = {
      {"message_id", n}, {"chat", {{"id", body["chat_id"]}}}, {"date", date}};
  return Answer{200, Json{{"ok", true}, {"result", std::move(result)}}.dump()};
}

}  // namespace korvanta::fakes
