#include "reader/tg/td_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "reader/tg/tg.h"
#include "runtime/json_text.h"

// The sanitizer's leak check reads this hook. TDLib keeps some of its own
// allocations (its SQLite handles, per-thread state of the thread that called
// td_receive) until the process ends; those are the library's, not ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libtdjson.so\n";
}

namespace korvanta::tg {
namespace {

namespace asio = boost::asio;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// An in-process TDLib JSON interface: records calls, plays queued texts.
struct FakeLib {
  static inline std::mutex mu;
  static inline std::vector<std::string>
      calls;  // "execute:{...}", "create", "send:{...}"
  static inline std::deque<std::string>
      to_receive;  // what td_receive hands out
  static inline std::string last;

  static int create() {
    std::lock_guard l(mu);
    calls.push_back("create");
    return 7;
  }
  static void send(int id, const char* r) {
    std::lock_guard l(mu);
    calls.push_back("send:" + std::to_string(id) + ":" + r);
  }
  static inline int receives = 0;
  static const char* receive(double) {
    std::lock_guard l(mu);
    ++receives;
    if (to_receive.empty()) return nullptr;
    last = std::move(to_receive.front());
    to_receive.pop_front();
    return last.c_str();
  }
  static const char* execute(const char* r) {
    std::lock_guard l(mu);
    calls.push_back(std::string("execute:") + r);
    last = R"({"@type":"ok"})";
    return last.c_str();
  }
  static TdJson table() {
    std::lock_guard l(mu);
    calls.clear();
    to_receive.clear();
    return TdJson{create, send, receive, execute, "fake"};
  }
  static std::vector<std::string> sent() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& c : calls) {
      if (c.starts_with("send:")) out.push_back(c);
    }
    return out;
  }
};

// The "@extra" the client put on the n-th request it sent.
std::uint32_t extra_of_sent(std::size_t n) {
  const std::string s = FakeLib::sent().at(n);
  return Object::parse(s.substr(s.find('{')))["@extra"].get<std::uint32_t>();
}

TEST(Client, SetsVerbosityBeforeCreatingTheClient) {
  auto client = Client::create(FakeLib::table());
  EXPECT_EQ(client->id(), 7);
  std::lock_guard l(FakeLib::mu);
  EXPECT_THAT(
      FakeLib::calls,
      ElementsAre(
          R"(execute:{"@type":"setLogVerbosityLevel","new_verbosity_level":1})",
          "create"));
}

TEST(Client, AnswersReachTheirWaitersByExtra) {
  auto client = Client::create(FakeLib::table());
  runtime::Runtime rt(2);
  auto first = asio::co_spawn(rt.executor(), client->call({{"@type", "getMe"}}),
                              asio::use_future);
  auto second = asio::co_spawn(
      rt.executor(), client->call({{"@type", "getChat"}, {"chat_id", 5}}),
      asio::use_future);
  while (FakeLib::sent().size() < 2) std::this_thread::yield();
  // Which request went first depends on the workers; match by type.
  const bool me_first = FakeLib::sent()[0].find("getMe") != std::string::npos;
  const auto me_extra = extra_of_sent(me_first ? 0 : 1);
  const auto chat_extra = extra_of_sent(me_first ? 1 : 0);
  EXPECT_NE(me_extra, chat_extra);

  // An answer for an extra nobody waits for is dropped; malformed text is
  // reported and skipped; both leave the waiters alone.
  ::testing::internal::CaptureStderr();
  client->dispatch(R"({"@type":"ok","@extra":999999999})");
  client->dispatch(R"({"@type":"ok","@extra":"text"})");
  client->dispatch("{not json");
  client->dispatch("[1,2]");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  EXPECT_THAT(err, HasSubstr("tdlib-receive: "));

  client->dispatch(("{\"@type\":\"error\",\"code\":400,\"message\":\"Chat not "
                    "found\",\"@extra\":" +
                    std::to_string(chat_extra) + "}")
                       .c_str());
  client->dispatch(("{\"@type\":\"user\",\"first_name\":\"Ann\",\"@extra\":" +
                    std::to_string(me_extra) + "}")
                       .c_str());
  TdResult me = first.get();
  ASSERT_TRUE(me);
  EXPECT_EQ((*me)["first_name"], "Ann");
  EXPECT_FALSE(me->contains("@extra"));
  TdResult chat = second.get();
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().code, 400);
  EXPECT_EQ(chat.error().message, "Chat not found");
}

TEST(Client, ReceiveThreadKeepsFlagsAndPassesUpdatesOn) {
  CLOSED.store(false);
  CONNECTED.store(false);
  auto client = Client::create(FakeLib::table());
  auto [tx, rx] = runtime::unbounded<Object>();
  {
    std::lock_guard l(FakeLib::mu);
    FakeLib::to_receive = {
        R"({"@type":"updateConnectionState","state":{"@type":"connectionStateReady"}})",
        R"({"@type":"updateOption","name":"x","value":{"@type":"optionValueEmpty"}})",
        "garbage",
        R"({"@type":"updateConnectionState","state":{"@type":"connectionStateConnecting"}})",
        R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateClosed"}})",
        R"({"@type":"updateOption","name":"after-closed"})",
    };
  }
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(client->start_receiving(std::move(tx)));
  runtime::Runtime rt(1);
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto u = rt.block_on(rx.recv());
    ASSERT_TRUE(u);
    seen.push_back((*u)["@type"]);
  }
  // The thread ended by itself after the closed state: joining it does not
  // wait, and it never asked TDLib for more.
  client->join_if_closed();
  {
    std::lock_guard l(FakeLib::mu);
    EXPECT_EQ(FakeLib::to_receive.size(), 1u);
  }
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(seen,
              ElementsAre("updateConnectionState", "updateOption",
                          "updateConnectionState", "updateAuthorizationState"));
  EXPECT_FALSE(CONNECTED.load());
  EXPECT_TRUE(closed());
}

TEST(Client, DestroyingTheClientStopsAndJoinsItsReceiveThread) {
  auto client = Client::create(FakeLib::table());
  auto [tx, rx] = runtime::unbounded<Object>();
  ASSERT_TRUE(client->start_receiving(std::move(tx)));
  EXPECT_FALSE(client->start_receiving(runtime::Sender<Object>()));
  // Not closed: joining only on the closed state does not wait.
  client->join_if_closed();
  client.reset();
  int receives = 0;
  {
    std::lock_guard l(FakeLib::mu);
    receives = FakeLib::receives;
  }
  // No thread is left calling td_receive once the client is gone.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  std::lock_guard l(FakeLib::mu);
  EXPECT_EQ(FakeLib::receives, receives);
}

TEST(Client, RequestsEndOnceTheReceiveThreadHasEnded) {
  CLOSED.store(false);
  auto client = Client::create(FakeLib::table());
  auto [tx, rx] = runtime::unbounded<Object>();
  ASSERT_TRUE(client->start_receiving(std::move(tx)));
  runtime::Runtime rt(1);
  std::optional<TdResult> pending;
  std::thread waiter([&] {
    Object req = {{"@type", "getMe"}};
    pending = rt.block_on(client->call(std::move(req)));
  });
  while (FakeLib::sent().empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard l(FakeLib::mu);
    FakeLib::to_receive.push_back(
        R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateClosed"}})");
  }
  // TDLib answers nothing after its closed state: the waiter is not left
  // waiting for ever.
  waiter.join();
  ASSERT_TRUE(pending);
  ASSERT_FALSE(*pending);
  EXPECT_EQ(pending->error().message, "telegram client closed");
  // A later request is answered at once and never reaches TDLib.
  Object req = {{"@type", "getChats"}};
  auto later = rt.block_on(client->call(std::move(req)));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "telegram client closed");
  EXPECT_EQ(FakeLib::sent().size(), 1u);
  CLOSED.store(false);
}

TEST(Client, CallThenHandsTheAnswerToItsFunctionOrSaysClosed) {
  CLOSED.store(false);
  auto client = Client::create(FakeLib::table());
  std::vector<TdResult> got;
  client->call_then(Object{{"@type", "sendMessage"}},
                    [&](TdResult r) { got.push_back(std::move(r)); });
  // A request written as text goes out as its tree would have.
  client->call_then(RequestText{R"({"@type":"getMe","z":"é"})"},
                    [&](TdResult r) { got.push_back(std::move(r)); });
  ASSERT_EQ(FakeLib::sent().size(), 2u);
  const Object tree = {
      {"@type", "getMe"}, {"z", "é"}, {"@extra", extra_of_sent(1)}};
  EXPECT_EQ(FakeLib::sent()[1], "send:7:" + json_text::dump(tree));
  client->dispatch(("{\"@type\":\"message\",\"id\":9,\"@extra\":" +
                    std::to_string(extra_of_sent(0)) + "}")
                       .c_str());
  ASSERT_EQ(got.size(), 1u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ((*got[0])["id"], 9);
  EXPECT_FALSE(got[0]->contains("@extra"));

  // The receive thread ends at the closed state: the one still waiting is
  // answered, and a later one at once without reaching TDLib.
  auto [tx, rx] = runtime::unbounded<Object>();
  {
    std::lock_guard l(FakeLib::mu);
    FakeLib::to_receive.push_back(
        R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateClosed"}})");
  }
  ASSERT_TRUE(client->start_receiving(std::move(tx)));
  client->join_if_closed();
  while (!CLOSED.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  client->stop_receiving();
  ASSERT_EQ(got.size(), 2u);
  ASSERT_FALSE(got[1]);
  EXPECT_EQ(got[1].error().message, "telegram client closed");
  client->call_then(Object{{"@type", "getChats"}},
                    [&](TdResult r) { got.push_back(std::move(r)); });
  client->call_then(RequestText{R"({"@type":"getChats"})"},
                    [&](TdResult r) { got.push_back(std::move(r)); });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].error().message, "telegram client closed");
  EXPECT_EQ(got[3].error().message, "telegram client closed");
  EXPECT_EQ(FakeLib::sent().size(), 2u);
  CLOSED.store(false);
}

TEST(Client, OtherUpdatesNeverTouchConnected) {
  auto client = Client::create(FakeLib::table());
  for (bool start : {true, false}) {
    CONNECTED.store(start);
    client->dispatch(R"({"@type":"updateOption","name":"x"})");
    client->dispatch(
        R"({"@type":"updateAuthorizationState","authorization_state":{"@type":"authorizationStateReady"}})");
    client->dispatch(
        R"({"@type":"updateConnectionState"})");  // no state: not ready
    EXPECT_FALSE(CONNECTED.load());
  }
  client->dispatch(
      R"({"@type":"updateConnectionState","state":{"@type":"connectionStateReady"}})");
  EXPECT_TRUE(CONNECTED.load());
  client->dispatch(R"({"@type":"updateNewMessage","message":{}})");
  EXPECT_TRUE(CONNECTED.load());
}

// The receive thread's reader must give what nlohmann's parser gives, for
// TDLib's texts and for anything else: the same value, or discarded both.
TEST(TdParse, GivesWhatNlohmannGives) {
  const std::vector<std::string> texts = {
      R"({"@type":"updateNewMessage","message":{"@type":"message","chat_id":-1001000000003,"content":{"@type":"messageText","text":{"@type":"formattedText","entities":[{"@type":"textEntity","length":44,"offset":4,"type":{"@type":"textEntityTypeCode"}}],"text":"ca: 7xKXtg2CW87d97TXJSDpbD5jBkheTqA83TZRuJosgAsU \u200b l\u00e9 \ud83d\ude80 \"q\" \\ \n"}},"date":1765780000,"id":1048576,"is_pinned":false,"sender_id":{"@type":"messageSenderUser","user_id":4242}},"@extra":7})",
      R"({"a":1,"b":[true,false,null,-5,0,18446744073709551615,9223372036854775808,1.5,-2.25e-3]})",
      R"({"a":1,"a":2,"a":{"b":3}})",
      R"({"neg":-9223372036854775808})",
      R"(1E400)",
      R"(123456789012345678901234567890)",
      R"(-123456789012345678901234567890)",
      R"({"s":"\u0000 nul","k\u00e9":"v","esc":"\/\b\f\r\t"})",
      R"(  [ ]  )",
      R"("text")",
      R"(42)",
      R"(-7)",
      R"(null)",
      R"({})",
      // Not JSON: each must come out discarded.
      "",
      "{",
      R"({"a":})",
      R"({"a":1} x)",
      R"({"s":"\ud800"})",
      "{\"s\":\"\x01\"}",
      "{\"s\":\"\xff\"}",
      "{\"s\":\"\xed\xa0\x80\"}",
      R"([1,])",
      R"({"a" 1})",
      R"(01)",
      R"(NaN)",
      R"([1e])",
  };
  // Equal values can differ in type (5 signed and 5 unsigned compare equal),
  // which decides what the loop's typed reads accept.
  std::function<bool(const Object&, const Object&)> same_types =
      [&](const Object& a, const Object& b) {
        if (a.type() != b.type()) return false;
        if (a.is_object()) {
          for (auto it = a.begin(); it != a.end(); ++it) {
            if (!same_types(it.value(), b.at(it.key()))) return false;
          }
        } else if (a.is_array()) {
          for (std::size_t i = 0; i < a.size(); ++i) {
            if (!same_types(a[i], b[i])) return false;
          }
        }
        return true;
      };
  auto check = [&](const std::string& text) {
    const Object want = Object::parse(text, nullptr, false);
    const Object got = parse(text);
    ASSERT_EQ(got.is_discarded(), want.is_discarded()) << text;
    if (want.is_discarded()) return;
    EXPECT_EQ(got, want) << text;
    EXPECT_EQ(got.dump(), want.dump()) << text;
    EXPECT_TRUE(same_types(got, want)) << text;
  };
  for (const std::string& t : texts) check(t);
  // A text past what the receive thread's parser keeps buffers for.
  std::string big = R"({"@type":"updateNewMessage","pad":")" +
                    std::string(3 << 20, 'x') + R"("})";
  check(big);
  // Every cut and every one-byte change of an update.
  const std::string update = texts[0];
  std::mt19937 rng(11);
  const std::string bytes =
      "{}[]\",:\\-+.0123456789eEtrufalsn \x01\x7f\xc3\xa9\xff";
  for (std::size_t i = 0; i <= update.size(); ++i) {
    check(update.substr(0, i));
    std::string changed = update;
    if (i < changed.size()) changed[i] = bytes[rng() % bytes.size()];
    check(changed);
  }
}

// `depth` arrays around `inner`.
std::string nested(int depth, const std::string& inner) {
  return std::string(static_cast<std::size_t>(depth), '[') + inner +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(TdParse, RefusesTextsNestedDeeperThanTheBound) {
  // The bound as a number, not the code's own constant: a change to it must
  // show here. Far above what TDLib sends, far below what overflows a stack.
  constexpr int kLevels = 1000;
  struct Case {
    std::string text;
    bool refused;
  } cases[] = {
      {nested(kLevels, "1"), false},
      {nested(kLevels + 1, "1"), true},
      {R"({"@type":"updateNewMessage","message":)" + nested(70'000, "{}") + "}",
       true},
      // An integer beyond 64 bits sends the text to the second parser, which
      // must refuse the depth as well.
      {"[123456789012345678901234567890," + nested(kLevels, "1") + "]", true},
      {"[123456789012345678901234567890," + nested(kLevels - 1, "1") + "]",
       false},
      {"[123456789012345678901234567890," + nested(kLevels - 1, "{}") + "]",
       true},
      {R"({"a":123456789012345678901234567890,"b":)" +
           nested(kLevels - 2, "{}") + "}",
       false},
      // Objects count as levels as arrays do.
      {nested(kLevels - 1, "{}"), false},
      {nested(kLevels, "{}"), true},
      {nested(kLevels - 2, R"({"a":[]})"), false},
      {nested(kLevels - 1, R"({"a":[]})"), true},
      // Not nested too deep: only not JSON.
      {nested(10, "1") + "]", false},
  };
  for (const Case& c : cases) {
    bool too_deep = !c.refused;
    const Object got = parse(c.text, &too_deep);
    EXPECT_EQ(too_deep, c.refused) << c.text.substr(0, 80);
    if (c.refused) {
      EXPECT_TRUE(got.is_discarded()) << c.text.substr(0, 80);
    }
  }
  EXPECT_EQ(parse(nested(kLevels, "1")), Object::parse(nested(kLevels, "1")));
}

TEST(Client, AnUpdateNestedTooDeepIsDroppedWithALine) {
  auto client = Client::create(FakeLib::table());
  const std::string deep =
      R"({"@type":"updateNewMessage","message":)" + nested(70'000, "{}") + "}";
  ::testing::internal::CaptureStderr();
  client->dispatch(deep.c_str());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      err, "tdlib-receive: dropped an answer nested deeper than 1000 levels (" +
               std::to_string(deep.size()) + " bytes)\n");
}

TEST(TdJsonSearch, EnvironmentFirstThenExecutableFolder) {
  EXPECT_THAT(tdjson_candidates("/x/fake.so", "/opt/bin"),
              ElementsAre("/x/fake.so"));
  const auto order = tdjson_candidates("", "/opt/bin");
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "/opt/bin/libtdjson.so");
  // An install under any prefix, the Debian package's among them.
  EXPECT_EQ(order[1], "/opt/bin/../lib/korvanta-reader/libtdjson.so");
  EXPECT_TRUE(order[2].ends_with("/lib/korvanta-reader/libtdjson.so"));
  EXPECT_TRUE(order[3].ends_with("/vendor/tdlib/libtdjson.so"));
  EXPECT_EQ(tdjson_candidates(nullptr, "").size(), 2u);
}

TEST(TdJsonSearch, MissingLibrarySaysWhatToInstall) {
  ::setenv("KORVANTA_TDJSON", "/nonexistent/libtdjson.so", 1);
  auto lib = load_tdjson();
  ::unsetenv("KORVANTA_TDJSON");
  ASSERT_FALSE(lib);
  EXPECT_THAT(lib.error().message(), HasSubstr("KORVANTA_TDJSON"));
  ASSERT_EQ(lib.error().causes().size(), 1u);
  EXPECT_THAT(lib.error().causes()[0], HasSubstr("/nonexistent/libtdjson.so"));
}

// A TDLib whose close is answered (or not); its closed state is set by the
// test.
class ClosingTd : public Td {
 public:
  explicit ClosingTd(bool answers) : answers_(answers) {}
  runtime::Task<TdResult> call(Object request) override {
    ++calls;
    last_type = request.value("@type", "");
    if (!answers_) {
      // Never answered; the caller's time-out cancels this wait.
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      std::chrono::hours(1));
      (void)co_await never.async_wait(
          boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return tl::unexpected(TdError{0, "cancelled"});
    }
    co_return Object{{"@type", "ok"}};
  }
  std::atomic<int> calls{0};
  std::string last_type;

 private:
  bool answers_;
};

TEST(CloseAndWait, WaitsForTheClosedStateButNotForEver) {
  using std::chrono::milliseconds;
  runtime::Runtime rt(2);
  {
    CLOSED.store(false);
    ClosingTd td(true);
    // The closed state comes some time after the close was asked for.
    std::thread later([&td] {
      while (td.calls.load() == 0) std::this_thread::sleep_for(milliseconds(1));
      std::this_thread::sleep_for(milliseconds(60));
      CLOSED.store(true);
    });
    const auto t0 = std::chrono::steady_clock::now();
    rt.block_on(close_and_wait(td, milliseconds(500), std::chrono::minutes(2)));
    const auto took = std::chrono::steady_clock::now() - t0;
    later.join();
    EXPECT_TRUE(closed());
    EXPECT_EQ(td.last_type, "close");
    // It went on once the state came, long before its own bound.
    EXPECT_LT(took, std::chrono::minutes(1));
  }
  {
    // Neither the answer nor the closed state comes: both waits are bounded.
    CLOSED.store(false);
    ClosingTd td(false);
    const auto t0 = std::chrono::steady_clock::now();
    rt.block_on(close_and_wait(td, milliseconds(30), milliseconds(60)));
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_FALSE(closed());
    EXPECT_GE(took, milliseconds(90));
    EXPECT_LT(took,
              std::chrono::seconds(30));  // bounded, on a loaded machine too
  }
  {
    // Already closed: nothing is sent.
    CLOSED.store(true);
    ClosingTd td(true);
    rt.block_on(close_and_wait(td, milliseconds(30), milliseconds(60)));
    EXPECT_EQ(td.calls, 0);
  }
}

// Gives this process a network of its own with no device up, not even
// loopback, so that nothing it sends leaves it. Needs a process with one
// thread (a user namespace is refused to others). False when the system
// allows neither a network namespace (as root) nor one inside a user
// namespace of the process's own.
bool enter_network_of_its_own() {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
  // The process keeps its own ids inside, or it could create no file.
  auto write = [](const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) ==
                    static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
  };
  return write("/proc/self/setgroups", "deny") &&
         write("/proc/self/uid_map",
               std::to_string(uid) + " " + std::to_string(uid) + " 1") &&
         write("/proc/self/gid_map",
               std::to_string(gid) + " " + std::to_string(gid) + " 1");
}

// Whether a datagram socket can be pointed at one of Telegram's addresses:
// false when there is no route out of this network at all.
bool has_a_route_to_telegram() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(443);
  ::inet_pton(AF_INET, "149.154.167.50", &to.sin_addr);
  const bool routed =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  ::close(fd);
  return routed;
}

constexpr std::string_view kNoNetworkOfItsOwn = "skip: ";

// The child's side of `RealTdlib.FreshSessionIsNotLoggedIn`: what went
// wrong, empty when nothing did.
std::string fresh_session_in_a_network_of_its_own(const std::string& dir) {
  if (!enter_network_of_its_own()) {
    return std::string(kNoNetworkOfItsOwn) +
           "no network namespace can be made here";
  }
  if (has_a_route_to_telegram()) return "the network namespace has a route out";
  auto session = start();
  if (!session) return "start: " + session.error().message();
  runtime::Runtime rt(2);
  Config config;
  config.session_dir = dir;
  auto r = rt.block_on(
      authorize(*session->client, config, session->updates, nullptr));
  if (r) return "a fresh session was signed in";
  if (r.error().message() != "not logged in: run `korvanta-reader login` first")
    return "authorize: " + r.error().message();
  rt.block_on(close_and_wait(*session->client));
  if (!closed()) return "TDLib did not report the closed state";
  return "";
}

// The real library, offline: a fresh session stops at the phone number.
// Offline for sure: in a child process with a network of its own, where
// nothing reaches Telegram, whatever TDLib starts before it is told anything
// (a request to stay off the network would be answered only once the
// session's parameters are set, after TDLib has begun to connect).
TEST(RealTdlib, FreshSessionIsNotLoggedIn) {
  const std::string lib = KORVANTA_SOURCE_DIR "/vendor/tdlib/libtdjson.so";
  if (!std::filesystem::exists(lib)) {
    GTEST_SKIP() << lib << " is absent: run scripts/setup to fetch TDLib";
  }
  ::setenv("KORVANTA_TDJSON", lib.c_str(), 1);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("korvanta-tdlib-smoke-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    ::alarm(120);  // a hang ends the child, and the parent says so
    const std::string why = fresh_session_in_a_network_of_its_own(dir.string());
    (void)!::write(report[1], why.data(), why.size());
    ::_exit(0);
  }
  ::close(report[1]);
  std::string why;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    why.append(buf, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child ended with status " << status;
  if (why.starts_with(kNoNetworkOfItsOwn)) {
    GTEST_SKIP() << why.substr(kNoNetworkOfItsOwn.size())
                 << ": the real TDLib is not started, since it would reach "
                    "the network";
  }
  EXPECT_EQ(why, "");
}

}  // namespace
}  // namespace korvanta::tg
