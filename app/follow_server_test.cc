#include "app/follow_server.h"

#include <gtest/gtest.h>

#include <mutex>

#include "app/app_testing.h"
#include "app/state.h"
#include "reader/tg/tg_testing.h"
#include "runtime/task_handle.h"
#include "service/clock_testing.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::app {
namespace {

using testing::chat_row;

using json = nlohmann::json;
using std::chrono::seconds;
using Kind = chat_sync::SyncError::Kind;

// A chat row with only the fields a test needs.
class FollowServerTest : public ::testing::Test {
 protected:
  FollowServerTest() {
    app_->device.set(signal::Device{.device_id = "dev-1",
                                    .api_url = service_.url(),
                                    .device_key = "dk_secret"});
    app_->paired.store(true);
    app_->set_tg("ready");
    // The reader counts as running, so `apply` only publishes.
    app_->started.store(true);
    app_->rows.set({
        chat_row(-100, "Calls", "channel", "@calls"),
        chat_row(555, "Friend", "private"),
        chat_row(-200, "Group\x01 chat", "group"),
        chat_row(777, "Secret", "secret"),
    });
    state_.last_refresh = clock_.now();
  }

  seconds turn() { return rt_.block_on(follow_turn(app_, state_, deps_)); }
  std::vector<std::string> logged() {
    std::lock_guard lk(log_mu_);
    return log_;
  }

  fakes::FakeService service_;
  // Before the runtime: tasks it destroys at its end still end their
  // service slots on this clock.
  signal::SkipClock clock_;
  signal::Limits limits_{signal::LimitsOptions{.clock = &clock_}};
  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<App> app_ = testing::make_app(rt_, dir_.path());
  std::mutex log_mu_;
  std::vector<std::string> log_;
  FollowDeps deps_{.client = net::http(),
                   .limits = &limits_,
                   .clock = &clock_,
                   .log = [this](const std::string& line) {
                     std::lock_guard lk(log_mu_);
                     log_.push_back(line);
                   }};
  FollowState state_;
};

TEST_F(FollowServerTest, SelectionInForceWithUnknownIdsDropped) {
  service_.set_selected({-100, 555, "-200", 999});
  auto list = app_->chat_ids.subscribe();
  EXPECT_EQ(turn(), seconds(15));

  // The catalogue holds the groups and channels only, cleaned.
  const auto put = service_.received();
  ASSERT_EQ(service_.count("PUT /device/chats"), 1u);
  EXPECT_EQ(put[0].authorization, "Bearer dk_secret");
  const auto body = json::parse(put[0].body);
  EXPECT_EQ(body, json::parse(R"({"chats":[
      {"chatId":"-100","kind":"channel","title":"Calls","username":"calls"},
      {"chatId":"-200","kind":"group","title":"Group  chat","username":null}]})"));
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "chat sync: catalog uploaded (2 accepted)"});

  // Selection order, without the private chat and the unknown id.
  const auto m = app_->managed.get();
  EXPECT_EQ(m.mode, "server");
  EXPECT_EQ(m.watching, (ChatIds{-200, -100}));
  EXPECT_TRUE(list.has_changed());
  EXPECT_EQ(app_->chat_ids.borrow(), (ChatIds{-200, -100}));

  // Nothing changed: no upload, and `apply` is not called again.
  list.mark_seen();
  rt_.block_on(clock_.sleep_for(seconds(120)));
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(service_.count("PUT /device/chats"), 1u);
  EXPECT_EQ(service_.count("GET /device/chats/selected"), 2u);
  EXPECT_FALSE(list.has_changed());
}

TEST_F(FollowServerTest, ChangedCatalogueWaitsAMinute) {
  EXPECT_EQ(turn(), seconds(15));
  app_->rows.with([](auto& rows) { rows[0].title = "Calls 2"; });
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(service_.count("PUT /device/chats"), 1u);  // changed, but too soon
  rt_.block_on(clock_.sleep_for(seconds(60)));
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(service_.count("PUT /device/chats"), 2u);
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(service_.count("PUT /device/chats"), 2u);
}

TEST_F(FollowServerTest, RoutesNotLiveFallsBackToLocal) {
  app_->managed.with([](Managed& m) {
    m.mode = "server";
    m.watching = {-100};
  });
  app_->settings.with([](Settings& s) {
    s.sources = {-200};
    s.running = true;
  });
  service_.script("GET /device/chats/selected",
                  {fakes::Reply::json(404, {{"code", "x"}})});
  EXPECT_EQ(turn(), seconds(300));
  const auto m = app_->managed.get();
  EXPECT_EQ(m.mode, "local");
  EXPECT_EQ(m.watching, ChatIds{-100});               // kept as it was
  EXPECT_EQ(app_->chat_ids.borrow(), ChatIds{-200});  // the user's choice again
  EXPECT_TRUE(logged().size() == 1u);                 // only the upload line

  // The last upload is forgotten: the same catalogue goes up again.
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(service_.count("PUT /device/chats"), 2u);
  EXPECT_EQ(app_->managed_mode(), "server");
}

TEST_F(FollowServerTest, RevokedDeviceGetsTheEmptyList) {
  app_->managed.with([](Managed& m) {
    m.mode = "server";
    m.watching = {-100};
  });
  app_->apply();
  ASSERT_EQ(app_->chat_ids.borrow(), ChatIds{-100});
  service_.script("PUT /device/chats",
                  {fakes::Reply::json(401, {{"code", "revoked"}})});
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_TRUE(app_->managed.get().revoked);
  EXPECT_TRUE(app_->chat_ids.borrow().empty());
  EXPECT_EQ(service_.count("GET /device/chats/selected"), 0u);
  // Later turns ask nothing.
  EXPECT_EQ(turn(), seconds(1));
  EXPECT_EQ(service_.received().size(), 1u);
  EXPECT_TRUE(logged().empty());
}

TEST_F(FollowServerTest, RateLimitWaitsAtLeastFifteenSeconds) {
  const struct {
    const char* retry_after;
    seconds wait;
  } cases[] = {{"5", seconds(15)}, {"90", seconds(90)}};
  for (const auto& c : cases) {
    log_.clear();
    service_.script(
        "GET /device/chats/selected",
        {fakes::Reply{429, "{}", {{"Retry-After", c.retry_after}}, {}}});
    EXPECT_EQ(turn(), c.wait) << c.retry_after;
    EXPECT_EQ(logged().back(),
              std::string("chat sync: rate limited, waiting ") + c.retry_after +
                  " s");
  }
}

TEST_F(FollowServerTest, RefusedCatalogueAndOtherErrorsAreLogged) {
  service_.script("PUT /device/chats",
                  {fakes::Reply{422, "too many chats", {}, {}}});
  service_.script("GET /device/chats/selected",
                  {fakes::Reply{500, "oops", {}, {}}});
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "chat sync: catalog refused: too many chats",
                          "chat sync: http 500 oops"}));
  EXPECT_EQ(app_->managed_mode(), "");
  // The window says so (instead of waiting for ever) until a call succeeds.
  EXPECT_EQ(state(*app_)["unreachable"], true);
  // A refused catalogue counts as uploaded.
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(service_.count("PUT /device/chats"), 1u);
  EXPECT_EQ(app_->managed_mode(), "server");
  EXPECT_EQ(state(*app_)["unreachable"], false);
}

TEST_F(FollowServerTest, IdleUntilLinkedAndSignedIn) {
  app_->paired.store(false);
  EXPECT_EQ(turn(), seconds(1));
  app_->paired.store(true);
  app_->set_tg("loading");
  EXPECT_EQ(turn(), seconds(1));
  EXPECT_TRUE(service_.received().empty());
}

TEST_F(FollowServerTest, TaskSleepsTheWaits) {
  service_.set_selected({-100});
  runtime::TaskHandle task = runtime::start_task(
      rt_.executor(), follow_server_with(app_, deps_), "chat sync");
  // Bounded only against a hang: the waits are skipped, the turns are real.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       service_.count("GET /device/chats/selected") < 3 &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_GE(service_.count("GET /device/chats/selected"), 3u);
  // 1 s before the first turn, 15 s after each (less the time the turns took).
  EXPECT_GT(clock_.skipped(), seconds(30));
  EXPECT_EQ(app_->managed.get().watching, ChatIds{-100});
  // The task never ends: stop it and wait for its end, so that neither the
  // clock it sleeps on nor the runtime that a request in flight answers on
  // goes away under it.
  task.stop();
  rt_.block_on(task.join());
  rt_.shutdown();
}

TEST_F(FollowServerTest, ChatListReloadedOnceAMinute) {
  int lists = 0;
  auto td = std::make_shared<tg::testing::ScriptedTd>(
      [&](const json& r) -> tg::TdResult {
        const std::string type = r.value("@type", "");
        if (type == "getChats") {
          // The second reload finds nothing: the rows stay as they were.
          return ++lists == 1
                     ? json{{"@type", "chats"}, {"chat_ids", {-300}}}
                     : json{{"@type", "chats"}, {"chat_ids", json::array()}};
        }
        if (type == "getChat") {
          return json{
              {"@type", "chat"},
              {"id", -300},
              {"title", "Reloaded"},
              {"type",
               {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 3}}}};
        }
        return tg::testing::td_error(404, "Not Found");
      });
  app_->client.set(td);

  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(lists, 0);  // less than a minute since the task started
  rt_.block_on(clock_.sleep_for(seconds(60)));
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(lists, 1);
  ASSERT_EQ(app_->rows.get().size(), 1u);
  EXPECT_EQ(app_->rows.get()[0].title, "Reloaded");
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(lists, 1);
  rt_.block_on(clock_.sleep_for(seconds(60)));
  EXPECT_EQ(turn(), seconds(15));
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(app_->rows.get().size(), 1u);
  // The new catalogue went up once the minute since the last upload passed.
  const auto puts = service_.count("PUT /device/chats");
  EXPECT_EQ(puts, 2u);
}

TEST(SameCatalog, ComparesEveryFieldInOrder) {
  const chat_sync::ReportedChat a{"1", "A", "group", std::nullopt};
  const chat_sync::ReportedChat b{"2", "B", "channel", "bee"};
  EXPECT_TRUE(same_catalog({a, b}, {a, b}));
  EXPECT_FALSE(same_catalog({a, b}, {b, a}));
  EXPECT_FALSE(same_catalog({a}, {a, b}));
  auto b2 = b;
  b2.username.reset();
  EXPECT_FALSE(same_catalog({a, b}, {a, b2}));
}

}  // namespace
}  // namespace korvanta::app
