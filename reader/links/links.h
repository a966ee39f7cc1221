#ifndef KORVANTA_READER_LINKS_LINKS_H_
#define KORVANTA_READER_LINKS_LINKS_H_

// The link step of a text unit: which links of its texts are followed, how
// each becomes a Link, which hosts are never fetched, and the per-chat link
// memory that holds back repeats. Pure: nothing here sends a request.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/regex.h"
#include "reader/links/link.h"

namespace korvanta::links {

/// The host names of the five token-page sites (lower case, without "www."):
/// a link to them is never followed, and the road takes a link to a token
/// page there as evidence for the token.
inline constexpr std::string_view kSwapAggregator = "jup.ag";
inline constexpr std::string_view kTradingTerminal = "gmgn.ai";
inline constexpr std::string_view kLaunchpad = "pump.fun";
inline constexpr std::string_view kTokenExplorer = "birdeye.so";
inline constexpr std::string_view kBlockExplorer = "solscan.io";

/// A pattern compiled once, case-sensitive (the flags of the pattern text
/// itself decide case folding: the Base58 class must not admit l, I or O),
/// with PCRE2's own `\b`; shared read-only between threads.
class Pattern {
 public:
  /// Compiles `pattern`; one that does not compile aborts, as the patterns
  /// are constants of this program.
  explicit Pattern(std::string_view pattern);

  /// Calls `on_match(match)` for every non-overlapping match, left to right,
  /// until it returns false. Text that is not valid UTF-8 has no matches.
  template <class F>
  void for_each(std::string_view text, F&& on_match) const {
    re_.for_each_match(
        text,
        [&](regex::Pattern::Groups groups) { return on_match(*groups[0]); },
        regex::Utf::Check);
  }

 private:
  regex::Pattern re_;
};

/// Telegram's public link hosts, short and long.
inline constexpr std::string_view kShortHost = "t.me";
inline constexpr std::string_view kLongHost = "telegram.me";

/// Links of a message: any http(s) URL, or a Telegram link without scheme.
const Pattern& url_re();
/// An HTML tag, across lines.
const Pattern& tag_re();
/// A run of Base58 letters.
const Pattern& candidates();

/// Hosts whose links are never followed (nor their subdomains).
extern const std::array<std::string_view, 26> kSkipHosts;

inline constexpr std::size_t kMaxLinksPerUnit = 3;
/// A link seen in a chat is not followed again before it went unseen there
/// this long.
inline constexpr std::uint64_t kRepeatMs = 600'000;

/// The Link a Telegram link's path leads to, or none.
std::optional<Link> telegram_link(std::string_view path);

/// The Link one match of `url_re` makes, or none (unparsable, no host, a
/// skipped host, a Telegram path that names nothing to follow).
std::optional<Link> link_of(std::string_view match);

/// The distinct links of `texts` in order, at most kMaxLinksPerUnit.
std::vector<Link> collect(const std::vector<std::string>& texts);

/// (chat id, link text) -> when the link was last seen in that chat (ms).
using Memory = std::map<std::pair<std::int64_t, std::string>, std::uint64_t>;

/// Drops the entries that went unseen for kRepeatMs or more at `now_ms`.
void prune(Memory& memory, std::uint64_t now_ms);

/// The links of `found` to follow now: those not in `memory` for `chat`,
/// which are added; the others only get their time refreshed.
std::vector<Link> admit(Memory& memory, std::int64_t chat,
                        const std::vector<Link>& found, std::uint64_t now_ms);

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_LINKS_H_
