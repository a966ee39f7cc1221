/*
 * Turns each window request (method, path and body) into a `Reply`. `route` cuts the query, parses
 * the body leniently, then dispatches by exact method and path to small handlers that read or
 * change the shared `App` state. Settings changes are saved before the new state is answered, and
 * a failed save becomes a 500 whose message starts with `kCannotSave`. The helpers parse chat ids
 * and signed integers by hand, check that a photo path stays inside the session's files folder,
 * and build the JSON or raw replies.
 */
#include "app/router.h"

#include <charconv>
#include <cstdio>
#include <fstream>
#include <limits>
#include <system_error>

#include "app/account.h"
#include "app/demo.h"
#include "app/files.h"
#include "app/platform.h"
#include "app/reading.h"
#include "app/state.h"
#include "detect/text.h"
#include "runtime/error.h"
#include "ui/assets.h"

namespace korvanta::app {

namespace {

using nlohmann::json;

// A body field of the wanted type, or none (absent or of another type).
std::optional<std::string> text_field(const json& body, const char* key) {
  // A body that is not an object, such as the null that unparsable text becomes, gives none, and
  // so does a field of another type.
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a JSON boolean counts. The string "true" gives none, so `/api/run` with {"on": "true"}
// reads as off and answers 200.
std::optional<bool> bool_field(const json& body, const char* key) {
  if (!body.is_object()) return std::nullopt;
  auto it = body.find(key);
  if (it == body.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Reply state_reply(const App& app) { return ok_json(state(app)); }

// Finds the row by id and serves its photo. A `demo:` path yields a generated SVG; any other path
// must resolve inside the session's files folder. Every failure answers the same 404 "no photo".
Reply photo(const App& app, std::string_view id_text) {
  // No trimming here, so "/photo/ 1" fails to parse and gets 404.
  const auto id = parse_i64(id_text);
  if (!id) return err_json(404, "no photo");
  const auto photo_path = app.rows.with([&](const std::vector<ChatRow>& rows) {
    for (const auto& r : rows) {
      if (r.id == *id) return r.photo_path;
    }
    return std::optional<std::string>();
  });
  if (!photo_path) return err_json(404, "no photo");
  if (photo_path->starts_with("demo:")) {
    // A suffix that does not parse falls back to 0, so "demo:x" serves demo_photo(0).
    const auto n =
        parse_i64(std::string_view(*photo_path).substr(5)).value_or(0);
    return reply("image/svg+xml", demo_photo(n));
  }
  // Only files TDLib downloaded may be served: resolve links first, so a
  // path that leads out of the files folder is refused.
  std::error_code ec;
  // Both sides are made canonical so that `path_inside` compares resolved components. If the files
  // folder does not exist, nothing is served.
  const auto files = std::filesystem::canonical(
      std::filesystem::path(app.config.session_dir) / "files", ec);
  if (ec) return err_json(404, "no photo");
  // A file that does not exist sets `ec` here and gets 404.
  const auto file = std::filesystem::canonical(*photo_path, ec);
  if (ec || !path_inside(file, files)) return err_json(404, "no photo");
  // A chat photo is at most a few hundred KiB.
  auto bytes = read_file(file, 16 << 20);
  if (!bytes) return err_json(404, "no photo");
  // The type follows the path's suffix only. Anything not ending in .png or .webp, .jpg included,
  // is sent as JPEG.
  std::string type = "image/jpeg";
  if (photo_path->ends_with(".png")) type = "image/png";
  if (photo_path->ends_with(".webp")) type = "image/webp";
  return reply(std::move(type), std::move(*bytes));
}

// Rows already known answer at once. Otherwise the chat is fetched with a getChat request and
// appended to the rows, but only if it is a group or channel.
runtime::Task<Reply> lookup_chat(std::shared_ptr<App> app, const json& body) {
  // The id must be a JSON string: a number such as -100123 gives none and the 400 below, unlike in
  // `choose_chat`.
  const auto text = text_field(body, "id");
  const auto id = text ? parse_chat_id_text(*text) : std::nullopt;
  if (!id) co_return err_json(400, "Enter one valid chat ID.");
  auto known = app->rows.with(
      [&](const std::vector<ChatRow>& rows) -> std::optional<json> {
        for (const auto& r : rows) {
          if (r.id == *id) return r.to_json();
        }
        return std::nullopt;
      });
  if (known) co_return ok_json({{"chat", *known}});

  auto client = app->client.get();
  // In demo mode, or without a client, no request is made, so an id that is not in the rows is not
  // found.
  if (!client || app->demo) co_return err_json(404, "Chat not found.");
  json get_chat = {{"@type", "getChat"}, {"chat_id", *id}};
  auto chat = co_await tg::request(*client, std::move(get_chat));
  if (!chat || !chat->is_object()) co_return err_json(404, "Chat not found.");
  const json type = chat->value("type", json::object());
  const std::string type_name =
      type.is_object() ? type.value("@type", std::string()) : "";
  std::string kind;
  // A basic group is a group. A supergroup is a channel when is_channel is true and a group
  // otherwise. Every other chat type is refused.
  if (type_name == "chatTypeBasicGroup") {
    kind = "group";
  } else if (type_name == "chatTypeSupergroup") {
    kind = type.value("is_channel", false) ? "channel" : "group";
  } else {
    co_return err_json(404, "That is not a group or channel.");
  }
  ChatRow row;
  row.id = *id;
  row.title = chat->value("title", std::string());
  row.kind = kind;
  row =
      ChatRow::with_photo(std::move(row), chat->value("photo", json(nullptr)));
  // Appended so that a later lookup of the same id is answered from the rows.
  app->rows.with([&](std::vector<ChatRow>& rows) { rows.push_back(row); });
  co_return ok_json({{"chat", row.to_json()}});
}

// A change that could not be saved would be gone after a restart: the
// window must say so rather than show it as done.
Reply save_failed(const Error& error) {
  return err_json(500, std::string(kCannotSave) + error.message());
}

// Accepts the id as a JSON signed integer, as an unsigned integer that fits int64, or as text in
// the chat-id forms. Floats, other types and a non-object body give none.
Reply choose_chat(App& app, const json& body) {
  if (app.managed_mode() == "server")
    return err_json(409, "Chats are managed in your terminal.");
  std::optional<std::int64_t> id;
  if (body.is_object()) {
    auto it = body.find("id");
    if (it != body.end()) {
      // `is_number_integer` is also true for unsigned values, so the extra test sends those to the
      // range check below.
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        id = it->get<std::int64_t>();
      } else if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        // An unsigned value above INT64_MAX, e.g. 9223372036854775808, is left as none instead of
        // being cast to a negative id.
        if (u <= static_cast<std::uint64_t>(
                     std::numeric_limits<std::int64_t>::max())) {
          id = static_cast<std::int64_t>(u);
        }
      } else if (it->is_string()) {
        id = parse_chat_id_text(it->get_ref<const std::string&>());
      }
    }
  }
  if (!id) return err_json(400, "Enter one valid chat ID.");
  // Before sign-in any id is accepted. After sign-in the id needs a known title, and in the tests
  // 78 is refused once signed in.
  if (app.logged_in() && !app.chat_title(*id)) {
    return err_json(400, "That chat is not in your Telegram account.");
  }
  // The chosen chat replaces the whole source list, which then holds exactly one id.
  app.settings.with([&](Settings& s) { s.sources = {*id}; });
  // Unlike `set_running`, a failed save returns here before `apply` runs.
  if (auto saved = app.save(); !saved) return save_failed(saved.error());
  app.apply();
  return state_reply(app);
}

runtime::Task<Reply> answer(std::shared_ptr<App> app, const json& body) {
  // A missing or non-string value reads as empty and is refused like blank text. An accepted value
  // is sent untrimmed, so " 24680 " goes out as is.
  std::string value = text_field(body, "value").value_or("");
  if (text::trim_ascii_space(value).empty())
    co_return err_json(400, "Fill in the field first.");
  app->busy();
  // Waits while 4 answers are queued; a closed channel drops the answer.
  co_await app->answers.send(std::move(value));
  co_return ok_json({{"ok", true}});
}

// A window in a browser tab (the local port) says so with `tab`: it opens
// the page itself, in that browser, and only at the address answered here,
// since this process may have no display to start a browser on. The web
// view's window cannot open pages, so they go to the browser from here.
Reply open_page(const App& app, const json& body) {
  const std::string url = text_field(body, "url").value_or("");
  const bool tab = bool_field(body, "tab").value_or(false);
  std::optional<std::string> page;
  if (app.demo) page = demo_link_page(url, app.config.api_url);
  if (!page && open_allowed(url)) page = url;
  if (!page) return err_json(400, "Link not allowed.");
  // With `tab` set, the address is answered and nothing is opened here.
  if (tab) return ok_json({{"ok", true}, {"url", *page}});
  // The demo's stand-in page is on 127.0.0.1, which `open_url` refuses.
  if (*page != url) {
    (void)spawn_detached({"xdg-open", *page}, false);
  } else {
    open_url(url);
  }
  return ok_json({{"ok", true}});
}

Reply unpair(App& app) {
  // The pairing is removed on disk first. Only if that worked are the pairing flag and the reading
  // switch cleared, the settings saved and `relaunch` called.
  auto removed = signal::unpair(app.config.session_dir);
  if (!removed) return err_json(500, removed.error().message());
  app.paired.store(false, std::memory_order_relaxed);
  app.settings.with([](Settings& s) { s.running = false; });
  (void)app.save();
  relaunch();
  return ok_json({{"ok", true}});
}

}  // namespace

Reply reply(std::string content_type, std::string body) {
  return Reply{200, std::move(content_type), std::move(body)};
}

Reply ok_json(const nlohmann::json& value) {
  return reply("application/json", value.dump());
}

Reply err_json(std::uint16_t status, std::string message) {
  // The message is wrapped as {"error": message}, the exact shape the tests compare.
  return Reply{status, "application/json",
               json{{"error", std::move(message)}}.dump()};
}

// Accepts one optional sign and then one or more ASCII digits, nothing else; the range is checked
// on the unsigned magnitude. Example: "-9223372036854775808" gives magnitude kMax + 1 and returns
// INT64_MIN, while "9223372036854775808" exceeds kMax and gives none.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Rejects "--1", "1 2" and "0x10" before `from_chars` runs.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Read the magnitude as unsigned so that the most negative value fits.
  std::uint64_t magnitude = 0;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // `ec` reports a magnitude beyond the uint64 range, such as a twenty-one digit number.
  if (ec != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  constexpr auto kMax =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (magnitude > kMax + 1) return std::nullopt;
    // INT64_MIN cannot be reached by negating a positive int64, so that one magnitude is mapped
    // directly.
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<std::int64_t> parse_chat_id_text(std::string_view text) {
  // Trimming comes before the suffix loop: " -1001234567890i64i64 " loses its spaces and then both
  // suffixes. A partial suffix stays, so "12i6" fails in `parse_i64`.
  text = text::trim_ascii_space(text);
  while (text.ends_with("i64")) text.remove_suffix(3);
  return parse_i64(text);
}

// Walks the components of `dir` alongside those of `path`. Each must match, and `path` needs at
// least one more, so `dir` is not inside itself. Example: /s/files/photos/a.png is inside
// /s/files, but /s/files-other/d.jpg fails at the component files-other, although it shares that
// text prefix.
bool path_inside(const std::filesystem::path& path,
                 const std::filesystem::path& dir) {
  auto p = path.begin();
  for (auto d = dir.begin(); d != dir.end(); ++d, ++p) {
    // A trailing separator shows up as an empty last component.
    if (d->empty() && std::next(d) == dir.end()) break;
    if (p == path.end() || *p != *d) return false;
  }
  return p != path.end();
}

// Method and path are compared exactly and case-sensitively: "get", HEAD, or a GET of a POST-only
// path all fall through to 404.
runtime::Task<Reply> route(std::shared_ptr<App> app, std::string method,
                           std::string path, std::string body) {
  // Demo mode logs every API call except state polling, with the body's size but not its content.
  if (app->demo && path.size() > 4 && path.starts_with("/api/") &&
      path != "/api/state") {
    error_line("demo request: " + method + " " + path + " (" +
               std::to_string(body.size()) + " bytes)");
  }
  if (auto q = path.find('?'); q != std::string::npos) path.resize(q);
  // With exceptions off, unparsable text yields a discarded value. It is replaced by null, so
  // handlers see a non-object.
  const json doc = json::parse(body, nullptr, false);
  const json fields = doc.is_discarded() ? json(nullptr) : doc;

  if (method == "GET") {
    if (path == "/" || path == "/index.html") {
      co_return reply("text/html; charset=utf-8",
                      std::string(ui::index_html()));
    }
    if (path == "/api/state") co_return state_reply(*app);
    if (path == "/api/chats") {
      co_return ok_json({{"chats", rows_json(app->rows.get())}});
    }
    if (path.starts_with("/photo/"))
      co_return photo(*app, std::string_view(path).substr(7));
  } else if (method == "POST") {
    if (path == "/api/welcome") {
      app->settings.with([](Settings& s) { s.welcomed = true; });
      if (auto saved = app->save(); !saved)
        co_return save_failed(saved.error());
      co_return state_reply(*app);
    }
    if (path == "/api/settings") {
      // Each setting is applied only when present as a boolean. Notifications are saved before
      // autostart is tried, so a failing autostart still leaves them saved.
      if (auto on = bool_field(fields, "notifications")) {
        app->settings.with([&](Settings& s) { s.notifications = *on; });
        if (auto saved = app->save(); !saved)
          co_return save_failed(saved.error());
      }
      if (auto on = bool_field(fields, "autostart")) {
        if (auto done = set_autostart(*on); !done) {
          co_return err_json(400, done.error().message());
        }
      }
      co_return state_reply(*app);
    }
    if (path == "/api/run") {
      const bool on = bool_field(fields, "on").value_or(false);
      if (auto done = set_running(*app, on); !done) {
        // The prefix tells `set_running`'s errors apart: a failed save answers 500, a refusal 409.
        const bool unsaved = done.error().message().starts_with(kCannotSave);
        co_return err_json(unsaved ? 500 : 409, done.error().message());
      }
      co_return state_reply(*app);
    }
    if (path == "/api/chat") co_return choose_chat(*app, fields);
    if (path == "/api/lookup_chat") co_return co_await lookup_chat(app, fields);
    if (path == "/api/answer") co_return co_await answer(app, fields);
    if (path == "/api/pair") {
      std::string code = text_field(fields, "code").value_or("");
      // The code is passed even when empty or missing, and `pair_now` gives the error text.
      auto paired = co_await pair_now(app, std::move(code));
      if (!paired) co_return err_json(400, paired.error().message());
      co_return state_reply(*app);
    }
    if (path == "/api/unpair") co_return unpair(*app);
    if (path == "/api/link_intent") {
      app->ask_for_link();
      co_return ok_json({{"ok", true}});
    }
    if (path == "/api/open") co_return open_page(*app, fields);
    if (path == "/api/notify") {
      const bool on =
          app->settings.with([](const Settings& s) { return s.notifications; });
      // While notifications are off nothing is shown, but the reply is still ok.
      if (on) {
        notify(text_field(fields, "title").value_or("Korvanta"),
               text_field(fields, "body").value_or(""));
      }
      co_return ok_json({{"ok", true}});
    }
    if (path == "/api/clear_history") {
      // Private like every other opening of the event log: it quotes the
      // messages of the chats read.
      (void)write_in_place(app->config.log_file, "", 0600);
      co_return state_reply(*app);
    }
  }
  co_return err_json(404, "not found");
}

}  // namespace korvanta::app
