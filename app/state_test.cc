/*
 * Tests `screen` and `state`. One test walks each screen branch, one pins a fresh install's whole
 * JSON byte for byte, and one drives a demo App through pairing, a Telegram state, a source chat,
 * a photo row, start and autostart. The last holds a key store prompt open to observe
 * `keyringAsking`. Each App test points XDG_CONFIG_HOME at a temporary directory, and the
 * autostart file is written under it by the test that needs it.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "app/app_testing.h"
#include "service/key_store.h"

namespace korvanta::app {
namespace {

using nlohmann::json;

TEST(State, ScreenRule) {
  // Not welcomed wins even with tg "ready".
  EXPECT_EQ(screen(false, false, "ready"), "welcome");
  EXPECT_EQ(screen(true, false, "ready"), "link");
  EXPECT_EQ(screen(true, true, "code"), "telegram");
  EXPECT_EQ(screen(true, true, "ready"), "home");
}

TEST(State, FreshInstallation) {
  runtime::Runtime rt(1);
  testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  ::setenv("KORVANTA_APP_SELFTEST", "1", 1);
  auto app = testing::make_app(rt, dir.path());
  const json s = state(*app);
  // 27 keys: adding or removing one must update this count and the dump below.
  ASSERT_EQ(s.size(), 27u);
  // The key store read count is process-wide, so it is read at test time instead of fixed.
  // selftest is false although the variable is "1", because this App is not in demo mode.
  EXPECT_EQ(
      s.dump(),
      R"({"autostart":false,"busy":false,"chat":null,"demo":false,"error":null,"forwards":[],)"
      R"("hint":null,"keychainReads":)" +
          std::to_string(signal::KEYCHAIN_READS.load()) +
          R"(,"keyringAsking":false,"managed":"","me":null,"notice":"","noticeSeq":0,"notifications":false,)"
          R"("paired":false,"paused":false,"photos":0,"revoked":false,"running":false,)"
          R"("screen":"welcome","selftest":false,"tg":"starting","unreachable":false,"version":"0.1.0",)"
          R"("wantRunning":false,"watching":[],"welcomed":false})");
  ::unsetenv("KORVANTA_APP_SELFTEST");
}

TEST(State, ReflectsTheApp) {
  runtime::Runtime rt(1);
  testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  // Demo mode is needed for selftest to ever become true.
  auto app = testing::make_app(rt, dir.path(), /*demo=*/true);
  app->paired.store(true);
  // Paired plus a non-"ready" tg gives screen "telegram", and paired alone makes welcomed true.
  app->set_tg("code", std::nullopt, "+39 333");
  app->settings.with([](Settings& s) {
    s.sources = {-7};
    s.running = true;
  });
  ChatRow row = testing::chat_row(-7, "Seven");
  row.photo = "/photo/-7";
  app->rows.set({row});
  ::setenv("KORVANTA_APP_SELFTEST", "true", 1);
  json s = state(*app);
  EXPECT_EQ(s["screen"], "telegram");
  EXPECT_EQ(s["welcomed"], true);
  EXPECT_EQ(s["hint"], "+39 333");
  EXPECT_EQ(s["wantRunning"], true);
  // wantRunning is true from settings, but running is false: not started and no chat ids published
  // yet.
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["selftest"], false);
  EXPECT_EQ(s["photos"], 1);
  // `chat` comes from the first source, -7, so its photo URL is the one set on the row above.
  EXPECT_EQ(s["chat"], json({{"id", -7},
                             {"photo", "/photo/-7"},
                             {"thumb", nullptr},
                             {"title", "Seven"}}));

  ::setenv("KORVANTA_APP_SELFTEST", "1", 1);
  // Both conditions for running: started and a nonempty published list.
  app->started.store(true);
  app->chat_ids.send({-7, 9});
  std::filesystem::create_directories(dir.path() / "config" / "autostart");
  {
    // Only existence counts; the file content is irrelevant.
    std::ofstream(dir.path() / "config" / "autostart" /
                  "trade.korvanta.reader.desktop")
        << "x";
  }
  s = state(*app);
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["selftest"], true);
  EXPECT_EQ(s["autostart"], true);
  // As the output shows, a published id with no row yields only its id and a generated title.
  EXPECT_EQ(s["watching"][1], json({{"id", 9}, {"title", "Chat 9"}}));
  ::unsetenv("KORVANTA_APP_SELFTEST");
}

// A key store that holds each store until the test answers, as a prompt
// does until the user does.
class HeldPrompt final : public signal::KeyStoreBackend {
 public:
  // Installs itself as the process's key store backend for its lifetime; the destructor uninstalls
  // it.
  HeldPrompt() { signal::set_key_store_backend(this); }
  ~HeldPrompt() override { signal::set_key_store_backend(nullptr); }
  bool store(std::string_view, std::string_view, std::string_view,
             std::stop_token) override {
    // Announces the prompt, then blocks the calling thread until the test sets `answer_`; that
    // window is when the store counts as waiting.
    shown_.set_value();
    return answer_.get_future().get();
  }
  std::optional<std::string> read(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void remove(std::string_view, std::string_view) override {}

  std::promise<void> shown_;
  std::promise<bool> answer_;
};

TEST(State, SaysWhileTheKeyringIsAsking) {
  runtime::Runtime rt(1);
  testing::TempDir dir;
  ::setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  auto app = testing::make_app(rt, dir.path());
  HeldPrompt prompt;
  // Runs on its own thread because the store call blocks until answered.
  std::thread pairing(
      [] { (void)signal::KeyStoreItem("dev-1").set_password("key"); });
  // Reading state before the prompt shows could still give keyringAsking false.
  prompt.shown_.get_future().wait();
  EXPECT_EQ(state(*app)["keyringAsking"], true);
  // Joined before the second check so the store call has fully returned.
  prompt.answer_.set_value(true);
  pairing.join();
  EXPECT_EQ(state(*app)["keyringAsking"], false);
}

}  // namespace
}  // namespace korvanta::app
