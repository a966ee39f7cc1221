// The built program's window on a virtual X server: in demo mode it shows
// the window titled "Korvanta Reader", the web view renders the window
// document (the welcome screen's red button is on screen), a link handed to
// a later start reaches it, a plain later start hands over at once, and
// SIGTERM or the status menu's Quit ends the process through its quit path
// with status 0. Without a tray the close button sends the window to the
// taskbar; the tray icon stands out on a dark and a light panel.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/e2e_testing.h"
#include "tests/e2e/desktop/fake_secret_service.h"
#include "tests/e2e/desktop/fake_tray_host.h"
#include "tests/e2e/desktop/test_bus.h"
#include "tests/fakes/service/fake_service.h"

// Last: Xlib defines None, Status and Bool as macros, which break gtest and
// the standard headers when they come after it.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using korvanta::app::e2e::free_port;
using korvanta::app::e2e::json;
using korvanta::app::e2e::kPatience;
using korvanta::app::e2e::slurp;

// The quit path ends the program within about 6 s; the rest is room for a
// loaded machine.
constexpr auto kQuitBound = 20s;

// The id of the first chat demo mode lists.
constexpr std::int64_t kFirstDemoChat = -1001000000000;

// A child process with its standard output and error in files; killed and
// reaped when dropped.
class Child {
 public:
  Child(const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, const fs::path& out) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv(*e);
      if (env.count(kv.substr(0, kv.find('='))) == 0)
        env_text.push_back(std::move(kv));
    }
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) !=
        0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }
  /// The wait status when the child ends within `limit`.
  std::optional<int> wait_for(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = st;
        break;
      }
      if (Clock::now() >= end) break;
      std::this_thread::sleep_for(20ms);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Where the pixel bytes of a binary PPM (P6, 8 bits per channel) start;
// none when it is no such image or is cut short.
std::optional<std::size_t> ppm_pixels(const std::string& ppm) {
  std::istringstream in(ppm);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  if (magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return std::nullopt;
  in.get();
  const auto start = static_cast<std::size_t>(in.tellg());
  if (ppm.size() < start + static_cast<std::size_t>(w) * h * 3)
    return std::nullopt;
  return start;
}

// Pixels close to the product red (the welcome screen's button runs from
// #D32A3A to #A81123) in a binary PPM.
long count_red(const std::string& ppm) {
  const auto pixels = ppm_pixels(ppm);
  if (!pixels) return -1;
  const std::size_t start = *pixels;
  long red = 0;
  for (std::size_t i = start; i + 2 < ppm.size(); i += 3) {
    const int r = static_cast<unsigned char>(ppm[i]);
    const int g = static_cast<unsigned char>(ppm[i + 1]);
    const int b = static_cast<unsigned char>(ppm[i + 2]);
    if (r >= 150 && g <= 70 && b <= 80 && r - g >= 110) ++red;
  }
  return red;
}

// What a desktop without a tray sees of the window's close button: a request
// to iconify it (to the taskbar), or its unmapping (hidden, unreachable).
enum class Closed { kToTaskbar, kHidden, kNothing };

// The top-level window titled "Korvanta Reader" on `x`, or None.
Window find_window(Display* x) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned n = 0;
  Window found = None;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &n)) {
    for (unsigned i = 0; i < n && found == None; ++i) {
      char* name = nullptr;
      if (XFetchName(x, children[i], &name) && name != nullptr) {
        if (std::string(name) == "Korvanta Reader") found = children[i];
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  return found;
}

// Clicks the window's close button (WM_DELETE_WINDOW) and waits up to
// `limit` for what the window does.
Closed close_window(const std::string& display,
                    std::chrono::milliseconds limit) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return Closed::kNothing;
  const Window root = DefaultRootWindow(x);
  // Iconify requests and unmappings of top-level windows reach the root.
  XSelectInput(x, root, SubstructureNotifyMask);
  const Window w = find_window(x);
  Closed seen = Closed::kNothing;
  if (w != None) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] =
        static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(x, w, False, NoEventMask, &ev);
    XFlush(x);
    const Atom change_state = XInternAtom(x, "WM_CHANGE_STATE", False);
    const auto end = Clock::now() + limit;
    while (seen == Closed::kNothing && Clock::now() < end) {
      while (XPending(x) > 0) {
        XEvent e;
        XNextEvent(x, &e);
        if (e.type == ClientMessage && e.xclient.window == w &&
            e.xclient.message_type == change_state &&
            e.xclient.data.l[0] == IconicState) {
          seen = Closed::kToTaskbar;
        } else if (e.type == UnmapNotify && e.xunmap.window == w) {
          seen = Closed::kHidden;
        }
      }
      if (seen == Closed::kNothing) std::this_thread::sleep_for(20ms);
    }
  }
  XCloseDisplay(x);
  return seen;
}

// Whether the window titled "Korvanta Reader" is mapped.
bool window_viewable(const std::string& display) {
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) return false;
  bool viewable = false;
  if (const Window w = find_window(x); w != None) {
    XWindowAttributes a{};
    viewable = XGetWindowAttributes(x, w, &a) && a.map_state == IsViewable;
  }
  XCloseDisplay(x);
  return viewable;
}

// How far the pixels of a binary PPM stand out from a panel of
// grey level `panel`: the largest difference of any channel (-1 when no
// image).
int ppm_contrast(const std::string& ppm, int panel) {
  const auto pixels = ppm_pixels(ppm);
  if (!pixels) return -1;
  int best = 0;
  for (std::size_t i = *pixels; i < ppm.size(); ++i)
    best = std::max(best, std::abs(static_cast<unsigned char>(ppm[i]) - panel));
  return best;
}

// Whether `name` has an owner on the bus at `address`.
bool bus_name_owned(const std::string& address, const char* name) {
  GDBusConnection* bus = korvanta::testing::connect_test_bus(address);
  if (bus == nullptr) return false;
  bool owned = false;
  if (GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
          "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
          G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
          korvanta::testing::kBusCallTimeoutMs, nullptr, nullptr)) {
    gboolean has = FALSE;
    g_variant_get(reply, "(b)", &has);
    owned = has;
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

// The body of a GET on the program's local port ("" when it fails).
std::string http_get(std::uint16_t port, const std::string& path) {
  const auto a = korvanta::app::e2e::send_raw(
      port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(port) + "\r\n\r\n");
  return a ? a->body : "";
}

// Whether an X server lock names a process that is gone.
bool stale_lock(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

class DesktopWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvanta-desktop-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* sub : {"home", "config", "data", "cache", "run", "app"})
      fs::create_directories(dir_ / sub);
    fs::permissions(dir_ / "run", fs::perms::owner_all);

    // A display number nobody uses. A server that was killed outright leaves
    // its lock and socket behind; Xvfb takes such a stale lock over, and the
    // stale socket goes first so that only the new server's socket counts
    // as ready.
    for (int n = 90; n < 190; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      if (fs::exists(lock) && !stale_lock(lock)) continue;
      if (!fs::exists(lock) && fs::exists(socket)) continue;
      std::error_code ignored;
      fs::remove(socket, ignored);
      display_ = ":" + std::to_string(n);
      socket_ = socket;
      break;
    }
    ASSERT_FALSE(display_.empty());
    xvfb_.emplace(
        std::vector<std::string>{KORVANTA_XVFB, display_, "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{}, dir_ / "xvfb.log");
    const std::string bus = "unix:path=" + (dir_ / "bus").string();
    bus_env_ = bus;
    // A session bus that starts no service on demand: the accessibility bus
    // and the settings service of a desktop are not part of these tests,
    // and starting them on a loaded machine held the program's start for
    // the 25 s of a call's time-out. Asking for them fails at once instead.
    const fs::path conf = dir_ / "bus.conf";
    std::ofstream(conf) << "<busconfig><type>session</type><listen>" << bus
                        << "</listen><auth>EXTERNAL</auth>"
                           "<policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                           "<allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                           "</policy></busconfig>\n";
    dbus_.emplace(std::vector<std::string>{KORVANTA_DBUS_DAEMON,
                                           "--config-file=" + conf.string(),
                                           "--nofork", "--nopidfile"},
                  std::map<std::string, std::string>{}, dir_ / "dbus.log");
    ASSERT_TRUE(xvfb_->started() && dbus_->started());
    const auto end = Clock::now() + kPatience;
    while ((!fs::exists(socket_) || !fs::exists(dir_ / "bus")) &&
           Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(fs::exists(socket_)) << slurp(dir_ / "xvfb.log");
    ASSERT_TRUE(fs::exists(dir_ / "bus")) << slurp(dir_ / "dbus.log");
  }

  void TearDown() override {
    program_.reset();
    dbus_.reset();
    xvfb_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  std::map<std::string, std::string> program_env() const {
    return {
        {"DISPLAY", display_},
        {"WAYLAND_DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", bus_env_},
        {"HOME", (dir_ / "home").string()},
        {"XDG_CONFIG_HOME", (dir_ / "config").string()},
        {"XDG_DATA_HOME", (dir_ / "data").string()},
        {"XDG_CACHE_HOME", (dir_ / "cache").string()},
        {"XDG_RUNTIME_DIR", (dir_ / "run").string()},
        {"KORVANTA_APP_DEMO", "1"},
        {"KORVANTA_APP_DIR", (dir_ / "app").string()},
        // Xvfb has no GPU: software paint only, which also renders sooner.
        {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},
    };
  }

  /// Starts the program beside `host` and waits for its tray item.
  void start_with_tray(korvanta::testing::FakeTrayHost& host,
                       const fs::path& log) {
    ASSERT_TRUE(host.wait_ready(kPatience));
    program_.emplace(std::vector<std::string>{KORVANTA_READER_EXE, "app"},
                     program_env(), log);
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(host.wait_item(kPatience)) << slurp(log);
  }

  std::string xwininfo() const {
    return run_capture(std::string(KORVANTA_XWININFO) + " -display " +
                       display_ + " -root -tree 2>/dev/null");
  }

  /// Red pixels of a screenshot of the whole screen (-1 when none taken).
  long screenshot_red() const {
    const fs::path shot = dir_ / "screen.ppm";
    std::error_code ec;
    fs::remove(shot, ec);
    (void)run_capture(std::string(KORVANTA_IMPORT) + " -display " + display_ +
                      " -window root -depth 8 ppm:" + shot.string() +
                      " 2>/dev/null");
    return count_red(slurp(shot));
  }

  /// The answer to a POST of `body` on the program's local port, as JSON
  /// (null when there was none).
  static json post(std::uint16_t port, const std::string& path,
                   const json& body) {
    const std::string text = body.dump();
    const auto a = korvanta::app::e2e::send_raw(
        port, "POST " + path +
                  " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                  "\r\nContent-Length: " + std::to_string(text.size()) +
                  "\r\n\r\n" + text);
    return a ? json::parse(a->body, nullptr, false) : json();
  }

  /// Whether the sign-in reaches step `tg` (the state's "tg").
  bool wait_tg(std::uint16_t port, const std::string& tg) {
    for (const auto end = Clock::now() + kPatience; Clock::now() < end;
         std::this_thread::sleep_for(50ms)) {
      const json s = json::parse(http_get(port, "/api/state"), nullptr, false);
      if (s.is_object() && s.value("tg", "") == tg) return true;
      if (program_->wait_for(0ms)) return false;
    }
    return false;
  }

  /// Waits until the status menu's first line is `status`, then draws the
  /// item's icon on a panel of grey level `grey`, keeps the picture as
  /// "tray-{state}-on-{panel}-panel.png" under the test output and checks
  /// that the icon stands out. The icon's RGBA pixels ("" when none came).
  std::string shoot_tray_icon(korvanta::testing::FakeTrayHost& host,
                              const std::string& status,
                              const std::string& state,
                              const std::string& panel, int grey,
                              const fs::path& log) {
    // A copy: the program removes an icon's file when it shows the next.
    const fs::path icon = dir_ / ("icon-" + state + "-" + panel + ".png");
    for (const auto end = Clock::now() + kPatience;;
         std::this_thread::sleep_for(50ms)) {
      if (host.menu_labels().rfind(status + "\n", 0) == 0) {
        const std::string shown = host.icon_file();
        std::error_code ec;
        if (!shown.empty() &&
            fs::copy_file(shown, icon, fs::copy_options::overwrite_existing,
                          ec)) {
          break;
        }
      }
      if (Clock::now() >= end || program_->wait_for(0ms)) {
        ADD_FAILURE() << "no \"" << status << "\" item; menu:\n"
                      << host.menu_labels() << "log:\n"
                      << slurp(log);
        return "";
      }
    }

    char colour[16];
    std::snprintf(colour, sizeof colour, "#%02X%02X%02X", grey, grey, grey);
    const fs::path picture = fs::path(KORVANTA_ARTEFACTS) /
                             ("tray-" + state + "-on-" + panel + "-panel.png");
    fs::create_directories(picture.parent_path());
    (void)run_capture(std::string(KORVANTA_CONVERT) +
                      " -size 96x48 'xc:" + colour + "' '" + icon.string() +
                      "' -gravity center -composite '" + picture.string() +
                      "'");
    const int contrast =
        ppm_contrast(run_capture(std::string(KORVANTA_CONVERT) + " '" +
                                 picture.string() + "' -depth 8 ppm:-"),
                     grey);
    EXPECT_GE(contrast, 70)
        << state << " on the " << panel << " panel: " << picture;
    return run_capture(std::string(KORVANTA_CONVERT) + " '" + icon.string() +
                       "' -depth 8 rgba:-");
  }

  /// Ends the program with SIGTERM and waits until its bus name is free:
  /// the next start would hand over to it while the bus still lists it.
  void end_program() {
    program_->signal(SIGTERM);
    ASSERT_TRUE(program_->wait_for(kPatience).has_value());
    program_.reset();
    const auto end = Clock::now() + kPatience;
    while (bus_name_owned(bus_env_, "trade.korvanta.reader") &&
           Clock::now() < end) {
      std::this_thread::sleep_for(20ms);
    }
  }

  pid_t program_pid() const { return program_->pid(); }

  fs::path dir_;
  std::string display_;
  std::string socket_;
  std::string bus_env_;
  std::optional<Child> xvfb_;
  std::optional<Child> dbus_;
  std::optional<Child> program_;
};

TEST_F(DesktopWindow, ShowsTheDocumentAndQuitsCleanlyOnSigterm) {
  const fs::path log = dir_ / "program.log";
  auto env = program_env();
  const std::uint16_t port = free_port();
  env["KORVANTA_APP_HTTP"] = std::to_string(port);
  program_.emplace(std::vector<std::string>{KORVANTA_READER_EXE, "app"}, env,
                   log);
  ASSERT_TRUE(program_->started());

  // The window appears with its title.
  auto end = Clock::now() + kPatience;
  bool window = false;
  while (!window && Clock::now() < end) {
    window = xwininfo().find("\"Korvanta Reader\"") != std::string::npos;
    if (!window) {
      ASSERT_FALSE(program_->wait_for(0ms)) << slurp(log);
      std::this_thread::sleep_for(100ms);
    }
  }
  ASSERT_TRUE(window) << slurp(log);

  // The document renders: the welcome screen's red button is on screen.
  long red = 0;
  end = Clock::now() + kPatience;
  while (red < 1500 && Clock::now() < end) {
    red = screenshot_red();
    if (red < 1500) std::this_thread::sleep_for(200ms);
  }
  EXPECT_GE(red, 1500) << "red pixels on screen; log:\n" << slurp(log);

  // WebKit keeps its own files in folders of its own, not beside the
  // application's data.
  for (const fs::path& base : {dir_ / "data", dir_ / "cache"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(base / "korvanta-reader", ec))
      EXPECT_EQ(e.path().filename(), "webkit") << e.path();
  }
  for (const char* webkit_file :
       {"hsts-storage.sqlite", "storage", "mediakeys"})
    EXPECT_FALSE(fs::exists(dir_ / "app" / webkit_file)) << webkit_file;

  // Without a tray host on this bare display the window stays reachable.
  const std::string text = slurp(log);
  EXPECT_NE(text.find("launch: window shown, resume false"), std::string::npos)
      << text;
  EXPECT_NE(text.find("tray: cannot create the item"), std::string::npos)
      << text;

  // A later start with a link hands it to this copy over the session bus
  // and leaves at once; the link reaches the application, which refuses to
  // pair from a link the window did not ask for.
  auto second_env = program_env();
  Child second(
      {KORVANTA_READER_EXE, "app", "rivodiraviviru://pair?code=ABCDEFGHJKLM"},
      second_env, dir_ / "second.log");
  // The notice below is what shows the hand-over.
  const auto second_status = second.wait_for(kPatience);
  ASSERT_TRUE(second_status.has_value()) << "the second copy waited";
  EXPECT_TRUE(WIFEXITED(*second_status) && WEXITSTATUS(*second_status) == 0);
  std::string state;
  const auto link_end = Clock::now() + kPatience;
  while (state.find("Open the link from Korvanta Reader.") ==
             std::string::npos &&
         Clock::now() < link_end) {
    state = http_get(port, "/api/state");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(state.find("\"notice\":\"Open the link from Korvanta Reader.\""),
            std::string::npos)
      << state;

  // A plain later start reopens this copy's window and leaves with status 0
  // (without the bus it would wait 2.9 s for the instance lock; not timed
  // here, as a loaded machine can take as long to start a process).
  Child third({KORVANTA_READER_EXE, "app"}, program_env(), dir_ / "third.log");
  const auto third_status = third.wait_for(kPatience);
  ASSERT_TRUE(third_status.has_value()) << "the plain second start waited";
  EXPECT_TRUE(WIFEXITED(*third_status) && WEXITSTATUS(*third_status) == 0);

  // Without a tray the close button sends the window to the taskbar (it is
  // not hidden), and the launcher's start brings it back.
  EXPECT_EQ(close_window(display_, kPatience), Closed::kToTaskbar)
      << slurp(log);
  EXPECT_TRUE(window_viewable(display_));
  Child launcher({KORVANTA_READER_EXE, "app"}, program_env(),
                 dir_ / "launcher.log");
  const auto launcher_status = launcher.wait_for(kPatience);
  ASSERT_TRUE(launcher_status.has_value()) << "the launcher's start waited";
  EXPECT_TRUE(WIFEXITED(*launcher_status) &&
              WEXITSTATUS(*launcher_status) == 0);
  EXPECT_TRUE(window_viewable(display_));

  // SIGTERM goes through the quit path: exit status 0 within the limit
  // (about 6 s), with room for a loaded machine.
  program_->signal(SIGTERM);
  const auto status = program_->wait_for(kQuitBound);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status)) << slurp(log);
  EXPECT_EQ(WEXITSTATUS(*status), 0) << slurp(log);
}

TEST_F(DesktopWindow, TrayMenuQuitEndsTheProcess) {
  korvanta::testing::FakeTrayHost host(bus_env_);
  const fs::path log = dir_ / "program.log";
  start_with_tray(host, log);
  if (HasFatalFailure()) return;

  // The status menu as built by the first refresh.
  std::string labels;
  const auto end = Clock::now() + kPatience;
  while (labels.find("Quit Korvanta Reader") == std::string::npos &&
         Clock::now() < end) {
    labels = host.menu_labels();
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(labels.find("Resume reading\nOpen Korvanta Reader\nOpen "
                        "Ketterly\nLaunch at login\nShow in taskbar\nQuit "
                        "Korvanta Reader\n"),
            std::string::npos)
      << labels;

  // The item's icons live in a private folder of the temporary directory;
  // it goes with the item, not with the next reboot.
  std::string icon;
  for (const auto until = Clock::now() + kPatience;
       icon.empty() && Clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    icon = host.icon_file();
  }
  ASSERT_FALSE(icon.empty()) << slurp(log);
  const fs::path icon_dir = fs::path(icon).parent_path();
  ASSERT_TRUE(fs::is_directory(icon_dir)) << icon;

  ASSERT_TRUE(host.click("Quit Korvanta Reader"));
  const auto status = program_->wait_for(kQuitBound);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after Quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(log);
  EXPECT_EQ(slurp(log).find("tray: cannot create the item"), std::string::npos);
  EXPECT_FALSE(fs::exists(icon_dir)) << icon_dir << " left behind";
}

// A tray host that answers slowly, as a panel busy at login does, still
// gets the item.
TEST_F(DesktopWindow, SlowTrayHostStillGetsTheItem) {
  korvanta::testing::FakeTrayHost host(bus_env_, 2500ms);
  const fs::path log = dir_ / "program.log";
  start_with_tray(host, log);
  if (HasFatalFailure()) return;
  EXPECT_EQ(slurp(log).find("tray: cannot create the item"), std::string::npos)
      << slurp(log);
}

// The tray library may learn that the tray watcher is there before it has
// its session bus (a loaded machine does that now and then); it then never
// registers its item. The program makes the item afresh, and the menu works.
TEST_F(DesktopWindow, TrayItemRegistersWhenTheWatcherIsSeenBeforeTheBus) {
  korvanta::testing::FakeTrayHost host(bus_env_);
  ASSERT_TRUE(host.wait_ready(kPatience));
  auto env = program_env();
  env["LD_PRELOAD"] = KORVANTA_BUS_ORDER_SHIM;
  // Under AddressSanitizer its runtime is then not the first library.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") +
                        (asan != nullptr && *asan != '\0' ? ":" : "") +
                        "verify_asan_link_order=0";
  const fs::path log = dir_ / "program.log";
  program_.emplace(std::vector<std::string>{KORVANTA_READER_EXE, "app"}, env,
                   log);
  ASSERT_TRUE(program_->started());
  ASSERT_TRUE(host.wait_item(kPatience)) << slurp(log);
  // The library's own complaint shows that the order was the feared one.
  EXPECT_NE(slurp(log).find("g_dbus_proxy_new: assertion"), std::string::npos)
      << "the preloaded library did not take effect\n"
      << slurp(log);

  std::string labels;
  for (const auto end = Clock::now() + kPatience;
       labels.find("Quit Korvanta Reader") == std::string::npos &&
       Clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    labels = host.menu_labels();
  }
  ASSERT_NE(labels.find("Quit Korvanta Reader"), std::string::npos)
      << labels << slurp(log);
  ASSERT_TRUE(host.click("Quit Korvanta Reader"));
  const auto status = program_->wait_for(kQuitBound);
  ASSERT_TRUE(status.has_value()) << "still running 20 s after Quit";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << slurp(log);
}

// Linking while the keyring has no default keyring yet: making one puts up
// a "choose a password" prompt that nobody answers. Meanwhile the window
// says the keyring is asking; once the (here shortened) wait is over the
// prompt is dismissed, the key goes to the owner-only file and linking
// completes.
TEST_F(DesktopWindow, UnansweredKeyringPromptLinksWithTheKeyInTheFile) {
  korvanta::testing::FakeSecretService keyring(bus_env_);
  ASSERT_TRUE(keyring.wait_ready(kPatience));
  korvanta::fakes::FakeService service;
  auto env = program_env();
  env["KORVANTA_APP_HEADLESS"] = "1";
  env["KORVANTA_API_URL"] = service.url();
  env["KORVANTA_KEY_STORE_WAIT_MS_FOR_TESTS"] = "10000";
  const std::uint16_t port = free_port();
  env["KORVANTA_APP_HTTP"] = std::to_string(port);
  const fs::path log = dir_ / "program.log";
  program_.emplace(std::vector<std::string>{KORVANTA_READER_EXE, "app"}, env,
                   log);
  ASSERT_TRUE(korvanta::app::e2e::wait_for_port(port, program_pid(), kPatience))
      << slurp(log);
  post(port, "/api/welcome", json::object());
  // The answer comes only once the key is stored; the state shows the way.
  std::jthread pairing([port] {
    (void)post(port, "/api/pair", {{"code", "ABCDEFGHJK23"}});
  });

  EXPECT_TRUE(keyring.wait_called("Prompt", kPatience)) << slurp(log);
  const std::string asking = http_get(port, "/api/state");
  EXPECT_NE(asking.find("\"keyringAsking\":true"), std::string::npos) << asking;

  EXPECT_TRUE(keyring.wait_called("Dismiss", kPatience)) << slurp(log);
  std::string s;
  for (const auto end = Clock::now() + kPatience;
       Clock::now() < end && s.find("\"paired\":true") == std::string::npos;
       std::this_thread::sleep_for(50ms)) {
    s = http_get(port, "/api/state");
  }
  EXPECT_NE(s.find("\"paired\":true"), std::string::npos) << s << "\n"
                                                          << slurp(log);
  EXPECT_NE(s.find("\"keyringAsking\":false"), std::string::npos) << s;
  EXPECT_NE(slurp(dir_ / "app" / "telegram" / "device.json")
                .find("\"deviceKey\": \"dk_test_secret_0123456789\""),
            std::string::npos);
  EXPECT_NE(slurp(log).find("keychain: no answer from the key store within "
                            "10 s; the key goes to the file store\n"),
            std::string::npos)
      << slurp(log);
}

// The tray icon in each state as a dark and a light panel show it: the
// item's exported icon drawn on the panel's colour (kept under the build's
// test output) must stand out from it, and the states must be told apart.
// The program picks the light glyph for a dark theme. Demo mode walks from
// not linked to idle (linked, signing in) to reading (the chat the service
// stand-in selects); Telegram disconnected takes the TDLib stand-in, signed
// in while its connection never comes up.
TEST_F(DesktopWindow, TrayIconStandsOutOnDarkAndLightPanels) {
  const struct {
    const char* theme;
    const char* name;
    int grey;
  } panels[] = {{"Adwaita:dark", "dark", 0x2B}, {"Adwaita", "light", 0xF6}};
  const std::string session = (dir_ / "app" / "telegram").string();
  {
    const json scenario = {
        {"session", "authorized"},
        {"me", {{"@type", "user"}, {"id", 5550001}, {"first_name", "Ada"}}},
        {"chats", json::array()}};
    std::ofstream(dir_ / "scenario.json") << scenario.dump();
  }
  for (const auto& p : panels) {
    SCOPED_TRACE(std::string(p.name) + " panel");
    std::map<std::string, std::string> icons;  // state -> RGBA pixels

    // Demo mode, from a fresh start.
    fs::remove_all(dir_ / "app");
    fs::create_directories(dir_ / "app");
    korvanta::fakes::FakeService service;
    service.set_selected({kFirstDemoChat});
    {
      korvanta::testing::FakeTrayHost host(bus_env_);
      ASSERT_TRUE(host.wait_ready(kPatience));
      auto env = program_env();
      env["GTK_THEME"] = p.theme;
      env["KORVANTA_API_URL"] = service.url();
      env["KORVANTA_KEY_STORE"] = "file";
      const std::uint16_t port = free_port();
      env["KORVANTA_APP_HTTP"] = std::to_string(port);
      const fs::path log = dir_ / (std::string("demo-") + p.name + ".log");
      program_.emplace(std::vector<std::string>{KORVANTA_READER_EXE, "app"},
                       env, log);
      ASSERT_TRUE(host.wait_item(kPatience)) << slurp(log);
      icons["not-linked"] = shoot_tray_icon(host, "Not linked", "not-linked",
                                            p.name, p.grey, log);

      ASSERT_TRUE(
          korvanta::app::e2e::wait_for_port(port, program_pid(), kPatience))
          << slurp(log);
      post(port, "/api/welcome", json::object());
      ASSERT_EQ(post(port, "/api/pair", {{"code", "ABCDEFGHJK23"}})["paired"],
                true)
          << slurp(log);
      icons["idle"] =
          shoot_tray_icon(host, "Paused", "idle", p.name, p.grey, log);

      for (const auto& [step, answer] :
           {std::pair{"phone", "+39 333 1234567"}, std::pair{"code", "24680"},
            std::pair{"password", "korvanta"}}) {
        ASSERT_TRUE(wait_tg(port, step)) << step << "\n" << slurp(log);
        post(port, "/api/answer", {{"value", answer}});
      }
      icons["reading"] = shoot_tray_icon(host, "Reading 1 chat", "reading",
                                         p.name, p.grey, log);
      end_program();
    }

    // Signed in with the TDLib stand-in, whose connection never comes up.
    fs::remove_all(dir_ / "app");
    fs::create_directories(session);
    fs::permissions(dir_ / "app", fs::perms::owner_all);
    fs::permissions(session, fs::perms::owner_all);
    {
      std::ofstream(fs::path(session) / "device.json") << json{
          {"deviceId", "dev-desktop"},
          {"apiUrl", service.url()},
          {"deviceKey", "dk_desktop"}}.dump();
    }
    fs::permissions(fs::path(session) / "device.json",
                    fs::perms::owner_read | fs::perms::owner_write);
    {
      korvanta::testing::FakeTrayHost host(bus_env_);
      ASSERT_TRUE(host.wait_ready(kPatience));
      auto env = program_env();
      env["GTK_THEME"] = p.theme;
      env["KORVANTA_APP_DEMO"] = "0";
      env["KORVANTA_API_URL"] = service.url();
      env["KORVANTA_KEY_STORE"] = "file";
      env["KORVANTA_TDJSON"] = KORVANTA_TDJSON_FAKE;
      env["KORVANTA_FAKE_TD_SCENARIO"] = (dir_ / "scenario.json").string();
      const fs::path log = dir_ / (std::string("td-") + p.name + ".log");
      program_.emplace(std::vector<std::string>{KORVANTA_READER_EXE, "app"},
                       env, log);
      ASSERT_TRUE(host.wait_item(kPatience)) << slurp(log);
      icons["disconnected"] = shoot_tray_icon(
          host, "Telegram disconnected", "disconnected", p.name, p.grey, log);
      end_program();
    }

    // Not linked shows the idle icon; the others each have their own.
    EXPECT_EQ(icons["not-linked"], icons["idle"]);
    for (const auto& [a, b] :
         {std::pair{"idle", "reading"}, std::pair{"idle", "disconnected"},
          std::pair{"reading", "disconnected"}}) {
      EXPECT_FALSE(icons[a].empty()) << a;
      EXPECT_NE(icons[a], icons[b]) << a << " and " << b << " look the same";
    }
  }
}

}  // namespace
