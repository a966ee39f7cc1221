#include "service/url_mask.h"

#include <gtest/gtest.h>

namespace korvanta::net {
namespace {

TEST(MaskedUrl, HidesQueryValuesUserInfoAndFragment) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      // Nothing secret: unchanged.
      {"https://rpc.example.com", "https://rpc.example.com"},
      {"https://rpc.example.com/v1/solana",
       "https://rpc.example.com/v1/solana"},
      {"http://127.0.0.1:8899/", "http://127.0.0.1:8899/"},
      {"http://[::1]:8899/rpc", "http://[::1]:8899/rpc"},
      {"", ""},
      // Query values, one or several, keys kept.
      {"https://rpc.example.com/?api-key=SECRET",
       "https://rpc.example.com/?api-key=***"},
      {"https://rpc.example.com?api-key=SECRET",
       "https://rpc.example.com?api-key=***"},
      {"https://h/p?a=1&b=two&c=%41%42", "https://h/p?a=***&b=***&c=***"},
      {"https://h/p?a=1;b=2", "https://h/p?a=***"},
      // A bare part may be the key itself; empty values show as empty.
      {"https://h/?SECRET", "https://h/?***"},
      {"https://h/?a=&b=1&&c", "https://h/?a=&b=***&&***"},
      {"https://h/?", "https://h/?"},
      {"https://h/?=SECRET", "https://h/?=***"},
      // User info, with or without a password; "@" inside the password.
      {"https://user:SECRET@h.example/x", "https://***@h.example/x"},
      {"wss://SECRET@feed.example/api/data", "wss://***@feed.example/api/data"},
      {"http://u:p@ss@127.0.0.1:1/", "http://***@127.0.0.1:1/"},
      {"http://u:SECRET@h:1?k=SECRET2", "http://***@h:1?k=***"},
      // An "@" after the authority is no user info.
      {"https://h/path@x?a=b@c", "https://h/path@x?a=***"},
      // The fragment.
      {"https://h/p#SECRET", "https://h/p#***"},
      {"https://h/p?k=SECRET#frag", "https://h/p?k=***#***"},
      {"https://h/p#", "https://h/p#"},
      // Malformed: still masked, host and path still shown.
      {"http://h/ bad path?api key=SE CRET", "http://h/ bad path?api key=***"},
      {"user:SECRET@h:1/x?k=SECRET2", "***@h:1/x?k=***"},
      {"//user:SECRET@h/", "//***@h/"},
      {"http:/h?k=SECRET", "http:/h?k=***"},
      {"h:1/?next=http://u:SECRET@x/", "h:1/?next=***"},
      {"not a url at all", "not a url at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_url(c.url), c.shown) << c.url;
}

TEST(MaskedUrl, MasksTheAddressWhereverATextQuotesIt) {
  const std::string url = "http://u:SECRET@127.0.0.1:1/?api-key=SECRET2";
  EXPECT_EQ(mask_url_in("error (" + url + "): refused; again " + url, url),
            "error (http://***@127.0.0.1:1/?api-key=***): refused; again "
            "http://***@127.0.0.1:1/?api-key=***");
  // A text without the address, and an address with nothing to hide, stay.
  EXPECT_EQ(mask_url_in("Connection refused", url), "Connection refused");
  EXPECT_EQ(mask_url_in("at http://h/x", "http://h/x"), "at http://h/x");
  EXPECT_EQ(mask_url_in("text", ""), "text");
}

}  // namespace
}  // namespace korvanta::net
