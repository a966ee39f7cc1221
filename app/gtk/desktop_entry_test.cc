/*
 * Tests link extraction, the link-handler entry text and the start-at-login upgrade check against
 * literal arguments and entries.
 */
#include "app/gtk/desktop_entry.h"

#include <gtest/gtest.h>

#include "app/platform.h"

namespace korvanta::app::gtk {
namespace {

TEST(DesktopEntry, LinksInArgumentsKeepOrderAndIgnoreOthers) {
  const std::vector<std::string> args = {"/opt/korvanta/korvanta-reader",
                                         "app",
                                         "rivodiraviviru://pair?code=ABC",
                                         "--at-login",
                                         "https://example.com/",
                                         "RIVODIRAVIVIRU://pair?code=2",
                                         "rivodiraviviru",
                                         "rivodiravivirux://pair"};
  // The uppercase scheme is accepted, while the bare scheme, the scheme with an extra letter, the
  // https address and args[0] are all left out.
  EXPECT_EQ(links_in(args),
            (std::vector<std::string>{"rivodiraviviru://pair?code=ABC",
                                      "RIVODIRAVIVIRU://pair?code=2"}));
  // The program path is never a link, whatever it is called.
  EXPECT_TRUE(links_in({"rivodiraviviru:x"}).empty());
}

TEST(DesktopEntry, LinkHandlerStartsTheAppWithTheLink) {
  // The space in the path is why the Exec value must come out quoted.
  const std::string entry = link_handler_entry("/opt/K R/korvanta-reader");
  EXPECT_NE(entry.find("Exec=\"/opt/K R/korvanta-reader\" app %u\n"),
            std::string::npos)
      << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/rivodiraviviru;\n"),
            std::string::npos);
  EXPECT_EQ(entry.find("--at-login"), std::string::npos);
  EXPECT_EQ(entry.find("Autostart"), std::string::npos);
  EXPECT_TRUE(entry.starts_with("[Desktop Entry]\n"));
  // It is also the launcher in the application list, with the icon.
  EXPECT_EQ(entry.find("NoDisplay"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=trade.korvanta.reader\n"), std::string::npos);
  // The path's own "%" stays escaped as in the start-at-login entry.
  EXPECT_NE(link_handler_entry("/opt/100%/k").find("\"/opt/100%%/k\" app %u"),
            std::string::npos);
}

TEST(DesktopEntry, AutostartUpgradeOnlyWithoutAtLogin) {
  // A fresh autostart_entry already carries "--at-login", so it needs no upgrade, while an entry
  // without it does.
  EXPECT_FALSE(
      autostart_needs_upgrade(autostart_entry("/opt/k/korvanta-reader")));
  EXPECT_TRUE(autostart_needs_upgrade(
      "[Desktop Entry]\nType=Application\nExec=/opt/k/korvanta-reader app\n"));
}

}  // namespace
}  // namespace korvanta::app::gtk
