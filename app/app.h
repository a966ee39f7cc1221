#ifndef KORVANTA_APP_APP_H_
#define KORVANTA_APP_APP_H_

// The desktop application's shared state: one object per process, reached by
// every window request, the boot and follow-up tasks and the window handler.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/chat_row.h"
#include "app/settings.h"
#include "app/status.h"
#include "reader/config/config.h"
#include "reader/loop/loop.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "runtime/watch.h"
#include "service/chat_sync.h"
#include "service/device.h"

namespace korvanta::app {

/// A value behind its own blocking mutex, held only for a copy or a short
/// update, never across a wait.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  /// A copy of the value.
  T get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  /// Replaces the value.
  void set(T value) {
    std::lock_guard lk(mu_);
    value_ = std::move(value);
  }
  /// Runs `f(value&)` under the lock and returns its result.
  template <class F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  auto with(F&& f) const {
    std::lock_guard lk(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }

 private:
  mutable std::mutex mu_;
  T value_{};
};

/// What the window shows of the Telegram sign-in. Words: "starting",
/// "phone", "code", "password", "other_device", "loading", "ready", "error".
struct SignIn {
  std::string tg = "starting";
  std::optional<std::string> error;
  std::optional<std::string> hint;
  /// The signed-in account's name.
  std::optional<std::string> me;
  /// An answer is on its way to TDLib.
  bool busy = false;
};

/// The server-managed chat state.
struct Managed {
  /// Empty until the service was heard in this run, "server" while its
  /// selection is in force, "local" after it said chat routes are not live.
  std::string mode;
  /// The chat ids the service selected.
  std::vector<std::int64_t> watching;
  /// The service no longer knows this device.
  bool revoked = false;
  /// The last call to the service's chat routes failed (a server or network
  /// error); it is tried again every 15 s.
  bool unreachable = false;
};

/// The one-line message for the window, announced by its sequence number.
struct Notice {
  std::uint64_t seq = 0;
  std::string text;
};

using ChatIds = std::vector<std::int64_t>;

/// TDLib ended the signed-in session from outside (a logout on another
/// device, or Telegram closed it): the sign-in starts over.
struct SessionEnded {};

/// The shared state. Built once by `app::main` before any task starts and
/// never destroyed; held through `std::shared_ptr`. Fields that change after
/// start-up sit behind their own mutex (`Guarded`) or are atomics; the
/// operations below take at most one of those mutexes at a time. Where two
/// are held together, the settings come first and the managed state second.
struct App : std::enable_shared_from_this<App> {
  /// What `app::main` hands over; every other field starts at its initial
  /// value.
  struct Init {
    Config config;
    runtime::Executor executor;
    std::filesystem::path data_dir;
    Settings settings;
    std::optional<signal::Device> device;
    bool demo = false;
  };

  explicit App(Init init);
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  /// The reader configuration; `session_dir` is TDLib's directory (and the
  /// device record's), `log_file` the event log.
  const Config config;
  /// Lets synchronous code spawn tasks on the runtime.
  const runtime::Executor executor;
  /// Holds "settings.json".
  const std::filesystem::path data_dir;
  /// Demo mode; fixed for the process.
  const bool demo;

  /// Sign-in answers from the window to the prompter (at most 4 waiting).
  runtime::Sender<std::string> answers;
  /// The chats the reader should read; written only by `apply`.
  runtime::WatchSender<ChatIds> chat_ids;

  Guarded<SignIn> signin;
  Guarded<Settings> settings;
  /// Taken once by the boot task.
  Guarded<std::optional<runtime::Receiver<std::string>>> answer_rx;
  /// From the reader task to the sign-in task (at most one waiting).
  runtime::Sender<SessionEnded> session_ended;
  /// Taken once by the boot task.
  Guarded<std::optional<runtime::Receiver<SessionEnded>>> session_ended_rx;
  /// The Telegram client, set once right after the session starts (read by
  /// chat look-ups and quitting).
  Guarded<std::shared_ptr<tg::Td>> client;
  /// The Update stream, parked after sign-in until the reader takes it.
  Guarded<std::optional<runtime::Receiver<tg::Object>>> updates;
  /// The first receiver of `chat_ids`, handed to the reader.
  Guarded<std::optional<runtime::WatchReceiver<ChatIds>>> chat_ids_rx;
  Guarded<std::vector<ChatRow>> rows;
  Guarded<Managed> managed;
  Guarded<std::optional<signal::Device>> device;
  Guarded<Notice> notice;
  /// When the window last asked to be handed a pairing link.
  Guarded<std::optional<std::chrono::steady_clock::time_point>> link_intent;

  /// This computer is linked (relaxed; readers only decide what to show).
  std::atomic<bool> paired{false};
  /// The reader has been started in this process (false again once it ended).
  std::atomic<bool> started{false};
  /// Notified when `started` clears, for a stop that waits for the reader.
  std::mutex started_mu;
  std::condition_variable started_cv;
  /// Asks the running reader to end; set while the reader task runs.
  Guarded<std::optional<runtime::Sender<loop::StopRequest>>> reader_stop;
  /// A pairing attempt is in progress (taken by compare-exchange).
  std::atomic<bool> pairing{false};

  /// Writes the settings to "settings.json" (in place, 0600 when created).
  /// The in-memory settings keep their values whatever happens.
  Result<void> save() const;
  /// Replaces word, error and hint together; keeps `me`; clears `busy`.
  void set_tg(std::string word, std::optional<std::string> error = std::nullopt,
              std::optional<std::string> hint = std::nullopt);
  /// Marks an answer as on its way to TDLib.
  void busy();
  /// Signed in and the chat list loaded (`tg` is "ready").
  bool logged_in() const;
  /// Adds 1 to the notice number and replaces its text.
  void set_notice(std::string text);
  /// Remembers now as the moment the window asked for a pairing link.
  void ask_for_link();
  /// The managed mode text: "", "server" or "local".
  std::string managed_mode() const;
  /// The title of the row with `id`, none when no row has it.
  std::optional<std::string> chat_title(std::int64_t id) const;
  /// {"id", "photo", "thumb", "title"} of the row with `id`, or
  /// {"id", "title": "Chat {id}"} when no row has it.
  nlohmann::json chat_json(std::int64_t id) const;
  /// The reader's state for the tray.
  TrayStatus tray_status() const;

  /// The recent calls from the tail of the event log, newest first, at most
  /// 50. Reads the log file; never fails.
  nlohmann::json forwards() const;

  /// Works out the chats to read and publishes them on `chat_ids` (every
  /// call publishes); starts the reader the first time there is something
  /// to read. Never fails; safe from any task.
  void apply();

  /// Asks a running reader to end and blocks until it has, so that its
  /// queued signals get their lines: at most `loop::kStopGrace` and 2 s more.
  /// Returns at once when no reader runs. Main thread only, never a runtime
  /// worker.
  void stop_reading();

  /// The reader task: owns the reading loop until it ends.
  runtime::Task<void> start_reading(Config config,
                                    std::shared_ptr<tg::Td> client,
                                    runtime::Receiver<tg::Object> updates,
                                    runtime::WatchReceiver<ChatIds> chats);

  /// The chat catalogue for the service, built from the rows.
  static std::vector<chat_sync::ReportedChat> reportable_chats(
      const std::vector<ChatRow>& rows);
};

}  // namespace korvanta::app

#endif  // KORVANTA_APP_APP_H_
