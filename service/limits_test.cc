#include "service/limits.h"

#include <gtest/gtest.h>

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

  runtime::Runtime rt_{2};
  SkipClock clock_;
  Limits limits_{LimitsOptions{60, 60s, &clock_}};
};

TEST_F(LimitsTest, SixtyFirstCallWaitsUntilTheOldestStartIsAMinuteOld) {
  auto before_first = clock_.now();
  for (int i = 0; i < 60; ++i) {
    run(limits_.slot());
    // A second between the first two starts, so that real time passing on a
    // slow machine cannot age the second start out together with the first.
    if (i == 0) clock_.advance(1s);
  }
  EXPECT_EQ(clock_.sleeps(), 0);
  auto after_sixtieth = clock_.now();

  run(limits_.slot());
  auto after = clock_.now();
  EXPECT_GE(after - before_first, 60s);
  EXPECT_LT(after - after_sixtieth, 60s + 1s);
  EXPECT_GE(clock_.sleeps(), 1);

  // Only the first start aged out: the next call waits again.
  int sleeps = clock_.sleeps();
  run(limits_.slot());
  EXPECT_GT(clock_.sleeps(), sleeps);
}

TEST_F(LimitsTest, WindowAndCountAreSettings) {
  SkipClock clock;
  Limits small(LimitsOptions{2, 500ms, &clock});
  auto start = clock.now();
  run(small.slot());
  run(small.slot());
  EXPECT_EQ(clock.skipped(), 0ms);
  run(small.slot());
  EXPECT_GE(clock.now() - start, 500ms);
  EXPECT_LT(clock.skipped(), 501ms);
}

TEST_F(LimitsTest, PauseHoldsBackEveryCallUntilItEnds) {
  auto until = clock_.now() + 30s;
  run(limits_.pause(until));
  run(limits_.slot());
  EXPECT_GE(clock_.now(), until);
  // Once past, the pause stays in place but is ignored.
  int sleeps = clock_.sleeps();
  run(limits_.slot());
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

TEST_F(LimitsTest, PauseOrderedWhileWaitingInTheWindowIsHonoured) {
  for (int i = 0; i < 60; ++i) run(limits_.slot());
  // The 61st sleeps in the window; a pause ordered meanwhile, ending after
  // the window frees up, must hold it back too.
  auto until = clock_.now() + 90s;
  run(limits_.pause(until));
  run(limits_.slot());
  EXPECT_GE(clock_.now(), until);
}

TEST_F(LimitsTest, RevokedIsAOneWayLatch) {
  EXPECT_FALSE(limits_.revoked());
  limits_.set_revoked();
  EXPECT_TRUE(limits_.revoked());
}

TEST(LimitsGlobal, SameInstanceEveryTime) {
  EXPECT_EQ(&Limits::global(), &Limits::global());
}

}  // namespace
}  // namespace korvanta::signal
