#ifndef KORVANTA_DETECT_INDEX_H_
#define KORVANTA_DETECT_INDEX_H_

// The address index: exact lookup of listed mint addresses and lookup of
// the listed addresses that contain a fragment, through a sorted array of
// Base58 6-gram postings.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "detect/error.h"
#include "detect/tokens.h"

namespace korvanta::index {

/// A token id is its position in the index; ids fit in 28 bits.
inline constexpr std::uint32_t kMaxTokens = (1u << 28) - 1;

/// A token as stored in the index. The views point into the index and stay
/// valid until the next `push` or until the index is moved from/destroyed.
struct TokenView {
  std::string_view ca;
  std::string_view symbol;
  std::string_view name;
};

namespace detail {
struct Storage;
}

/// Owned by one task at a time (built off the reading loop, then moved into
/// it); no method is safe to call concurrently with `push`. Const methods
/// may run concurrently with each other. Move-only; a moved-from Index may
/// only be assigned to or destroyed.
///
/// Ids 0 .. indexed()-1 have postings (built by `build`); ids from
/// indexed() on are the tail, added by `push`, found by `containing`
/// through a linear scan until the next build.
class Index {
 public:
  /// An empty index (no tokens, no postings).
  Index();
  ~Index();
  Index(Index&&) noexcept;
  Index& operator=(Index&&) noexcept;
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  /// Builds the index of `tokens` (taken over; positions become ids). The
  /// tokens are expected to be what parse_token_list produces (distinct
  /// valid addresses); a repeated address keeps the id of its first
  /// occurrence in `id_of`. Fails with "too many tokens" for 2^28 tokens or
  /// more. Shares the work with up to two threads of its own, joined
  /// before it returns (it does all of it in turn when none can be started).
  static Result<Index> build(std::vector<tokens::Token> tokens);

  /// Appends one token to the tail. Returns false, leaving the index
  /// unchanged, when its address is already known or the index holds
  /// kMaxTokens tokens. Invalidates earlier TokenViews.
  bool push(tokens::Token token);

  /// The id of the token whose address is exactly `address`, or nothing.
  std::optional<std::uint32_t> id_of(std::string_view address) const;

  /// Ids of all tokens whose address contains `fragment` (byte-exact,
  /// case-sensitive), ascending, without repeats. Empty for fragments
  /// shorter than 6 bytes.
  std::vector<std::uint32_t> containing(std::string_view fragment) const;
  /// The same, written into `out` (cleared first) so a caller can reuse its
  /// buffer.
  void containing(std::string_view fragment,
                  std::vector<std::uint32_t>& out) const;

  /// Hints that `containing(fragment)` comes soon: each step starts loading
  /// part of the memory that the lookup's first probe reads, so a caller
  /// that knows several coming lookups can wait for their cache misses all
  /// at once. Call step 1 for all of them, then step 2 for all, then look
  /// them up. Only the first 6 bytes of `fragment` are read; results never
  /// change.
  void prefetch(std::string_view fragment, int step) const;

  /// The token of an id. Requires id < size().
  TokenView token(std::uint32_t id) const;
  /// The address of an id, the same as token(id).ca. Requires id < size().
  /// Reads the address only, where `token` also reads the symbol and name:
  /// two more cache misses for a caller that compares addresses.
  std::string_view address(std::uint32_t id) const;

  /// Number of tokens (indexed and tail).
  std::size_t size() const;
  /// Number of tokens that have postings.
  std::size_t indexed() const;
  /// Number of tokens added by push since the build.
  std::size_t tail_size() const { return size() - indexed(); }

  /// The postings (gram << 28 | id), ascending, without repeats.
  std::span<const std::uint64_t> postings() const;

  /// A number that no other index state shares: it changes with every
  /// `push`, and every index made or built gets one never given out before,
  /// so results kept under it stay exact while it is unchanged. A move
  /// carries it along with the contents.
  std::uint64_t generation() const;

  /// Bytes held by the index, for the reader's index report.
  struct MemoryUse {
    /// Postings and the directory over them.
    std::size_t postings = 0;
    /// Token records (addresses, symbols, names, lengths), their offsets
    /// and the id map.
    std::size_t tokens = 0;
    /// The part of `tokens` that is symbol and name text.
    std::size_t symbol_name_text = 0;
  };
  MemoryUse memory_use() const;

 private:
  std::unique_ptr<detail::Storage> s_;
};

}  // namespace korvanta::index

#endif  // KORVANTA_DETECT_INDEX_H_
