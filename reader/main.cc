#include "app/startup.h"
#include "reader/entry.h"
#ifdef KORVANTA_HAS_DESKTOP
#include "app/gtk/shell.h"
#endif

namespace {

// The desktop face with the GTK shell when the program is built with it;
// otherwise it is served through the local port only.
korvanta::Result<void> desktop(korvanta::runtime::Runtime& rt,
                               const std::vector<std::string>& args) {
#ifdef KORVANTA_HAS_DESKTOP
  return korvanta::app::main(rt, args, &korvanta::app::gtk::kShell);
#else
  return korvanta::app::main(rt, args);
#endif
}

}  // namespace

int main(int argc, char** argv) { return korvanta::main(argc, argv, &desktop); }
