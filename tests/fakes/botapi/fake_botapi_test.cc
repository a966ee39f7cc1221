// The Bot API stand-in: Telegram's HTML reading, the answers it gives and the
// updates it hands to the TDLib stand-in.

#include "tests/fakes/botapi/fake_botapi.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>

namespace korvanta::fakes {
namespace {

using Json = nlohmann::json;
namespace http = boost::beast::http;

// A body that is not JSON becomes nlohmann's discarded value.
struct Answer {
  unsigned status = 0;
  Json body;
};

Answer post(const std::string& base, const std::string& path,
            const std::string& body) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  boost::beast::tcp_stream stream(io);
  const std::string host_port = base.substr(std::string("http://").size());
  const auto colon = host_port.find(':');
  stream.connect(resolver.resolve(host_port.substr(0, colon),
                                  host_port.substr(colon + 1)));
  // 11 is HTTP/1.1.
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, host_port);
  req.set(http::field::content_type, "application/json");
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {res.result_int(), Json::parse(res.body(), nullptr, false)};
}

TEST(HtmlToFormatted, LinksBecomeTextUrlEntitiesWithUtf16Offsets) {
  struct Row {
    std::string html;
    std::string text;
    Json entities;
  };
  // Third row: the emoji (2 units), the letter (1), the space (1) and "x" (1) put the link at
  // offset 5; its two characters give length 2.
  const Row rows[] = {
      {"plain &lt;b&gt; &amp; text", "plain <b> & text", Json::array()},
      {R"(<a href="https://x.test/coin/A?b=1&amp;c=2">chart here</a>)",
       "chart here",
       Json::array({{{"@type", "textEntity"},
                     {"offset", 0},
                     {"length", 10},
                     {"type",
                      {{"@type", "textEntityTypeTextUrl"},
                       {"url", "https://x.test/coin/A?b=1&c=2"}}}}})},
      // An emoji is two UTF-16 units, a Cyrillic letter one.
      {"\xF0\x9F\x9A\x80\xD0\xB0 <b>x</b><a href=\"u\">\xD0\xB0y</a>",
       "\xF0\x9F\x9A\x80\xD0\xB0 x\xD0\xB0y",
       Json::array(
           {{{"@type", "textEntity"},
             {"offset", 5},
             {"length", 2},
             {"type", {{"@type", "textEntityTypeTextUrl"}, {"url", "u"}}}}})},
  };
  for (const Row& row : rows) {
    const Json f = html_to_formatted(row.html);
    EXPECT_EQ(f["text"], row.text) << row.html;
    EXPECT_EQ(f["entities"], row.entities) << row.html;
  }
}

TEST(FakeBotApi, AnswersTheBotRefusesTheChosenSendAndInjectsTheOthers) {
  // The pid keeps the injection file apart from other test processes; it is removed before the
  // test and again at the end.
  const auto inject =
      std::filesystem::temp_directory_path() /
      ("korvanta-botapi-" + std::to_string(::getpid()) + ".jsonl");
  std::filesystem::remove(inject);
  FakeBotApi api("123:abc");
  // With refuse(2) the second, identical post is rejected with 400 while the first is accepted.
  api.refuse(2);
  api.inject_into(inject.string(), 42);

  const Json first = {
      {"chat_id", -100777},
      {"text", "new one"},
      {"parse_mode", "HTML"},
      {"reply_markup",
       {{"inline_keyboard",
         {{{{"text", "Buy"}, {"url", "https://x.test/coin/A"}}}}}}}};
  Answer a = post(api.url(), "/bot123:abc/sendMessage", first.dump());
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.body["ok"], true);
  EXPECT_EQ(a.body["result"]["message_id"], 1);

  a = post(api.url(), "/bot123:abc/sendMessage", first.dump());
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body["ok"], false);

  // A wrong token gets 404, yet the request is still recorded and, since its path ends in
  // /sendMessage, counted by sends().
  a = post(api.url(), "/botWRONG/sendMessage", first.dump());
  EXPECT_EQ(a.status, 404u);
  EXPECT_EQ(a.body["ok"], false);

  EXPECT_EQ(api.received().size(), 3u);
  ASSERT_EQ(api.sends().size(), 3u);
  EXPECT_EQ(api.sends()[0], first);

  // Only the accepted send reaches the group.
  std::ifstream in(inject);
  std::vector<Json> lines;
  for (std::string line; std::getline(in, line);)
    lines.push_back(Json::parse(line));
  // Only the accepted first post produced a line; the refused send and the wrong-token send
  // produced none.
  ASSERT_EQ(lines.size(), 1u);
  const Json& m = lines[0]["message"];
  EXPECT_EQ(lines[0]["@type"], "updateNewMessage");
  // The first accepted send is number 1, shifted left by 20 bits.
  EXPECT_EQ(m["id"], 1 << 20);
  EXPECT_EQ(m["chat_id"], -100777);
  EXPECT_EQ(m["sender_id"]["user_id"], 42);
  EXPECT_EQ(m["content"]["text"]["text"], "new one");
  EXPECT_EQ(m["reply_markup"]["rows"][0][0]["type"]["url"],
            "https://x.test/coin/A");
  std::filesystem::remove(inject);
}

}  // namespace
}  // namespace korvanta::fakes
