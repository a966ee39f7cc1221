#include "reader/tg/td_client.h"

#include <pthread.h>
#include <simdjson.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/error.h"
#include "runtime/json_text.h"
#include "runtime/runtime.h"

namespace korvanta::tg {

std::atomic<bool> CLOSED{false};
std::atomic<bool> CONNECTED{false};

bool closed() { return CLOSED.load(std::memory_order_acquire); }

namespace {

namespace asio = boost::asio;

// Process-wide, so "@extra" numbers never repeat within a process even if a
// second client is made (tests).
std::atomic<std::uint32_t> g_next_extra{1};

// Clients whose receive thread was started. A thread still inside
// td_receive while the process exits races libtdjson's static destructors,
// so an exit hook stops and joins them all first.
struct Live {
  std::mutex mu;
  std::vector<Client*> clients;
};

Live& live() {
  static Live l;
  return l;
}

void stop_all_at_exit() {
  Live& l = live();
  // Held throughout: a client destroyed meanwhile waits here before it goes.
  std::lock_guard lock(l.mu);
  for (Client* c : l.clients) c->stop_receiving();
}

void add_live(Client* c) {
  Live& l = live();  // constructed before the hook is registered: outlives it
  static const bool hooked = std::atexit(stop_all_at_exit) == 0;
  (void)hooked;
  std::lock_guard lock(l.mu);
  l.clients.push_back(c);
}

void remove_live(Client* c) {
  Live& l = live();
  std::lock_guard lock(l.mu);
  std::erase(l.clients, c);
}

// Requests may carry text from outside (a session path that is not UTF-8):
// replace such bytes instead of throwing.
std::string dump(const Object& obj) { return json_text::dump(obj); }

TdError to_error(const Object& obj) {
  TdError err;
  if (auto it = obj.find("code"); it != obj.end() && it->is_number_integer()) {
    err.code = it->get<std::int32_t>();
  }
  if (auto it = obj.find("message"); it != obj.end() && it->is_string()) {
    err.message = it->get<std::string>();
  }
  return err;
}

// The nlohmann value of a parsed simdjson element, node for node as
// nlohmann's parser builds it: non-negative integers unsigned, and the last
// of repeated keys kept. ("-0" comes out an unsigned zero where nlohmann
// keeps a signed one; both print and compare as 0.)
// `depth` counts the containers around `e`, itself included when it is one;
// past `kMaxDepth`, `deep` is set and the rest is not built.
Object to_object(simdjson::dom::element e, int depth, bool& deep) {
  using Type = simdjson::dom::element_type;
  const Type type = e.type();
  if ((type == Type::OBJECT || type == Type::ARRAY) && ++depth > kMaxDepth) {
    deep = true;
    return Object(nullptr);
  }
  switch (type) {
    case Type::OBJECT: {
      Object out = Object::object();
      auto& map = out.get_ref<Object::object_t&>();
      const simdjson::dom::object fields = e.get_object().value_unsafe();
      for (const simdjson::dom::key_value_pair field : fields) {
        map.insert_or_assign(std::string(field.key),
                             to_object(field.value, depth, deep));
      }
      return out;
    }
    case Type::ARRAY: {
      Object out = Object::array();
      auto& items = out.get_ref<Object::array_t&>();
      const simdjson::dom::array values = e.get_array().value_unsafe();
      for (const simdjson::dom::element value : values) {
        items.push_back(to_object(value, depth, deep));
      }
      return out;
    }
    case Type::STRING:
      return Object(std::string(e.get_string().value_unsafe()));
    case Type::INT64: {
      const std::int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) return Object(static_cast<std::uint64_t>(v));
      return Object(v);
    }
    case Type::UINT64:
      return Object(e.get_uint64().value_unsafe());
    case Type::DOUBLE:
      return Object(e.get_double().value_unsafe());
    case Type::BOOL:
      return Object(e.get_bool().value_unsafe());
    case Type::NULL_VALUE:
      break;
  }
  return Object(nullptr);
}

}  // namespace

Object parse(std::string_view text, bool* too_deep) {
  // simdjson's own bound is a little deeper: its refusal means too deep too.
  static_assert(simdjson::DEFAULT_MAX_DEPTH > kMaxDepth);
  if (too_deep) *too_deep = false;
  const auto refuse_deep = [too_deep] {
    if (too_deep) *too_deep = true;
    return Object(Object::value_t::discarded);
  };
  // One parser per thread keeps its buffers, sized to the largest text it
  // has read, for the next text. A rare large text gets a parser of its own,
  // so that its buffers go with it.
  constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;
  thread_local simdjson::dom::parser kept;
  std::optional<simdjson::dom::parser> once;
  simdjson::dom::parser& parser =
      text.size() <= kKeptCapacity ? kept : once.emplace();
  simdjson::dom::element root;
  const simdjson::error_code error =
      parser.parse(text.data(), text.size()).get(root);
  if (error == simdjson::SUCCESS) {
    bool deep = false;
    Object out = to_object(root, 0, deep);
    if (deep) return refuse_deep();
    return out;
  }
  if (error == simdjson::DEPTH_ERROR) return refuse_deep();
  // A text simdjson refuses may still be JSON to nlohmann (an integer
  // beyond 64 bits, say); its answer, a value or discarded, stands, unless
  // it is nested too deep (simdjson may have stopped before the depth).
  bool deep = false;
  Object out = Object::parse(
      text,
      [&deep](int depth, Object::parse_event_t event, Object&) {
        // `depth` is the number of containers already open around this one.
        const bool opens = event == Object::parse_event_t::object_start ||
                           event == Object::parse_event_t::array_start;
        deep = deep || (opens && depth >= kMaxDepth);
        return true;
      },
      false);
  if (deep) return refuse_deep();
  return out;
}

std::string_view type_of(const Object& obj) {
  if (!obj.is_object()) return {};
  auto it = obj.find("@type");
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

runtime::Task<Result<Object>> request(Td& td, Object req) {
  TdResult r = co_await td.call(std::move(req));
  if (!r) co_return fail(std::move(r.error().message));
  co_return std::move(*r);
}

std::shared_ptr<Client> Client::create(TdJson lib) {
  return std::make_shared<Client>(std::move(lib));
}

Client::Client(TdJson lib) : lib_(std::move(lib)) {
  // Before the client exists: TDLib's default verbosity prints dozens of
  // lines to standard error.
  execute({{"@type", "setLogVerbosityLevel"}, {"new_verbosity_level", 1}});
  id_ = lib_.create_client_id();
}

Client::~Client() {
  remove_live(this);
  stop_receiving();
}

runtime::Task<TdResult> Client::call(Object req) {
  auto [tx, rx] = runtime::oneshot<TdResult>();
  // Shared: a waiter must be copyable, the one-shot sender is not.
  auto sender =
      std::make_shared<runtime::OneshotSender<TdResult>>(std::move(tx));
  const std::uint32_t extra = send_request(
      std::move(req), [sender](TdResult r) { sender->send(std::move(r)); });
  std::optional<TdResult> answer = co_await rx.recv();
  if (!answer) {
    // Cancelled (a caller's time-out) or never answered: forget the waiter.
    std::lock_guard lock(mu_);
    waiters_.erase(extra);
    co_return tl::unexpected(TdError{0, "telegram client closed"});
  }
  co_return std::move(*answer);
}

void Client::call_then(Object req, std::function<void(TdResult)> done) {
  send_request(std::move(req), std::move(done));
}

std::optional<std::uint32_t> Client::add_waiter(Waiter& done) {
  const std::uint32_t extra =
      g_next_extra.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    if (!receive_ended_) {
      waiters_.insert_or_assign(extra, std::move(done));
      return extra;
    }
  }
  // Nothing would ever answer: the receive thread has ended.
  done(tl::unexpected(TdError{0, "telegram client closed"}));
  return std::nullopt;
}

std::uint32_t Client::send_request(Object req, Waiter done) {
  const std::optional<std::uint32_t> extra = add_waiter(done);
  if (!extra) return 0;
  req["@extra"] = *extra;
  lib_.send(id_, dump(req).c_str());
  return *extra;
}

std::uint32_t Client::send_request(RequestText req, Waiter done) {
  const std::optional<std::uint32_t> extra = add_waiter(done);
  if (!extra) return 0;
  // "@extra" sorts before every other key, so this is the text the tree
  // form would have been written as.
  std::string text = "{\"@extra\":" + std::to_string(*extra) + ',';
  text.append(req.text, 1);
  lib_.send(id_, text.c_str());
  return *extra;
}

void Client::answer(const Waiter& waiter, TdResult r) {
  // Runs on the receive thread: an escaping exception would end it.
  try {
    waiter(std::move(r));
  } catch (const std::exception& e) {
    error_line(std::string("tdlib-receive: an answer's handler failed: ") +
               e.what());
  }
}

void Client::call_then(RequestText request,
                       std::function<void(TdResult)> done) {
  send_request(std::move(request), std::move(done));
}

void call_then(std::shared_ptr<Td> td, runtime::Executor ex,
               RequestText request, std::function<void(TdResult)> done) {
  if (auto* client = dynamic_cast<Client*>(td.get())) {
    client->call_then(std::move(request), std::move(done));
    return;
  }
  call_then(std::move(td), std::move(ex), Object::parse(request.text),
            std::move(done));
}

void call_then(std::shared_ptr<Td> td, runtime::Executor ex, Object request,
               std::function<void(TdResult)> done) {
  if (auto* client = dynamic_cast<Client*>(td.get())) {
    client->call_then(std::move(request), std::move(done));
    return;
  }
  auto task = [](std::shared_ptr<Td> td, Object req,
                 std::function<void(TdResult)> f) -> runtime::Task<void> {
    TdResult answer = co_await td->call(std::move(req));
    f(std::move(answer));
  };
  runtime::spawn(std::move(ex),
                 task(std::move(td), std::move(request), std::move(done)),
                 "tdlib request");
}

runtime::Receiver<std::string> Client::connection_states() {
  auto [tx, rx] = runtime::unbounded<std::string>();
  std::lock_guard lock(states_mu_);
  states_ = std::move(tx);
  return std::move(rx);
}

Object Client::execute(const Object& req) {
  const char* out = lib_.execute(dump(req).c_str());
  if (!out) return nullptr;
  return Object::parse(out, nullptr, false);
}

void Client::dispatch(const char* text) {
  bool too_deep = false;
  Object obj = parse(text, &too_deep);
  if (too_deep) {
    error_line("tdlib-receive: dropped an answer nested deeper than " +
               std::to_string(kMaxDepth) + " levels (" +
               std::to_string(std::strlen(text)) + " bytes)");
    return;
  }
  if (!obj.is_object()) {
    error_line("tdlib-receive: dropped an answer that is not a JSON object (" +
               std::to_string(std::strlen(text)) + " bytes)");
    return;
  }
  if (auto it = obj.find("@extra"); it != obj.end()) {
    std::optional<Waiter> waiter;
    if (it->is_number_unsigned()) {
      const auto extra = it->get<std::uint64_t>();
      std::lock_guard lock(mu_);
      if (auto w = waiters_.find(static_cast<std::uint32_t>(extra));
          extra <= UINT32_MAX && w != waiters_.end()) {
        waiter = std::move(w->second);
        waiters_.erase(w);
      }
    }
    // An answer nobody waits for (unknown "@extra") is dropped.
    if (!waiter) return;
    obj.erase("@extra");
    if (type_of(obj) == "error") {
      answer(*waiter, tl::unexpected(to_error(obj)));
    } else {
      answer(*waiter, std::move(obj));
    }
    return;
  }

  const std::string_view type = type_of(obj);
  if (type == "updateAuthorizationState") {
    if (type_of(obj.value("authorization_state", Object())) ==
        "authorizationStateClosed") {
      CLOSED.store(true, std::memory_order_release);
      saw_closed_.store(true, std::memory_order_release);
    }
  } else if (type == "updateConnectionState") {
    std::string state(type_of(obj.value("state", Object())));
    CONNECTED.store(state == "connectionStateReady", std::memory_order_relaxed);
    std::lock_guard lock(states_mu_);
    (void)states_.try_send(std::move(state));
  }
  // A receiver that is gone just means nobody reads updates any more.
  (void)updates_.try_send(std::move(obj));
}

void Client::receive_loop() {
  using Clock = std::chrono::steady_clock;
  while (!stop_.load(std::memory_order_acquire)) {
    const auto started = Clock::now();
    const char* text = lib_.receive(2.0);
    if (text) {
      dispatch(text);
      // Nothing comes after the closed state.
      if (saw_closed_.load(std::memory_order_relaxed)) return;
    } else if (Clock::now() - started < std::chrono::milliseconds(10)) {
      // While closing, td_receive returns at once with nothing; do not spin
      // a core meanwhile.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void Client::end_waiters() {
  std::unordered_map<std::uint32_t, Waiter> waiting;
  {
    std::lock_guard lock(mu_);
    receive_ended_ = true;
    waiting.swap(waiters_);
  }
  for (auto& [extra, waiter] : waiting)
    answer(waiter, tl::unexpected(TdError{0, "telegram client closed"}));
}

Result<void> Client::start_receiving(runtime::Sender<Object> updates) {
  std::lock_guard lock(thread_mu_);
  if (thread_.joinable()) return fail("spawn receive thread: already running");
  updates_ = std::move(updates);
  try {
    // No reference to the client: its destructor joins the thread.
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "tdlib-receive");
      receive_loop();
      end_waiters();
    });
  } catch (const std::system_error& e) {
    return fail(std::string("spawn receive thread: ") + e.what());
  }
  add_live(this);
  return {};
}

void Client::stop_receiving() {
  std::lock_guard lock(thread_mu_);
  if (!thread_.joinable()) return;
  stop_.store(true, std::memory_order_release);
  thread_.join();
}

void Client::join_if_closed() {
  if (saw_closed_.load(std::memory_order_relaxed)) stop_receiving();
}

Result<Session> start() {
  auto lib = load_tdjson();
  if (!lib) return fail(lib.error());
  auto [tx, rx] = runtime::unbounded<Object>();
  Session session{Client::create(std::move(*lib)), std::move(rx)};
  if (auto r = session.client->start_receiving(std::move(tx)); !r)
    return fail(r.error());
  return session;
}

runtime::Task<void> close_and_wait(Td& td,
                                   std::chrono::milliseconds answer_wait,
                                   std::chrono::milliseconds closed_wait) {
  using namespace asio::experimental::awaitable_operators;
  // After the closed state the receive thread ends by itself; joining it here
  // means no thread is inside libtdjson once the caller goes on to exit.
  auto* client = dynamic_cast<Client*>(&td);
  // A client of an earlier sign-in may have closed: only this one's state
  // says whether this one still has to.
  const auto done = [client] {
    return client ? client->reached_closed() : closed();
  };
  if (done()) {
    if (client) client->join_if_closed();
    co_return;  // nothing left to close
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, answer_wait);
  // The answer is ignored; only how long we wait for it matters.
  Object close = {{"@type", "close"}};
  (void)co_await runtime::on_strand(td.call(std::move(close)) ||
                                    timer.async_wait(asio::use_awaitable));

  const auto deadline = std::chrono::steady_clock::now() + closed_wait;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
  if (client) client->join_if_closed();
}

}  // namespace korvanta::tg
