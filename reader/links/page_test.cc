#include "reader/links/page.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "tests/fakes/web/web_server.h"

namespace korvanta::links {
namespace {

namespace ip = boost::asio::ip;
using fakes::WebPage;

// Base58 runs of 44 and 43 letters.
const std::string kA = "So11111111111111111111111111111111111111112a";
const std::string kB = "7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAs";

WebPage html(std::string body) {
  return WebPage{
      200, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(body)};
}
WebPage redirect(std::string to) {
  return WebPage{302, {{"Location", std::move(to)}}, ""};
}

class LinkPageTest : public ::testing::Test {
 protected:
  LinkPageTest() {
    // The stand-in listens on loopback, so loopback is let through here only;
    // every other private range stays refused, and names resolve from a table.
    guard_.refused = [](const ip::address& a) {
      return !a.is_loopback() && private_ip(a);
    };
    guard_.resolve =
        [](std::string host,
           std::uint16_t) -> runtime::Task<Result<std::vector<ip::address>>> {
      if (host == "inside.test")
        co_return std::vector<ip::address>{ip::make_address("192.168.1.10")};
      // Known only to this resolver: the client reaches the stand-in
      // through this name only with the addresses the guard pinned.
      if (host == "page.test")
        co_return std::vector<ip::address>{ip::make_address("127.0.0.1")};
      co_return fail("no such host");
    };
  }

  Result<std::string> fetch(const std::string& path) {
    return rt_.block_on(fetch_page(client_, guard_, server_.url() + path));
  }

  runtime::Runtime rt_{2};
  net::Client client_ = net::http(page_settings());
  Guard guard_;
  fakes::WebServer server_;
};

TEST_F(LinkPageTest, RunsOfThePageTextOnly) {
  std::string body = "<html><p title=\"" + kB + "\">" + kA + "</p>";
  for (int i = 0; i < 10; ++i) body += "<b>" + kA + "</b> ";
  body += kB + "x";                              // 44 letters again, a new run
  body += " 1" + kA;                             // 45 letters: not a candidate
  body += " " + kA.substr(0, 31) + " \xff\xfe";  // too short; invalid UTF-8
  server_.set("/p", html(body));
  auto got = fetch("/p");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kA + "\n" + kB + "x");
}

TEST_F(LinkPageTest, FiftyRunsAtMost) {
  std::string body;
  std::vector<std::string> runs;
  for (int i = 0; i < 60; ++i) {
    std::string run(40, 'a');
    run.replace(
        0, 2,
        std::string(1, "123456789"[i % 9]) + std::string(1, "ABCDEFGH"[i / 9]));
    runs.push_back(run);
    body += run + " ";
  }
  server_.set("/many", html(body));
  auto got = fetch("/many");
  ASSERT_TRUE(got) << got.error().message();
  std::string want;
  for (int i = 0; i < 50; ++i)
    want += (i ? "\n" : "") + runs[static_cast<std::size_t>(i)];
  EXPECT_EQ(*got, want);
}

TEST_F(LinkPageTest, FirstMebibyteOnly) {
  std::string body(3 * kPageCap, ' ');
  body.replace(100, kB.size(), kB);
  body.replace(kPageCap + 100, kA.size(), kA);
  server_.set("/big", html(body));
  auto got = fetch("/big");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, kB);
  // A run cut by the cap is cut too.
  std::string edge(kPageCap - 20, ' ');
  edge += kA;
  server_.set("/edge", html(edge));
  got = fetch("/edge");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "");
}

TEST_F(LinkPageTest, ContentTypes) {
  server_.set("/bin",
              WebPage{200, {{"Content-Type", "Application/Octet-Stream"}}, kA});
  server_.set("/none", WebPage{200, {}, kA});
  server_.set("/json",
              WebPage{200, {{"Content-Type", "application/json"}}, kA});
  server_.set("/404", WebPage{404, {{"Content-Type", "text/html"}}, kA});
  EXPECT_EQ(fetch("/bin"), fail("not a page (application/octet-stream)"));
  EXPECT_EQ(fetch("/none"), kA);
  EXPECT_EQ(fetch("/json"), kA);
  EXPECT_EQ(fetch("/404"), fail("http 404"));
}

TEST_F(LinkPageTest, RedirectsByHand) {
  // r5 -> r4 -> ... -> r1 -> page: five redirects reach the page.
  server_.set("/page", html(kA));
  server_.set("/r1", redirect("/page"));
  for (int i = 2; i <= 6; ++i)
    server_.set("/r" + std::to_string(i),
                redirect("r" + std::to_string(i - 1)));
  EXPECT_EQ(fetch("/r5"), kA);
  EXPECT_EQ(fetch("/r6"), fail("too many redirects"));
  server_.set("/nowhere", WebPage{301, {}, ""});
  EXPECT_EQ(fetch("/nowhere"), fail("redirect without location"));
  // Into private addresses: refused at the next hop's guard, never requested.
  server_.set("/to-private", redirect("http://10.0.0.1:8080/x"));
  server_.set("/to-name", redirect("http://inside.test/x"));
  server_.set(
      "/to-localhost",
      redirect("http://localhost:" + std::to_string(server_.port()) + "/page"));
  const std::size_t before = server_.targets().size();
  EXPECT_EQ(fetch("/to-private"), fail("host refused"));
  EXPECT_EQ(fetch("/to-name"), fail("host refused"));
  EXPECT_EQ(fetch("/to-localhost"), fail("host refused"));
  EXPECT_EQ(server_.targets().size(), before + 3);
}

TEST_F(LinkPageTest, NamesAreFetchedAtThePinnedAddresses) {
  server_.set("/page", html(kA));
  const std::string named =
      "http://page.test:" + std::to_string(server_.port());
  server_.set("/hop", redirect(named + "/page"));
  EXPECT_EQ(rt_.block_on(fetch_page(client_, guard_, named + "/page")), kA);
  // A redirect to the name, and a scan on another pool, give the same.
  auto pool = std::make_shared<boost::asio::thread_pool>(1);
  EXPECT_EQ(
      rt_.block_on(fetch_page(client_, guard_, server_.url() + "/hop", pool)),
      kA);
  EXPECT_EQ(server_.targets(),
            (std::vector<std::string>{"/page", "/hop", "/page"}));
}

TEST_F(LinkPageTest, DefaultGuardRefusesTheStandIn) {
  server_.set("/page", html(kA));
  auto got =
      rt_.block_on(fetch_page(client_, Guard{}, server_.url() + "/page"));
  EXPECT_EQ(got, fail("host refused"));
  EXPECT_TRUE(server_.targets().empty());
}

TEST_F(LinkPageTest, EnvironmentProxyIsNotUsed) {
  server_.set("/page", html(kA));
  // A proxy that does not exist: a request through it would fail.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("NO_PROXY", "", 1);
  auto got = fetch("/page");
  ::unsetenv("http_proxy");
  ::unsetenv("NO_PROXY");
  EXPECT_EQ(got, kA);
}

// A page that takes the connection and never answers is given up after the
// page client's 4 s, not the shared client's 20 s or never.
TEST_F(LinkPageTest, APageThatNeverAnswersIsGivenUpAfterFourSeconds) {
  using namespace std::chrono_literals;
  // Listening but never accepting: the kernel completes the connection and
  // takes the request, and nothing ever answers it.
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(silent, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string url =
      "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/page";

  const auto start = std::chrono::steady_clock::now();
  auto got = boost::asio::co_spawn(
      rt_.executor(), read_page(client_, guard_, url), boost::asio::use_future);
  ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
  const auto took = std::chrono::steady_clock::now() - start;
  const PageRead read = got.get();
  EXPECT_FALSE(read.runs);
  // The host that did not answer is named, for its site to count as stalled.
  EXPECT_EQ(read.silent_host, "127.0.0.1");
  EXPECT_GE(took, 4s - 50ms);
  EXPECT_LT(took, 10s);
  ::close(silent);
}

// Which host did not answer: after redirects, the one that gave no answer,
// not the one that redirected; a host that answered anything, or that was
// never asked, is not named.
TEST_F(LinkPageTest, AHostThatGaveNoAnswerIsNamedAfterRedirects) {
  const std::string port = std::to_string(server_.port());
  // Nothing listens on 127.0.0.2 at the stand-in's port: refused.
  server_.set("/short", redirect("http://127.0.0.2:" + port + "/gone"));
  server_.set("/bye", WebPage{200, {}, "", false, {}, /*hang_up=*/true});
  server_.set("/to-bye", redirect("/bye"));
  server_.set("/to-private", redirect("http://10.0.0.1:8080/x"));
  server_.set("/page", html(kA));
  const auto read = [&](const std::string& url) {
    return rt_.block_on(read_page(client_, guard_, url));
  };
  const PageRead refused = read(server_.url() + "/short");
  EXPECT_FALSE(refused.runs);
  EXPECT_EQ(refused.silent_host, "127.0.0.2");
  const PageRead direct = read("http://127.0.0.2:" + port + "/x");
  EXPECT_EQ(direct.silent_host, "127.0.0.2");
  // Closed without a word, after a redirect on the same host.
  const PageRead hung_up = read(server_.url() + "/to-bye");
  EXPECT_FALSE(hung_up.runs);
  EXPECT_EQ(hung_up.silent_host, "127.0.0.1");
  // Answers, refusals by the guard and errors of the page are not silence.
  for (const std::string& url :
       {server_.url() + "/page", server_.url() + "/missing",
        server_.url() + "/to-private", std::string("http://inside.test/"),
        std::string("not a url")}) {
    EXPECT_EQ(read(url).silent_host, std::nullopt) << url;
  }
  EXPECT_EQ(read(server_.url() + "/page").runs, kA);
}

}  // namespace
}  // namespace korvanta::links
