#ifndef KORVANTA_READER_TG_TDJSON_H_
#define KORVANTA_READER_TG_TDJSON_H_

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace korvanta::tg {

/// TDLib's JSON client interface, as loaded from `libtdjson.so` (or a
/// stand-in with the same four functions). The strings that `receive` and
/// `execute` return stay valid only until the next call of either.
struct TdJson {
  int (*create_client_id)() = nullptr;
  void (*send)(int client_id, const char* request) = nullptr;
  const char* (*receive)(double timeout_seconds) = nullptr;
  const char* (*execute)(const char* request) = nullptr;
  /// The file the functions come from.
  std::string path;
};

/// Where the library is looked for, in order: the file named by
/// `KORVANTA_TDJSON` (`env_value`, only it when set and not empty), else
/// next to the executable (`exe_dir`), the program's library folder beside
/// it (`exe_dir`/../lib/korvanta-reader, where an install puts it), that
/// folder under the configured install prefix, and the source tree's vendor
/// folder that the setup script fills. Without `exe_dir` the two folders
/// relative to it are left out.
std::vector<std::string> tdjson_candidates(const char* env_value,
                                           std::string_view exe_dir);

/// Loads the TDLib JSON client once per process (later calls return the same
/// functions). The library stays loaded until the process ends. The error
/// says what to install, with the loader's reason per file as causes.
Result<TdJson> load_tdjson();

}  // namespace korvanta::tg

#endif  // KORVANTA_READER_TG_TDJSON_H_
