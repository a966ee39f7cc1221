/*
 * Builds the JSON object the window polls, fresh on each call, from the App and a few process-wide
 * facts. Per-subsystem values (sign-in, settings, managed mode, notice, published chat ids, rows)
 * are each read through their own accessor. Process-wide facts are added alongside: the key store
 * read counter, whether the autostart file exists, and a self-test environment flag. `screen`
 * picks the first-run screen, and `state` passes it welcomed as paired-or-saved, so a paired
 * install never shows "welcome". Absent optional texts become JSON null.
 */
#include "app/state.h"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include "app/platform.h"
#include "service/key_store.h"

namespace korvanta::app {

namespace {

// An empty optional becomes JSON null rather than ""; a present empty string stays "".
nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

// Checks run in setup order, so the earliest missing step wins: welcomed=false gives "welcome"
// even when paired and tg is "ready". Any tg other than exactly "ready" ("code", "starting",
// "error") gives "telegram".
std::string_view screen(bool welcomed, bool paired, std::string_view tg) {
  if (!welcomed) return "welcome";
  if (!paired) return "link";
  if (tg != "ready") return "telegram";
  return "home";
}

nlohmann::json state(const App& app) {
  const SignIn signin = app.signin.get();
  const Settings settings = app.settings.get();
  const Managed managed = app.managed.get();
  // Taken once, so `watching` and `running` below are computed from the same list.
  const ChatIds published = app.chat_ids.borrow();
  auto watching = nlohmann::json::array();
  for (auto id : published) watching.push_back(app.chat_json(id));
  // Only the first source chat is reported; with no sources the key is null.
  const nlohmann::json chat = settings.sources.empty()
                                  ? nlohmann::json(nullptr)
                                  : app.chat_json(settings.sources.front());
  // Counts rows whose photo URL is already set, under the rows lock; rows still waiting for a
  // download are not counted.
  const auto photos = app.rows.with([](const std::vector<ChatRow>& rows) {
    std::uint64_t n = 0;
    for (const auto& r : rows) n += r.photo ? 1 : 0;
    return n;
  });
  const Notice notice = app.notice.get();
  // A relaxed load is enough: the counter is only reported, not used to order other reads.
  const std::uint64_t key_store_reads =
      signal::KEYCHAIN_READS.load(std::memory_order_relaxed);
  // The error_code overload does not throw; on a filesystem error exists returns false, so
  // autostart reads false.
  std::error_code ec;
  const bool autostart = std::filesystem::exists(agent_file(), ec);
  nlohmann::json forwards = app.forwards();
  const char* selftest_env = std::getenv("KORVANTA_APP_SELFTEST");
  // True only in demo mode and only for the exact value "1"; "true" or any other text gives false.
  const bool selftest = app.demo && selftest_env != nullptr &&
                        std::strcmp(selftest_env, "1") == 0;

  const bool paired = app.paired.load(std::memory_order_relaxed);
  // Pairing implies welcomed even if the settings flag was never saved.
  const bool welcomed = paired || settings.welcomed;
  // "running" needs both the started flag and at least one published chat id, while "wantRunning"
  // is the saved wish: running set and not paused.
  return {
      {"autostart", autostart},
      {"busy", signin.busy},
      {"chat", chat},
      {"demo", app.demo},
      {"error", text_or_null(signin.error)},
      {"forwards", std::move(forwards)},
      {"hint", text_or_null(signin.hint)},
      {"keychainReads", key_store_reads},
      {"keyringAsking", signal::key_store_waiting()},
      {"managed", managed.mode},
      {"me", text_or_null(signin.me)},
      {"notice", notice.text},
      {"noticeSeq", notice.seq},
      {"notifications", settings.notifications},
      {"paired", paired},
      {"paused", settings.paused},
      {"photos", photos},
      {"revoked", managed.revoked},
      {"running", app.started.load() && !published.empty()},
      {"screen", screen(welcomed, paired, signin.tg)},
      {"selftest", selftest},
      {"tg", signin.tg},
      {"unreachable", managed.unreachable},
      {"version", "0.1.0"},
      {"wantRunning", settings.running && !settings.paused},
      {"watching", std::move(watching)},
      {"welcomed", welcomed},
  };
}

}  // namespace korvanta::app
