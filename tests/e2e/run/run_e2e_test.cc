// `korvanta-reader run` end to end: TDLib updates go in through the TDLib
// stand-in, and the test reads the event log and the requests the stand-ins
// received.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "detect/mint_testing.h"
#include "detect/text.h"
#include "tests/e2e/run/run_harness.h"
#include "tests/fakes/feed/feed_server.h"
#include "tests/fakes/rpc/fake_rpc.h"
#include "tests/fakes/service/fake_service.h"
#include "tests/fakes/tokens/fake_tokens.h"

namespace korvanta::e2e {
namespace {

constexpr std::int64_t kSource = -1001001;
constexpr std::int64_t kSource2 = -1001002;
constexpr std::int64_t kDest = -1002002;
constexpr std::int64_t kWatch = -1003003;
constexpr std::int64_t kChannel = -1009009;
constexpr std::int64_t kStranger = -1004004;

// Listed tokens L[i] are in the token list; unlisted U[i] are not.
struct Mints {
  std::vector<std::string> L, U;
  Mints() {
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 10; ++i) L.push_back(testing::random_mint(rng));
    for (int i = 0; i < 10; ++i) U.push_back(testing::random_mint(rng));
  }
};
const Mints& mints() {
  static const Mints m;
  return m;
}
const std::vector<std::string>& L = mints().L;
const std::vector<std::string>& U = mints().U;

Json chat(std::int64_t id, const std::string& title,
          std::int64_t supergroup = 0) {
  Json type = supergroup ? Json{{"@type", "chatTypeSupergroup"},
                                {"supergroup_id", supergroup},
                                {"is_channel", true}}
                         : Json{{"@type", "chatTypeBasicGroup"},
                                {"basic_group_id", -id}};
  return {{"@type", "chat"}, {"id", id}, {"title", title}, {"type", type}};
}

std::string toml_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i)
    out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The usual world: a source supergroup with a handle, a second source chat,
// the destination, a watch chat, a channel that posts get forwarded from;
// a token list with the listed mints; the RPC stand-in.
void usual(Reader& run, const fakes::FakeRpc& rpc) {
  run.scenario["chats"] = {chat(kSource, "Source One", 1001001),
                           chat(kSource2, "Source Two"),
                           chat(kDest, "Destination"),
                           chat(kWatch, "Watched"),
                           chat(kChannel, "Alpha Calls", 1009009),
                           chat(kStranger, "Other")};
  run.scenario["rules"] = Json::array(
      {{{"match", {{"@type", "getSupergroup"}, {"supergroup_id", 1001001}}},
        {"reply",
         {{"@type", "supergroup"},
          {"id", 1001001},
          {"usernames",
           {{"@type", "usernames"},
            {"active_usernames", {"sourceone"}},
            {"disabled_usernames", Json::array()},
            {"editable_username", "sourceone"}}}}}},
       {{"match", "getSupergroup"}, {"error", "Supergroup not found"}}});
  Json list = Json::array();
  for (std::size_t i = 0; i < L.size(); ++i) {
    list.push_back({{"ca", L[i]},
                    {"symbol", "TK" + std::to_string(i)},
                    {"name", "Token " + std::to_string(i)}});
  }
  std::ofstream(run.path("tokens.json")) << list.dump();
  run.config["token_list_file"] = quoted(run.path("tokens.json"));
  run.config["sources"] = toml_list({kSource, kSource2});
  run.config["watch"] = toml_list({kWatch});
  run.config["rpc_url"] = quoted(rpc.url());
  run.config["api_url"] = quoted("http://127.0.0.1:1");
}

// The "msg" lines of one message, in order.
std::vector<Json> msgs_of(const Reader& run, std::int64_t chat,
                          std::int64_t id) {
  std::vector<Json> out;
  for (auto& l : run.of("msg")) {
    if (l["chat"] == chat && l["msg_id"] == id) out.push_back(l);
  }
  return out;
}

const Json* find_ev(const std::vector<Json>& lines, const std::string& ev,
                    const std::string& key, const Json& value) {
  for (const auto& l : lines) {
    if (l.value("ev", "") == ev && l.contains(key) && l[key] == value)
      return &l;
  }
  return nullptr;
}

TEST(RunE2E, DryRunListedUnlistedOriginsWatchAndPhotos) {
  fakes::FakeRpc rpc;
  rpc.set(U[0], fakes::Account::kMint2022);
  rpc.set(U[1], fakes::Account::kTokenAccount);
  rpc.set(U[2], fakes::Account::kNone);
  rpc.set(U[3], fakes::Account::kUnavailable);
  Reader run("dry");
  usual(run, rpc);
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  EXPECT_NE(
      run.out().find("token list: 10 tokens from " + run.path("tokens.json")),
      std::string::npos);
  EXPECT_NE(run.out().find(
                "running: 2 source chats, 1 watched, mode DryRun, signals off, "
                "launch feed off, log " +
                run.path("data/events.jsonl")),
            std::string::npos)
      << run.out();

  run.inject(new_message(
      text_message(kSource, msg_id(1), "new call " + L[0] + " lfg")));
  for (int i = 0; i < 4; ++i) {
    run.inject(new_message(text_message(kSource, msg_id(2 + i), "CA " + U[i])));
  }
  Json photo = text_message(kSource, msg_id(6), "");
  photo["content"] = {{"@type", "messagePhoto"},
                      {"photo", {{"@type", "photo"}}}};
  run.inject(new_message(photo));
  Json fwd = text_message(kSource2, msg_id(1), "look " + L[1]);
  fwd["forward_info"] = {{"@type", "messageForwardInfo"},
                         {"origin",
                          {{"@type", "messageOriginChannel"},
                           {"chat_id", kChannel},
                           {"message_id", msg_id(7)},
                           {"author_signature", ""}}},
                         {"date", now_s() - 50},
                         {"source", nullptr}};
  run.inject(new_message(fwd));
  run.inject(new_message(text_message(kWatch, msg_id(3), "watch me " + L[2])));
  run.inject(
      new_message(text_message(kStranger, msg_id(4), "not read " + L[3])));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    std::size_t rejected = 0, ok = 0, sent = 0, msg = 0;
    for (const auto& l : lines) {
      rejected += l["ev"] == "mint_rejected";
      ok += l["ev"] == "mint_ok";
      sent += l["ev"] == "sent";
      msg += l["ev"] == "msg";
    }
    return rejected == 3 && ok == 1 && sent == 3 && msg == 7;
  })) << run.err();
  const auto lines = run.log();

  // The listed call: forward at once, a dry-run "sent", an "event" with
  // queued null and the source's handle.
  auto m1 = msgs_of(run, kSource, msg_id(1));
  ASSERT_EQ(m1.size(), 1u);
  EXPECT_EQ(m1[0]["actions"],
            Json::array({{{"forward", L[0]}, {"layer", "Full"}}}));
  EXPECT_EQ(m1[0]["text"], "new call " + L[0] + " lfg");
  EXPECT_EQ(m1[0]["via"], nullptr);
  EXPECT_EQ(m1[0]["edit"], false);
  EXPECT_EQ(m1[0]["following"], Json::array());
  EXPECT_TRUE(m1[0]["engine_us"].is_number_float());
  const Json* sent = find_ev(lines, "sent", "ca", L[0]);
  ASSERT_NE(sent, nullptr);
  EXPECT_EQ((*sent)["result"], (Json{{"dry_run", true}}));
  Json meta = {{"chat", kSource}, {"layer", "Full"}, {"msg_id", msg_id(1)}};
  meta["t_recv"] = m1[0]["t"];
  EXPECT_EQ((*sent)["meta"], meta);
  const Json* event = nullptr;
  for (const auto& l : lines) {
    if (l["ev"] == "event" && l["event"]["mint"] == L[0]) event = &l;
  }
  ASSERT_NE(event, nullptr);
  EXPECT_EQ((*event)["queued"], nullptr);
  EXPECT_EQ((*event)["event"]["source"]["channelHandle"], "sourceone");
  EXPECT_EQ((*event)["event"]["source"]["authorId"], "777001");
  EXPECT_EQ((*event)["event"]["mintEvidence"], "text");
  EXPECT_EQ((*event)["event"]["dedupBasis"], "self");
  EXPECT_EQ((*event)["event"]["detection"],
            (Json{{"inTokenList", true},
                  {"layer", "full"},
                  {"mintCheck", "token_list"}}));
  EXPECT_EQ(
      (*event)["event"]["provenance"]["rawSha256"].get<std::string>().size(),
      64u);

  // Unlisted: verify, then the RPC stand-in's four answers.
  auto m2 = msgs_of(run, kSource, msg_id(2));
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0]["actions"],
            Json::array({{{"layer", "Full"}, {"verify", U[0]}}}));
  const Json* ok = find_ev(lines, "mint_ok", "ca", U[0]);
  ASSERT_NE(ok, nullptr);
  const Json* checked_sent = find_ev(lines, "sent", "ca", U[0]);
  ASSERT_NE(checked_sent, nullptr);
  EXPECT_EQ((*checked_sent)["meta"]["checked"], true);
  EXPECT_EQ((*find_ev(lines, "mint_rejected", "ca", U[1]))["result"],
            "Ok(false)");
  EXPECT_EQ((*find_ev(lines, "mint_rejected", "ca", U[2]))["result"],
            "Ok(false)");
  EXPECT_EQ((*find_ev(lines, "mint_rejected", "ca", U[3]))["result"],
            "Err(\"rpc answered http 503\")");
  EXPECT_EQ(rpc.asked().size(), 4u);
  bool onchain_event = false;
  for (const auto& l : lines) {
    onchain_event |= l["ev"] == "event" && l["event"]["mint"] == U[0] &&
                     l["event"]["detection"]["mintCheck"] == "onchain";
  }
  EXPECT_TRUE(onchain_event);

  // A photo without caption: a "msg" line with empty text and nothing else.
  auto m6 = msgs_of(run, kSource, msg_id(6));
  ASSERT_EQ(m6.size(), 1u);
  EXPECT_EQ(m6[0]["text"], "");
  EXPECT_EQ(m6[0]["actions"], Json::array());

  // A forwarded channel post: its origin and the dedup basis.
  const Json* fwd_event = nullptr;
  for (const auto& l : lines) {
    if (l["ev"] == "event" && l["event"]["mint"] == L[1]) fwd_event = &l;
  }
  ASSERT_NE(fwd_event, nullptr);
  EXPECT_EQ((*fwd_event)["event"]["origin"]["channelId"],
            std::to_string(kChannel));
  EXPECT_EQ((*fwd_event)["event"]["origin"]["messageId"], "7");
  EXPECT_EQ((*fwd_event)["event"]["origin"]["displayName"], "Alpha Calls");
  EXPECT_EQ((*fwd_event)["event"]["dedupBasis"], "origin");
  EXPECT_EQ((*fwd_event)["event"]["relation"], "forward");
  EXPECT_EQ((*fwd_event)["event"]["source"]["channelHandle"], nullptr);

  // The watch chat is only logged; a chat that is neither is ignored.
  auto watch = run.of("watch");
  ASSERT_EQ(watch.size(), 1u);
  EXPECT_EQ(watch[0]["chat"], kWatch);
  EXPECT_EQ(watch[0]["text"], "watch me " + L[2]);
  EXPECT_TRUE(msgs_of(run, kWatch, msg_id(3)).empty());
  EXPECT_TRUE(msgs_of(run, kStranger, msg_id(4)).empty());
  EXPECT_EQ(find_ev(lines, "sent", "ca", L[2]), nullptr);
  // "sources" is not written at start-up.
  EXPECT_TRUE(run.of("sources").empty());
}

// A paired device in the session folder, its key in the file; the folder
// owner-only, as `pair` makes it.
void pair(Reader& run, const std::string& api_url) {
  std::filesystem::create_directories(run.path("session"));
  std::filesystem::permissions(run.path("session"),
                               std::filesystem::perms::owner_all);
  std::ofstream(run.path("session/device.json")) << Json{
      {"deviceId", "dev-e2e"},
      {"apiUrl", api_url},
      {"deviceKey", "dk-e2e-key"}}.dump();
}

std::size_t count_ev(const std::vector<Json>& lines, const std::string& ev) {
  std::size_t n = 0;
  for (const auto& l : lines) n += l.value("ev", "") == ev;
  return n;
}

std::vector<Json> events_of(const Reader& run, const std::string& mint) {
  std::vector<Json> out;
  for (auto& l : run.of("event")) {
    if (l["event"]["mint"] == mint) out.push_back(l);
  }
  return out;
}

TEST(RunE2E, SignalModeQueuesAndA401StopsQueueing) {
  fakes::FakeRpc rpc;
  fakes::FakeService service;
  Reader run("signal");
  usual(run, rpc);
  pair(run, service.url());
  run.config["mode"] = quoted("signal");
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  EXPECT_NE(run.out().find("mode Signal, signals on"), std::string::npos)
      << run.out();

  run.inject(new_message(text_message(kSource, msg_id(1), "call " + L[0])));
  ASSERT_TRUE(run.wait_ev("signal_receipt")) << run.err();
  auto first = events_of(run, L[0]);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]["queued"], true);
  const Json receipt = run.of("signal_receipt")[0];
  EXPECT_EQ(receipt["id"], "sig-1");
  EXPECT_EQ(receipt["state"], "accepted");
  EXPECT_EQ(receipt["mint"], L[0]);
  EXPECT_EQ(receipt["chat"], std::to_string(kSource));
  EXPECT_EQ(receipt["http"], 200);
  EXPECT_EQ(receipt["reason"], nullptr);
  const Json sent = *find_ev(run.log(), "sent", "ca", L[0]);
  EXPECT_EQ(sent["result"], (Json{{"telegram", false}}));
  ASSERT_EQ(service.count("POST /signals"), 1u);
  EXPECT_EQ(service.received()[0].authorization, "Bearer dk-e2e-key");

  // The service revokes the device: that body was queued, later ones are not.
  service.script("POST /signals",
                 {fakes::Reply::json(401, {{"code", "revoked"},
                                           {"message", "device revoked"}})});
  run.inject(new_message(text_message(kSource, msg_id(2), "call " + L[1])));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "signal_receipt") +
               count_ev(lines, "signal_failed") ==
           2;
  })) << run.err();
  EXPECT_EQ(events_of(run, L[1])[0]["queued"], true);
  run.inject(new_message(text_message(kSource, msg_id(3), "call " + L[2])));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "event") == 3;
  }));
  EXPECT_EQ(events_of(run, L[2])[0]["queued"], false);
  EXPECT_EQ(service.count("POST /signals"), 2u);
}

// The session is logged out from another device while `run` reads: it says
// so and ends with status 1 instead of reading nothing for ever.
TEST(RunE2E, SessionLoggedOutElsewhereEndsTheRun) {
  fakes::FakeRpc rpc;
  Reader run("logged-out");
  usual(run, rpc);
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  run.inject(
      {{"@type", "updateAuthorizationState"},
       {"authorization_state", {{"@type", "authorizationStateLoggingOut"}}}});
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(20)), 1) << run.err();
  EXPECT_NE(run.err().find(
                "Error: the Telegram session was logged out (from another "
                "device, or by Telegram): run `korvanta-reader login` again\n"),
            std::string::npos)
      << run.err();
  const auto ended = run.of("session_ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["state"], "authorizationStateLoggingOut");
}

// TDLib's error texts are outside text: a chat that cannot be opened is named
// on one line, with the controls, direction marks and line breaks of
// TDLib's reason escaped, as the event log escapes them.
TEST(RunE2E, TdlibsReasonsReachStandardErrorEscaped) {
  fakes::FakeRpc rpc;
  Reader run("tdlib-reason");
  usual(run, rpc);
  run.config["sources"] = toml_list({kSource, -100555});
  run.scenario["rules"].insert(
      run.scenario["rules"].begin(),
      Json{{"match", {{"@type", "openChat"}, {"chat_id", -100555}}},
           {"error",
            "CHANNEL_PRIVATE\x1b[2J\x07\r\nforged line\xc2\x9b"
            "1m \xe2\x80\xae"
            "rtl\xe2\x80\xa8"}});
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  EXPECT_EQ(
      run.err(),
      R"(cannot open chat -100555: CHANNEL_PRIVATE\x1b[2J\x07\x0d\x0aforged line\u009b1m \u202ertl\u2028)"
      "\n");
}

TEST(RunE2E, ForwardModeSendsExactlyTheAddressAndLogsSendReports) {
  fakes::FakeRpc rpc;
  fakes::FakeService service;
  Reader run("forward");
  usual(run, rpc);
  pair(run, service.url());
  run.config["mode"] = quoted("forward");
  run.config["destination"] = std::to_string(kDest);
  const Json sent_message = {
      {"@type", "message"}, {"id", 555}, {"chat_id", kDest}, {"date", now_s()}};
  const Json final_message = {{"@type", "message"},
                              {"id", msg_id(40)},
                              {"chat_id", kDest},
                              {"date", now_s()}};
  run.scenario["rules"].insert(
      run.scenario["rules"].begin(),
      Json{{"match", "sendMessage"},
           {"sequence",
            {{{"reply", sent_message},
              {"then",
               {{{"@type", "updateMessageSendSucceeded"},
                 {"message", final_message},
                 {"old_message_id", 555}}}}},
             {{"error",
               {{"code", 403},
                {"message", "Have no write access to the chat"}}}}}}});
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  EXPECT_NE(run.out().find("mode Forward, signals on"), std::string::npos)
      << run.out();

  run.inject(
      new_message(text_message(kSource, msg_id(1), "ape " + L[0] + " now")));
  ASSERT_TRUE(run.wait_ev("send_ok")) << run.err();
  auto sends = run.requests("sendMessage");
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["chat_id"], kDest);
  EXPECT_EQ(sends[0]["input_message_content"]["text"]["text"], L[0]);
  EXPECT_EQ(sends[0]["input_message_content"]["text"]["entities"],
            Json::array());
  const Json sent = *find_ev(run.log(), "sent", "ca", L[0]);
  EXPECT_EQ(sent["result"], (Json{{"local_msg_id", 555}}));
  const Json ok = run.of("send_ok")[0];
  EXPECT_EQ(ok["old_msg_id"], 555);
  EXPECT_EQ(ok["msg_id"], msg_id(40));
  EXPECT_EQ(ok["chat"], kDest);
  // Forward mode with a paired device signals as well.
  ASSERT_TRUE(run.wait_ev("signal_receipt"));
  EXPECT_EQ(events_of(run, L[0])[0]["queued"], true);

  // A refused send is logged with TDLib's message; a failed send report has
  // no chat.
  run.inject(new_message(text_message(kSource, msg_id(2), "ape " + L[1])));
  run.inject(
      {{"@type", "updateMessageSendFailed"},
       {"message", {{"@type", "message"}, {"id", 0}, {"chat_id", kDest}}},
       {"old_message_id", 556},
       {"error",
        {{"@type", "error"}, {"code", 400}, {"message", "Bad Request"}}}});
  ASSERT_TRUE(run.wait_ev("send_failed"));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "sent") == 2;
  }));
  EXPECT_EQ((*find_ev(run.log(), "sent", "ca", L[1]))["result"],
            (Json{{"error", "Have no write access to the chat"}}));
  const Json failed = run.of("send_failed")[0];
  EXPECT_EQ(failed, (Json{{"ev", "send_failed"},
                          {"old_msg_id", 556},
                          {"error", "Bad Request"},
                          {"t", failed["t"]}}));
}

TEST(RunE2E, BurstDuplicatesSplitAddressesAndWarnings) {
  fakes::FakeRpc rpc;
  Reader run("burst");
  usual(run, rpc);
  run.config["burst_per_min"] = "5";
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  for (int i = 0; i < 6; ++i) {
    run.inject(
        new_message(text_message(kSource, msg_id(1 + i), "call " + L[i])));
  }
  run.inject(new_message(text_message(kSource, msg_id(7), "again " + L[0])));
  // An unlisted address: a listed one is already known by its first half.
  rpc.set(U[8], fakes::Account::kMint);
  run.inject(
      new_message(text_message(kSource2, msg_id(1), U[8].substr(0, 22))));
  run.inject(new_message(text_message(kSource2, msg_id(2), U[8].substr(22))));
  run.inject(new_message(
      text_message(kSource2, msg_id(3), "do not buy the next one, dev sold")));
  run.inject(new_message(text_message(kSource2, msg_id(4), "ape " + L[7])));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "msg") == 11;
  })) << run.err();
  // The sixth call within a minute is refused and forgotten.
  EXPECT_EQ(msgs_of(run, kSource, msg_id(6))[0]["actions"],
            Json::array({{{"skip", L[5]}, {"why", "burst"}}}));
  EXPECT_EQ(msgs_of(run, kSource, msg_id(5))[0]["actions"][0]["forward"], L[4]);
  // A repeat of a call is a duplicate.
  EXPECT_EQ(msgs_of(run, kSource, msg_id(7))[0]["actions"],
            Json::array({{{"skip", L[0]}, {"why", "Duplicate"}}}));
  // An address split across two messages is joined in the second.
  EXPECT_EQ(msgs_of(run, kSource2, msg_id(1))[0]["actions"], Json::array());
  EXPECT_EQ(msgs_of(run, kSource2, msg_id(2))[0]["actions"],
            Json::array({{{"layer", "Joined"}, {"verify", U[8]}}}));
  // A warning without address makes the next call a skip.
  EXPECT_EQ(msgs_of(run, kSource2, msg_id(3))[0]["actions"], Json::array());
  EXPECT_EQ(msgs_of(run, kSource2, msg_id(4))[0]["actions"],
            Json::array({{{"skip", L[7]}, {"why", "SkipNext"}}}));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "sent") == 6;
  }));
  EXPECT_NE(find_ev(run.log(), "mint_ok", "ca", U[8]), nullptr);
  bool joined_event = false;
  for (const auto& l : run.of("event")) {
    joined_event |=
        l["event"]["mint"] == U[8] && l["event"]["mintEvidence"] == "joined";
  }
  EXPECT_TRUE(joined_event);
  EXPECT_EQ(find_ev(run.log(), "sent", "ca", L[5]), nullptr);
  EXPECT_EQ(find_ev(run.log(), "sent", "ca", L[7]), nullptr);
}

// A call confirmed on chain passes the chat's burst limit as a listed one
// does: the third confirmed mint within a minute is refused and not sent.
TEST(RunE2E, CallsConfirmedOnChainPassTheBurstLimitToo) {
  fakes::FakeRpc rpc;
  for (int i = 0; i < 3; ++i) rpc.set(U[i], fakes::Account::kMint);
  Reader run("burst-onchain");
  usual(run, rpc);
  run.config["burst_per_min"] = "2";
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  for (int i = 0; i < 3; ++i) {
    run.inject(
        new_message(text_message(kSource, msg_id(1 + i), "new gem " + U[i])));
  }
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "mint_ok") + count_ev(lines, "skip") == 3 &&
           count_ev(lines, "sent") >= 2;
  })) << run.err();
  const auto lines = run.log();
  EXPECT_EQ(count_ev(lines, "mint_ok"), 2u);
  const auto skips = run.of("skip");
  ASSERT_EQ(skips.size(), 1u);
  EXPECT_EQ(skips[0]["chat"], kSource);
  EXPECT_EQ(skips[0]["why"], "burst");
  // The checks end in any order: whichever came third is the one refused.
  EXPECT_EQ(find_ev(lines, "sent", "ca", skips[0]["ca"]), nullptr);
  EXPECT_EQ(count_ev(lines, "sent"), 2u);
}

TEST(RunE2E, EditsWithinTheWindowAndPinsOfFreshMessages) {
  fakes::FakeRpc rpc;
  Reader run("edits");
  usual(run, rpc);
  run.config["edit_window_secs"] = "30";
  const auto pinned = [](std::int64_t id, std::int64_t date,
                         const std::string& text) {
    return Json{{"match", {{"@type", "getMessage"}, {"message_id", id}}},
                {"reply", text_message(kSource, id, text, date)}};
  };
  auto& rules = run.scenario["rules"];
  rules.push_back(pinned(msg_id(3), now_s() - 60, "pinned call " + L[3]));
  rules.push_back(pinned(msg_id(4), now_s() - 1000, "old call " + L[4]));
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  const auto pin = [](std::int64_t chat, std::int64_t id, bool on) {
    return Json{{"@type", "updateMessageIsPinned"},
                {"chat_id", chat},
                {"message_id", id},
                {"is_pinned", on}};
  };
  run.inject(new_message(text_message(kSource, msg_id(1), "gm")));
  run.inject(
      new_message(text_message(kSource, msg_id(2), "gm", now_s() - 100)));
  run.inject(edited_text(kSource, msg_id(1), "call " + L[0]));
  run.inject(
      edited_text(kSource, msg_id(2), "call " + L[1]));  // past the window
  run.inject(edited_text(kSource, msg_id(9), "call " + L[2]));  // never seen
  run.inject(pin(kSource, msg_id(3), false));                   // unpinning
  run.inject(pin(kStranger, msg_id(3), true));  // not a source chat
  run.inject(pin(kSource, msg_id(3), true));
  run.inject(pin(kSource, msg_id(4), true));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "fetched") == 1 &&
           count_ev(lines, "fetch_failed") == 1 && count_ev(lines, "msg") == 4;
  })) << run.err();

  auto m1 = msgs_of(run, kSource, msg_id(1));
  ASSERT_EQ(m1.size(), 2u);
  EXPECT_EQ(m1[1]["edit"], true);
  EXPECT_EQ(m1[1]["actions"],
            Json::array({{{"forward", L[0]}, {"layer", "Full"}}}));
  EXPECT_EQ(msgs_of(run, kSource, msg_id(2)).size(), 1u);
  EXPECT_TRUE(msgs_of(run, kSource, msg_id(9)).empty());

  const Json fetched = run.of("fetched")[0];
  EXPECT_EQ(fetched["kind"], "pinned");
  EXPECT_EQ(fetched["link"], nullptr);
  EXPECT_EQ(fetched["posts"], 1);
  EXPECT_EQ(fetched["msg_id"], msg_id(3));
  auto m3 = msgs_of(run, kSource, msg_id(3));
  ASSERT_EQ(m3.size(), 1u);
  EXPECT_EQ(m3[0]["edit"], true);
  EXPECT_EQ(m3[0]["via"], nullptr);
  EXPECT_EQ(m3[0]["actions"][0]["forward"], L[3]);
  const Json failed = run.of("fetch_failed")[0];
  EXPECT_EQ(failed["error"], "pinned message is older than 600 s");
  EXPECT_EQ(failed["msg_id"], msg_id(4));
  EXPECT_EQ(run.requests("getMessage").size(), 2u);
}

// Watch chats: an edit is only known for a message seen as new in a source
// chat, so a chat that is watched and read logs its edit twice over (a
// "watch" line and an edited "msg"), and an edit in a chat that is only
// watched is dropped.
TEST(RunE2E, EditsInWatchChats) {
  fakes::FakeRpc rpc;
  Reader run("watchedits");
  usual(run, rpc);
  run.config["watch"] = toml_list({kWatch, kSource2});
  run.config["edit_window_secs"] = "30";
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  const std::int64_t sent_at = now_s() - 5;
  run.inject(new_message(text_message(kWatch, msg_id(1), "gm", sent_at)));
  run.inject(edited_text(kWatch, msg_id(1), "watch edit " + L[0]));
  run.inject(new_message(text_message(kSource2, msg_id(1), "gm", sent_at)));
  run.inject(edited_text(kSource2, msg_id(1), "both edit " + L[1]));
  ASSERT_TRUE(run.wait_log([](const std::vector<Json>& lines) {
    return count_ev(lines, "msg") == 2 && count_ev(lines, "sent") == 1;
  })) << run.err();

  // The watch-only chat: its new message, nothing for its edit.
  const auto watch = run.of("watch");
  ASSERT_EQ(watch.size(), 3u);
  EXPECT_EQ(watch[0]["chat"], kWatch);
  EXPECT_EQ(watch[0]["text"], "gm");
  EXPECT_TRUE(msgs_of(run, kWatch, msg_id(1)).empty());
  // The chat in both sets: a watch line per version, the edit with the new
  // text and the date of the message as first seen.
  EXPECT_EQ(watch[1]["chat"], kSource2);
  EXPECT_EQ(watch[1]["text"], "gm");
  EXPECT_EQ(watch[2]["chat"], kSource2);
  EXPECT_EQ(watch[2]["msg_id"], msg_id(1));
  EXPECT_EQ(watch[2]["text"], "both edit " + L[1]);
  EXPECT_EQ(watch[2]["date"], sent_at);
  auto m = msgs_of(run, kSource2, msg_id(1));
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0]["edit"], false);
  EXPECT_EQ(m[1]["edit"], true);
  EXPECT_EQ(m[1]["actions"],
            Json::array({{{"forward", L[1]}, {"layer", "Full"}}}));
  EXPECT_EQ(find_ev(run.log(), "sent", "ca", L[0]), nullptr);
}

TEST(RunE2E, LaunchTokensBecomeListedAndStartARebuild) {
  fakes::FakeRpc rpc;
  std::vector<fakes::FeedStep> steps;
  for (int i = 5; i < 7; ++i) {
    steps.push_back(fakes::FeedStep::text(Json{
        {"mint", U[i]},
        {"symbol", "NEW" + std::to_string(i)},
        {"name", "New"},
        {"pool", "pump"}}.dump()));
  }
  fakes::FeedServer feed({fakes::FeedScript{false, steps}});
  Reader run("launch");
  usual(run, rpc);
  run.config["launch_feed"] = "true";
  run.config["launch_feed_url"] =
      quoted("ws://127.0.0.1:" + std::to_string(feed.port()));
  run.config["compact_after"] = "2";
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  EXPECT_NE(run.out().find("launch feed on"), std::string::npos);
  // The second launch fills the tail to compact_after: a rebuild with all 12.
  ASSERT_TRUE(run.wait_ev("index")) << run.err();
  const Json index = run.of("index")[0];
  EXPECT_EQ(index["tokens"], 12);
  EXPECT_EQ(index["tail"], 0);
  run.inject(new_message(text_message(kSource, msg_id(1), "CA " + U[5])));
  ASSERT_TRUE(run.wait_ev("sent"));
  EXPECT_EQ(msgs_of(run, kSource, msg_id(1))[0]["actions"],
            Json::array({{{"forward", U[5]}, {"layer", "Full"}}}));
  EXPECT_TRUE(rpc.asked().empty());
}

TEST(RunE2E, TheRefreshedTokenListIsSwappedIn) {
  fakes::FakeRpc rpc;
  fakes::FakeTokenServer server("tok-key");
  Json list = Json::array();
  for (int i = 0; i < 3; ++i)
    list.push_back({{"ca", L[i]}, {"symbol", "A"}, {"name", "a"}});
  list.push_back({{"ca", U[7]}, {"symbol", "R"}, {"name", "refreshed"}});
  server.set_list(list.dump());
  Reader run("refresh");
  usual(run, rpc);
  run.config["token_server_url"] = quoted(server.url() + "/");
  run.config["refresh_secs"] = "60";
  run.env["KORVANTA_TOKEN_KEY"] = "tok-key";
  run.start();
  ASSERT_TRUE(run.wait_ev("index")) << run.err();
  EXPECT_EQ(run.of("index")[0]["tokens"], 4);
  EXPECT_NE(run.err().find("token list refreshed: 4 tokens (0 KB) in "),
            std::string::npos)
      << run.err();
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_EQ(server.received()[0].authorization, "Bearer tok-key");
  run.inject(new_message(text_message(kSource, msg_id(1), "CA " + U[7])));
  ASSERT_TRUE(run.wait_ev("sent"));
  EXPECT_EQ(msgs_of(run, kSource, msg_id(1))[0]["actions"][0]["forward"], U[7]);
}

TEST(RunE2E, StartUpFailures) {
  fakes::FakeRpc rpc;
  {
    // Signal mode without a device fails before the event log exists.
    Reader run("nodevice");
    usual(run, rpc);
    run.config["mode"] = quoted("signal");
    run.start();
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.err(),
              "Error: mode = \"signal\" needs a paired device: run "
              "`korvanta-reader pair` first\n");
    EXPECT_FALSE(std::filesystem::exists(run.path("data/events.jsonl")));
  }
  {
    Reader run("nodest");
    usual(run, rpc);
    run.config["mode"] = quoted("forward");
    run.start();
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.err(),
              "Error: mode = \"forward\" needs a destination chat id\n");
  }
  {
    // A token list that cannot be read: the error names the file. None of
    // these is waited on or read far: a FIFO that nobody writes to, a device
    // without end, a file past the cap (sparse: its size alone says so). A
    // path that cannot be looked at is not taken for a missing one.
    const struct {
      const char* name;
      std::function<std::string(Reader&)> path;
      std::string why;
    } lists[] = {
        {"folder", [](Reader& r) { return r.dir().string(); },
         "Is a directory"},
        {"fifo",
         [](Reader& r) {
           ::mkfifo(r.path("tokens.fifo").c_str(), 0600);
           return r.path("tokens.fifo");
         },
         "not a regular file"},
        {"endless", [](Reader&) { return std::string("/dev/zero"); },
         "not a regular file"},
        {"link loop",
         [](Reader& r) {
           std::filesystem::create_symlink(r.path("tokens.jsonl"),
                                           r.path("tokens.jsonl"));
           return r.path("tokens.jsonl");
         },
         "Too many levels of symbolic links"},
        {"over the cap",
         [](Reader& r) {
           std::ofstream(r.path("tokens.jsonl")) << "";
           std::filesystem::resize_file(r.path("tokens.jsonl"),
                                        (std::size_t{1} << 30) + 1);
           return r.path("tokens.jsonl");
         },
         "larger than 1073741824 bytes"},
    };
    for (const auto& c : lists) {
      SCOPED_TRACE(c.name);
      Reader run(std::string("list-") + c.name);
      usual(run, rpc);
      const std::string path = c.path(run);
      run.config["token_list_file"] = quoted(path);
      run.start();
      EXPECT_EQ(run.wait_exit(), 1);
      EXPECT_EQ(run.err(),
                "Error: cannot read token list " + path + ": " + c.why + "\n");
    }
  }
  {
    // An event log under a plain file: the error names the file.
    Reader run("log-under-file");
    usual(run, rpc);
    std::ofstream(run.path("plain")) << "x";
    run.config["log_file"] = quoted(run.path("plain/events.jsonl"));
    run.start();
    EXPECT_EQ(run.wait_exit(), 1);
    EXPECT_EQ(run.err(), "Error: cannot open the event log " +
                             run.path("plain/events.jsonl") +
                             ": Not a directory\n");
  }
}

// Writes a list of `count` distinct valid addresses to `path`, cheaply: 28
// leading "1"s (28 zero bytes) and a 4-byte number in Base58.
void write_big_list(const std::string& path, std::uint32_t count) {
  std::string text;
  text.reserve(std::size_t{count} * 48);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t n = (std::uint32_t{1} << 24) + i;
    char digits[8];
    int len = 0;
    for (; n > 0; n /= 58) digits[len++] = text::kBase58Alphabet[n % 58];
    text += "{\"ca\":\"1111111111111111111111111111";
    while (len > 0) text += digits[--len];
    text += "\"}\n";
  }
  std::ofstream(path, std::ios::binary) << text;
}

// A stop (Ctrl+C, a plain kill, a hang-up) while a large token list loads
// ends the program as a stop ends it once it runs, status 0, without
// waiting for the list: nothing of start-up after the list happens (no
// "token list" line, no "running" line). The event log exists just before
// the list is read, so each signal comes before the load is over.
TEST(RunE2E, AStopWhileTheTokenListLoadsEndsTheProgramAtOnce) {
  fakes::FakeRpc rpc;
  const std::string list =
      (std::filesystem::temp_directory_path() /
       ("korvanta-run-e2e-" + std::to_string(::getpid()) + "-big-list.jsonl"))
          .string();
  // Seconds of loading in the release build, and longer under the
  // sanitizers; the stop comes within milliseconds of the event log.
  write_big_list(list, 500'000);
  const std::pair<int, const char*> stops[] = {
      {SIGTERM, "sigterm"}, {SIGINT, "sigint"}, {SIGHUP, "sighup"}};
  std::vector<std::unique_ptr<Reader>> runs;
  for (const auto& [sig, name] : stops) {
    runs.push_back(std::make_unique<Reader>(std::string("stop-") + name));
    usual(*runs.back(), rpc);
    runs.back()->config["token_list_file"] = quoted(list);
    runs.back()->start();
  }
  // Each gets its signal as soon as its own event log is there.
  std::vector<bool> stopped(runs.size(), false);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::find(stopped.begin(), stopped.end(), false) != stopped.end() &&
         std::chrono::steady_clock::now() < deadline) {
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (stopped[i] ||
          !std::filesystem::exists(runs[i]->path("data/events.jsonl")))
        continue;
      ::kill(runs[i]->pid(), stops[i].first);
      stopped[i] = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(std::count(stopped.begin(), stopped.end(), true), 3);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    Reader& run = *runs[i];
    SCOPED_TRACE(stops[i].second);
    EXPECT_EQ(run.wait_exit(), 0) << run.err();
    EXPECT_EQ(run.out(), "");
    EXPECT_EQ(run.err(), "");
  }
  std::filesystem::remove(list);
}

// A token list that is no list, or one torn in the middle, would otherwise
// start the reader with fewer tokens without a word: one line on standard
// error says where reading stopped and why.
TEST(RunE2E, TokenListsReadShortAreSaidOnce) {
  fakes::FakeRpc rpc;
  std::string good;
  for (std::size_t i = 0; i < L.size(); ++i)
    good += Json{{"ca", L[i]}, {"symbol", "T"}, {"name", "T"}}.dump() + "\n";
  const std::string torn_line = "{\"ca\":\"" + L[3].substr(0, 10) + "\n";
  const std::size_t torn_at = good.find("{\"ca\":\"" + L[3]);
  const std::string torn =
      good.substr(0, torn_at) + torn_line + good.substr(torn_at);
  const struct {
    const char* name;
    std::string text;
    std::size_t tokens;
    std::string warning;  // after "warning: token list {path}: "
  } cases[] = {
      {"good", good, L.size(), ""},
      {"torn in the middle", torn, 3,
       "reading stopped at line 4, byte " + std::to_string(torn_at + 17) +
           ": a line ends inside a value; 3 tokens read before it"},
      {"a table, not a list", "ca,symbol\n" + L[0] + ",T\n", 0,
       "reading stopped at line 1, byte 0: unexpected character \"c\"; 0 "
       "tokens read "
       "before it"},
      {"no element with an address", "[1, 2, {\"mint\": \"" + L[0] + "\"}]\n",
       0,
       "reading stopped at line 2, byte " + std::to_string(L[0].size() + 21) +
           ": the end of the file, and no element is an object with a valid "
           "\"ca\" "
           "address; 0 tokens read before it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader run(std::string("list-") + c.name);
    usual(run, rpc);
    std::ofstream(run.path("tokens.jsonl")) << c.text;
    run.config["token_list_file"] = quoted(run.path("tokens.jsonl"));
    run.start();
    ASSERT_TRUE(run.wait_out("running:")) << run.err();
    EXPECT_NE(run.out().find("token list: " + std::to_string(c.tokens) +
                             " tokens from"),
              std::string::npos)
        << run.out();
    // Written before the token count, so it is there once that is.
    EXPECT_EQ(run.err(), c.warning.empty() ? ""
                                           : "warning: token list " +
                                                 run.path("tokens.jsonl") +
                                                 ": " + c.warning + "\n");
  }
}

// A token list that is not there would start the reader with no listed
// token without a word, and every call would wait for its mint check (and
// fail it offline). One line at start names the file and what follows; with
// the launch feed on, that the feed creates the file, which it does.
TEST(RunE2E, AMissingTokenListIsSaidAtStart) {
  fakes::FakeRpc rpc;
  const std::string follows =
      "every address that is not listed is checked on chain (`rpc_url`) "
      "before it is called, and none is called while that check fails\n";
  {
    Reader run("list-missing");
    usual(run, rpc);
    const std::string path = run.path("no-tokens.json");
    run.config["token_list_file"] = quoted(path);
    run.start();
    ASSERT_TRUE(run.wait_out("running:")) << run.err();
    EXPECT_EQ(run.out().find("token list"), std::string::npos) << run.out();
    EXPECT_EQ(run.err(),
              "token list: " + path +
                  " does not exist, so no token is listed: " + follows);
    // What the line says: the address that the list would have held is
    // checked on chain, and refused there.
    run.inject(new_message(text_message(kSource, msg_id(1), "CA " + L[0])));
    ASSERT_TRUE(run.wait_ev("mint_rejected")) << run.err();
    EXPECT_EQ(run.of("mint_rejected")[0]["ca"], L[0]);
  }
  {
    std::vector<fakes::FeedStep> steps;
    steps.push_back(fakes::FeedStep::text(Json{
        {"mint", U[5]}, {"symbol", "NEW5"}, {"name", "New"}, {"pool", "pump"}}
                                              .dump()));
    fakes::FeedServer feed({fakes::FeedScript{false, steps}});
    Reader run("list-missing-feed");
    usual(run, rpc);
    const std::string path = run.path("launches.jsonl");
    run.config["token_list_file"] = quoted(path);
    run.config["launch_feed"] = "true";
    run.config["launch_feed_url"] =
        quoted("ws://127.0.0.1:" + std::to_string(feed.port()));
    run.start();
    ASSERT_TRUE(run.wait_out("running:")) << run.err();
    ASSERT_TRUE(run.wait_err("token list: ")) << run.err();
    const std::string line =
        "token list: " + path +
        " does not exist yet: the launch feed will create it and list each "
        "token it announces from now on; " +
        follows;
    EXPECT_NE(run.err().find(line), std::string::npos) << run.err();
    // Said once, whatever else the feed says on standard error.
    EXPECT_EQ(run.err().find("token list: "), run.err().rfind("token list: "));
    // The feed made the file and wrote the launch to it.
    auto written = [&path] {
      std::ifstream in(path);
      return std::string((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
    };
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (written().find(U[5]) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(written().find(U[5]), std::string::npos) << written();
  }
}

// A run that can read nothing says so once, before its running line, and the
// key that was probably meant is named; the running line itself is unchanged.
TEST(RunE2E, ARunThatReadsNothingSaysWhy) {
  fakes::FakeRpc rpc;
  const std::string no_sources =
      "warning: nothing will be read: no source chats (set `sources` to the "
      "chat ids that "
      "`korvanta-reader chats` lists)\n";
  const struct {
    const char* name;
    std::function<void(Reader&)> change;
    std::string running;
    std::string err;  // `{config}` stands for the configuration's path
  } cases[] = {
      {"mistyped sources",
       [](Reader& r) {
         r.config.erase("sources");
         r.config["sourcs"] = toml_list({kSource});
       },
       "running: 0 source chats, 1 watched",
       "{config}: unknown key `sourcs` is ignored (the closest known key is "
       "`sources`)\n" +
           no_sources},
      {"every source fails to open",
       [](Reader& r) { r.config["sources"] = toml_list({-100555}); },
       "running: 1 source chats, 1 watched",
       "cannot open chat -100555: Chat not found\nwarning: nothing will be "
       "read: none of the 1 "
       "source chats could be opened (see the lines above)\n"},
      {"one of two opens",
       [](Reader& r) {
         r.config["sources"] = toml_list({kSource, -100555});
       },
       "running: 2 source chats, 1 watched",
       "cannot open chat -100555: Chat not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reader run(std::string("nothing-") + c.name);
    usual(run, rpc);
    c.change(run);
    run.start();
    ASSERT_TRUE(run.wait_out("running:")) << run.err();
    EXPECT_NE(run.out().find(c.running), std::string::npos) << run.out();
    std::string want = c.err;
    if (auto at = want.find("{config}"); at != std::string::npos)
      want.replace(at, 8, run.path("config.toml"));
    EXPECT_EQ(run.err(), want);
  }
}

}  // namespace
}  // namespace korvanta::e2e
