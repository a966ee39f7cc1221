#include "app/telegram_boot.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "app/account.h"
#include "app/signin.h"
#include "detect/text.h"
#include "reader/tg/tg.h"
#include "runtime/semaphore.h"

namespace korvanta::app {

namespace {

constexpr std::size_t kMaxChats = 1000;
constexpr std::size_t kDownloadsAtOnce = 3;

// Photo file ids being downloaded, so two overlapping runs (boot and a chat
// list refresh) never fetch the same file twice.
struct Busy {
  std::mutex mu;
  std::set<std::int32_t> ids;
};

Busy& busy_files() {
  static Busy* busy =
      new Busy;  // never destroyed: download tasks may outlive main
  return *busy;
}

const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text_of(const nlohmann::json& obj, const char* key) {
  const auto* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// TDLib requests, built outside the coroutines: GCC 12 miscompiles string
// literals in initializer lists there ("array used as initializer").
tg::Object typed(const char* type) { return tg::Object{{"@type", type}}; }

tg::Object download_request(std::int32_t file_id) {
  return {{"@type", "downloadFile"},
          {"file_id", file_id},
          {"priority", 1},
          {"offset", 0},
          {"limit", 0},
          {"synchronous", true}};
}

tg::Object list_request(const char* type, std::size_t limit) {
  return {{"@type", type},
          {"chat_list", {{"@type", "chatListMain"}}},
          {"limit", limit}};
}

tg::Object chat_request(std::int64_t id) {
  return {{"@type", "getChat"}, {"chat_id", id}};
}

tg::Object supergroup_request(std::int64_t id) {
  return {{"@type", "getSupergroup"}, {"supergroup_id", id}};
}

// Takes a file id out of `Busy` when its download task ends, also when the
// task is dropped unfinished, so a later run can try the file again.
class BusyEntry {
 public:
  explicit BusyEntry(std::int32_t id) : id_(id) {}
  BusyEntry(const BusyEntry&) = delete;
  BusyEntry& operator=(const BusyEntry&) = delete;
  ~BusyEntry() {
    auto& busy = busy_files();
    std::lock_guard lk(busy.mu);
    busy.ids.erase(id_);
  }

 private:
  std::int32_t id_;
};

// One download of a photo file; updates every row that shows this file.
runtime::Task<void> download_photo(std::shared_ptr<App> app,
                                   std::shared_ptr<tg::Td> td,
                                   std::shared_ptr<runtime::Semaphore> permits,
                                   std::int32_t file_id) {
  // Declared first so it is released last: the permit may resume a waiting
  // download on this thread at once, which then takes the `Busy` lock.
  runtime::Permit permit;
  BusyEntry entry(file_id);
  auto [ec, got] = co_await permits->acquire(
      boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return;
  permit = std::move(got);

  // Synchronous: the answer comes once the whole file is on disk.
  auto file = co_await tg::request(*td, download_request(file_id));
  if (!file) co_return;
  const auto* local = member(*file, "local");
  const auto* done =
      local ? member(*local, "is_downloading_completed") : nullptr;
  const std::string path = local ? text_of(*local, "path") : std::string();
  if (!done || !done->is_boolean() || !done->get<bool>() || path.empty())
    co_return;
  app->rows.with([&](std::vector<ChatRow>& rows) {
    for (auto& row : rows) {
      if (row.photo_file_id != file_id) continue;
      row.photo_path = path;
      row.photo =
          "/photo/" + std::to_string(row.id) + "?f=" + std::to_string(file_id);
    }
  });
}

}  // namespace

std::string chat_kind(const nlohmann::json& type) {
  const std::string t = text_of(type, "@type");
  if (t == "chatTypePrivate") return "private";
  if (t == "chatTypeBasicGroup") return "group";
  if (t == "chatTypeSecret") return "secret";
  if (t == "chatTypeSupergroup") {
    const auto* channel = member(type, "is_channel");
    return channel && channel->is_boolean() && channel->get<bool>() ? "channel"
                                                                    : "group";
  }
  return {};
}

std::optional<std::string> first_active_username(
    const nlohmann::json& supergroup) {
  const auto* names = member(supergroup, "usernames");
  const auto* active = names ? member(*names, "active_usernames") : nullptr;
  if (!active || !active->is_array() || active->empty() ||
      !(*active)[0].is_string()) {
    return std::nullopt;
  }
  auto name = (*active)[0].get<std::string>();
  if (name.empty()) return std::nullopt;
  return name;
}

std::string display_name(const nlohmann::json& user) {
  const std::string name =
      text_of(user, "first_name") + " " + text_of(user, "last_name");
  return std::string(text::trim_ascii_space(name));
}

std::size_t photo_downloads_in_flight() {
  auto& busy = busy_files();
  std::lock_guard lk(busy.mu);
  return busy.ids.size();
}

runtime::Task<void> telegram_boot(std::shared_ptr<App> app,
                                  runtime::Receiver<std::string> answers) {
  auto session_ended = app->session_ended_rx.with([](auto& rx) {
    auto out = std::move(rx);
    rx.reset();
    return out;
  });
  std::optional<runtime::Receiver<std::string>> asking(std::move(answers));
  for (bool first = true;; first = false) {
    auto session = tg::start();
    if (!session) {
      app->set_tg("error", session.error().message());
      co_return;
    }
    std::shared_ptr<tg::Td> td = session->client;
    asking = co_await boot_session(app, std::move(*asking), td,
                                   std::move(session->updates));
    if (!asking) co_return;
    if (first) runtime::spawn(app->executor, follow_server(app), "chat sync");

    // Until TDLib ends this session from outside; then the old client must
    // have closed before a new one opens the same database.
    if (!session_ended || !co_await session_ended->recv()) co_return;
    co_await tg::close_and_wait(*td);
  }
}

runtime::Task<std::optional<runtime::Receiver<std::string>>> boot_session(
    std::shared_ptr<App> app, runtime::Receiver<std::string> answers,
    std::shared_ptr<tg::Td> td, runtime::Receiver<tg::Object> updates) {
  app->client.set(td);

  // Sign in with the window asking the questions. A failure is final for
  // this process: the update stream is dropped with this frame.
  WindowPrompter prompter(app, std::move(answers));
  auto signed_in = co_await tg::authorize(*td, app->config, updates, &prompter);
  if (!signed_in) {
    app->set_tg("error", signed_in.error().message());
    co_return std::nullopt;
  }
  app->updates.set(std::move(updates));

  if (auto me = co_await tg::request(*td, typed("getMe"))) {
    app->signin.with([&](SignIn& s) { s.me = display_name(*me); });
  }

  app->set_tg("loading");
  app->rows.set(co_await load_chat_list(td));
  runtime::spawn(app->executor, fetch_photos(app), "photos");
  app->set_tg("ready");
  app->apply();
  co_return std::move(prompter).release();
}

runtime::Task<std::vector<ChatRow>> load_chat_list(
    std::shared_ptr<tg::Td> client) {
  // TDLib answers an error once every chat is loaded.
  for (;;) {
    auto page = co_await tg::request(*client, list_request("loadChats", 200));
    if (!page) break;
  }

  std::vector<ChatRow> rows;
  auto chats =
      co_await tg::request(*client, list_request("getChats", kMaxChats));
  if (!chats) co_return rows;
  const auto* ids = member(*chats, "chat_ids");
  if (!ids || !ids->is_array()) co_return rows;

  std::size_t taken = 0;
  for (const auto& id_value : *ids) {
    if (taken++ == kMaxChats) break;
    if (!id_value.is_number_integer()) continue;
    const auto id = id_value.get<std::int64_t>();
    auto chat = co_await tg::request(*client, chat_request(id));
    if (!chat) continue;

    ChatRow row;
    row.id = id;
    row.title = text_of(*chat, "title");
    const auto* type_value = member(*chat, "type");
    const nlohmann::json type =
        type_value ? *type_value : nlohmann::json::object();
    row.kind = chat_kind(type);
    if (text_of(type, "@type") == "chatTypeSupergroup") {
      const auto* sg_id = member(type, "supergroup_id");
      if (sg_id && sg_id->is_number_integer()) {
        auto sg = co_await tg::request(
            *client, supergroup_request(sg_id->get<std::int64_t>()));
        if (sg) row.username = first_active_username(*sg);
      }
    }
    const auto* photo = member(*chat, "photo");
    rows.push_back(
        ChatRow::with_photo(std::move(row), photo ? *photo : nlohmann::json()));
  }
  co_return rows;
}

runtime::Task<void> telegram_fetch_photos(std::shared_ptr<App> app) {
  auto td = app->client.get();
  if (!td) co_return;

  std::vector<std::int32_t> wanted;
  {
    auto& busy = busy_files();
    std::lock_guard lk(busy.mu);
    app->rows.with([&](const std::vector<ChatRow>& rows) {
      for (const auto& row : rows) {
        if (!row.photo_file_id || row.photo_path) continue;
        if (busy.ids.insert(*row.photo_file_id).second)
          wanted.push_back(*row.photo_file_id);
      }
    });
  }

  auto permits = std::make_shared<runtime::Semaphore>(kDownloadsAtOnce);
  for (auto id : wanted) {
    runtime::spawn(app->executor, download_photo(app, td, permits, id),
                   "photos");
  }
}

}  // namespace korvanta::app
