#ifndef KORVANTA_APP_GTK_MODULE_H_
#define KORVANTA_APP_GTK_MODULE_H_

// The desktop module (korvanta-desktop.so) and how the program finds it.

#include <string>
#include <vector>

#include "app/startup.h"
#include "runtime/error.h"

/// The module's one exported symbol: the GTK shell.
extern "C" const korvanta::app::Shell* korvanta_desktop_shell();

namespace korvanta::app::gtk {

/// The module's file name.
inline constexpr const char* kModuleFile = "korvanta-desktop.so";

/// Where the module is looked for, in order: next to the program (a build),
/// then in lib/korvanta-reader beside the program's bin folder (an install,
/// under whatever prefix it was made).
std::vector<std::string> module_paths(const std::string& exe_dir);

/// Loads the module from the first of `paths` that exists and returns its
/// shell. It stays loaded for the life of the process. The error names the
/// file and the loader's reason, or says that none of the paths exists.
Result<const Shell*> load_shell(const std::vector<std::string>& paths);

}  // namespace korvanta::app::gtk

#endif  // KORVANTA_APP_GTK_MODULE_H_
