#include "app/startup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <span>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/files.h"
#include "app/http_server.h"
#include "app/loop_handler.h"
#include "app/platform.h"
#include "app/settings.h"
#include "app/signin.h"
#include "detect/text.h"
#include "reader/tg/td_client.h"
#include "runtime/error.h"
#include "runtime/files.h"
#include "service/device.h"
#include "service/key_store.h"

namespace korvanta::app {

namespace {

namespace fs = std::filesystem;

// Holds "reader.lock" until the process ends. Another holder for all of the
// 30 attempts ends this process quietly: the other copy is the application.
void take_instance_lock(const fs::path& dir) {
  const fs::path file = dir / "reader.lock";
  for (int attempt = 0; attempt < 30; ++attempt) {
    if (attempt > 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      error_line("instance lock: cannot open reader.lock: " + os_error(errno));
      return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
      return;  // kept open for the process's life
    ::close(fd);
  }
  std::fflush(nullptr);
  ::_exit(0);
}

// Gives the key-store item of the device to this build when another build
// stored it, so that later reads do not prompt the user.
void reown_key(const fs::path& session_dir, const signal::Device& device) {
  if (!device.device_key) return;
  auto item = signal::keychain(device.device_id);
  if (!item) return;
  auto exe = current_exe();
  if (!exe) return;
  // The program itself: far larger than a settings file.
  auto bytes = read_file(*exe, runtime::kTokenListCap);
  if (!bytes) return;
  const std::string fingerprint = build_fingerprint(*bytes);
  const fs::path owner_file = session_dir / "keychain-owner";
  if (auto owner = read_file(owner_file);
      owner && text::trim_ascii_space(*owner) == fingerprint)
    return;

  signal::delete_item_silently(device.device_id);
  if (item->set_password(*device.device_key)) {
    (void)signal::write_private(owner_file, fingerprint);
    error_line("keychain: item now owned by this build");
    return;
  }
  error_line(
      "keychain: could not store the key again (the key store refused it); "
      "keeping it in device.json");
  (void)signal::write_private(session_dir / "device.json",
                              signal::device_json(device));
}

// The end of a process without the window's event loop, after SIGINT,
// SIGTERM or SIGHUP: the same steps as Quit (the reader is handed the empty
// chat list, its queued signals get their lines, a started Telegram session
// is closed), then status 0.
[[noreturn]] void quit_on_signal(const std::shared_ptr<App>& app) {
  wait_for_quit_signal();
  app->chat_ids.send(ChatIds{});
  app->stop_reading();
  if (auto client = app->client.get()) block_on_quit(app, std::move(client));
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace

std::optional<std::string> prune_launch_lines(std::string_view text,
                                              std::uint64_t cutoff_secs) {
  std::string kept;
  bool dropped = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto j = nlohmann::json::parse(line, nullptr, false);
    bool keep = false;
    if (j.is_object()) {
      auto ts = j.find("timestamp");
      // Integers only: 1.5 or -3 is as bad as a missing timestamp.
      if (ts != j.end() && ts->is_number_unsigned()) {
        keep = ts->get<std::uint64_t>() >= cutoff_secs;
      } else if (ts != j.end() && ts->is_number_integer()) {
        keep =
            ts->get<std::int64_t>() >= 0 &&
            static_cast<std::uint64_t>(ts->get<std::int64_t>()) >= cutoff_secs;
      }
    }
    if (keep) {
      kept.append(line);
      kept += '\n';
    } else {
      dropped = true;
    }
  }
  if (!dropped) return std::nullopt;
  return kept;
}

void prune_launch_log(const fs::path& dir,
                      std::chrono::system_clock::time_point now) {
  constexpr std::int64_t kWeek = 7 * 24 * 3600;
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch())
          .count();
  const std::uint64_t cutoff =
      secs > kWeek ? static_cast<std::uint64_t>(secs - kWeek) : 0;

  auto text = read_file(dir / "launches.jsonl", runtime::kTokenListCap);
  if (!text || !text::is_valid_utf8(*text)) return;
  auto kept = prune_launch_lines(*text, cutoff);
  if (!kept) return;
  if (auto w = files::replace_file(dir / "launches.jsonl", *kept, 0666); !w) {
    error_line("launch list: cannot prune: " + w.error().message());
  }
}

Result<Config> desktop_config(const fs::path& dir,
                              const std::optional<std::string>& api_url) {
  toml::table table;
  table.insert("session_dir", text::repair_utf8((dir / "telegram").native()));
  table.insert("log_file", text::repair_utf8((dir / "events.jsonl").native()));
  table.insert("mode", "signal");
  table.insert("launch_feed", true);
  table.insert("token_list_file",
               text::repair_utf8((dir / "launches.jsonl").native()));
  if (api_url) table.insert("api_url", *api_url);
  // Through TOML text, exactly as a config.toml would be read.
  std::ostringstream text;
  text << table;
  try {
    return Config::from_table(toml::parse(text.str()));
  } catch (const toml::parse_error& err) {
    return fail(std::string(err.description()));
  }
}

std::string build_fingerprint(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out;
  text::append_hex(out, std::span(digest, std::min(len, 16u)));
  return out;
}

Result<void> main(runtime::Runtime& rt, const std::vector<std::string>& args,
                  const Shell* shell) {
  // The data directory, readable by its owner only.
  const fs::path dir =
      env_text("KORVANTA_APP_DIR").value_or(default_data_dir().native());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot create " + dir.native() + ": " + ec.message());
  (void)::chmod(dir.c_str(), 0700);

  // One copy at a time. A start while a window runs hands its links to
  // that copy, or reopens its window, instead of waiting for its lock.
  if (shell && shell->hand_to_running_copy(args)) {
    std::fflush(nullptr);
    ::_exit(0);
  }
  take_instance_lock(dir);

  // Settings, configuration, launch log.
  Settings settings = load_settings(dir);
  auto config = desktop_config(dir, env_text("KORVANTA_API_URL"));
  if (!config) return fail(config.error());
  prune_launch_log(dir, std::chrono::system_clock::now());

  // Demo flag, device, key-store ownership.
  const bool demo =
      env_text("KORVANTA_APP_DEMO") == std::optional<std::string>("1");
  const fs::path session_dir = config->session_dir;
  auto device = signal::load_device(session_dir);
  if (device) reown_key(session_dir, *device);

  // No Telegram connection reports itself in demo mode.
  if (demo) tg::CONNECTED.store(true);

  // From here on a termination signal quits the way Quit does.
  catch_quit_signals();

  // The App and its tasks.
  auto app = std::make_shared<App>(App::Init{
      .config = std::move(*config),
      .executor = rt.executor(),
      .data_dir = dir,
      .settings = std::move(settings),
      .device = std::move(device),
      .demo = demo,
  });
  // The local port is bound before anything else starts: when another
  // program holds it, that program would receive whatever is typed into the
  // browser, so the start fails instead (and names the port).
  if (auto text = env_text("KORVANTA_APP_HTTP")) {
    if (auto port = parse_port(*text)) {
      auto acceptor = listen_http(rt.executor(), *port);
      if (!acceptor) return fail(acceptor.error());
      const std::uint16_t bound = acceptor->local_endpoint().port();
      runtime::spawn(rt.executor(),
                     serve_http(app, std::move(*acceptor), bound),
                     "debug http");
    }
  }
  runtime::spawn(rt.executor(), boot(app), "boot");

  // Headless: the tasks run on the runtime's workers until a
  // termination signal.
  if (env_text("KORVANTA_APP_HEADLESS") == std::optional<std::string>("1")) {
    quit_on_signal(app);
  }

  // The window, its menus, the tray item and the main loop. The
  // loop takes the termination signals over (until it has, they end the
  // process outright); one that came before quits at once.
  if (shell && shell->open_display()) {
    release_quit_signals();
    if (quit_signal_arrived()) quit_on_signal(app);
    return shell->run(rt, app, args);
  }
  // No display to show a window on: the same application through the local
  // port, in any browser.
  const auto http = env_text("KORVANTA_APP_HTTP");
  const auto port = http ? parse_port(*http) : std::nullopt;
  if (port) {
    error_line("desktop: no display; running headless: open http://127.0.0.1:" +
               std::to_string(*port) + "/ in a browser");
  } else {
    error_line(
        "desktop: no display; running headless (set KORVANTA_APP_HTTP to a "
        "port and open it in a browser)");
  }
  quit_on_signal(app);
}

}  // namespace korvanta::app
