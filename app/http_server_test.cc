#include "app/http_server.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace korvanta::app
