// `korvanta-reader feed-test` as a process against the launch-feed stand-in
// process.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "reader/cli/process_testing.h"

namespace korvanta {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kMintA = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
const std::string kMintB = "So11111111111111111111111111111111111111112";

// The stand-in feed as a child process; stopped with SIGTERM when destroyed.
class FakeFeedProcess {
 public:
  explicit FakeFeedProcess(std::vector<std::string> args) {
    args.insert(args.begin(), KORVANTA_FAKE_FEED_EXE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto fd 1 gives the child a copy
    // without that flag, so only its stdout reaches the pipe.
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const int rc =
        ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // On a failed spawn, pid_ is reset to -1 so the destructor neither signals nor waits.
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    // The first line is the port.
    std::string line;
    pollfd fd{out[0], POLLIN, 0};
    // Reads until a newline arrives, the child closes its stdout, or 90 s pass with no data. The
    // long wait leaves room for a slow start.
    while (line.find('\n') == std::string::npos && ::poll(&fd, 1, 90'000) > 0) {
      char buf[64];
      const ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // std::stoi stops at the newline, so "40123\n" gives 40123; bytes after the first line are
    // dropped.
    if (line.find('\n') != std::string::npos) port_ = std::stoi(line);
  }
  // Reaps the child after SIGTERM so that no zombie outlives the test.
  ~FakeFeedProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class FeedTestProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep parallel runs and tests apart; remove_all clears anything
    // left by an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvanta-feed-e2e-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes a config that holds only the feed URL, replacing any earlier one in the test directory.
  std::string config_for(const std::string& url) {
    const auto path = (dir_ / "config.toml").string();
    std::ofstream(path) << "launch_feed_url = \"" << url << "\"\n";
    // Owner-only, as a user keeps it: a file others can read is warned about.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
    return path;
  }

  std::filesystem::path dir_;
};

// Of the four frames, only the two objects with full-length mints are printed. The array and the
// short-mint object print nothing, and the "pool" key changes nothing. "JUP" is padded to 12
// characters before the single space; "WRAPPEDSOLANA" (13) keeps its length and is followed by one
// space and an empty name.
TEST_F(FeedTestProcess, PrintsEachLaunchAndTheSummary) {
  const auto frames = dir_ / "frames.jsonl";
  std::ofstream(frames)
      << nlohmann::json{{"mint", kMintA},
                        {"symbol", "JUP"},
                        {"name", "Jupiter"}}
             .dump()
      << "\n"
      << "[1,2]\n"
      << R"({"mint":"75hbt6uvDqjPZ9WgFtMhBnTeyHw7cin","symbol":"SHORT"})"
      << "\n"
      << nlohmann::json{{"mint", kMintB},
                        {"symbol", "WRAPPEDSOLANA"},
                        {"pool", "bonk"}}
             .dump()
      << "\n";
  FakeFeedProcess feed({"--frames", frames.string()});
  ASSERT_GT(feed.port(), 0);
  const auto config =
      config_for("ws://127.0.0.1:" + std::to_string(feed.port()) + "/api/data");

  auto r =
      testing::run_process({KORVANTA_READER_EXE, "feed-test", config, "1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kMintA + "  JUP          Jupiter\n" + kMintB +
                       "  WRAPPEDSOLANA \n" + "2 launches in 1 s\n");
  EXPECT_THAT(r.err, HasSubstr("launch feed: connected\n"));
}

// A server that sends a close frame and drops the connection before the
// answer could go back has ended the connection; that is no failure to report.
TEST_F(FeedTestProcess, CloseFrameThenACutConnectionWritesNoLine) {
  const auto frames = dir_ / "frames.jsonl";
  std::ofstream(frames) << nlohmann::json{{"mint", kMintA},
                                          {"symbol", "JUP"},
                                          {"name", "Jupiter"}}
                               .dump()
                        << "\n";
  FakeFeedProcess feed({"--frames", frames.string(), "--close-drop"});
  ASSERT_GT(feed.port(), 0);
  const auto config =
      config_for("ws://127.0.0.1:" + std::to_string(feed.port()) + "/api/data");

  auto r =
      testing::run_process({KORVANTA_READER_EXE, "feed-test", config, "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(kMintA + "  JUP"));
  // Every stderr line must be the connected line. More than one is allowed, so reconnecting within
  // the 2 s is not a failure, but an error line is.
  std::istringstream err(r.err);
  int connected = 0;
  for (std::string line; std::getline(err, line);) {
    if (line == "launch feed: connected") {
      ++connected;
    } else {
      ADD_FAILURE() << "unexpected line: " << line;
    }
  }
  EXPECT_GE(connected, 1);
}

TEST_F(FeedTestProcess, ZeroSecondsPrintsTheSummaryAtOnce) {
  FakeFeedProcess feed({});
  ASSERT_GT(feed.port(), 0);
  const auto config =
      config_for("ws://127.0.0.1:" + std::to_string(feed.port()) + "/api/data");
  const auto start = std::chrono::steady_clock::now();
  auto r =
      testing::run_process({KORVANTA_READER_EXE, "feed-test", config, "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0 launches in 0 s\n");
  // "At once", told apart from the default of 30 s with room for a slow
  // start on a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(FeedTestProcess, ReadsATlsFeedTrustedThroughSslCertFile) {
  const auto frames = dir_ / "frames.jsonl";
  std::ofstream(frames)
      << nlohmann::json{{"mint", kMintA}, {"symbol", "JUP"}}.dump() << "\n";
  FakeFeedProcess feed({"--tls", dir_.string(), "--frames", frames.string()});
  ASSERT_GT(feed.port(), 0);
  const auto config = config_for(
      "wss://localhost:" + std::to_string(feed.port()) + "/api/data");
  auto r =
      testing::run_process({KORVANTA_READER_EXE, "feed-test", config, "1"},
                           {{"SSL_CERT_FILE", (dir_ / "ca.pem").string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no name given, the padded symbol is followed by a space and nothing else.
  EXPECT_EQ(r.out, kMintA + "  JUP          \n1 launches in 1 s\n");
  EXPECT_THAT(r.err, Not(HasSubstr("cannot connect")));
}

}  // namespace
}  // namespace korvanta
