/*
 * Implements a scriptable fake of a JSON client library that answers the program's requests from a
 * scenario file. The engine's constructor reads environment variables and parses the scenario into
 * a session start, user and chat lists, timed updates and matching rules. Each request from `send`
 * (handled on the caller's thread, or on a worker thread when sends are asynchronous) is answered
 * by the first usable rule, then by built-in answers that follow the sign-in flow, and both
 * answers and updates go into one queue ordered by due time that `receive` drains. A watcher
 * thread reads extra updates from an injection file or FIFO, and an optional record file gets one
 * JSON line per request, execute call and delivered injected update. `mu_` guards clients, queue
 * and rule counters; the injection, send and record paths have their own locks.
 */
#include "tests/fakes/tdjson/fake_td.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <simdjson.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

namespace korvanta::fake_td {

namespace {

// The monotonic clock tests compare against (CLOCK_MONOTONIC on Linux).
std::int64_t mono_ns(Clock::time_point t) {
  // Whole nanoseconds since the clock's epoch, written as the "mono_ns" stamp of each record line.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             t.time_since_epoch())
      .count();
}

// CPU time used so far by the calling thread alone, so time other threads spend is not counted.
std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds joined into one count: 2 s and 5 ns give 2000000005.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Running total of every CallerCpu window, summed across threads; relaxed ordering is enough
// because only the total is read, and it is copied into each record line.
std::atomic<std::int64_t> g_caller_cpu_ns{0};

Json ok() { return Json{{"@type", "ok"}}; }

// The error shape every failure here uses: a numeric code and a message text.
Json error_object(int code, std::string message) {
  return Json{
      {"@type", "error"}, {"code", code}, {"message", std::move(message)}};
}

Json auth_update(Json state) {
  return Json{{"@type", "updateAuthorizationState"},
              {"authorization_state", std::move(state)}};
}

Json state(const char* type) { return Json{{"@type", type}}; }

// Keys named "description" or starting with "_" are skipped by check_keys, so a scenario file can
// carry notes anywhere keys are checked.
bool is_comment_key(const std::string& k) {
  return k == "description" || k.starts_with("_");
}

// Fails on the first key that is neither allowed nor a note key and names it with its location,
// e.g. `rules[0]: unknown key "matc"`; an empty object passes.
bool check_keys(const Json& obj, std::initializer_list<const char*> allowed,
                const std::string& where, std::string& error) {
  for (const auto& item : obj.items()) {
    const std::string& k = item.key();
    if (is_comment_key(k)) continue;
    if (std::none_of(allowed.begin(), allowed.end(),
                     [&](const char* a) { return k == a; })) {
      error = where + ": unknown key \"" + k + "\"";
      return false;
    }
  }
  return true;
}

// An absent key succeeds and leaves `out` untouched, so the caller's default stays in place.
bool parse_int(const Json& obj, const char* key, int& out,
               const std::string& where, std::string& error) {
  if (!obj.contains(key)) return true;
  // Negative numbers and fractions such as 1.5 are refused here.
  if (!obj[key].is_number_integer() || obj[key].get<long long>() < 0) {
    error = where + ": \"" + key + "\" must be a whole number >= 0";
    return false;
  }
  out = obj[key].get<int>();
  return true;
}

// A list item is either an update (it has "@type") or {"after_ms": n, "update":
// {...}}.
// Takes `item` by value: an injected line's update is moved, not copied.
// The "@type" of a bare update line (an object with neither "update" nor
// "@client_id" at its top level), read without building a tree: for a flood
// of injected messages that tree cost the stand-in more than the program
// under test spends on them. Empty when the line needs the full reading.
std::string bare_type(std::string_view line) {
  // Kept across calls so its buffers are reused from line to line; a parser can serve only one
  // thread at a time, which the lock noted here provides.
  static simdjson::dom::parser parser;  // used under the injection lock only
  // Copies the line with the extra trailing bytes the parser requires.
  const simdjson::padded_string padded(line);
  simdjson::dom::object object;
  // A line that does not parse, or is not an object, gets the empty result and so goes to the full
  // reading, which reports it.
  if (parser.parse(padded).get_object().get(object)) return {};
  // Stays empty when the object has no "@type", which also sends the line to the full reading and
  // its error.
  std::string_view type;
  for (auto field : object) {
    // A wrapped update or one that names its own client needs the full reading to get "after_ms"
    // or the client id.
    if (field.key == "update" || field.key == "@client_id") return {};
    // A "@type" that is not a text makes the lookup fail and the line goes to the full reading.
    if (field.key == "@type" && field.value.get_string().get(type)) return {};
  }
  // Authorization-state updates are left to the full reading because push_locked looks inside
  // "authorization_state" to queue the after-ready list, and an object built from the type alone
  // would lack it.
  if (type == "updateAuthorizationState") return {};
  return std::string(type);
}

// Wrapped items have their keys checked; a bare update may carry any fields, since it is passed on
// as written.
bool parse_timed(Json item, Timed& out, const std::string& where,
                 std::string& error) {
  if (!item.is_object()) {
    error = where + ": an update must be an object";
    return false;
  }
  // Only the wrapped form can set "after_ms"; a bare update keeps the Timed default.
  if (item.contains("update")) {
    if (!check_keys(item, {"after_ms", "update"}, where, error)) return false;
    if (!parse_int(item, "after_ms", out.after_ms, where, error)) return false;
    out.update = std::move(item["update"]);
  } else {
    out.update = std::move(item);
  }
  // Both forms need an object with "@type", so `{"update": 5}` fails here rather than later.
  if (!out.update.is_object() || !out.update.contains("@type")) {
    error = where + ": an update needs \"@type\"";
    return false;
  }
  return true;
}

// Stops at the first bad entry, whose index goes into the message, e.g. "updates[2]: an update
// needs \"@type\""; entries already read stay in `out`.
bool parse_timed_list(const Json& j, std::vector<Timed>& out,
                      const std::string& where, std::string& error) {
  if (!j.is_array()) {
    error = where + ": must be a list";
    return false;
  }
  for (std::size_t i = 0; i < j.size(); ++i) {
    Timed t;
    if (!parse_timed(j[i], t, where + "[" + std::to_string(i) + "]", error))
      return false;
    out.push_back(std::move(t));
  }
  return true;
}

// Fills exactly one of `a.reply` and `a.error`, then the optional delay and follow-up updates
// shared by both.
bool parse_answer(const Json& j, Answer& a, const std::string& where,
                  std::string& error) {
  // Equal presence means both keys were given or neither was; either case is refused.
  if (j.contains("reply") == j.contains("error")) {
    error = where + ": needs exactly one of \"reply\" and \"error\"";
    return false;
  }
  if (j.contains("reply")) {
    const Json& r = j["reply"];
    // The text "ok" is shorthand for the plain success object.
    if (r == "ok") {
      a.reply = ok();
    } else if (r.is_object() && r.contains("@type")) {
      a.reply = r;
    } else {
      error = where + ": \"reply\" is \"ok\" or an object with \"@type\"";
      return false;
    }
  } else {
    const Json& e = j["error"];
    if (e.is_string()) {
      // A bare message text gets code 400.
      a.error = error_object(400, e.get<std::string>());
    } else if (e.is_object() && e.contains("message") &&
               e["message"].is_string() && e.value("code", 400) != 0) {
      a.error =
          error_object(e.value("code", 400), e["message"].get<std::string>());
    } else {
      error =
          where +
          ": \"error\" is a message text or {\"code\": n, \"message\": text}";
      return false;
    }
  }
  // The delay shifts both the answer and its "then" updates, which are timed from the answer.
  if (!parse_int(j, "delay_ms", a.delay_ms, where, error)) return false;
  if (j.contains("then") &&
      !parse_timed_list(j["then"], a.then, where + ".then", error)) {
    return false;
  }
  return true;
}

// Turns one rule into a match pattern, an optional use limit and one answer, or several answers
// given one per use when "sequence" is set.
bool parse_rule(const Json& j, Rule& r, const std::string& where,
                std::string& error) {
  if (!j.is_object()) {
    error = where + ": a rule must be an object";
    return false;
  }
  if (!check_keys(
          j,
          {"match", "reply", "error", "delay_ms", "then", "times", "sequence"},
          where, error)) {
    return false;
  }
  if (!j.contains("match") ||
      !(j["match"].is_string() || j["match"].is_object())) {
    error = where + ": needs \"match\": a request type or an object of fields";
    return false;
  }
  // `"match": "getMe"` becomes `{"@type": "getMe"}`; an object pattern is kept as written and
  // compared field by field.
  r.match = j["match"].is_string() ? Json{{"@type", j["match"]}} : j["match"];
  // Once a rule has answered "times" requests it is skipped and later rules or the built-in
  // answers take over.
  if (j.contains("times")) {
    int n = 0;
    if (!parse_int(j, "times", n, where, error)) return false;
    r.times = n;
  }
  // A sequence answers its first match with step 0, the next with step 1, and so on; after the
  // last step the rule is skipped.
  if (j.contains("sequence")) {
    if (j.contains("reply") || j.contains("error") || j.contains("then") ||
        j.contains("delay_ms") || !j["sequence"].is_array() ||
        j["sequence"].empty()) {
      error = where +
              ": \"sequence\" is a non-empty list and replaces "
              "reply/error/then/delay_ms";
      return false;
    }
    r.sequence = true;
    for (std::size_t i = 0; i < j["sequence"].size(); ++i) {
      const Json& step = j["sequence"][i];
      const std::string w = where + ".sequence[" + std::to_string(i) + "]";
      if (!step.is_object() ||
          !check_keys(step, {"reply", "error", "delay_ms", "then"}, w, error)) {
        // check_keys writes its own message; a step that is not an object reaches this line with
        // the message still empty.
        if (error.empty()) error = w + ": must be an object";
        return false;
      }
      Answer a;
      if (!parse_answer(step, a, w, error)) return false;
      r.answers.push_back(std::move(a));
    }
    return true;
  }
  Answer a;
  if (!parse_answer(j, a, where, error)) return false;
  r.answers.push_back(std::move(a));
  return true;
}

// The session is either a start name alone or an object that can also set the expected code, the
// password and its hint.
bool parse_session(const Json& j, Scenario& s, std::string& error) {
  auto start_of = [&](const Json& v) -> bool {
    if (v == "authorized") {
      s.start = Start::kAuthorized;
    } else if (v == "wait_phone") {
      s.start = Start::kWaitPhone;
    } else if (v == "none") {
      s.start = Start::kNone;
    } else {
      error = "session: one of \"authorized\", \"wait_phone\", \"none\"";
      return false;
    }
    return true;
  };
  // A text only sets the start; code and password stay unset.
  if (j.is_string()) return start_of(j);
  if (!j.is_object() ||
      !check_keys(j, {"start", "code", "password", "password_hint"}, "session",
                  error)) {
    if (error.empty()) error = "session: a text or an object";
    return false;
  }
  // An object without "start" keeps the Scenario default.
  if (j.contains("start") && !start_of(j["start"])) return false;
  for (const char* k : {"code", "password", "password_hint"}) {
    if (j.contains(k) && !j[k].is_string()) {
      error = std::string("session.") + k + ": must be a text";
      return false;
    }
  }
  // Without "code" any sign-in code is accepted; without "password" the password step is skipped.
  if (j.contains("code")) s.code = j["code"].get<std::string>();
  if (j.contains("password")) s.password = j["password"].get<std::string>();
  s.password_hint = j.value("password_hint", "");
  return true;
}

// Entries are copied in file order, which for chats is also the order getChats lists them in.
bool parse_objects_with_id(const Json& j, const char* where,
                           std::vector<Json>& out, std::string& error) {
  if (!j.is_array()) {
    error = std::string(where) + ": must be a list";
    return false;
  }
  for (const auto& o : j) {
    if (!o.is_object() || !o.contains("id") || !o["id"].is_number_integer()) {
      error = std::string(where) + ": every entry needs an integer \"id\"";
      return false;
    }
    out.push_back(o);
  }
  return true;
}

// Every field of `pattern` must be in `value` with an equal value; objects
// are compared field by field, so a pattern names only what it cares about.
bool matches(const Json& pattern, const Json& value) {
  // Nested objects need only the pattern's fields, so `{"a": {"b": 1}}` matches `{"a": {"b": 1,
  // "c": 2}}`; arrays and plain values must be equal as a whole.
  if (pattern.is_object()) {
    if (!value.is_object()) return false;
    for (const auto& [k, p] : pattern.items()) {
      auto it = value.find(k);
      if (it == value.end() || !matches(p, *it)) return false;
    }
    return true;
  }
  return pattern == value;
}

// A text that is exactly "{{a.b}}" becomes the request's value at a.b.
Json substitute(const Json& tmpl, const Json& request) {
  if (tmpl.is_string()) {
    const auto& s = tmpl.get_ref<const std::string&>();
    // Only a whole-text placeholder is replaced, and the result keeps the request's type: with
    // request `{"chat_id": 7}`, "{{chat_id}}" becomes the number 7, while "id {{chat_id}}" and
    // "{{}}" stay as written.
    if (s.size() > 4 && s.starts_with("{{") && s.ends_with("}}")) {
      const Json* cur = &request;
      std::stringstream path(s.substr(2, s.size() - 4));
      std::string part;
      while (std::getline(path, part, '.')) {
        // A step along the path that is missing, or that lands on a non-object, turns the whole
        // placeholder into null.
        if (!cur->is_object() || !cur->contains(part)) return nullptr;
        cur = &(*cur)[part];
      }
      return *cur;
    }
    return tmpl;
  }
  // Objects and arrays are copied and each member is replaced in place, so placeholders work at
  // any depth.
  if (tmpl.is_object() || tmpl.is_array()) {
    Json out = tmpl;
    for (auto& [k, v] : out.items()) v = substitute(v, request);
    return out;
  }
  return tmpl;
}

// Gives the request's type for rule-miss messages, or a marker when "@type" is missing or not a
// text.
std::string type_of(const Json& request) {
  auto it = request.find("@type");
  return it != request.end() && it->is_string() ? it->get<std::string>()
                                                : std::string("(no @type)");
}

// The request as it came when it is one line (no copy of a big object is
// dumped again), else re-dumped so the record stays one line per event.
std::string one_line(std::string_view text, const Json& parsed) {
  // Any CR or LF forces a re-dump, so a record entry never spans lines.
  if (text.find_first_of("\r\n") == std::string_view::npos)
    return std::string(text);
  return parsed.dump();
}

}  // namespace

// Each absent top-level key leaves its Scenario default; the first bad part ends the reading with
// its location in `error`.
std::optional<Scenario> parse_scenario(const Json& j, std::string& error) {
  Scenario s;
  if (!j.is_object()) {
    error = "the scenario must be a JSON object";
    return std::nullopt;
  }
  if (!check_keys(j,
                  {"session", "me", "users", "chats", "updates", "after_ready",
                   "rules"},
                  "scenario", error)) {
    return std::nullopt;
  }
  if (j.contains("session") && !parse_session(j["session"], s, error))
    return std::nullopt;
  if (j.contains("me")) {
    if (!j["me"].is_object() || !j["me"].contains("id")) {
      error = "me: a user object with \"id\"";
      return std::nullopt;
    }
    s.me = j["me"];
  }
  if (j.contains("users")) {
    std::vector<Json> users;
    if (!parse_objects_with_id(j["users"], "users", users, error))
      return std::nullopt;
    // Users are indexed by id; with a repeated id the later entry wins.
    for (auto& u : users) {
      const auto id = u["id"].get<std::int64_t>();
      s.users[id] = std::move(u);
    }
  }
  if (j.contains("chats") &&
      !parse_objects_with_id(j["chats"], "chats", s.chats, error)) {
    return std::nullopt;
  }
  if (j.contains("updates") &&
      !parse_timed_list(j["updates"], s.updates, "updates", error)) {
    return std::nullopt;
  }
  if (j.contains("after_ready") &&
      !parse_timed_list(j["after_ready"], s.after_ready, "after_ready",
                        error)) {
    return std::nullopt;
  }
  if (j.contains("rules")) {
    if (!j["rules"].is_array()) {
      error = "rules: must be a list";
      return std::nullopt;
    }
    for (std::size_t i = 0; i < j["rules"].size(); ++i) {
      Rule r;
      if (!parse_rule(j["rules"][i], r, "rules[" + std::to_string(i) + "]",
                      error)) {
        return std::nullopt;
      }
      s.rules.push_back(std::move(r));
    }
  }
  return s;
}

Engine::Engine() {
  // Recording is on only when the variable names a path; an open failure is reported once and
  // recording stays off.
  if (const char* rec = std::getenv("KORVANTA_FAKE_TD_RECORD"); rec && *rec) {
    record_fd_ = ::open(rec, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (record_fd_ < 0)
      std::fprintf(stderr, "fake tdjson: cannot open record file %s\n", rec);
  }
  if (const char* inj = std::getenv("KORVANTA_FAKE_TD_INJECT"); inj && *inj)
    inject_path_ = inj;
  // The clock is held only for the exact value "held"; sends are asynchronous only for "1".
  if (const char* clock = std::getenv("KORVANTA_FAKE_TD_CLOCK"))
    held_ = std::string_view(clock) == "held";
  if (const char* async = std::getenv("KORVANTA_FAKE_TD_ASYNC_SEND"))
    async_send_ = std::string_view(async) == "1";
  const char* path = std::getenv("KORVANTA_FAKE_TD_SCENARIO");
  // Without a scenario path the engine still answers, using an all-default scenario.
  if (!path || !*path) {
    scenario_ = Scenario{};  // a fresh session, as the real library offline
    return;
  }
  std::ifstream in(path);
  if (!in) {
    load_error_ = std::string("cannot read ") + path;
  } else {
    // Comments are allowed in the scenario file, and a syntax error gives a discarded value
    // instead of an exception.
    Json j = Json::parse(in, nullptr, /*allow_exceptions=*/false,
                         /*ignore_comments=*/true);
    if (j.is_discarded()) {
      load_error_ = std::string(path) + " is not valid JSON";
    } else {
      // The reading can still throw, e.g. when a value read with a default has an unexpected type;
      // the message becomes the load error.
      try {
        scenario_ = parse_scenario(j, load_error_);
      } catch (const std::exception& e) {
        load_error_ = e.what();
      }
      if (!scenario_) load_error_ = std::string(path) + ": " + load_error_;
    }
  }
  // With no scenario every later request is answered with an error carrying `load_error_`.
  if (!scenario_)
    std::fprintf(stderr, "fake tdjson: bad scenario: %s\n",
                 load_error_.c_str());
}

Engine::~Engine() {
  // The injection watcher is stopped first, then the send worker, which drains every queued job
  // before it exits; the files are closed only after both threads are gone.
  inject_stop_.store(true);
  if (inject_thread_.joinable()) inject_thread_.join();
  {
    std::lock_guard lk(send_mu_);
    send_stop_ = true;
  }
  send_cv_.notify_all();
  if (send_thread_.joinable()) send_thread_.join();
  if (record_fd_ >= 0) ::close(record_fd_);
  if (inject_fd_ >= 0) ::close(inject_fd_);
}

// The CPU total so far across all CallerCpu windows, written into each record line.
std::int64_t caller_cpu_ns() {
  return g_caller_cpu_ns.load(std::memory_order_relaxed);
}

namespace {

// What reading the thread's CPU clock costs; it is a system call on most
// machines. Of the two reads around a call, about one read's worth falls
// outside the window they measure (the end of the first, the start of the
// second), yet it is the stand-in's work: it is counted with each call.
std::int64_t clock_read_ns() {
  // Run once per process on first use; static initialisation is synchronised, so concurrent first
  // calls measure only once.
  static const std::int64_t cost = [] {
    constexpr int kReads = 2000;
    const std::int64_t start = thread_cpu_ns();
    std::int64_t last = start;
    for (int i = 0; i < kReads; ++i) last = thread_cpu_ns();
    // Average cost of one read: if 2000 reads took 600000 ns, each counts as 300 ns.
    return (last - start) / kReads;
  }();
  return cost;
}

}  // namespace

// A negative start marks a disabled window, so the destructor adds nothing.
CallerCpu::CallerCpu(bool enabled) : start_ns_(-1) {
  if (!enabled) return;
  // Measured before the start stamp, so the first window does not include the measuring loop.
  clock_read_ns();  // measured once, before the first window opens
  start_ns_ = thread_cpu_ns();
}

CallerCpu::~CallerCpu() {
  if (start_ns_ < 0) return;
  // Adds the elapsed thread CPU plus one read's cost: start 1000 ns, end 1800 ns and a 300 ns read
  // add 1100 ns.
  g_caller_cpu_ns.fetch_add(thread_cpu_ns() - start_ns_ + clock_read_ns(),
                            std::memory_order_relaxed);
}

// Ids rise by one per call and are never reused; the entry is created at once under the lock.
int Engine::create_client() {
  std::lock_guard lk(mu_);
  last_client_ += 1;
  clients_[last_client_];
  return last_client_;
}

// `head` is an object opened without its closing brace and `tail` starts with a comma, giving
// lines such as `{"client_id":1,"kind":"request","mono_ns":…,"caller_cpu_ns":…,"request":{…}}`; a
// negative `at_ns` means stamp now.
void Engine::record(std::string_view head, std::string_view tail,
                    std::int64_t at_ns) {
  if (record_fd_ < 0) return;
  std::string line;
  line.reserve(head.size() + tail.size() + 48);
  line.append(head);
  line.append(",\"mono_ns\":");
  if (async_send_) {
    // Stamped here, written by the stand-in's thread: a write on the
    // program's receive thread was the stand-in's, not the program's. The
    // callers' time is as of now; a bench takes the largest it has read.
    line.append(std::to_string(at_ns >= 0 ? at_ns : mono_ns(Clock::now())));
    line.append(",\"caller_cpu_ns\":");
    line.append(std::to_string(caller_cpu_ns()));
    line.append(tail);
    line.append("}\n");
    // Client 0 with a negative time tells the worker to write the text as is instead of handling a
    // request.
    queue_job(Pending{0, std::move(line), -1}, /*wake=*/false);
    return;
  }
  // One writer at a time, so lines from several threads are not interleaved in the file.
  std::lock_guard lk(record_mu_);
  line.append(std::to_string(at_ns >= 0 ? at_ns : mono_ns(Clock::now())));
  line.append(",\"caller_cpu_ns\":");
  line.append(std::to_string(caller_cpu_ns()));
  line.append(tail);
  line.append("}\n");
  write_line(line);
}

// Retries partial writes and interruptions; any other failure or a zero-byte write drops the rest
// of the line.
void Engine::write_line(std::string_view line) {
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(record_fd_, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Caller holds `mu_`; `text`, when not empty, is what `receive` hands out instead of dumping
// `object`.
void Engine::push_locked(int client_id, Clock::time_point due, Json object,
                         bool injected, std::string text) {
  // Injected updates may already carry their own client id, which is kept.
  if (!object.contains("@client_id")) object["@client_id"] = client_id;
  const auto st = object.find("authorization_state");
  const bool ready = object.value("@type", "") == "updateAuthorizationState" &&
                     st != object.end() && st->is_object() &&
                     st->value("@type", "") == "authorizationStateReady";
  // The sequence number keeps entries with the same due time in push order.
  out_.push(Out{due, seq_++, client_id, std::move(object), injected,
                std::move(text)});
  auto& c = clients_[client_id];
  // Updates that only make sense once signed in follow the first ready state.
  if (ready && scenario_ && !c.ready_emitted) {
    c.ready_emitted = true;
    push_list_locked(client_id, due, scenario_->after_ready);
  }
  cv_.notify_all();
}

// Delays add up along the list: after_ms 0, 100, 50 from time T give T, T+100 ms and T+150 ms; the
// last time is returned.
Clock::time_point Engine::push_list_locked(int client_id,
                                           Clock::time_point base,
                                           const std::vector<Timed>& list) {
  for (const auto& t : list) {
    base += std::chrono::milliseconds(t.after_ms);
    push_locked(client_id, base, t.update);
  }
  return base;
}

void Engine::set_auth_state_locked(int client_id, Clock::time_point at,
                                   Json st) {
  push_locked(client_id, at, auth_update(std::move(st)));
}

// Runs on a client's first request only; the opening auth state is queued before the scenario's
// updates at the same time, so it is delivered first.
void Engine::start_client_locked(int id, Clock::time_point now) {
  auto& c = clients_[id];
  if (c.started) return;
  c.started = true;
  // Marked started even without a scenario, so nothing is queued later either.
  if (!scenario_) return;
  // The real library says nothing until its first request, then asks for
  // its parameters.
  if (scenario_->start != Start::kNone) {
    set_auth_state_locked(id, now,
                          state("authorizationStateWaitTdlibParameters"));
  }
  push_list_locked(id, now, scenario_->updates);
}

// A reply has placeholders filled from the request; an error is sent as written.
void Engine::answer_locked(int client_id, const Json& request, const Answer& a,
                           Clock::time_point now) {
  Json obj = a.reply ? substitute(*a.reply, request) : *a.error;
  // "@extra" is echoed so the caller can pair the answer with its request.
  if (request.contains("@extra")) obj["@extra"] = request["@extra"];
  const auto at = now + std::chrono::milliseconds(a.delay_ms);
  push_locked(client_id, at, std::move(obj));
  push_list_locked(client_id, at, a.then);
}

bool Engine::answer_by_rule_locked(int client_id, const Json& request,
                                   Clock::time_point now) {
  // Rules are tried in file order and the first usable match answers.
  for (auto& r : scenario_->rules) {
    if (r.times && r.used >= *r.times) continue;
    if (r.sequence && r.used >= static_cast<int>(r.answers.size())) continue;
    if (!matches(r.match, request)) continue;
    // A sequence takes its step by use count; other rules always give their single answer.
    const Answer& a = r.answers[r.sequence ? r.used : 0];
    ++r.used;
    answer_locked(client_id, request, a, now);
    return true;
  }
  return false;
}

bool Engine::answer_by_default_locked(int client_id, const Json& request,
                                      Clock::time_point now) {
  const Scenario& s = *scenario_;
  auto& c = clients_[client_id];
  const std::string type = type_of(request);
  auto reply = [&](Json obj) {
    Answer a;
    a.reply = std::move(obj);
    answer_locked(client_id, request, a, now);
  };
  auto fail = [&](int code, std::string message) {
    Answer a;
    a.error = error_object(code, std::move(message));
    answer_locked(client_id, request, a, now);
  };
  auto find_chat = [&](const Json& id) -> const Json* {
    for (const auto& ch : s.chats) {
      if (ch["id"] == id) return &ch;
    }
    return nullptr;
  };
  // With start "none" the sign-in requests get no built-in answer and fall through to the "no
  // rule" error.
  const bool flows = s.start != Start::kNone;
  const bool signs_in = s.start == Start::kWaitPhone;

  if (type == "setLogVerbosityLevel") {
    reply(ok());
  } else if (type == "close") {
    reply(ok());
    set_auth_state_locked(client_id, now, state("authorizationStateClosing"));
    set_auth_state_locked(client_id, now, state("authorizationStateClosed"));
    c.closed = true;
  } else if (type == "setTdlibParameters" && flows) {
    reply(ok());
    set_auth_state_locked(client_id, now,
                          state(s.start == Start::kAuthorized
                                    ? "authorizationStateReady"
                                    : "authorizationStateWaitPhoneNumber"));
  } else if (type == "setAuthenticationPhoneNumber" && signs_in) {
    // The phone number is kept and echoed in the code prompt.
    c.phone = request.value("phone_number", "");
    reply(ok());
    set_auth_state_locked(
        client_id, now,
        Json{
            {"@type", "authorizationStateWaitCode"},
            {"code_info",
             {{"@type", "authenticationCodeInfo"},
              {"phone_number", c.phone},
              {"type", {{"@type", "authenticationCodeTypeSms"}, {"length", 5}}},
              {"timeout", 60}}}});
  } else if (type == "checkAuthenticationCode" && signs_in) {
    // Without an expected code any code passes; the comma makes the void failure call return true.
    if (s.code && request.value("code", "") != *s.code)
      return fail(400, "PHONE_CODE_INVALID"), true;
    reply(ok());
    // A scenario password adds the password step before ready.
    if (s.password) {
      set_auth_state_locked(client_id, now,
                            Json{{"@type", "authorizationStateWaitPassword"},
                                 {"password_hint", s.password_hint},
                                 {"has_recovery_email_address", false},
                                 {"has_passport_data", false},
                                 {"recovery_email_address_pattern", ""}});
    } else {
      set_auth_state_locked(client_id, now, state("authorizationStateReady"));
    }
  } else if (type == "checkAuthenticationPassword" && signs_in && s.password) {
    if (request.value("password", "") != *s.password) {
      return fail(400, "PASSWORD_HASH_INVALID"), true;
    }
    reply(ok());
    set_auth_state_locked(client_id, now, state("authorizationStateReady"));
  } else if (type == "getMe" && s.me) {
    reply(*s.me);
  } else if (type == "getUser" && (s.me || !s.users.empty())) {
    const Json id = request.value("user_id", Json());
    // The own user is looked up first, then the users list by integer id; anything else is 404.
    if (s.me && (*s.me)["id"] == id) return reply(*s.me), true;
    auto it = id.is_number_integer() ? s.users.find(id.get<std::int64_t>())
                                     : s.users.end();
    if (it == s.users.end()) return fail(404, "Not Found"), true;
    reply(it->second);
  } else if (!s.chats.empty() &&
             (type == "getChat" || type == "openChat" || type == "closeChat")) {
    const Json* ch = find_chat(request.value("chat_id", Json()));
    if (!ch) return fail(400, "Chat not found"), true;
    reply(type == "getChat" ? *ch : ok());
  } else if (!s.chats.empty() && type == "loadChats") {
    // Everything fits into the first page; the next call says "all loaded".
    if (c.chat_loads++ == 0) return reply(ok()), true;
    fail(404, "Not Found");
  } else if (!s.chats.empty() && type == "getChats") {
    // The limit defaults to the number of chats and a limit of 0 or less lists none, while
    // total_count always counts all chats: with 5 chats and limit 2, two ids and total 5.
    const auto limit =
        request.value("limit", static_cast<std::int64_t>(s.chats.size()));
    Json ids = Json::array();
    for (const auto& ch : s.chats) {
      if (static_cast<std::int64_t>(ids.size()) >= limit) break;
      ids.push_back(ch["id"]);
    }
    reply(Json{{"@type", "chats"},
               {"total_count", s.chats.size()},
               {"chat_ids", ids}});
  } else {
    // Tells the caller to answer with the "no rule" error.
    return false;
  }
  return true;
}

// Asynchronous sends copy the text and stamp the moment of sending, so the record shows when the
// program sent rather than when the worker got to it.
void Engine::send(int client_id, std::string_view text) {
  if (!async_send_) return handle_send(client_id, text, -1);
  queue_job(Pending{client_id, std::string(text), mono_ns(Clock::now())},
            /*wake=*/true);
}

// The worker is started on the first job, under the lock, so only one is ever created; the wake is
// sent after unlocking.
void Engine::queue_job(Pending job, bool wake) {
  {
    std::lock_guard lk(send_mu_);
    if (!send_thread_.joinable()) {
      send_thread_ = std::thread([this] {
        place_this_thread("fake-td-worker");
        send_worker();
      });
    }
    send_queue_.push_back(std::move(job));
  }
  if (wake) send_cv_.notify_one();
}

void Engine::send_worker() {
  std::deque<Pending> batch;
  for (;;) {
    {
      std::unique_lock lk(send_mu_);
      // Record lines do not wake this thread (the wake would sit between a
      // delivery's time and the program); they wait for the next request
      // or for this look.
      send_cv_.wait_for(lk, std::chrono::milliseconds(2),
                        [this] { return send_stop_ || !send_queue_.empty(); });
      // Stop is honoured only once the queue is empty, so every job queued before it is still
      // handled.
      if (send_queue_.empty()) {
        if (send_stop_) return;  // nothing left
        continue;
      }
      // The whole queue is taken in one swap and worked through without the lock, so senders are
      // not held up.
      batch.swap(send_queue_);
    }
    for (const Pending& p : batch) {
      if (p.at_ns < 0) {
        write_line(p.text);
      } else {
        handle_send(p.client_id, p.text, p.at_ns);
      }
    }
    batch.clear();
  }
}

void Engine::handle_send(int client_id, std::string_view text,
                         std::int64_t at_ns) {
  // Parsed and recorded before taking the scenario's lock: a backlog of
  // updates being handed out must not hold up a request.
  Json request = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  const std::string head =
      "{\"client_id\":" + std::to_string(client_id) + ",\"kind\":\"request\"";
  // Non-object text is recorded as an escaped string, with invalid UTF-8 replaced, and gets an
  // error with no "@extra", since none can be read.
  if (request.is_discarded() || !request.is_object()) {
    record(
        head,
        ",\"raw\":" + Json(std::string(text))
                          .dump(-1, ' ', false, Json::error_handler_t::replace),
        at_ns);
    std::lock_guard lk(mu_);
    push_locked(client_id, now(),
                error_object(400, "fake: request is not a JSON object"));
    return;
  }
  record(head, ",\"request\":" + one_line(text, request), at_ns);
  std::lock_guard lk(mu_);
  const auto now = this->now();
  Answer a;
  // With a bad scenario every request gets the load error.
  if (!scenario_) {
    a.error = error_object(400, "fake: bad scenario: " + load_error_);
    return answer_locked(client_id, request, a, now);
  }
  // Starting comes first, so even a first request after a "close" from the same client still
  // queues the opening updates.
  start_client_locked(client_id, now);
  if (clients_[client_id].closed) {
    a.error = error_object(500, "Request aborted");
    return answer_locked(client_id, request, a, now);
  }
  try {
    if (answer_by_rule_locked(client_id, request, now)) return;
    if (answer_by_default_locked(client_id, request, now)) return;
    a.error = error_object(400, "fake: no rule for " + type_of(request));
  } catch (const std::exception& e) {
    // A field of an unexpected type; the program under test must not crash.
    a.error =
        error_object(400, std::string("fake: cannot answer: ") + e.what());
  }
  answer_locked(client_id, request, a, now);
}

// Answers at once with the returned text; nothing is queued, delayed or followed up.
std::string Engine::execute(std::string_view text) {
  Json request = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    record("{\"kind\":\"execute\"",
           ",\"raw\":" +
               Json(std::string(text))
                   .dump(-1, ' ', false, Json::error_handler_t::replace));
    return error_object(400, "fake: request is not a JSON object").dump();
  }
  record("{\"kind\":\"execute\"", ",\"request\":" + one_line(text, request));
  // Handled before `mu_` is taken because `advance` takes it itself:
  // `{"@type":"fakeAdvanceClock","ms":250}` moves the held clock 250 ms and wakes `receive`.
  if (request.value("@type", "") == "fakeAdvanceClock") {
    if (!held_) return error_object(400, "fake: the clock is not held").dump();
    const auto ms = request.find("ms");
    if (ms == request.end() || !ms->is_number_integer() ||
        ms->get<std::int64_t>() < 0)
      return error_object(400, "fake: ms must be a whole number").dump();
    advance(std::chrono::milliseconds(ms->get<std::int64_t>()));
    return Json{{"@type", "ok"}}.dump();
  }
  std::lock_guard lk(mu_);
  Json answer;
  if (!scenario_) {
    answer = error_object(400, "fake: bad scenario: " + load_error_);
  } else {
    // Rules apply here too, without delays or follow-up updates.
    for (auto& r : scenario_->rules) {
      // Use counts are shared with `send`, so a rule limited to one use that answers here no
      // longer answers a later send.
      if ((r.times && r.used >= *r.times) ||
          (r.sequence && r.used >= static_cast<int>(r.answers.size())) ||
          !matches(r.match, request)) {
        continue;
      }
      const Answer& a = r.answers[r.sequence ? r.used : 0];
      ++r.used;
      answer = a.reply ? substitute(*a.reply, request) : *a.error;
      break;
    }
    if (answer.is_null()) {
      // Only the log-level request has a built-in answer here.
      answer = type_of(request) == "setLogVerbosityLevel"
                   ? ok()
                   : error_object(400, "fake: no rule for " + type_of(request));
    }
  }
  if (request.contains("@extra")) answer["@extra"] = request["@extra"];
  return answer.dump();
}

void Engine::poll_inject() {
  if (inject_path_.empty()) return;
  // Held through reading and parsing, which also gives bare_type's shared parser one thread at a
  // time.
  std::lock_guard ilk(inject_mu_);
  // Opened lazily and retried on later calls while the path cannot be opened.
  if (inject_fd_ < 0) {
    // Non-blocking, so an empty FIFO without a writer never stalls td_receive.
    inject_fd_ =
        ::open(inject_path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (inject_fd_ < 0) return;
  }
  char buf[1 << 16];
  // Drains everything readable now into `inject_buf_`, 64 KiB at a time.
  for (;;) {
    const ssize_t n = ::read(inject_fd_, buf, sizeof buf);
    if (n > 0) {
      inject_buf_.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The descriptor stays open, so data from a later writer is read on a later call.
    break;  // no data now (EAGAIN), or no writer / end of file for now
  }
  // Complete lines are taken by moving an offset and the consumed prefix is
  // dropped once: erasing line by line from the front is quadratic in a
  // backlog.
  std::vector<std::pair<Timed, std::string>> due;
  std::size_t start = 0;
  for (std::size_t nl;
       (nl = inject_buf_.find('\n', start)) != std::string::npos;
       start = nl + 1) {
    const std::string_view line(inject_buf_.data() + start, nl - start);
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
    // Fast path: the text after the first "{" is kept, and a line `{"@type":"updateX","a":1}` for
    // client 2 goes out as `{"@client_id":2,"@type":"updateX","a":1}`.
    if (std::string type = bare_type(line); !type.empty()) {
      Timed t;
      // The object carries only the type; it is never dumped because the kept text is delivered
      // instead.
      t.update = Json{{"@type", std::move(type)}};
      due.emplace_back(std::move(t),
                       std::string(line.substr(line.find('{') + 1)));
      continue;
    }
    Json j = Json::parse(line, nullptr, /*allow_exceptions=*/false);
    // A bare update without a client id goes out as it came, with the id
    // put in front: here the part after its opening brace.
    const bool bare =
        j.is_object() && !j.contains("update") && !j.contains("@client_id");
    Timed t;
    std::string error;
    // A bad line is reported and skipped; the lines around it still go out.
    if (j.is_discarded() || !parse_timed(std::move(j), t, "inject", error)) {
      std::fprintf(stderr, "fake tdjson: skipped inject line: %.*s\n",
                   static_cast<int>(line.size()), line.data());
      continue;
    }
    std::string rest;
    // Only bare updates keep their text; wrapped ones are dumped from the object at delivery.
    if (bare) rest = line.substr(line.find('{') + 1);
    due.emplace_back(std::move(t), std::move(rest));
  }
  // A trailing partial line stays in the buffer for the next call.
  inject_buf_.erase(0, start);
  if (due.empty()) return;
  // `mu_` is taken while `inject_mu_` is held.
  std::lock_guard lk(mu_);
  const auto now = this->now();
  for (auto& [t, rest] : due) {
    // An update naming "@client_id" goes to that client, otherwise to the newest client, or to
    // client 1 when none exists yet.
    const int client =
        t.update.value("@client_id", last_client_ > 0 ? last_client_ : 1);
    std::string text;
    if (!rest.empty())
      text = "{\"@client_id\":" + std::to_string(client) + "," + rest;
    // Each injected line's delay counts from when it was read, not from the previous line.
    push_locked(client, now + std::chrono::milliseconds(t.after_ms),
                std::move(t.update),
                /*injected=*/true, std::move(text));
  }
}

void Engine::watch_inject() {
  // Until the file opens, `fd` is negative, so the loop sleeps 1 ms and lets poll_inject retry the
  // open.
  while (!inject_stop_.load()) {
    int fd;
    {
      std::lock_guard ilk(inject_mu_);
      fd = inject_fd_;
    }
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
      // Sleeps until a writer writes (or 50 ms, to notice the stop). With
      // no writer left poll reports a hang-up at once: wait a little then.
      pollfd p{fd, POLLIN, 0};
      const int n = ::poll(&p, 1, 50);
      // Events without POLLIN mean a hang-up with no writer, which poll reports at once.
      if (n > 0 && !(p.revents & POLLIN)) ::usleep(1000);
    } else {
      // A regular file has nothing to wait on.
      ::usleep(1000);
    }
    poll_inject();
  }
}

// The stand-in's own threads are named, so that a bench can tell their CPU
// time from the program's, and with KORVANTA_FAKE_TD_CPUS (a list like
// "0,1,2") they run only on those cores, away from the program's.
void Engine::place_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
  const char* cpus = std::getenv("KORVANTA_FAKE_TD_CPUS");
  if (!cpus || !*cpus) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Reads comma-separated numbers and stops at the first non-number; "0,2" selects cores 0 and 2,
  // and numbers out of range are ignored.
  for (const char* p = cpus; *p;) {
    char* end = nullptr;
    const long cpu = std::strtol(p, &end, 10);
    if (end == p) break;
    if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(static_cast<int>(cpu), &set);
    p = *end == ',' ? end + 1 : end;
  }
  // With no valid core given the thread keeps its existing affinity.
  if (CPU_COUNT(&set) > 0)
    pthread_setaffinity_np(pthread_self(), sizeof set, &set);
}

std::optional<std::string> Engine::receive(double timeout_s) {
  if (!inject_path_.empty()) {
    // The watcher starts once, on the first receive.
    std::call_once(inject_started_, [this] {
      inject_thread_ = std::thread([this] {
        place_this_thread("fake-td-inject");
        watch_inject();
      });
    });
  }
  // A negative timeout counts as zero: one look at the queue, then nothing.
  const auto deadline =
      Clock::now() +
      std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(std::max(0.0, timeout_s)));
  // Injected lines reach the queue through the watcher thread alone, which
  // sleeps in poll until a writer writes: reading the FIFO here as well made
  // the caller's thread (the program's receive thread) spin on empty reads.
  for (;;) {
    std::unique_lock lk(mu_);
    // Due times are compared with the engine's clock, which may be held.
    if (!out_.empty() && out_.top().due <= now()) {
      // Moved out of the heap's top: only `due` and `seq` order the heap,
      // and a moved-from entry keeps them.
      Out o = std::move(const_cast<Out&>(out_.top()));
      out_.pop();
      lk.unlock();
      // Kept injected text goes out as read; every other entry is dumped from its object.
      std::string text = o.text.empty() ? o.object.dump() : std::move(o.text);
      // Only injected updates are recorded, stamped at delivery.
      if (o.injected) {
        record("{\"client_id\":" + std::to_string(o.client_id) +
                   ",\"kind\":\"delivered\"",
               ",\"update\":" + text);
      }
      return text;
    }
    // The deadline uses the real clock even when the engine's clock is held.
    if (Clock::now() >= deadline) return std::nullopt;
    auto wake = deadline;
    // A held clock moves only by `advance`, which wakes this wait.
    if (!out_.empty() && !held_) wake = std::min(wake, out_.top().due);
    cv_.wait_until(lk, wake);
  }
}

Clock::time_point Engine::now() const {
  if (!held_) return Clock::now();
  // A held clock is the hold point plus every advance so far.
  return held_at_ + Clock::duration(advanced_.load());
}

void Engine::advance(Clock::duration d) {
  {
    // Taken so a receive between its queue check and its wait cannot miss the change.
    std::lock_guard lk(mu_);
    advanced_.fetch_add(d.count());
  }
  cv_.notify_all();
}

}  // namespace korvanta::fake_td
