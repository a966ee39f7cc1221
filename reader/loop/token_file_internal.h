#ifndef KORVANTA_READER_LOOP_TOKEN_FILE_INTERNAL_H_
#define KORVANTA_READER_LOOP_TOKEN_FILE_INTERNAL_H_

// The token-list file reader with its seams for tests: how much one read()
// takes, and a call after each, so that a test can change the file at a
// known point of the reading.

#include <cstddef>
#include <functional>
#include <string>

#include "reader/loop/token_file.h"

namespace korvanta::loop::detail {

struct ReadSteps {
  /// Bytes asked of one read().
  std::size_t chunk = std::size_t{16} << 20;
  /// Called after each read() with the bytes read so far.
  std::function<void(std::size_t done)> after_read;
};

Result<TokenText> read_token_file(const std::string& path, std::size_t cap,
                                  const ReadSteps& steps);

}  // namespace korvanta::loop::detail

#endif  // KORVANTA_READER_LOOP_TOKEN_FILE_INTERNAL_H_
