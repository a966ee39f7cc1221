// Feeds arbitrary request bodies and chat-id texts to the window's router:
// the JSON body reading and the chat-id parsing of the chat choice and the
// chat look-up, the photo path's id, and the query cut of a path.
//
// Input layout: byte 0 picks the request; the rest is its body (for the
// photo and state requests, the rest of the path). Only requests that stay
// inside the application's own folder are sent (no autostart entry, no
// relaunch, no notification, no browser, no network).

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/router.h"
#include "runtime/runtime.h"

namespace {

using namespace korvanta;
using nlohmann::json;

constexpr std::int64_t kPhotoRow = -1001234567890;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::filesystem::path& data_dir() {
  static std::filesystem::path dir;
  return dir;
}

void remove_data_dir() {
  std::error_code ec;
  std::filesystem::remove_all(data_dir(), ec);
}

struct World {
  runtime::Runtime rt{1};
  std::shared_ptr<app::App> app;
};

// One application for the whole run, as the program has one; it lives
// until the process ends.
World& world() {
  static World* w = [] {
    std::string templ =
        (std::filesystem::temp_directory_path() / "korvanta-fuzz-XXXXXX")
            .string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    data_dir() = templ;
    std::atexit(remove_data_dir);
    auto* world = new World;  // lives for the run
    Config config;
    config.session_dir = (data_dir() / "telegram").string();
    config.log_file = (data_dir() / "events.jsonl").string();
    config.api_url = "http://127.0.0.1:1";
    world->app = std::make_shared<app::App>(app::App::Init{
        .config = std::move(config),
        .executor = world->rt.executor(),
        .data_dir = data_dir(),
        .settings = {},
        .device = std::nullopt,
        .demo = false,
    });
    app::ChatRow row;
    row.id = kPhotoRow;
    row.title = "Photo";
    row.kind = "channel";
    row.photo_path = "demo:3";
    world->app->rows.with([&](auto& rows) { rows.push_back(row); });
    return world;
  }();
  return *w;
}

// The id the chat choice must take from `body`, when it names a valid one.
std::optional<std::int64_t> chosen_id(const json& body) {
  if (!body.is_object()) return std::nullopt;
  const auto it = body.find("id");
  if (it == body.end()) return std::nullopt;
  if (it->is_string()) {
    return app::parse_chat_id_text(it->get_ref<const std::string&>());
  }
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

void check_chat_id_text(std::string_view text) {
  if (const auto id = app::parse_i64(text)) {
    check(app::parse_i64(std::to_string(*id)) == id);
    check(app::parse_chat_id_text(text) == id);
  }
  if (const auto id = app::parse_chat_id_text(text)) {
    check(app::parse_chat_id_text(" " + std::to_string(*id) + "i64i64\n") ==
          id);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  World& w = world();
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  check_chat_id_text(rest);

  std::string method = "POST";
  std::string path;
  std::string body;
  switch (data[0] % 4) {
    case 0:
      path = "/api/chat";
      body = rest;
      break;
    case 1:
      path = "/api/lookup_chat";
      body = rest;
      break;
    case 2:
      method = "GET";
      path = "/photo/" + rest;
      break;
    default:
      method = "GET";
      path = "/api/state?" + rest;
      break;
  }
  const app::Reply reply =
      w.rt.block_on(app::route(w.app, method, path, std::move(body)));
  check(reply.content_type.empty() == false);
  if (reply.content_type == "application/json") {
    check(json::accept(reply.body));
  }

  const json fields = json::parse(rest, nullptr, false);
  switch (data[0] % 4) {
    case 0: {
      const auto id = chosen_id(fields);
      check((reply.status == 200) == id.has_value());
      if (id) {
        const auto sources = w.app->settings.with(
            [](const app::Settings& s) { return s.sources; });
        check(sources.size() == 1 && sources[0] == *id);
      }
      break;
    }
    case 1: {
      const bool valid =
          fields.is_object() && fields.contains("id") &&
          fields["id"].is_string() &&
          app::parse_chat_id_text(fields["id"].get_ref<const std::string&>());
      check(reply.status == (valid ? 404 : 400) ||
            (valid && reply.status == 200));
      break;
    }
    case 2:
      // The path is cut at its first "?" before the id is read.
      check(reply.status ==
            (app::parse_i64(rest.substr(0, rest.find('?'))) == kPhotoRow
                 ? 200
                 : 404));
      break;
    default:
      check(reply.status == 200);
      break;
  }
  return 0;
}
