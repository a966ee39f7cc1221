// The reading loop through `run_with`, with a scripted TDLib: changes of the
// chat list while it runs. The command line gives the loop a fixed list, so
// only a published list can change it.

#include "reader/loop/loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "reader/tg/tg_testing.h"
#include "runtime/runtime.h"

namespace korvanta::loop {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::int64_t kChatA = -1001;
constexpr std::int64_t kChatB = -1002;
constexpr std::int64_t kC = -1003;
constexpr std::int64_t kWatched = -1004;

Json new_message(std::int64_t chat, std::int64_t id, const std::string& text) {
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

std::vector<Json> lines_of(const fs::path& p, const std::string& ev) {
  std::vector<Json> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) {
    Json j = Json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.value("ev", "") == ev)
      out.push_back(std::move(j));
  }
  return out;
}

// Bounded only against a hang.
bool wait_for(const std::function<bool()>& pred) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Starts the loop on `rt` with a scripted TDLib, its update stream and its
// published chat list.
void start_loop(runtime::Runtime& rt, const fs::path& log,
                std::shared_ptr<tg::Td> td,
                runtime::Receiver<tg::Object> updates,
                runtime::WatchReceiver<ChatList> chats, std::ostream& out,
                std::vector<std::int64_t> watch = {}) {
  Inputs in;
  in.config.log_file = log.string();
  in.config.watch = std::move(watch);
  in.td = std::move(td);
  in.updates = std::move(updates);
  in.chats = std::move(chats);
  in.blocking = std::make_shared<boost::asio::thread_pool>(1);
  in.out = &out;
  boost::asio::co_spawn(rt.executor(), run_with(std::move(in)),
                        boost::asio::detached);
}

bool has_msg(const fs::path& log, std::int64_t chat, std::int64_t id) {
  for (const Json& l : lines_of(log, "msg")) {
    if (l["chat"] == chat && l["msg_id"] == id) return true;
  }
  return false;
}

TEST(LoopChatList, AddedChatsOpenRemovedOnesCloseUnlessWatched) {
  const fs::path dir = fs::temp_directory_path() /
                       ("korvanta-loop-chats-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path log = dir / "events.jsonl";

  // What the loop asked TDLib, kept under a lock: the loop runs on the
  // runtime's threads.
  std::mutex mu;
  std::vector<Json> asked;
  auto requests = [&](const std::string& type) {
    std::lock_guard lk(mu);
    std::vector<std::int64_t> chats;
    for (const Json& r : asked) {
      if (r.value("@type", "") == type)
        chats.push_back(r.value("chat_id", std::int64_t{0}));
    }
    return chats;
  };
  auto td = std::make_shared<tg::testing::ScriptedTd>(
      [&](const tg::Object& r) -> tg::TdResult {
        {
          std::lock_guard lk(mu);
          asked.push_back(r);
        }
        const std::string type = r.value("@type", "");
        if (type == "openChat" || type == "closeChat") return tg::testing::ok();
        if (type == "getChat") {
          return Json{
              {"@type", "chat"},
              {"id", r["chat_id"]},
              {"type",
               {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 1}}}};
        }
        return tg::testing::td_error(404, "Not Found");
      });

  runtime::Runtime rt(2);
  auto [updates_tx, updates_rx] = runtime::unbounded<tg::Object>();
  auto [chats_tx, chats_rx] =
      runtime::watch<ChatList>(ChatList{kChatA, kChatB, kWatched});
  std::ostringstream out;
  start_loop(rt, log, td, std::move(updates_rx), std::move(chats_rx), out,
             {kWatched});

  // Running once the first message of a source chat is logged.
  updates_tx.try_send(new_message(kChatA, 1 << 20, "gm"));
  ASSERT_TRUE(wait_for([&] { return has_msg(log, kChatA, 1 << 20); }));
  EXPECT_TRUE(lines_of(log, "sources").empty());

  // A leaves, C comes; the watched chat leaves the list but stays open.
  chats_tx.send(ChatList{kC, kChatB});
  ASSERT_TRUE(wait_for([&] { return !lines_of(log, "sources").empty(); }));
  const Json sources = lines_of(log, "sources")[0];
  EXPECT_EQ(sources["chats"], Json::array({kC, kChatB}));
  EXPECT_EQ(requests("openChat"), (std::vector<std::int64_t>{
                                      kWatched, kChatB, kChatA, kWatched, kC}));
  EXPECT_EQ(requests("closeChat"), (std::vector<std::int64_t>{kChatA}));
  // The new chat's handle is looked up like those of the first list.
  EXPECT_EQ(requests("getChat").back(), kC);

  // From now on A's messages are no longer read, C's are.
  updates_tx.try_send(new_message(kChatA, 2 << 20, "gm"));
  updates_tx.try_send(new_message(kC, 1 << 20, "gm"));
  ASSERT_TRUE(wait_for([&] { return has_msg(log, kC, 1 << 20); }));
  EXPECT_FALSE(has_msg(log, kChatA, 2 << 20));

  // An empty list leaves the loop running and idle.
  chats_tx.send(ChatList{});
  ASSERT_TRUE(wait_for([&] { return lines_of(log, "sources").size() == 2; }));
  EXPECT_EQ(lines_of(log, "sources")[1]["chats"], Json::array());
  EXPECT_EQ(requests("closeChat"),
            (std::vector<std::int64_t>{kChatA, kC, kChatB}));
  fs::remove_all(dir);
}

TEST(LoopUpdates, AnUnreadableUpdateIsDroppedAndTheLoopGoesOn) {
  const fs::path dir = fs::temp_directory_path() /
                       ("korvanta-loop-bad-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const fs::path log = dir / "events.jsonl";
  auto td = std::make_shared<tg::testing::ScriptedTd>(
      [](const tg::Object&) -> tg::TdResult {
        return tg::testing::td_error(404, "Not Found");
      });
  runtime::Runtime rt(2);
  auto [updates_tx, updates_rx] = runtime::unbounded<tg::Object>();
  auto [chats_tx, chats_rx] = runtime::watch<ChatList>(ChatList{kChatA});
  std::ostringstream out;
  start_loop(rt, log, td, std::move(updates_rx), std::move(chats_rx), out);

  // Fields of types TDLib never sends: none may stop the loop.
  for (const Json& bad :
       {Json{{"@type", 5}},
        Json{{"@type", "updateMessageIsPinned"},
             {"chat_id", kChatA},
             {"message_id", 1},
             {"is_pinned", "yes"}},
        Json{{"@type", "updateMessageSendFailed"},
             {"old_message_id", 1},
             {"error_message", 7}},
        Json{{"@type", "updateNewMessage"}, {"message", {{"content", 3}}}}}) {
    updates_tx.try_send(bad);
  }
  updates_tx.try_send(new_message(kChatA, 1 << 20, "gm"));
  EXPECT_TRUE(wait_for([&] { return has_msg(log, kChatA, 1 << 20); }));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvanta::loop
