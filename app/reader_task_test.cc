#include "app/reader_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app_testing.h"
#include "app/reading.h"

namespace korvanta::app {
namespace {

class ReaderTaskTest : public ::testing::Test {
 protected:
  // A loop that runs until the test hands it its result.
  ReaderHooks hooks() {
    auto [tx, rx] = runtime::unbounded<Result<void>>();
    end_ = std::move(tx);
    auto shared_rx =
        std::make_shared<runtime::Receiver<Result<void>>>(std::move(rx));
    return ReaderHooks{
        .run = [this,
                shared_rx](loop::Inputs in) -> runtime::Task<Result<void>> {
          got_chats_ = static_cast<bool>(in.chats);
          auto r = co_await shared_rx->recv();
          if (!session_end_.empty() && in.on_session_end)
            in.on_session_end(session_end_);
          co_return r ? std::move(*r) : fail("no result");
        },
        .keep_awake =
            [this](bool on) {
              std::lock_guard lk(mu_);
              awake_.push_back(on);
            },
    };
  }
  std::vector<bool> awake() {
    std::lock_guard lk(mu_);
    return awake_;
  }
  void wait_until(const std::function<bool()>& pred) {
    // Bounded only against a hang.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         !pred() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(pred());
  }
  void start() {
    app_->set_tg("ready");
    app_->started.store(true);
    loop::Inputs in;
    in.chats = app_->chat_ids_rx.with([](auto& r) { return std::move(*r); });
    runtime::spawn(rt_.executor(),
                   supervise_reader(app_, std::move(in), hooks()), "reader");
  }

  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<App> app_ = testing::make_app(rt_, dir_.path());
  runtime::Sender<Result<void>> end_;
  std::mutex mu_;
  std::vector<bool> awake_;
  std::atomic<bool> got_chats_{false};
  // The authorization state the stand-in loop reports before it ends, as
  // the loop does when TDLib ended the session; empty: none. Set before
  // the result is sent.
  std::string session_end_;
};

TEST_F(ReaderTaskTest, KeepAwakeFollowsTheListAndCleanEndIsReported) {
  app_->chat_ids.send({-5});
  start();
  wait_until([&] { return awake().size() == 1; });
  EXPECT_EQ(awake(), std::vector<bool>{true});
  wait_until([&] { return got_chats_.load(); });  // the loop has the chat list

  app_->chat_ids.send({});
  wait_until([&] { return awake().size() == 2; });
  app_->chat_ids.send({-5, -6});
  wait_until([&] { return awake().size() == 3; });
  EXPECT_EQ(awake(), (std::vector<bool>{true, false, true}));

  ASSERT_TRUE(end_.try_send(Result<void>{}));
  wait_until([&] { return app_->signin.get().tg == "error"; });
  const auto s = app_->signin.get();
  EXPECT_EQ(s.error, "The scraper stopped. Quit and reopen the app.");
  EXPECT_EQ(s.hint, std::nullopt);
  wait_until([&] { return !app_->started.load(); });
  EXPECT_EQ(awake().back(), false);
  EXPECT_FALSE(app_->logged_in());
}

TEST_F(ReaderTaskTest, FailedLoopReportsItsError) {
  start();
  wait_until([&] { return awake().size() == 1; });
  EXPECT_EQ(awake(), std::vector<bool>{false});  // nothing to read yet
  ASSERT_TRUE(end_.try_send(fail("cannot open the event log")));
  wait_until([&] { return app_->signin.get().tg == "error"; });
  EXPECT_EQ(app_->signin.get().error,
            "cannot open the event log Quit and reopen the app.");
  wait_until([&] { return !app_->started.load(); });
  EXPECT_EQ(check_can_start(*app_), "Connect your Telegram account first.");
}

// TDLib ended the session while reading: the window is back at the sign-in
// with a notice, the next reader will have a chat list to follow, and the
// sign-in task is told to start over.
TEST_F(ReaderTaskTest, SessionEndedGoesBackToTheSignIn) {
  const struct {
    const char* state;
    const char* notice;
  } cases[] = {
      {"authorizationStateLoggingOut",
       "The Telegram session was logged out (from another device, or by "
       "Telegram). Sign in again."},
      {"authorizationStateClosed",
       "The Telegram session was closed. Sign in again."},
  };
  auto signed_out =
      app_->session_ended_rx.with([](auto& r) { return std::move(r); });
  ASSERT_TRUE(signed_out);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    ASSERT_TRUE(app_->chat_ids_rx.with([](auto& r) { return r.has_value(); }));
    app_->signin.with([](SignIn& s) { s.me = "Ada"; });
    const auto seq = app_->notice.get().seq;
    start();
    wait_until([&] { return got_chats_.load(); });
    session_end_ = c.state;
    ASSERT_TRUE(end_.try_send(fail("the loop's own text")));
    wait_until([&] { return app_->notice.get().seq == seq + 1; });
    wait_until([&] { return !app_->started.load(); });

    EXPECT_EQ(app_->notice.get().text, c.notice);
    const auto s = app_->signin.get();
    EXPECT_EQ(s.tg, "starting");
    EXPECT_EQ(s.error, std::nullopt);
    EXPECT_EQ(s.me, std::nullopt);
    EXPECT_EQ(awake().back(), false);
    // The sign-in task is told after the notice is shown.
    std::optional<SessionEnded> told;
    wait_until([&] {
      return told.has_value() ||
             signed_out->try_recv(told) == runtime::TryRecv::kValue;
    });
    got_chats_ = false;
  }
}

}  // namespace
}  // namespace korvanta::app
