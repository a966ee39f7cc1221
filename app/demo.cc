/*
 * Runs demo mode without TDLib. demo_boot plays the phone, code and password prompts against the
 * build-time answers, then loads fixed rows, marks the app ready, calls apply and spawns the photo
 * and chat-sync tasks. Demo rows get negative ids offset from kDemoIdBase, which lets
 * demo_fetch_photos recover each row's index from its id. demo_calls wakes on every tick and, once
 * chat ids are published, appends an invented event and receipt pair to the event log, which it
 * opens only when first needed.
 */
#include "app/demo.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "app/account.h"
#include "app/files.h"
#include "app/follow_server.h"
#include "detect/text.h"
#include "runtime/files.h"

#ifndef KORVANTA_DEMO_CODE
#error "KORVANTA_DEMO_CODE must be set by the build"
#endif
#ifndef KORVANTA_DEMO_PASSWORD
#error "KORVANTA_DEMO_PASSWORD must be set by the build"
#endif

namespace korvanta::app {

namespace {

namespace asio = boost::asio;

// Demo ids are -(kDemoIdBase + n); row 2 gets -1001000000002.
constexpr std::int64_t kDemoIdBase = 1001000000000;
constexpr std::chrono::milliseconds kPhoneWait{600};
constexpr std::chrono::milliseconds kLoadWait{800};
constexpr std::chrono::milliseconds kPhotoWait{2000};
constexpr std::chrono::milliseconds kCallTick{5000};

// One fixed demo chat; avatar decides whether its row gets a generated thumbnail and a photo file
// id.
struct DemoChat {
  const char* title;
  const char* kind;
  bool avatar;
};

constexpr std::array<DemoChat, 5> kDemoChats = {{
    {"Solana Alpha Calls", "channel", true},
    {"Memecoin Hunters", "group", true},
    {"Launchpad Alerts", "channel", true},
    {"Korvanta Test", "group", false},
    {"Mum", "private", false},
}};

constexpr std::array<const char*, 3> kDemoMints = {
    "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN",
    "DezXAZ8z7PnrnRJjz3wXBoRgixCa6xjnB7YaB1pPB263",
    "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr",
};

// Suspends the coroutine on a steady timer bound to its own executor, without blocking the thread.
runtime::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes 4 characters per started 3-byte group plus a terminating NUL, hence the
  // +1; the string is then cut to the returned length. For 5 bytes this gives 4*((5+2)/3)+1 = 9,
  // resized to 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Wall-clock milliseconds since the epoch, used as the t field of the log lines.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

}  // namespace

std::string_view demo_code() { return KORVANTA_DEMO_CODE; }
std::string_view demo_password() { return KORVANTA_DEMO_PASSWORD; }

std::int64_t demo_chat_id(std::int64_t n) { return -(kDemoIdBase + n); }

std::string demo_photo(std::int64_t n) {
  static constexpr std::array<std::array<const char*, 2>, 3> kPairs = {{
      {"#BE1B2A", "#212323"},
      {"#14B8A6", "#1E3A8A"},
      {"#F59E0B", "#BE1B2A"},
  }};
  // The double modulo keeps the index in 0..2 for negative n: n = -1 gives ((-1 % 3) + 3) % 3 = 2.
  const auto& pair = kPairs[static_cast<std::size_t>(((n % 3) + 3) % 3)];
  return std::string(
             "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 "
             "64\"><defs>"
             "<linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" y2=\"1\">"
             "<stop offset=\"0\" stop-color=\"") +
         pair[0] + "\"/><stop offset=\"1\" stop-color=\"" + pair[1] +
         "\"/></linearGradient></defs>"
         "<rect width=\"64\" height=\"64\" fill=\"url(#g)\"/>"
         "<circle cx=\"32\" cy=\"26\" r=\"11\" fill=\"#fff\" opacity=\".85\"/>"
         "<rect x=\"14\" y=\"41\" width=\"36\" height=\"16\" rx=\"8\" "
         "fill=\"#fff\" "
         "opacity=\".85\"/></svg>";
}

// Row i gets demo_chat_id(i). Rows with an avatar carry an SVG data URL as thumbnail and i as
// photo_file_id, but no photo until demo_fetch_photos runs.
std::vector<ChatRow> demo_rows() {
  std::vector<ChatRow> rows;
  for (std::size_t i = 0; i < kDemoChats.size(); ++i) {
    const auto n = static_cast<std::int64_t>(i);
    ChatRow row;
    row.id = demo_chat_id(n);
    row.title = kDemoChats[i].title;
    row.kind = kDemoChats[i].kind;
    if (kDemoChats[i].avatar) {
      row.thumb = "data:image/svg+xml;base64," + base64(demo_photo(n));
      row.photo_file_id = static_cast<std::int32_t>(n);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Only the first non-blank character is checked for "+", while digits are counted over the whole
// answer: "+39 333 123" has 8 digits and passes, "+39 333" has 5 and fails.
bool demo_phone_ok(std::string_view answer) {
  const auto first = answer.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string_view::npos || answer[first] != '+') return false;
  std::size_t digits = 0;
  for (char c : answer) digits += (c >= '0' && c <= '9') ? 1 : 0;
  return digits >= 8;
}

// v picks the message id (v + 1000), the mint and evidence kind (v mod 3) and the outcome (v mod
// 4), so the output pattern repeats every 12 ticks. For example, v = 5 gives message 1005, the
// third mint with "text" evidence, and "queued".
std::string demo_call_lines(std::int64_t chat, std::uint64_t v,
                            std::uint64_t t_ms) {
  struct Outcome {
    const char* state;
    const char* reason;
  };
  static constexpr std::array<Outcome, 4> kOutcomes = {{
      {"forwarded", nullptr},
      {"queued", nullptr},
      {"skipped", "CHAT_NOT_ENABLED"},
      {"filled", nullptr},
  }};
  const std::string chat_text = std::to_string(chat);
  const std::string msg = std::to_string(v + 1000);
  const std::string mint = kDemoMints[v % 3];
  const auto& outcome = kOutcomes[v % 4];
  const nlohmann::json event = {
      {"ev", "event"},
      {"t", t_ms},
      {"queued", true},
      {"event",
       {{"eventId", "telegram:" + chat_text + ":" + msg},
        {"mint", mint},
        {"mintEvidence", v % 3 == 1 ? "fragment" : "text"},
        {"source", {{"channelId", chat_text}}}}}};
  // Stamped 120 ms after its event; reason is null for every outcome except the skipped one.
  const nlohmann::json receipt = {
      {"ev", "signal_receipt"},
      {"t", t_ms + 120},
      {"chat", chat_text},
      {"message", msg},
      {"mint", mint},
      {"state", outcome.state},
      {"reason", outcome.reason ? nlohmann::json(outcome.reason)
                                : nlohmann::json(nullptr)}};
  return event.dump() + "\n" + receipt.dump() + "\n";
}

runtime::Task<void> demo_boot(std::shared_ptr<App> app,
                              tg::Prompter& prompter) {
  // Phone: any number with a country code will do.
  std::optional<std::string> error;
  std::string phone;
  // Each pass re-asks with the last error shown; no answer from the prompter ends the boot without
  // signing in.
  while (true) {
    tg::Step step{tg::Step::Phone{}};
    auto answer = co_await prompter.ask(std::move(step), error);
    if (!answer) co_return;
    if (demo_phone_ok(*answer)) {
      phone = std::move(*answer);
      break;
    }
    error = "That phone number is not valid. Use the country code, e.g. +39.";
  }
  co_await sleep_for(kPhoneWait);

  // Cleared between steps so the next prompt opens without the previous step's message.
  error.reset();
  while (true) {
    // Built before the co_await: GCC 12 mishandles such temporaries in it.
    tg::Step step{tg::Step::Code{phone}};
    auto answer = co_await prompter.ask(std::move(step), error);
    if (!answer) co_return;
    // The code is compared after trimming ASCII whitespace, while the password below must match
    // exactly.
    if (text::trim_ascii_space(*answer) == demo_code()) break;
    error = "Wrong code. Check the latest message from Telegram.";
  }

  error.reset();
  while (true) {
    tg::Step step{tg::Step::Password{"usual one"}};
    auto answer = co_await prompter.ask(std::move(step), error);
    if (!answer) co_return;
    if (*answer == demo_password()) break;
    error = "Wrong password.";
  }

  // me is set before the status changes, rows are in place before "ready", and apply runs after
  // "ready", which it needs to publish chat ids.
  app->signin.with([](SignIn& s) { s.me = "Demo User"; });
  app->set_tg("loading");
  co_await sleep_for(kLoadWait);
  app->rows.set(demo_rows());
  runtime::spawn(app->executor, demo_fetch_photos(app), "photos");
  app->set_tg("ready");
  app->apply();
  runtime::spawn(app->executor, follow_server(app), "chat sync");
}

// Runs once after kPhotoWait. Each row's index is recovered as -id - kDemoIdBase, so
// -1001000000001 gives 1, and its photo address carries no file id.
runtime::Task<void> demo_fetch_photos(std::shared_ptr<App> app) {
  co_await sleep_for(kPhotoWait);
  app->rows.with([](std::vector<ChatRow>& rows) {
    for (auto& row : rows) {
      if (!row.thumb) continue;
      const std::int64_t n = -row.id - kDemoIdBase;
      row.photo_path = "demo:" + std::to_string(n);
      row.photo = "/photo/" + std::to_string(row.id);
    }
  });
}

// v advances on every tick, including ticks that write nothing, so the invented calls keep
// cycling.
runtime::Task<void> demo_calls(std::shared_ptr<App> app) {
  files::LineFile log;
  for (std::uint64_t v = 0;; ++v) {
    co_await sleep_for(kCallTick);
    const ChatIds ids = app->chat_ids.borrow();
    if (ids.empty()) continue;
    // Opened the first time there is something to write, with mode 0600; a failed open is retried
    // on the next tick.
    if (!log.is_open()) {
      auto opened =
          files::LineFile::open(app->config.log_file, 0600, "event log");
      if (!opened) continue;
      log = std::move(*opened);
    }
    // One write, so a reader of the log never sees the pair half written.
    (void)log.append(demo_call_lines(ids.front(), v, now_ms()));
  }
}

// Returns api_url with trailing slashes removed plus "/link", so a base with or without a final
// slash yields the same page. This happens only for the welcome link page with a loopback api_url.
std::optional<std::string> demo_link_page(std::string_view url,
                                          std::string_view api_url) {
  // The window's welcome link page: the terminal asks the signed-in user to
  // link this computer. Without the service there is no such page, so the
  // local stand-in plays it.
  constexpr std::string_view kWelcomeLinkPage =
      "https://terminal.korvanta.io/razezud?link=desktop";
  constexpr std::string_view kLocal = "http://127.0.0.1:";
  if (url != kWelcomeLinkPage || !api_url.starts_with(kLocal))
    return std::nullopt;
  std::string_view base = api_url;
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base) + "/link";
}

}  // namespace korvanta::app
