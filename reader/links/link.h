#ifndef KORVANTA_READER_LINK_H_
#define KORVANTA_READER_LINK_H_

// A link of a message that the reader follows for more text. The link step
// makes them and the link follower resolves them; the reading loop only
// carries them and tells web pages from Telegram links.

#include <string>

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

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINK_H_
