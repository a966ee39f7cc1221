/*
 * Tests the launch feed at two levels: parse_launch against a table of frames, and run against a
 * scripted fake WebSocket server (FeedServer) that plays fixed steps on each connection it
 * accepts. The Harness owns a two-thread runtime and an unbounded token channel, and supplies the
 * status and back-off hooks, which record into vectors under a mutex and wake a condition variable
 * so the test thread can block until they appear. Tests start run either into a future or as a
 * stoppable task handle. They then pull tokens with next_token and check the status lines, the
 * back-off lengths, the server's connection and subscription counts, and the launch log's lines
 * and file modes. The TLS tests make a process-wide SSL_CERT_FILE point at a temporary root file
 * for as long as a TrustOnly object lives.
 */
#include "service/feed.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/task_handle.h"
#include "service/clock_testing.h"
#include "tests/fakes/feed/feed_server.h"
#include "tests/fakes/feed/test_pki.h"

namespace korvanta::feed {
namespace {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using fakes::FeedScript;
using fakes::FeedServer;
using fakes::FeedStep;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Deadline for poll, condition-variable waits, future waits and the default next_token timer, so a
// task that misbehaves fails the test after a minute instead of hanging it; passing tests return
// as soon as the awaited event happens.
constexpr auto kWait = std::chrono::seconds(60);  // upper bound, never a sleep

// Valid mint addresses (32 bytes in Base58) and invalid look-alikes.
const std::string kMintA = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
const std::string kMintB = "So11111111111111111111111111111111111111112";
const std::string kMintC = "75hbt6uvDqjPZ9WgFtMhBnTeyHw7cinoHiz4FD2vEz2d";
// The first 31 characters of kMintC, so it differs from an accepted address only by its length.
const std::string kMint31 = "75hbt6uvDqjPZ9WgFtMhBnTeyHw7cin";
// 44 characters, but 33 bytes once decoded.
const std::string kMint33Bytes = "17XEaJHQBrdNQtLA7JWDZAGakVvP9N66HKYFPqvGECmG";

// Accepts the feed's connection on `a` and reads its upgrade request to the
// end, so that a stop which follows finds the feed waiting for the answer.
std::optional<boost::asio::ip::tcp::socket> take_upgrade_request(
    boost::asio::io_context& io, boost::asio::ip::tcp::acceptor& a) {
  // Computed once, so the accept and every read share one kWait budget instead of each getting a
  // fresh minute.
  const auto until = std::chrono::steady_clock::now() + kWait;
  // Polls one descriptor for readability with whatever time is left; a negative remainder is
  // clamped to zero so poll returns at once. Only a result of exactly one ready descriptor counts,
  // so a timeout or a poll error both give false.
  const auto ready = [&](int fd) {
    const auto left = std::chrono::duration_cast<milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) ==
           1;
  };
  // Accepting only after the listener polls readable keeps a feed that never connects from
  // blocking the blocking accept forever.
  if (!ready(a.native_handle())) return std::nullopt;
  boost::asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  a.accept(s, ec);
  if (ec) return std::nullopt;
  std::string got;
  char buf[4096];
  // Stops at the blank line that ends the HTTP headers; the request is never answered, so the feed
  // stays inside its WebSocket handshake.
  while (got.find("\r\n\r\n") == std::string::npos) {
    if (!ready(s.native_handle())) return std::nullopt;
    const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    if (ec) return std::nullopt;
    got.append(buf, n);
  }
  // The socket is handed back so the caller keeps the connection open; closing it here would give
  // the feed a read error instead of a pending handshake.
  return s;
}

// A frame with mint, symbol and name only, so parse_launch yields an empty signature and the
// source "pumpportal:pump"; for example launch(kMintC, "LAST") gives name "LAST coin".
std::string launch(const std::string& mint, const std::string& symbol) {
  return nlohmann::json{
      {"mint", mint}, {"symbol", symbol}, {"name", symbol + " coin"}}
      .dump();
}

// The token run should deliver for launch(mint, symbol), in the field order ca, symbol, name.
tokens::Token token(const std::string& mint, const std::string& symbol) {
  return {mint, symbol, symbol + " coin"};
}

// ---------------------------------------------------------------------------
// Frames to launches.

TEST(ParseLaunch, BuildsTheLineAndTheToken) {
  struct Case {
    std::string frame;
    // An empty line means parse_launch must return none for the frame.
    std::optional<std::string> line;  // with timestamp 1700000000
  };
  // The first case shows the mapping: "mint" becomes "ca", the unknown "x" is dropped,
  // "pool":"bonk" becomes "pumpportal:bonk", and keys come out sorted. In the UTF-8 case "pool" is
  // the empty text, so the source is "pumpportal:" with nothing after it; only a pool that is not
  // a text falls back to "pump". The rejected frames cover wrong lengths, a leading space in the
  // mint, a numeric or missing mint, a JSON array or string, non-JSON text and the empty frame.
  const std::vector<Case> cases = {
      {R"({"mint":")" + kMintA +
           R"(","symbol":"JUP","name":"Jupiter","signature":"5sig","pool":"bonk","x":1})",
       R"({"ca":")" + kMintA +
           R"(","name":"Jupiter","signature":"5sig","source":"pumpportal:bonk","symbol":"JUP","timestamp":1700000000})"},
      // Only a symbol: the other texts are empty and the venue defaults.
      {R"({"mint":")" + kMintA + R"(","symbol":"JUP"})",
       R"({"ca":")" + kMintA +
           R"(","name":"","signature":"","source":"pumpportal:pump","symbol":"JUP","timestamp":1700000000})"},
      // Fields that are not texts count as missing.
      {R"({"mint":")" + kMintA +
           R"(","symbol":7,"name":null,"signature":{},"pool":3})",
       R"({"ca":")" + kMintA +
           R"(","name":"","signature":"","source":"pumpportal:pump","symbol":"","timestamp":1700000000})"},
      // Non-ASCII text is kept as UTF-8, quotes escaped.
      {R"({"mint":")" + kMintB +
           R"(","symbol":"\u00e9\"x","name":"Caf\u00e9","pool":""})",
       R"({"ca":")" + kMintB +
           "\",\"name\":\"Caf\xc3\xa9\",\"signature\":\"\",\"source\":"
           "\"pumpportal:\","
           "\"symbol\":\"\xc3\xa9\\\"x\",\"timestamp\":1700000000}"},
      {R"({"mint":")" + kMint31 + R"(","symbol":"S"})", std::nullopt},
      {R"({"mint":")" + kMint33Bytes + R"(","symbol":"S"})", std::nullopt},
      {R"({"mint":" )" + kMintA + R"("})", std::nullopt},
      {R"({"mint":42})", std::nullopt},
      {R"({"symbol":"S"})", std::nullopt},
      {R"([{"mint":")" + kMintA + R"("}])", std::nullopt},
      {R"(")" + kMintA + R"(")", std::nullopt},
      {"hello " + kMintA, std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto got = parse_launch(c.frame, 1700000000);
    ASSERT_EQ(got.has_value(), c.line.has_value());
    if (!got) continue;
    // The line is compared byte for byte, which pins down key order, escaping and the timestamp.
    EXPECT_EQ(got->line, *c.line);
    // Parsing the line back checks that the token and the log line carry the same ca, symbol and
    // name.
    auto line = nlohmann::json::parse(got->line);
    EXPECT_EQ(got->token.ca, line["ca"]);
    EXPECT_EQ(got->token.symbol, line["symbol"]);
    EXPECT_EQ(got->token.name, line["name"]);
  }
}

// ---------------------------------------------------------------------------
// Running against the stand-in feed.

// Collects status lines and back-off waits; the runtime is the last member so
// it stops (and frees the task) before anything the task reaches goes away.
class Harness {
 public:
  // After `max_sleeps` recorded waits the next wait never ends, which parks
  // the task until the runtime stops.
  explicit Harness(std::size_t max_sleeps = 100) : max_sleeps_(max_sleeps) {
    // The sender is copied into every task this harness starts; the receiver stays here for
    // next_token until drop_receiver closes the channel.
    auto [tx, rx] = runtime::unbounded<tokens::Token>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  // Ten seconds by default; status appends each line and wakes any thread in wait_lines.
  Options options(milliseconds silence = milliseconds(10'000)) {
    Options o;
    o.silence_limit = silence;
    o.status = [this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
      cv_.notify_all();
    };
    // Returns at once, so back-off costs no real time while its length, in whole seconds, is
    // recorded. Once more than max_sleeps waits are recorded the wait parks: Harness(0) parks on
    // the first wait, Harness(8) records nine waits and parks on the ninth.
    o.sleep = [this](seconds d) -> runtime::Task<void> {
      bool park = false;
      {
        std::lock_guard lk(mu_);
        sleeps_.push_back(static_cast<int>(d.count()));
        park = sleeps_.size() > max_sleeps_;
        cv_.notify_all();
      }
      if (park) {
        // Awaited through as_tuple so that the cancellation a stop delivers comes back as an error
        // code rather than an exception, and the hook's coroutine simply returns.
        asio::steady_timer forever(co_await asio::this_coro::executor,
                                   asio::steady_timer::time_point::max());
        co_await forever.async_wait(asio::as_tuple(asio::use_awaitable));
      }
    };
    return o;
  }

  // Starts the task; the returned future is ready when it ends.
  std::future<void> start(std::string url,
                          std::optional<std::filesystem::path> log, Options o) {
    // The future becomes ready when run returns; these tests never stop the task, so it ends only
    // with the receiver gone or with the runtime.
    return asio::co_spawn(
        rt_.executor(), run(std::move(url), std::move(log), tx_, std::move(o)),
        asio::use_future);
  }
  std::future<void> start(std::string url, Options o) {
    return start(std::move(url), std::nullopt, std::move(o));
  }

  // Goes through runtime::start_task so the test gets a handle whose stop is the terminal
  // cancellation run answers to.
  runtime::TaskHandle start_stoppable(std::string url, Options o) {
    auto task = run(std::move(url), std::nullopt, tx_, std::move(o));
    return runtime::start_task(rt_.executor(), std::move(task), "launch feed");
  }

  // Whether the task ended within the test's bound.
  bool join(runtime::TaskHandle& task) {
    // join is itself a coroutine, so it runs on the runtime while the test thread waits on its
    // future for at most kWait.
    auto joined = asio::co_spawn(rt_.executor(), task.join(), asio::use_future);
    return joined.wait_for(kWait) == std::future_status::ready;
  }

  // Resets the receiving end; run ends at its next launch, when the send finds no receiver.
  void drop_receiver() { rx_.reset(); }

  // Races recv against a timer with operator||: whichever finishes first cancels the other. Index
  // 0 means a token arrived; a timeout gives none. The test thread blocks on get until one of the
  // two happens.
  std::optional<tokens::Token> next_token(milliseconds timeout = kWait) {
    auto strand = asio::make_strand(rt_.executor());
    return asio::co_spawn(
               strand,
               [this,
                timeout]() -> runtime::Task<std::optional<tokens::Token>> {
                 asio::steady_timer timer(co_await asio::this_coro::executor,
                                          timeout);
                 auto r = co_await (
                     rx_.recv() ||
                     timer.async_wait(asio::as_tuple(asio::use_awaitable)));
                 if (r.index() == 0) co_return std::get<0>(std::move(r));
                 co_return std::nullopt;
               },
               asio::use_future)
        .get();
  }

  // A queued but unread token; used to show that no launch beyond the expected ones came through.
  bool token_waiting() { return rx_.size() > 0; }

  // Waits until `n` status lines (or back-off waits) were seen.
  bool wait_lines(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return lines_.size() >= n; });
  }
  bool wait_sleeps(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return sleeps_.size() >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::vector<int> sleeps() {
    std::lock_guard lk(mu_);
    return sleeps_;
  }

 private:
  std::size_t max_sleeps_;
  // Guards lines_ and sleeps_, which the hooks fill from runtime threads while the test thread
  // reads them.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<int> sleeps_;
  runtime::Sender<tokens::Token> tx_;
  runtime::Receiver<tokens::Token> rx_;
  // Two threads, so the task runs on a multi-threaded executor as it does in the program.
  runtime::Runtime rt_{2};
};

// A plain "ws" URL to the fake server; the host can be swapped to check how host names are
// treated.
std::string ws_url(const FeedServer& server,
                   const std::string& host = "127.0.0.1") {
  return "ws://" + host + ":" + std::to_string(server.port()) + "/api/data";
}

class TempDir {
 public:
  // The process id and a random number keep parallel test runs out of each other's folders.
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("korvanta-feed-" + std::to_string(::getpid()) + "-" +
             std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // An error code instead of an exception, since a destructor must not throw.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// getline drops the line feeds; a missing file gives an empty vector.
std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Whole seconds from the system clock, used to bracket the timestamps run writes.
std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(FeedRun, DeliversLaunchesSkipsJunkAndAppendsTheLog) {
  const std::string full = nlohmann::json{
      {"mint", kMintA},
      {"symbol", "JUP"},
      {"name", "Jupiter"},
      {"signature", "5sig"},
      {"pool", "bonk"}}.dump();
  // Only three frames are usable. The array and "hello there" are junk, the binary frame holds a
  // valid launch but is not read, the ping is not data, the next three have bad or missing mints,
  // and the "pool":7 frame yields empty texts with source "pumpportal:pump".
  FeedServer server(
      {{false,
        {
            FeedStep::text("[1,2,3]"),
            FeedStep::text("hello there"),
            FeedStep::binary(launch(kMintC, "BIN")),  // binary: not read
            FeedStep::ping(),
            FeedStep::text(launch(kMint31, "SHORT")),
            FeedStep::text(launch(kMint33Bytes, "LONG")),
            FeedStep::text(R"({"symbol":"NOMINT"})"),
            FeedStep::text(full),
            FeedStep::text(R"({"mint":")" + kMintB + R"(","pool":7})"),
            FeedStep::text(launch(kMintC, "LAST")),
        }}});
  TempDir dir;
  const auto log = dir.path() / "a" / "b" / "launches.jsonl";
  const auto before = unix_now();
  // Set before the start so it applies when the log is created; it is restored only after three
  // tokens, because the line is written before its token is sent. 0666 reduced by 027 gives the
  // 0640 checked below.
  const mode_t old_mask = ::umask(027);
  Harness h;
  auto done = h.start(ws_url(server), log, h.options());

  auto t1 = h.next_token();
  auto t2 = h.next_token();
  auto t3 = h.next_token();
  ::umask(old_mask);
  const auto after = unix_now();
  ASSERT_TRUE(t1 && t2 && t3);
  EXPECT_EQ(*t1, (tokens::Token{kMintA, "JUP", "Jupiter"}));
  EXPECT_EQ(*t2, (tokens::Token{kMintB, "", ""}));
  EXPECT_EQ(*t3, token(kMintC, "LAST"));
  // The binary frame came before LAST, so a token from it would already be queued here.
  EXPECT_FALSE(h.token_waiting());

  // One connection for everything: the junk did not disturb it.
  EXPECT_EQ(server.connections(), 1);
  // The server records the first frame of each connection; one entry, the subscribe message, means
  // exactly one subscription went out.
  EXPECT_THAT(server.first_frames(), ElementsAre(std::string(kSubscribe)));
  EXPECT_THAT(h.lines(), ElementsAre("launch feed: connected"));

  // The line is written before the token is sent, so the file is complete.
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> expected = {
      R"({"ca":")" + kMintA +
          R"(","name":"Jupiter","signature":"5sig","source":"pumpportal:bonk","symbol":"JUP","timestamp":)",
      R"({"ca":")" + kMintB +
          R"(","name":"","signature":"","source":"pumpportal:pump","symbol":"","timestamp":)",
      R"({"ca":")" + kMintC +
          R"(","name":"LAST coin","signature":"","source":"pumpportal:pump","symbol":"LAST","timestamp":)",
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    ASSERT_THAT(lines[i], StartsWith(expected[i]));
    // The exact timestamp is not known, so it is read back, checked to lie between before and
    // after, and then the whole line is compared with it.
    auto ts = nlohmann::json::parse(lines[i])["timestamp"].get<std::uint64_t>();
    EXPECT_GE(ts, before);
    EXPECT_LE(ts, after);
    EXPECT_EQ(lines[i], expected[i] + std::to_string(ts) + "}");
  }

  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // 0666 under the umask 027
  ASSERT_EQ(::stat(log.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777,
            0700u);  // folders the program makes are owner-only
}

TEST(FeedRun, AppendsToAnExistingLog) {
  FeedServer server({{false, {FeedStep::text(launch(kMintA, "A"))}}});
  TempDir dir;
  const auto log = dir.path() / "launches.jsonl";
  // A line the program did not write; it must survive because the log is appended to, not
  // truncated.
  std::ofstream(log) << "{\"old\":1}\n";
  Harness h;
  auto done = h.start(ws_url(server), log, h.options());
  ASSERT_TRUE(h.next_token());
  auto lines = read_lines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "{\"old\":1}");
  EXPECT_THAT(lines[1], StartsWith("{\"ca\":\"" + kMintA + "\""));
}

TEST(FeedRun, TokensArriveWithoutAUsableLog) {
  TempDir dir;
  // A regular file, so a folder below it can never be created.
  std::ofstream(dir.path() / "file") << "x";
  // None (feed-test), and a path whose folder cannot be made.
  const std::vector<std::optional<std::filesystem::path>> logs = {
      std::nullopt, dir.path() / "file" / "sub" / "launches.jsonl"};
  for (const auto& log : logs) {
    SCOPED_TRACE(log ? log->string() : "no log");
    FeedServer server({{false, {FeedStep::text(launch(kMintA, "A"))}}});
    Harness h;
    auto done = h.start(ws_url(server), log, h.options());
    auto t = h.next_token();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, token(kMintA, "A"));
    // Only the connect line reaches the status hook; the log failure is not reported through it,
    // and the token still arrives.
    EXPECT_THAT(h.lines(), ElementsAre("launch feed: connected"));
  }
}

TEST(FeedRun, EndsWhenALaunchArrivesAfterTheReceiverIsGone) {
  // The 200 ms pause leaves time to drop the receiver before B arrives; sending B then finds the
  // channel closed.
  FeedServer server({{false,
                      {FeedStep::text(launch(kMintA, "A")),
                       FeedStep::pause_for(milliseconds(200)),
                       FeedStep::text(launch(kMintB, "B"))}}});
  Harness h;
  auto done = h.start(ws_url(server), h.options());
  ASSERT_TRUE(h.next_token());
  h.drop_receiver();
  EXPECT_EQ(done.wait_for(kWait), std::future_status::ready);
  // No back-off was waited, so the task ended instead of reconnecting.
  EXPECT_TRUE(h.sleeps().empty());
}

// ---------------------------------------------------------------------------
// Reconnection and back-off.

TEST(FeedRun, SilentConnectionIsReplacedOnceTheLimitHasPassed) {
  // The first connection sends nothing; the second sends one launch.
  FeedServer server(
      {{false, {}}, {false, {FeedStep::text(launch(kMintA, "A"))}}});
  // The limit runs on a clock that only the test moves, so no slow turn of a
  // loaded machine can look like silence, and no silence needs waiting out.
  signal::ManualClock clock;
  Harness h;
  auto o = h.options(std::chrono::minutes(10));
  o.clock = &clock;
  auto task = h.start_stoppable(ws_url(server), o);
  ASSERT_TRUE(h.wait_lines(1));
  const auto end = std::chrono::steady_clock::now() + kWait;
  // Waits until the task has registered its silence wait on the clock; advancing earlier would
  // move time past a wait that does not exist yet.
  while (clock.sleepers() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(clock.sleepers(), 1u);
  EXPECT_EQ(server.connections(), 1);
  // Exactly the limit, so the silence wait fires and the task reconnects after the one-second
  // back-off.
  clock.advance(std::chrono::minutes(10));
  auto t = h.next_token();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, token(kMintA, "A"));
  EXPECT_THAT(h.lines(),
              ElementsAre("launch feed: connected",
                          "launch feed: silent for 120 s, reconnecting",
                          "launch feed: connected"));
  // A single wait of 1 s: the first attempt had subscribed, so the back-off started over.
  EXPECT_THAT(h.sleeps(), ElementsAre(1));
  EXPECT_EQ(server.connections(), 2);
  // The second connection's limit still waits on the clock; the stop ends
  // that wait while the runtime is there to hear it.
  task.stop();
  ASSERT_TRUE(h.join(task));
}

TEST(FeedRun, EveryKindOfFrameRestartsTheSilenceLimit) {
  // A 5 s limit and eight 700 ms gaps between the frames: the limit fires
  // unless every frame, whatever its kind, restarted it. Each gap is far
  // below the limit so that a slow turn on a loaded machine does not look
  // like silence.
  const auto gap = FeedStep::pause_for(milliseconds(700));
  // The second script is used only if the first connection is dropped, so one connection shows
  // that no reconnect happened. The eight gaps add up to 5.6 s, more than the 5 s limit, so a
  // limit counted from the connection alone would fire before the launch.
  FeedServer server(
      {{false,
        {gap, FeedStep::binary("x"), gap, FeedStep::text("junk"), gap,
         FeedStep::ping(), gap, FeedStep::ping(), gap, FeedStep::binary("y"),
         gap, FeedStep::text("{}"), gap, FeedStep::ping(), gap,
         FeedStep::text(launch(kMintA, "A"))}},
       {false, {}}});
  Harness h;
  auto done = h.start(ws_url(server), h.options(milliseconds(5000)));
  auto t = h.next_token();
  ASSERT_TRUE(t);
  EXPECT_THAT(h.lines(), ElementsAre("launch feed: connected"));
  EXPECT_EQ(server.connections(), 1);
}

TEST(FeedRun, FailedAttemptsBackOffUpToAMinute) {
  // A port that nobody listens on.
  std::uint16_t port = 0;
  {
    // Binding port zero picks a free port; the acceptor closes at the end of the block, so
    // connections to the port are refused.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    port = a.local_endpoint().port();
  }
  // Eight waits return and the ninth parks, which leaves exactly nine waits and nine status lines
  // to compare.
  Harness h(8);
  auto done = h.start("ws://127.0.0.1:" + std::to_string(port) + "/api/data",
                      h.options());
  ASSERT_TRUE(h.wait_sleeps(9));
  // Doubling from 1 s: 32 doubles to 64, which the cap turns into 60, and it stays there.
  EXPECT_THAT(h.sleeps(), ElementsAre(1, 2, 4, 8, 16, 32, 60, 60, 60));
  auto lines = h.lines();
  ASSERT_EQ(lines.size(), 9u);
  for (const auto& line : lines) {
    EXPECT_EQ(line, "launch feed: cannot connect: 127.0.0.1:" +
                        std::to_string(port) + ": Connection refused");
  }
}

TEST(FeedRun, BackOffStartsAgainAfterEverySubscription) {
  // Two failed handshakes, then a connection ended by a close frame, one cut at the TCP level, and
  // a last one that stays open.
  FeedServer server({
      {true, {}},  // handshake fails
      {true, {}},  // again
      {false,
       {FeedStep::text(launch(kMintA, "A")),
        FeedStep::close()}},  // close frame
      {false,
       {FeedStep::text(launch(kMintB, "B")), FeedStep::drop()}},  // TCP cut
      {false, {FeedStep::text(launch(kMintC, "C"))}},
  });
  Harness h;
  auto done = h.start(ws_url(server), h.options());
  std::vector<std::string> got;
  for (int i = 0; i < 3; ++i) {
    auto t = h.next_token();
    ASSERT_TRUE(t);
    got.push_back(t->symbol);
  }
  EXPECT_THAT(got, ElementsAre("A", "B", "C"));
  // 1 and 2 for the two failed handshakes; each later wait is 1 because a subscription went out
  // just before it.
  EXPECT_THAT(h.sleeps(), ElementsAre(1, 2, 1, 1));
  auto lines = h.lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_THAT(lines[0], StartsWith("launch feed: cannot connect: "));
  EXPECT_THAT(lines[1], StartsWith("launch feed: cannot connect: "));
  // Closed and cut connections end without a line of their own.
  EXPECT_EQ(lines[2], "launch feed: connected");
  EXPECT_EQ(lines[3], "launch feed: connected");
  EXPECT_EQ(lines[4], "launch feed: connected");
  // Three entries, one per connection that subscribed; the failed handshakes sent nothing.
  EXPECT_EQ(server.first_frames().size(), 3u);
}

TEST(FeedRun, StopEndsTheTaskQuietlyWhereverItWaits) {
  // A listener that never accepts: TCP connects, the WebSocket handshake
  // waits for an answer.
  asio::io_context io;
  // Its listen backlog completes the TCP connect even before any accept, so the feed proceeds to
  // send its upgrade request.
  asio::ip::tcp::acceptor mute(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string mute_url =
      "ws://127.0.0.1:" + std::to_string(mute.local_endpoint().port()) +
      "/api/data";
  // Bound and then released, so connecting is refused and the task ends up in its back-off.
  std::uint16_t closed_port = 0;
  {
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed_port = a.local_endpoint().port();
  }
  // One connection that sends nothing: the task sits in its read.
  FeedServer silent(std::vector<FeedScript>{{false, {}}});

  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> lines;  // before the stop, and still after it
    bool backoff = false;
  };
  const std::vector<Case> cases = {
      {"in the handshake", mute_url, {}},
      {"connected and silent", ws_url(silent), {"launch feed: connected"}},
      {"waiting out the back-off",
       "ws://127.0.0.1:" + std::to_string(closed_port) + "/api/data",
       {"launch feed: cannot connect: 127.0.0.1:" +
        std::to_string(closed_port) + ": Connection refused"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first back-off wait parks, so in the refused case the task is held exactly in the
    // back-off.
    Harness h(0);  // the first back-off wait never ends
    // Far beyond the test's bound: only the stop can end these waits.
    auto task = h.start_stoppable(c.url, h.options(milliseconds(600'000)));
    std::optional<asio::ip::tcp::socket> held;
    if (c.url == mute_url) {
      held = take_upgrade_request(io, mute);
      ASSERT_TRUE(held);
    } else {
      ASSERT_TRUE(h.wait_lines(c.lines.size()));
    }
    if (c.backoff) {
      ASSERT_TRUE(h.wait_sleeps(1));
    }
    ::testing::internal::CaptureStderr();
    task.stop();
    ASSERT_TRUE(h.join(task));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The lines are the same as before the stop: the cancelled step added none.
    EXPECT_EQ(h.lines(), c.lines);
  }
}

TEST(FeedRun, RejectsUnsupportedUrls) {
  // Neither URL is a "ws" or "wss" URL; both count as a failed connect and lead to a back-off wait
  // instead of ending the task.
  for (std::string url : {"http://127.0.0.1:1/api/data", "not a url"}) {
    SCOPED_TRACE(url);
    Harness h(0);
    auto done = h.start(url, h.options());
    ASSERT_TRUE(h.wait_sleeps(1));
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("launch feed: cannot connect: "));
  }
}

// ---------------------------------------------------------------------------
// TLS.

// Trusts only `ca_pem` for the lifetime of the object, through the variable
// OpenSSL reads for its default roots.
class TrustOnly {
 public:
  // Writes the PEM to roots.pem in the test folder and keeps any earlier SSL_CERT_FILE to put back
  // later. The variable is process-wide, so it also holds on the runtime's threads.
  TrustOnly(const TempDir& dir, const std::string& ca_pem) {
    auto file = dir.path() / "roots.pem";
    std::ofstream(file) << ca_pem;
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
  }
  // Restores the earlier value, or removes the variable when there was none.
  ~TrustOnly() {
    if (old_) {
      ::setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      ::unsetenv("SSL_CERT_FILE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(FeedRun, TlsWithATrustedCertificate) {
  // A certificate authority and a server identity for the name "localhost".
  auto pki = fakes::make_test_pki("localhost");
  TempDir dir;
  TrustOnly trust(dir, pki.ca_cert_pem);
  FeedServer server({{false, {FeedStep::text(launch(kMintA, "A"))}}},
                    pki.server);
  Harness h;
  auto done =
      h.start("wss://localhost:" + std::to_string(server.port()) + "/api/data",
              h.options());
  auto t = h.next_token();
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, token(kMintA, "A"));
  EXPECT_THAT(h.lines(), ElementsAre("launch feed: connected"));
  // The server records the SNI name of each TLS handshake; "localhost" shows the URL's host name
  // went out.
  EXPECT_THAT(server.server_names(), ElementsAre("localhost"));
  EXPECT_THAT(server.first_frames(), ElementsAre(std::string(kSubscribe)));
}

TEST(FeedRun, TlsRefusesUntrustedOrMismatchedCertificates) {
  auto trusted = fakes::make_test_pki("localhost");
  // A second, separately made authority for the same name, so the only fault is the chain.
  auto stranger = fakes::make_test_pki("localhost");
  TempDir dir;
  TrustOnly trust(dir, trusted.ca_cert_pem);
  struct Case {
    const char* what;
    fakes::TlsIdentity identity;
    std::string host;
  };
  const std::vector<Case> cases = {
      {"signed by an unknown authority", stranger.server, "localhost"},
      {"issued for another name", trusted.server, "127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FeedServer server({{false, {FeedStep::text(launch(kMintA, "A"))}}},
                      c.identity);
    Harness h(0);
    auto done = h.start(
        "wss://" + c.host + ":" + std::to_string(server.port()) + "/api/data",
        h.options());
    ASSERT_TRUE(h.wait_sleeps(1));
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("launch feed: cannot connect: "));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("certificate verify failed"));
    // No subscribe frame reached the server: verification failed before the WebSocket handshake.
    EXPECT_TRUE(server.first_frames().empty());
    EXPECT_FALSE(h.token_waiting());
  }
}

}  // namespace
}  // namespace korvanta::feed
