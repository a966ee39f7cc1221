/*
 * Escapes the line, appends a line feed and writes it to standard error, retrying EINTR and short
 * writes and dropping the rest on any other failure.
 */
#include "runtime/error.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "detect/text.h"

namespace korvanta {

void error_line(std::string_view line) {
  std::string text = text::escape_controls(line);
  text.push_back('\n');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        ::write(STDERR_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace korvanta
