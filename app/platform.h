#ifndef KORVANTA_APP_PLATFORM_H_
#define KORVANTA_APP_PLATFORM_H_

// The desktop application's ties to the operating system: keep-awake, start
// at login, restarting, quitting Telegram, links and notifications. The rest
// of the application never names a system call of its own.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/tg/td_client.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta::app {

/// Keeps the computer from idle sleep while chats are read: a logind
/// inhibitor held by a `systemd-inhibit` child that ends with this process.
/// Owned by one task at a time; dropping it turns keep-awake off.
class Awake {
 public:
  /// The standard inhibitor.
  Awake();
  /// Runs `command` as the child instead (tests), skipping the logind check.
  explicit Awake(std::vector<std::string> command);
  ~Awake();
  Awake(const Awake&) = delete;
  Awake& operator=(const Awake&) = delete;

  /// On: starts the child unless one is held (a child that ended on its own
  /// is not restarted). When none can be had, one line "keep awake: ..." on
  /// standard error and it stays off. Off: kills the child and waits for it.
  void set(bool on);
  /// The child's process id while on (tests).
  std::optional<pid_t> child() const { return child_; }

 private:
  std::vector<std::string> command_;
  bool check_logind_;
  std::optional<pid_t> child_;
};

/// The home directory: `HOME` when set and valid UTF-8, else ".".
std::filesystem::path home();

/// The default data directory: `XDG_DATA_HOME` (when set to an absolute
/// path, else the home directory's ".local/share") joined with
/// "korvanta-reader".
std::filesystem::path default_data_dir();

/// The start-at-login entry: `XDG_CONFIG_HOME` (absolute, else the home
/// directory's ".config") joined with "autostart/{application id}.desktop".
std::filesystem::path agent_file();

/// The XDG autostart entry that starts `exe` with `app --at-login`.
std::string autostart_entry(std::string_view exe);

/// The launch-agent property list of the same meaning, kept for builds that
/// install one: nine lines, the path escaped for XML (&, <, >).
std::string agent_plist(std::string_view exe);

/// Where an executable path stands for start at login.
enum class Install {
  kInstalled,
  /// Not an installed copy (a build tree).
  kNotInstalled,
  /// A copy on a temporary or removable/mounted-image location.
  kTemporary,
};

/// Classifies `exe`; `in_build_tree` says whether a directory above it holds
/// a build system cache.
Install classify_install(std::string_view exe, bool in_build_tree);

/// Whether a directory above `exe` holds a build system cache.
bool in_build_tree(const std::filesystem::path& exe);

/// The running executable's path, or the system error.
Result<std::filesystem::path> current_exe();

/// Turns start at login on (writes the entry for this executable) or off
/// (removes it; always succeeds). Error texts are for the window: "Start on
/// login works from the installed app only.", the platform's install hint
/// (`ui::Word::kInstallFirst`), or the system error.
Result<void> set_autostart(bool on);

/// Starts a new copy of this executable with the argument `app` (its
/// failure ignored) and ends this process with status 0 about 300 ms later.
/// Returns at once.
void relaunch();

/// Asks TDLib to close (answer waited for at most 3 s), then waits at most
/// 3 s more for the closed flag.
runtime::Task<void> quit_cleanly(std::shared_ptr<tg::Td> client);

/// The product's own https addresses that the window may open.
const std::vector<std::string_view>& allowed_links();

/// True when `url` equals an allowed address or continues one with "/", "?"
/// or "#", and is a URI whose path has no dot segment ("." or "..", plain or
/// percent-encoded) that would lead a browser out of the allowed address.
bool open_allowed(std::string_view url);

/// Opens an allowed link in the user's browser (xdg-open, not waited for);
/// does nothing for any other link.
void open_url(std::string_view url);

/// The command line of a system notification: title and text are separate
/// arguments after "--", never parsed by a shell or as options.
std::vector<std::string> notify_command(std::string_view title,
                                        std::string_view body);

/// Shows a system notification (notify-send, not waited for; a failure to
/// start it is ignored).
void notify(std::string_view title, std::string_view body);

/// Starts `argv` (looked up in PATH) with standard streams on /dev/null
/// unless `inherit_streams`, without a shell, and reaps it in the
/// background. The process id, or the system error.
Result<pid_t> spawn_detached(const std::vector<std::string>& argv,
                             bool inherit_streams = false);

/// From this call on, SIGINT, SIGTERM and SIGHUP no longer end the process
/// by themselves: they are only noted, so that the process can quit the way
/// the Quit command does. Call once, on the main thread, before the
/// application's tasks start.
void catch_quit_signals();

/// Whether one of those signals arrived since `catch_quit_signals`.
bool quit_signal_arrived();

/// Blocks the calling thread until one of those signals arrives (returns at
/// once when one already did).
void wait_for_quit_signal();

/// Gives the three signals their default action back (the window's event
/// loop installs its own handling).
void release_quit_signals();

}  // namespace korvanta::app

#endif  // KORVANTA_APP_PLATFORM_H_
