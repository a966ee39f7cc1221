#include "service/net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <optional>
#include <thread>

#include "service/testing_internal.h"
#include "tests/fakes/feed/test_pki.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::net {
namespace {

using fakes::FakeService;
using fakes::Reply;
using korvanta::testing::ScopedEnv;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class NetTest : public ::testing::Test {
 protected:
  Result<Response> send(Request req) {
    return rt_.block_on(client_.send(std::move(req)));
  }

  runtime::Runtime rt_{2};
  Client client_ = http();
  FakeService service_;
};

TEST_F(NetTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  service_.script(
      "PUT /device/chats",
      {Reply{202, "hello", {{"Retry-After", "7"}, {"X-Thing", " a b "}}, {}}});
  Request req;
  req.method = "PUT";
  req.url = service_.url() + "/device/chats";
  req.bearer("k1").json({{"chats", nlohmann::json::array()}});
  auto res = send(std::move(req));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 202u);
  EXPECT_EQ(res->body, "hello");
  ASSERT_NE(find_header(res->headers, "retry-after"), nullptr);
  EXPECT_EQ(*find_header(res->headers, "RETRY-AFTER"), "7");
  EXPECT_EQ(*find_header(res->headers, "x-thing"), "a b");
  EXPECT_EQ(find_header(res->headers, "missing"), nullptr);

  auto got = service_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "PUT");
  EXPECT_EQ(got[0].authorization, "Bearer k1");
  EXPECT_EQ(got[0].body, R"({"chats":[]})");
}

TEST_F(NetTest, ClosedPortGivesSendErrorWithCurlReasonAsCause) {
  Request req;
  req.url =
      "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/signals";
  auto res = send(std::move(req));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("error sending request"));
  ASSERT_EQ(res.error().causes().size(), 1u);
  EXPECT_THAT(chain_text(res.error()), HasSubstr("onnect"));
}

TEST_F(NetTest, RequestTimeOutOverridesTheClientDefault) {
  service_.script("GET /slow",
                  {Reply{200, "late", {}, std::chrono::seconds(60)}});
  Request req;
  req.url = service_.url() + "/slow";
  req.timeout = std::chrono::milliseconds(100);
  auto start = std::chrono::steady_clock::now();
  auto res = send(std::move(req));
  ASSERT_FALSE(res);
  // Its own time-out ended it, not the answer a minute later.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  EXPECT_THAT(res.error().message(), StartsWith("error sending request"));
  EXPECT_THAT(chain_text(res.error()), HasSubstr("timed out"));
}

TEST_F(NetTest, BodyLargerThanTheCapFails) {
  service_.script("GET /big", {Reply{200, std::string(10000, 'x'), {}, {}}});
  Request req;
  req.url = service_.url() + "/big";
  req.max_body = 100;
  auto res = send(std::move(req));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("error reading response body"));
}

TEST_F(NetTest, RedirectsAreNotFollowedUnlessAsked) {
  service_.script("GET /moved",
                  {Reply{302, "", {{"Location", "/target"}}, {}},
                   Reply{302, "", {{"Location", "/target"}}, {}}});
  service_.script("GET /target", {Reply{200, "there", {}, {}}});
  Request req;
  req.url = service_.url() + "/moved";
  auto res = send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302u);

  req.follow_redirects = true;
  res = send(req);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "there");
}

TEST_F(NetTest, PinnedResolutionSendsToTheGivenAddress) {
  Request req;
  req.url =
      "http://pinned.invalid:" + std::to_string(service_.port()) + "/signals";
  req.method = "POST";
  req.resolve = {"pinned.invalid:" + std::to_string(service_.port()) +
                 ":127.0.0.1"};
  auto res = send(std::move(req));
  ASSERT_TRUE(res) << chain_text(res.error());
  EXPECT_EQ(res->status, 200u);
}

TEST_F(NetTest, ManyRequestsSideBySideAllComplete) {
  auto many = [](Client c, std::string url) -> runtime::Task<int> {
    int ok = 0;
    for (int i = 0; i < 20; ++i) {
      Request req;
      req.url = url;
      auto r = co_await c.send(std::move(req));
      if (r && r->status == 200) ++ok;
    }
    co_return ok;
  };
  auto a = boost::asio::co_spawn(
      rt_.executor(), many(client_, service_.url() + "/device/chats/selected"),
      boost::asio::use_future);
  auto b = boost::asio::co_spawn(
      rt_.executor(), many(client_, service_.url() + "/device/chats/selected"),
      boost::asio::use_future);
  EXPECT_EQ(a.get() + b.get(), 40);
}

// ---- The express lane ---------------------------------------------------

// A bare HTTP/1.1 server for what the stand-ins do not do: it answers every
// request with `answer` and then, when `close_after_answer`, closes the
// connection without saying so (as a server whose idle time-out ran out
// while the client kept the connection). With `tls`, it speaks TLS with
// that certificate.
class BareServer {
 public:
  BareServer(std::string answer, bool close_after_answer,
             std::optional<fakes::TlsIdentity> tls = std::nullopt)
      : answer_(std::move(answer)), close_(close_after_answer) {
    namespace asio = boost::asio;
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    if (tls) {
      tls_.emplace(asio::ssl::context::tls_server);
      tls_->use_certificate_chain(
          asio::buffer(tls->cert_chain_pem.data(), tls->cert_chain_pem.size()));
      tls_->use_private_key(
          asio::buffer(tls->key_pem.data(), tls->key_pem.size()),
          asio::ssl::context::pem);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~BareServer() {
    stop_ = true;
    // Ends a connection that the client keeps open.
    if (const int fd = active_.load(); fd >= 0) ::shutdown(fd, SHUT_RDWR);
    boost::system::error_code ignored;
    // Wakes the accept.
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect({boost::asio::ip::make_address("127.0.0.1"), port_}, ignored);
    thread_.join();
  }

  std::uint16_t port() const { return port_; }
  std::size_t connections() const { return connections_; }
  std::size_t requests() const { return requests_; }

 private:
  template <class Stream>
  void answer_all(Stream& s) {
    std::string in;
    boost::system::error_code ec;
    for (;;) {
      const std::size_t head = boost::asio::read_until(
          s, boost::asio::dynamic_buffer(in), "\r\n\r\n", ec);
      if (ec) return;
      std::size_t length = 0;
      const std::string lower_head = [&] {
        std::string h = in.substr(0, head);
        for (auto& c : h) c = static_cast<char>(std::tolower(c));
        return h;
      }();
      if (auto at = lower_head.find("content-length:"); at != std::string::npos)
        length = std::stoul(lower_head.substr(at + 15));
      if (in.size() < head + length) {
        std::string rest(head + length - in.size(), '\0');
        boost::asio::read(s, boost::asio::buffer(rest), ec);
        if (ec) return;
        in += rest;
      }
      in.erase(0, head + length);
      ++requests_;
      boost::asio::write(s, boost::asio::buffer(answer_), ec);
      if (ec || close_) return;
    }
  }

  void serve() {
    while (!stop_) {
      boost::asio::ip::tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      ++connections_;
      active_ = socket.native_handle();
      if (tls_) {
        boost::asio::ssl::stream<boost::asio::ip::tcp::socket> s(
            std::move(socket), *tls_);
        s.handshake(boost::asio::ssl::stream_base::server, ec);
        if (!ec) answer_all(s);
      } else {
        answer_all(socket);
      }
      active_ = -1;
    }
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::optional<boost::asio::ssl::context> tls_;
  std::string answer_;
  bool close_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> requests_{0};
  std::atomic<int> active_{-1};
  std::thread thread_;
};

const std::string kOk =
    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Thing:  a b \r\n\r\nok";

// The same request through either lane reaches the server and comes back
// alike.
TEST_F(NetTest, ExpressLaneSendsAndReadsAsTheCurlLaneDoes) {
  for (const bool express : {false, true}) {
    SCOPED_TRACE(express ? "express" : "curl");
    service_.script("POST /signals",
                    {Reply{201, "made", {{"X-Thing", " a b "}}, {}}});
    Request req;
    req.method = "POST";
    req.url = service_.url() + "/signals";
    req.express = express;
    req.bearer("k1").json({{"ca", "abc"}});
    auto res = send(std::move(req));
    ASSERT_TRUE(res) << chain_text(res.error());
    EXPECT_EQ(res->status, 201u);
    EXPECT_EQ(res->body, "made");
    ASSERT_NE(find_header(res->headers, "x-thing"), nullptr);
    EXPECT_EQ(*find_header(res->headers, "x-thing"), "a b");
    auto got = service_.received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().method, "POST");
    EXPECT_EQ(got.back().authorization, "Bearer k1");
    EXPECT_EQ(got.back().body, R"({"ca":"abc"})");
  }
}

TEST_F(NetTest, ExpressLaneKeepsItsConnectionAndReplacesOneTheServerClosed) {
  BareServer keeps(kOk, /*close_after_answer=*/false);
  BareServer drops(kOk, /*close_after_answer=*/true);
  for (BareServer* server : {&keeps, &drops}) {
    for (int i = 0; i < 5; ++i) {
      Request req;
      req.method = "POST";
      req.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
      req.express = true;
      req.json_body("{}");
      auto res = send(std::move(req));
      ASSERT_TRUE(res) << chain_text(res.error());
      EXPECT_EQ(res->body, "ok");
      EXPECT_EQ(*find_header(res->headers, "x-thing"), "a b");
    }
  }
  EXPECT_EQ(keeps.connections(), 1u);
  // Each request after the first found its kept connection closed and
  // went once more on a new one.
  EXPECT_EQ(drops.requests(), 5u);
  EXPECT_EQ(drops.connections(), 5u);
}

TEST_F(NetTest, ExpressLaneFailuresReadAsTheCurlLanes) {
  service_.script("GET /slow",
                  {Reply{200, "late", {}, std::chrono::seconds(60)}});
  Request slow;
  slow.url = service_.url() + "/slow";
  slow.express = true;
  slow.timeout = std::chrono::milliseconds(100);
  auto res = send(std::move(slow));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("error sending request"));
  EXPECT_THAT(chain_text(res.error()), HasSubstr("timed out"));

  Request refused;
  refused.url =
      "http://127.0.0.1:" + std::to_string(fakes::closed_port()) + "/";
  refused.express = true;
  res = send(std::move(refused));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("error sending request"));
  EXPECT_THAT(chain_text(res.error()), HasSubstr("onnect"));

  service_.script("GET /big", {Reply{200, std::string(10000, 'x'), {}, {}}});
  Request big;
  big.url = service_.url() + "/big";
  big.express = true;
  big.max_body = 100;
  res = send(std::move(big));
  ASSERT_FALSE(res);
  EXPECT_THAT(res.error().message(), StartsWith("error reading response body"));
}

// A proxy named by the environment is honoured: such a request goes the
// curl way, through the proxy (here a closed port, so it fails), unless it
// asks for no proxy.
TEST_F(NetTest, ExpressLaneLeavesProxiedRequestsToCurl) {
  ScopedEnv proxy("http_proxy",
                  "http://127.0.0.1:" + std::to_string(fakes::closed_port()));
  service_.script("GET /signals",
                  {Reply{200, "direct", {}, {}}, Reply{200, "direct", {}, {}}});
  Request req;
  req.url = service_.url() + "/signals";
  req.express = true;
  auto res = send(req);
  ASSERT_FALSE(res);
  req.no_proxy = true;
  res = send(req);
  ASSERT_TRUE(res) << chain_text(res.error());
  EXPECT_EQ(res->body, "direct");
}

// TLS on the express lane checks the server's certificate against the
// system's roots (SSL_CERT_FILE here) and the name in the URL.
TEST(NetExpressTls, TrustsOnlyAVerifiedServerForItsName) {
  const fakes::TestPki pki = fakes::make_test_pki("localhost");
  const std::string ca_file = ::testing::TempDir() + "/express_ca.pem";
  std::ofstream(ca_file) << pki.ca_cert_pem;
  ScopedEnv roots("SSL_CERT_FILE", ca_file);
  // Closing after each answer frees the serial server for the next
  // connection.
  BareServer server(kOk, /*close_after_answer=*/true, pki.server);
  runtime::Runtime rt(2);
  Client client = http();
  // A certificate for the right name from an authority nobody trusts.
  BareServer stranger(kOk, /*close_after_answer=*/true,
                      fakes::make_test_pki("localhost").server);
  auto get = [&](const std::string& host, const BareServer& at) {
    Request req;
    req.url = "https://" + host + ":" + std::to_string(at.port()) + "/";
    req.express = true;
    return rt.block_on(client.send(std::move(req)));
  };
  auto ok = get("localhost", server);
  ASSERT_TRUE(ok) << chain_text(ok.error());
  EXPECT_EQ(ok->body, "ok");
  // The certificate names localhost, not the address.
  for (auto refused : {get("127.0.0.1", server), get("localhost", stranger)}) {
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message(), StartsWith("error sending request"));
    EXPECT_THAT(chain_text(refused.error()), HasSubstr("certificate"));
  }
  EXPECT_EQ(server.requests(), 1u);
  EXPECT_EQ(stranger.requests(), 0u);
}

}  // namespace
}  // namespace korvanta::net
