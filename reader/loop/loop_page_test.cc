// A long fetched page and the reading loop: the page's text is scanned on the
// blocking pool, never on the executor that decides other messages' calls.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>
#include <thread>

#include "detect/mint_testing.h"
#include "reader/links/guard.h"
#include "reader/links/page.h"
#include "reader/loop/loop.h"
#include "reader/tg/tg_testing.h"
#include "runtime/runtime.h"
#include "tests/fakes/web/web_server.h"

namespace korvanta::loop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::int64_t kLinks = -2001;
constexpr std::int64_t kCalls = -2002;

Json text_message(std::int64_t chat, std::int64_t id, const std::string& text) {
  return {{"@type", "updateNewMessage"},
          {"message",
           {{"@type", "message"},
            {"id", id},
            {"chat_id", chat},
            {"date", 1700000000},
            {"content",
             {{"@type", "messageText"},
              {"text", {{"@type", "formattedText"}, {"text", text}}}}}}}};
}

// The log lines of kind `ev` whose `key` is `value`.
std::size_t count_lines(const fs::path& p, const std::string& ev,
                        const std::string& key, const Json& value) {
  std::size_t n = 0;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    const Json j = Json::parse(line, nullptr, false);
    n += !j.is_discarded() && j.value("ev", "") == ev && j.contains(key) &&
         j[key] == value;
  }
  return n;
}

// Polls `pred` until it holds; false after 20 s (a generous bound for a
// loaded machine: the ordering, not the time, is what the test shows).
bool eventually(const std::function<bool()>& pred) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(LoopPage, ACallInAnotherChatGoesOutWhileAPageWaitsToBeScanned) {
  const fs::path dir = fs::temp_directory_path() /
                       ("korvanta-loop-page-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path log = dir / "events.jsonl";

  std::mt19937_64 rng(18);
  const std::string mint = testing::random_mint(rng);
  std::ofstream(dir / "tokens.json")
      << Json::array({{{"ca", mint}, {"symbol", "TK"}, {"name", "Token"}}})
             .dump();

  // A page at the size cap, dense in tags and short runs.
  fakes::WebServer pages;
  std::string body;
  while (body.size() < links::kPageCap) body += "<p>gm 7xKX</p><br/>\u00e9";
  pages.set("/big", fakes::WebPage{200, {{"Content-Type", "text/html"}}, body});
  ::setenv(links::kLoopbackPortEnv, std::to_string(pages.port()).c_str(), 1);

  auto td = std::make_shared<tg::testing::ScriptedTd>(
      [](const tg::Object&) -> tg::TdResult {
        return tg::testing::td_error(404, "Not Found");
      });
  // One worker: anything the loop's executor does in line holds up every
  // message behind it.
  runtime::Runtime rt(1);
  auto pool = std::make_shared<boost::asio::thread_pool>(1);
  auto [updates_tx, updates_rx] = runtime::unbounded<tg::Object>();
  auto [chats_tx, chats_rx] =
      runtime::watch<ChatList>(ChatList{kLinks, kCalls});
  std::ostringstream out;
  Inputs in;
  in.config.log_file = log.string();
  in.config.token_list_file = (dir / "tokens.json").string();
  in.config.mode = Mode::DryRun;
  in.td = td;
  in.updates = std::move(updates_rx);
  in.chats = std::move(chats_rx);
  in.blocking = pool;
  in.out = &out;
  auto [stop_tx, stop_rx] = runtime::unbounded<StopRequest>();
  in.stop = std::move(stop_rx);
  auto ended = boost::asio::co_spawn(rt.executor(), run_with(std::move(in)),
                                     boost::asio::use_future);

  updates_tx.try_send(text_message(kCalls, 1 << 20, "gm"));
  ASSERT_TRUE(
      eventually([&] { return count_lines(log, "msg", "chat", kCalls) == 1; }));

  // The pool is busy until the test lets it go: a page handed to it waits.
  std::promise<void> release;
  boost::asio::post(*pool,
                    [go = release.get_future()]() mutable { go.wait(); });
  struct Release {
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_on_exit{release};

  const std::string link = pages.url() + "/big";
  updates_tx.try_send(text_message(kLinks, 2 << 20, "have a look " + link));
  ASSERT_TRUE(eventually([&] { return !pages.targets().empty(); }));

  // The page has arrived and waits for its scan; a call elsewhere goes out.
  updates_tx.try_send(text_message(kCalls, 3 << 20, "ape " + mint));
  EXPECT_TRUE(
      eventually([&] { return count_lines(log, "sent", "ca", mint) == 1; }));
  EXPECT_EQ(count_lines(log, "fetched", "link", link), 0u);

  release.set_value();
  EXPECT_TRUE(eventually(
      [&] { return count_lines(log, "fetched", "link", link) == 1; }));
  // The loop ends, and with it its HTTP clients' threads, which hand their
  // answers to the runtime; so does a job still on the pool. Both before the
  // runtime goes.
  stop_tx.try_send(StopRequest{});
  EXPECT_TRUE(ended.get());
  pool->join();
  ::unsetenv(links::kLoopbackPortEnv);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvanta::loop
