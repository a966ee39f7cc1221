#ifndef KORVANTA_SERVICE_SOCIAL_H_
#define KORVANTA_SERVICE_SOCIAL_H_

// Social-event records: one JSON record (schema korvanta.social-event.v1)
// per mint that a message calls, as the Korvanta service receives them.

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvanta::social {

/// Where a forwarded message came from.
struct Origin {
  std::optional<std::string> channel_id;
  std::optional<std::string> message_id;  // the origin's post number
  std::optional<std::string> display_name;
  std::int64_t date = 0;  // Unix seconds of the forwarded message
};

/// The metadata of one message.
struct Meta {
  bool edited = false;
  std::int64_t received_at = 0;  // Unix seconds
  std::string raw_sha256;
  std::optional<std::string> channel_handle;
  std::optional<std::string> author_id;
  std::optional<Origin> origin;
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;  // TDLib id; the post number is id >> 20
  std::int64_t date = 0;        // Unix seconds
};

/// One mint found in the message.
struct Found {
  nlohmann::json detection;
  std::string mint;
  std::string evidence;
};

/// The records of one message, one per kept mint, in order. Empty when no
/// mint is kept or more than 8 are, for an edit received before the
/// message's date, and for an event time more than 300 s after `now_ms`.
std::vector<nlohmann::json> events(const Meta& meta,
                                   const std::vector<Found>& found,
                                   std::int64_t now_ms);

/// The same records as their compact JSON text (keys sorted, as
/// canonical_text writes the records above), built without the trees: the
/// event log writes one for every call.
std::vector<std::string> event_texts(const Meta& meta,
                                     const std::vector<Found>& found,
                                     std::int64_t now_ms);

/// A post of a chat, as decimal texts.
struct PostRef {
  std::string chat;
  std::string post;
};
/// An origin known only by its shown name and time.
struct ApproxOrigin {
  std::string display_name;
  std::int64_t seconds = 0;
};

/// 64 hex digits identifying one call of `mint`, whichever chat it was
/// seen through.
std::string dedup_key(std::string_view mint,
                      const std::variant<PostRef, ApproxOrigin>& basis);

/// UTC ISO-8601 text of milliseconds since the epoch, with ".mmm" only when
/// the milliseconds are not zero.
std::string iso(std::int64_t ms);

/// Lower-case hexadecimal of a 32-byte digest.
std::string hex(const std::array<unsigned char, 32>& digest);

/// SHA-256 of the value's canonical text (compact, sorted keys, minimal
/// escapes), as hex.
std::string canonical_sha256(const nlohmann::json& value);

/// The canonical text itself.
std::string canonical_text(const nlohmann::json& value);

}  // namespace korvanta::social

#endif  // KORVANTA_SERVICE_SOCIAL_H_
