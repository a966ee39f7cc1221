#include "app/reader_task.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/platform.h"
#include "runtime/task_handle.h"

namespace korvanta::app {

namespace {

namespace asio = boost::asio;

// Switches keep-awake with every published list. Ends only when stopped
// (the loop ended): without the App's sender nothing changes any more, so it
// then just waits.
runtime::Task<void> follow_list(runtime::WatchReceiver<ChatIds>& list,
                                const std::function<void(bool)>& keep_awake) {
  while (co_await list.changed()) {
    keep_awake(!list.borrow().empty());
  }
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

ReaderHooks default_reader_hooks() {
  auto awake = std::make_shared<Awake>();
  return ReaderHooks{
      .run = [](loop::Inputs in) { return loop::run_with(std::move(in)); },
      .keep_awake = [awake](bool on) { awake->set(on); },
  };
}

std::string session_end_notice(std::string_view state) {
  std::string text = loop::session_end_reason(state);
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] -= 'a' - 'A';
  return text + ". Sign in again.";
}

runtime::Task<void> supervise_reader(std::shared_ptr<App> app,
                                     loop::Inputs inputs, ReaderHooks hooks) {
  // A receiver of our own, so the loop's receiver is left to the loop.
  auto list = app->chat_ids.subscribe();
  hooks.keep_awake(!list.borrow_and_mark_seen().empty());

  // Written on the loop's executor before the loop's task completes, read
  // only after it has.
  std::optional<std::string> session_end;
  inputs.on_session_end = [&session_end](std::string_view state) {
    session_end = std::string(state);
  };
  // Keep-awake follows the list in a task of its own beside the loop, not in
  // a race with it: a race would put the whole loop, and every task it
  // starts, on the one strand that a race on several workers needs.
  runtime::TaskHandle follower =
      runtime::start_task(co_await asio::this_coro::executor,
                          follow_list(list, hooks.keep_awake), "keep awake");
  Result<void> result = co_await hooks.run(std::move(inputs));
  follower.stop();
  co_await follower.join();

  hooks.keep_awake(false);
  hooks = {};  // releases keep-awake
  // Before `started` clears: a reader started after that has its own.
  app->reader_stop.set(std::nullopt);
  {
    std::lock_guard lock(app->started_mu);
    app->started.store(false);
  }
  app->started_cv.notify_all();
  if (session_end) {
    // The account is gone from this session: sign in again, and read again
    // with the next session once signed in.
    app->signin.with([](SignIn& s) { s.me.reset(); });
    app->set_tg("starting");
    app->set_notice(session_end_notice(*session_end));
    app->chat_ids_rx.set(app->chat_ids.subscribe());
    app->session_ended.try_send(SessionEnded{});
    co_return;
  }
  const std::string why =
      result ? std::string("The scraper stopped.") : result.error().message();
  app->set_tg("error", why + " Quit and reopen the app.");
}

runtime::Task<void> App::start_reading(Config config,
                                       std::shared_ptr<tg::Td> client,
                                       runtime::Receiver<tg::Object> updates,
                                       runtime::WatchReceiver<ChatIds> chats) {
  loop::Inputs in;
  in.config = std::move(config);
  in.td = std::move(client);
  in.updates = std::move(updates);
  in.chats = std::move(chats);
  in.device = device.get();
  // Token lists are parsed and indexed here, off the runtime's workers.
  in.blocking = std::make_shared<asio::thread_pool>(2);
  auto [stop_tx, stop_rx] = runtime::unbounded<loop::StopRequest>();
  in.stop = std::move(stop_rx);
  reader_stop.set(std::move(stop_tx));
  co_await supervise_reader(shared_from_this(), std::move(in),
                            default_reader_hooks());
}

void App::stop_reading() {
  std::optional<runtime::Sender<loop::StopRequest>> stop = reader_stop.get();
  if (!stop || !started.load()) return;
  stop->try_send(loop::StopRequest{});
  const auto limit = std::chrono::steady_clock::now() + loop::kStopGrace +
                     std::chrono::seconds(2);
  std::unique_lock lock(started_mu);
  started_cv.wait_until(lock, limit, [this] { return !started.load(); });
}

}  // namespace korvanta::app
