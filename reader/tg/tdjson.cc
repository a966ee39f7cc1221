/*
 * Finds and loads the TDLib JSON client library at run time and resolves its four entry points
 * into a TdJson table. tdjson_candidates decides the search order. load_uncached tries each
 * candidate through open_one and gathers every failure reason as a cause of the returned error.
 * load_tdjson serializes loading under a mutex and hands back the first successful table on every
 * later call.
 */
#include "reader/tg/tdjson.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>

namespace korvanta::tg {

namespace {

constexpr const char* kLibName = "libtdjson.so";

// Folder of the running executable, read from /proc/self/exe. It is empty when the link cannot be
// read or holds no slash, and then both folder-relative candidates are skipped.
std::string exe_dir() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  // readlink writes no terminator, so the buffer is cut to the n bytes it returned.
  buf.resize(static_cast<std::size_t>(n));
  const auto slash = buf.rfind('/');
  return slash == std::string::npos ? std::string() : buf.substr(0, slash);
}

// Opens one candidate. On failure it writes why into reason, which load_uncached keeps as a cause.
Result<TdJson> open_one(const std::string& path, std::string& reason) {
  // RTLD_NODELETE: the receive thread may still be inside td_receive while
  // the process exits, so the code must never be unmapped.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* err = ::dlerror();
    reason = err ? err : (path + ": cannot be loaded");
    return fail(reason);
  }
  TdJson lib;
  lib.path = path;
  lib.create_client_id =
      reinterpret_cast<int (*)()>(::dlsym(handle, "td_create_client_id"));
  lib.send =
      reinterpret_cast<void (*)(int, const char*)>(::dlsym(handle, "td_send"));
  lib.receive =
      reinterpret_cast<const char* (*)(double)>(::dlsym(handle, "td_receive"));
  lib.execute = reinterpret_cast<const char* (*)(const char*)>(
      ::dlsym(handle, "td_execute"));
  // A library lacking any of the four symbols is closed again and counts as a failed candidate, so
  // the search moves on.
  if (!lib.create_client_id || !lib.send || !lib.receive || !lib.execute) {
    reason = path +
             ": not a TDLib JSON client (td_create_client_id, td_send, "
             "td_receive or "
             "td_execute missing)";
    ::dlclose(handle);
    return fail(reason);
  }
  return lib;
}

Result<TdJson> load_uncached() {
  const char* env = std::getenv("KORVANTA_TDJSON");
  const auto candidates = tdjson_candidates(env, exe_dir());
  std::vector<std::string> reasons;
  for (const auto& path : candidates) {
    std::string reason;
    auto lib = open_one(path, reason);
    if (lib) return lib;
    reasons.push_back(std::move(reason));
  }
  // A set variable was the only candidate, so the message names that variable rather than the
  // install folders.
  if (env && *env) {
    return fail(Error(
        "cannot load the TDLib JSON client named by KORVANTA_TDJSON (" +
            std::string(env) + "): point it at a libtdjson.so or unset it",
        std::move(reasons)));
  }
  return fail(Error(
      "cannot load the TDLib JSON client libtdjson.so: install it next to "
      "korvanta-reader, into lib/korvanta-reader beside its bin folder or "
      "into " KORVANTA_INSTALL_LIBDIR
      " (run scripts/setup in the source tree to fetch the prebuilt npm "
      "package "
      "@prebuilt-tdlib/linux-x64-glibc), or set KORVANTA_TDJSON to its path",
      std::move(reasons)));
}

}  // namespace

std::vector<std::string> tdjson_candidates(const char* env_value,
                                           std::string_view dir) {
  // A non-empty value replaces the whole search, and an empty string counts as unset. For example,
  // ("", "/opt/bin") gives four paths and (nullptr, "") gives two.
  if (env_value && *env_value) return {env_value};
  std::vector<std::string> out;
  if (!dir.empty()) {
    out.push_back(std::string(dir) + "/" + kLibName);
    // The program's own library folder of an install under any prefix (and
    // of the Debian package): bin/../lib/korvanta-reader, beside the window's
    // module.
    out.push_back(std::string(dir) + "/../lib/korvanta-reader/" + kLibName);
  }
  out.push_back(std::string(KORVANTA_INSTALL_LIBDIR) + "/" + kLibName);
  out.push_back(std::string(KORVANTA_VENDOR_TDLIB) + "/" + kLibName);
  return out;
}

Result<TdJson> load_tdjson() {
  // A failed load is not cached: the caller may fix the path and retry.
  static std::mutex mu;
  static std::optional<TdJson> loaded;
  std::lock_guard lock(mu);
  if (loaded) return *loaded;
  auto lib = load_uncached();
  if (lib) loaded = *lib;
  return lib;
}

}  // namespace korvanta::tg
