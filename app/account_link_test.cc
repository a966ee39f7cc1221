/*
 * Tests the link and catalogue helpers with tables of inputs and expected outputs, and drives
 * open_link against a fake service. Each OpenLinkTest builds a fresh App on a two-thread runtime
 * in a temporary directory, with the API URL pointing at the fake. A test sets the link intent to
 * a chosen age before opening a link. Results are read from the notice's text and sequence number,
 * the intent slot, the paired and pairing flags, and the requests the fake received.
 */
#include "app/account_link.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>

#include "app/account.h"
#include "app/app_testing.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::app {
namespace {

using testing::chat_row;

using std::chrono::seconds;

// A chat row with only the fields a test needs.
TEST(PairLinkCode, OnlyTheExactForm) {
  // A nullopt code means the URL must be refused.
  const struct {
    const char* url;
    std::optional<std::string> code;
  } cases[] = {
      {"rivodiraviviru://pair?code=ABCDEFGH2345", "ABCDEFGH2345"},
      {"rivodiraviviru://pair?code=ZZZZZZZZ9999", "ZZZZZZZZ9999"},
      {"rivodiraviviru://pair?code=ABCDEFGH234O", std::nullopt},  // O
      {"rivodiraviviru://pair?code=ABCDEFGH234I", std::nullopt},  // I
      {"rivodiraviviru://pair?code=ABCDEFGH2340", std::nullopt},  // 0
      {"rivodiraviviru://pair?code=ABCDEFGH2341", std::nullopt},  // 1
      {"rivodiraviviru://pair?code=abcdefgh2345", std::nullopt},  // lower case
      {"rivodiraviviru://pair?code=ABCDEFGH23456", std::nullopt},
      {"rivodiraviviru://pair?code=ABCDEFGH234", std::nullopt},
      {"rivodiraviviru://pair?code=ABCDEFGH2345&x", std::nullopt},
      {"rivodiraviviru://unpair?code=ABCDEFGH2345", std::nullopt},
      {"https://pair?code=ABCDEFGH2345xxxxxxxxxxx", std::nullopt},
  };
  // The URL is streamed on failure, so the failing case is named in the output.
  for (const auto& c : cases) EXPECT_EQ(pair_link_code(c.url), c.code) << c.url;
}

// Every case uses id -42, which is why the all-control title expects "Chat -42".
TEST(CatalogTitle, CleanedTrimmedAndCut) {
  const std::string emoji = "\xF0\x9F\x9A\x80";  // two UTF-16 units
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"  Solana\tCalls  ", "Solana Calls"},
      {"A\x01"
       "B\x7F"
       "C\xC2\x85"
       "D\xC2\x9F"
       "E",
       "A B C D E"},
      {"\x01\x02\n", "Chat -42"},
      {"\xE3\x80\x80 wide \xC2\xA0", "wide"},  // Unicode white space
      {std::string(300, 'x'), std::string(256, 'x')},
      {std::string(255, 'x') + emoji,
       std::string(255, 'x')},  // no half character
      {std::string(254, 'x') + emoji + "y", std::string(254, 'x') + emoji},
      {std::string(255, 'x') + " " + "tail",
       std::string(255, 'x')},  // trimmed after the cut
      {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
  };
  // With 254 'x' the emoji brings the count to exactly 256 units and the 'y' is cut. With 255 'x'
  // the emoji would need 257 units, so it is dropped whole.
  for (const auto& c : cases)
    EXPECT_EQ(catalog_title(c.in, -42), c.out) << c.in;
}

// 64 bytes is the longest name kept. Non-ASCII bytes, hyphens or spaces anywhere refuse the name.
TEST(CatalogUsername, PlainHandlesOnly) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"calls", "calls"},         {" @@calls_2 ", "calls_2"},
      {"@", std::nullopt},        {"", std::nullopt},
      {"bad-name", std::nullopt}, {"n\xC3\xA4me", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(catalog_username(c.in), c.out) << c.in;
  EXPECT_EQ(catalog_username(std::string(64, 'a')), std::string(64, 'a'));
  EXPECT_EQ(catalog_username(std::string(65, 'a')), std::nullopt);
}

// Id -2 appears twice, so only its first title, "group", is kept. The private and secret rows are
// skipped. -4's title is one control character and becomes "Chat -4", and its username containing
// a space is dropped.
TEST(ReportableChats, GroupsAndChannelsOnceEach) {
  std::vector<ChatRow> rows = {
      chat_row(1, "private", "private"),
      chat_row(-2, "group", "group", "@grp"),
      chat_row(3, "secret", "secret"),
      chat_row(-4, "\x01", "channel", "no way"),
      chat_row(-2, "again", "group"),
  };
  auto cat = App::reportable_chats(rows);
  ASSERT_EQ(cat.size(), 2u);
  EXPECT_EQ(cat[0].chat_id, "-2");
  EXPECT_EQ(cat[0].title, "group");
  EXPECT_EQ(cat[0].username, "grp");
  EXPECT_EQ(cat[1].chat_id, "-4");
  EXPECT_EQ(cat[1].title, "Chat -4");
  EXPECT_EQ(cat[1].kind, "channel");
  EXPECT_EQ(cat[1].username, std::nullopt);

  std::vector<ChatRow> many;
  // 1100 group rows with distinct ids show that the catalogue stops at 1000.
  for (int i = 0; i < 1100; ++i) many.push_back(chat_row(i, "g", "group"));
  EXPECT_EQ(App::reportable_chats(many).size(), 1000u);
}

class OpenLinkTest : public ::testing::Test {
 protected:
  OpenLinkTest() {
    // The device key stays in a file: no desktop key store in tests.
    ::setenv("KORVANTA_KEY_STORE", "file", 1);
    // The API URL points at the fake, so every pairing request lands there.
    auto config = testing::test_config(dir_.path());
    config.api_url = service_.url();
    // No device is handed in, so the App starts with paired false.
    app_ = std::make_shared<App>(App::Init{.config = std::move(config),
                                           .executor = rt_.executor(),
                                           .data_dir = dir_.path(),
                                           .settings = {},
                                           .device = std::nullopt,
                                           .demo = false});
  }

  // Blocks until the open_link task finishes, so the notice and flags can be read right after.
  void open(const std::string& url) { rt_.block_on(open_link(app_, url)); }
  Notice notice() const { return app_->notice.get(); }
  // Stamps the intent as if ask_for_link had run age ago.
  void intent(std::chrono::steady_clock::duration age) {
    app_->link_intent.set(std::chrono::steady_clock::now() - age);
  }

  // A well-formed link whose code uses only allowed characters.
  static constexpr char kLink[] = "rivodiraviviru://pair?code=ABCDEFGH2345";
  fakes::FakeService service_;
  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  // Declared last, so it is built after, and destroyed before, the service, runtime and directory
  // it uses.
  std::shared_ptr<App> app_;
};

// Rejected links return before the intent is taken, so the intent survives and no notice or
// request is made.
TEST_F(OpenLinkTest, MalformedLinksAreIgnoredSilently) {
  intent(seconds(1));
  open("rivodiraviviru://pair?code=ABCDEFGH234O");
  open("rivodiraviviru://pair?code=abcdefgh2345");
  EXPECT_EQ(notice().seq, 0u);
  EXPECT_TRUE(app_->link_intent.get().has_value());  // not used up
  EXPECT_TRUE(service_.received().empty());
}

// The first link finds no intent and the second a 601-second-old one. Each bumps the notice
// number. The stale intent is still used up, so the third link finds none.
TEST_F(OpenLinkTest, LinkWithoutARecentIntent) {
  open(kLink);
  EXPECT_EQ(notice().text, "Open the link from Korvanta Reader.");
  intent(seconds(601));
  open(kLink);
  EXPECT_EQ(notice().text, "Open the link from Korvanta Reader.");
  EXPECT_EQ(notice().seq, 2u);
  EXPECT_FALSE(app_->link_intent.get().has_value());
  open(kLink);  // the intent was used up
  EXPECT_EQ(notice().text, "Open the link from Korvanta Reader.");
  EXPECT_EQ(notice().seq, 3u);
  EXPECT_TRUE(service_.received().empty());
  EXPECT_FALSE(app_->paired.load());
}

TEST_F(OpenLinkTest, LinkAfterTheWindowAskedPairs) {
  // Ten seconds inside the ten minutes: the link is judged on the real
  // clock, which a loaded machine may move on a little before it is.
  intent(seconds(590));
  open(kLink);
  EXPECT_EQ(notice().text, "Linked to your Korvanta account.");
  EXPECT_TRUE(app_->paired.load());
  ASSERT_TRUE(app_->device.get().has_value());
  // The stored device records the API URL it was paired against.
  EXPECT_EQ(app_->device.get()->api_url, service_.url());
  EXPECT_FALSE(app_->pairing.load());
  ASSERT_EQ(service_.received().size(), 1u);
  // The code from the link travels in the redeem request body.
  EXPECT_NE(service_.received()[0].body.find("ABCDEFGH2345"),
            std::string::npos);

  // Paired now: a further link only says so, and uses up the intent.
  intent(seconds(1));
  open(kLink);
  EXPECT_EQ(notice().text, "This computer is already linked.");
  EXPECT_FALSE(app_->link_intent.get().has_value());
  // The second link made no request, because the paired check returns before pairing.
  EXPECT_EQ(service_.received().size(), 1u);
}

// Whether the error text carries the 404 or the PAIRING code, pairing_message picks the
// expired-code rule. The pairing flag is released after the failure.
TEST_F(OpenLinkTest, PairingFailureBecomesTheNotice) {
  service_.script(
      "POST /pairings/redeem",
      {fakes::Reply::json(404, {{"code", "PAIRING_CODE_INVALID"}})});
  intent(seconds(0));
  open(kLink);
  EXPECT_EQ(
      notice().text,
      "That code is wrong or expired. Generate a new one in the terminal.");
  EXPECT_FALSE(app_->paired.load());
  EXPECT_FALSE(app_->pairing.load());
}

}  // namespace
}  // namespace korvanta::app
