/*
 * Table tests for scheme_request's method and path rules and for the navigation filter's exact
 * prefix check.
 */
#include "app/gtk/scheme.h"

#include <gtest/gtest.h>

namespace korvanta::app::gtk {
namespace {

TEST(SchemeRequest, TakesMethodPathWithoutQueryAndBody) {
  struct Case {
    const char* method;
    const char* uri;
    const char* want_method;
    const char* want_path;
  };
  // The host is discarded, so "other-host" gives the same kind of path. "%20" stays undecoded, a
  // null or empty method becomes GET, and the body always passes through unchanged.
  const Case cases[] = {
      {"GET", "app://localhost/", "GET", "/"},
      {"GET", "app://localhost", "GET", "/"},
      {"GET", "app://localhost/api/state?t=123", "GET", "/api/state"},
      {"GET", "app://localhost/photo/-100?f=9#x", "GET", "/photo/-100"},
      {"GET", "app://localhost?x=1", "GET", "/"},
      {"POST", "app://other-host/api/chat", "POST", "/api/chat"},
      {"HEAD", "app://localhost/", "HEAD", "/"},
      // The web view reports no method for its own page loads.
      {nullptr, "app://localhost/index.html", "GET", "/index.html"},
      {"", "app://localhost/a%20b", "GET", "/a%20b"},
  };
  for (const Case& c : cases) {
    const SchemeRequest r = scheme_request(c.method, c.uri, "{\"on\":true}");
    EXPECT_EQ(r.method, c.want_method) << c.uri;
    EXPECT_EQ(r.path, c.want_path) << c.uri;
    EXPECT_EQ(r.body, "{\"on\":true}") << c.uri;
  }
}

TEST(NavigationFilter, AllowsOnlyTheAppScheme) {
  EXPECT_TRUE(navigation_allowed("app://localhost/"));
  EXPECT_TRUE(navigation_allowed("app://any-host/page?x"));
  EXPECT_FALSE(navigation_allowed("https://example.com/"));
  EXPECT_FALSE(navigation_allowed("http://127.0.0.1:8787/"));
  EXPECT_FALSE(navigation_allowed("about:blank"));
  // The prefix is compared case-sensitively, and "app:/" fails for lacking the second slash.
  EXPECT_FALSE(navigation_allowed("APP://localhost/"));
  EXPECT_FALSE(navigation_allowed("app:/localhost"));
  EXPECT_FALSE(navigation_allowed(""));
}

}  // namespace
}  // namespace korvanta::app::gtk
