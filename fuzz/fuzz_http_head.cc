// Feeds arbitrary bytes to the local HTTP port's head parsing, as the port
// reads a request: the head is everything before the first blank line, read
// as UTF-8 with invalid bytes replaced and lower-cased for the header
// checks. Also the port setting's text and the answer's bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/files.h"
#include "app/http_server.h"
#include "detect/text.h"

namespace {

using namespace korvanta::app;

constexpr std::uint16_t kPort = 8787;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string_view head = input.substr(0, input.find("\r\n\r\n"));
  const std::string text = korvanta::text::repair_utf8(head);
  const std::string head_lower = lower(text);

  const std::size_t length = content_length(head_lower);
  check(length == 0 || head_lower.find("content-length") != std::string::npos);

  if (request_allowed(head_lower, kPort)) {
    check(head_lower.find("127.0.0.1:8787") != std::string::npos ||
          head_lower.find("localhost:8787") != std::string::npos);
    check(head_lower.find("\r\n") != std::string::npos);
  }

  const RequestLine line = request_line(text);
  check(line.method.find(' ') == std::string::npos);
  check(line.method.find("\r\n") == std::string::npos);
  check(text.starts_with(line.method));
  check(line.path.find(' ') == std::string::npos);

  if (const auto port = parse_port(input)) {
    check(parse_port(std::to_string(*port)) == port);
  }

  Reply reply;
  reply.status = static_cast<std::uint16_t>(100 + size % 500);
  reply.content_type = "application/json";
  reply.body = std::string(input);
  const std::string bytes = response_bytes(reply);
  check(bytes.ends_with(reply.body));
  check(bytes.find("\r\nContent-Length: " + std::to_string(input.size()) +
                   "\r\n") != std::string::npos);
  return 0;
}
