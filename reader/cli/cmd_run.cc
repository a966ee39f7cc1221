#include "reader/cli/cmd_run.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <csignal>
#include <memory>
#include <utility>

#include "reader/loop/loop.h"
#include "reader/tg/td_client.h"
#include "reader/tg/tg.h"
#include "runtime/watch.h"
#include "service/device.h"

namespace korvanta::cli {

runtime::Task<Result<void>> run_command(const Config& config,
                                        std::ostream& out) {
  Result<tg::Session> session = tg::start();
  if (!session) co_return fail(session.error());
  std::shared_ptr<tg::Client> client = session->client;
  Result<void> result =
      co_await tg::authorize(*client, config, session->updates, nullptr);
  if (result) {
    // The sending end lives until the command ends, so the loop reads exactly
    // the configured chats.
    auto [chats_tx, chats_rx] = runtime::watch<loop::ChatList>(config.sources);
    loop::Inputs in;
    in.config = config;
    in.td = client;
    in.updates = std::move(session->updates);
    in.chats = std::move(chats_rx);
    in.device = signal::load_device(config.session_dir);
    // Token lists are parsed and indexed here, off the runtime's workers.
    in.blocking = std::make_shared<boost::asio::thread_pool>(2);
    in.out = &out;
    // Ctrl+C, a terminal hang-up or a plain kill end the loop the way the
    // program chooses: every queued signal gets its line first.
    auto [stop_tx, stop_rx] = runtime::unbounded<loop::StopRequest>();
    in.stop = std::move(stop_rx);
    boost::asio::signal_set stop_signals(
        co_await boost::asio::this_coro::executor, SIGINT, SIGTERM, SIGHUP);
    stop_signals.async_wait(
        [stop = std::move(stop_tx)](const boost::system::error_code& ec, int) {
          if (!ec) stop.try_send(loop::StopRequest{});
        });
    result = co_await loop::run_with(std::move(in));
    stop_signals.cancel();
  }
  // Ending the process while TDLib is still closing can crash it.
  co_await tg::close_and_wait(*client);
  co_return result;
}

}  // namespace korvanta::cli
