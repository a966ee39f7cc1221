#include "reader/loop/loop.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include "detect/text.h"
#include "reader/links/page.h"
#include "reader/loop/loop_internal.h"
#include "reader/loop/pinned.h"
#include "reader/loop/refresh.h"
#include "reader/loop/token_file.h"
#include "runtime/error.h"
#include "runtime/json_text.h"
#include "runtime/memory.h"
#include "runtime/select.h"
#include "runtime/waker.h"
#include "service/feed.h"

namespace korvanta::loop {

namespace {

tg::Object chat_list_main() { return {{"@type", "chatListMain"}}; }

// The start-up list: built, or the build ended abnormally (none), or a stop
// request came first.
struct ListBuild {
  std::optional<Result<FileList>> built;
  bool stopped = false;
};

// Parses and indexes `text` on a thread of its own and waits for it, or for
// a stop request on `stop`, whichever comes first. The thread is never
// joined: a large list takes seconds, and a stop must not wait for them. A
// thread still building when the process ends goes with it; one that ends
// first drops its list (nobody receives it) and frees it.
runtime::Task<ListBuild> build_unless_stopped(
    TokenText text, runtime::Receiver<StopRequest>* stop) {
  auto [built_tx, built_rx] = runtime::unbounded<Result<FileList>>();
  std::thread([text = std::move(text), tx = std::move(built_tx)]() mutable {
    try {
      tx.try_send(build_index_from_file(std::move(text)));
    } catch (...) {
      // The sender goes with the thread: the waiter sees the build end.
    }
  }).detach();
  // Both channels wake the one wait; a value is only ever taken by a poll,
  // so a stop left unread here stays for the loop's select.
  const auto waker = std::make_shared<runtime::Waker>();
  built_rx.set_waker(waker);
  if (stop) stop->set_waker(waker);
  ListBuild out;
  for (;;) {
    std::optional<StopRequest> request;
    if (stop && stop->try_recv(request) == runtime::TryRecv::kValue) {
      out.stopped = true;
      break;
    }
    std::optional<Result<FileList>> built;
    const runtime::TryRecv got = built_rx.try_recv(built);
    if (got == runtime::TryRecv::kValue) out.built = std::move(built);
    if (got != runtime::TryRecv::kEmpty) break;
    co_await waker->wait();
  }
  if (stop) stop->set_waker(nullptr);
  co_return out;
}

std::string session_end_text(std::string_view state) {
  const std::string reason = session_end_reason(state);
  if (state == "authorizationStateClosing" ||
      state == "authorizationStateClosed")
    return reason;
  return reason + ": run `korvanta-reader login` again";
}

}  // namespace

std::string session_end_reason(std::string_view state) {
  if (state == "authorizationStateLoggingOut") {
    return "the Telegram session was logged out (from another device, or by "
           "Telegram)";
  }
  if (state == "authorizationStateClosing" ||
      state == "authorizationStateClosed") {
    return "the Telegram session was closed";
  }
  return "the Telegram session is no longer signed in (" + std::string(state) +
         ")";
}

engine::EngineConfig engine_config(const Config& config) {
  engine::EngineConfig ec;
  ec.token_cap = config.max_tasks_per_token;
  ec.limits.pick_newest = config.ambiguity && *config.ambiguity == "newest";
  return ec;
}

Road::Road(Parts& p, Log log, net::Client http)
    : cfg_(std::move(p.config)),
      td_(std::move(p.td)),
      ex_(std::move(p.ex)),
      blocking_(std::move(p.blocking)),
      log_(std::move(log)),
      http_(std::move(http)),
      queue_(std::move(p.queue)),
      index_(std::move(p.index)),
      sources_(std::move(p.sources)),
      watched_(std::move(p.watched)),
      handles_(std::move(p.handles)),
      checked_tx_(std::move(p.checked_tx)),
      sent_tx_(std::move(p.sent_tx)),
      fetched_tx_(std::move(p.fetched_tx)),
      engine_(engine_config(cfg_)),
      page_client_(net::http(links::page_settings())) {}

Loop::Loop(Parts p, Log log, net::Client http)
    : Road(p, std::move(log), std::move(http)),
      index_tx_(std::move(p.index_tx)),
      wake_tx_(std::move(p.wake_tx)) {}

runtime::Task<void> Loop::on_update(tg::Object update) {
  // An update the loop cannot read (a field of an unexpected type) is
  // dropped with a line on standard error; it must never end the loop.
  try {
    co_await handle_update(update);
  } catch (const std::exception& e) {
    error_line(std::string("update dropped: ") + e.what());
  }
}

runtime::Task<void> Loop::handle_update(const tg::Object& update) {
  const std::uint64_t now = wall_ms();
  const std::string_view type = tg::type_of(update);
  if (type == "updateNewMessage") {
    // By reference: the message is the bulk of the update, and a copy of it
    // per message costs as much as detecting its call.
    co_await new_message(field(update, "message"), now);
  } else if (type == "updateMessageContent") {
    co_await edited(update, now);
  } else if (type == "updateMessageIsPinned") {
    const std::int64_t chat = int_field(update, "chat_id");
    if (update.value("is_pinned", false) && sources_.contains(chat)) {
      runtime::spawn(ex_,
                     pinned_task(td_, chat, int_field(update, "message_id"),
                                 now, fetched_tx_),
                     "pinned message");
    }
  } else if (type == "updateMessageSendSucceeded") {
    const tg::Object message = update.value("message", tg::Object::object());
    log_.write(lines::send_ok(
        now, int_field(message, "chat_id"), int_field(message, "id"),
        int_field(update, "old_message_id"), int_field(message, "date")));
  } else if (type == "updateAuthorizationState") {
    const std::string_view state =
        tg::type_of(field(update, "authorization_state"));
    if (state != "authorizationStateReady" && !session_ended_) {
      session_ended_ = std::string(state);
      log_.write(lines::session_ended(now, state));
      begin_stop();
    }
  } else if (type == "updateMessageSendFailed") {
    std::string error;
    if (auto e = update.find("error"); e != update.end() && e->is_object()) {
      error = e->value("message", "");
    } else {
      error = update.value("error_message", "");
    }
    log_.write(
        lines::send_failed(now, int_field(update, "old_message_id"), error));
  }
}

void Loop::on_token(tokens::Token token) {
  const std::uint64_t now = wall_ms();
  launch_tail_.emplace_back(now, token);
  while (!launch_tail_.empty() &&
         now - std::min(now, launch_tail_.front().first) > 3'600'000) {
    launch_tail_.pop_front();
  }
  if (index_.push(std::move(token)) && !rebuilding_ &&
      index_.tail_size() >= cfg_.compact_after) {
    start_rebuild();
  }
}

void Loop::start_rebuild() {
  rebuilding_ = true;
  std::vector<tokens::Token> copy;
  copy.reserve(index_.size());
  for (std::uint32_t id = 0; id < index_.size(); ++id) {
    const index::TokenView v = index_.token(id);
    copy.push_back(
        {std::string(v.ca), std::string(v.symbol), std::string(v.name)});
  }
  boost::asio::post(*blocking_,
                    [tokens = std::move(copy), tx = index_tx_]() mutable {
                      rebuild(std::move(tokens), std::move(tx));
                    });
}

void Loop::on_index(IndexMsg msg) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<tokens::Token> tail;
  if (msg.kind == IndexMsg::Kind::Refreshed) {
    for (const auto& [t, token] : launch_tail_) tail.push_back(token);
  } else {
    rebuilding_ = false;
    for (std::size_t id = std::min(msg.built_from, index_.size());
         id < index_.size(); ++id) {
      const index::TokenView v = index_.token(static_cast<std::uint32_t>(id));
      tail.push_back(
          {std::string(v.ca), std::string(v.symbol), std::string(v.name)});
    }
  }
  for (auto& token : tail) msg.index.push(std::move(token));
  index_ = std::move(msg.index);
  // The old index's pages go back to the system, off the loop's thread.
  boost::asio::post(*blocking_, [] { runtime::release_free_memory(); });
  const auto took = std::chrono::steady_clock::now() - started;
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  log_.write(lines::index(wall_ms(), index_.size(), index_.tail_size(),
                          us > 0 ? static_cast<std::uint64_t>(us) : 0));
}

runtime::Task<void> Loop::on_chats(ChatList list) {
  const std::set<std::int64_t> next(list.begin(), list.end());
  for (const std::int64_t chat : next) {
    if (sources_.contains(chat)) continue;
    tg::Object open = {{"@type", "openChat"}, {"chat_id", chat}};
    tg::TdResult opened = co_await td_->call(std::move(open));
    if (!opened)
      error_line("cannot open chat " + std::to_string(chat) + ": " +
                 opened.error().message);
    handles_[chat] = co_await chat_handle(chat);
  }
  for (const std::int64_t chat : sources_) {
    if (next.contains(chat) || watched_.contains(chat)) continue;
    // The answer is read and dropped, errors included.
    tg::Object close = {{"@type", "closeChat"}, {"chat_id", chat}};
    tg::TdResult ignored = co_await td_->call(std::move(close));
  }
  sources_ = next;
  log_.write(
      lines::sources(ChatList(sources_.begin(), sources_.end()), wall_ms()));
}

void Loop::on_delivery(const signal::Delivery& d) {
  log_.write(lines::delivery(wall_ms(), d));
  if (queue_) queue_->logged();
}

void Loop::begin_stop() {
  if (stop_deadline_) return;
  stop_deadline_ = std::chrono::steady_clock::now() + kStopGrace;
  // Deliveries that end wake the select by themselves; this wakes it when
  // the grace is over and some have not.
  runtime::spawn(
      ex_,
      [](runtime::Sender<StopRequest> wake,
         std::chrono::steady_clock::time_point at) -> runtime::Task<void> {
        boost::asio::steady_timer timer(
            co_await boost::asio::this_coro::executor, at);
        auto [ec] = co_await timer.async_wait(
            boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ec;  // a cancelled wait wakes the select all the same
        wake.try_send(StopRequest{});
      }(wake_tx_, *stop_deadline_),
      "stop grace");
}

bool Loop::may_end() {
  if (!queue_) return true;
  if (!abandoned_ && (queue_->unsettled() == 0 ||
                      std::chrono::steady_clock::now() >= *stop_deadline_)) {
    abandoned_ = true;
    for (const signal::Delivery& d : queue_->abandon())
      log_.write(lines::delivery(wall_ms(), d));
  }
  // Outcomes already on the delivery channel are written before the end.
  return abandoned_ && queue_->unlogged() == 0;
}

void Loop::on_sent(const std::string& line) { log_.write_text(line); }

runtime::Task<Result<void>> run_with(Inputs in) {
  Config& cfg = in.config;
  std::ostream& out = in.out ? *in.out : std::cout;
  auto ex = co_await boost::asio::this_coro::executor;

  // Mode checks, before anything is created.
  if (cfg.mode == Mode::Signal && !in.device) {
    co_return fail(
        "mode = \"signal\" needs a paired device: run `korvanta-reader pair` "
        "first");
  }
  if (cfg.mode == Mode::Forward && !cfg.destination) {
    co_return fail("mode = \"forward\" needs a destination chat id");
  }
  // The event log.
  Result<Log> log = Log::open(cfg.log_file);
  if (!log) {
    // The system's text alone ("Not a directory") does not say which path.
    co_return fail("cannot open the event log " + cfg.log_file + ": " +
                   log.error().message());
  }

  // The shared HTTP client, the delivery channel and the signal queue.
  net::Client http = net::http();
  auto [delivery_tx, delivery_rx] = runtime::unbounded<signal::Delivery>();
  std::optional<signal::Sender> queue;
  if (in.device && cfg.mode != Mode::DryRun) {
    queue = signal::Sender::start(ex, http, in.device->clone(), delivery_tx);
  }

  // The token list, parsed and indexed off the runtime's workers.
  // Every error names the file: the system's text alone ("Is a directory")
  // does not say which setting is wrong.
  index::Index idx;
  std::error_code unknown;  // set only when the path cannot be looked at
  if (cfg.token_list_file &&
      std::filesystem::exists(*cfg.token_list_file, unknown)) {
    const std::string& path = *cfg.token_list_file;
    Result<TokenText> text = read_token_file(path);
    if (!text)
      co_return fail("cannot read token list " + path + ": " +
                     text.error().message());
    // A stop while the list loads ends the loop at once: nothing else has
    // started that a stop would settle (the signal queue is still empty).
    runtime::Receiver<StopRequest>* stop = in.stop ? &*in.stop : nullptr;
    ListBuild load = co_await build_unless_stopped(std::move(*text), stop);
    if (load.stopped) co_return Result<void>();
    std::optional<Result<FileList>>& built = load.built;
    if (!built)
      co_return fail("cannot index token list " + path +
                     ": the job ended abnormally");
    if (!*built)
      co_return fail("cannot index token list " + path + ": " +
                     built->error().message());
    idx = std::move((*built)->index);
    if (const auto& stopped = (*built)->stopped) {
      error_line(short_list_warning(path, *stopped, idx.size()));
    }
    out << "token list: " << idx.size() << " tokens from " << path << std::endl;
    // The parse's buffers are freed by now; without this their pages stay
    // with the allocator (about a tenth of the process at millions of tokens).
    boost::asio::post(*in.blocking, [] { runtime::release_free_memory(); });
  } else if (unknown) {
    co_return fail("cannot read token list " + *cfg.token_list_file + ": " +
                   unknown.message());
  } else if (cfg.token_list_file) {
    error_line(missing_list_line(*cfg.token_list_file, cfg.launch_feed));
  }

  // The token refresher, only with a key.
  auto [index_tx, index_rx] = runtime::unbounded<IndexMsg>();
  if (cfg.token_server_url) {
    const char* key = std::getenv("KORVANTA_TOKEN_KEY");
    if (key && text::is_valid_utf8(key)) {
      runtime::spawn(ex,
                     refresher(*cfg.token_server_url, key, http, *in.blocking,
                               index_tx, refresh_interval(cfg.refresh_secs)),
                     "token list refresh");
    }
  }

  // The launch feed.
  auto [token_tx, token_rx] = runtime::unbounded<tokens::Token>();
  if (cfg.launch_feed) {
    std::optional<std::filesystem::path> launch_log;
    if (cfg.token_list_file) launch_log = *cfg.token_list_file;
    runtime::spawn(ex, feed::run(cfg.launch_feed_url, launch_log, token_tx),
                   "launch feed");
  }

  // Every chat loaded: TDLib answers loadChats with an error once it is done.
  for (;;) {
    tg::Object load = {{"@type", "loadChats"},
                       {"chat_list", chat_list_main()},
                       {"limit", 200}};
    tg::TdResult loaded = co_await in.td->call(std::move(load));
    if (!loaded) break;
  }

  // The chats to read, opened in order, with their handles.
  ChatList initial = in.chats.borrow_and_mark_seen();
  std::set<std::int64_t> sources(initial.begin(), initial.end());
  std::set<std::int64_t> watched(cfg.watch.begin(), cfg.watch.end());
  std::vector<std::int64_t> to_open(sources.begin(), sources.end());
  to_open.insert(to_open.end(), watched.begin(), watched.end());

  // The loop's channels and state are built before the chats are
  // opened: the handle lookups store into it. Building it has no effect
  // outside.
  auto [checked_tx, checked_rx] = runtime::unbounded<Checked>();
  auto [sent_tx, sent_rx] = runtime::unbounded<std::string>();
  auto [fetched_tx, fetched_rx] = runtime::unbounded<Fetched>();
  auto [wake_tx, wake_rx] = runtime::unbounded<StopRequest>();
  // A pause the service orders holds every signal back for up to 600 s:
  // say so, on standard error and in the event log.
  struct PauseListener {
    explicit PauseListener(runtime::Sender<std::string> log_lines) {
      signal::Limits::global().on_pause([log_lines](signal::Clock::duration d) {
        error_line(signal::pause_notice(d));
        log_lines.try_send(json_text::dump(
            lines::signal_paused(wall_ms(), signal::pause_seconds(d))));
      });
    }
    ~PauseListener() { signal::Limits::global().on_pause({}); }
    PauseListener(const PauseListener&) = delete;
    PauseListener& operator=(const PauseListener&) = delete;
  } pause_listener(sent_tx);
  Loop::Parts parts;
  parts.config = cfg;
  parts.td = in.td;
  parts.ex = ex;
  parts.blocking = in.blocking;
  parts.queue = queue;
  parts.index = std::move(idx);
  parts.sources = sources;
  parts.watched = watched;
  parts.index_tx = index_tx;
  parts.checked_tx = checked_tx;
  parts.sent_tx = sent_tx;
  parts.fetched_tx = fetched_tx;
  parts.wake_tx = wake_tx;
  Loop loop(std::move(parts), std::move(*log), http);
  std::size_t sources_open = 0;
  for (const std::int64_t chat : to_open) {
    tg::Object req1 = {{"@type", "openChat"}, {"chat_id", chat}};
    tg::TdResult opened = co_await in.td->call(std::move(req1));
    if (!opened)
      error_line("cannot open chat " + std::to_string(chat) + ": " +
                 opened.error().message);
    if (sources.contains(chat)) {
      if (opened) ++sources_open;
      co_await loop.set_handle(chat);
    }
  }
  // The loop runs on whatever it has; a run that can read nothing would
  // otherwise look like a quiet day.
  if (sources.empty()) {
    error_line(
        "warning: nothing will be read: no source chats (set `sources` to the "
        "chat ids "
        "that `korvanta-reader chats` lists)");
  } else if (sources_open == 0) {
    error_line("warning: nothing will be read: none of the " +
               std::to_string(sources.size()) +
               " source chats could be opened (see the lines above)");
  }
  out << "running: " << sources.size() << " source chats, " << watched.size()
      << " watched, mode " << mode_name(cfg.mode) << ", signals "
      << (queue ? "on" : "off") << ", launch feed "
      << (cfg.launch_feed ? "on" : "off") << ", log " << cfg.log_file
      << std::endl;

  // The select; the loop keeps a sending end of each of its own
  // channels, so it turns until its task is dropped.
  runtime::Select select;
  select.add(std::move(in.updates),
             [&loop](tg::Object u) { return loop.on_update(std::move(u)); });
  select.add(std::move(fetched_rx),
             [&loop](Fetched f) { return loop.on_fetched(std::move(f)); });
  select.add(std::move(checked_rx),
             [&loop](Checked c) { loop.on_checked(std::move(c)); });
  select.add(std::move(token_rx),
             [&loop](tokens::Token t) { loop.on_token(std::move(t)); });
  select.add(std::move(index_rx),
             [&loop](IndexMsg m) { loop.on_index(std::move(m)); });
  select.add(std::move(in.chats),
             [&loop](ChatList l) { return loop.on_chats(std::move(l)); });
  select.add(std::move(delivery_rx),
             [&loop](signal::Delivery d) { loop.on_delivery(d); });
  select.add(std::move(sent_rx),
             [&loop](std::string line) { loop.on_sent(line); });
  select.add(std::move(wake_rx), [](StopRequest) {});
  if (in.stop)
    select.add(std::move(*in.stop),
               [&loop](StopRequest) { loop.begin_stop(); });
  while (co_await select.next()) {
    if (loop.stopping() && loop.may_end()) break;
  }
  if (const auto& state = loop.session_ended()) {
    if (in.on_session_end) in.on_session_end(*state);
    co_return fail(session_end_text(*state));
  }
  co_return Result<void>();
}

}  // namespace korvanta::loop
