#ifndef KORVANTA_APP_FOLLOW_SERVER_H_
#define KORVANTA_APP_FOLLOW_SERVER_H_

// The server-managed chats: one turn of keeping the chat catalogue and the
// service's selection in step, and the task that repeats it.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "runtime/runtime.h"
#include "service/chat_sync.h"
#include "service/clock.h"
#include "service/limits.h"
#include "service/net.h"

namespace korvanta::app {

/// What the task talks to. The defaults are the process's own.
struct FollowDeps {
  /// One client for the whole task (20 s per request, idle connections 90 s).
  net::Client client;
  /// The process-wide service rate limit. Not owned.
  signal::Limits* limits;
  /// Time and sleeps. Not owned.
  signal::Clock* clock;
  /// One line of standard error, without its line break.
  std::function<void(const std::string&)> log;
};

FollowDeps default_follow_deps();

/// What the task remembers between turns.
struct FollowState {
  struct Upload {
    signal::Clock::time_point at;
    std::vector<chat_sync::ReportedChat> catalog;
  };
  signal::Clock::time_point last_refresh;
  std::optional<Upload> last_upload;
};

/// One turn (after its sleep): refreshes the chat list at most once a
/// minute, uploads the catalogue when it changed (at most once a minute),
/// reads the selection and switches the managed mode. Returns the wait
/// before the next turn: 1 s while not paired, revoked or not signed in;
/// 15 s normally; 300 s after "routes not live"; a rate-limit pause, at
/// least 15 s.
runtime::Task<std::chrono::seconds> follow_turn(std::shared_ptr<App> app,
                                                FollowState& state,
                                                FollowDeps& deps);

/// Turns for ever, sleeping the returned wait (1 s before the first).
runtime::Task<void> follow_server_with(std::shared_ptr<App> app,
                                       FollowDeps deps);

/// True when two catalogues have the same entries in the same order.
bool same_catalog(const std::vector<chat_sync::ReportedChat>& a,
                  const std::vector<chat_sync::ReportedChat>& b);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_FOLLOW_SERVER_H_
