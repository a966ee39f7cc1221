// A busy `run` in signal mode while the Korvanta service fails: unreachable,
// answering 500s, a storm of 429s, and revoking the device with 401. Every
// call must keep its lines in the event log, every queued signal must end
// with exactly one outcome line, every request the service saw must be
// counted in those outcomes, and the rate limit must hold at the service.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>

#include "tests/e2e/faults/faults_world.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::e2e::faults {
namespace {

using std::chrono::milliseconds;

// The process-wide rate limit, shrunk from 60 per 60 s so that a test fills
// the window many times over in seconds.
constexpr std::size_t kLimitCalls = 20;
constexpr milliseconds kLimitWindow{1000};

struct Outcomes {
  std::vector<Json> receipts, failures;
  std::size_t attempts = 0;
  std::size_t queued = 0;  // "event" lines with a queued signal
};

// Starts `run` and injects one call of each of `calls` at once; waits until
// every call has its "event" line and every queued signal its outcome.
Outcomes busy_run(Reader& run, const std::vector<std::string>& calls) {
  run.env[kLimitEnv] =
      std::to_string(kLimitCalls) + "/" + std::to_string(kLimitWindow.count());
  run.start();
  EXPECT_TRUE(run.wait_out("running:")) << run.err();
  std::string lines;
  for (std::size_t i = 0; i < calls.size(); ++i)
    lines += call(i + 1, calls[i]).dump() + "\n";
  std::ofstream(run.path("inject.jsonl"), std::ios::app) << lines;

  const bool settled = run.wait_log(
      [&](const std::vector<Json>& log) {
        std::size_t queued = 0, ended = 0, events = 0;
        for (const auto& l : log) {
          const std::string ev = l.value("ev", "");
          events += ev == "event";
          queued += ev == "event" && l["queued"] == true;
          ended += ev == "signal_receipt" || ev == "signal_failed";
        }
        return events >= calls.size() && ended >= queued;
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(settled) << run.err();

  // No call lost: each has its "msg" line with the forward action and its
  // "event" line; each queued one has exactly one outcome, and no outcome
  // lacks its queued call.
  const std::vector<Json> log = run.log();
  std::map<std::string, int> queued, ended;
  std::map<std::int64_t, Json> msgs;
  Outcomes out;
  for (const auto& l : log) {
    const std::string ev = l.value("ev", "");
    if (ev == "msg") msgs[l["msg_id"].get<std::int64_t>()] = l;
    if (ev == "event" && l["queued"] == true)
      ++queued[l["event"]["mint"].get<std::string>()];
    if (ev == "signal_receipt" || ev == "signal_failed") {
      ++ended[l["mint"].get<std::string>()];
      out.attempts += l["attempts"].get<std::size_t>();
      (ev == "signal_receipt" ? out.receipts : out.failures).push_back(l);
    }
  }
  EXPECT_EQ(count_ev(log, "event"), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto m = msgs.find(msg_id(static_cast<std::int64_t>(i + 1)));
    if (m == msgs.end()) {
      ADD_FAILURE() << "no msg line for call " << i;
      continue;
    }
    EXPECT_EQ(m->second["actions"],
              Json::array({{{"forward", calls[i]}, {"layer", "Full"}}}));
  }
  for (const auto& [mint, n] : queued) {
    EXPECT_EQ(n, 1) << mint;
    EXPECT_EQ(ended[mint], 1) << "outcome lines for " << mint;
  }
  for (const auto& [mint, n] : ended) EXPECT_TRUE(queued.count(mint)) << mint;
  out.queued = queued.size();
  return out;
}

// The rate limit as the service saw it: counted over arrival times, in every
// window of the full length, with no allowance for the transport.
void expect_within_limit(const fakes::FakeService& service, const char* name) {
  const std::size_t peak = service.max_in_window("POST /signals", kLimitWindow);
  std::cout << name << ": peak " << peak << " requests per "
            << kLimitWindow.count() << " ms window (limit " << kLimitCalls
            << "), " << service.count("POST /signals") << " requests\n";
  EXPECT_LE(peak, kLimitCalls);
}

TEST(ServiceFaults, UnreachableEveryDeliveryFailsAfterFourTries) {
  const auto calls = mints(10, 1);
  Reader run("unreachable");
  world(run, calls);
  paired(run, "http://127.0.0.1:" + std::to_string(fakes::closed_port()));
  const Outcomes out = busy_run(run, calls);
  EXPECT_TRUE(out.receipts.empty());
  ASSERT_EQ(out.failures.size(), calls.size());
  for (const auto& f : out.failures) {
    EXPECT_EQ(f["attempts"], 4);
    // The back-off alone is 250 + 750 + 2000 ms.
    EXPECT_GE(f["ms"].get<std::uint64_t>(), 3000u);
    EXPECT_FALSE(f["error"].get<std::string>().empty());
    EXPECT_NE(f["error"].get<std::string>().rfind("http ", 0), 0u) << f;
  }
}

// New connections reach the service late (a slow handshake) and pooled ones
// at once: counting a call when it is let through put a late first round and
// an early second round into one window at the service.
TEST(ServiceFaults, LimitHoldsAtTheServiceWhenNewConnectionsArriveLate) {
  const auto calls = mints(3 * kLimitCalls, 9);
  fakes::FakeService service;
  service.set_new_connection_delay(milliseconds(400));
  Reader run("late-connections");
  world(run, calls);
  paired(run, service.url());
  const Outcomes out = busy_run(run, calls);
  EXPECT_EQ(out.receipts.size(), calls.size());
  EXPECT_EQ(service.count("POST /signals"), calls.size());
  expect_within_limit(service, "late connections");
}

// Ctrl+C while calls wait behind the limit: the program gives them a short
// grace, then writes "program ended" for each one still waiting, so no queued
// signal ends without a line.
TEST(ServiceFaults, StoppingWritesALineForEverySignalStillQueued) {
  const auto calls = mints(10, 10);
  fakes::FakeService service;
  Reader run("stopped");
  world(run, calls);
  paired(run, service.url());
  run.env[kLimitEnv] = "2/600000";  // two go out, the rest wait ten minutes
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  std::string lines;
  for (std::size_t i = 0; i < calls.size(); ++i)
    lines += call(i + 1, calls[i]).dump() + "\n";
  std::ofstream(run.path("inject.jsonl"), std::ios::app) << lines;
  ASSERT_TRUE(run.wait_ev("event", calls.size())) << run.err();
  ASSERT_TRUE(run.wait_ev("signal_receipt", 2)) << run.err();

  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 0) << run.err();

  std::map<std::string, int> outcomes;
  std::size_t ended = 0;
  for (const auto& l : run.log()) {
    const std::string ev = l.value("ev", "");
    if (ev == "event") {
      EXPECT_EQ(l["queued"], true) << l;
    }
    if (ev != "signal_receipt" && ev != "signal_failed") continue;
    ++outcomes[l["mint"].get<std::string>()];
    if (ev == "signal_failed") {
      EXPECT_EQ(l["error"], "program ended") << l;
      EXPECT_EQ(l["attempts"], 0) << l;
      ++ended;
    }
  }
  EXPECT_EQ(ended, calls.size() - 2);
  for (const auto& mint : calls) EXPECT_EQ(outcomes[mint], 1) << mint;
  EXPECT_EQ(service.count("POST /signals"), 2u);
}

// The grace is real time given, not only a bound: a signal whose answer
// takes 3 s is delivered after Ctrl+C, and one held back by the limit for
// minutes is given up only when the 5 s are over.
TEST(ServiceFaults, StoppingGivesSignalsFiveSecondsToSettle) {
  using namespace std::chrono_literals;
  const auto calls = mints(2, 14);
  fakes::FakeService service;
  fakes::Reply slow =
      fakes::Reply::json(200, {{"id", "slow"}, {"state", "accepted"}});
  slow.delay = 3s;
  service.script("POST /signals", {slow});
  Reader run("grace");
  world(run, calls);
  paired(run, service.url());
  run.env[kLimitEnv] = "1/600000";  // one goes out, the other waits ten minutes
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  std::ofstream(run.path("inject.jsonl"), std::ios::app)
      << call(1, calls[0]).dump() + "\n" + call(2, calls[1]).dump() + "\n";
  ASSERT_TRUE(run.wait_ev("event", calls.size())) << run.err();

  const auto stopped = std::chrono::steady_clock::now();
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.wait_exit(30s), 0) << run.err();
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 20s);

  std::map<std::string, Json> outcome;
  for (const auto& l : run.log()) {
    const std::string ev = l.value("ev", "");
    if (ev == "signal_receipt" || ev == "signal_failed")
      outcome[l["mint"].get<std::string>()] = l;
  }
  ASSERT_EQ(outcome.size(), 2u);
  EXPECT_EQ(outcome[calls[0]]["ev"], "signal_receipt") << outcome[calls[0]];
  EXPECT_EQ(outcome[calls[0]]["id"], "slow");
  EXPECT_EQ(outcome[calls[1]]["ev"], "signal_failed") << outcome[calls[1]];
  EXPECT_EQ(outcome[calls[1]]["error"], "program ended");
}

TEST(ServiceFaults, ServerErrorsAreRetriedWithinTheLimit) {
  const auto calls = mints(20, 2);
  fakes::FakeService service;
  // More 500s than three rounds of 20: at least five deliveries see four.
  constexpr std::size_t kErrors = 65;
  service.script(
      "POST /signals",
      std::vector<fakes::Reply>(
          kErrors, fakes::Reply::json(500, {{"message", "overloaded"}})));
  Reader run("five-hundreds");
  world(run, calls);
  paired(run, service.url());
  const Outcomes out = busy_run(run, calls);

  EXPECT_EQ(out.receipts.size() + out.failures.size(), calls.size());
  for (const auto& r : out.receipts) EXPECT_EQ(r["http"], 200);
  EXPECT_GE(out.failures.size(), 5u);
  for (const auto& f : out.failures) {
    EXPECT_EQ(f["error"], "http 500 overloaded");
    EXPECT_EQ(f["attempts"], 4);
  }
  // Every request is a first try or follows a 500 that was not a fourth.
  const std::size_t requests = service.count("POST /signals");
  EXPECT_EQ(out.attempts, requests);
  EXPECT_EQ(requests, calls.size() + kErrors - out.failures.size());
  expect_within_limit(service, "500s");
}

TEST(ServiceFaults, A429StormPausesEveryCallAndIsRetriedOnce) {
  const auto calls = mints(20, 3);
  fakes::FakeService service;
  constexpr std::size_t kStorm = 25;
  fakes::Reply slow = fakes::Reply::json(429, {{"message", "slow down"}});
  slow.headers.emplace_back("retry-after", "2");
  service.script("POST /signals", std::vector<fakes::Reply>(kStorm, slow));
  Reader run("storm");
  world(run, calls);
  paired(run, service.url());
  const Outcomes out = busy_run(run, calls);

  EXPECT_EQ(out.receipts.size() + out.failures.size(), calls.size());
  for (const auto& r : out.receipts) EXPECT_LE(r["attempts"].get<int>(), 2);
  for (const auto& f : out.failures) {
    EXPECT_EQ(f["error"], "http 429 slow down");
    EXPECT_EQ(f["attempts"], 2);
  }
  const auto received = service.received();
  EXPECT_EQ(out.attempts, received.size());

  // A delivery's first 429 pauses every call of the process for 2 s: after
  // it, once the requests already on their way have come, the service sees
  // nothing for most of 2 s. The pause starts when the program reads the
  // answer, which a busy machine can delay, so the silence is looked for
  // anywhere after the 429 rather than at a fixed time after it.
  std::map<std::string, bool> paused_once;
  std::size_t pauses = 0;
  for (const auto& r : received) {
    if (r.status != 429) continue;
    const auto mint = Json::parse(r.body)["mint"].get<std::string>();
    if (paused_once[mint])
      continue;  // a second 429 ends the delivery, no pause
    paused_once[mint] = true;
    ++pauses;
    std::vector<std::chrono::steady_clock::time_point> after{r.at};
    for (const auto& other : received)
      if (other.at > r.at) after.push_back(other.at);
    std::sort(after.begin(), after.end());
    milliseconds longest{0};
    for (std::size_t i = 1; i < after.size(); ++i) {
      longest = std::max(longest, std::chrono::duration_cast<milliseconds>(
                                      after[i] - after[i - 1]));
    }
    EXPECT_GE(longest, milliseconds(1400))
        << "the service never went quiet after a 429 with retry-after 2: "
        << longest.count() << " ms at most between two requests";
  }
  EXPECT_GT(pauses, 0u);
  expect_within_limit(service, "429 storm");

  // Each pause is said, in the event log and on standard error.
  EXPECT_TRUE(run.wait_ev("signal_paused", pauses)) << run.err();
  const auto paused = run.of("signal_paused");
  EXPECT_EQ(paused.size(), pauses);
  for (const auto& p : paused) EXPECT_EQ(p["secs"], 2) << p;
  EXPECT_NE(run.err().find("the Korvanta service asked to slow down: no "
                           "signal goes out for 2 s\n"),
            std::string::npos)
      << run.err();
}

TEST(ServiceFaults, A401RevokesTheDeviceForTheRestOfTheRun) {
  const auto calls = mints(23, 4);
  const std::vector<std::string> first(calls.begin(), calls.begin() + 20);
  fakes::FakeService service;
  std::vector<fakes::Reply> replies(
      5, fakes::Reply::json(200, {{"id", "early"}, {"state", "accepted"}}));
  replies.insert(
      replies.end(), 40,
      fakes::Reply::json(401, {{"code", "revoked"}, {"message", "revoked"}}));
  service.script("POST /signals", replies);
  Reader run("revoked");
  world(run, calls);
  paired(run, service.url());
  const Outcomes out = busy_run(run, first);

  EXPECT_EQ(out.receipts.size(), 5u);
  // Calls the loop handled after the 401 are no longer queued.
  EXPECT_EQ(out.failures.size(), out.queued - 5);
  for (const auto& f : out.failures) {
    const bool answered =
        f["error"] == "http 401: device revoked or unknown, pair again" &&
        f["attempts"] == 1;
    const bool stopped =
        f["error"] == "device revoked: pair again" && f["attempts"] == 0;
    EXPECT_TRUE(answered || stopped) << f;
  }
  const std::size_t requests = service.count("POST /signals");
  EXPECT_EQ(out.attempts, requests);

  // Later calls are still logged, but no longer queued, and nothing more
  // reaches the service.
  for (std::size_t i = first.size(); i < calls.size(); ++i)
    run.inject(call(i + 1, calls[i]));
  ASSERT_TRUE(run.wait_ev("event", calls.size())) << run.err();
  for (const auto& l : run.of("event")) {
    const auto it = std::find(calls.begin(), calls.end(),
                              l["event"]["mint"].get<std::string>());
    if (it - calls.begin() >= static_cast<std::ptrdiff_t>(first.size())) {
      EXPECT_EQ(l["queued"], false);
    }
  }
  EXPECT_EQ(service.count("POST /signals"), requests);
  expect_within_limit(service, "401");
}

}  // namespace
}  // namespace korvanta::e2e::faults
