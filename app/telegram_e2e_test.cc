// The desktop face with the TDLib stand-in in place of demo mode: sign-in,
// chat list, photos, the reading loop and the service-managed chats, through
// the local HTTP port. Runs in a network namespace of its own (see
// CMakeLists.txt), so the reading loop's outside connections go nowhere.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <random>

#include "app/app_testing.h"
#include "app/e2e_testing.h"
#include "detect/mint_testing.h"
#include "tests/e2e/run/run_harness.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::app {
namespace {

using e2e::json;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::int64_t kAlpha = -1001000000001;
constexpr std::int64_t kBeta = -1001000000002;

json supergroup_chat(std::int64_t id, std::int64_t sg, bool channel,
                     const char* title) {
  return {
      {"@type", "chat"},
      {"id", id},
      {"title", title},
      {"type",
       {{"@type", "chatTypeSupergroup"},
        {"supergroup_id", sg},
        {"is_channel", channel}}},
      // Both share one photo file.
      {"photo",
       {{"@type", "chatPhotoInfo"},
        {"minithumbnail", {{"@type", "minithumbnail"}, {"data", "QUJD"}}},
        {"small",
         {{"@type", "file"},
          {"id", 41},
          {"local", {{"path", ""}, {"is_downloading_completed", false}}}}}}}};
}

class TelegramRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    photo_ = dir_.path() / "telegram" / "files" / "profile_photos" / "41.jpg";
    std::filesystem::create_directories(photo_.parent_path());
    { std::ofstream(photo_) << "JPEGBYTES"; }
    const json scenario = {
        {"session", {{"start", "wait_phone"}, {"code", "22222"}}},
        {"me",
         {{"@type", "user"},
          {"id", 5550001},
          {"first_name", "Ada"},
          {"last_name", ""}}},
        {"chats",
         {supergroup_chat(kAlpha, 1000000001, true, "Alpha Calls"),
          supergroup_chat(kBeta, 1000000002, false, "Beta Group"),
          {{"@type", "chat"},
           {"id", -300},
           {"title", "Basic"},
           {"type",
            {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 300}}}},
          {{"@type", "chat"},
           {"id", 5550002},
           {"title", "Friend"},
           {"type", {{"@type", "chatTypePrivate"}, {"user_id", 5550002}}}}}},
        {"after_ready",
         {{{"@type", "updateConnectionState"},
           {"state", {{"@type", "connectionStateReady"}}}}}},
        {"rules",
         {{{"match",
            {{"@type", "getSupergroup"}, {"supergroup_id", 1000000001}}},
           {"reply",
            {{"@type", "supergroup"},
             {"id", 1000000001},
             {"usernames",
              {{"@type", "usernames"},
               {"active_usernames", {"alphacalls"}},
               {"disabled_usernames", json::array()},
               {"editable_username", "alphacalls"}}}}}},
          {{"match", "getSupergroup"},
           {"reply", {{"@type", "supergroup"}, {"id", 1000000002}}}},
          {{"match", "downloadFile"},
           {"delay_ms", 50},
           {"reply",
            {{"@type", "file"},
             {"id", 41},
             {"local",
              {{"path", photo_.string()},
               {"is_downloading_completed", true}}}}}}}},
    };
    { std::ofstream(dir_.path() / "scenario.json") << scenario.dump(); }
    { std::ofstream{inject_}; }
  }

  std::map<std::string, std::string> env() {
    auto env = extra_env_;
    env.insert({{"KORVANTA_TDJSON", KORVANTA_TDJSON_FAKE},
                {"KORVANTA_FAKE_TD_SCENARIO",
                 (dir_.path() / "scenario.json").string()},
                {"KORVANTA_FAKE_TD_RECORD", record_.string()},
                {"KORVANTA_FAKE_TD_INJECT", inject_.string()},
                {"KORVANTA_API_URL", service_.url()}});
    return env;
  }

  // Hands `update` to the newest TDLib client, as if Telegram sent it.
  void inject(const json& update) {
    std::ofstream(inject_, std::ios::app) << update.dump() << "\n";
  }
  std::vector<json> events() {
    return e2e::json_lines(dir_.path() / "events.jsonl");
  }
  std::size_t count_ev(const std::string& ev) {
    std::size_t n = 0;
    for (const auto& l : events()) n += l.value("ev", "") == ev;
    return n;
  }
  std::size_t loops_started() {
    const std::string out = desktop_.out_text();
    std::size_t n = 0;
    for (auto at = out.find("running: "); at != std::string::npos;
         at = out.find("running: ", at + 1))
      ++n;
    return n;
  }
  // Reads Alpha, the chat the window chose.
  void read_alpha() {
    desktop_.post("/api/chat", {{"id", std::to_string(kAlpha)}});
    EXPECT_EQ(desktop_.post("/api/run", {{"on", true}})["running"], true);
    wait_until([&] { return loops_started() == 1; }, "the loop runs");
  }

  // The requests of one type the TDLib stand-in received, in order.
  std::vector<json> td_requests(const std::string& type) {
    std::vector<json> out;
    for (const auto& line : e2e::json_lines(record_)) {
      if (line.value("kind", "") == "request" && line.contains("request") &&
          line["request"].value("@type", "") == type) {
        out.push_back(line["request"]);
      }
    }
    return out;
  }
  bool td_asked(const std::string& type, std::int64_t chat) {
    for (const auto& r : td_requests(type)) {
      if (r.value("chat_id", std::int64_t{0}) == chat) return true;
    }
    return false;
  }
  void wait_until(const std::function<bool()>& pred, const std::string& what) {
    for (auto end = std::chrono::steady_clock::now() + e2e::kPatience;
         !pred() && std::chrono::steady_clock::now() < end;)
      std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(pred()) << what << "\n" << desktop_.err_text();
  }

  // Links and signs in (a wrong code first).
  void link_and_sign_in() {
    ASSERT_TRUE(desktop_.start(env())) << desktop_.err_text();
    desktop_.post("/api/welcome", json::object());
    EXPECT_EQ(
        desktop_.post("/api/pair", {{"code", "K7M2-P9Q4-R8T3"}})["paired"],
        true);
    sign_in();
  }

  void sign_in() {
    auto s =
        desktop_.wait_state([](const json& j) { return j["tg"] == "phone"; });
    EXPECT_TRUE(s["error"].is_null());
    desktop_.post("/api/answer", {{"value", "+15550001"}});
    s = desktop_.wait_state([](const json& j) { return j["tg"] == "code"; });
    EXPECT_EQ(s["hint"], "+15550001");
    desktop_.post("/api/answer", {{"value", "11111"}});
    s = desktop_.wait_state([](const json& j) {
      return j["tg"] == "code" && !j["error"].is_null();
    });
    EXPECT_EQ(s["hint"], "+15550001");
    EXPECT_EQ(s["busy"], false);
    desktop_.post("/api/answer", {{"value", "22222"}});
    s = desktop_.wait_state([](const json& j) { return j["tg"] == "ready"; });
    EXPECT_EQ(s["me"], "Ada");
    EXPECT_EQ(s["screen"], "home");
  }

  testing::TempDir dir_;
  std::filesystem::path photo_;
  std::filesystem::path record_ = dir_.path() / "td-record.jsonl";
  std::filesystem::path inject_ = dir_.path() / "td-inject.jsonl";
  std::map<std::string, std::string> extra_env_;
  fakes::FakeService service_;
  e2e::Desktop desktop_{dir_.path(), KORVANTA_READER_EXE};
};

TEST_F(TelegramRoad, SignInChatsReadingAndUnpair) {
  // Chats are chosen here, not on the service.
  service_.script("GET /device/chats/selected",
                  std::vector<fakes::Reply>(
                      5, fakes::Reply::json(404, {{"code", "not_live"}})));
  link_and_sign_in();

  // The chat list with kinds, usernames and one shared photo file.
  const json chats = desktop_.get("/api/chats").value_or(json());
  ASSERT_EQ(chats["chats"].size(), 4u) << chats.dump();
  const struct {
    std::int64_t id;
    const char* kind;
    json username;
  } want[] = {{kAlpha, "channel", "alphacalls"},
              {kBeta, "group", nullptr},
              {-300, "group", nullptr},
              {5550002, "private", nullptr}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(chats["chats"][i]["id"], want[i].id);
    EXPECT_EQ(chats["chats"][i]["kind"], want[i].kind);
    EXPECT_EQ(chats["chats"][i]["username"], want[i].username);
  }
  EXPECT_EQ(chats["chats"][0]["thumb"], "data:image/jpeg;base64,QUJD");
  desktop_.wait_state([](const json& j) { return j["photos"] == 2; });
  EXPECT_EQ(td_requests("downloadFile").size(), 1u);
  auto image = desktop_.request("GET", "/photo/" + std::to_string(kBeta));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->body, "JPEGBYTES");
  const auto rows = desktop_.get("/api/chats").value_or(json());
  EXPECT_EQ(rows["chats"][1]["photo"],
            "/photo/" + std::to_string(kBeta) + "?f=41");

  // Reading starts once; a new choice goes to the running loop.
  desktop_.post("/api/chat", {{"id", std::to_string(kAlpha)}});
  auto s = desktop_.post("/api/run", {{"on", true}});
  EXPECT_EQ(s["running"], true);
  wait_until([&] { return td_asked("openChat", kAlpha); },
             "the loop opens the chosen chat");
  desktop_.post("/api/chat", {{"id", std::to_string(kBeta)}});
  wait_until(
      [&] {
        return td_asked("openChat", kBeta) && td_asked("closeChat", kAlpha);
      },
      "the loop follows the new choice");
  s = desktop_.wait_state(
      [](const json& j) { return j["watching"].size() == 1; });
  EXPECT_EQ(s["watching"][0]["id"], kBeta);
  EXPECT_EQ(s["tg"], "ready");
  const auto out = desktop_.out_text();
  EXPECT_EQ(out.find("running: "), out.rfind("running: ")) << out;  // one loop
  EXPECT_NE(out.find("running: "), std::string::npos) << out;

  // Unlinking starts a fresh copy and this one leaves.
  const pid_t first = desktop_.pid();
  EXPECT_EQ(desktop_.post("/api/unpair", json::object())["ok"], true);
  EXPECT_TRUE(desktop_.wait_exit(e2e::kPatience).has_value());
  ASSERT_TRUE(desktop_.wait_for_port()) << desktop_.err_text();
  s = desktop_.get("/api/state").value_or(json());
  EXPECT_EQ(s["paired"], false);
  EXPECT_EQ(s["running"], false);
  const auto copies = e2e::copies_using(dir_.path(), first);
  EXPECT_EQ(copies.size(), 1u);
  EXPECT_FALSE(
      std::filesystem::exists(dir_.path() / "telegram" / "device.json"));
}

TEST_F(TelegramRoad, ServiceManagedChats) {
  // The service picks Beta and an id this computer never reported.
  service_.set_selected({kBeta, 424242});
  link_and_sign_in();

  auto s = desktop_.wait_state([](const json& j) {
    return j["managed"] == "server" && !j["watching"].empty();
  });
  ASSERT_EQ(s["watching"].size(), 1u) << s.dump();
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["watching"][0]["id"], kBeta);
  wait_until([&] { return td_asked("openChat", kBeta); },
             "the loop reads the selection");
  EXPECT_FALSE(td_asked("openChat", 424242));

  // The catalogue went up once, without the private chat.
  ASSERT_EQ(service_.count("PUT /device/chats"), 1u);
  json body;
  for (const auto& r : service_.received()) {
    if (r.method == "PUT") body = json::parse(r.body);
  }
  ASSERT_EQ(body["chats"].size(), 3u) << body.dump();
  EXPECT_EQ(body["chats"][0], json({{"chatId", std::to_string(kAlpha)},
                                    {"kind", "channel"},
                                    {"title", "Alpha Calls"},
                                    {"username", "alphacalls"}}));
  EXPECT_THAT(desktop_.err_text(),
              HasSubstr("chat sync: catalog uploaded (3 accepted)\n"));

  // The window may not start, stop or choose chats meanwhile.
  EXPECT_EQ(desktop_.post("/api/run", {{"on", false}}, 409),
            json({{"error", "Start and stop chats in your terminal."}}));
}

// A logout on another device (or Telegram closing the session) while
// reading: reading stops with its event log line, the window is back at the
// sign-in with a notice, and signing in again reads again. Each session that
// ended is closed before the next opens, and quitting closes the last one.
TEST_F(TelegramRoad, SessionEndedElsewhereGoesBackToTheSignIn) {
  service_.script("GET /device/chats/selected",
                  std::vector<fakes::Reply>(
                      5, fakes::Reply::json(404, {{"code", "not_live"}})));
  link_and_sign_in();
  read_alpha();

  const struct {
    const char* state;
    const char* notice;
  } ends[] = {
      {"authorizationStateLoggingOut",
       "The Telegram session was logged out (from another device, or by "
       "Telegram). Sign in again."},
      {"authorizationStateClosed",
       "The Telegram session was closed. Sign in again."},
  };
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    SCOPED_TRACE(ends[i].state);
    inject({{"@type", "updateAuthorizationState"},
            {"authorization_state", {{"@type", ends[i].state}}}});
    auto s =
        desktop_.wait_state([](const json& j) { return j["tg"] == "phone"; });
    EXPECT_EQ(s["screen"], "telegram");
    EXPECT_EQ(s["notice"], json(ends[i].notice));
    EXPECT_EQ(s["running"], false);
    EXPECT_TRUE(s["me"].is_null());
    EXPECT_TRUE(s["error"].is_null());
    std::vector<std::string> ended;
    for (const auto& l : events()) {
      if (l.value("ev", "") == "session_ended")
        ended.push_back(l["state"].get<std::string>());
    }
    ASSERT_EQ(ended.size(), i + 1);
    EXPECT_EQ(ended.back(), ends[i].state);

    sign_in();
    wait_until([&] { return loops_started() == i + 2; },
               "reading starts again with the new session");
    EXPECT_EQ(desktop_.wait_state([](const json& j) {
      return j["running"] == true;
    })["watching"][0]["id"],
              kAlpha);
  }

  ::kill(desktop_.pid(), SIGTERM);
  const auto status = desktop_.wait_exit(e2e::kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  // Which TDLib clients were asked to close: the one that was logging out
  // and the last one, but not the one TDLib had closed itself.
  std::vector<int> opened, closed;
  for (const auto& line : e2e::json_lines(record_)) {
    if (line.value("kind", "") != "request") continue;
    const std::string type = line["request"].value("@type", "");
    if (type == "setTdlibParameters")
      opened.push_back(line["client_id"].get<int>());
    if (type == "close") closed.push_back(line["client_id"].get<int>());
  }
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(closed, (std::vector<int>{opened[0], opened[2]}));
}

// Quitting while signals wait behind the service's limit: each gets a short
// grace and then a "program ended" line; none disappears without a line.
TEST_F(TelegramRoad, QuitWritesALineForEverySignalStillQueued) {
  service_.script("GET /device/chats/selected",
                  std::vector<fakes::Reply>(
                      5, fakes::Reply::json(404, {{"code", "not_live"}})));
  // Two calls to the service go out, the rest wait ten minutes. Chat sync
  // takes its places in the same limit.
  extra_env_["KORVANTA_SERVICE_LIMIT_FOR_TESTS"] = "2/600000";
  // Five calls: the most one chat may make in a minute before a burst.
  std::mt19937_64 rng(11);
  std::vector<std::string> mints;
  {
    std::ofstream launches(dir_.path() / "launches.jsonl");
    for (int i = 0; i < 5; ++i) {
      mints.push_back(korvanta::testing::random_mint(rng));
      launches << json{{"ca", mints.back()},
                       {"name", "Token " + std::to_string(i)},
                       {"symbol", "T" + std::to_string(i)},
                       {"timestamp", korvanta::e2e::now_s()}}
                      .dump()
               << "\n";
    }
  }
  link_and_sign_in();
  read_alpha();
  for (std::size_t i = 0; i < mints.size(); ++i) {
    inject(korvanta::e2e::new_message(korvanta::e2e::text_message(
        kAlpha, korvanta::e2e::msg_id(static_cast<std::int64_t>(i) + 1),
        "call " + mints[i] + " now")));
  }
  wait_until([&] { return count_ev("event") == mints.size(); },
             "every call is queued");

  ::kill(desktop_.pid(), SIGTERM);
  const auto status = desktop_.wait_exit(e2e::kPatience);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  std::map<std::string, int> outcomes;
  std::size_t receipts = 0, ended = 0;
  for (const auto& l : events()) {
    const std::string ev = l.value("ev", "");
    if (ev == "event") {
      EXPECT_EQ(l["queued"], true) << l;
    }
    if (ev != "signal_receipt" && ev != "signal_failed") continue;
    ++outcomes[l["mint"].get<std::string>()];
    if (ev == "signal_receipt") ++receipts;
    if (ev == "signal_failed") {
      EXPECT_EQ(l["error"], "program ended") << l;
      ++ended;
    }
  }
  for (const auto& mint : mints) EXPECT_EQ(outcomes[mint], 1) << mint;
  EXPECT_EQ(outcomes.size(), mints.size());
  EXPECT_GE(ended, mints.size() - 2);
  EXPECT_EQ(receipts, service_.count("POST /signals"));
}

}  // namespace
}  // namespace korvanta::app
