#ifndef KORVANTA_TESTS_E2E_RUN_RUN_HARNESS_H_
#define KORVANTA_TESTS_E2E_RUN_RUN_HARNESS_H_

// One `korvanta-reader run` process in a folder of its own, with a TDLib
// scenario, a configuration, updates injected while it runs, and readers
// for its event log, its output and the requests TDLib received.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvanta::e2e {

/// How long a wait for something that should happen may take. Only bounds a
/// hang: the program starts slowly under the sanitizers on a loaded machine.
inline constexpr std::chrono::seconds kPatience{90};

using Json = nlohmann::json;

/// Seconds since the epoch, now.
std::int64_t now_s();

/// TDLib's id for the n-th message of a chat.
inline std::int64_t msg_id(std::int64_t n) { return n << 20; }

/// A plain text message in `chat`, dated `date` (now when 0).
Json text_message(std::int64_t chat, std::int64_t id, const std::string& text,
                  std::int64_t date = 0);
/// updateNewMessage around a message.
Json new_message(Json message);
/// updateMessageContent: the message's text is now `text`.
Json edited_text(std::int64_t chat, std::int64_t id, const std::string& text);

class Reader {
 public:
  explicit Reader(const std::string& name);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  /// The running process, -1 when there is none.
  pid_t pid() const { return pid_; }
  std::string path(const std::string& file) const {
    return (dir_ / file).string();
  }

  /// The TDLib scenario ("session" is "authorized" unless changed).
  Json scenario;
  /// Configuration keys and their TOML values, written as given.
  std::map<std::string, std::string> config;
  /// Extra environment of the process.
  std::map<std::string, std::string> env;
  /// Host names the process resolves (name to IPv4 address), from a hosts
  /// file of its own: when not empty, the process runs in a mount namespace
  /// of its own with that file over /etc/hosts (see private_hosts_work).
  std::map<std::string, std::string> hosts;

  /// Whether this machine lets a process see a hosts file of its own
  /// (`unshare -m` and a bind mount, which needs root or a user namespace
  /// that allows it); probed once.
  static bool private_hosts_work();

  /// Writes the files and starts the process.
  void start();
  /// Waits until `pred` holds for the event log, at most `limit`.
  bool wait_log(const std::function<bool(const std::vector<Json>&)>& pred,
                std::chrono::milliseconds limit = kPatience);
  /// Waits until `count` lines of kind `ev` are in the log.
  bool wait_ev(const std::string& ev, std::size_t count = 1,
               std::chrono::milliseconds limit = kPatience);
  /// Waits until standard output holds `text`.
  bool wait_out(const std::string& text,
                std::chrono::milliseconds limit = kPatience);
  /// Waits until standard error holds `text`.
  bool wait_err(const std::string& text,
                std::chrono::milliseconds limit = kPatience);
  /// Hands an update to TDLib's stand-in, delivered at once.
  void inject(const Json& update);
  /// Ends the process (if running) and waits for it. Returns its exit
  /// status, -1 when it was killed.
  int stop();
  /// Waits for the process to end by itself, at most `limit`.
  int wait_exit(std::chrono::milliseconds limit = kPatience);

  std::vector<Json> log() const;
  std::vector<Json> of(const std::string& ev) const;
  std::string out() const;
  std::string err() const;
  /// The requests of one "@type" that the TDLib stand-in received.
  std::vector<Json> requests(const std::string& type) const;

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace korvanta::e2e

#endif  // KORVANTA_TESTS_E2E_RUN_RUN_HARNESS_H_
