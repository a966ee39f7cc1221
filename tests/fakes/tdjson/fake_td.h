#ifndef KORVANTA_TESTS_FAKES_TDJSON_FAKE_TD_H_
#define KORVANTA_TESTS_FAKES_TDJSON_FAKE_TD_H_

// The scripted stand-in behind libtdjson_fake.so: plays a scenario (see
// README.md) through TDLib's JSON client calls. Thread-safe: td_send and
// td_execute may come from any thread, td_receive from one.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvanta::fake_td {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

/// An update with its delay after the previous item of its list.
struct Timed {
  int after_ms = 0;
  Json update;
};

/// One way of answering a matched request.
struct Answer {
  std::optional<Json> reply;
  std::optional<Json> error;  // {"code":..., "message":...}
  int delay_ms = 0;
  std::vector<Timed> then;
};

struct Rule {
  Json match;
  std::vector<Answer> answers;  // one, or a sequence used in order
  bool sequence = false;
  std::optional<int> times;
  int used = 0;
};

enum class Start { kNone, kAuthorized, kWaitPhone };

struct Scenario {
  Start start = Start::kWaitPhone;
  std::optional<std::string> code;  // the one accepted code; any when unset
  std::optional<std::string>
      password;  // asks for a password after the code when set
  std::string password_hint;
  std::optional<Json> me;
  std::map<std::int64_t, Json> users;
  std::vector<Json> chats;  // in list order
  std::vector<Timed> updates;
  std::vector<Timed> after_ready;
  std::vector<Rule> rules;
};

/// Reads a scenario; the error text names the offending key.
std::optional<Scenario> parse_scenario(const Json& j, std::string& error);

/// CPU time the stand-in has spent on its callers' threads (inside the four
/// exported functions), in nanoseconds. The stand-in runs inside the process
/// that loads it, so a bench takes this share out of that process's CPU time.
std::int64_t caller_cpu_ns();

/// Counts the CPU time of the calling thread from its construction to its
/// destruction into caller_cpu_ns(), when `enabled`, with the part of its own
/// two clock reads that falls outside that window.
class CallerCpu {
 public:
  explicit CallerCpu(bool enabled);
  ~CallerCpu();
  CallerCpu(const CallerCpu&) = delete;
  CallerCpu& operator=(const CallerCpu&) = delete;

 private:
  std::int64_t start_ns_;
};

class Engine {
 public:
  /// Reads KORVANTA_FAKE_TD_SCENARIO, KORVANTA_FAKE_TD_RECORD,
  /// KORVANTA_FAKE_TD_INJECT and KORVANTA_FAKE_TD_CLOCK. A scenario that
  /// cannot be loaded is reported on standard error and turns every answer
  /// into an error naming it.
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  int create_client();
  void send(int client_id, std::string_view request);
  /// The next due object as JSON text, or nothing once `timeout_s` passed
  /// (real time, whatever the scenario's clock).
  std::optional<std::string> receive(double timeout_s);
  std::string execute(std::string_view request);
  /// Whether CallerCpu counts the stand-in's time on its callers' threads:
  /// whenever there is a record to report it in. With
  /// KORVANTA_FAKE_TD_ASYNC_SEND too: td_receive still hands out and
  /// records each update on the caller's thread, and td_send copies and
  /// queues, several microseconds a message that are not the program's.
  bool works_on_callers() const { return record_fd_ >= 0; }

 private:
  struct Out {
    Clock::time_point due;
    std::uint64_t seq;
    int client_id;
    Json object;
    bool injected;
    // The text handed out when not empty: an injected line as it came,
    // which spares dumping the parsed copy again.
    std::string text;
    bool operator>(const Out& o) const {
      return due != o.due ? due > o.due : seq > o.seq;
    }
  };
  struct Client {
    bool started = false;
    bool closed = false;
    bool ready_emitted = false;
    int chat_loads = 0;
    std::string phone;
  };

  void start_client_locked(int id, Clock::time_point now);
  void push_locked(int client_id, Clock::time_point due, Json object,
                   bool injected = false, std::string text = {});
  // Schedules `list` one after the other from `base`; returns when the last is
  // due.
  Clock::time_point push_list_locked(int client_id, Clock::time_point base,
                                     const std::vector<Timed>& list);
  void answer_locked(int client_id, const Json& request, const Answer& a,
                     Clock::time_point now);
  bool answer_by_rule_locked(int client_id, const Json& request,
                             Clock::time_point now);
  bool answer_by_default_locked(int client_id, const Json& request,
                                Clock::time_point now);
  void set_auth_state_locked(int client_id, Clock::time_point at, Json state);
  // The time delays are counted in: the steady clock, or with
  // KORVANTA_FAKE_TD_CLOCK=held a clock that moves only when told to.
  Clock::time_point now() const;
  void advance(Clock::duration d);
  // Reads the inject file and parses its complete lines without holding
  // `mu_`, then schedules them under it.
  void poll_inject();
  // Appends one record line: `head` and `tail` around the monotonic time
  // (`at_ns` when not negative, else the present one). Written at once, it
  // is read under `record_mu_` so that lines stay in time order; in the
  // queued mode the stand-in's thread writes it later, and order by time is
  // not kept. The line goes out with one write, so a reader never sees half
  // of it except while it is being written.
  void record(std::string_view head, std::string_view tail,
              std::int64_t at_ns = -1);
  // What td_send does with a request, on the caller's thread or, with
  // KORVANTA_FAKE_TD_ASYNC_SEND, on the stand-in's own; `at_ns` as above.
  // In that mode record lines are written by that thread too.
  void handle_send(int client_id, std::string_view text, std::int64_t at_ns);
  void send_worker();

  // Guards the scenario, the clients and the queue of due objects.
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Scenario> scenario_;
  std::string load_error_;
  std::map<int, Client> clients_;
  int last_client_ = 0;
  std::uint64_t seq_ = 0;
  std::priority_queue<Out, std::vector<Out>, std::greater<Out>> out_;
  bool held_ = false;
  Clock::time_point held_at_ = Clock::now();
  std::atomic<Clock::rep> advanced_{0};
  // The record file has a lock of its own: td_send must never wait for
  // td_receive's bookkeeping, nor the other way round.
  std::mutex record_mu_;
  int record_fd_ = -1;
  // Touched only by td_receive (one thread at a time, like TDLib's).
  std::mutex inject_mu_;
  std::string inject_path_;
  int inject_fd_ = -1;
  std::string inject_buf_;
  // Watches the injection file and queues its lines the moment they arrive,
  // so that an update written there is handed out at once instead of at the
  // next look of a polling td_receive (which batched a steady stream).
  void watch_inject();
  void place_this_thread(const char* name);
  std::once_flag inject_started_;
  std::atomic<bool> inject_stop_{false};
  std::thread inject_thread_;
  // KORVANTA_FAKE_TD_ASYNC_SEND: requests queued by td_send, and record
  // lines, handled in order by a thread of the stand-in's own, as TDLib
  // hands requests to its own threads.
  struct Pending {
    int client_id;       // a request's; unused for a record line
    std::string text;    // the request, or the record line to write
    std::int64_t at_ns;  // when td_send was called; -1 for a record line
  };
  bool async_send_ = false;
  std::mutex send_mu_;
  std::condition_variable send_cv_;
  std::deque<Pending> send_queue_;
  bool send_stop_ = false;
  std::thread send_thread_;
  // Queues `job` for the stand-in's thread, starting it on first use, and
  // wakes that thread when `wake`.
  void queue_job(Pending job, bool wake);
  void write_line(std::string_view line);
};

}  // namespace korvanta::fake_td

#endif  // KORVANTA_TESTS_FAKES_TDJSON_FAKE_TD_H_
