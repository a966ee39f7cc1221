#include <dlfcn.h>

#include <filesystem>

#include "app/gtk/module.h"

namespace korvanta::app::gtk {

std::vector<std::string> module_paths(const std::string& exe_dir) {
  return {exe_dir + "/" + kModuleFile,
          exe_dir + "/../lib/korvanta-reader/" + kModuleFile};
}

Result<const Shell*> load_shell(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) continue;
    // Every symbol now, so that a module that does not fit this program fails
    // here, with the loader's reason, instead of at its first call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* why = ::dlerror();
      return fail("cannot load " + path + ": " + (why ? why : "unknown error"));
    }
    auto entry = reinterpret_cast<const Shell* (*)()>(
        ::dlsym(handle, "korvanta_desktop_shell"));
    if (entry == nullptr)
      return fail(path + " is not the desktop module of this program");
    return entry();
  }
  std::string list;
  for (const std::string& path : paths)
    list += (list.empty() ? "" : ", ") + path;
  return fail("the desktop module is missing (looked for " + list + ")");
}

}  // namespace korvanta::app::gtk
