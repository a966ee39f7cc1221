#ifndef KORVANTA_DETECT_FIND_H_
#define KORVANTA_DETECT_FIND_H_

// The address finder: turns the Base58 runs of a text into the mint addresses
// it holds, whole, glued together from pieces, or as fragments of listed
// tokens. It only looks; the engine decides what each finding means.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "detect/index.h"
#include "detect/text.h"

namespace korvanta::find {

/// How an address was found, in the order the layers run.
enum class Layer : std::uint8_t { Full, Joined, Fragment };

/// "Full", "Joined" or "Fragment": the name in the event log (lower-cased in
/// the detection record).
std::string_view layer_name(Layer layer);

/// One found address.
struct Hit {
  /// 32 to 44 Base58 characters that decode to 32 bytes.
  std::string address;
  /// Where the address starts, in the offsets of the runs given to `find`.
  std::uint64_t offset = 0;
  /// The address is a token of the index (always true for Fragment hits and
  /// hits inside runs longer than 44 characters).
  bool in_token_list = false;
  Layer layer = Layer::Full;

  friend bool operator==(const Hit&, const Hit&) = default;
};

/// A fragment that fits several listed tokens.
struct Ambiguous {
  /// The tokens' addresses, ascending by token id.
  std::vector<std::string> candidates;
  std::uint64_t offset = 0;

  friend bool operator==(const Ambiguous&, const Ambiguous&) = default;
};

using Finding = std::variant<Hit, Ambiguous>;

/// The offset of either kind of finding.
std::uint64_t offset_of(const Finding& finding);

/// The finder's share of the engine's settings.
struct FindLimits {
  /// A run shorter than this is looked up as a fragment only if it holds a
  /// digit, or a capital letter at any position but the first.
  std::size_t short_fragment_len = 8;
  /// Glued fragment pieces are looked up once they reach this length.
  std::size_t min_fragment_join_len = 10;
  /// How many unlisted addresses one call may report.
  std::size_t max_unlisted_per_message = 3;
  /// The most runs one join or one fragment extension may span.
  std::size_t max_join_pieces = 44;
  /// A fragment that fits several tokens gives the newest (highest id)
  /// token instead of an ambiguous finding.
  bool pick_newest = false;

  friend bool operator==(const FindLimits&, const FindLimits&) = default;
};

/// A run as the finder reads it: the same fields as text::Run, with the text
/// viewed where the caller keeps it (valid for the call).
struct RunRef {
  std::string_view text;
  std::uint64_t offset = 0;
  std::uint8_t gap = 0;
};

/// Finds the addresses of `runs` (in text order, with their gap classes)
/// over `index`, in three layers, each using only the runs the earlier
/// layers left: whole addresses in one run (Full), addresses glued from
/// several runs (Joined), and listed addresses of which a fragment is written
/// (Fragment). An address is reported at most once (its first finding wins).
/// Returns the findings ordered by offset (ties keep the order found).
/// Never fails; reads the index only.
std::vector<Finding> find(std::span<const text::Run> runs,
                          const index::Index& index, const FindLimits& limits);
/// The same over run views, for callers that assemble runs from several
/// texts without copying them.
///
/// `settled` tells how many leading runs were searched before and held
/// nothing: they were the runs, or the last runs, of an earlier call over
/// this same index state with these limits that found nothing at all, each
/// with the text and gap class it has now (but the first run's). Nothing
/// that lies within them alone can be found now either, so only what
/// reaches past them is searched; the findings are those of settled = 0.
std::vector<Finding> find(std::span<const RunRef> runs,
                          const index::Index& index, const FindLimits& limits,
                          std::size_t settled = 0);

}  // namespace korvanta::find

#endif  // KORVANTA_DETECT_FIND_H_
