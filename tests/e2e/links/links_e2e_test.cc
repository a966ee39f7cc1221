// Links followed by `korvanta-reader run`: a message without a call of its
// own leads to a Telegram post, a channel's latest posts or a web page, and
// what comes back runs through the detector again. TDLib is the stand-in
// library; web pages come from the stand-in web server on 127.0.0.1, which
// the page guard lets through only for its one port.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <optional>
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

// One member floods links to pages that never answer, before and after
// another member's call behind a link, in the ways a busy or hostile chat
// does. The call's link must not be let go for the flood's sake, and the
// call must go out within 5 s of its message, whatever the flood.
class Flood {
 public:
  static constexpr std::int64_t kFlooder = 777001;
  static constexpr std::int64_t kCaller = 777002;
  // The first of the flood's own chats; the call is posted in kSource.
  static constexpr std::int64_t kFirstFloodChat = -1002001;

  Flood(const std::string& name, int flood_chats) : run_(name), name_(name) {
    world(run_);
    std::string sources = std::to_string(kSource);
    for (int i = 0; i < flood_chats; ++i) {
      const std::int64_t id = kFirstFloodChat - i;
      run_.scenario["chats"].push_back(
          {{"@type", "chat"},
           {"id", id},
           {"title", "Flood " + std::to_string(i)},
           {"type",
            {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 2001 + i}}}});
      sources += ", " + std::to_string(id);
    }
    run_.config["sources"] = "[" + sources + "]";
    web_.set("/call", fakes::WebPage{
                          200, {{"Content-Type", "text/plain"}}, "ca " + L[8]});
    run_.env["KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS"] =
        std::to_string(web_.port());
  }

  static std::int64_t flood_chat(int i) { return kFirstFloodChat - i; }

  bool start() {
    run_.start();
    return run_.wait_out("running:");
  }

  // A text with `n` links to pages that never answer.
  std::string stalling_links(int n) {
    std::string text = "gem alert";
    for (int k = 0; k < n; ++k) {
      const std::string path = "/stall/" + std::to_string(stalls_++);
      web_.set(path, fakes::WebPage{200, {}, "", /*stall=*/true});
      text += " " + web_.url() + path;
    }
    return text;
  }

  // A new message of `sender` in `chat`; returns its id.
  std::int64_t post(std::int64_t chat, std::int64_t sender,
                    const std::string& text) {
    const std::int64_t id = msg_id(++messages_);
    Json m = text_message(chat, id, text);
    m["sender_id"] = {{"@type", "messageSenderUser"}, {"user_id", sender}};
    run_.inject(new_message(std::move(m)));
    ++lines_;
    return id;
  }
  void edit(std::int64_t chat, std::int64_t id, const std::string& text) {
    run_.inject(edited_text(chat, id, text));
    ++lines_;
  }
  // Waits until every message and edit so far has had its "msg" line, so
  // that their links are being followed or wait for a permit.
  bool handled() { return run_.wait_ev("msg", lines_); }

  // The call: another member's message whose only address is behind a link.
  void call() {
    call_url_ = web_.url() + "/call";
    post(kSource, kCaller, "next one " + call_url_);
  }

  // Until the call is sent or its link let go, at most `limit`.
  bool ended(std::chrono::milliseconds limit = kPatience) {
    return run_.wait_log(
        [&](const std::vector<Json>& lines) {
          if (line_with(lines, "ca", L[8]).is_object()) return true;
          for (const Json& l : lines) {
            if (l.value("ev", "") == "link_dropped" && l["link"] == call_url_)
              return true;
          }
          return false;
        },
        limit);
  }

  struct Outcome {
    std::string name;
    std::string error;                     // the scene could not be played
    std::optional<std::uint64_t> sent_ms;  // from taking the call to sending it
    std::string dropped;                   // why the call's link was let go
  };
  Outcome outcome(bool played) {
    Outcome o{name_, played ? "" : "not played through: " + run_.err(), {}, {}};
    const Json sent = line_with(run_.of("sent"), "ca", L[8]);
    if (sent.is_object()) {
      o.sent_ms = sent["t_send"].get<std::uint64_t>() -
                  sent["meta"]["t_recv"].get<std::uint64_t>();
    }
    for (const Json& l : run_.of("link_dropped")) {
      if (l["link"] == call_url_) {
        o.dropped = l["why"].get<std::string>() + " after " +
                    l["waited_ms"].dump() + " ms";
      }
    }
    return o;
  }

 private:
  // Before the program, so that the program ends first.
  fakes::WebServer web_;
  Reader run_;
  std::string name_;
  int stalls_ = 0;
  std::int64_t messages_ = 0;
  std::size_t lines_ = 0;
  std::string call_url_;
};

// The flooder's first two messages take the four permits.
bool fill_permits(Flood& f) {
  f.post(kSource, Flood::kFlooder, f.stalling_links(2));
  f.post(kSource, Flood::kFlooder, f.stalling_links(2));
  return f.handled();
}

struct FloodCase {
  const char* name;
  int flood_chats;
  // Plays the scene; false when a step of it did not happen.
  std::function<bool(Flood&)> play;
};

const FloodCase kFloodCases[] = {
    // Four messages of three links right after the call.
    {"flood_after_call", 0,
     [](Flood& f) {
       if (!fill_permits(f)) return false;
       f.call();
       for (int m = 0; m < 4; ++m)
         f.post(kSource, Flood::kFlooder, f.stalling_links(3));
       return f.ended();
     }},
    // A message of three links every second after the call.
    {"a_message_a_second", 0,
     [](Flood& f) {
       if (!fill_permits(f)) return false;
       f.call();
       for (int m = 0; m < 10; ++m) {
         f.post(kSource, Flood::kFlooder, f.stalling_links(3));
         if (f.ended(std::chrono::seconds(1))) return true;
       }
       return f.ended();
     }},
    // One message edited six times, with three new links each time.
    {"edits_after_call", 0,
     [](Flood& f) {
       const std::int64_t id =
           f.post(kSource, Flood::kFlooder, f.stalling_links(3));
       f.post(kSource, Flood::kFlooder, f.stalling_links(1));
       if (!f.handled()) return false;
       f.call();
       for (int e = 0; e < 6; ++e) f.edit(kSource, id, f.stalling_links(3));
       return f.ended();
     }},
    // One member fills 20, then 40 chats with twelve links each.
    {"one_member_in_20_chats", 20,
     [](Flood& f) {
       for (int c = 0; c < 20; ++c) {
         for (int m = 0; m < 4; ++m)
           f.post(Flood::flood_chat(c), Flood::kFlooder, f.stalling_links(3));
       }
       if (!f.handled()) return false;
       f.call();
       return f.ended();
     }},
    {"one_member_in_40_chats", 40,
     [](Flood& f) {
       for (int c = 0; c < 40; ++c) {
         for (int m = 0; m < 4; ++m)
           f.post(Flood::flood_chat(c), Flood::kFlooder, f.stalling_links(3));
       }
       if (!f.handled()) return false;
       f.call();
       return f.ended();
     }},
    // Fifty members post twelve links each, across ten chats; then a member
    // who has posted nothing yet sends the call.
    {"fifty_members", 10,
     [](Flood& f) {
       for (int member = 0; member < 50; ++member) {
         for (int m = 0; m < 4; ++m)
           f.post(Flood::flood_chat(member % 10), 800'000 + member,
                  f.stalling_links(3));
       }
       if (!f.handled()) return false;
       f.call();
       return f.ended();
     }},
};

// The scenes wait on page time-outs, so they play side by side, each with
// its own program and page stand-in.
TEST(LinksE2E, AnotherMembersCallGoesOutWithinSecondsWhateverOneMemberFloods) {
  std::vector<std::future<Flood::Outcome>> plays;
  for (const FloodCase& c : kFloodCases) {
    plays.push_back(std::async(std::launch::async, [&c] {
      Flood f(std::string("fair-") + c.name, c.flood_chats);
      const bool played = f.start() && c.play(f);
      return f.outcome(played);
    }));
  }
  std::vector<Flood::Outcome> outcomes;
  for (auto& play : plays) {
    outcomes.push_back(play.get());
    const Flood::Outcome& o = outcomes.back();
    std::cout << o.name << ": "
              << (o.sent_ms
                      ? "call sent after " + std::to_string(*o.sent_ms) + " ms"
                      : "never sent (link let go: " + o.dropped + ")")
              << "\n";
  }
  for (const Flood::Outcome& o : outcomes) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.dropped, "");
    EXPECT_LE(o.sent_ms.value_or(~0ull), 5'000u);
  }
}

}  // namespace
}  // namespace korvanta::e2e
