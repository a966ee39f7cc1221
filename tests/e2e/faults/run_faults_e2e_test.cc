// Faults around a running `run` other than the service's: TDLib closing
// underneath it, an event log on a full disk, a mint check that outlives
// the HTTP time-out, a message of a megabyte, and a launch feed flood.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "tests/e2e/faults/faults_world.h"
#include "tests/e2e/faults/launch_flood.h"
#include "tests/fakes/rpc/endless_rpc.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::e2e::faults {
namespace {

bool running(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, WNOHANG) == 0;
}

// Forward mode with a paired device: each call goes to the destination chat
// through TDLib and to the service as a signal.
void forwarding(Reader& run, const std::string& api_url) {
  paired(run, api_url);
  run.config["mode"] = quoted("forward");
  run.config["destination"] = std::to_string(kDest);
  run.scenario["rules"] = Json::array({{{"match", "sendMessage"},
                                        {"reply",
                                         {{"@type", "message"},
                                          {"id", 555},
                                          {"chat_id", kDest},
                                          {"date", now_s()}}}}});
}

Json closed_state() {
  return {{"@type", "updateAuthorizationState"},
          {"authorization_state", {{"@type", "authorizationStateClosed"}}}};
}

// The "sent" result of the call of `mint`; null when there is none.
Json sent_result(const std::vector<Json>& lines, const std::string& mint) {
  for (const auto& l : lines) {
    if (l.value("ev", "") == "sent" && l["ca"] == mint) return l["result"];
  }
  return nullptr;
}

TEST(RunFaults, TdlibClosingMidRunLeavesTheLoopLoggingOutcomes) {
  const auto calls = mints(2, 11);
  fakes::FakeService service;
  Reader run("td-closed");
  world(run, calls);
  forwarding(run, service.url());
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  run.inject(call(1, calls[0]));
  ASSERT_TRUE(run.wait_ev("signal_receipt")) << run.err();

  // The second signal is still on its way when TDLib closes.
  fakes::Reply slow =
      fakes::Reply::json(200, {{"id", "late"}, {"state", "accepted"}});
  slow.delay = std::chrono::milliseconds(1500);
  service.script("POST /signals", {slow});
  run.inject(call(2, calls[1]));
  ASSERT_TRUE(run.wait_ev("sent", 2)) << run.err();
  run.inject(closed_state());
  // Once the signal on its way has its line, the program ends as it does
  // whenever the session ends: the exit is the sign it is done, so every
  // check below reads what it wrote before it.
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 1) << run.err();
  EXPECT_NE(run.err().find("Error: the Telegram session was closed"),
            std::string::npos)
      << run.err();
  const auto log = run.log();
  EXPECT_EQ(sent_result(log, calls[1]), (Json{{"local_msg_id", 555}}));
  ASSERT_EQ(run.of("signal_receipt").size(), 2u) << run.err();
  EXPECT_EQ(run.of("signal_receipt")[1]["id"], "late");
  EXPECT_EQ(count_ev(log, "event"), 2u);
  ASSERT_EQ(run.of("session_ended").size(), 1u);
  EXPECT_EQ(run.of("session_ended")[0]["state"], "authorizationStateClosed");
}

TEST(RunFaults, AFullDiskUnderTheEventLogDoesNotStopTheOutputs) {
  const auto calls = mints(3, 12);
  fakes::FakeService service;
  Reader run("full-disk");
  world(run, calls);
  forwarding(run, service.url());
  run.config["log_file"] = quoted("/dev/full");
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  EXPECT_NE(run.out().find("log /dev/full"), std::string::npos) << run.out();
  for (std::size_t i = 0; i < calls.size(); ++i)
    run.inject(call(i + 1, calls[i]));

  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while ((service.count("POST /signals") < 3 ||
          run.requests("sendMessage").size() < 3) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(service.count("POST /signals"), 3u);
  const auto sends = run.requests("sendMessage");
  ASSERT_EQ(sends.size(), 3u);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(sends[i]["input_message_content"]["text"]["text"], calls[i]);
  }
  EXPECT_TRUE(running(run.pid())) << run.err();
  // Said once, with the reason, not once per lost line.
  const std::string said =
      "event log: cannot write /dev/full: No space left on device; lines are "
      "lost until "
      "writing works again\n";
  const std::string err = run.err();
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << err;
}

// The event log's file stops taking bytes in the middle of a line (the
// process's file-size limit, which fails a write as a full disk does: part
// of it goes out, then nothing), and takes them again later. Lines are lost
// whole, never glued to a partial one, and standard error says when the
// loss starts and how many lines it took.
TEST(RunFaults, AnEventLogThatFillsUpLosesWholeLinesAndSaysHowMany) {
  const auto calls = mints(7, 14);
  Reader run("log-limit");
  world(run, calls);
  // Past the limit a write fails with EFBIG instead of killing the process.
  std::signal(SIGXFSZ, SIG_IGN);
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  run.inject(call(1, calls[0]));
  ASSERT_TRUE(run.wait_ev("sent")) << run.err();
  const std::size_t per_call = run.log().size();
  ASSERT_GT(per_call, 0u);

  // Room for part of the next line only.
  const auto log_path = run.dir() / "data" / "events.jsonl";
  rlimit limit{};
  ASSERT_EQ(::prlimit(run.pid(), RLIMIT_FSIZE, nullptr, &limit), 0);
  rlimit tight = limit;
  tight.rlim_cur = std::filesystem::file_size(log_path) + 40;
  ASSERT_EQ(::prlimit(run.pid(), RLIMIT_FSIZE, &tight, nullptr), 0);
  for (std::int64_t n = 2; n <= 6; ++n) run.inject(call(n, calls[n - 1]));
  const auto said = [&](const std::string& text) {
    return run.wait_err(text, std::chrono::seconds(8));
  };
  ASSERT_TRUE(
      said("event log: cannot write " + log_path.string() + ": File too large"))
      << run.err();

  // Calls are taken in order: once the last is in the log, every line of
  // the earlier ones was either written or counted as lost.
  ASSERT_EQ(::prlimit(run.pid(), RLIMIT_FSIZE, &limit, nullptr), 0);
  run.inject(call(7, calls[6]));
  const std::string again =
      "event log: writing " + log_path.string() + " works again; ";
  ASSERT_TRUE(said(again)) << run.err();
  const std::string err = run.err();
  const std::size_t lost =
      std::stoul(err.substr(err.find(again) + again.size()));
  EXPECT_GE(lost, 1u);
  ASSERT_TRUE(run.wait_log([&](const std::vector<Json>& lines) {
    return lines.size() + lost == 7 * per_call;
  })) << run.log().size()
      << " lines written, " << lost << " lost";

  // Every line of the file is whole JSON.
  std::ifstream in(log_path);
  std::string line;
  std::size_t lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    EXPECT_FALSE(Json::parse(line, nullptr, false).is_discarded())
        << "line " << lines << ": " << line;
  }
  EXPECT_EQ(lines, 7 * per_call - lost);
  const auto msgs = run.of("msg");
  ASSERT_FALSE(msgs.empty());
  EXPECT_EQ(msgs.back()["msg_id"], msg_id(7));
  EXPECT_TRUE(running(run.pid())) << run.err();
}

// Accepts connections in the kernel's backlog and never answers them.
class Silent {
 public:
  Silent() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(a.sin_port);
  }
  ~Silent() { ::close(fd_); }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(RunFaults, AMintCheckPastItsTimeOutIsRejectedAndHoldsNothingUp) {
  const auto listed = mints(2, 13);
  const auto unlisted = mints(1, 14)[0];
  Silent rpc;
  Reader run("slow-rpc");
  world(run, listed);
  run.config["rpc_url"] = quoted(rpc.url());
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  run.inject(call(1, unlisted));
  ASSERT_TRUE(run.wait_ev("msg")) << run.err();
  const Json msg = run.of("msg")[0];
  EXPECT_EQ(msg["actions"],
            Json::array({{{"layer", "Full"}, {"verify", unlisted}}}));

  // While the check hangs, other calls go out.
  run.inject(call(2, listed[0]));
  ASSERT_TRUE(run.wait_ev("sent")) << run.err();
  EXPECT_TRUE(run.of("mint_rejected").empty());

  // The shared client gives up after its 20 s.
  ASSERT_TRUE(run.wait_ev("mint_rejected", 1, std::chrono::seconds(40)))
      << run.err();
  const Json rejected = run.of("mint_rejected")[0];
  EXPECT_EQ(rejected["ca"], unlisted);
  EXPECT_EQ(rejected["result"].get<std::string>().rfind("Err(\"", 0), 0u)
      << rejected;
  const auto waited =
      rejected["t"].get<std::uint64_t>() - msg["t"].get<std::uint64_t>();
  std::cout << "slow rpc: rejected after " << waited
            << " ms: " << rejected["result"] << "\n";
  EXPECT_GE(waited, 19'000u);
  EXPECT_TRUE(run.of("mint_ok").empty());
  // The loop is still there for the next call.
  run.inject(call(3, listed[1]));
  EXPECT_TRUE(run.wait_ev("sent", 2)) << run.err();
}

// An RPC endpoint whose answer never ends (hostile, compromised, or
// tampered with over plain http) costs a check its cap, not the memory the
// stream brings until the time-out; the check is refused with the reason and
// the run goes on.
TEST(RunFaults, AnEndlessMintCheckAnswerIsCutAtItsCapAndRefused) {
  const auto listed = mints(1, 16);
  const auto unlisted = mints(1, 17)[0];
  fakes::EndlessRpc rpc;
  Reader run("endless-rpc");
  world(run, listed);
  run.config["rpc_url"] = quoted(rpc.url());
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  const std::uint64_t peak_before = status_kib(run.pid(), "VmHWM");
  run.inject(call(1, unlisted));
  ASSERT_TRUE(run.wait_ev("mint_rejected", 1, std::chrono::seconds(40)))
      << run.err();
  const std::uint64_t peak_after = status_kib(run.pid(), "VmHWM");
  const Json rejected = run.of("mint_rejected")[0];
  std::cout << "endless rpc: peak RSS " << peak_before / 1024 << " MiB before, "
            << peak_after / 1024 << " MiB after the check; stand-in sent "
            << rpc.sent() / 1024 << " KiB; " << rejected["result"] << "\n";
  EXPECT_EQ(rejected["ca"], unlisted);
  EXPECT_EQ(rejected["result"], "Err(\"rpc answer is larger than 1 MiB\")");
  // The answer stops at 1 MiB; what the process gained beside it is its
  // own working (a check that read the stream grew by about 1 GB).
  EXPECT_LT(peak_after - peak_before, 64u * 1024) << "KiB";
  EXPECT_TRUE(run.of("mint_ok").empty());
  // The run goes on to the next call.
  run.inject(call(2, listed[0]));
  EXPECT_TRUE(run.wait_ev("sent")) << run.err();
}

// The configured addresses may carry keys (in the query, the user info or
// the path). Failures of each (the mint check, the token list refresh, the
// launch feed, a signal to the paired service) say which address failed
// without them.
TEST(RunFaults, KeysOfConfiguredAddressesReachNeitherTheLogNorStandardError) {
  const auto listed = mints(1, 18);
  const auto unlisted = mints(1, 19)[0];
  const std::string closed =
      "127.0.0.1:" + std::to_string(fakes::closed_port());
  Reader run("secret-urls");
  world(run, listed);
  paired(run, "http://" + closed +
                  "/v1/SECRETsignalsPath0123;k=SECRET_SIGNALS_P?key=SECRET_"
                  "SIGNALS");
  run.config["rpc_url"] =
      quoted("http://" + closed +
             "/v2/SECRETrpcPath01234567/rpc;k=SECRET_RPC_P?api-key=SECRET_RPC");
  run.config["token_server_url"] =
      quoted("http://tokens:SECRET_TOKENS@" + closed + "/SECRETtokensPath0123");
  run.env["KORVANTA_TOKEN_KEY"] = "token-key";
  run.config["launch_feed"] = "true";
  run.config["launch_feed_url"] = quoted("ws://feed:SECRET_FEED_USER@" +
                                         closed + "/api/data?t=SECRET_FEED");
  run.config["api_url"] = quoted("http://" + closed + "/?key=SECRET_PAIRING");
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  run.inject(call(1, unlisted));
  run.inject(call(2, listed[0]));
  ASSERT_TRUE(run.wait_ev("mint_rejected")) << run.err();
  ASSERT_TRUE(run.wait_ev("signal_failed")) << run.err();
  EXPECT_TRUE(run.wait_err("token list refresh failed: ")) << run.err();
  EXPECT_TRUE(run.wait_err("launch feed: cannot connect: ")) << run.err();

  std::ifstream in(run.dir() / "data" / "events.jsonl");
  const std::string log((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  const std::string err = run.err();
  for (const std::string* text : {&log, &err}) {
    EXPECT_EQ(text->find("SECRET"), std::string::npos) << *text;
  }
  EXPECT_EQ(run.out().find("SECRET"), std::string::npos) << run.out();
  // What is left names the address.
  EXPECT_NE(log.find("http://" + closed + "/v2/***/rpc;k=***?api-key=***"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("http://" + closed + "/v1/***;k=***?key=***"),
            std::string::npos)
      << log;
  EXPECT_NE(err.find("http://***@" + closed + "/***/all_tokens.json"),
            std::string::npos)
      << err;
}

TEST(RunFaults, AMegabyteMessageIsReadAndCut) {
  const auto listed = mints(2, 15);
  Reader run("megabyte");
  world(run, listed);
  run.start();
  ASSERT_TRUE(run.wait_out("running:")) << run.err();
  std::string text;
  text.reserve(1 << 20);
  while (text.size() < (1u << 20)) text += "gm frens this one sends ";
  text += listed[0];
  const auto began = std::chrono::steady_clock::now();
  run.inject(new_message(text_message(kSource, msg_id(1), text)));
  ASSERT_TRUE(run.wait_ev("msg", 1, std::chrono::seconds(30))) << run.err();
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began)
          .count();
  const Json msg = run.of("msg")[0];
  std::cout << "1 MB message: logged after " << took << " s, engine_us "
            << msg["engine_us"] << ", actions " << msg["actions"] << "\n";
  EXPECT_EQ(msg["text"], text.substr(0, 300));
  run.inject(call(2, listed[1]));
  ASSERT_TRUE(run.wait_ev("msg", 2)) << run.err();
  EXPECT_EQ(run.of("msg")[1]["actions"],
            Json::array({{{"forward", listed[1]}, {"layer", "Full"}}}));
}

TEST(RunFaults, ALaunchFloodReachesTheLogAndTheIndex) {
  // A second of the 10,000 launches per second; the ten-second run is in the
  // heavy tests.
  const FloodFigures fig = launch_flood("flood-short", 10'000, 1);
  EXPECT_EQ(fig.launches, 10'000u);
  EXPECT_GT(fig.rebuilds, 0u);
}

}  // namespace
}  // namespace korvanta::e2e::faults
