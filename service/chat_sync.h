#ifndef KORVANTA_SERVICE_CHAT_SYNC_H_
#define KORVANTA_SERVICE_CHAT_SYNC_H_

// The chat-catalogue exchange: uploading the user's chats to the service and
// reading back the ids of the chats selected there.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tl/expected.hpp>
#include <vector>

#include "runtime/runtime.h"
#include "service/answers.h"
#include "service/device.h"
#include "service/limits.h"
#include "service/net.h"

namespace korvanta::chat_sync {

/// One chat of the uploaded catalogue.
struct ReportedChat {
  std::string chat_id;  // decimal
  std::string title;
  std::string kind;  // "channel" or "group"
  std::optional<std::string> username;

  /// {"chatId", "kind", "title", "username"} (username null when none).
  nlohmann::json to_json() const;
};

/// Why a catalogue call failed.
class SyncError {
 public:
  enum class Kind {
    kRoutesNotLive,
    kDeviceRevoked,
    kRateLimited,
    kCatalogRefused,
    kOther
  };

  /// An empty kOther (coroutine results must be default-constructible).
  SyncError() : SyncError(Kind::kOther, 0, {}) {}

  static SyncError routes_not_live() {
    return SyncError(Kind::kRoutesNotLive, 0, {});
  }
  static SyncError device_revoked() {
    return SyncError(Kind::kDeviceRevoked, 0, {});
  }
  static SyncError rate_limited(std::uint64_t seconds) {
    return SyncError(Kind::kRateLimited, seconds, {});
  }
  static SyncError catalog_refused(std::string text) {
    return SyncError(Kind::kCatalogRefused, 0, std::move(text));
  }
  static SyncError other(std::string text) {
    return SyncError(Kind::kOther, 0, std::move(text));
  }

  Kind kind() const { return kind_; }
  /// The wait of kRateLimited, in seconds.
  std::uint64_t seconds() const { return seconds_; }
  /// The display text: "chat routes not live", "device revoked", "rate
  /// limited for {} s", "catalog refused: {}" or the other text itself.
  std::string text() const;

  friend bool operator==(const SyncError&, const SyncError&) = default;

 private:
  SyncError(Kind kind, std::uint64_t seconds, std::string detail)
      : kind_(kind), seconds_(seconds), detail_(std::move(detail)) {}

  Kind kind_;
  std::uint64_t seconds_;
  std::string detail_;
};

template <class T>
using SyncResult = tl::expected<T, SyncError>;

/// PUT "{apiUrl}/device/chats": the number of chats the service accepted
/// (its "accepted" when a non-negative integer, else the number sent).
runtime::Task<SyncResult<std::uint64_t>> put_chats(
    net::Client client, signal::Device device, std::vector<ReportedChat> chats,
    signal::Limits& limits = signal::Limits::global());

/// GET "{apiUrl}/device/chats/selected": the selected ids, ascending, no
/// repeats.
runtime::Task<SyncResult<std::vector<std::int64_t>>> get_selected(
    net::Client client, signal::Device device,
    signal::Limits& limits = signal::Limits::global());

/// The error of a failed answer (status outside 200..299). A 429 also
/// pauses every service call of the process for `wait` seconds.
runtime::Task<SyncError> answer(
    unsigned status, std::uint64_t wait, std::string text,
    signal::Limits& limits = signal::Limits::global());

/// One selected id: an integer JSON number, or a decimal text with an
/// optional sign and blanks around it, within the signed 64-bit range.
std::optional<std::int64_t> parse_selected(const nlohmann::json& value);

}  // namespace korvanta::chat_sync

#endif  // KORVANTA_SERVICE_CHAT_SYNC_H_
