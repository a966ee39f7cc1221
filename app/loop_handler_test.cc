/*
 * Tests for LoopHandler that run it against a recording window, a recording tray backend and fake
 * clocks and system ties, so every effect can be checked as an exact sequence. Each test builds
 * the handler with `make`, usually calls `start` to clear what start-up did, and then feeds
 * events: ticks with a moved `now_`, clicks by the id the tray gave an action, closes, reopens and
 * links. Results are read from the window log, the tray log, the App's published values and the
 * settings.json file in the temporary directory.
 */
#include "app/loop_handler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app_testing.h"
#include "app/files.h"
#include "app/tray_testing.h"
#include "reader/tg/tg_testing.h"
#include "runtime/runtime.h"
#include "service/product.h"

namespace korvanta::app {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using tray::MenuAction;

// Logs each WindowPort call as a short string so that tests can compare whole call sequences.
class RecordingWindow : public WindowPort {
 public:
  void show_and_focus() override { log.push_back("show"); }
  void hide() override { log.push_back("hide"); }
  void minimize() override { log.push_back("minimize"); }
  void run_script(std::string_view script) override {
    log.push_back("script " + std::string(script));
  }
  void set_taskbar_visible(bool visible) override {
    log.push_back(visible ? "taskbar on" : "taskbar off");
  }
  // Returns the log and empties it, so each check sees only the calls made since the previous
  // take.
  std::vector<std::string> take() { return std::exchange(log, {}); }

  std::vector<std::string> log;
};

const std::string kMint = "So11111111111111111111111111111111111111112x";

class LoopHandlerTest : public ::testing::Test {
 protected:
  // tg::CONNECTED is a global flag that `set_reading` and several tests turn on; resetting it here
  // keeps it from leaking into the next test.
  ~LoopHandlerTest() override { tg::CONNECTED = false; }

  // The handler over `app_`, with a recording status item unless `no_tray`.
  void make(Settings settings = {}, bool no_tray = false) {
    app_ = testing::make_app(rt_, dir_.path(), false, std::move(settings));
    LoopOptions o;
    // Time moves only when a test advances `now_` or `unix_ms_`, which makes deadlines checkable
    // to the millisecond.
    o.now = [this] { return now_; };
    o.unix_ms = [this] { return unix_ms_; };
    o.agent_file = [this] { return agent_; };
    // Records each request, fails with `autostart_error_` when one is set, and otherwise writes or
    // removes `agent_`, so the entry file exists exactly while start at login is on.
    o.set_autostart = [this](bool on) -> Result<void> {
      autostart_calls_.push_back(on);
      if (autostart_error_) return fail(*autostart_error_);
      if (on) {
        std::ofstream(agent_) << "entry\n";
      } else {
        std::filesystem::remove(agent_);
      }
      return {};
    };
    o.open_url = [this](std::string_view url) { opened_.emplace_back(url); };
    o.open_link = [this](std::shared_ptr<App>, std::string url) {
      links_.push_back(std::move(url));
    };
    o.quit_cleanly = [this](std::shared_ptr<App>, std::shared_ptr<tg::Td>) {
      ++quit_cleanly_calls_;
    };
    TrayFactory factory;
    if (!no_tray) {
      factory = [this](const tray::Icon&) {
        return std::make_unique<tray::testing::RecordingBackend>(tray_log_);
      };
    } else {
      // A factory that returns null stands for a system with no tray host; `start` then falls back
      // to the window and its taskbar entry.
      factory = [](const tray::Icon&) { return nullptr; };
    }
    handler_ = std::make_unique<LoopHandler>(app_, window_, std::move(factory),
                                             std::move(o));
  }

  // Reading one chat: linked, connected, the reader started with a chat.
  void set_reading() {
    // The state that the close-note tests treat as reading: linked, connected, the reader started,
    // and one chat id published.
    app_->paired = true;
    tg::CONNECTED = true;
    app_->started = true;
    app_->chat_ids.send(ChatIds{5});
  }

  // Finds the id that the tray's entries gave an action. A missing action fails the test and
  // returns 0.
  tray::ItemId id_of(MenuAction action) const {
    for (const auto& e : handler_->tray()->entries) {
      if (e.action == action) return e.id;
    }
    ADD_FAILURE() << "no entry";
    return 0;
  }
  // Starts the handler and forgets what the start did.
  void start() {
    // Clears both logs after start, so later expectations see only the event under test.
    handler_->start();
    window_.take();
    tray_log_.clear();
  }
  Settings saved() const {
    // Reads settings.json back from disk. A missing or unparsable file fails the expectation and
    // yields default Settings.
    auto s = parse_settings(
        read_file(dir_.path() / "settings.json").value_or(std::string()));
    EXPECT_TRUE(s) << "settings.json missing or bad";
    return s.value_or(Settings{});
  }
  bool has_saved() const {
    return std::filesystem::exists(dir_.path() / "settings.json");
  }
  std::vector<std::string> take_tray() { return std::exchange(tray_log_, {}); }

  runtime::Runtime rt_{1};
  testing::TempDir dir_;
  std::filesystem::path agent_ = dir_.path() / "agent.desktop";
  std::shared_ptr<App> app_;
  RecordingWindow window_;
  std::vector<std::string> tray_log_;
  // Declared after `window_`, so it is destroyed first and its `WindowPort&` never outlives the
  // window.
  std::unique_ptr<LoopHandler> handler_;
  LoopHandler::Clock::time_point now_ =
      LoopHandler::Clock::time_point{} + std::chrono::hours(1);
  // A fixed wall clock. The event written later is stamped 1 000 ms before it and shows as "just
  // now"; adding 60 000 ms turns that into "1m ago".
  std::int64_t unix_ms_ = 1'700'000'000'000;
  std::optional<std::string> autostart_error_;
  std::vector<bool> autostart_calls_;
  std::vector<std::string> opened_;
  std::vector<std::string> links_;
  int quit_cleanly_calls_ = 0;
};

TEST_F(LoopHandlerTest, StartBuildsTheMenuAndRefreshesOnceASecond) {
  make();
  handler_->start();
  ASSERT_NE(handler_->tray(), nullptr);
  EXPECT_TRUE(window_.take().empty());
  auto calls = take_tray();
  EXPECT_EQ(calls.front(), "remove_all");
  EXPECT_EQ(handler_->tray()->entries.size(), 10u);
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tooltip Not linked"),
            calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "icon 36"), calls.end());
  // The first refresh is due one kRefreshEvery after start.
  EXPECT_EQ(handler_->next_wake(), now_ + seconds(1));

  // Nothing changed: the refresh a second later touches nothing.
  now_ += milliseconds(999);
  // At 999 ms no refresh is due yet. At exactly 1 s it runs, but nothing has changed, so the
  // backend receives no calls at all.
  handler_->tick();
  now_ += milliseconds(1);
  handler_->tick();
  EXPECT_TRUE(take_tray().empty());

  // The first recorded call adds the last-call line once; later ticks only
  // advance its age.
  app_->rows.set({testing::chat_row(-1, "Alpha")});
  nlohmann::json line = {{"ev", "event"},
                         {"t", unix_ms_ - 1'000},
                         {"event",
                          {{"eventId", "telegram:-1:7"},
                           {"mint", kMint},
                           {"source", {{"channelId", "-1"}}}}}};
  // The event's channelId -1 matches the chat row -1 named Alpha, which is why the expected line
  // carries that name.
  std::ofstream(dir_.path() / "events.jsonl") << line.dump() << "\n";
  now_ += seconds(1);
  handler_->tick();
  calls = take_tray();
  // Adding the last-call line rebuilds the menu once; the expected text shortens kMint to its
  // first and last four characters around an ellipsis.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove_all"), 1);
  const auto last = id_of(MenuAction::LastCall);
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      "text " + std::to_string(last) +
                          " So11\u2026112x \u00b7 Alpha \u00b7 just now"),
            calls.end());

  now_ += seconds(1);
  unix_ms_ += 60'000;
  // Only the age changes, so the refresh sends a single text call for the last-call entry.
  handler_->tick();
  EXPECT_EQ(
      take_tray(),
      (std::vector<std::string>{"text " + std::to_string(last) +
                                " So11\u2026112x \u00b7 Alpha \u00b7 1m ago"}));
}

TEST_F(LoopHandlerTest, WithoutATrayTheWindowAndTaskbarEntryStay) {
  make({}, /*no_tray=*/true);
  ::testing::internal::CaptureStderr();
  handler_->start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tray: cannot create the item\n");
  EXPECT_EQ(handler_->tray(), nullptr);
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"show", "taskbar on"}));

  // Clicks and refreshes do nothing without a tray; closing minimises, so
  // the taskbar entry stays the way back.
  now_ += seconds(1);
  handler_->tick();
  // Id 100 is arbitrary: with no tray there are no entries, so the click does nothing.
  handler_->menu_clicked(100);
  // Without a tray, closing minimises rather than hides, so the taskbar entry stays the way back.
  handler_->close_requested();
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"minimize"}));
  EXPECT_FALSE(handler_->quit_requested());
}

TEST_F(LoopHandlerTest, WithoutATrayTheCloseNotePointsAtTheTaskbar) {
  make({.sources = {5}, .running = true}, /*no_tray=*/true);
  set_reading();
  ::testing::internal::CaptureStderr();
  handler_->start();
  (void)::testing::internal::GetCapturedStderr();
  window_.take();

  handler_->close_requested();
  EXPECT_EQ(window_.take(),
            (std::vector<std::string>{"script window.showCloseNote && "
                                      "window.showCloseNote('taskbar')"}));
  // Exactly kCloseNoteHide after the close the deadline is due, and the tick minimises the window.
  now_ += kCloseNoteHide;
  handler_->tick();
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"minimize"}));
  // Back from the taskbar (the launcher reopens the running copy).
  handler_->reopen();
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"show"}));
}

TEST_F(LoopHandlerTest, UndecodableIdleIconMeansNoTray) {
  make();
  bool asked = false;
  LoopOptions o;
  o.now = [this] { return now_; };
  // The icon loader fails for every variant, and the test checks that the factory is then never
  // asked for an item.
  o.icons = [](int) { return std::optional<tray::Icon>(); };
  LoopHandler h(
      app_, window_,
      [&](const tray::Icon&) -> std::unique_ptr<tray::Backend> {
        asked = true;
        return nullptr;
      },
      std::move(o));
  ::testing::internal::CaptureStderr();
  h.start();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "tray: cannot create the item\n");
  EXPECT_FALSE(asked);
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"show", "taskbar on"}));
}

TEST_F(LoopHandlerTest, FirstCloseWhileReadingShowsTheNoteThenHides) {
  make({.sources = {5}, .running = true});
  set_reading();
  start();

  handler_->close_requested();
  EXPECT_EQ(window_.take(),
            (std::vector<std::string>{
                "script window.showCloseNote && window.showCloseNote()"}));
  // The flag is written to disk at the first close, so the note is not shown again in a later run
  // either.
  EXPECT_TRUE(saved().close_note_shown);
  // The refresh due at +1 s comes before the hide at +2 s, so `next_wake` still reports the
  // refresh.
  EXPECT_EQ(handler_->next_wake(), now_ + seconds(1));

  now_ += milliseconds(1'999);
  // At 1 999 ms the refresh has run and the next one is due at 2 999 ms, but the hide deadline at
  // 2 000 ms is earlier, so `next_wake` is now_ + 1 ms.
  handler_->tick();
  EXPECT_TRUE(window_.take().empty());
  EXPECT_EQ(handler_->next_wake(), now_ + milliseconds(1));
  now_ += milliseconds(1);
  handler_->tick();
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"hide"}));
  EXPECT_FALSE(handler_->hide_deadline());

  // The note is shown once: the next close hides at once.
  handler_->reopen();
  window_.take();
  handler_->close_requested();
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"hide"}));
}

TEST_F(LoopHandlerTest, CloseWhenNotReadingHidesAtOnceAndSavesNothing) {
  // Not linked, and linked but paused.
  for (bool paired : {false, true}) {
    // Paused in both runs, so the App is not reading. The close hides at once and settings.json is
    // never created.
    make({.sources = {5}, .running = true, .paused = true});
    app_->paired = paired;
    tg::CONNECTED = true;
    start();
    handler_->close_requested();
    EXPECT_EQ(window_.take(), (std::vector<std::string>{"hide"}));
    EXPECT_FALSE(has_saved());
    EXPECT_FALSE(app_->settings.get().close_note_shown);
  }
}

TEST_F(LoopHandlerTest, ReopenOrALinkCancelsThePendingHide) {
  make({.sources = {5}, .running = true});
  set_reading();
  start();
  handler_->close_requested();
  window_.take();

  now_ += seconds(1);
  // A reopen before the deadline drops the pending hide, so the tick at +6 s hides nothing.
  handler_->reopen();
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"show"}));
  EXPECT_FALSE(handler_->hide_deadline());
  now_ += seconds(5);
  handler_->tick();
  EXPECT_TRUE(window_.take().empty());

  // Links too: the window comes back and each link is handed on in order.
  handler_->close_requested();  // hides at once now
  window_.take();
  // The window is shown once for the batch, and the links reach `open_link` in the order given.
  handler_->open_links({"rivodiraviviru://a", "rivodiraviviru://b"});
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"show"}));
  EXPECT_EQ(links_, (std::vector<std::string>{"rivodiraviviru://a",
                                              "rivodiraviviru://b"}));
}

// Settings with a chosen chat (or none) and the two reading flags.
Settings reading_settings(bool chat, bool running, bool paused) {
  Settings s;
  if (chat) s.sources = {5};
  s.running = running;
  s.paused = paused;
  return s;
}

// Each case sets whether chat ids are published (reading), whether a managed mode is watching a
// chat, and whether Telegram reports ready. It then checks the running and paused flags and the
// notice after one ToggleReading click.
TEST_F(LoopHandlerTest, ToggleReading) {
  struct Case {
    const char* what;
    Settings settings;
    bool reading, managed, ready;
    // Expected afterwards.
    bool running, paused;
    std::string notice;
  };
  // clang-format off
  const Case cases[] = {
      {"reading: pause", reading_settings(true, true, false),
       true, false, false, true, true, ""},
      {"paused, running: resume", reading_settings(true, true, true),
       false, false, false, true, false, ""},
      {"paused, managed: resume", reading_settings(false, false, true),
       false, true, false, false, false, ""},
      {"never started, no chat", reading_settings(false, false, false),
       false, false, true, false, false, "Choose a Telegram chat first."},
      {"never started, chat chosen", reading_settings(true, false, false),
       false, false, true, true, false, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's file, so that `has_saved` reflects only this case.
    std::filesystem::remove(dir_.path() / "settings.json");
    make(c.settings);
    app_->paired = true;
    tg::CONNECTED = true;
    // The reader counts as started so that apply only publishes.
    app_->started = true;
    if (c.reading) app_->chat_ids.send(ChatIds{5});
    if (c.managed) app_->managed.set({.mode = "server", .watching = {5}});
    if (c.ready) app_->set_tg("ready");
    start();

    handler_->menu_clicked(id_of(MenuAction::ToggleReading));
    const Settings s = app_->settings.get();
    EXPECT_EQ(s.running, c.running);
    EXPECT_EQ(s.paused, c.paused);
    EXPECT_EQ(app_->notice.get().text, c.notice);
    // A successful toggle leaves the window alone and saves the new settings. Refusing with a
    // notice instead shows the window and saves nothing.
    if (c.notice.empty()) {
      EXPECT_TRUE(window_.take().empty());
      EXPECT_EQ(saved(), s);
    } else {
      EXPECT_EQ(window_.take(), (std::vector<std::string>{"show"}));
      EXPECT_FALSE(has_saved());
    }
  }
}

TEST_F(LoopHandlerTest, ResumeWhenReadyPublishesTheChat) {
  make({.sources = {5}});
  app_->paired = true;
  tg::CONNECTED = true;
  app_->started = true;
  app_->set_tg("ready");
  start();
  handler_->menu_clicked(id_of(MenuAction::ToggleReading));
  // Resuming while ready publishes the chosen chat at once.
  EXPECT_EQ(app_->chat_ids.borrow(), ChatIds{5});
  // The refresh runs at once and shows the new state.
  auto calls = take_tray();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "tooltip Reading 1 chat"),
            calls.end());
}

TEST_F(LoopHandlerTest, LaunchAtLoginFollowsTheEntryFile) {
  make();
  start();
  const auto id = std::to_string(id_of(MenuAction::LaunchAtLogin));

  handler_->menu_clicked(id_of(MenuAction::LaunchAtLogin));
  EXPECT_EQ(autostart_calls_, std::vector<bool>{true});
  auto calls = take_tray();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "check " + id + " on"),
            calls.end());

  handler_->menu_clicked(id_of(MenuAction::LaunchAtLogin));
  EXPECT_EQ(autostart_calls_, (std::vector<bool>{true, false}));
  EXPECT_TRUE(window_.take().empty());

  // A refusal becomes the window's notice and the mark stays off.
  autostart_error_ = "Start on login works from the installed app only.";
  handler_->menu_clicked(id_of(MenuAction::LaunchAtLogin));
  EXPECT_EQ(app_->notice.get().text,
            "Start on login works from the installed app only.");
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"show"}));
  calls = take_tray();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "check " + id + " off"),
            calls.end());
}

TEST_F(LoopHandlerTest, ShowInDockFlipsSavesAndSwitchesAtOnce) {
  make();
  start();
  const auto id = std::to_string(id_of(MenuAction::ShowInDock));
  handler_->menu_clicked(id_of(MenuAction::ShowInDock));
  // The setting starts on, so the first click turns it off, saves it and hides the taskbar entry
  // immediately.
  EXPECT_FALSE(app_->settings.get().show_in_dock);
  EXPECT_FALSE(saved().show_in_dock);
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"taskbar off"}));
  auto calls = take_tray();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "check " + id + " off"),
            calls.end());

  handler_->menu_clicked(id_of(MenuAction::ShowInDock));
  EXPECT_TRUE(saved().show_in_dock);
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"taskbar on"}));
}

TEST_F(LoopHandlerTest, OtherItemsAndUnknownIds) {
  make();
  start();
  handler_->menu_clicked(id_of(MenuAction::OpenKetterly));
  EXPECT_EQ(opened_,
            std::vector<std::string>{"https://terminal.korvanta.io/razezud"});
  // The tray, the window and the command line send the user to one page.
  EXPECT_EQ(opened_.at(0), "https://" + std::string(signal::kScraperPage));
  handler_->menu_clicked(id_of(MenuAction::OpenWindow));
  EXPECT_EQ(window_.take(), (std::vector<std::string>{"show"}));
  take_tray();

  // A click on the status line only re-sets the check marks.
  handler_->menu_clicked(id_of(MenuAction::Status));
  auto calls = take_tray();
  // Clicking the status line itself sends exactly two check calls and nothing else.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0].starts_with("check "));
  EXPECT_TRUE(calls[1].starts_with("check "));

  // Separators and unknown ids are ignored entirely.
  handler_->menu_clicked(id_of(MenuAction::Separator));
  handler_->menu_clicked(12345);
  EXPECT_TRUE(take_tray().empty());
  EXPECT_TRUE(window_.take().empty());
  // Ignored ids force no refresh: the next wake is still the regular one.
  EXPECT_EQ(handler_->next_wake(), now_ + seconds(1));
}

TEST_F(LoopHandlerTest, QuitEndsTheLoopAndClosesReading) {
  make();
  start();
  app_->chat_ids.send(ChatIds{5});

  handler_->menu_clicked(id_of(MenuAction::Quit));
  EXPECT_TRUE(handler_->quit_requested());
  EXPECT_EQ(handler_->exit_code(), 0);
  // No refresh after Quit, and later clicks are not taken.
  handler_->menu_clicked(id_of(MenuAction::OpenWindow));
  EXPECT_TRUE(take_tray().empty());
  EXPECT_TRUE(window_.take().empty());

  handler_->quit();
  // `quit` publishes an empty chat list. With no client set, `quit_cleanly` is never called.
  EXPECT_TRUE(app_->chat_ids.borrow().empty());
  // No Telegram session was started, so nothing is asked of it.
  EXPECT_EQ(quit_cleanly_calls_, 0);
}

TEST_F(LoopHandlerTest, QuitClosesAStartedTelegramSessionOnce) {
  make();
  // A scripted client that answers every request with ok counts as a started session.
  app_->client.set(std::make_shared<tg::testing::ScriptedTd>(
      [](const tg::Object&) { return tg::testing::ok(); }));
  start();
  handler_->quit();
  // The second `quit` does nothing, so the client is closed once only.
  handler_->quit();
  EXPECT_EQ(quit_cleanly_calls_, 1);
}

}  // namespace
}  // namespace korvanta::app
