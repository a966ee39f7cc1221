// `korvanta-reader run` end to end: TDLib updates go in through the TDLib
// stand-in, and the test reads the event log and the requests the stand-ins
// received.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "detect/mint_testing.h"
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

Json chat(std::int64_t id, const std::string& title, std::int64_t supergroup = 0) {
  Json type = supergroup ? Json{{"@type", "chatTypeSupergroup"},
                                {"supergroup_id", supergroup},
                                {"is_channel", true}}
                         : Json{{"@type", "chatTypeBasicGroup"}, {"basic_group_id", -id}};
  return {{"@type", "chat"}, {"id", id}, {"title", title}, {"type", type}};
}

std::string toml_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The usual world: a source supergroup with a handle, a second source chat,
// the destination, a watch chat, a channel that posts get forwarded from;
// a token list with the listed mints; the RPC stand-in.
void usual(Reader& run, const fakes::FakeRpc& rpc) {
  run.scenario["chats"] = {chat(kSource, "Source One", 1001001), chat(kSource2, "Source Two"),
                           chat(kDest, "Destination"),           chat(kWatch, "Watched"),
                           chat(kChannel, "Alpha Calls", 1009009), chat(kStranger, "Other")};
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
    list.push_back({{"ca", L[i]}, {"symbol", "TK" + std::to_string(i)}, {"name", "Token " + std::to_string(i)}});
  }
  std::ofstream(run.path("tokens.json")) << list.dump();
  run.config["token_list_file"] = quoted(run.path("tokens.json"));
  run.config["sources"] = toml_list({kSource, kSource2});
  run.config["watch"] = toml_list({kWatch});
  run.config["rpc_url"] = quoted(rpc.url());
  run.config["api_url"] = quoted("http://127.0.0.1:1");
}

// The "msg" lines of one message, in order.
std::vector<Json> msgs_of(const Reader& run, std::int64_t chat, std::int64_t id) {
  std::vector<Json> out;
  for (auto& l : run.of("msg")) {
    if (l["chat"] == chat && l["msg_id"] == id) out.push_back(l);
  }
  return out;
}

const Json* find_ev(const std::vector<Json>& lines, const std::string& ev, const std::string& key,
                    const Json& value) {
  for (const auto& l : lines) {
    if (l.value("ev", "") == ev && l.contains(key) && l[key] == value) return &l;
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
  EXPECT_NE(run.out().find("token list: 10 tokens from " + run.path("tokens.json")),
            std::string::npos);
  EXPECT_NE(run.out().find("running: 2 source chats, 1 watched, mode DryRun, signals off, "
                           "launch feed off, log " + run.path("data/events.jsonl")),
            std::string::npos)
      << run.out();

  run.inject(new_message(text_message(kSource, msg_id(1), "new call " + L[0] + " lfg")));
  for (int i = 0; i < 4; ++i) {
    run.inject(new_message(text_message(kSource, msg_id(2 + i), "CA " + U[i])));
  }
  Json photo = text_message(kSource, msg_id(6), "");
  photo["content"] = {{"@type", "messagePhoto"}, {"photo", {{"@type", "photo"}}}};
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
  run.inject(new_message(text_message(kStranger, msg_id(4), "not read " + L[3])));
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
  EXPECT_EQ(m1[0]["actions"], Json::array({{{"forward", L[0]}, {"layer", "Full"}}}));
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
            (Json{{"inTokenList", true}, {"layer", "full"}, {"mintCheck", "token_list"}}));
  EXPECT_EQ((*event)["event"]["provenance"]["rawSha256"].get<std::string>().size(), 64u);

  // Unlisted: verify, then the RPC stand-in's four answers.
  auto m2 = msgs_of(run, kSource, msg_id(2));
  ASSERT_EQ(m2.size(), 1u);
  EXPECT_EQ(m2[0]["actions"], Json::array({{{"layer", "Full"}, {"verify", U[0]}}}));
  const Json* ok = find_ev(lines, "mint_ok", "ca", U[0]);
  ASSERT_NE(ok, nullptr);
  const Json* checked_sent = find_ev(lines, "sent", "ca", U[0]);
  ASSERT_NE(checked_sent, nullptr);
  EXPECT_EQ((*checked_sent)["meta"]["checked"], true);
  EXPECT_EQ((*find_ev(lines, "mint_rejected", "ca", U[1]))["result"], "Ok(false)");
  EXPECT_EQ((*find_ev(lines, "mint_rejected", "ca", U[2]))["result"], "Ok(false)");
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
  EXPECT_EQ((*fwd_event)["event"]["origin"]["channelId"], std::to_string(kChannel));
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

}  // namespace
}  // namespace korvanta::e2e
