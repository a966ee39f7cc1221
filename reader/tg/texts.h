#ifndef KORVANTA_READER_TG_TEXTS_H_
#define KORVANTA_READER_TG_TEXTS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace korvanta::tg {

/// Appends the pieces of one TDLib formattedText: its text when not empty,
/// then the url of every textEntityTypeTextUrl entity in order (also an
/// empty one). Anything that is not a formattedText adds nothing.
void push_formatted(std::vector<std::string>& out,
                    const nlohmann::json& formatted);

/// The text pieces of one TDLib message, in the order the detector scans
/// them: the content's text or caption (with hidden link targets and the
/// link preview), then the texts and URLs of inline-keyboard buttons.
/// `reply_markup` may be null. Pure; unexpected shapes add nothing.
std::vector<std::string> texts(const nlohmann::json& content,
                               const nlohmann::json& reply_markup = nullptr);

/// A field of a TDLib object, or null when it is missing or `object` is no
/// object. The reference lives as long as `object`.
const nlohmann::json& field(const nlohmann::json& object, const char* key);

/// An integer field of a TDLib object, or `fallback`.
std::int64_t int_field(const nlohmann::json& object, const char* key,
                       std::int64_t fallback = 0);

}  // namespace korvanta::tg

#endif  // KORVANTA_READER_TG_TEXTS_H_
