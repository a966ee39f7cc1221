// Links followed by `korvanta-reader run`: a message without a call of its
// own leads to a Telegram post, a channel's latest posts or a web page, and
// what comes back runs through the detector again. TDLib is the stand-in
// library; web pages come from the stand-in web server on 127.0.0.1, which
// the page guard lets through only for its one port.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>

#include "detect/mint_testing.h"
#include "tests/e2e/run/run_harness.h"
#include "tests/fakes/web/web_server.h"

namespace korvanta::e2e {
namespace {

constexpr std::int64_t kSource = -1001001;
constexpr std::int64_t kChannel = -1009009;
constexpr std::int64_t kChannel2 = -1009010;

// Addresses of the token list.
const std::vector<std::string>& listed() {
  static const std::vector<std::string> l = [] {
    std::mt19937_64 rng(20240712);
    std::vector<std::string> out;
    for (int i = 0; i < 10; ++i) out.push_back(testing::random_mint(rng));
    return out;
  }();
  return l;
}
const std::vector<std::string>& L = listed();

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

Json channel(std::int64_t id, const std::string& title) {
  return {{"@type", "chat"},
          {"id", id},
          {"title", title},
          {"type",
           {{"@type", "chatTypeSupergroup"},
            {"supergroup_id", -id},
            {"is_channel", true}}}};
}

// One source chat (a basic group, so no handle lookup), two channels, the
// token list; nothing outside 127.0.0.1 can be reached.
void world(Reader& run) {
  run.scenario["chats"] = {
      {{"@type", "chat"},
       {"id", kSource},
       {"title", "Source"},
       {"type", {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 1001}}}},
      channel(kChannel, "Alpha Calls"),
      channel(kChannel2, "Beta Calls")};
  run.scenario["rules"] = Json::array();
  Json list = Json::array();
  for (std::size_t i = 0; i < L.size(); ++i) {
    list.push_back({{"ca", L[i]},
                    {"symbol", "TK" + std::to_string(i)},
                    {"name", "Token"}});
  }
  std::ofstream(run.path("tokens.json")) << list.dump();
  run.config["token_list_file"] = quoted(run.path("tokens.json"));
  run.config["sources"] = "[" + std::to_string(kSource) + "]";
  run.config["rpc_url"] = quoted("http://127.0.0.1:1");
  run.config["api_url"] = quoted("http://127.0.0.1:1");
}

void rule(Reader& run, Json match, Json reply) {
  run.scenario["rules"].push_back(
      {{"match", std::move(match)}, {"reply", std::move(reply)}});
}

std::size_t count_ev(const std::vector<Json>& lines, const std::string& ev) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.value("ev", "") == ev;
  return n;
}

// The "msg" lines of one source message, in log order.
std::vector<Json> msgs_of(const Reader& run, std::int64_t id) {
  std::vector<Json> out;
  for (auto& l : run.of("msg")) {
    if (l["chat"] == kSource && l["msg_id"] == id) out.push_back(l);
  }
  return out;
}

// The first line with `key` equal to `value`, null when there is none.
Json line_with(const std::vector<Json>& lines, const std::string& key,
               const Json& value) {
  for (const auto& l : lines) {
    if (l.contains(key) && l[key] == value) return l;
  }
  return nullptr;
}

std::vector<std::string> mints_of(const std::vector<Json>& lines,
                                  const std::string& ev) {
  std::vector<std::string> out;
  for (const auto& l : lines) {
    if (l.value("ev", "") != ev) continue;
    out.push_back(ev == "event" ? l["event"]["mint"].get<std::string>()
                                : l["ca"].get<std::string>());
  }
  return out;
}

Json forward(const std::string& ca) {
  return {{"forward", ca}, {"layer", "Full"}};
}

// The "fetched" line as it must be, with the two times taken from the line.
Json fetched_line(const Json& got, std::int64_t id, const std::string& kind,
                  const std::string& link, int posts) {
  return {{"chat", kSource}, {"ev", "fetched"}, {"kind", kind},
          {"link", link},    {"ms", got["ms"]}, {"msg_id", id},
          {"posts", posts},  {"t", got["t"]}};
}

TEST(LinksE2E, TelegramPostAndChannelLinksYieldCalls) {
  Reader run("telegram");
  world(run);
  const std::string post_url = "https://t.me/alphacalls/42";
  rule(run, {{"@type", "getMessageLinkInfo"}, {"url", post_url}},
       {{"@type", "messageLinkInfo"},
        {"is_public", true},
        {"chat_id", kChannel},
        {"message_thread_id", 0},
        {"message", text_message(kChannel, msg_id(42), "fresh call " + L[0])},
        {"media_timestamp", 0},
        {"for_album", false}});
  rule(run, {{"@type", "searchPublicChat"}, {"username", "BetaCalls"}},
       channel(kChannel2, "Beta Calls"));
  // Newest first, as TDLib gives them: chatter, a call, an older call that
  // must not be read once the call before it decided, and a post older than
  // half an hour.
  rule(run, {{"@type", "getChatHistory"}, {"chat_id", kChannel2}},
       {{"@type", "messages"},
        {"total_count", 4},
        {"messages",
         {text_message(kChannel2, msg_id(9), "gm all", now_s() - 10),
          text_message(kChannel2, msg_id(8), "CA " + L[1], now_s() - 60),
          text_message(kChannel2, msg_id(7), "CA " + L[2], now_s() - 120),
          text_message(kChannel2, msg_id(6), "old CA " + L[3],
                       now_s() - 31 * 60)}}});
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();

  const std::int64_t date = now_s() - 5;
  run.inject(new_message(
      text_message(kSource, msg_id(1), "details in " + post_url + ".", date)));
  run.inject(new_message(
      text_message(kSource, msg_id(2), "all calls at t.me/BetaCalls")));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "fetched") == 2 && count_ev(lines, "msg") == 5 &&
           count_ev(lines, "sent") == 2;
  })) << run.err();

  // The post link: the message itself decides nothing and names the link;
  // the post is run with the link as its way in, under the message's time.
  auto m1 = msgs_of(run, msg_id(1));
  ASSERT_EQ(m1.size(), 2u);
  EXPECT_EQ(m1[0]["actions"], Json::array());
  EXPECT_EQ(m1[0]["following"], Json::array({post_url}));
  EXPECT_EQ(m1[0]["via"], nullptr);
  const Json via_post = m1[1];
  EXPECT_EQ(via_post, (Json{{"actions", {forward(L[0])}},
                            {"chat", kSource},
                            {"date", date},
                            {"edit", false},
                            {"engine_us", via_post["engine_us"]},
                            {"ev", "msg"},
                            {"following", Json::array()},
                            {"msg_id", msg_id(1)},
                            {"t", m1[0]["t"]},
                            {"text", "fresh call " + L[0]},
                            {"via", post_url}}));
  const Json f1 = line_with(run.of("fetched"), "link", post_url);
  EXPECT_EQ(f1, fetched_line(f1, msg_id(1), "linked_chat", post_url, 1));
  ASSERT_EQ(run.requests("getMessageLinkInfo").size(), 1u);

  // The public name: the channel's posts of the last half hour, newest first,
  // until the first that decides.
  auto m2 = msgs_of(run, msg_id(2));
  ASSERT_EQ(m2.size(), 3u);
  EXPECT_EQ(m2[0]["following"], Json::array({"BetaCalls"}));
  EXPECT_EQ(m2[1]["via"], "BetaCalls");
  EXPECT_EQ(m2[1]["text"], "gm all");
  EXPECT_EQ(m2[1]["actions"], Json::array());
  EXPECT_EQ(m2[1]["following"], Json::array());  // fetched texts start no links
  EXPECT_EQ(m2[2]["via"], "BetaCalls");
  EXPECT_EQ(m2[2]["actions"], Json::array({forward(L[1])}));
  const Json f2 = line_with(run.of("fetched"), "link", "BetaCalls");
  EXPECT_EQ(f2, fetched_line(f2, msg_id(2), "linked_chat", "BetaCalls", 3));
  const auto history = run.requests("getChatHistory");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["from_message_id"], 0);
  EXPECT_EQ(history[0]["offset"], 0);
  EXPECT_EQ(history[0]["limit"], 5);
  EXPECT_EQ(history[0]["only_local"], false);

  // Both calls go out with the linked-chat evidence; the dropped and the
  // old post give nothing. The two links are followed side by side, so
  // either call may go out first.
  ASSERT_TRUE(run.wait_ev("event", 2));
  const auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  const std::vector<std::string> both = sorted({L[0], L[1]});
  EXPECT_EQ(sorted(mints_of(run.log(), "sent")), both);
  for (const auto& l : run.of("event")) {
    EXPECT_EQ(l["event"]["mintEvidence"], "linked_chat") << l.dump();
    EXPECT_EQ(l["event"]["detection"]["mintCheck"], "token_list");
  }
  EXPECT_EQ(sorted(mints_of(run.log(), "event")), both);
  const Json sent0 = line_with(run.of("sent"), "ca", L[0]);
  ASSERT_TRUE(sent0.is_object());
  EXPECT_EQ(sent0["meta"]["msg_id"], msg_id(1));
  EXPECT_EQ(sent0["meta"]["t_recv"], m1[0]["t"]);
}

TEST(LinksE2E, LinkedPageGivesOnlyWholeAddresses) {
  fakes::WebServer web;
  // A whole address, a piece of another listed one, and the whole address
  // again: the page text keeps each run once.
  const std::string piece = L[5].substr(2, 34);
  web.set("/coin",
          fakes::WebPage{200,
                         {{"Content-Type", "text/html; charset=utf-8"}},
                         "<html><p title=\"x\">early " + piece + "</p><b>" +
                             L[4] + "</b><i>" + L[4] + "</i></html>"});
  Reader run("page");
  world(run);
  run.env[std::string("KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS")] =
      std::to_string(web.port());
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();

  const std::string url = web.url() + "/coin";
  run.inject(new_message(
      text_message(kSource, msg_id(1), "chart here (" + url + ")")));
  ASSERT_TRUE(run.wait_ev("sent")) << run.err();
  auto m1 = msgs_of(run, msg_id(1));
  ASSERT_EQ(m1.size(), 2u);
  EXPECT_EQ(m1[0]["following"], Json::array({url}));
  EXPECT_EQ(m1[1]["via"], url);
  EXPECT_EQ(m1[1]["text"], piece + "\n" + L[4]);
  EXPECT_EQ(
      m1[1]["actions"],
      Json::array({{{"skip", L[5]}, {"why", "PagePiece"}}, forward(L[4])}));
  const Json fetched = run.of("fetched").at(0);
  EXPECT_EQ(fetched, fetched_line(fetched, msg_id(1), "linked_page", url, 1));
  EXPECT_EQ(web.targets(), std::vector<std::string>{"/coin"});
  ASSERT_TRUE(run.wait_ev("event"));
  const Json event = run.of("event").at(0);
  EXPECT_EQ(event["event"]["mint"], L[4]);
  EXPECT_EQ(event["event"]["mintEvidence"], "linked_page");
  EXPECT_EQ(mints_of(run.log(), "sent"), std::vector<std::string>{L[4]});
}

TEST(LinksE2E, AFailedFetchIsTriedAgainByTheNextMessage) {
  fakes::WebServer web;
  Reader run("retry");
  world(run);
  run.env[std::string("KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS")] =
      std::to_string(web.port());
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();

  // Not there yet: 404.
  const std::string url = web.url() + "/soon";
  run.inject(
      new_message(text_message(kSource, msg_id(1), "stealth launch " + url)));
  ASSERT_TRUE(run.wait_ev("fetch_failed")) << run.err();
  const Json failed = run.of("fetch_failed").at(0);
  EXPECT_EQ(failed, (Json{{"chat", kSource},
                          {"error", "http 404"},
                          {"ev", "fetch_failed"},
                          {"link", url},
                          {"msg_id", msg_id(1)},
                          {"t", failed["t"]}}));

  // The failed link was forgotten, so the next message fetches it again.
  web.set("/soon",
          fakes::WebPage{200, {{"Content-Type", "text/plain"}}, "ca " + L[6]});
  run.inject(new_message(text_message(kSource, msg_id(2), "now live " + url)));
  ASSERT_TRUE(run.wait_ev("sent")) << run.err();
  EXPECT_EQ(msgs_of(run, msg_id(2)).at(0)["following"], Json::array({url}));
  EXPECT_EQ(msgs_of(run, msg_id(2)).at(1)["actions"],
            Json::array({forward(L[6])}));

  // A fetch that worked is remembered: the same link within ten minutes
  // starts nothing. The guard still refuses loopback on any other port and
  // by name.
  const std::string other = "http://127.0.0.1:1/x";
  const std::string by_name =
      "http://localhost:" + std::to_string(web.port()) + "/soon";
  run.inject(new_message(text_message(
      kSource, msg_id(3), "again " + url + " " + other + " " + by_name)));
  ASSERT_TRUE(run.wait_ev("fetch_failed", 3)) << run.err();
  EXPECT_EQ(msgs_of(run, msg_id(3)).at(0)["following"],
            Json::array({other, by_name}));
  for (const std::string& link : {other, by_name}) {
    const Json f = line_with(run.of("fetch_failed"), "link", link);
    ASSERT_TRUE(f.is_object()) << link;
    EXPECT_EQ(f["error"], "host refused") << link;
  }
  EXPECT_EQ(web.targets(), (std::vector<std::string>{"/soon", "/soon"}));
}

// A member floods the chat with links to a page that never answers; a call
// behind a link posted after the flood must not wait for the flood's
// time-outs. Only the links already being followed when the call arrives
// may end before it; every flood link ends with a line of its own.
TEST(LinksE2E, ACallBehindALinkGoesOutAheadOfAFloodOfStalledLinks) {
  constexpr int kFloodMessages = 30;
  constexpr int kLinksEach = 3;
  constexpr std::size_t kPermits = 4;
  fakes::WebServer web;
  std::vector<std::string> flood;
  for (int i = 0; i < kFloodMessages * kLinksEach; ++i) {
    const std::string path = "/stall/" + std::to_string(i);
    web.set(path, fakes::WebPage{200, {}, "", /*stall=*/true});
    flood.push_back(web.url() + path);
  }
  web.set("/call",
          fakes::WebPage{200, {{"Content-Type", "text/plain"}}, "ca " + L[7]});
  Reader run("flood");
  world(run);
  run.env[std::string("KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS")] =
      std::to_string(web.port());
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();

  for (int m = 0; m < kFloodMessages; ++m) {
    std::string text = "gem alert";
    for (int k = 0; k < kLinksEach; ++k)
      text += " " + flood[m * kLinksEach + k];
    run.inject(new_message(text_message(kSource, msg_id(1 + m), text)));
  }
  // Every flood link has been handed on before the call arrives.
  ASSERT_TRUE(run.wait_ev("msg", kFloodMessages)) << run.err();
  for (int m = 0; m < kFloodMessages; ++m) {
    ASSERT_EQ(msgs_of(run, msg_id(1 + m)).at(0)["following"].size(),
              std::size_t{kLinksEach});
  }
  const std::string call_url = web.url() + "/call";
  const std::int64_t call_id = msg_id(1 + kFloodMessages);
  run.inject(new_message(text_message(kSource, call_id, "next " + call_url)));
  ASSERT_TRUE(run.wait_log([&](const std::vector<Json>& lines) {
    return line_with(lines, "ca", L[7]).is_object();
  })) << run.err();

  // The figure the user feels: from taking the message to sending its call.
  const Json sent = line_with(run.of("sent"), "ca", L[7]);
  ASSERT_TRUE(sent.is_object());
  EXPECT_EQ(sent["meta"]["msg_id"], call_id);
  const std::uint64_t waited_ms = sent["t_send"].get<std::uint64_t>() -
                                  sent["meta"]["t_recv"].get<std::uint64_t>();
  std::cout << "call behind a link after " << flood.size()
            << " stalled links: sent after " << waited_ms << " ms\n";
  ::testing::Test::RecordProperty("call_waited_ms", std::to_string(waited_ms));

  // Only the flood links already followed when the call came (one per
  // permit) can have timed out before it was sent.
  std::size_t failed_before = 0;
  for (const auto& l : run.log()) {
    if (l.value("ev", "") == "sent" && l["ca"] == L[7]) break;
    failed_before += l.value("ev", "") == "fetch_failed";
  }
  EXPECT_LE(failed_before, kPermits);

  // None is lost silently: each flood link ends with one line, fetched,
  // failed or dropped with its reason.
  const auto ended = [&](const std::vector<Json>& lines) {
    std::map<std::string, int> ends;
    for (const auto& l : lines) {
      const std::string ev = l.value("ev", "");
      if (ev == "fetch_failed" || ev == "fetched" || ev == "link_dropped")
        ++ends[l["link"].get<std::string>()];
    }
    return ends;
  };
  ASSERT_TRUE(run.wait_log([&](const std::vector<Json>& lines) {
    return ended(lines).size() == flood.size() + 1;
  })) << run.err();
  const auto ends = ended(run.log());
  for (const std::string& link : flood) EXPECT_EQ(ends.at(link), 1) << link;
  const auto dropped = run.of("link_dropped");
  EXPECT_FALSE(dropped.empty());
  for (const auto& l : dropped) {
    EXPECT_EQ(l["chat"], kSource);
    EXPECT_TRUE(l["why"].is_string()) << l.dump();
  }
  // The queue is bounded: most of the flood never reached the page.
  EXPECT_LT(web.targets().size(), flood.size());
}

}  // namespace
}  // namespace korvanta::e2e
