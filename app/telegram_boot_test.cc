/*
 * Tests the Telegram bring-up against FakeTd, a scripted Td that records every request, answers
 * through a test function and can hold downloadFile calls until released. Sign-in tests queue auth
 * state updates for boot_session, answer the window's questions through the App's answers channel
 * and poll SignIn. Chat list tests call load_chat_list directly; photo tests run fetch_photos and
 * count downloads and busy file ids. The runtime has two threads, so fake calls run beside the
 * test thread; shared data is locked and waits poll with a 60-second bound.
 */
#include "app/telegram_boot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app_testing.h"
#include "app/signin.h"
#include "reader/tg/tg_testing.h"
#include "runtime/oneshot.h"

namespace korvanta::app {
namespace {

using testing::chat_row;

using json = nlohmann::json;
using tg::testing::auth_update;
using tg::testing::td_error;

// A TDLib stand-in that may be called from several runtime threads at once
// and can hold downloads back until the test lets them go.
class FakeTd : public tg::Td {
 public:
  using Answer = std::function<tg::TdResult(const json&)>;
  // `answer_` decides every reply; FakeTd itself only records, counts and holds.
  explicit FakeTd(Answer answer) : answer_(std::move(answer)) {}

  // Recording and counting happen under mu_ before any wait, so of_type and wait_downloads see a
  // held download at once.
  runtime::Task<tg::TdResult> call(json request) override {
    // A request without "@type" reads as "" and is never a download.
    const bool download = request.value("@type", "") == "downloadFile";
    std::optional<runtime::OneshotReceiver<bool>> go;
    {
      std::lock_guard lk(mu_);
      requests_.push_back(request);
      if (download) {
        // in_flight_ counts downloads asked for and not yet answered; max_in_flight_ keeps the
        // peak. Example: three held downloads plus a fourth still waiting for a permit gives a
        // peak of 3.
        max_in_flight_ = std::max(max_in_flight_, ++in_flight_);
        ++downloads_;
        // Each held call gets a oneshot whose sender queues in held_ in arrival order.
        if (hold_) {
          auto [tx, rx] = runtime::oneshot<bool>();
          held_.push_back(std::move(tx));
          go.emplace(std::move(rx));
        }
      }
    }
    // Notified after unlocking; wakes wait_downloads.
    cv_.notify_all();
    if (download) {
      // The received value is ignored; only the resumption matters.
      if (go) (void)co_await go->recv();
      // Decremented before the answer is built, so in_flight_ covers only calls still waiting.
      std::lock_guard lk(mu_);
      --in_flight_;
    }
    co_return answer_(request);
  }

  std::vector<json> of_type(const std::string& type) const {
    // Copies under the lock, so it can be called while runtime threads are still recording.
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& r : requests_) {
      if (r.value("@type", "") == type) out.push_back(r);
    }
    return out;
  }
  int max_in_flight() const {
    std::lock_guard lk(mu_);
    return max_in_flight_;
  }
  /// Downloads asked for from now on wait for `release_download`.
  void hold_downloads() {
    std::lock_guard lk(mu_);
    // Downloads already running are unaffected.
    hold_ = true;
  }
  /// Waits until `n` downloads have been asked for (bounded only against a
  /// hang).
  bool wait_downloads(int n) {
    std::unique_lock lk(mu_);
    // Counts downloads ever asked for, not current ones; false only if 60 seconds pass below `n`.
    return cv_.wait_for(lk, std::chrono::seconds(60),
                        [&] { return downloads_ >= n; });
  }
  /// Lets the oldest held download go.
  void release_download() {
    std::lock_guard lk(mu_);
    // Releases in arrival order; the caller first waits until more downloads were asked for than
    // released, so one is held.
    held_.front().send(true);
    held_.pop_front();
  }
  /// Lets every held download go and holds no more.
  void release_all() {
    std::lock_guard lk(mu_);
    // Cleared first so downloads arriving afterwards run straight through.
    hold_ = false;
    for (auto& h : held_) h.send(true);
    held_.clear();
  }

 private:
  Answer answer_;
  // Mutable so the const accessors can lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> requests_;
  bool hold_ = false;
  // A deque keeps held senders first-in first-out for release_download.
  std::deque<runtime::OneshotSender<bool>> held_;
  int downloads_ = 0;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
};

// Polls `done` until it holds (bounded only against a hang).
bool eventually(const std::function<bool()>& done) {
  // Checks every 5 ms until 60 seconds pass.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    if (done()) return true;
  }
  // A final check, so a condition met during the last sleep still counts.
  return done();
}

// A chat row with only the fields a test needs.
json photo(int file_id, bool done = false, std::string path = "") {
  // `small.id` is the file id downloads are keyed on; `done` with a `path` marks a file already on
  // disk.
  return {
      {"minithumbnail", {{"data", "QUJD"}}},
      {"small",
       {{"id", file_id},
        {"local",
         {{"is_downloading_completed", done}, {"path", std::move(path)}}}}}};
}

// `is_channel` decides between "channel" and "group" for a supergroup.
json supergroup_type(std::int64_t sg, bool channel) {
  return {{"@type", "chatTypeSupergroup"},
          {"supergroup_id", sg},
          {"is_channel", channel}};
}

// An account with one chat of every kind, two channels that share a photo
// file, one chat whose photo is on disk already, and one that cannot be read.
tg::TdResult account(const json& r) {
  // Dispatches on the request type; unknown types fall through to an error.
  const std::string type = r.value("@type", "");
  if (type == "getChats") {
    // Chat 99 is listed but getChat fails for it, so loading yields 7 rows.
    return json{{"@type", "chats"}, {"chat_ids", {1, 2, 3, 4, 5, 6, 7, 99}}};
  }
  if (type == "getChat") {
    const auto id = r["chat_id"].get<std::int64_t>();
    json chat = {{"@type", "chat"},
                 {"id", id},
                 {"title", "Chat title " + std::to_string(id)}};
    switch (id) {
      case 1:
        chat["type"] = {{"@type", "chatTypePrivate"}, {"user_id", 10}};
        break;
      case 2:
        chat["type"] = {{"@type", "chatTypeBasicGroup"},
                        {"basic_group_id", 20}};
        break;
      case 3:
        chat["type"] = supergroup_type(30, false);
        break;
      case 4:
        chat["type"] = supergroup_type(40, true);
        // Chats 4 and 5 both point at file 700.
        chat["photo"] = photo(700);
        break;
      case 5:
        chat["type"] = supergroup_type(50, true);
        chat["photo"] = photo(700);
        break;
      case 6:
        chat["type"] = {{"@type", "chatTypeSecret"}, {"secret_chat_id", 60}};
        break;
      case 7:
        chat["type"] = supergroup_type(70, true);
        // Chat 7's photo is complete with a path, so it is never downloaded.
        chat["photo"] = photo(800, true, "/td/photos/800.jpg");
        break;
      default:
        return td_error(400, "Chat not found");
    }
    return chat;
  }
  if (type == "getSupergroup") {
    const auto sg = r["supergroup_id"].get<std::int64_t>();
    // Supergroup 50 fails, leaving chat 5 without a username.
    if (sg == 50) return td_error(400, "Supergroup not found");
    // An empty active list gives no username for chat 7.
    if (sg == 70)
      return json{{"@type", "supergroup"},
                  {"usernames", {{"active_usernames", json::array()}}}};
    // Otherwise the first name wins, e.g. supergroup 30 gives "name30".
    return json{
        {"@type", "supergroup"},
        {"usernames",
         {{"active_usernames", {"name" + std::to_string(sg), "other"}}}}};
  }
  if (type == "downloadFile") {
    // Every download completes, with a path built from the file id: 700 gives
    // "/td/photos/700.jpg".
    return json{{"@type", "file"},
                {"id", r["file_id"]},
                {"local",
                 {{"is_downloading_completed", true},
                  {"path", "/td/photos/" + r["file_id"].dump() + ".jpg"}}}};
  }
  // loadChats lands here too, so paging ends after its first call.
  return td_error(400, "no rule for " + type);
}

// `boot_session` as a task of its own; the answers it hands back are dropped.
runtime::Task<void> booted(
    runtime::Task<std::optional<runtime::Receiver<std::string>>> boot) {
  (void)co_await std::move(boot);
}

// Each test gets a two-thread runtime, a temporary directory and an App built from both.
class TelegramBootTest : public ::testing::Test {
 protected:
  // Waits until `pred` holds for the sign-in state.
  SignIn wait_for(const std::function<bool(const SignIn&)>& pred) {
    // Records a failure but still returns the current state, so the caller's checks show what it
    // was.
    if (!eventually([&] { return pred(app_->signin.get()); }))
      ADD_FAILURE() << "sign-in state stayed " << app_->signin.get().tg;
    return app_->signin.get();
  }
  std::shared_ptr<runtime::Receiver<tg::Object>> updates(
      std::vector<json> states) {
    // All states are queued up front; the sender is kept in the fixture rather than dropped here.
    auto [tx, rx] = runtime::unbounded<tg::Object>();
    for (auto& s : states) tx.try_send(std::move(s));
    keep_updates_open_ = std::move(tx);
    return std::make_shared<runtime::Receiver<tg::Object>>(std::move(rx));
  }
  runtime::Receiver<std::string> take_answers() {
    // Moves the receiver out and leaves the App's slot empty, as only one task may read the
    // answers.
    return app_->answer_rx.with([](auto& rx) {
      auto out = std::move(*rx);
      rx.reset();
      return out;
    });
  }

  // Two threads let fake calls and spawned downloads overlap.
  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  // Members initialize in declaration order, so rt_ and dir_ exist before the App is made.
  std::shared_ptr<App> app_ = testing::make_app(rt_, dir_.path());
  runtime::Sender<tg::Object> keep_updates_open_;
};

// Answers the sign-in requests with "ok" (a code is refused once), pages
// the chat list twice, and serves `account` for the rest.
tg::TdResult signing_in_account(const json& r, int& code_tries, int& pages) {
  const std::string type = r.value("@type", "");
  // The first code is refused, the second accepted: code_tries 0 gives the error, 1 gives ok.
  if (type == "checkAuthenticationCode" && code_tries++ == 0) {
    return td_error(400, "PHONE_CODE_INVALID");
  }
  if (type == "setTdlibParameters" || type == "setAuthenticationPhoneNumber" ||
      type == "checkAuthenticationCode" ||
      type == "checkAuthenticationPassword") {
    return tg::testing::ok();
  }
  // Pages 1 and 2 succeed and the third answers 404, giving three loadChats calls in all.
  if (type == "loadChats")
    return ++pages <= 2 ? tg::testing::ok() : td_error(404, "Not Found");
  if (type == "getMe")
    return json{{"@type", "user"}, {"first_name", "Ada"}, {"last_name", ""}};
  return account(r);
}

TEST_F(TelegramBootTest, SignInThroughTheWindowThenTheChatList) {
  int code_tries = 0, pages = 0;
  auto td = std::make_shared<FakeTd>(
      [&](const json& r) { return signing_in_account(r, code_tries, pages); });
  auto rx = updates(
      {auth_update("authorizationStateWaitTdlibParameters"),
       auth_update("authorizationStateWaitPhoneNumber"),
       auth_update("authorizationStateWaitCode"),
       auth_update("authorizationStateWaitPassword", {{"password_hint", ""}}),
       auth_update("authorizationStateReady")});
  runtime::spawn(rt_.executor(),
                 booted(boot_session(app_, take_answers(), td, std::move(*rx))),
                 "boot");

  // No hint before the number is given.
  auto s = wait_for([](const SignIn& s) { return s.tg == "phone"; });
  EXPECT_EQ(s.hint, std::nullopt);
  ASSERT_TRUE(app_->answers.try_send(" +1 555 0001 "));
  s = wait_for([](const SignIn& s) { return s.tg == "code"; });
  EXPECT_EQ(s.hint, " +1 555 0001 ");  // the answer as posted
  EXPECT_EQ(s.error, std::nullopt);
  ASSERT_TRUE(app_->answers.try_send("11111"));
  // The refusal keeps the state at "code" with an error, so the wait needs both.
  s = wait_for(
      [](const SignIn& s) { return s.tg == "code" && s.error.has_value(); });
  // Not busy after a refusal, so the window can take the next code.
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.hint, " +1 555 0001 ");
  EXPECT_EQ(s.error, tg::friendly("PHONE_CODE_INVALID"));
  ASSERT_TRUE(app_->answers.try_send("22222"));
  s = wait_for([](const SignIn& s) { return s.tg == "password"; });
  EXPECT_EQ(s.hint, std::nullopt);  // an empty hint is no hint
  ASSERT_TRUE(app_->answers.try_send("secret"));
  s = wait_for([](const SignIn& s) { return s.tg == "ready"; });
  // Empty last name, so trimming leaves just the first name.
  EXPECT_EQ(s.me, "Ada");
  EXPECT_EQ(s.error, std::nullopt);

  // The update stream waits for the reader; the client is the App's.
  EXPECT_TRUE(app_->updates.with([](const auto& u) { return u.has_value(); }));
  EXPECT_EQ(app_->client.get(), td);

  // Chats 4 and 5 share one photo file: one download serves both rows.
  eventually([&] {
    const auto rows = app_->rows.get();
    return rows.size() == 7 && rows[4].photo;
  });
  const auto rows = app_->rows.get();
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[3].photo, "/photo/4?f=700");
  EXPECT_EQ(rows[4].photo, "/photo/5?f=700");
  // One download serves both rows of file 700; chat 7's file is on disk and is never fetched.
  EXPECT_EQ(td->of_type("downloadFile").size(), 1u);
}

TEST_F(TelegramBootTest, SavedSessionGoesStraightToReady) {
  int code_tries = 0, pages = 0;
  auto td = std::make_shared<FakeTd>(
      [&](const json& r) { return signing_in_account(r, code_tries, pages); });
  auto rx = updates({auth_update("authorizationStateWaitTdlibParameters"),
                     auth_update("authorizationStateReady")});
  runtime::spawn(rt_.executor(),
                 booted(boot_session(app_, take_answers(), td, std::move(*rx))),
                 "boot");
  auto s = wait_for([](const SignIn& s) { return s.tg == "ready"; });
  // Ready at once, so no question is asked.
  EXPECT_TRUE(td->of_type("setAuthenticationPhoneNumber").empty());
  EXPECT_EQ(td->of_type("loadChats").size(),
            3u);  // two pages, then "all loaded"
  EXPECT_EQ(app_->rows.get().size(), 7u);
}

TEST_F(TelegramBootTest, SignInFailureIsFinal) {
  auto td =
      std::make_shared<FakeTd>([](const json&) { return tg::testing::ok(); });
  // A closed client state makes authorize fail.
  auto rx = updates({auth_update("authorizationStateClosed")});
  runtime::spawn(rt_.executor(),
                 booted(boot_session(app_, take_answers(), td, std::move(*rx))),
                 "boot");
  auto s = wait_for([](const SignIn& s) { return s.tg == "error"; });
  EXPECT_EQ(s.error, "telegram client closed");
  // The stream is not parked, the chat list is not loaded and getMe is never sent.
  EXPECT_FALSE(app_->updates.with([](const auto& u) { return u.has_value(); }));
  EXPECT_TRUE(app_->rows.get().empty());
  EXPECT_TRUE(td->of_type("getMe").empty());
}

// The window shares the sign-in with the terminal: Telegram's refusal of
// the application id and hash ends it there too, as the "error" state with
// the text that says so, instead of asking for the number again.
TEST_F(TelegramBootTest, TelegramsRefusalOfTheApplicationEndsTheSignIn) {
  auto td = std::make_shared<FakeTd>([](const json& r) {
    return r.value("@type", "") == "setAuthenticationPhoneNumber"
               ? td_error(400, "API_ID_PUBLISHED_FLOOD")
               : tg::testing::ok();
  });
  auto rx = updates({auth_update("authorizationStateWaitTdlibParameters"),
                     auth_update("authorizationStateWaitPhoneNumber")});
  runtime::spawn(rt_.executor(),
                 booted(boot_session(app_, take_answers(), td, std::move(*rx))),
                 "boot");
  wait_for([](const SignIn& s) { return s.tg == "phone"; });
  ASSERT_TRUE(app_->answers.try_send("+1 555 0001"));
  // Either the end, or (as before) the number asked for again with the
  // refusal above it.
  auto s = wait_for(
      [](const SignIn& s) { return s.tg != "phone" || s.error.has_value(); });
  // The refusal ends the sign-in instead of asking for the number again.
  EXPECT_EQ(s.tg, "error");
  EXPECT_EQ(s.error,
            tg::application_refused(app_->config, "API_ID_PUBLISHED_FLOOD"));
  EXPECT_THAT(s.error.value_or(""),
              ::testing::StartsWith("Telegram refused the application id and "
                                    "hash built into this program"));
  // The number is sent exactly once.
  EXPECT_EQ(td->of_type("setAuthenticationPhoneNumber").size(), 1u);
  EXPECT_FALSE(app_->updates.with([](const auto& u) { return u.has_value(); }));
}

TEST_F(TelegramBootTest, ChatListRows) {
  int pages = 0;
  // One page, then 404 ends the paging.
  auto td = std::make_shared<FakeTd>([&](const json& r) -> tg::TdResult {
    if (r.value("@type", "") == "loadChats")
      return ++pages == 1 ? tg::testing::ok() : td_error(404, "Not Found");
    return account(r);
  });
  auto rows = rt_.block_on(load_chat_list(td));
  ASSERT_EQ(rows.size(), 7u);  // chat 99 cannot be read
  const struct {
    std::int64_t id;
    std::string kind;
    std::optional<std::string> username;
  } want[] = {
      {1, "private", std::nullopt},
      {2, "group", std::nullopt},
      {3, "group", "name30"},
      {4, "channel", "name40"},
      {5, "channel", std::nullopt},  // getSupergroup failed
      {6, "secret", std::nullopt},
      {7, "channel", std::nullopt},  // no active username
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i].id, want[i].id);
    EXPECT_EQ(rows[i].title, "Chat title " + std::to_string(want[i].id));
    EXPECT_EQ(rows[i].kind, want[i].kind) << rows[i].id;
    EXPECT_EQ(rows[i].username, want[i].username) << rows[i].id;
  }
  // Chat 4's file is not on disk, so it has a file id and an inline thumbnail from the
  // minithumbnail data, but no photo URL yet.
  EXPECT_EQ(rows[3].photo_file_id, 700);
  EXPECT_EQ(rows[3].thumb, "data:image/jpeg;base64,QUJD");
  EXPECT_EQ(rows[3].photo, std::nullopt);
  EXPECT_EQ(rows[6].photo, "/photo/7?f=800");  // already on disk
  const auto get_chats = td->of_type("getChats");
  ASSERT_EQ(get_chats.size(), 1u);
  // The getChats limit is the 1000-chat cap and loadChats pages by 200.
  EXPECT_EQ(get_chats[0]["limit"], 1000);
  EXPECT_EQ(get_chats[0]["chat_list"]["@type"], "chatListMain");
  EXPECT_EQ(td->of_type("loadChats")[0]["limit"], 200);
}

TEST_F(TelegramBootTest, ChatListKeepsTheFirstThousandAndSurvivesFailures) {
  auto many = std::make_shared<FakeTd>([](const json& r) -> tg::TdResult {
    const std::string type = r.value("@type", "");
    if (type == "getChats") {
      json ids = json::array();
      // 1005 ids; only the first 1000 become rows, so the last row is chat 1000.
      for (int i = 1; i <= 1005; ++i) ids.push_back(i);
      return json{{"@type", "chats"}, {"chat_ids", ids}};
    }
    if (type == "getChat") {
      return json{{"@type", "chat"},
                  {"id", r["chat_id"]},
                  {"title", "x"},
                  {"type", {{"@type", "chatTypePrivate"}}}};
    }
    return td_error(404, "Not Found");
  });
  auto rows = rt_.block_on(load_chat_list(many));
  ASSERT_EQ(rows.size(), 1000u);
  EXPECT_EQ(rows.back().id, 1000);

  // Every request fails: the first loadChats error ends paging, and the getChats error gives no
  // rows.
  auto broken = std::make_shared<FakeTd>(
      [](const json&) { return td_error(500, "closed"); });
  EXPECT_TRUE(rt_.block_on(load_chat_list(broken)).empty());
}

TEST_F(TelegramBootTest, PhotosDownloadOncePerFileThreeAtATime) {
  int fails = 0;
  auto td = std::make_shared<FakeTd>([&](const json& r) -> tg::TdResult {
    // Only file 900's first download fails; `fails` counts its tries.
    if (r["file_id"] == 900 && fails++ == 0)
      return td_error(400, "FILE_ID_INVALID");
    return account(r);
  });
  app_->client.set(td);
  std::vector<ChatRow> rows;
  auto with_file = [](std::int64_t id, int file) {
    return ChatRow::with_photo(chat_row(id, "t", "channel"), photo(file));
  };
  rows.push_back(with_file(4, 700));
  rows.push_back(with_file(5, 700));  // the same file as chat 4
  rows.push_back(ChatRow::with_photo(chat_row(7, "", "channel"),
                                     photo(800, true, "/td/photos/800.jpg")));
  rows.push_back(with_file(9, 900));  // its first download fails
  // Files 1000 to 1005: six more downloads.
  for (int i = 0; i < 6; ++i) rows.push_back(with_file(100 + i, 1000 + i));
  rows.push_back(chat_row(200, "", "group"));  // no photo at all
  app_->rows.set(rows);

  // Held so the test can see how many run at once.
  td->hold_downloads();
  // Returns once the downloads are spawned; they keep running afterwards.
  rt_.block_on(fetch_photos(app_));
  // Three go at once; each one that ends lets the next one in.
  for (int released = 0; released < 8; ++released) {
    ASSERT_TRUE(td->wait_downloads(std::min(8, 3 + released)));
    td->release_download();
  }
  td->release_all();
  // Reaches zero only when every download's busy entry has been removed.
  EXPECT_TRUE(eventually([] { return photo_downloads_in_flight() == 0; }))
      << "downloads did not end";

  const auto downloads = td->of_type("downloadFile");
  ASSERT_EQ(downloads.size(), 8u);  // 700 once, 900, and six more; never 800
  EXPECT_EQ(downloads[0]["priority"], 1);
  EXPECT_EQ(downloads[0]["offset"], 0);
  EXPECT_EQ(downloads[0]["limit"], 0);
  EXPECT_EQ(downloads[0]["synchronous"], true);
  // The peak matches the three permits.
  EXPECT_EQ(td->max_in_flight(), 3);

  auto got = app_->rows.get();
  EXPECT_EQ(got[0].photo, "/photo/4?f=700");
  EXPECT_EQ(got[1].photo, "/photo/5?f=700");
  EXPECT_EQ(got[0].photo_path, "/td/photos/700.jpg");
  EXPECT_EQ(got[1].photo_path, "/td/photos/700.jpg");
  EXPECT_EQ(got[2].photo, "/photo/7?f=800");
  // The failed download left no photo and freed its file id, so the next run may retry it.
  EXPECT_EQ(got[3].photo, std::nullopt);  // failed: tried again by the next run
  EXPECT_EQ(got[4].photo, "/photo/100?f=1000");
  // Index 10 is chat 200, which has no photo at all.
  EXPECT_EQ(got[10].photo, std::nullopt);

  // Only file 900 is still wanted: the others have paths now.
  rt_.block_on(fetch_photos(app_));
  eventually([&] { return app_->rows.get()[3].photo != std::nullopt; });
  EXPECT_EQ(app_->rows.get()[3].photo, "/photo/9?f=900");
  EXPECT_EQ(td->of_type("downloadFile").size(), 9u);  // only the missing one
}

TEST_F(TelegramBootTest, PhotosWaitForTheClient) {
  app_->rows.set({ChatRow::with_photo(chat_row(4, "", "channel"), photo(700))});
  // Without a client it returns before marking any file busy.
  rt_.block_on(fetch_photos(app_));  // no client yet: nothing to ask
  EXPECT_EQ(photo_downloads_in_flight(), 0u);
}

// null is not an object, so its "@type" reads as "" and the kind is empty, like an unknown type.
TEST(ChatKind, ByTdlibType) {
  const struct {
    json type;
    std::string kind;
  } cases[] = {
      {{{"@type", "chatTypePrivate"}}, "private"},
      {{{"@type", "chatTypeBasicGroup"}}, "group"},
      {supergroup_type(1, true), "channel"},
      {supergroup_type(1, false), "group"},
      {{{"@type", "chatTypeSecret"}}, "secret"},
      {{{"@type", "chatTypeSomethingNew"}}, ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(chat_kind(c.type), c.kind) << c.type;
}

// The names are joined with a space and then trimmed, so an empty part leaves no stray space.
TEST(DisplayName, TrimsAMissingLastName) {
  EXPECT_EQ(display_name({{"first_name", "Ada"}, {"last_name", ""}}), "Ada");
  EXPECT_EQ(display_name({{"first_name", " Ada"}, {"last_name", "Lovelace "}}),
            "Ada Lovelace");
  EXPECT_EQ(display_name({{"first_name", ""}, {"last_name", "Lovelace"}}),
            "Lovelace");
}

}  // namespace
}  // namespace korvanta::app
