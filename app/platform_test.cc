#include "app/platform.h"

#include <gtest/gtest.h>
#include <signal.h>

namespace korvanta::app {
namespace {

// In the path, each of &, < and > is escaped exactly once. The fixed arguments "app" and
// "--at-login" follow the path as separate strings.
TEST(Platform, PropertyListEscapesThePath) {
  EXPECT_EQ(agent_plist("/Apps/A&B <1>.app/Contents/MacOS/r"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "  <key>Label</key><string>trade.korvanta.reader</string>\n"
            "  <key>ProgramArguments</key><array><string>/Apps/A&amp;B "
            "&lt;1&gt;.app/Contents/"
            "MacOS/r</string><string>app</string><string>--at-login</string></"
            "array>\n"
            "  <key>RunAtLoad</key><true/>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(Platform, AutostartEntryQuotesTheExecutable) {
  const std::string entry =
      autostart_entry("/opt/my \"apps\"/$x\\y 100%/korvanta-reader");
  // The expected text, traced: the path is wrapped in double quotes, and each " inside it becomes
  // \\". A $ becomes \\$, a backslash becomes four backslashes, and % becomes %%.
  EXPECT_NE(entry.find("\nExec=\"/opt/my \\\\\"apps\\\\\"/\\\\$x\\\\\\\\y "
                       "100%%/korvanta-reader\" "
                       "app --at-login\n"),
            std::string::npos)
      << entry;
  // The entry must begin with these two lines, whatever the path holds.
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\nType=Application\n"));
}

// When the build-tree flag is true, the path gives kNotInstalled whatever it is. A relative path
// also gives kNotInstalled, while /tmp, /media, /run/media and a ".mount_" directory each give
// kTemporary.
TEST(Platform, InstalledApplicationTest) {
  struct Case {
    const char* path;
    bool build_tree;
    Install want;
  } cases[] = {
      {"/usr/bin/korvanta-reader", false, Install::kInstalled},
      {"/home/u/.local/bin/korvanta-reader", false, Install::kInstalled},
      {"/home/u/src/build/reader/korvanta-reader", true,
       Install::kNotInstalled},
      {"relative/korvanta-reader", false, Install::kNotInstalled},
      {"/tmp/x/korvanta-reader", false, Install::kTemporary},
      {"/media/usb/korvanta-reader", false, Install::kTemporary},
      {"/run/media/u/disk/korvanta-reader", false, Install::kTemporary},
      {"/home/u/.mount_KorvAbc/usr/bin/korvanta-reader", false,
       Install::kTemporary},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_install(c.path, c.build_tree), c.want) << c.path;
}

// Each accepted address continues an allowed one with nothing, "/", "?" or "#".
TEST(Platform, AllowedLinks) {
  for (const char* ok :
       {"https://terminal.korvanta.io", "https://terminal.korvanta.io/x/y",
        "https://docs.korvanta.io?q=1", "https://x.com/korvanta#top",
        "https://t.me/korvanta", "https://korvanta.io/",
        "https://discord.gg/korvanta"}) {
    EXPECT_TRUE(open_allowed(ok)) << ok;
  }
  // Refused here: another host that merely starts with an allowed one, and "korvantabot", which
  // continues "t.me/korvanta" with no separator. Also refused are http, an allowed address placed
  // inside another URL's path, a file URI, and an allowed host used as user info before "@".
  for (const char* bad :
       {"", "https://korvanta.io.evil.example", "https://t.me/korvantabot",
        "http://korvanta.io", "https://evil.example/https://korvanta.io",
        "file:///etc/passwd", "https://terminal.korvanta.io@evil.example"}) {
    EXPECT_FALSE(open_allowed(bad)) << bad;
  }
  // Pins the list at six entries, so changing the list means changing this count.
  EXPECT_EQ(allowed_links().size(), 6u);
}

// A browser resolves dot segments before it asks for the page: any of these
// would open another address than the allowed one it starts with.
TEST(Platform, LinksThatLeaveTheirAddressThroughDotSegments) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://t.me/korvanta/../../anything", false},
      {"https://t.me/korvanta/..", false},
      {"https://t.me/korvanta/%2e%2e/joinchat/x", false},
      {"https://t.me/korvanta/%2E%2E/x", false},
      {"https://t.me/korvanta/.%2e/x", false},
      {"https://t.me/korvanta/%2e./x", false},
      {"https://x.com/korvanta/./../elonmusk", false},
      {"https://x.com/korvanta/%2e/x", false},
      {"https://terminal.korvanta.io/a/b/../../../x", false},
      {"https://docs.korvanta.io/..?q=1", false},
      // Text a browser repairs into a dot segment: a backslash is a slash
      // to it, and tabs and line breaks are dropped.
      {"https://t.me/korvanta/..\\x", false},
      {"https://t.me/korvanta\\..\\x", false},
      {"https://t.me/korvanta/.\t./x", false},
      {"https://t.me/korvanta/.\n./x", false},
      {"https://t.me/korvanta/ ../x", false},
      // Dots that are no segment of their own, or are not in the path, stay.
      {"https://t.me/korvanta/...", true},
      {"https://t.me/korvanta/..x", true},
      {"https://t.me/korvanta/%2e%2e%2e", true},
      {"https://docs.korvanta.io/v1.2/setup", true},
      {"https://korvanta.io/?next=/../x", true},
      {"https://korvanta.io/#/../x", true},
      {"https://terminal.korvanta.io/razezud?link=desktop", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(open_allowed(c.url), c.allowed) << c.url;
}

TEST(Platform, NotificationTextsStayArguments) {
  EXPECT_EQ(
      notify_command("--help", "$(rm -rf ~); `x`"),
      (std::vector<std::string>{"notify-send", "--app-name=Korvanta Reader",
                                "--", "--help", "$(rm -rf ~); `x`"}));
}

// Calling set(true) a second time must keep the same child. `kill(pid, 0)` only tests whether the
// process exists.
TEST(Platform, AwakeHoldsOneChildAndEndsIt) {
  Awake awake({"sleep", "1000"});
  EXPECT_FALSE(awake.child());
  awake.set(true);
  ASSERT_TRUE(awake.child());
  const pid_t pid = *awake.child();
  awake.set(true);
  EXPECT_EQ(awake.child(), pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  awake.set(false);
  EXPECT_FALSE(awake.child());
  // This only fails once the child is both dead and waited for; a child that was killed but not
  // reaped would still answer.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
  // Turning it off with no child held must do nothing.
  awake.set(false);
}

TEST(Platform, AwakeReportsAMissingTool) {
  Awake awake({"korvanta-no-such-tool"});
  ::testing::internal::CaptureStderr();
  awake.set(true);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(awake.child());
  EXPECT_TRUE(err.starts_with(
      "keep awake: cannot start systemd-inhibit: korvanta-no-such-tool: "))
      << err;
  // The report is one line, with the command's name and then the system error after the fixed
  // prefix.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
}  // namespace korvanta::app
