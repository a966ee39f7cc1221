#ifndef KORVANTA_APP_ROUTER_H_
#define KORVANTA_APP_ROUTER_H_

// The one router of the window's requests, shared by the web view's "app"
// scheme and the local HTTP port.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// The router's answer.
struct Reply {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
};

/// Status 200 with `content_type` and `body`.
Reply reply(std::string content_type, std::string body);
/// Status 200, "application/json", the value's compact text.
Reply ok_json(const nlohmann::json& value);
/// `status`, "application/json", {"error": message}.
Reply err_json(std::uint16_t status, std::string message);

/// A chat id as the window and its users write it: white space around it
/// and any number of trailing "i64" are dropped, then an optional sign and
/// decimal digits that fit a signed 64-bit integer. None otherwise.
std::optional<std::int64_t> parse_chat_id_text(std::string_view text);

/// An optional sign and decimal digits only, as a signed 64-bit integer.
std::optional<std::int64_t> parse_i64(std::string_view text);

/// Whether `path` lies inside `dir` (both canonical), by whole components.
bool path_inside(const std::filesystem::path& path,
                 const std::filesystem::path& dir);

/// Answers one window request. Only "GET" and "POST" are routed (compared as
/// given); the path is cut at its first "?"; a body that is not JSON reads
/// as null. Never fails: every outcome is a `Reply`.
runtime::Task<Reply> route(std::shared_ptr<App> app, std::string method,
                           std::string path, std::string body);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_ROUTER_H_
