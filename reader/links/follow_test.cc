/*
 * Tests the link follower against a scripted TDLib that answers from a fixed table keyed by
 * request type, at a fixed clock, so the age filter is exact. LinkFollowTest runs follow on a
 * one-thread runtime and inspects the requests TDLib saw. The link_task tests read the one Fetched
 * from an unbounded channel and check that every permit is back. GateTd holds each call until the
 * test releases it, so FourFollowedAtOnce can count how many follows run at once under a
 * four-permit semaphore.
 */
#include "reader/links/follow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "reader/tg/tg_testing.h"
#include "runtime/oneshot.h"

namespace korvanta::links {
namespace {

using tg::Object;
using tg::testing::ScriptedTd;
using tg::testing::td_error;

// A fixed now keeps post ages exact: kNow - 1800 sits right at the limit.
constexpr std::int64_t kNow = 1'700'000'000;

Object text_message(std::int64_t date, const std::string& text) {
  return {{"@type", "message"},
          {"date", date},
          {"content",
           {{"@type", "messageText"},
            {"text", {{"@type", "formattedText"}, {"text", text}}}}}};
}

Object chat(std::int64_t id, const std::string& type) {
  return {{"@type", "chat"}, {"id", id}, {"type", {{"@type", type}}}};
}

// A channel -100 whose five latest posts are, newest first: 1 minute old,
// a photo without caption, empty, 30 minutes old, 31 minutes old.
tg::TdResult answer(const Object& req) {
  const std::string type = req.value("@type", "");
  if (type == "getChatHistory") {
    // Only chat -100 has history, so a wrong chat id from a join or a search shows up as a
    // failure.
    if (req.value("chat_id", 0) != -100) return td_error(400, "Chat not found");
    // Expected outcome: "new" (60 s) and "half hour" (1800 s, exactly the limit) are kept. The
    // photo gives no text, null is not an object, and "too old" is 1860 s, one minute over the
    // limit.
    return Object{{"@type", "messages"},
                  {"messages",
                   {text_message(kNow - 60, "new"),
                    {{"@type", "message"},
                     {"date", kNow},
                     {"content", {{"@type", "messagePhoto"}}}},
                    nullptr,
                    text_message(kNow - 1800, "half hour"),
                    text_message(kNow - 1860, "too old")}}};
  }
  if (type == "searchPublicChat") {
    const std::string name = req.value("username", "");
    if (name == "SolGems") return chat(-100, "chatTypeSupergroup");
    if (name == "Ada") return chat(5, "chatTypePrivate");
    return td_error(400, "USERNAME_NOT_OCCUPIED");
  }
  // Any invite joins chat -100, so an invite reads the same recent posts as SolGems.
  if (type == "joinChatByInviteLink") return chat(-100, "chatTypeSupergroup");
  if (type == "getMessageLinkInfo") {
    if (req.value("url", "") == "https://t.me/SolGems/7") {
      // The message is 99999 seconds old, far past kMaxPostAgeSecs, to show that message links
      // skip the age check.
      return Object{{"@type", "messageLinkInfo"},
                    {"message", text_message(kNow - 99999, "post")}};
    }
    // An info without a message field, which follow_link reports as "message not found".
    return Object{{"@type", "messageLinkInfo"}, {"is_public", true}};
  }
  return td_error(400, "unexpected");
}

class LinkFollowTest : public ::testing::Test {
 protected:
  // Uses the default Guard and no scan pool, so web links here meet the real address checks.
  Followed run(Link link, bool join) {
    return rt_.block_on(
        follow(std::move(link), page_, Guard{}, td_, join, kNow));
  }

  runtime::Runtime rt_{1};
  std::shared_ptr<ScriptedTd> td_ = std::make_shared<ScriptedTd>(answer);
  net::Client page_ = net::http();
};

TEST_F(LinkFollowTest, TelegramKinds) {
  // The two posts that latest_posts keeps from the scripted history of chat -100.
  const Posts recent = {{"new"}, {"half hour"}};
  EXPECT_EQ(run({Link::Kind::Public, "SolGems"}, false), recent);
  EXPECT_EQ(run({Link::Kind::Public, "Ada"}, false),
            fail("a person, not a chat"));
  EXPECT_EQ(run({Link::Kind::Public, "nobody_here"}, false),
            fail("USERNAME_NOT_OCCUPIED"));
  EXPECT_EQ(run({Link::Kind::Invite, "https://t.me/+abc"}, true), recent);
  // A linked post is read whatever its age.
  EXPECT_EQ(run({Link::Kind::Message, "https://t.me/SolGems/7"}, false),
            (Posts{{"post"}}));
  EXPECT_EQ(run({Link::Kind::Message, "https://t.me/SolGems/8"}, false),
            fail("message not found"));
  const auto history = td_->of_type("getChatHistory");
  ASSERT_FALSE(history.empty());
  // The first history request comes from the SolGems search, and every field must match exactly.
  EXPECT_EQ(history[0], (Object{{"@type", "getChatHistory"},
                                {"chat_id", -100},
                                {"from_message_id", 0},
                                {"offset", 0},
                                {"limit", 5},
                                {"only_local", false}}));
  EXPECT_EQ(td_->of_type("joinChatByInviteLink")[0]["invite_link"],
            "https://t.me/+abc");
}

TEST_F(LinkFollowTest, InviteWithJoiningOffSendsNothing) {
  EXPECT_EQ(run({Link::Kind::Invite, "https://t.me/+abc"}, false),
            fail("invite link: joining is off"));
  EXPECT_TRUE(td_->requests.empty());
}

TEST_F(LinkFollowTest, WebLinkRefusedByTheGuardMakesNoTdRequest) {
  EXPECT_EQ(run({Link::Kind::Web, "http://127.0.0.1:9/"}, false),
            fail("host refused"));
  EXPECT_TRUE(td_->requests.empty());
}

TEST_F(LinkFollowTest, LinkTaskReportsOneFetched) {
  auto [tx, rx] = runtime::unbounded<Fetched>();
  TaskParts parts{tx,     page_, std::make_shared<runtime::Semaphore>(4),
                  td_,    false, Guard{},
                  nullptr};
  rt_.block_on(link_task(parts, {Link::Kind::Public, "Ada"},
                         LinkOrigin{-7, 42, 123456, 99, "(telegram)"}));
  std::optional<Fetched> got;
  ASSERT_EQ(rx.try_recv(got), runtime::TryRecv::kValue);
  const Fetched& f = *got;
  // The failure reaches the receiver as a plain string in the result variant.
  EXPECT_EQ(std::get<std::string>(f.result), "a person, not a chat");
  EXPECT_EQ(f.link, (Link{Link::Kind::Public, "Ada"}));
  EXPECT_EQ(f.chat, -7);
  EXPECT_EQ(f.msg_id, 42);
  EXPECT_EQ(f.t, 123456u);
  EXPECT_EQ(f.date, 99);
  EXPECT_EQ(f.site, "(telegram)");
  EXPECT_EQ(f.silent_host, std::nullopt);
  // All permits given back.
  EXPECT_EQ(parts.permits->available(), 4u);
}

TEST_F(LinkFollowTest, LinkTaskGivenAPermitFollowsUnderItAndGivesItBack) {
  auto [tx, rx] = runtime::unbounded<Fetched>();
  auto permits = std::make_shared<runtime::Semaphore>(1);
  // Takes the semaphore's only permit, so none are available while the task runs.
  std::optional<runtime::Permit> only = permits->try_acquire();
  ASSERT_TRUE(only.has_value());
  TaskParts parts{tx, page_, permits, td_, false, Guard{}, nullptr};
  // Waiting for a second permit here would never end.
  rt_.block_on(link_task(parts, {Link::Kind::Public, "Ada"},
                         LinkOrigin{-7, 42, 1, 2, "(telegram)"},
                         std::move(*only)));
  std::optional<Fetched> got;
  ASSERT_EQ(rx.try_recv(got), runtime::TryRecv::kValue);
  EXPECT_EQ(got->msg_id, 42);
  EXPECT_EQ(permits->available(), 1u);
}

// Holds every request until the test lets it go, and records how many were
// in flight at most.
class GateTd : public tg::Td {
 public:
  // Every call answers with a private chat, so each link task ends in "a person, not a chat"; only
  // the timing of the calls is under test.
  runtime::Task<tg::TdResult> call(Object) override {
    auto [open, opened] = runtime::oneshot<bool>();
    {
      std::lock_guard lk(mu_);
      held_.push_back(std::move(open));
      // most_ keeps the peak number of concurrent calls; entered_ only grows, so waits can count
      // arrivals.
      most_ = std::max(most_, ++in_flight_);
      ++entered_;
    }
    // Notified after the lock is released, so woken waiters can take mu_ at once.
    cv_.notify_all();
    (void)co_await opened.recv();
    {
      std::lock_guard lk(mu_);
      --in_flight_;
    }
    co_return chat(5, "chatTypePrivate");
  }

  /// Waits until `n` requests have come in (bounded only against a hang).
  bool wait_entered(int n) {
    std::unique_lock lk(mu_);
    // A false return on timeout fails the ASSERT instead of hanging the test.
    return cv_.wait_for(lk, std::chrono::seconds(60),
                        [&] { return entered_ >= n; });
  }
  /// Lets the oldest held request go.
  void release_one() {
    std::lock_guard lk(mu_);
    // Needs a held request: the test releases only after wait_entered shows more arrivals than
    // releases so far.
    held_.front().send(true);
    held_.pop_front();
  }
  int most() {
    std::lock_guard lk(mu_);
    return most_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<runtime::OneshotSender<bool>> held_;
  int in_flight_ = 0;
  int most_ = 0;
  int entered_ = 0;
};

TEST(LinkTask, FourFollowedAtOnce) {
  // Four threads, so several tasks can be inside call at once whenever permits allow it.
  runtime::Runtime rt(4);
  auto td = std::make_shared<GateTd>();
  auto [tx, rx] = runtime::unbounded<Fetched>();
  auto permits = std::make_shared<runtime::Semaphore>(4);
  for (int i = 0; i < 6; ++i) {
    TaskParts parts{tx, net::http(), permits, td, false, Guard{}, nullptr};
    runtime::spawn(rt.executor(),
                   link_task(std::move(parts),
                             {Link::Kind::Public, "name" + std::to_string(i)},
                             LinkOrigin{-1, i, 0, 0, "(telegram)"}),
                   "link");
  }
  // Drops the test's own sender, so the recv loop below can end once each task has sent its record
  // and released its copy.
  tx = runtime::Sender<Fetched>();
  // Four go at once and hold every permit; each one let go lets one more in.
  ASSERT_TRUE(td->wait_entered(4));
  EXPECT_EQ(permits->available(), 0u);
  for (int released = 0; released < 6; ++released) {
    // Trace: release 0 waits for 4 arrivals, release 1 for 5, and the rest for 6. The fifth and
    // sixth calls arrive only after a permit is freed, and six releases let every call finish.
    ASSERT_TRUE(td->wait_entered(std::min(6, 4 + released)));
    td->release_one();
  }
  std::vector<std::int64_t> done;
  rt.block_on([](runtime::Receiver<Fetched>& rx,
                 std::vector<std::int64_t>& done) -> runtime::Task<void> {
    while (auto f = co_await rx.recv()) done.push_back(f->msg_id);
  }(rx, done));
  EXPECT_EQ(done.size(), 6u);
  // A peak of four shows the semaphore capped the follows, with six tasks on four threads.
  EXPECT_EQ(td->most(), 4);
  EXPECT_EQ(permits->available(), 4u);
}

}  // namespace
}  // namespace korvanta::links
