#ifndef KORVANTA_READER_TG_TD_CLIENT_H_
#define KORVANTA_READER_TG_TD_CLIENT_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tl/expected.hpp>
#include <unordered_map>

#include "reader/tg/tdjson.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/oneshot.h"
#include "runtime/runtime.h"

namespace korvanta::tg {

/// A TDLib object (request, answer or update) with TDLib's own field names.
using Object = nlohmann::json;

/// TDLib's "error" answer.
struct TdError {
  std::int32_t code = 0;
  std::string message;
};

/// The answer to one request: the awaited object or TDLib's error.
using TdResult = tl::expected<Object, TdError>;

/// The object's "@type", or empty when it has none or it is not text.
std::string_view type_of(const Object& obj);

/// The deepest nesting of arrays and objects that `parse` accepts. TDLib's
/// objects are a few levels deep; a value nested far deeper would be walked
/// recursively (compared, copied, written) further on and could overflow the
/// stack.
inline constexpr int kMaxDepth = 1000;

/// Reads one JSON text as TDLib writes it: the same value that
/// nlohmann's own parser gives (discarded when the text is not JSON), built
/// about twice as fast. A text nested deeper than `kMaxDepth` is discarded
/// too, and `too_deep`, when given, says so. Called on the receive thread for
/// every answer and update.
Object parse(std::string_view text, bool* too_deep = nullptr);

/// Set once the receive thread has passed on authorizationStateClosed
/// (release ordering); never reset.
extern std::atomic<bool> CLOSED;
/// Whether the latest updateConnectionState said connectionStateReady
/// (relaxed ordering). The desktop demo mode sets it true itself.
extern std::atomic<bool> CONNECTED;

/// Reads `CLOSED` (acquire).
bool closed();

/// What the session logic needs from TDLib: one request, one answer. The
/// sign-in and the commands talk to this, so tests can put a script in
/// place of the library.
class Td {
 public:
  virtual ~Td() = default;
  /// Sends `request` and waits for its answer. Callers never set "@extra".
  virtual runtime::Task<TdResult> call(Object request) = 0;
};

/// Sends `request`; `done` gets the answer that `call` would give. With the
/// library client it runs on the receive thread as the answer arrives (it
/// must be short and must not block); with any other `Td`, on a task of `ex`.
/// For work that only passes an answer on: no task has to be woken for it.
void call_then(std::shared_ptr<Td> td, runtime::Executor ex, Object request,
               std::function<void(TdResult)> done);

/// A request already written as compact JSON object text, with at least one
/// member and no "@extra": a request sent for every call is cheaper written
/// than built as a tree and then written.
struct RequestText {
  std::string text;
};

/// `call_then` for a request written as text.
void call_then(std::shared_ptr<Td> td, runtime::Executor ex,
               RequestText request, std::function<void(TdResult)> done);

/// `td.call(request)` with TDLib's error turned into an `Error` whose message
/// is TDLib's message, as users are shown it.
runtime::Task<Result<Object>> request(Td& td, Object request);

/// The one TDLib JSON client of the process. Requests get "@extra" from a
/// process-wide counter and wait on a one-shot answer; the receive thread
/// hands each answer to its waiter and every update to the update channel.
class Client : public Td, public std::enable_shared_from_this<Client> {
 public:
  /// Sets TDLib's log verbosity (1: errors only) with td_execute, so its own
  /// logging never floods standard error, then creates the client id.
  static std::shared_ptr<Client> create(TdJson lib);
  explicit Client(TdJson lib);
  /// Stops the receive thread and joins it (see stop_receiving).
  ~Client() override;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::int32_t id() const { return id_; }

  /// Any thread. Completes when the receive thread hands over the answer;
  /// an error "telegram client closed" when the waiter is dropped unanswered
  /// or the receive thread has ended (after the closed state, or stopped).
  runtime::Task<TdResult> call(Object request) override;

  /// Any thread. `done` runs on the receive thread with what `call` would
  /// have completed with (at once, on the calling thread, when the receive
  /// thread has already ended).
  void call_then(Object request, std::function<void(TdResult)> done);
  void call_then(RequestText request, std::function<void(TdResult)> done);

  /// Any thread. A new channel that gets the "@type" of every connection
  /// state TDLib reports from now on, in order (it replaces an earlier
  /// one, which then ends). Nothing is kept for a channel that is dropped.
  runtime::Receiver<std::string> connection_states();

  /// td_execute: synchronous requests that need no client (null when TDLib
  /// gave nothing back or the answer is not JSON).
  Object execute(const Object& request);

  /// Starts the thread "tdlib-receive", which calls td_receive (2 s time-out),
  /// keeps `CLOSED` and `CONNECTED`, and pushes every update into `updates`
  /// (dropped once the receiver is gone). The thread ends by itself right
  /// after it has passed on authorizationStateClosed (the process has one
  /// client, and nothing comes after that state), or when stopped. Once
  /// only. Error when the thread cannot be started.
  Result<void> start_receiving(runtime::Sender<Object> updates);

  /// Handles one text from td_receive: an answer goes to the waiter of its
  /// "@extra" (an unknown one is dropped), anything else is an update. Text
  /// that is not a JSON object is reported as one line on standard error.
  /// Called by the receive thread; exposed for tests.
  void dispatch(const char* text);

  /// Ends the receive loop after its current td_receive (at most its 2 s
  /// time-out; at once when the thread has already ended) and joins the
  /// thread. Idempotent; must not be called on the receive thread. Called by
  /// the destructor and by close_and_wait. Whatever still runs at process
  /// exit is stopped the same way, so no thread is inside libtdjson while
  /// the process tears down.
  void stop_receiving();

  /// Joins the receive thread if it has passed on authorizationStateClosed
  /// (it then ends at once); does nothing otherwise.
  void join_if_closed();

  /// This client has passed on authorizationStateClosed. A later client of
  /// the same process (a new sign-in after the session ended) starts open.
  bool reached_closed() const {
    return saw_closed_.load(std::memory_order_acquire);
  }

 private:
  void receive_loop();
  // Once the receive thread has ended: every request still waiting, and
  // every later one, is answered "telegram client closed" at once.
  void end_waiters();

  TdJson lib_;
  std::int32_t id_ = 0;
  std::mutex mu_;
  // What gets the answer to a request: `call`'s one-shot or `call_then`'s
  // function.
  using Waiter = std::function<void(TdResult)>;
  // Registers `done` under a fresh "@extra" and sends the request (answers
  // it at once when the receive thread has ended); returns the extra.
  std::uint32_t send_request(Object req, Waiter done);
  std::uint32_t send_request(RequestText req, Waiter done);
  // Registers `done` under a fresh "@extra"; none when the receive thread
  // has ended, after `done` has been answered at once.
  std::optional<std::uint32_t> add_waiter(Waiter& done);
  static void answer(const Waiter& waiter, TdResult r);
  std::unordered_map<std::uint32_t, Waiter> waiters_;
  bool receive_ended_ = false;  // guarded by mu_
  runtime::Sender<Object> updates_;
  std::mutex states_mu_;
  runtime::Sender<std::string> states_;  // guarded by states_mu_
  std::atomic<bool> stop_{false};
  // This client passed on authorizationStateClosed.
  std::atomic<bool> saw_closed_{false};
  // Guards thread_: stop_receiving may race the exit hook.
  std::mutex thread_mu_;
  std::thread thread_;
};

/// The session of a command: the client and the update stream, which
/// `authorize` reads first and the reading loop afterwards.
struct Session {
  std::shared_ptr<Client> client;
  runtime::Receiver<Object> updates;
};

/// Loads TDLib, creates the process's one client id, the update channel and
/// the receive thread. Sends no request. Errors: TDLib cannot be loaded (the
/// text says what to install), "spawn receive thread: {reason}".
Result<Session> start();

/// Sends `close` (its answer waited for at most `answer_wait`, then ignored),
/// then polls every 20 ms for at most `closed_wait` until TDLib reports the
/// closed state: ending the process before that can crash it. Does not send
/// `close` again once TDLib has reported that state. The state is the
/// client's own when `td` is a `Client` (whose receive thread is then joined
/// before this returns), else `CLOSED`.
runtime::Task<void> close_and_wait(
    Td& td, std::chrono::milliseconds answer_wait = std::chrono::seconds(3),
    std::chrono::milliseconds closed_wait = std::chrono::seconds(3));

}  // namespace korvanta::tg

#endif  // KORVANTA_READER_TG_TD_CLIENT_H_
