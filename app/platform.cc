#include "app/platform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/files.h"
#include "detect/text.h"
#include "runtime/error.h"
#include "service/product.h"
#include "ui/assets.h"

namespace korvanta::app {

namespace {

// PATH look-up done before fork: only async-signal-safe calls may follow it.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs =
      path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

struct Spawn {
  bool inherit_streams = false;
  bool own_group = false;
  bool die_with_parent = false;
};

Result<pid_t> start(const std::vector<std::string>& argv, Spawn how) {
  if (argv.empty()) return fail("empty command");
  auto program = find_program(argv[0]);
  if (!program) return fail(argv[0] + ": " + os_error(ENOENT));
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();

  // A pipe that closes on exec tells the parent whether exec worked.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return fail(os_error(errno));
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(status_pipe[0]);
    ::close(status_pipe[1]);
    return fail(os_error(err));
  }
  if (pid == 0) {
    ::close(status_pipe[0]);
    if (how.own_group) ::setpgid(0, 0);
    if (how.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
    }
    if (!how.inherit_streams) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
      }
    }
    // Descriptors without close-on-exec (the local port's listening socket,
    // the instance lock's neighbours) must not live on in the new program: a
    // relaunched copy could not bind the port its parent held.
    ::close_range(3, static_cast<unsigned>(status_pipe[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(status_pipe[1]) + 1, ~0U, 0);
    ::execv(program->c_str(), args.data());
    const int err = errno;
    [[maybe_unused]] auto n = ::write(status_pipe[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(status_pipe[1]);
  int err = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe[0], &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    ::waitpid(pid, nullptr, 0);
    return fail(argv[0] + ": " + os_error(err));
  }
  return pid;
}

void reap_in_background(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::filesystem::path config_home() {
  if (auto v = env_text("XDG_CONFIG_HOME"); v && !v->empty() && (*v)[0] == '/')
    return *v;
  return home() / ".config";
}

std::string replace_all(std::string_view text, std::string_view from,
                        std::string_view to) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const auto hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

bool in_build_tree(const std::filesystem::path& exe) {
  std::error_code ec;
  for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return true;
    if (dir == dir.parent_path()) break;
  }
  return false;
}

// ---- keep awake -------------------------------------------------------------

Awake::Awake() : check_logind_(true) {
  command_ = {"systemd-inhibit",
              "--what=idle:sleep",
              "--who=Korvanta Reader",
              "--why=Reading Telegram chats",
              "--mode=block",
              "tail",
              "--pid=" + std::to_string(::getpid()),
              "-f",
              "/dev/null"};
}

Awake::Awake(std::vector<std::string> command)
    : command_(std::move(command)), check_logind_(false) {}

Awake::~Awake() { set(false); }

void Awake::set(bool on) {
  if (on) {
    if (child_) return;
    if (check_logind_ && !std::filesystem::exists("/run/systemd/system")) {
      std::fprintf(
          stderr,
          "keep awake: cannot start systemd-inhibit: no logind on this system; "
          "the computer may sleep while reading\n");
      return;
    }
    auto pid = start(command_, Spawn{.inherit_streams = false,
                                     .own_group = true,
                                     .die_with_parent = true});
    if (!pid) {
      error_line("keep awake: cannot start systemd-inhibit: " +
                 pid.error().message());
      return;
    }
    child_ = *pid;
    return;
  }
  if (!child_) return;
  const pid_t pid = *child_;
  child_.reset();
  // The whole group: the inhibitor and the command it holds the lock for.
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// ---- places -----------------------------------------------------------------

std::filesystem::path home() {
  if (auto v = env_text("HOME")) return *v;
  return ".";
}

std::filesystem::path default_data_dir() {
  if (auto v = env_text("XDG_DATA_HOME"); v && !v->empty() && (*v)[0] == '/') {
    return std::filesystem::path(*v) / "korvanta-reader";
  }
  return home() / ".local/share/korvanta-reader";
}

std::filesystem::path agent_file() {
  return config_home() / "autostart" /
         (std::string(signal::kApplicationId) + ".desktop");
}

std::string autostart_entry(std::string_view exe) {
  // Exec quoting of the desktop entry format: inside double quotes, `"`, `` `
  // ``,
  // `$` and `\` take a backslash; then the value's own escaping doubles every
  // backslash, and `%` (field codes) is doubled.
  std::string quoted;
  for (char c : exe) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted = replace_all(quoted, "\\", "\\\\");
  quoted = replace_all(quoted, "%", "%%");
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Korvanta Reader\n"
         "Exec=\"" +
         quoted +
         "\" app --at-login\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

std::string agent_plist(std::string_view exe) {
  std::string escaped = replace_all(exe, "&", "&amp;");
  escaped = replace_all(escaped, "<", "&lt;");
  escaped = replace_all(escaped, ">", "&gt;");
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
             "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
             "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
             "<plist version=\"1.0\">\n"
             "<dict>\n"
             "  <key>Label</key><string>") +
         signal::kApplicationId +
         "</string>\n"
         "  <key>ProgramArguments</key><array><string>" +
         escaped +
         "</string><string>app</string><string>--at-login</string></array>\n"
         "  <key>RunAtLoad</key><true/>\n"
         "</dict>\n"
         "</plist>\n";
}

Install classify_install(std::string_view exe, bool build_tree) {
  if (exe.empty() || exe[0] != '/' || build_tree) return Install::kNotInstalled;
  for (std::string_view prefix : {"/tmp/", "/var/tmp/", "/dev/shm/", "/media/",
                                  "/run/media/", "/mnt/", "/run/user/"}) {
    if (exe.starts_with(prefix)) return Install::kTemporary;
  }
  // An AppImage runs from a temporary mount named like this.
  if (exe.find("/.mount_") != std::string_view::npos)
    return Install::kTemporary;
  return Install::kInstalled;
}

Result<std::filesystem::path> current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message());
  return p;
}

Result<void> set_autostart(bool on) {
  const auto file = agent_file();
  if (!on) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return {};
  }
  auto exe = current_exe();
  if (!exe) return fail(exe.error().message());
  const std::string text = text::repair_utf8(exe->native());
  switch (classify_install(text, in_build_tree(*exe))) {
    case Install::kNotInstalled:
      return fail("Start on login works from the installed app only.");
    case Install::kTemporary:
      return fail(std::string(ui::word(ui::Word::kInstallFirst)));
    case Install::kInstalled:
      break;
  }
  if (file.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  const std::string entry = autostart_entry(text);
  out.write(entry.data(), static_cast<std::streamsize>(entry.size()));
  out.close();
  if (!out) return fail(os_error(errno ? errno : EIO));
  return {};
}

// ---- restart and quit -------------------------------------------------------

void relaunch() {
  if (auto exe = current_exe()) {
    if (auto pid =
            start({exe->native(), "app"}, Spawn{.inherit_streams = true})) {
      reap_in_background(*pid);
    }
  }
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::fflush(nullptr);
    ::_exit(0);
  }).detach();
}

runtime::Task<void> quit_cleanly(std::shared_ptr<tg::Td> client) {
  if (client) co_await tg::close_and_wait(*client);
}

// ---- links and notifications ------------------------------------------------

const std::vector<std::string_view>& allowed_links() {
  static const std::vector<std::string_view> kLinks = {
      "https://terminal.korvanta.io", "https://korvanta.io",
      "https://docs.korvanta.io",     "https://discord.gg/korvanta",
      "https://t.me/korvanta",        "https://x.com/korvanta",
  };
  return kLinks;
}

bool open_allowed(std::string_view url) {
  // The browser resolves dot segments, plain or percent-encoded ("%2e%2e"),
  // before it asks for the page, so "https://t.me/korvanta/../x" leaves the
  // allowed address: refuse them. Text that is no URI at all is refused too,
  // since a browser repairs it its own way (a backslash counts as a slash, a
  // tab is dropped), which could make a dot segment of it again.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return false;
  for (const std::string segment : parsed->segments()) {
    if (segment == "." || segment == "..") return false;
  }
  for (auto base : allowed_links()) {
    if (url == base) return true;
    if (url.size() > base.size() && url.starts_with(base)) {
      const char next = url[base.size()];
      if (next == '/' || next == '?' || next == '#') return true;
    }
  }
  return false;
}

void open_url(std::string_view url) {
  if (!open_allowed(url)) return;
  if (auto pid = start({"xdg-open", std::string(url)}, Spawn{}))
    reap_in_background(*pid);
}

std::vector<std::string> notify_command(std::string_view title,
                                        std::string_view body) {
  return {"notify-send", "--app-name=Korvanta Reader", "--", std::string(title),
          std::string(body)};
}

void notify(std::string_view title, std::string_view body) {
  if (auto pid = start(notify_command(title, body), Spawn{}))
    reap_in_background(*pid);
}

Result<pid_t> spawn_detached(const std::vector<std::string>& argv,
                             bool inherit_streams) {
  auto pid = start(argv, Spawn{.inherit_streams = inherit_streams});
  if (pid) reap_in_background(*pid);
  return pid;
}

// ---- quitting on a signal -----------------------------------------------

namespace {

constexpr int kQuitSignals[] = {SIGINT, SIGTERM, SIGHUP};

// The self-pipe: the handler may only make async-signal-safe calls, and the
// signal can land on any thread, so it writes a byte that the waiting thread
// reads. The write end does not block: once the pipe is full the signal is
// noted anyway.
int quit_pipe[2] = {-1, -1};

extern "C" void note_quit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(quit_pipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void catch_quit_signals() {
  if (quit_pipe[0] < 0) {
    if (::pipe2(quit_pipe, O_CLOEXEC) != 0) return;  // signals keep ending it
    ::fcntl(quit_pipe[1], F_SETFL, O_NONBLOCK);
  }
  struct sigaction action {};
  action.sa_handler = note_quit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kQuitSignals) ::sigaction(sig, &action, nullptr);
}

bool quit_signal_arrived() {
  if (quit_pipe[0] < 0) return false;
  pollfd p{quit_pipe[0], POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void wait_for_quit_signal() {
  if (quit_pipe[0] < 0) {
    for (;;) ::pause();  // nothing to wait on: the signal ends the process
  }
  char byte;
  ssize_t n;
  do {
    // EINTR: the signal landed on this thread; its byte is in the pipe.
    n = ::read(quit_pipe[0], &byte, 1);
  } while (n < 0 && errno == EINTR);
}

void release_quit_signals() {
  for (int sig : kQuitSignals) ::signal(sig, SIG_DFL);
}

}  // namespace korvanta::app
