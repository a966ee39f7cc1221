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

// Providers put the key into the path too: a segment of 16 or more
// characters that mixes letters and digits is taken for a key, and so is
// every value of a ";" parameter. Words, versions and short ids stay.
TEST(MaskedUrl, HidesKeysInThePath) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      // A key as the last segment, with or without a slash after it.
      {"https://solana-mainnet.g.alchemy.com/v2/Ab3dEf6hIj9kLm2nOp5q",
       "https://solana-mainnet.g.alchemy.com/v2/***"},
      {"https://name.solana-mainnet.quiknode.pro/"
       "0123456789abcdef0123456789abcdef01234567/",
       "https://name.solana-mainnet.quiknode.pro/***/"},
      {"https://rpc.ankr.com/solana/"
       "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
       "https://rpc.ankr.com/solana/***"},
      // A key between named segments, a UUID, a key before a query.
      {"https://solana-api.syndica.io/access-token/"
       "SyNdIcA0000key1111XyZ/rpc",
       "https://solana-api.syndica.io/access-token/***/rpc"},
      {"https://h/123e4567-e89b-12d3-a456-426614174000/x", "https://h/***/x"},
      {"https://h/v1/Key0123456789abcdef?commitment=x",
       "https://h/v1/***?commitment=***"},
      // Exactly 16 characters, mixed: a key; 15: a name.
      {"https://h/abcdefghijklmn12", "https://h/***"},
      {"https://h/abcdefghijklm12", "https://h/abcdefghijklm12"},
      // Long words without digits, long numbers without letters: names.
      {"https://h/solana-mainnet-beta/all_tokens.json",
       "https://h/solana-mainnet-beta/all_tokens.json"},
      {"https://h/terminal/razezud/1234567890123456789",
       "https://h/terminal/razezud/1234567890123456789"},
      {"https://h/v2/x1", "https://h/v2/x1"},
      // ";" parameters: every value, whatever its length; a bare one whole.
      {"https://h/rpc;key=s3cr3t", "https://h/rpc;key=***"},
      {"https://h/rpc;a=1;b=;SECRET/x;y=2",
       "https://h/rpc;a=***;b=;***/x;y=***"},
      {"https://h/rpc;", "https://h/rpc;"},
      {"https://h/Key0123456789abcdef;v=1", "https://h/***;v=***"},
      // Together with the other parts, and without a scheme.
      {"https://u:pw@h:8899/v2/Ab3dEf6hIj9kLm2nOp5q;k=v?api-key=x#f",
       "https://***@h:8899/v2/***;k=***?api-key=***#***"},
      {"rpc.example/v2/Ab3dEf6hIj9kLm2nOp5q", "rpc.example/v2/***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(masked_url(c.url), c.shown) << c.url;
    EXPECT_TRUE(carries_secret(c.url) == (std::string(c.url) != c.shown))
        << c.url;
  }
}

TEST(MaskedUrl, AnAddressCarriesASecretWhenSomethingOfItIsMasked) {
  EXPECT_FALSE(carries_secret("https://rpc.example.com"));
  EXPECT_FALSE(carries_secret("https://h/terminal/razezud"));
  EXPECT_FALSE(carries_secret("https://h/?"));
  EXPECT_TRUE(carries_secret("https://h/?api-key=x"));
  EXPECT_TRUE(carries_secret("wss://TOKEN@h/api/data"));
  EXPECT_TRUE(carries_secret("https://h/v2/Ab3dEf6hIj9kLm2nOp5q"));
  EXPECT_TRUE(carries_secret("https://h/rpc;key=x"));
  EXPECT_TRUE(carries_secret("https://h/#token"));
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
  const std::string in_path = "https://h/v2/Ab3dEf6hIj9kLm2nOp5q";
  EXPECT_EQ(mask_url_in("Could not resolve: " + in_path, in_path),
            "Could not resolve: https://h/v2/***");
}

}  // namespace
}  // namespace korvanta::net
