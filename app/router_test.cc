#include "app/router.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "app/app_testing.h"
#include "app/demo.h"
#include "app/files.h"
#include "ui/assets.h"

namespace korvanta::app {
namespace {

using nlohmann::json;

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Start at login must never touch the real user's autostart folder.
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  }

  // `block_on` drives the routing coroutine to its reply on the fixture's runtime.
  Reply call(std::string method, std::string path, std::string body = "") {
    return rt_.block_on(
        route(app_, std::move(method), std::move(path), std::move(body)));
  }
  // `json::parse` throws on text that is not JSON, so a non-JSON reply fails the test.
  json call_json(std::string method, std::string path, std::string body = "") {
    return json::parse(
        call(std::move(method), std::move(path), std::move(body)).body);
  }

  // Members are built in declaration order: runtime, then folder, then the app that uses both.
  // Putting `app_` first would hand `make_app` an unbuilt runtime and folder.
  runtime::Runtime rt_{2};
  testing::TempDir dir_;
  std::shared_ptr<App> app_ = testing::make_app(rt_, dir_.path());
};

struct Expect {
  const char* method;
  const char* path;
  const char* body;
  std::uint16_t status;
  // With a non-null error, the body must be exactly {"error": error}.
  const char* error;  // nullptr: a success
};

// Covers routing misses and the validation of each POST route without a sign-in. The string id
// "-100123" parses but meets neither a row nor a client, hence 404, and {"on": "true"} reads as
// off and succeeds.
TEST_F(RouterTest, StatusesAndTexts) {
  const Expect cases[] = {
      {"HEAD", "/", "", 404, "not found"},
      {"POST", "/", "", 404, "not found"},
      {"get", "/", "", 404, "not found"},
      {"GET", "/nope", "", 404, "not found"},
      {"GET", "/api/welcome", "", 404, "not found"},
      {"POST", "/api/state", "", 404, "not found"},
      {"GET", "/api/state?x=1", "", 200, nullptr},
      {"POST", "/api/answer", "   ", 400, "Fill in the field first."},
      {"POST", "/api/answer", "{\"value\": \"  \"}", 400,
       "Fill in the field first."},
      {"POST", "/api/answer", "{\"value\": 5}", 400,
       "Fill in the field first."},
      {"POST", "/api/chat", "{\"id\": 1.5}", 400, "Enter one valid chat ID."},
      {"POST", "/api/chat", "{\"id\": \"12a\"}", 400,
       "Enter one valid chat ID."},
      {"POST", "/api/chat", "not json", 400, "Enter one valid chat ID."},
      {"POST", "/api/lookup_chat", "{\"id\": -100123}", 400,
       "Enter one valid chat ID."},
      {"POST", "/api/lookup_chat", "{\"id\": \"-100123\"}", 404,
       "Chat not found."},
      {"POST", "/api/open", "{\"url\": \"https://evil.example\"}", 400,
       "Link not allowed."},
      {"POST", "/api/open", "{}", 400, "Link not allowed."},
      {"POST", "/api/notify", "{\"title\": \"x\"}", 200, nullptr},
      {"POST", "/api/run", "{\"on\": true}", 409,
       "Connect your Telegram account first."},
      {"POST", "/api/run", "{\"on\": \"true\"}", 200, nullptr},
      {"POST", "/api/pair", "{\"code\": \"ABC\"}", 400,
       "The code has 12 letters and digits."},
      {"POST", "/api/pair", "[]", 400, "The code has 12 letters and digits."},
      {"POST", "/api/settings", "{\"autostart\": true}", 400,
       "Start on login works from the installed app only."},
      {"POST", "/api/settings", "{\"autostart\": false}", 200, nullptr},
      {"POST", "/api/link_intent", "", 200, nullptr},
      {"GET", "/photo/abc", "", 404, "no photo"},
      {"GET", "/photo/-5", "", 404, "no photo"},
  };
  for (const auto& c : cases) {
    const Reply r = call(c.method, c.path, c.body);
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + c.body);
    EXPECT_EQ(r.status, c.status);
    // Errors and successes alike answer JSON here.
    EXPECT_EQ(r.content_type, "application/json");
    const json j = json::parse(r.body);
    if (c.error) {
      EXPECT_EQ(j, json({{"error", c.error}}));
    } else {
      // A success must not have the one-key error shape.
      EXPECT_FALSE(j.size() == 1 && j.contains("error")) << j.dump();
    }
  }
}

TEST_F(RouterTest, DocumentAndStateObjects) {
  // The page is served for both paths and with a query.
  for (const char* path : {"/", "/index.html", "/?x"}) {
    const Reply r = call("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(r.body, ui::index_html());
  }
  json s = call_json("POST", "/api/welcome");
  EXPECT_EQ(s["welcomed"], true);
  EXPECT_EQ(s["screen"], "link");
  // The welcome must reach the saved file as well as the answer.
  EXPECT_TRUE(load_settings(dir_.path()).welcomed);
  s = call_json("POST", "/api/settings", R"({"notifications": true})");
  EXPECT_EQ(s["notifications"], true);
  // `link_intent` starts unset and is set only by the POST.
  EXPECT_EQ(app_->link_intent.get(), std::nullopt);
  EXPECT_EQ(call_json("POST", "/api/link_intent"), json({{"ok", true}}));
  EXPECT_NE(app_->link_intent.get(), std::nullopt);
}

// A change the settings file did not take is gone after a restart: every
// request that saves answers with the error instead of the new state.
TEST_F(RouterTest, ASaveThatFailsIsAnsweredWithAnError) {
  // A directory at the settings file's path makes each save fail.
  std::filesystem::create_directories(dir_.path() / "settings.json");
  const Expect cases[] = {
      {"POST", "/api/welcome", "", 500, nullptr},
      {"POST", "/api/settings", "{\"notifications\": true}", 500, nullptr},
      {"POST", "/api/run", "{\"on\": false}", 500, nullptr},
      {"POST", "/api/chat", "{\"id\": 42}", 500, nullptr},
  };
  for (const Expect& c : cases) {
    const Reply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.path << " " << r.body;
    const json j = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object() &&
                j.value("error", "").starts_with("Cannot save: "))
        << c.path << " " << r.body;
  }
}

// Boundary cases: both int64 extremes parse and one past the maximum does not. A sign alone or a
// bare "i64" leaves nothing to parse.
TEST_F(RouterTest, ChatIdTextForms) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> id;
  } cases[] = {
      {"-1001234567890i64", -1001234567890},
      {" -1001234567890i64i64 ", -1001234567890},
      {"+42", 42},
      {"\t7\n", 7},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"i64", std::nullopt},
      {"1 2", std::nullopt},
      {"0x10", std::nullopt},
      {"12i6", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_chat_id_text(c.text), c.id) << c.text;
  EXPECT_EQ(parse_i64(" 7"), std::nullopt);  // the photo route does not trim
  EXPECT_EQ(parse_i64("7i64"), std::nullopt);
}

TEST_F(RouterTest, ChoosingAChat) {
  // Before sign-in any id is taken, and the title falls back to a generated one.
  json s = call_json("POST", "/api/chat", R"({"id": "-1001234567890i64"})");
  EXPECT_EQ(s["chat"],
            json({{"id", -1001234567890}, {"title", "Chat -1001234567890"}}));
  // The choice lands in the saved settings as the whole source list.
  EXPECT_EQ(load_settings(dir_.path()).sources,
            std::vector<std::int64_t>{-1001234567890});
  s = call_json("POST", "/api/chat", R"({"id": 77})");
  EXPECT_EQ(s["chat"]["id"], 77);

  // Once signed in, only the account's own chats (or looked-up ones) count.
  app_->rows.set(demo_rows());
  // From here the app counts as signed in, as the refusal of 78 below shows.
  app_->set_tg("ready");
  Reply r = call("POST", "/api/chat", R"({"id": 78})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(json::parse(r.body)["error"],
            "That chat is not in your Telegram account.");
  s = call_json("POST", "/api/chat", R"({"id": -1001000000001})");
  EXPECT_EQ(s["chat"]["title"], "Memecoin Hunters");

  // Server mode answers 409 even for a chat the account has.
  app_->managed.with([](Managed& m) { m.mode = "server"; });
  r = call("POST", "/api/chat", R"({"id": -1001000000001})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(json::parse(r.body)["error"],
            "Chats are managed in your terminal.");
}

TEST_F(RouterTest, LookupAndChatList) {
  app_->rows.set(demo_rows());
  // Spaces and an i64 suffix are accepted. The id is found among the demo rows without any client
  // request.
  const json found =
      call_json("POST", "/api/lookup_chat", R"({"id": " -1001000000002i64"})");
  EXPECT_EQ(found["chat"]["title"], "Launchpad Alerts");
  EXPECT_EQ(found["chat"]["kind"], "channel");
  const json chats = call_json("GET", "/api/chats");
  ASSERT_EQ(chats["chats"].size(), 5u);
  // The dump is compared exactly: keys in sorted order and nulls for absent fields.
  EXPECT_EQ(
      chats["chats"][4].dump(),
      R"({"id":-1001000000004,"kind":"private","photo":null,"thumb":null,"title":"Mum","username":null})");
}

TEST_F(RouterTest, AnswersGoOutAsPosted) {
  // The receiver is moved out so the test can read the queued answer itself.
  auto rx = app_->answer_rx.with([](auto& r) {
    auto out = std::move(*r);
    r.reset();
    return out;
  });
  EXPECT_EQ(call_json("POST", "/api/answer", R"({"value": " 24680 "})"),
            json({{"ok", true}}));
  EXPECT_TRUE(app_->signin.get().busy);
  std::optional<std::string> got;
  // `try_recv` does not wait, so the answer must already be queued when the POST returns.
  ASSERT_EQ(rx.try_recv(got), runtime::TryRecv::kValue);
  EXPECT_EQ(got, " 24680 ");
}

TEST_F(RouterTest, ClearHistoryEmptiesTheLog) {
  { std::ofstream(app_->config.log_file) << demo_call_lines(-1, 0, 1); }
  EXPECT_EQ(call_json("GET", "/api/state")["forwards"].size(), 1u);
  EXPECT_EQ(call_json("POST", "/api/clear_history")["forwards"], json::array());
  // The log file remains, empty, instead of being removed.
  EXPECT_EQ(read_file(app_->config.log_file), "");
}

TEST_F(RouterTest, ClearHistoryCreatesAMissingLogPrivate) {
  // Under umask 022 a plain create would give 0644, so 0600 shows the mode is set explicitly.
  const mode_t old_mask = ::umask(022);
  std::filesystem::remove(app_->config.log_file);
  EXPECT_EQ(call_json("POST", "/api/clear_history")["forwards"], json::array());
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(app_->config.log_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The window asks the application to open every outside page. In a browser
// tab it opens the page itself, at the address answered; in the web view the
// application opens it. The stand-in's link page is for demo mode only.
TEST_F(RouterTest, OpenAnswersATabTheAddressAndOpensItForTheWebView) {
  namespace fs = std::filesystem;
  // An xdg-open that notes what it was asked to open.
  const fs::path bin = dir_.path() / "bin";
  const fs::path opened = dir_.path() / "opened";
  fs::create_directories(bin);
  {
    // The script appends its first argument, one per line, to `opened`.
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string()
           << "'\n";
  }
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  // PATH is replaced by bin alone. RestorePath's destructor puts it back even when an assertion
  // leaves the test early.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", bin.c_str(), 1);
  struct RestorePath {
    std::string path;
    ~RestorePath() { ::setenv("PATH", path.c_str(), 1); }
  } restore{old_path};

  testing::TempDir demo_dir;
  // A second app in its own folder, built for demo mode.
  const auto demo_app = testing::make_app(rt_, demo_dir.path(), true);
  const std::string welcome =
      "https://terminal.korvanta.io/razezud?link=desktop";
  // Outside demo mode this address is refused; in demo mode it is what the link maps to.
  const std::string stand_in = "http://127.0.0.1:1/link";
  struct Case {
    bool demo;
    json body;
    std::uint16_t status;
    json answer;
  } cases[] = {
      {false,
       {{"url", welcome}, {"tab", true}},
       200,
       {{"ok", true}, {"url", welcome}}},
      {false,
       {{"url", "https://docs.korvanta.io/start"}, {"tab", true}},
       200,
       {{"ok", true}, {"url", "https://docs.korvanta.io/start"}}},
      {false,
       {{"url", "https://t.me/korvanta/../../x"}, {"tab", true}},
       400,
       {{"error", "Link not allowed."}}},
      {false,
       {{"url", stand_in}, {"tab", true}},
       400,
       {{"error", "Link not allowed."}}},
      {false, {{"url", stand_in}}, 400, {{"error", "Link not allowed."}}},
      {true,
       {{"url", welcome}, {"tab", true}},
       200,
       {{"ok", true}, {"url", stand_in}}},
      {true,
       {{"url", "https://evil.example/"}, {"tab", true}},
       400,
       {{"error", "Link not allowed."}}},
      // The web view's window: opened here, answered without an address.
      {false, {{"url", welcome}}, 200, {{"ok", true}}},
      {false,
       {{"url", "https://x.com/korvanta"}, {"tab", false}},
       200,
       {{"ok", true}}},
      {true, {{"url", welcome}}, 200, {{"ok", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.demo ? "demo " : "") + c.body.dump());
    const Reply r = rt_.block_on(
        route(c.demo ? demo_app : app_, "POST", "/api/open", c.body.dump()));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(json::parse(r.body), c.answer);
  }
  // Only the web view's three pages, each once; the stand-in's page only
  // for the demo.
  const std::string want =
      welcome + "\nhttps://x.com/korvanta\n" + stand_in + "\n";
  // The file is polled for up to 30 seconds until it holds all the expected text, because the
  // openings complete in the background.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       read_file(opened).value_or("").size() < want.size() &&
       std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string got = read_file(opened).value_or("");
  std::vector<std::string> lines;
  // Splits on newlines; a last line without a newline is kept too.
  for (std::size_t at = 0; at < got.size();) {
    const auto nl = got.find('\n', at);
    lines.push_back(got.substr(at, nl - at));
    at = nl == std::string::npos ? got.size() : nl + 1;
  }
  // Sorted because the openings may land in any order. The expected list is already in sorted
  // order.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{stand_in, welcome,
                                             "https://x.com/korvanta"}));
}

TEST_F(RouterTest, PhotosOnlyFromTdlibFiles) {
  namespace fs = std::filesystem;
  const fs::path files = fs::path(app_->config.session_dir) / "files";
  fs::create_directories(files / "photos");
  { std::ofstream(files / "photos" / "a.png") << "PNGDATA"; }
  { std::ofstream(files / "photos" / "b.webp") << "WEBP"; }
  { std::ofstream(files / "photos" / "c.jpg") << "JPG"; }
  { std::ofstream(dir_.path() / "secret.jpg") << "SECRET"; }
  // The link sits inside the files folder but resolves outside it, so it must be refused.
  fs::create_symlink(dir_.path() / "secret.jpg", files / "photos" / "link.jpg");
  // d.jpg lies outside the files folder although its folder's name begins with "files".
  fs::create_directories(dir_.path() / "telegram" / "files-other");
  {
    std::ofstream(dir_.path() / "telegram" / "files-other" / "d.jpg")
        << "OTHER";
  }

  auto row = [](std::int64_t id, std::string path) {
    ChatRow r = testing::chat_row(id, "T");
    r.photo_path = std::move(path);
    return r;
  };
  // Row 3 leaves its folder with .. and comes back in, so it is still served after resolving; row
  // 5 leaves the files folder for good.
  std::vector<ChatRow> rows = {
      row(1, (files / "photos" / "a.png").string()),
      row(2, (files / "photos" / "b.webp").string()),
      row(3, (files / "photos" / ".." / "photos" / "c.jpg").string()),
      row(4, (files / "photos" / "link.jpg").string()),
      row(5, (files / ".." / ".." / "secret.jpg").string()),
      row(6, (dir_.path() / "telegram" / "files-other" / "d.jpg").string()),
      row(7, (files / "photos" / "missing.jpg").string()),
      row(8, "demo:2"),
      row(9, "demo:x"),
      testing::chat_row(10, "no photo"),
  };
  app_->rows.set(rows);

  // "/photo/1?f=9" shows that the query is cut before the id is read, "/photo/+2" that a plus sign
  // parses, and "/photo/ 1" that no space is trimmed.
  struct Case {
    const char* path;
    std::uint16_t status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/photo/1?f=9", 200, "image/png", "PNGDATA"},
      {"/photo/+2", 200, "image/webp", "WEBP"},
      {"/photo/3", 200, "image/jpeg", "JPG"},
      {"/photo/4", 404, "application/json", R"({"error":"no photo"})"},
      {"/photo/5", 404, "application/json", R"({"error":"no photo"})"},
      {"/photo/6", 404, "application/json", R"({"error":"no photo"})"},
      {"/photo/7", 404, "application/json", R"({"error":"no photo"})"},
      {"/photo/8", 200, "image/svg+xml", demo_photo(2)},
      {"/photo/9", 200, "image/svg+xml", demo_photo(0)},
      {"/photo/10", 404, "application/json", R"({"error":"no photo"})"},
      {"/photo/ 1", 404, "application/json", R"({"error":"no photo"})"},
  };
  // Errors are JSON while images keep their own type, so the content type is checked for each
  // case.
  for (const auto& c : cases) {
    const Reply r = call("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.content_type, c.type) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
  }
}

}  // namespace
}  // namespace korvanta::app
