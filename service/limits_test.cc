#include "service/limits.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "service/clock_testing.h"

namespace korvanta::signal {
namespace {

using namespace std::chrono_literals;

class LimitsTest : public ::testing::Test {
 protected:
  template <class T>
  T run(runtime::Task<T> t) {
    return rt_.block_on(std::move(t));
  }
  // A call that ends as soon as it is let through.
  void call(Limits& limits) { Slot ended = run(limits.slot()); }
  void call() { call(limits_); }

  runtime::Runtime rt_{2};
  SkipClock clock_;
  Limits limits_{LimitsOptions{60, 60s, &clock_}};
};

TEST_F(LimitsTest, SixtyFirstCallWaitsUntilTheOldestStartIsAMinuteOld) {
  auto before_first = clock_.now();
  for (int i = 0; i < 60; ++i) {
    call();
    // A second between the first two starts, so that real time passing on a
    // slow machine cannot age the second start out together with the first.
    if (i == 0) clock_.advance(1s);
  }
  EXPECT_EQ(clock_.sleeps(), 0);
  auto after_sixtieth = clock_.now();

  call();
  auto after = clock_.now();
  EXPECT_GE(after - before_first, 60s);
  EXPECT_LT(after - after_sixtieth, 60s + 1s);
  EXPECT_GE(clock_.sleeps(), 1);

  // Only the first start aged out: the next call waits again.
  int sleeps = clock_.sleeps();
  call();
  EXPECT_GT(clock_.sleeps(), sleeps);
}

TEST_F(LimitsTest, WindowAndCountAreSettings) {
  SkipClock clock;
  Limits small(LimitsOptions{2, 500ms, &clock});
  auto start = clock.now();
  call(small);
  call(small);
  EXPECT_EQ(clock.skipped(), 0ms);
  call(small);
  EXPECT_GE(clock.now() - start, 500ms);
  EXPECT_LT(clock.skipped(), 501ms);
}

TEST_F(LimitsTest, PauseHoldsBackEveryCallUntilItEnds) {
  auto until = clock_.now() + 30s;
  run(limits_.pause(until));
  call();
  EXPECT_GE(clock_.now(), until);
  // Once past, the pause stays in place but is ignored.
  int sleeps = clock_.sleeps();
  call();
  EXPECT_EQ(clock_.sleeps(), sleeps);
}

TEST_F(LimitsTest, ShorterPauseNeverShortensALongerOne) {
  auto now = clock_.now();
  run(limits_.pause(now + 30s));
  run(limits_.pause(now + 10s));
  EXPECT_EQ(run(limits_.paused_until()), now + 30s);
  run(limits_.pause(now + 40s));
  EXPECT_EQ(run(limits_.paused_until()), now + 40s);
  // Delivery's own write replaces even a later pause.
  run(limits_.set_pause(now + 5s));
  EXPECT_EQ(run(limits_.paused_until()), now + 5s);
}

TEST_F(LimitsTest, EveryPauseThatStartsOrGrowsIsAnnounced) {
  std::vector<Clock::duration> heard;
  limits_.on_pause([&](Clock::duration d) { heard.push_back(d); });
  auto now = clock_.now();
  run(limits_.pause(now + 30s));
  run(limits_.pause(now + 10s));  // shorter: nothing changes, nothing said
  run(limits_.set_pause(now + 5s));
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_GT(heard[0], 29s);
  EXPECT_LE(heard[0], 30s);
  EXPECT_GT(heard[1], 4s);
  EXPECT_LE(heard[1], 5s);
  limits_.on_pause({});
  run(limits_.pause(now + 60s));
  EXPECT_EQ(heard.size(), 2u);
}

TEST_F(LimitsTest, AFullWindowAndALongerPauseHoldTheCallUntilThePauseEnds) {
  for (int i = 0; i < 60; ++i) call();
  // The window frees up after 60 s, the pause only after 90 s.
  auto until = clock_.now() + 90s;
  run(limits_.pause(until));
  call();
  EXPECT_GE(clock_.now(), until);
}

// Waits (at most 10 s of real time) until `done` holds.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 10'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

// Tasks waiting for a slot on a clock the test moves by hand; each records
// the time it was let through and ends its call at once.
class Waiters {
 public:
  Waiters(runtime::Runtime& rt, Limits& limits, ManualClock& clock, int n) {
    for (int i = 0; i < n; ++i) {
      runtime::spawn(rt.executor(), wait_one(limits, clock), "waiter");
    }
  }
  std::vector<Clock::time_point> granted() const {
    std::lock_guard lock(mu_);
    return granted_;
  }

 private:
  runtime::Task<void> wait_one(Limits& limits, ManualClock& clock) {
    Slot slot = co_await limits.slot();
    const Clock::time_point at = clock.now();
    // Ended before it is recorded: once a test sees the grant it may let the
    // clock and the limits go, and ending reads the clock.
    slot.end();
    std::lock_guard lock(mu_);
    granted_.push_back(at);
  }
  mutable std::mutex mu_;
  std::vector<Clock::time_point> granted_;
};

TEST_F(LimitsTest, CallOnItsWayHoldsItsPlaceUntilAWindowAfterItEnds) {
  ManualClock clock;
  Limits limits(LimitsOptions{1, 1s, &clock});
  const auto t0 = clock.now();
  Slot first = run(limits.slot());
  Waiters next(rt_, limits, clock, 1);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));

  // A window later the first call is still on its way: its request may reach
  // the service only now, so the next one keeps waiting.
  clock.advance(5s);
  ASSERT_TRUE(
      eventually([&] { return clock.sleeps() == 2 && clock.sleepers() == 1; }));
  EXPECT_TRUE(next.granted().empty());

  first.end();  // at t0 + 5 s
  clock.advance(999ms);
  EXPECT_TRUE(next.granted().empty());
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return next.granted().size() == 1; }));
  EXPECT_EQ(next.granted()[0], t0 + 6s);
}

TEST_F(LimitsTest, WaitersRecheckThePauseAndTheWindowAfterEverySleep) {
  ManualClock clock;
  Limits limits(LimitsOptions{2, 1s, &clock});
  const auto t0 = clock.now();
  call(limits);
  call(limits);
  Waiters waiters(rt_, limits, clock, 3);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 3; }));

  // The window frees up, but a pause arrived meanwhile: nobody goes.
  run(limits.pause(t0 + 1500ms));
  clock.advance(1s);
  ASSERT_TRUE(
      eventually([&] { return clock.sleeps() == 6 && clock.sleepers() == 3; }));
  EXPECT_TRUE(waiters.granted().empty());

  // The pause ends: two places are free, the third waiter waits a window.
  clock.advance(500ms);
  ASSERT_TRUE(eventually(
      [&] { return waiters.granted().size() == 2 && clock.sleepers() == 1; }));
  clock.advance(999ms);
  EXPECT_EQ(waiters.granted().size(), 2u);
  clock.advance(1ms);
  ASSERT_TRUE(eventually([&] { return waiters.granted().size() == 3; }));
  EXPECT_EQ(waiters.granted(), (std::vector<Clock::time_point>{
                                   t0 + 1500ms, t0 + 1500ms, t0 + 2500ms}));
}

// A 429 answered while a call already sleeps out an earlier pause: when the
// first pause ends, the waiter must look at the pause again, not go on to
// the window.
TEST_F(LimitsTest, PauseLengthenedWhileAWaiterSleepsItOutIsHonoured) {
  ManualClock clock;
  Limits limits(LimitsOptions{60, 60s, &clock});
  const auto t0 = clock.now();
  run(limits.pause(t0 + 1s));
  Waiters waiter(rt_, limits, clock, 1);
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 1; }));

  run(limits.set_pause(t0 + 3s));
  clock.advance(1s);
  ASSERT_TRUE(
      eventually([&] { return clock.sleeps() == 2 && clock.sleepers() == 1; }));
  EXPECT_TRUE(waiter.granted().empty());

  clock.advance(2s);
  ASSERT_TRUE(eventually([&] { return waiter.granted().size() == 1; }));
  EXPECT_EQ(waiter.granted()[0], t0 + 3s);
}

// The limit as shipped, built the way the program builds it.
TEST(LimitsDefaults, SixtyCallsInAnySixtySeconds) {
  runtime::Runtime rt(1);
  SkipClock clock;
  LimitsOptions options;
  options.clock = &clock;
  Limits limits(options);
  const auto t0 = clock.now();
  for (int i = 0; i < 60; ++i) Slot ended = rt.block_on(limits.slot());
  EXPECT_EQ(clock.sleeps(), 0);
  Slot sixty_first = rt.block_on(limits.slot());
  EXPECT_GE(clock.now() - t0, 60s);
  EXPECT_LT(clock.now() - t0, 61s);

  // The process-wide one, without the tests' environment variable.
  ASSERT_EQ(std::getenv(kLimitEnvForTests), nullptr);
  Limits& global = Limits::global();
  EXPECT_EQ(&global, &Limits::global());
  EXPECT_EQ(global.options().max_calls, 60u);
  EXPECT_EQ(global.options().window, Clock::duration(60s));
  EXPECT_EQ(&global.clock(), &steady_clock());
}

}  // namespace
}  // namespace korvanta::signal
