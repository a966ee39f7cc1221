/*
 * Keeps this computer's chats in step with the service through repeated turns. Each turn waits
 * until the device is paired, not revoked and signed in, reloads the Telegram chat list at most
 * once a minute, and uploads the reportable catalogue when it changed and a minute has passed. It
 * then reads the service's selection and stores the chosen known ids in App::managed, calling
 * apply only on a change. handle_error turns a failed call into a managed-state change and the
 * next wait, FollowState carries the last refresh and upload between turns, and follow_server_with
 * sleeps each returned wait before the next turn.
 */
#include "app/follow_server.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <set>
#include <utility>

#include "app/account.h"
#include "app/signin.h"
#include "runtime/error.h"

namespace korvanta::app {

namespace {

using std::chrono::seconds;

constexpr seconds kIdleWait{1};
constexpr seconds kWait{15};
constexpr seconds kNotLiveWait{300};
constexpr auto kChatListRefreshEvery = std::chrono::seconds(60);
constexpr auto kUploadEvery = std::chrono::seconds(60);

// Parses a whole decimal id with an optional '+': "-100" gives -100 and "+5" gives 5, while "",
// "+" and "12a" give none.
std::optional<std::int64_t> decimal_id(const std::string& text) {
  std::string_view v = text;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
  if (ec != std::errc() || end != v.data() + v.size() || v.empty())
    return std::nullopt;
  return id;
}

// What the errors of the catalogue calls do to the App and the wait.
seconds handle_error(App& app, FollowState& state, FollowDeps& deps,
                     const chat_sync::SyncError& error) {
  using Kind = chat_sync::SyncError::Kind;
  switch (error.kind()) {
    case Kind::kRoutesNotLive: {
      // Chats are chosen in the window again; the next upload is then due
      // whatever it holds.
      state.last_upload.reset();
      // apply runs only when the mode really moved to local.
      const bool changed = app.managed.with([](Managed& m) {
        if (m.mode == "local") return false;
        m.mode = "local";
        return true;
      });
      if (changed) app.apply();
      return kNotLiveWait;
    }
    case Kind::kDeviceRevoked:
      app.managed.with([](Managed& m) { m.revoked = true; });
      app.apply();
      return kWait;
    // The wait is the larger of Retry-After and 15 s: 5 gives 15, 90 gives 90.
    case Kind::kRateLimited:
      deps.log("chat sync: rate limited, waiting " +
               std::to_string(error.seconds()) + " s");
      return std::max(seconds(error.seconds()), kWait);
    default:
      deps.log("chat sync: " + error.text());
      app.managed.with([](Managed& m) { m.unreachable = true; });
      return kWait;
  }
}

}  // namespace

bool same_catalog(const std::vector<chat_sync::ReportedChat>& a,
                  const std::vector<chat_sync::ReportedChat>& b) {
  // The four-iterator form is false when the lengths differ, and entries are compared pairwise, so
  // order matters.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) {
                      return x.chat_id == y.chat_id && x.title == y.title &&
                             x.kind == y.kind && x.username == y.username;
                    });
}

FollowDeps default_follow_deps() {
  net::Settings settings;
  settings.timeout = std::chrono::seconds(20);
  settings.idle = std::chrono::seconds(90);
  return FollowDeps{
      .client = net::http(settings),
      .limits = &signal::Limits::global(),
      .clock = &signal::steady_clock(),
      .log = [](const std::string& line) { error_line(line); },
  };
}

runtime::Task<seconds> follow_turn(std::shared_ptr<App> app, FollowState& state,
                                   FollowDeps& deps) {
  // Nothing to do until this computer is linked, known to the service and
  // signed in to Telegram.
  auto device = app->device.get();
  if (!device || !app->paired.load(std::memory_order_relaxed))
    co_return kIdleWait;
  const bool revoked =
      app->managed.with([](const Managed& m) { return m.revoked; });
  if (revoked || !app->logged_in()) co_return kIdleWait;

  // The account's chats change rarely: reload them at most once a minute.
  if (!app->demo &&
      deps.clock->now() - state.last_refresh >= kChatListRefreshEvery) {
    // The time is stamped before loading, so a failed or empty load also waits a full minute.
    state.last_refresh = deps.clock->now();
    if (auto td = app->client.get()) {
      auto rows = co_await load_chat_list(td);
      // An empty list leaves the old rows in place.
      if (!rows.empty()) {
        app->rows.set(std::move(rows));
        runtime::spawn(app->executor, fetch_photos(app), "photos");
      }
    }
  }

  const auto catalog = App::reportable_chats(app->rows.get());
  bool upload = true;
  // The first turn, or the first after last_upload is reset, always uploads; later turns need both
  // a change and a minute, so a change made 10 s after an upload waits 50 s more.
  if (state.last_upload) {
    upload = !same_catalog(catalog, state.last_upload->catalog) &&
             deps.clock->now() - state.last_upload->at >= kUploadEvery;
  }
  if (upload) {
    auto put = co_await chat_sync::put_chats(deps.client, *device, catalog,
                                             *deps.limits);
    if (put) {
      deps.log("chat sync: catalog uploaded (" + std::to_string(*put) +
               " accepted)");
    } else if (put.error().kind() ==
               chat_sync::SyncError::Kind::kCatalogRefused) {
      deps.log("chat sync: " + put.error().text());
    } else {
      // Other errors return before the upload is recorded, so last_upload still holds the earlier
      // catalogue, if any.
      co_return handle_error(*app, state, deps, put.error());
    }
    // A refused catalogue is recorded too, so it is not sent again until it changes.
    state.last_upload = FollowState::Upload{deps.clock->now(), catalog};
  }

  auto selected =
      co_await chat_sync::get_selected(deps.client, *device, *deps.limits);
  if (!selected) co_return handle_error(*app, state, deps, selected.error());

  // Only chats this computer reported can be read.
  std::set<std::int64_t> known;
  for (const auto& entry : catalog) {
    if (auto id = decimal_id(entry.chat_id)) known.insert(*id);
  }
  ChatIds watching;
  for (auto id : *selected) {
    if (known.contains(id)) watching.push_back(id);
  }
  // differs is taken before the fields are overwritten, and a successful turn also clears revoked
  // and unreachable.
  const bool changed = app->managed.with([&](Managed& m) {
    const bool differs = m.mode != "server" || m.watching != watching;
    m.watching = std::move(watching);
    m.mode = "server";
    m.revoked = false;
    m.unreachable = false;
    return differs;
  });
  if (changed) app->apply();
  co_return kWait;
}

runtime::Task<void> follow_server_with(std::shared_ptr<App> app,
                                       FollowDeps deps) {
  FollowState state;
  // Starting the refresh clock now delays the first chat-list reload by a minute.
  state.last_refresh = deps.clock->now();
  seconds wait = kIdleWait;
  for (;;) {
    co_await deps.clock->sleep_for(wait);
    wait = co_await follow_turn(app, state, deps);
  }
}

runtime::Task<void> follow_server(std::shared_ptr<App> app) {
  co_await follow_server_with(std::move(app), default_follow_deps());
}

}  // namespace korvanta::app
