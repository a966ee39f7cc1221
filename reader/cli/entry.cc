#include "reader/cli/entry.h"

#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string_view>

#include "detect/text.h"
#include "reader/cli/cli.h"
#include "runtime/error.h"
#include "runtime/runtime.h"

namespace korvanta {

Result<std::vector<std::string>> utf8_args(int argc, const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
  for (int i = 0; i < argc; ++i) {
    std::string_view arg(argv[i]);
    // The program's own path is not the user's text; only check arguments.
    if (i > 0 && !simdjson::validate_utf8(arg.data(), arg.size())) {
      return fail("argument " + std::to_string(i) + " is not valid UTF-8");
    }
    args.emplace_back(arg);
  }
  return args;
}

bool is_desktop_face(const std::vector<std::string>& args) {
  if (args.size() < 2) return true;
  return args[1] == "app" || args[1].starts_with("-psn");
}

std::string error_report(const Error& error) {
  // An error may quote outside text (a service's answer, a value from the
  // configuration file). The message's own line breaks stay: a TOML error
  // shows the line it names under its first line.
  std::string out = "Error: ";
  std::string_view message = error.message();
  for (std::size_t end; (end = message.find('\n')) != std::string_view::npos;
       message.remove_prefix(end + 1)) {
    out += text::escape_controls(message.substr(0, end)) + "\n";
  }
  out += text::escape_controls(message) + "\n";
  const auto& causes = error.causes();
  if (causes.empty()) return out;
  out += "\nCaused by:\n";
  for (std::size_t i = 0; i < causes.size(); ++i) {
    out += "    ";
    if (causes.size() > 1) out += std::to_string(i) + ": ";
    out += text::escape_controls(causes[i]) + "\n";
  }
  return out;
}

std::optional<std::string> test_settings_notice(
    std::span<const char* const> names, char* (*lookup)(const char*)) {
  std::string set;
  for (const char* name : names) {
    if (lookup(name) == nullptr) continue;
    set += set.empty() ? "" : ", ";
    set += name;
  }
  if (set.empty()) return std::nullopt;
  return "test settings in use, not for normal use: " + set;
}

namespace {

int report(const Error& error) {
  std::cout.flush();
  const std::string text = error_report(error);
  std::fwrite(text.data(), 1, text.size(), stderr);
  return 1;
}

}  // namespace

int main(int argc, const char* const* argv, DesktopMain desktop) {
  auto args = utf8_args(argc, argv);
  if (!args) return report(args.error());
  if (auto notice = test_settings_notice(kTestOnlyEnv, &std::getenv)) {
    error_line(*notice);
  }

  try {
    runtime::Runtime rt;
    if (is_desktop_face(*args)) {
      if (desktop == nullptr) {
        return report(Error(
            "desktop application: not built yet (run `korvanta-reader help` "
            "for the commands)"));
      }
      // The desktop face returns only when start-up fails.
      Result<void> result = desktop(rt, *args);
      if (!result) return report(result.error());
      return 0;
    }
    Result<void> result = rt.block_on(cli::cli(std::move(*args), std::cout));
    // Stop every task still running before the streams go away.
    rt.shutdown();
    std::cout.flush();
    if (!result) return report(result.error());
    return 0;
  } catch (const std::exception& e) {
    return report(Error(e.what()));
  }
}

}  // namespace korvanta
