// Feeds arbitrary header blocks to retry_after, the wait a refused service
// answer orders. The input is cut into header lines at LF and each line is
// read as the HTTP client reads the lines curl hands it (status lines reset
// the block; the name is trimmed and lower-cased, the value trimmed).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/answers.h"
#include "service/net.h"

namespace {

using namespace korvanta;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\r\n";
  const std::size_t b = s.find_first_not_of(kBlank);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlank) - b + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  net::Headers headers;
  for (std::size_t p = 0; p < input.size();) {
    const std::size_t q = std::min(input.find('\n', p), input.size());
    const std::string_view line = input.substr(p, q - p);
    p = q + 1;
    if (line.starts_with("HTTP/")) {
      headers.clear();
      continue;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(trim(line.substr(0, colon)));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    headers.emplace_back(std::move(name),
                         std::string(trim(line.substr(colon + 1))));
  }

  const std::uint64_t wait = chat_sync::retry_after(headers);
  check(wait >= 1 && wait <= 600);

  // A plain number of seconds is obeyed as sent (within the bounds).
  const std::string* value = net::find_header(headers, "retry-after");
  if (value == nullptr) {
    check(wait == 60);
  } else if (!value->empty() && value->size() <= 3 &&
             value->find_first_not_of("0123456789") == std::string::npos) {
    const std::uint64_t n = std::stoull(*value);
    check(wait == std::clamp<std::uint64_t>(n, 1, 600));
  }
  return 0;
}
