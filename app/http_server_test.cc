#include "app/http_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app_testing.h"

namespace korvanta::app {
namespace {

TEST(HttpServer, ContentLength) {
  struct Case {
    const char* head;
    std::size_t want;
  } cases[] = {
      {"post / http/1.1\r\ncontent-length: 12", 12},
      {"post / http/1.1\r\ncontent-length:+7 ", 7},
      {"post / http/1.1\r\ncontent-length: x\r\ncontent-length: 3", 3},
      {"post / http/1.1\r\ncontent-length: -3", 0},
      {"post / http/1.1\r\nx-content-length: 5", 0},
      {"post / http/1.1\r\nhost: a", 0},
      {"content-length: 9", 0},  // the request line is not a header
  };
  for (const auto& c : cases)
    EXPECT_EQ(content_length(c.head), c.want) << c.head;
}

TEST(HttpServer, RequestLine) {
  auto l = request_line("GET /api/state?x=1 HTTP/1.1\r\nHost: a");
  EXPECT_EQ(l.method, "GET");
  EXPECT_EQ(l.path, "/api/state?x=1");
  l = request_line("GET /only");
  EXPECT_EQ(l.method, "GET");
  EXPECT_EQ(l.path, "/");
  l = request_line("BREW");
  EXPECT_EQ(l.method, "BREW");
  EXPECT_EQ(l.path, "/");
}

TEST(HttpServer, OnlyThisMachinesOwnPagesAndScripts) {
  const std::string line = "post /api/pair http/1.1\r\n";
  struct Case {
    std::string headers;
    bool allowed;
  } cases[] = {
      {"host: 127.0.0.1:8123", true},
      {"host: localhost:8123", true},
      {"host: localhost:8123\r\norigin: "
       "http://localhost:8123\r\nsec-fetch-site: same-origin",
       true},
      {"host: 127.0.0.1:8123\r\norigin: http://127.0.0.1:8123", true},
      {"host: 127.0.0.1:8123\r\nsec-fetch-site: none", true},
      {"", false},
      {"host: 127.0.0.1", false},
      {"host: 127.0.0.1:8124", false},
      {"host: evil.example:8123", false},  // a rebound name
      {"host: 127.0.0.1:8123\r\norigin: http://evil.example", false},
      {"host: 127.0.0.1:8123\r\norigin: null", false},
      {"host: 127.0.0.1:8123\r\norigin: http://localhost:8124", false},
      {"host: 127.0.0.1:8123\r\nsec-fetch-site: cross-site", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request_allowed(line + c.headers, 8123), c.allowed) << c.headers;
  }
}

TEST(HttpServer, ResponseSaysOkForEveryStatus) {
  EXPECT_EQ(response_bytes(err_json(404, "not found")),
            "HTTP/1.1 404 OK\r\nContent-Type: "
            "application/json\r\nContent-Length: 21\r\n"
            "Cache-Control: no-store\r\nConnection: "
            "close\r\n\r\n{\"error\":\"not found\"}");
}

TEST(HttpServer, PortText) {
  EXPECT_EQ(parse_port("8123"), 8123);
  EXPECT_EQ(parse_port("+8123"), 8123);
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  for (const char* bad :
       {"", "+", "-1", "65536", " 8123", "8123 ", "80a", "++80"}) {
    EXPECT_EQ(parse_port(bad), std::nullopt) << bad;
  }
}

// A blocking client connection to 127.0.0.1:`port`; reads give up after
// 10 s, a bound far above the server's own time limits in these tests.
class Client {
 public:
  explicit Client(std::uint16_t port, int read_bound_s = 10)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fd_ < 0) return;
    timeval tv{read_bound_s, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes (or the read bound passes).
  std::string answer() {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd_, buf, sizeof buf, 0)) > 0;)
      out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fd_;
};

// The server on a free port with short limits. No request in these tests
// reaches the router, so there is no App behind it.
class HttpServe : public ::testing::Test {
 protected:
  HttpServe() {
    auto acceptor = listen_http(rt_.executor(), 0, 1);
    EXPECT_TRUE(acceptor) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    HttpLimits limits;
    limits.head_timeout = std::chrono::milliseconds(300);
    limits.body_timeout = std::chrono::milliseconds(300);
    limits.max_body = 1024;
    limits.accept_backoff = std::chrono::milliseconds(10);
    runtime::spawn(rt_.executor(),
                   serve_http(nullptr, std::move(*acceptor), port_, limits),
                   "test http");
  }
  std::string host() const {
    return "Host: 127.0.0.1:" + std::to_string(port_);
  }

  runtime::Runtime rt_{2};
  std::uint16_t port_ = 0;
};

// These answers reach a person only in a browser tab, so each says what
// went wrong in a sentence rather than as a status word.
TEST_F(HttpServe, StalledOversizedOrForeignRequestsAreAnsweredNotWaitedFor) {
  const std::string late =
      R"({"error":"The request did not arrive in full in time. Send it )"
      R"(again."})";
  const std::string large =
      R"({"error":"The request is too large: this port takes at most 1024 )"
      R"(bytes."})";
  const std::string foreign =
      R"({"error":"Refused: this port answers only its own page. Open )"
      "http://127.0.0.1:" +
      std::to_string(port_) + R"(/ in the browser."})";
  struct Case {
    std::string sent;
    std::string status;
    std::string body;
  } cases[] = {
      // A head that never ends.
      {"POST /api/pair HTTP/1.1\r\n" + host() + "\r\n", "HTTP/1.1 408 ", late},
      // A body shorter than announced.
      {"POST /api/pair HTTP/1.1\r\n" + host() +
           "\r\nContent-Length: 10\r\n\r\nabc",
       "HTTP/1.1 408 ", late},
      // A body over the limit: refused before a byte of it is read.
      {"POST /api/pair HTTP/1.1\r\n" + host() +
           "\r\nContent-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413 ", large},
      {"POST /api/pair HTTP/1.1\r\n" + host() +
           "\r\nContent-Length: 1025\r\n\r\n",
       "HTTP/1.1 413 ", large},
      // Another host name, or a page of another site.
      {"GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n", "HTTP/1.1 403 ", foreign},
      {"GET / HTTP/1.1\r\n" + host() +
           "\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403 ", foreign},
  };
  for (const Case& c : cases) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.send(c.sent);
    const std::string answer = client.answer();
    EXPECT_TRUE(answer.starts_with(c.status)) << c.sent;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
}

// GCC names the sanitizer build with a macro, clang with a feature test.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVANTA_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define KORVANTA_TEST_ASAN 1
#endif

TEST_F(HttpServe, KeepsListeningAfterRunningOutOfDescriptors) {
#if defined(KORVANTA_TEST_ASAN)
  // The sanitizers' own checks (the vptr check of a member access on the
  // server's thread) need descriptors of their own and report a false error
  // once none is left; the release build runs this test.
  GTEST_SKIP() << "needs a build without sanitizers";
#endif
  namespace fs = std::filesystem;
  // Standard error goes to a file for a while: the server's note of the
  // failed accept is the sign that it has happened.
  const fs::path err = fs::temp_directory_path() /
                       ("korvanta-http-emfile-" + std::to_string(::getpid()));
  std::fflush(stderr);
  const int saved_err = ::dup(2);
  const int err_fd = ::open(err.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(err_fd, 0);
  ::dup2(err_fd, 2);
  // Read through a descriptor opened now: later there is none to spare.
  auto noted = [err_fd] {
    char buf[4096];
    const ssize_t n = ::pread(err_fd, buf, sizeof buf, 0);
    return n > 0 && std::string_view(buf, static_cast<std::size_t>(n))
                            .find("accept failed") != std::string_view::npos;
  };

  // Every descriptor but one in use: the client takes the last one, so the
  // server's accept fails with EMFILE. Nothing in that stretch may need a
  // descriptor, the sanitizers' checks of a member access included, so the
  // port is copied first.
  const std::uint16_t port = port_;
  rlimit saved_limit{};
  ::getrlimit(RLIMIT_NOFILE, &saved_limit);
  rlimit low = saved_limit;
  low.rlim_cur = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    low.rlim_cur = std::max<rlim_t>(
        low.rlim_cur, std::stoul(entry.path().filename().string()) + 1);
  }
  low.rlim_cur += 32;
  const bool lowered = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  std::vector<int> filler;
  for (int fd; lowered && (fd = ::dup(0)) >= 0;) filler.push_back(fd);
  if (!filler.empty()) {
    ::close(filler.back());
    filler.pop_back();
  }

  Client waiting(port);
  const bool connected = waiting.connected();
  bool said = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       connected && !said && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
    said = noted();
  }

  for (int fd : filler) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved_limit);
  std::fflush(stderr);
  ::dup2(saved_err, 2);
  ::close(saved_err);
  ::close(err_fd);
  fs::remove(err);
  ASSERT_TRUE(lowered);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(said);

  // The waiting connection is served once descriptors are free again, and
  // so is a new one.
  const std::string refused = "GET / HTTP/1.1\r\nHost: elsewhere\r\n\r\n";
  waiting.send(refused);
  EXPECT_TRUE(waiting.answer().starts_with("HTTP/1.1 403 "));
  Client next(port_);
  ASSERT_TRUE(next.connected());
  next.send(refused);
  EXPECT_TRUE(next.answer().starts_with("HTTP/1.1 403 "));
}

// The local port as start-up serves it: with the limits it ships with and
// the router behind it.
class HttpServeShipped : public ::testing::Test {
 protected:
  HttpServeShipped() {
    auto acceptor = listen_http(rt_.executor(), 0, 1);
    EXPECT_TRUE(acceptor) << acceptor.error().message();
    port_ = acceptor->local_endpoint().port();
    runtime::spawn(rt_.executor(),
                   serve_http(app_, std::move(*acceptor), port_), "test http");
  }
  std::string host() const {
    return "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  }

  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<App> app_ = testing::make_app(rt_, dir_.path());
  std::uint16_t port_ = 0;
};

TEST_F(HttpServeShipped, TakesBodiesAndHeadsOfUpTo64KiB) {
  constexpr std::size_t kCap = 64 * 1024;
  // An unknown path: what reaches the router is answered 404.
  const struct {
    std::size_t body;
    const char* status;
  } bodies[] = {{kCap, "HTTP/1.1 404 "}, {kCap + 1, "HTTP/1.1 413 "}};
  for (const auto& c : bodies) {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    std::string request = "POST /api/none HTTP/1.1\r\n" + host() +
                          "Content-Length: " + std::to_string(c.body) +
                          "\r\n\r\n";
    // The refused body is not even sent: the answer comes before it.
    if (c.body <= kCap) request += std::string(c.body, 'x');
    client.send(request);
    EXPECT_TRUE(client.answer().starts_with(c.status)) << c.body;
  }
  // A head of that size is far above any browser's: one past it is dropped
  // unanswered, one well within it is served.
  const auto head_of = [this](std::size_t size) {
    std::string head = "GET /api/none HTTP/1.1\r\n" + host() + "X-Pad: ";
    head += std::string(size - head.size(), 'p');
    return head + "\r\n\r\n";
  };
  {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.send(head_of(60 * 1024));
    EXPECT_TRUE(client.answer().starts_with("HTTP/1.1 404 "));
  }
  {
    Client client(port_);
    ASSERT_TRUE(client.connected());
    client.send(head_of(kCap + 1));
    EXPECT_EQ(client.answer(), "");
  }
}

TEST_F(HttpServeShipped, StalledRequestsAreAnsweredAfterTenSeconds) {
  using namespace std::chrono_literals;
  // Both at once: a head that never ends and a body that never ends.
  Client head(port_, 30);
  Client body(port_, 30);
  ASSERT_TRUE(head.connected() && body.connected());
  const auto start = std::chrono::steady_clock::now();
  head.send("POST /api/none HTTP/1.1\r\n" + host());
  body.send("POST /api/none HTTP/1.1\r\n" + host() +
            "Content-Length: 10\r\n\r\nabc");
  for (Client* c : {&head, &body}) {
    EXPECT_TRUE(c->answer().starts_with("HTTP/1.1 408 "));
    const auto after = std::chrono::steady_clock::now() - start;
    EXPECT_GE(after, 10s);
    EXPECT_LT(after, 25s);
  }
}

TEST(HttpListen, APortThatIsTakenIsAnErrorNamingIt) {
  runtime::Runtime rt(1);
  auto first = listen_http(rt.executor(), 0, 1);
  ASSERT_TRUE(first) << first.error().message();
  const std::uint16_t port = first->local_endpoint().port();
  auto second =
      listen_http(rt.executor(), port, 2, std::chrono::milliseconds(1));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message().rfind(
                "cannot listen on 127.0.0.1:" + std::to_string(port) + ": ", 0),
            0u)
      << second.error().message();
}

}  // namespace
}  // namespace korvanta::app
