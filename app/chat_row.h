#ifndef KORVANTA_APP_CHAT_ROW_H_
#define KORVANTA_APP_CHAT_ROW_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvanta::app {

/// One Telegram chat as the window shows it.
struct ChatRow {
  std::int64_t id = 0;
  std::string title;
  /// "private", "group", "channel" or "secret".
  std::string kind;
  /// The public handle, without the at sign.
  std::optional<std::string> username;
  /// A "data:" URL of the photo's tiny thumbnail, shown while it loads.
  std::optional<std::string> thumb;
  /// The window address of the downloaded photo ("/photo/{id}?f={file}").
  std::optional<std::string> photo;
  /// TDLib file id of the small photo (not sent to the window).
  std::optional<std::int32_t> photo_file_id;
  /// Local path of the downloaded photo, or "demo:{n}" for a demo row (not
  /// sent to the window).
  std::optional<std::string> photo_path;

  friend bool operator==(const ChatRow&, const ChatRow&) = default;

  /// {"id", "kind", "photo", "thumb", "title", "username"}, absent values as
  /// null.
  nlohmann::json to_json() const;

  /// The row with its photo fields filled from TDLib's `chatPhotoInfo`
  /// (`photo`; null or not an object: the row unchanged): the thumbnail from
  /// a non-empty minithumbnail (else none), the small file's id, and the
  /// path and window address once TDLib reports the file complete.
  static ChatRow with_photo(ChatRow row, const nlohmann::json& photo);
};

/// A JSON array of the rows' `to_json` forms, in list order.
nlohmann::json rows_json(const std::vector<ChatRow>& rows);

}  // namespace korvanta::app

#endif  // KORVANTA_APP_CHAT_ROW_H_
