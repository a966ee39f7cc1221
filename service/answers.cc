/*
 * Reads service answers: it picks a reason text from a JSON body, parses a body without throwing,
 * and turns a retry-after header into a bounded wait in seconds.
 */
#include "service/answers.h"

#include <limits>
#include <string_view>

namespace korvanta::signal {

std::string error_text(const nlohmann::json& body) {
  if (body.is_object()) {
    if (auto it = body.find("message"); it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
    if (auto it = body.find("code"); it != body.end() && it->is_string()) {
      return it->get<std::string>();
    }
  }
  return "no reason given";
}

nlohmann::json parse_body(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  return j.is_discarded() ? nlohmann::json() : j;
}

}  // namespace korvanta::signal

namespace korvanta::chat_sync {

std::uint64_t retry_after(const net::Headers& headers) {
  constexpr std::uint64_t kDefault = 60;
  const std::string* value = net::find_header(headers, "retry-after");
  if (value == nullptr) return kDefault;
  for (unsigned char c : *value) {
    // Any byte outside printable ASCII and tab rejects the header, for example the UTF-8 bytes of
    // "é" or \x01.
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return kDefault;
  }
  std::string_view s = *value;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  // Only one '+' is removed, so "++5" fails the digit check and gives 60.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return kDefault;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return kDefault;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // This check runs before n*10+digit can wrap. "99999999999999999999" exceeds 2^64−1 and gives
    // 60, while "18446744073709551615" fits and is clamped to 600.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
      return kDefault;
    n = n * 10 + digit;
  }
  // A zero wait becomes one second.
  if (n == 0) return 1;
  return n > 600 ? 600 : n;
}

}  // namespace korvanta::chat_sync
