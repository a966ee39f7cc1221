#include <cstdio>
#include <string>
#include <vector>

#include "app/startup.h"
#include "reader/cli/entry.h"
#ifdef KORVANTA_HAS_DESKTOP
#include "app/gtk/module.h"
#include "app/platform.h"
#endif

namespace {

// The desktop face with the GTK shell of the desktop module when the program
// is built with it; otherwise (or when the module cannot be loaded) it is
// served through the local port only.
korvanta::Result<void> desktop(korvanta::runtime::Runtime& rt,
                               const std::vector<std::string>& args) {
#ifdef KORVANTA_HAS_DESKTOP
  const auto exe = korvanta::app::current_exe();
  const auto shell =
      korvanta::app::gtk::load_shell(korvanta::app::gtk::module_paths(
          exe ? exe->parent_path().string() : "."));
  if (shell) return korvanta::app::main(rt, args, *shell);
  std::fprintf(
      stderr,
      "desktop: no window (%s); the window is served on the local port only\n",
      shell.error().message().c_str());
#endif
  return korvanta::app::main(rt, args);
}

}  // namespace

int main(int argc, char** argv) { return korvanta::main(argc, argv, &desktop); }
