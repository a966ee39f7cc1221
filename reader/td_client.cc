/*
 * Wraps a TDLib JSON client: each request gets a fresh "@extra" number, and a detached receive
 * thread matches answers to waiting callers by that number and passes every other update into a
 * channel, noting on the way whether TDLib reports itself closed or connected. start loads the
 * library, creates the client and starts its thread; close_and_wait asks TDLib to close and then
 * polls the closed flag. The waiter map is shared between the calling coroutines and the receive
 * thread under mu_.
 */
#include "reader/td_client.h"

#include <pthread.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace korvanta::tg {

// Set by the receive thread on authorizationStateClosed and never cleared; the release store pairs
// with the acquire load in closed().
std::atomic<bool> CLOSED{false};
std::atomic<bool> CONNECTED{false};

bool closed() { return CLOSED.load(std::memory_order_acquire); }

namespace {

namespace asio = boost::asio;

// Process-wide, so "@extra" numbers never repeat within a process even if a
// second client is made (tests).
std::atomic<std::uint32_t> g_next_extra{1};

// Gives an empty view for a non-object or a missing or non-string "@type"; the view points into
// obj and lives only as long as it does.
std::string_view type_of(const Object& obj) {
  if (!obj.is_object()) return {};
  auto it = obj.find("@type");
  if (it == obj.end() || !it->is_string()) return {};
  return it->get_ref<const std::string&>();
}

// Requests may carry text from outside (a session path that is not UTF-8):
// replace such bytes instead of throwing.
std::string dump(const Object& obj) {
  return obj.dump(-1, ' ', false, Object::error_handler_t::replace);
}

// Fields that are missing or of the wrong type keep TdError's defaults.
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

}  // namespace

// Keeps only the message of a TdError; its code is dropped.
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
  // The verbosity is set through execute first, before a client id exists, so the default log
  // output never starts.
  id_ = lib_.create_client_id();
}

runtime::Task<TdResult> Client::call(Object req) {
  auto [tx, rx] = runtime::oneshot<TdResult>();
  const std::uint32_t extra =
      g_next_extra.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lock(mu_);
    // The waiter is stored before the request is sent: an answer that arrives at once would
    // otherwise find no waiter in dispatch and be dropped.
    waiters_.insert_or_assign(extra, std::move(tx));
  }
  req["@extra"] = extra;
  lib_.send(id_, dump(req).c_str());
  std::optional<TdResult> answer = co_await rx.recv();
  if (!answer) {
    // Cancelled (a caller's time-out) or never answered: forget the waiter.
    std::lock_guard lock(mu_);
    waiters_.erase(extra);
    co_return tl::unexpected(TdError{0, "telegram client closed"});
  }
  co_return std::move(*answer);
}

Object Client::execute(const Object& req) {
  const char* out = lib_.execute(dump(req).c_str());
  // A null from the library becomes a JSON null; text that does not parse gives a discarded value,
  // because exceptions are off.
  if (!out) return nullptr;
  return Object::parse(out, nullptr, false);
}

void Client::dispatch(const char* text) {
  // With exceptions off, invalid JSON becomes a discarded value, which is_object rejects below.
  Object obj = Object::parse(text, text + std::strlen(text), nullptr, false);
  if (!obj.is_object()) {
    std::fprintf(stderr,
                 "tdlib-receive: dropped an answer that is not a JSON object "
                 "(%zu bytes)\n",
                 std::strlen(text));
    return;
  }
  if (auto it = obj.find("@extra"); it != obj.end()) {
    std::optional<runtime::OneshotSender<TdResult>> waiter;
    if (it->is_number_unsigned()) {
      const auto extra = it->get<std::uint64_t>();
      std::lock_guard lock(mu_);
      // The extra <= UINT32_MAX test keeps a larger number, cut down by the cast, from matching a
      // smaller key; non-unsigned "@extra" values match nothing.
      if (auto w = waiters_.find(static_cast<std::uint32_t>(extra));
          extra <= UINT32_MAX && w != waiters_.end()) {
        waiter = std::move(w->second);
        waiters_.erase(w);
      }
    }
    // An answer nobody waits for (unknown "@extra") is dropped.
    if (!waiter) return;
    // Tagged answers never reach updates_; an "error" answer becomes an unexpected TdError for the
    // caller.
    obj.erase("@extra");
    if (type_of(obj) == "error") {
      waiter->send(tl::unexpected(to_error(obj)));
    } else {
      waiter->send(std::move(obj));
    }
    return;
  }

  const std::string_view type = type_of(obj);
  if (type == "updateAuthorizationState") {
    if (type_of(obj.value("authorization_state", Object())) ==
        "authorizationStateClosed") {
      CLOSED.store(true, std::memory_order_release);
    }
  } else if (type == "updateConnectionState") {
    // Any other connection state clears the flag.
    CONNECTED.store(
        type_of(obj.value("state", Object())) == "connectionStateReady",
        std::memory_order_relaxed);
  }
  // A receiver that is gone just means nobody reads updates any more.
  (void)updates_.try_send(std::move(obj));
}

void Client::receive_loop() {
  using Clock = std::chrono::steady_clock;
  while (!stop_.load(std::memory_order_acquire)) {
    const auto started = Clock::now();
    // The 2 s time-out means stop_ is checked at least every 2 s, which bounds how long
    // stop_receiving blocks beyond a dispatch in progress.
    const char* text = lib_.receive(2.0);
    if (text) {
      dispatch(text);
    } else if (Clock::now() - started < std::chrono::milliseconds(10)) {
      // While closing and after, td_receive returns at once with nothing;
      // do not spin a core for the rest of the process.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

Result<void> Client::start_receiving(runtime::Sender<Object> updates) {
  // A valid stopped_ marks a thread started; it stays valid after stop_receiving, so a client is
  // never started twice.
  if (stopped_.valid()) return fail("spawn receive thread: already running");
  updates_ = std::move(updates);
  std::promise<void> done;
  stopped_ = done.get_future().share();
  try {
    std::thread thread(
        [self = shared_from_this(), done = std::move(done)]() mutable {
          ::pthread_setname_np(::pthread_self(), "tdlib-receive");
          self->receive_loop();
          done.set_value();
        });
    thread.detach();
  } catch (const std::system_error& e) {
    // Reset on failure, so a later call may try again.
    stopped_ = {};
    return fail(std::string("spawn receive thread: ") + e.what());
  }
  return {};
}

void Client::stop_receiving() {
  if (!stopped_.valid()) return;
  stop_.store(true, std::memory_order_release);
  // Blocks until the thread has left its loop and set the promise.
  stopped_.wait();
}

Result<Session> start() {
  auto lib = load_tdjson();
  if (!lib) return fail(lib.error());
  auto [tx, rx] = runtime::unbounded<Object>();
  // The receiving side of the update channel goes back to the caller in the Session.
  Session session{Client::create(std::move(*lib)), std::move(rx)};
  if (auto r = session.client->start_receiving(std::move(tx)); !r)
    return fail(r.error());
  return session;
}

runtime::Task<void> close_and_wait(Td& td,
                                   std::chrono::milliseconds answer_wait,
                                   std::chrono::milliseconds closed_wait) {
  using namespace asio::experimental::awaitable_operators;
  if (closed()) co_return;  // nothing left to close
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, answer_wait);
  // The answer is ignored; only how long we wait for it matters.
  Object close = {{"@type", "close"}};
  (void)co_await (td.call(std::move(close)) ||
                  timer.async_wait(asio::use_awaitable));

  const auto deadline = std::chrono::steady_clock::now() + closed_wait;
  // Polls every 20 ms until TDLib reports closed or closed_wait runs out; with closed_wait of 1000
  // ms that is about 50 polls at most, reusing the same timer.
  while (!closed() && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace korvanta::tg
