/*
 * Tests the signal path end to end against a FakeService. deliver's retries, pauses and revocation
 * run on a SkipClock, so back-off sleeps take no real time and their total can be measured. The
 * queue tests spawn the worker on an io_context that nobody runs, so bodies stay queued for the
 * capacity and abandon checks. Other queue tests use a live runtime to check delivery and late
 * answers. signal_body is tested both from a record made by social::events and from hand-built
 * records.
 */
#include "service/signal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "service/clock_testing.h"
#include "service/social.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::signal {
namespace {

using namespace std::chrono_literals;
using fakes::FakeService;
using fakes::Reply;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The body signal_body makes for the record built below; delivery tests post it as is.
const json kBody = {{"version", 1},
                    {"chatId", "-1001"},
                    {"messageId", "42"},
                    {"mint", "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr"},
                    {"postedAt", "2025-01-31T09:05:00Z"}};

class DeliverTest : public ::testing::Test {
 protected:
  // Blocks until deliver returns; deliver never fails, so the result is always a Delivery.
  Delivery deliver_once(Device device) {
    return rt_.block_on(deliver(client_, std::move(device), limits_, kBody));
  }
  Delivery deliver_once() { return deliver_once(device()); }
  // Device id, the fake service as the base address, and the key sent as the bearer.
  Device device() const { return Device{"dev-1", service_.url(), "key-1"}; }

  runtime::Runtime rt_{2};
  net::Client client_ = net::http();
  FakeService service_;
  SkipClock clock_;
  // Limits run on clock_, so every sleep and pause of deliver is skipped and tallied there.
  Limits limits_{LimitsOptions{60, 60s, &clock_}};
};

TEST_F(DeliverTest, DeliveredWithReceipt) {
  service_.script(
      "POST /signals",
      {Reply::json(200,
                   {{"id", "s1"}, {"state", "queued"}, {"reason", "ok"}})});
  auto d = deliver_once();
  ASSERT_TRUE(d.receipt()) << *d.error();
  EXPECT_EQ(d.receipt()->id, "s1");
  EXPECT_EQ(d.receipt()->state, "queued");
  EXPECT_EQ(d.receipt()->reason, "ok");
  EXPECT_EQ(d.receipt()->http, 200);
  EXPECT_EQ(d.attempts, 1u);
  EXPECT_EQ(d.chat, "-1001");
  EXPECT_EQ(d.message, "42");
  EXPECT_EQ(d.mint, kBody["mint"]);
  auto got = service_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].authorization, "Bearer key-1");
  EXPECT_EQ(json::parse(got[0].body), kBody);
}

TEST_F(DeliverTest, ServerErrorsAreRetriedWithBackoff) {
  // Three 503 answers take all three back-off steps, and the fourth request succeeds.
  service_.script("POST /signals",
                  {Reply{503, "", {}, {}}, Reply{503, "", {}, {}},
                   Reply{503, "", {}, {}}, Reply::json(200, {{"id", "s"}})});
  auto d = deliver_once();
  ASSERT_TRUE(d.receipt());
  EXPECT_EQ(d.receipt()->http, 200);
  EXPECT_EQ(d.attempts, 4u);
  // 250 + 750 + 2000 ms of back-off give at least 3000 ms of elapsed time; less than 3100 ms
  // skipped shows no other waits were added.
  EXPECT_GE(d.ms, 3000u);
  EXPECT_LT(clock_.skipped(), 3100ms);  // the back-off and nothing more
}

TEST_F(DeliverTest, FourServerErrorsEndWithTheLastOne) {
  // The fourth error ends the delivery with its own text; the body's code "gw" becomes the reason
  // because it has no message.
  service_.script("POST /signals",
                  {Reply{500, "", {}, {}}, Reply{502, "", {}, {}},
                   Reply{503, "", {}, {}}, Reply::json(504, {{"code", "gw"}})});
  auto d = deliver_once();
  ASSERT_TRUE(d.error());
  EXPECT_EQ(*d.error(), "http 504 gw");
  EXPECT_EQ(d.attempts, 4u);
}

// Transport failures are retried like 5xx answers: four requests, 3000 ms of back-off, then the
// client's own error text.
TEST_F(DeliverTest, UnreachableServiceGivesTheClientErrorAfterFourTries) {
  Device dev{"dev-1",
             "http://127.0.0.1:" + std::to_string(fakes::closed_port()),
             "key-1"};
  auto d = deliver_once(dev);
  ASSERT_TRUE(d.error());
  EXPECT_THAT(*d.error(), StartsWith("error sending request"));
  // The device key must not leak into the error text.
  EXPECT_THAT(*d.error(), Not(HasSubstr("key-1")));
  EXPECT_EQ(d.attempts, 4u);
  EXPECT_GE(d.ms, 3000u);
  EXPECT_LT(clock_.skipped(), 3100ms);
}

// One try waits 5 s for its answer and no longer: a service that takes the
// request and stalls costs the delivery that try, and the next one goes out.
TEST_F(DeliverTest, ATryWithoutAnAnswerIsGivenUpAfterFiveSeconds) {
  // The first reply waits 120 s, far past the 5 s each try allows, so only a time-out lets the
  // second try go out.
  service_.script("POST /signals", {Reply{200, "{}", {}, 120s},
                                    Reply::json(200, {{"id", "s2"}})});
  auto pending = boost::asio::co_spawn(
      rt_.executor(), deliver(client_, device(), limits_, kBody),
      boost::asio::use_future);
  // Sixty real seconds is ample for one 5 s time-out; a longer wait would mean the first try was
  // never ended.
  ASSERT_EQ(pending.wait_for(60s), std::future_status::ready)
      << "the first try still waits";
  const Delivery d = pending.get();
  ASSERT_TRUE(d.receipt()) << *d.error();
  EXPECT_EQ(d.receipt()->id, "s2");
  EXPECT_EQ(d.attempts, 2u);
  const auto got = service_.received();
  ASSERT_EQ(got.size(), 2u);
  // The back-off's sleep is skipped: the gap is the first try's time-out.
  const auto gap = got[1].at - got[0].at;
  // The gap is real time: at least the 5 s time-out, with 500 ms of slack, and well under the 120
  // s delay.
  EXPECT_GE(gap, 4500ms);
  EXPECT_LT(gap, 15s);
}

TEST_F(DeliverTest, RateLimitedOnceThenDeliveredPausesEveryCall) {
  // Only the 429 is scripted; the test expects the second request to succeed.
  service_.script("POST /signals",
                  {Reply{429, "", {{"Retry-After", "5"}}, {}}});
  auto start = clock_.now();
  auto d = deliver_once();
  ASSERT_TRUE(d.receipt()) << *d.error();
  EXPECT_EQ(d.attempts, 2u);
  // The 5 s from Retry-After pass on the skip clock before the retry.
  EXPECT_GE(clock_.now() - start, 5s);
  // The pause stays set on the shared limits after the delivery, for every later call of the
  // process.
  auto pause = rt_.block_on(limits_.paused_until());
  ASSERT_TRUE(pause);
  EXPECT_GE(*pause, start + 5s);
}

TEST_F(DeliverTest, TwoRateLimitsEndTheDelivery) {
  // A second 429 ends the delivery; its reason comes from the "message" field of the body.
  service_.script("POST /signals",
                  {Reply::json(429, {{"message", "slow down"}}),
                   Reply::json(429, {{"message", "slow down"}})});
  auto start = clock_.now();
  auto d = deliver_once();
  ASSERT_TRUE(d.error());
  EXPECT_EQ(*d.error(), "http 429 slow down");
  EXPECT_EQ(d.attempts, 2u);
  // No retry-after header: the default wait of 60 s.
  EXPECT_GE(clock_.now() - start, 60s);
}

TEST_F(DeliverTest, ClientErrorsEndAtOnceWithTheirReason) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // The reason prefers "message", falls back to "code", and reads "no reason given" for an empty
  // or non-JSON body.
  const Case cases[] = {
      {Reply::json(404, {{"message", "no chat"}, {"code", "E404"}}),
       "http 404 no chat"},
      {Reply::json(404, {{"code", "E404"}}), "http 404 E404"},
      {Reply{404, "", {}, {}}, "http 404 no reason given"},
      {Reply{422, "<html>", {}, {}}, "http 422 no reason given"},
  };
  for (const auto& c : cases) {
    service_.script("POST /signals", {c.reply});
    auto d = deliver_once();
    ASSERT_TRUE(d.error());
    EXPECT_EQ(*d.error(), c.want);
    EXPECT_EQ(d.attempts, 1u);
  }
  // Client errors are never retried, so no sleep is ever taken.
  EXPECT_EQ(clock_.sleeps(), 0);
}

TEST_F(DeliverTest, EmptySuccessBodyGivesAnUnknownState) {
  // A 2xx without a body still gives a receipt; state keeps its default and id and reason stay
  // unset.
  service_.script("POST /signals", {Reply{204, "", {}, {}}});
  auto d = deliver_once();
  ASSERT_TRUE(d.receipt());
  EXPECT_FALSE(d.receipt()->id);
  EXPECT_EQ(d.receipt()->state, "unknown");
  EXPECT_FALSE(d.receipt()->reason);
  EXPECT_EQ(d.receipt()->http, 204);
}

TEST_F(DeliverTest, UnauthorisedLatchesRevokedAndLaterDeliveriesSendNothing) {
  service_.script("POST /signals", {Reply::json(401, {{"message", "who?"}})});
  auto d = deliver_once();
  ASSERT_TRUE(d.error());
  EXPECT_EQ(*d.error(), "http 401: device revoked or unknown, pair again");
  EXPECT_EQ(d.attempts, 1u);
  EXPECT_TRUE(limits_.revoked());

  // The same limits are reused, so the latch set by the 401 stops this delivery before any
  // request: 0 attempts, and still one POST seen.
  d = deliver_once();
  ASSERT_TRUE(d.error());
  EXPECT_EQ(*d.error(), "device revoked: pair again");
  EXPECT_EQ(d.attempts, 0u);
  EXPECT_EQ(service_.count("POST /signals"), 1u);
}

TEST_F(DeliverTest, DeviceWithoutKeySendsAnEmptyBearer) {
  Device dev = device();
  // Without a key, the Authorization header is expected to read just "Bearer".
  dev.device_key.reset();
  deliver_once(dev);
  EXPECT_EQ(service_.received().at(0).authorization, "Bearer");
}

TEST(SignalBody, FromASocialRecord) {
  social::Meta m;
  m.chat_id = -1001;
  m.message_id = std::int64_t{42} << 20;
  m.date = 1738314300;
  m.received_at = m.date;
  // Builds the social-event record from the meta and one mint mention; its fields must map exactly
  // onto kBody.
  auto recs = social::events(m, {{json::object(), kBody["mint"], "text"}},
                             m.date * 1000);
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(signal_body(recs[0]), kBody);
}

TEST(SignalBody, MissingOrWrongFieldsGiveNone) {
  json r = {{"source", {{"channelId", "-1"}}},
            {"eventId", "telegram:-1:42"},
            {"mint", "M"},
            {"postedAt", "T"}};
  ASSERT_TRUE(signal_body(r));
  EXPECT_EQ((*signal_body(r))["messageId"], "42");
  json no_colon = r;
  no_colon["eventId"] = "abc";
  EXPECT_EQ((*signal_body(no_colon))["messageId"], "abc");
  json trailing = r;
  trailing["eventId"] = "x:";
  // A trailing colon leaves an empty message id rather than no body.
  EXPECT_EQ((*signal_body(trailing))["messageId"], "");

  // A missing field and a non-string value are both rejected for each required key.
  for (const char* key : {"eventId", "mint", "postedAt"}) {
    json missing = r;
    missing.erase(key);
    EXPECT_FALSE(signal_body(missing)) << key;
    json wrong = r;
    wrong[key] = 1;
    EXPECT_FALSE(signal_body(wrong)) << key;
  }
  json no_chat = r;
  // A source without channelId gives no body, and so does a record that is not an object.
  no_chat["source"] = json::object();
  EXPECT_FALSE(signal_body(no_chat));
  EXPECT_FALSE(signal_body(json::array()));
}

TEST(SignalQueue, HoldsAThousandBodiesAndRefusesTheNext) {
  // The worker never runs on an io_context nobody runs, so bodies stay queued.
  boost::asio::io_context idle;
  // An unbounded delivery channel, so no Delivery could ever be refused by it.
  auto [tx, rx] = runtime::unbounded<Delivery>();
  Limits limits;
  auto sender =
      Sender::start(idle.get_executor(), net::http(),
                    Device{"d", "http://127.0.0.1:1", "k"}, tx, limits);
  // Exactly kCapacity offers fit, because the worker never takes any of them.
  for (std::size_t i = 0; i < Sender::kCapacity; ++i)
    ASSERT_TRUE(sender.offer(kBody)) << i;
  EXPECT_FALSE(sender.offer(kBody));
  EXPECT_FALSE(sender.revoked());
}

TEST(SignalQueue, AbandonEndsEveryUnsettledBodyOnceAndClosesTheQueue) {
  boost::asio::io_context idle;  // the worker never runs: bodies stay queued
  auto [tx, rx] = runtime::unbounded<Delivery>();
  Limits limits;
  auto sender =
      Sender::start(idle.get_executor(), net::http(),
                    Device{"d", "http://127.0.0.1:1", "k"}, tx, limits);
  // Distinct message ids let the check below confirm that abandon returns bodies in offer order.
  for (int i = 0; i < 3; ++i) {
    json b = kBody;
    b["messageId"] = std::to_string(i);
    ASSERT_TRUE(sender.offer(b));
  }
  EXPECT_EQ(sender.unsettled(), 3u);
  const std::vector<Delivery> ended = sender.abandon();
  ASSERT_EQ(ended.size(), 3u);
  for (std::size_t i = 0; i < ended.size(); ++i) {
    ASSERT_TRUE(ended[i].error());
    EXPECT_EQ(*ended[i].error(), "program ended");
    // None of these bodies reached the worker, so no request was counted for them.
    EXPECT_EQ(ended[i].attempts, 0u);
    EXPECT_EQ(ended[i].message, std::to_string(i));
    EXPECT_EQ(ended[i].mint, kBody["mint"]);
  }
  EXPECT_EQ(sender.unsettled(), 0u);
  // After abandon, offers are refused and a second abandon has nothing left to return.
  EXPECT_FALSE(sender.offer(kBody));
  EXPECT_TRUE(sender.abandon().empty());
}

TEST(SignalQueue, AbandonCountsTheRequestsAlreadySent) {
  // One call at a time, so a slot taken below returns only once the
  // delivery's own request has ended; declared before the runtime, so they
  // outlive the delivery it runs.
  Limits limits(LimitsOptions{1, 1ms});
  FakeService service;
  runtime::Runtime rt(2);
  // The 300 ms delay keeps the request in flight while the test abandons the body.
  Reply slow = Reply::json(200, {{"id", "late"}});
  slow.delay = std::chrono::milliseconds(300);
  service.script("POST /signals", {slow});
  auto [tx, rx] = runtime::unbounded<Delivery>();
  auto sender =
      Sender::start(rt.executor(), net::http(), Device{"d", service.url(), "k"},
                    std::move(tx), limits);
  ASSERT_TRUE(sender.offer(kBody));
  // Polls for up to 90 s until the delivery's request has reached the service.
  for (int i = 0; i < 9000 && service.count("POST /signals") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(service.count("POST /signals"), 1u);
  const std::vector<Delivery> ended = sender.abandon();
  ASSERT_EQ(ended.size(), 1u);
  // abandon reports the request already sent, through the shared attempts count.
  EXPECT_EQ(ended[0].attempts, 1u);

  // The answer that comes afterwards is dropped: the body has its outcome.
  Slot after = rt.block_on(limits.slot());
  after.end();
  std::optional<Delivery> late;
  // The late receipt must not reach the channel, and nothing is left waiting for logged.
  EXPECT_EQ(rx.try_recv(late), runtime::TryRecv::kEmpty);
  EXPECT_EQ(sender.unlogged(), 0u);
}

TEST(SignalQueue, EachBodyIsDeliveredAndReported) {
  runtime::Runtime rt(2);
  FakeService service;
  SkipClock clock;
  Limits limits(LimitsOptions{60, 60s, &clock});
  auto [tx, rx] = runtime::unbounded<Delivery>();
  auto sender =
      Sender::start(rt.executor(), net::http(), Device{"d", service.url(), "k"},
                    std::move(tx), limits);
  // Five bodies with distinct message ids, delivered by five tasks side by side.
  for (int i = 0; i < 5; ++i) {
    json b = kBody;
    b["messageId"] = std::to_string(i);
    ASSERT_TRUE(sender.offer(b));
  }
  std::vector<std::string> messages;
  for (int i = 0; i < 5; ++i) {
    auto d = rt.block_on(rx.recv());
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->receipt());
    messages.push_back(d->message);
  }
  // Deliveries may finish in any order, so only the set of ids is compared.
  std::sort(messages.begin(), messages.end());
  EXPECT_EQ(messages, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
  EXPECT_EQ(service.count("POST /signals"), 5u);
}

}  // namespace
}  // namespace korvanta::signal
