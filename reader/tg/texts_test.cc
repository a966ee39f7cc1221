/*
 * Checks the exact order of the pieces that `push_formatted` and `texts` produce, and which empty
 * pieces they keep or drop. The tests use small TDLib-shaped objects built by `formatted` and
 * `text_url_entity`. They cover text with hidden links, link previews, captions of the four media
 * kinds, content kinds that are ignored, and inline versus other keyboards.
 */
#include "reader/tg/texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvanta::tg {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

json formatted(std::string text, json entities = json::array()) {
  return {{"@type", "formattedText"},
          {"text", std::move(text)},
          {"entities", std::move(entities)}};
}

json text_url_entity(int offset, int length, std::string url) {
  return {
      {"@type", "textEntity"},
      {"offset", offset},
      {"length", length},
      {"type", {{"@type", "textEntityTypeTextUrl"}, {"url", std::move(url)}}}};
}

// The existing "before" shows that pieces are appended. The bold entity adds nothing, while the
// TextUrl entity with an empty url still adds "".
TEST(PushFormatted, TextThenHiddenUrlsOnly) {
  std::vector<std::string> out{"before"};
  push_formatted(out, formatted("buy here now",
                                {text_url_entity(4, 4, "https://x.test/a"),
                                 {{"@type", "textEntity"},
                                  {"offset", 0},
                                  {"length", 3},
                                  {"type", {{"@type", "textEntityTypeBold"}}}},
                                 text_url_entity(9, 3, "")}));
  EXPECT_THAT(out,
              ElementsAre("before", "buy here now", "https://x.test/a", ""));

  // Empty text, a null, and a JSON string that is not an object all leave the vector untouched.
  std::vector<std::string> empty;
  push_formatted(empty, formatted(""));
  push_formatted(empty, json());
  push_formatted(empty, json("not an object"));
  EXPECT_THAT(empty, IsEmpty());
}

TEST(Texts, MessageTextWithLinkPreview) {
  const json content = {
      {"@type", "messageText"},
      {"text", formatted("see this", json::array({text_url_entity(
                                         4, 4, "https://hidden.test")}))},
      {"link_preview",
       {{"@type", "linkPreview"},
        {"url", "https://page.test"},
        {"title", ""},
        {"description", formatted("desc CA")}}}};
  EXPECT_THAT(texts(content), ElementsAre("see this", "https://hidden.test",
                                          "https://page.test", "desc CA"));

  // The empty preview url still appears as "", and the title now appears between the url and the
  // description.
  json with_title = content;
  with_title["link_preview"]["title"] = "Title";
  with_title["link_preview"]["url"] = "";
  EXPECT_THAT(texts(with_title), ElementsAre("see this", "https://hidden.test",
                                             "", "Title", "desc CA"));
}

TEST(Texts, CaptionsAndOtherContent) {
  for (const char* kind : {"messageAnimation", "messageDocument",
                           "messagePhoto", "messageVideo"}) {
    const json content = {{"@type", kind}, {"caption", formatted("cap")}};
    EXPECT_THAT(texts(content), ElementsAre("cap")) << kind;
  }
  // An empty caption or text adds nothing. A messageAudio caption is ignored, and a sticker has no
  // text at all.
  EXPECT_THAT(texts({{"@type", "messagePhoto"}, {"caption", formatted("")}}),
              IsEmpty());
  EXPECT_THAT(texts({{"@type", "messageText"}, {"text", formatted("")}}),
              IsEmpty());
  EXPECT_THAT(
      texts({{"@type", "messageAudio"}, {"caption", formatted("audio cap")}}),
      IsEmpty());
  EXPECT_THAT(texts({{"@type", "messageSticker"}}), IsEmpty());
}

TEST(Texts, InlineKeyboardButtons) {
  const json markup = {
      {"@type", "replyMarkupInlineKeyboard"},
      {"rows",
       {{{{"@type", "inlineKeyboardButton"},
          {"text", "Chart"},
          {"type",
           {{"@type", "inlineKeyboardButtonTypeUrl"},
            {"url", "https://chart.test"}}}}},
        {{{"@type", "inlineKeyboardButton"},
          {"text", "Buy"},
          {"type",
           {{"@type", "inlineKeyboardButtonTypeCallback"}, {"data", "AA=="}}}},
         {{"@type", "inlineKeyboardButton"},
          {"text", ""},
          {"type",
           {{"@type", "inlineKeyboardButtonTypeCallback"}, {"data", ""}}}}}}}};
  // The photo's empty caption adds nothing, so only buttons remain. The url appears only for the
  // Url-type button, the callback data never appears, and the empty button text is kept.
  const json photo = {{"@type", "messagePhoto"}, {"caption", formatted("")}};
  EXPECT_THAT(texts(photo, markup),
              ElementsAre("Chart", "https://chart.test", "Buy", ""));
  // Content pieces come before keyboard pieces.
  EXPECT_THAT(
      texts({{"@type", "messageText"}, {"text", formatted("hi")}}, markup),
      ElementsAre("hi", "Chart", "https://chart.test", "Buy", ""));

  // A keyboard that is not replyMarkupInlineKeyboard is ignored entirely, button texts included.
  const json keyboard = {
      {"@type", "replyMarkupShowKeyboard"},
      {"rows", {{{{"@type", "keyboardButton"}, {"text", "Yes"}}}}}};
  EXPECT_THAT(texts(photo, keyboard), IsEmpty());
}

}  // namespace
}  // namespace korvanta::tg
