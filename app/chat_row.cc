/*
 * Converts chat rows to the window's JSON and merges TDLib photo info into a row. with_photo walks
 * the nested photo object through member, which returns null for a missing key or a non-object
 * parent. Malformed input therefore leaves fields unset instead of throwing.
 */
#include "app/chat_row.h"

#include <limits>

namespace korvanta::app {

namespace {

// The string when present, else JSON null.
nlohmann::json or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Looks up without inserting: returns null when obj is not an object or lacks the key.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

nlohmann::json ChatRow::to_json() const {
  return {{"id", id},
          {"kind", kind},
          {"photo", or_null(photo)},
          {"thumb", or_null(thumb)},
          {"title", title},
          {"username", or_null(username)}};
}

ChatRow ChatRow::with_photo(ChatRow row, const nlohmann::json& photo) {
  if (!photo.is_object()) return row;
  // Dropped first, so a missing or empty minithumbnail leaves no thumbnail at all.
  row.thumb.reset();
  if (const auto* mini = member(photo, "minithumbnail")) {
    const auto* data = member(*mini, "data");
    if (data && data->is_string() &&
        !data->get_ref<const std::string&>().empty()) {
      row.thumb = "data:image/jpeg;base64," + data->get<std::string>();
    }
  }
  const auto* small = member(photo, "small");
  if (!small) return row;
  const auto* file_id = member(*small, "id");
  // An id outside the 32-bit range is ignored, so any earlier photo_file_id stays.
  if (file_id && file_id->is_number_integer()) {
    const auto v = file_id->get<std::int64_t>();
    if (v >= std::numeric_limits<std::int32_t>::min() &&
        v <= std::numeric_limits<std::int32_t>::max()) {
      row.photo_file_id = static_cast<std::int32_t>(v);
    }
  }
  const auto* local = member(*small, "local");
  const auto* done =
      local ? member(*local, "is_downloading_completed") : nullptr;
  const auto* path = local ? member(*local, "path") : nullptr;
  // Path and address are set only for a complete download with a non-empty path and a known file
  // id, so the address always carries ?f=. Otherwise the earlier photo_path and photo are kept.
  if (done && done->is_boolean() && done->get<bool>() && path &&
      path->is_string() && !path->get_ref<const std::string&>().empty() &&
      row.photo_file_id) {
    row.photo_path = path->get<std::string>();
    row.photo = "/photo/" + std::to_string(row.id) +
                "?f=" + std::to_string(*row.photo_file_id);
  }
  return row;
}

nlohmann::json rows_json(const std::vector<ChatRow>& rows) {
  auto out = nlohmann::json::array();
  for (const auto& r : rows) out.push_back(r.to_json());
  return out;
}

}  // namespace korvanta::app
