/*
 * Keeps the desktop entries of an installed copy in step with the running executable.
 * update_desktop_entries stops unless the executable is classed as installed. It then upgrades an
 * existing start-at-login file and writes the text from link_handler_entry to the path from
 * link_handler_file. links_in picks link arguments out of a command line.
 */
#include "app/gtk/desktop_entry.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "app/files.h"
#include "app/platform.h"
#include "detect/text.h"
#include "service/product.h"

namespace korvanta::app::gtk {

namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first. Returns false on a folder error or when the stream has
// failed by the time it closes, so a failed write also reports false.
bool write_text(const fs::path& file, const std::string& text) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return false;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

std::vector<std::string> links_in(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The argument must be longer than the scheme and have ':' right after it, which rejects both
    // the bare scheme and the scheme followed by extra letters.
    if (a.size() <= kLinkScheme.size() || a[kLinkScheme.size()] != ':')
      continue;
    const bool same = std::equal(
        kLinkScheme.begin(), kLinkScheme.end(), a.begin(), [](char x, char y) {
          // Only the argument's characters are lowered, so the match relies on kLinkScheme being
          // lowercase.
          return x == std::tolower(static_cast<unsigned char>(y));
        });
    if (same) out.push_back(a);
  }
  return out;
}

std::string link_handler_entry(std::string_view exe) {
  // The start-at-login entry already quotes the path for the Exec key; only
  // its arguments and keys differ.
  std::string entry = autostart_entry(exe);
  const std::string at_login = " app --at-login\n";
  // "%u" is the desktop-entry field code for one URL; if either searched text is absent, the entry
  // keeps its text unchanged there.
  if (auto pos = entry.find(at_login); pos != std::string::npos)
    entry.replace(pos, at_login.size(), " app %u\n");
  const std::string autostart_key = "X-GNOME-Autostart-enabled=true\n";
  if (auto pos = entry.find(autostart_key); pos != std::string::npos)
    entry.erase(pos, autostart_key.size());
  // Shown in the application list: a start from there while the program
  // runs reopens its window (the start hands over to the running copy).
  entry += "Icon=";
  entry += signal::kApplicationId;
  entry += "\nCategories=Network;\nMimeType=x-scheme-handler/";
  entry += kLinkScheme;
  entry += ";\n";
  return entry;
}

fs::path link_handler_file() {
  fs::path data_home = home() / ".local/share";
  if (const char* v = std::getenv("XDG_DATA_HOME");
      v != nullptr && v[0] == '/' && text::is_valid_utf8(v)) {
    data_home = v;
  }
  return data_home / "applications" /
         (std::string(signal::kApplicationId) + ".desktop");
}

bool autostart_needs_upgrade(std::string_view entry) {
  return entry.find("--at-login") == std::string_view::npos;
}

void update_desktop_entries() {
  auto exe = current_exe();
  if (!exe) return;
  const std::string text = text::repair_utf8(exe->native());
  if (classify_install(text, in_build_tree(*exe)) != Install::kInstalled)
    return;
  // Only rewrites a start-at-login file that can already be read; this never creates one.
  if (auto entry = read_file(agent_file());
      entry && autostart_needs_upgrade(*entry)) {
    (void)write_text(agent_file(), autostart_entry(text));
  }
  const std::string handler = link_handler_entry(text);
  const fs::path handler_file = link_handler_file();
  // Writes only when the text differs, so a start with an unchanged entry does no write and no
  // cache refresh; the refresh runs only after a successful write.
  if (read_file(handler_file).value_or("") != handler &&
      write_text(handler_file, handler)) {
    // Refreshes the desktop's scheme-handler cache; optional everywhere.
    (void)spawn_detached(
        {"update-desktop-database", handler_file.parent_path().native()});
  }
}

}  // namespace korvanta::app::gtk
