#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/gtk/module.h"

namespace korvanta::app::gtk {
namespace {

TEST(DesktopModule, LooksNextToTheProgramFirstThenInTheInstall) {
  EXPECT_EQ(module_paths("/opt/k/bin"),
            (std::vector<std::string>{
                "/opt/k/bin/korvanta-desktop.so",
                "/opt/k/bin/../lib/korvanta-reader/korvanta-desktop.so"}));
}

TEST(DesktopModule, AMissingOrBrokenModuleIsNamedInTheError) {
  const std::filesystem::path dir =
      std::filesystem::path(::testing::TempDir()) / "module-test";
  std::filesystem::create_directories(dir);
  const std::string missing = (dir / "none" / kModuleFile).string();

  auto none = load_shell({missing});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "the desktop module is missing (looked for " + missing + ")");

  // The first path that exists is the one loaded: a file that is not a
  // library is reported with the loader's reason, not skipped.
  const std::string broken = (dir / kModuleFile).string();
  std::ofstream(broken) << "not a library";
  auto bad = load_shell({missing, broken});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("cannot load " + broken + ": "))
      << bad.error().message();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvanta::app::gtk
