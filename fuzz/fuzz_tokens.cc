// Feeds arbitrary text to tokens::parse_token_list and checks what its
// result promises, then indexes the tokens and looks each one up again.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "detect/index.h"
#include "detect/text.h"
#include "detect/tokens.h"
#include "detect/tokens_internal.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void check_lookups(const korvanta::index::Index& idx,
                   const std::vector<korvanta::tokens::Token>& list) {
  check(idx.size() == list.size());
  for (std::uint32_t id = 0; id < list.size(); ++id) {
    check(idx.id_of(list[id].ca) == id);
    check(idx.token(id).ca == list[id].ca);
    const std::vector<std::uint32_t> ids =
        idx.containing(std::string_view(list[id].ca).substr(3, 12));
    bool found = false;
    for (const std::uint32_t x : ids) found |= x == id;
    check(found);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  using namespace korvanta;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<tokens::Token> list = tokens::parse_token_list(input);
  // The simdjson reader hands over to the exact reader mid-stream; both
  // together must read exactly what the exact reader reads alone.
  check(list == tokens::detail::parse_token_list_exact(input));
  // The list's quick address test against the full decode.
  for (std::size_t n = 30; n <= 46 && n <= size; ++n) {
    const std::string_view s = input.substr(size - n);
    check(tokens::detail::is_listed_address(s) == text::is_pubkey(s));
  }

  std::set<std::string> seen;
  for (const tokens::Token& t : list) {
    check(text::is_pubkey(t.ca));
    check(seen.insert(t.ca).second);  // the first occurrence wins
  }

  // Every list goes into an index through push (tail scan); one input in 16
  // also through build (postings), whose fixed cost of about a millisecond
  // would otherwise starve the parser of runs.
  index::Index pushed;
  for (const tokens::Token& t : list) check(pushed.push(t));
  check_lookups(pushed, list);
  if (size % 16 == 0) {
    auto built = index::Index::build(list);
    check(built.has_value());
    check_lookups(*built, list);
  }
  return 0;
}
