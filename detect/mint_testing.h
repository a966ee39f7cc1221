#ifndef KORVANTA_DETECT_MINT_TESTING_H_
#define KORVANTA_DETECT_MINT_TESTING_H_

// Test and benchmark helpers: Base58 encoding and random valid mint
// addresses. Not part of the library.

#include <array>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "detect/text.h"

namespace korvanta::testing {

/// Base58 encoding (Bitcoin alphabet, one '1' per leading zero byte).
inline std::string base58_encode(std::span<const std::uint8_t> bytes) {
  std::size_t zeros = 0;
  while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
  std::vector<std::uint8_t> digits;  // base 58, least significant first
  for (std::size_t i = zeros; i < bytes.size(); ++i) {
    unsigned carry = bytes[i];
    for (auto& d : digits) {
      carry += static_cast<unsigned>(d) << 8;
      d = static_cast<std::uint8_t>(carry % 58);
      carry /= 58;
    }
    while (carry > 0) {
      digits.push_back(static_cast<std::uint8_t>(carry % 58));
      carry /= 58;
    }
  }
  std::string out(zeros, '1');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    out.push_back(text::kBase58Alphabet[*it]);
  }
  return out;
}

/// A random valid mint address: 32 random bytes, Base58-encoded.
template <class Rng>
std::string random_mint(Rng& rng) {
  std::array<std::uint8_t, 32> bytes;
  for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
  return base58_encode(bytes);
}

}  // namespace korvanta::testing

#endif  // KORVANTA_DETECT_MINT_TESTING_H_
