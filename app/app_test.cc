/*
 * Unit tests for App. Each fixture test builds a fresh App on a one-thread runtime inside its own
 * temporary directory. The tests then set App's shared state directly (rows, signin, settings,
 * managed, paired, started, chat_ids) and check what chat_json, tray_status, apply,
 * check_can_start and set_running derive from it. Tests that set the global tg::CONNECTED flag
 * store false again before returning, so later tests start disconnected.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include "app/app_testing.h"
#include "app/reading.h"

namespace korvanta::app {
namespace {

using nlohmann::json;

class AppTest : public ::testing::Test {
 protected:
  runtime::Runtime rt_{1};
  testing::TempDir dir_;
  // Declared after rt_ and dir_ because members are built in declaration order and make_app needs
  // both. Destruction runs in reverse, so the App is gone before the directory is removed.
  std::shared_ptr<App> app_ = testing::make_app(rt_, dir_.path());
};

// A known chat's window JSON carries id, photo, thumb and title but not kind or username, while
// to_json carries all six keys. An unknown id gets the title "Chat {id}", and chat_title returns
// nothing for it.
TEST_F(AppTest, ChatJsonKnownAndUnknown) {
  ChatRow row = testing::chat_row(-100, "Alpha", "channel");
  row.username = "alpha";
  row.thumb = "data:x";
  app_->rows.set({row});
  EXPECT_EQ(app_->chat_json(-100), json({{"id", -100},
                                         {"photo", nullptr},
                                         {"thumb", "data:x"},
                                         {"title", "Alpha"}}));
  EXPECT_EQ(app_->chat_json(42), json({{"id", 42}, {"title", "Chat 42"}}));
  EXPECT_EQ(app_->chat_title(-100), "Alpha");
  EXPECT_EQ(app_->chat_title(42), std::nullopt);
  EXPECT_EQ(
      row.to_json().dump(),
      R"({"id":-100,"kind":"channel","photo":null,"thumb":"data:x","title":"Alpha","username":"alpha"})");
}

// set_tg replaces tg, error and hint together, keeps me, and clears the busy flag that busy() set.
// logged_in becomes true only once tg is "ready".
TEST_F(AppTest, SetTgKeepsMeAndClearsBusy) {
  app_->signin.with([](SignIn& s) { s.me = "Ann"; });
  app_->busy();
  app_->set_tg("code", "Wrong code.", "+39 333");
  const SignIn s = app_->signin.get();
  EXPECT_EQ(s.tg, "code");
  EXPECT_EQ(s.error, "Wrong code.");
  EXPECT_EQ(s.hint, "+39 333");
  EXPECT_EQ(s.me, "Ann");
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(app_->logged_in());
  app_->set_tg("ready");
  EXPECT_TRUE(app_->logged_in());
}

// Each set_notice bumps seq even though only the text changes, so two calls leave seq at 2 with
// the last text.
TEST_F(AppTest, NoticeCountsUp) {
  app_->set_notice("a");
  app_->set_notice("b");
  EXPECT_EQ(app_->notice.get().seq, 2u);
  EXPECT_EQ(app_->notice.get().text, "b");
}

// Walks tray_status down its precedence: not linked, then the Telegram error, then disconnected,
// then paused, then reading. Each step removes the condition that won the step before.
TEST_F(AppTest, TrayStatusFirstMatchWins) {
  // True when the status holds the same alternative type as the sample alt; the sample's contents
  // are ignored.
  auto is = [](const TrayStatus& s, auto alt) {
    return std::holds_alternative<decltype(alt)>(s.value);
  };
  tg::CONNECTED.store(false);
  app_->set_tg("error", "boom");
  EXPECT_TRUE(is(app_->tray_status(),
                 TrayStatus::NotLinked{}));  // not linked beats the error
  app_->paired.store(true);
  auto s = app_->tray_status();
  ASSERT_TRUE(is(s, TrayStatus::Error{}));
  EXPECT_EQ(std::get<TrayStatus::Error>(s.value).text, "boom");
  app_->set_tg("ready");
  EXPECT_TRUE(is(app_->tray_status(), TrayStatus::Disconnected{}));
  tg::CONNECTED.store(true);
  EXPECT_TRUE(is(app_->tray_status(), TrayStatus::Paused{}));
  app_->started.store(true);
  // Reading needs started plus a non-empty published list, and chats counts the ids, here 2; an
  // empty list falls back to paused.
  app_->chat_ids.send({1, 2});
  s = app_->tray_status();
  ASSERT_TRUE(is(s, TrayStatus::Reading{}));
  EXPECT_EQ(std::get<TrayStatus::Reading>(s.value).chats, 2u);
  app_->chat_ids.send({});
  EXPECT_TRUE(is(app_->tray_status(), TrayStatus::Paused{}));
  tg::CONNECTED.store(false);
}

// A null photo returns the row unchanged. A pending download sets only the thumbnail and file id.
// A completed download adds the path and the address built from row id and file id, here 7 and 56.
TEST(ChatRow, WithPhoto) {
  const ChatRow base = testing::chat_row(7, "T");
  EXPECT_EQ(ChatRow::with_photo(base, nullptr), base);

  const json pending = {
      {"minithumbnail", {{"data", "QUJD"}}},
      {"small",
       {{"id", 55},
        {"local", {{"is_downloading_completed", false}, {"path", ""}}}}}};
  auto row = ChatRow::with_photo(base, pending);
  EXPECT_EQ(row.thumb, "data:image/jpeg;base64,QUJD");
  EXPECT_EQ(row.photo_file_id, 55);
  EXPECT_EQ(row.photo, std::nullopt);
  EXPECT_EQ(row.photo_path, std::nullopt);

  const json done = {
      {"minithumbnail", {{"data", ""}}},
      {"small",
       {{"id", 56},
        {"local",
         {{"is_downloading_completed", true}, {"path", "/x/a.jpg"}}}}}};
  row = ChatRow::with_photo(row, done);
  EXPECT_EQ(row.thumb,
            std::nullopt);  // an empty minithumbnail drops the old one
  EXPECT_EQ(row.photo_file_id, 56);
  EXPECT_EQ(row.photo_path, "/x/a.jpg");
  EXPECT_EQ(row.photo, "/photo/7?f=56");
}

// apply publishes chat ids only when signed in and linked. check_can_start names the first missing
// condition as user-facing text, or nothing once both hold.
TEST_F(AppTest, ApplyPublishesOnlyWhatCanBeRead) {
  app_->settings.with([](Settings& s) {
    s.sources = {-5};
    s.running = true;
  });
  app_->apply();
  EXPECT_TRUE(app_->chat_ids.borrow().empty());  // not signed in, not linked
  EXPECT_EQ(check_can_start(*app_), "Connect your Telegram account first.");
  app_->set_tg("ready");
  EXPECT_EQ(check_can_start(*app_),
            "Link this computer to your Korvanta account first.");
  app_->paired.store(true);
  EXPECT_EQ(check_can_start(*app_), std::nullopt);

  // Without a Telegram session the first start reports that it cannot read.
  app_->apply();
  EXPECT_TRUE(app_->started.load());
  EXPECT_EQ(app_->signin.get().error,
            "Telegram is not connected. Quit and reopen the app.");
  app_->apply();
  EXPECT_TRUE(app_->chat_ids.borrow().empty());  // no longer signed in
}

// Eight threads call apply at once on a demo App; afterwards started is set, exactly the one
// source is published and tg stays "ready". The later calls show that paused clears the list,
// server mode publishes the managed watching list instead of sources, and revoked clears it.
TEST(Apply, ConcurrentCallsAgreeOnTheList) {
  runtime::Runtime rt(1);
  testing::TempDir dir;
  Settings settings;
  settings.sources = {-5};
  settings.running = true;
  auto app = testing::make_app(rt, dir.path(), /*demo=*/true, settings);
  app->set_tg("ready");
  app->paired.store(true);
  std::vector<std::thread> threads;
  // Captures app by reference, which holds because every thread is joined before app leaves scope.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&app] { app->apply(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(app->started.load());
  EXPECT_EQ(app->chat_ids.borrow(), ChatIds{-5});
  EXPECT_EQ(app->signin.get().tg, "ready");

  app->settings.with([](Settings& s) { s.paused = true; });
  app->apply();
  EXPECT_TRUE(app->chat_ids.borrow().empty());
  app->settings.with([](Settings& s) { s.paused = false; });
  app->managed.with([](Managed& m) {
    m.mode = "server";
    m.watching = {-8, -9};
  });
  app->apply();
  EXPECT_EQ(app->chat_ids.borrow(), (ChatIds{-8, -9}));
  app->managed.with([](Managed& m) { m.revoked = true; });
  app->apply();
  EXPECT_TRUE(app->chat_ids.borrow().empty());
}

// set_running is refused in server mode and when no source is chosen. Turning it off keeps paused,
// turning it on clears paused, and the running flag is written to disk, as load_settings on the
// same directory shows.
TEST_F(AppTest, SetRunningRules) {
  app_->managed.with([](Managed& m) { m.mode = "server"; });
  EXPECT_EQ(set_running(*app_, false).error().message(),
            "Start and stop chats in your terminal.");
  app_->managed.with([](Managed& m) { m.mode = "local"; });
  app_->set_tg("ready");
  EXPECT_EQ(set_running(*app_, true).error().message(),
            "Choose a Telegram chat first.");
  app_->settings.with([](Settings& s) {
    s.sources = {1};
    s.paused = true;
  });
  app_->paired.store(true);
  ASSERT_TRUE(set_running(*app_, false));
  EXPECT_TRUE(app_->settings.get().paused);  // off leaves the pause alone
  ASSERT_TRUE(set_running(*app_, true));
  EXPECT_FALSE(app_->settings.get().paused);
  EXPECT_TRUE(load_settings(dir_.path()).running);
}

}  // namespace
}  // namespace korvanta::app
