#ifndef KORVANTA_READER_LINKS_LINK_H_
#define KORVANTA_READER_LINKS_LINK_H_

// A link of a message that the reader follows for more text. The link step
// makes them and the link follower resolves them; the reading loop only
// carries them and tells web pages from Telegram links.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvanta::links {

struct Link {
  enum class Kind {
    Web,      // an absolute http(s) URL
    Message,  // a Telegram message URL
    Public,   // a public chat name
    Invite,   // a Telegram invite URL
  };
  Kind kind = Kind::Web;
  /// The URL or, for Public, the name; also the text the event log shows.
  std::string text;

  bool is_web() const { return kind == Kind::Web; }
  friend bool operator==(const Link&, const Link&) = default;
};

/// Texts of the posts a fetch found: one list of pieces per post.
using Posts = std::vector<std::vector<std::string>>;

/// A finished link or pinned-message fetch.
struct Fetched {
  /// The posts, or the error text.
  std::variant<Posts, std::string> result;
  /// None for a pinned message.
  std::optional<Link> link;
  std::int64_t chat = 0;
  std::int64_t msg_id = 0;
  /// The time (ms) the loop gave the task.
  std::uint64_t t = 0;
  std::int32_t date = 0;
  /// A link's site as the loop gave it (site.h); empty for a pinned message.
  std::string site;
  /// When a web link's page failed because a host gave no answer at all
  /// (PageRead::silent_host): that host, which may be another site's after
  /// redirects.
  std::optional<std::string> silent_host;
};

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_LINK_H_
