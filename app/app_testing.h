/*
 * Test helpers that build an App isolated in a fresh temporary directory. TempDir creates the
 * directory and removes it on destruction, chat_row and test_config fill just the fields tests
 * need, and make_app wires them to a runtime's executor.
 */
#ifndef KORVANTA_APP_APP_TESTING_H_
#define KORVANTA_APP_APP_TESTING_H_

// Test helpers: a temporary directory and an App inside it on a small
// runtime.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "runtime/runtime.h"

namespace korvanta::app::testing {

// Owns a directory made by mkdtemp; the destructor deletes it with all its contents and ignores
// errors through the error_code overload.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template must be a writable buffer
    // ending in exactly those six characters.
    std::string templ =
        (std::filesystem::temp_directory_path() / "korvanta-app-XXXXXX")
            .string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A chat row with only its id, title, kind and public name.
inline ChatRow chat_row(std::int64_t id, std::string title,
                        std::string kind = "group",
                        std::optional<std::string> username = std::nullopt) {
  ChatRow r;
  r.id = id;
  r.title = std::move(title);
  r.kind = std::move(kind);
  r.username = std::move(username);
  return r;
}

/// A desktop-like configuration inside `dir`.
inline Config test_config(const std::filesystem::path& dir) {
  Config c;
  c.session_dir = (dir / "telegram").string();
  c.log_file = (dir / "events.jsonl").string();
  c.api_url = "http://127.0.0.1:1";
  return c;
}

// Defaults to no device, no demo mode and default settings; pass settings to start the App with
// them already in place.
inline std::shared_ptr<App> make_app(runtime::Runtime& rt,
                                     const std::filesystem::path& dir,
                                     bool demo = false,
                                     Settings settings = {}) {
  return std::make_shared<App>(App::Init{
      .config = test_config(dir),
      .executor = rt.executor(),
      .data_dir = dir,
      .settings = std::move(settings),
      .device = std::nullopt,
      .demo = demo,
  });
}

}  // namespace korvanta::app::testing

#endif  // KORVANTA_APP_APP_TESTING_H_
