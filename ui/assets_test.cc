/*
 * Checks the embedded assets against what the build must yield. remote_loads, a lowercased text
 * scan for fetching attributes, url() and loading tags, is first proved on small cases and then
 * run on index_html. The document is also compared byte for byte with the file named by
 * KORVANTA_UI_BUILT_HTML and searched for its screens, font, scripts and platform words. The tray
 * icons' PNG headers are read with big_endian.
 */
#include "ui/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace korvanta::ui {
namespace {

// Lowercases through unsigned char, since passing a negative char to std::tolower is undefined.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The value that follows `pos` (after spaces and an opening quote or
// parenthesis), up to 8 characters: enough to see a scheme.
std::string value_after(const std::string& text, std::size_t pos) {
  while (pos < text.size() &&
         (text[pos] == ' ' || text[pos] == '"' || text[pos] == '\'' ||
          text[pos] == '(' || text[pos] == '\n' || text[pos] == '\t')) {
    ++pos;
  }
  // substr clamps at the end, so a match at the very end gives an empty, non-remote value.
  return text.substr(pos, 8);
}

// Scheme-relative // counts as remote; data: and paths such as /photo/-100 do not.
bool is_remote(std::string_view value) {
  return value.starts_with("http:") || value.starts_with("https:") ||
         value.starts_with("//");
}

// Every place in an HTML document that would make the browser fetch
// something on its own: resource attributes, CSS url() and @import, and the
// elements that load documents or style sheets. Links the user clicks (<a
// href>) are not loads. Returns the offending snippets.
std::vector<std::string> remote_loads(std::string_view document) {
  // Lowercasing once lets SRC= and @IMPORT match the lowercase needles.
  const std::string text = lower(document);
  std::vector<std::string> found;
  // The leading space makes each needle a whole attribute name, so data-src= is not read as src=;
  // url( needs none.
  for (std::string_view attr :
       {" src=", " srcset=", " poster=", " data=", " background=", "url("}) {
    // Searching on from at + 1 visits every occurrence, so each remote place is reported once.
    for (std::size_t at = text.find(attr); at != std::string::npos;
         at = text.find(attr, at + 1)) {
      const std::string value = value_after(text, at + attr.size());
      if (is_remote(value)) found.push_back(std::string(attr) + value);
    }
  }
  // These tags count on sight whatever they point to, which is why the local <link href="/a.css">
  // and the srcdoc iframe cases are remote.
  for (std::string_view tag :
       {"<link", "@import", "<iframe", "<object", "<embed", "<base"}) {
    if (text.find(tag) != std::string::npos) found.emplace_back(tag);
  }
  return found;
}

TEST(RemoteLoads, FindsEveryKindOfLoadAndPassesClickableLinks) {
  struct Case {
    std::string_view html;
    bool remote;
  };
  const std::array<Case, 11> cases{{
      {R"(<img src="https://cdn.example/a.png">)", true},
      {R"(<img SRC='http://x/a.png'>)", true},
      {R"(<script src="//cdn.example/x.js"></script>)", true},
      {"<style>body{background:url( 'https://x/y.png')}</style>", true},
      {"<style>@import 'a.css';</style>", true},
      {R"(<link rel="stylesheet" href="/a.css">)", true},
      {R"(<iframe srcdoc="x"></iframe>)", true},
      {R"(<img src="data:image/png;base64,AAAA">)", false},
      {"<style>@font-face{src:url(data:font/woff2;base64,AA)}</style>", false},
      {R"(<a href="https://docs.example">Docs</a>)", false},
      {R"(<img src="/photo/-100">)", false},
  }};
  for (const Case& c : cases) {
    EXPECT_EQ(!remote_loads(c.html).empty(), c.remote) << c.html;
  }
}

TEST(IndexHtml, EqualsTheBuiltFileByteForByte) {
  std::ifstream in(KORVANTA_UI_BUILT_HTML, std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " << KORVANTA_UI_BUILT_HTML;
  const std::string built((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  // Without this, an empty built file would match an empty embedded document.
  ASSERT_FALSE(built.empty());
  // EXPECT_TRUE on == keeps gtest from printing both whole documents on a mismatch; the size check
  // then shows how far apart they are.
  EXPECT_TRUE(index_html() == built);
  EXPECT_EQ(index_html().size(), built.size());
}

TEST(IndexHtml, LoadsNothingFromOutside) {
  const std::vector<std::string> loads = remote_loads(index_html());
  std::ostringstream list;
  for (const std::string& l : loads) list << l << '\n';
  EXPECT_TRUE(loads.empty()) << list.str();
}

TEST(IndexHtml, HoldsTheScreensTheFontAndBothScripts) {
  const std::string_view doc = index_html();
  EXPECT_TRUE(doc.starts_with("<!DOCTYPE html>"));
  for (std::string_view part : {
           R"(<meta charset="utf-8">)",
           R"(<div class="app-container">)",
           R"(id="screen-home")",
           R"(id="screen-telegram")",
           R"(id="screen-credentials")",
           R"(id="screen-forwards")",
           R"(id="screen-settings")",
           R"(id="screen-sources")",
           R"(id="prototype-toast")",
           "font-family: 'Montserrat';",
           "font-weight: 100 900;",
           "url(data:font/woff2;base64,",
           "function openOverlay(",
           "window.showCloseNote",
       }) {
    EXPECT_NE(doc.find(part), std::string_view::npos) << part;
  }
  // No placeholder of the source files survives the build.
  EXPECT_EQ(doc.find("@@"), std::string_view::npos);
  EXPECT_EQ(doc.find("/*@"), std::string_view::npos);
  EXPECT_EQ(doc.find("//@"), std::string_view::npos);
}

// Reads four bytes from at, most significant first; 00 00 00 0D gives 13. Callers keep at + 4
// within bytes.
std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return v;
}

// On this desktop the document names this computer, the panel and the
// taskbar; none of the other system's places may show.
TEST(IndexHtml, SpeaksThePlatformsWords) {
  const std::string html(index_html());
  for (const char* foreign :
       {"this Mac", "This Mac", "menu bar", "Dock", "to Applications"}) {
    EXPECT_EQ(html.find(foreign), std::string::npos) << foreign;
  }
  // Each of these Word texts must occur in the document, keeping the embedded strings and the
  // document in step.
  for (Word w : {Word::kThisComputer, Word::kLivesIn, Word::kCloseNoteTray,
                 Word::kCloseNoteTaskbar}) {
    EXPECT_NE(html.find(word(w)), std::string::npos) << word(w);
  }
  EXPECT_NE(html.find("Unlink this computer"), std::string::npos);
  EXPECT_EQ(word(Word::kInstallFirst),
            "Install Korvanta Reader first (see the README).");
}

TEST(TrayIcons, Are36By36EightBitRgbaPngsAndDiffer) {
  constexpr std::string_view kSignature{"\x89PNG\r\n\x1a\n", 8};
  const std::array<TrayIcon, 4> icons{TrayIcon::kIdle, TrayIcon::kReading,
                                      TrayIcon::kDisconnected,
                                      TrayIcon::kProblem};
  std::vector<std::string_view> seen;
  for (TrayIcon icon : icons) {
    const std::string_view png = tray_icon_png(icon);
    SCOPED_TRACE(static_cast<int>(icon));
    // 33 bytes are the signature plus a whole IHDR chunk (8 + 4 + 4 + 13 + 4 for its CRC), so
    // every read below stays in range.
    ASSERT_GT(png.size(), 33u);
    EXPECT_EQ(png.substr(0, 8), kSignature);
    EXPECT_EQ(big_endian(png, 8), 13u);  // IHDR length
    EXPECT_EQ(png.substr(12, 4), "IHDR");
    EXPECT_EQ(big_endian(png, 16), 36u);                // width
    EXPECT_EQ(big_endian(png, 20), 36u);                // height
    EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);  // bit depth
    // Color type 6 is truecolor with alpha, one byte per channel at depth 8.
    EXPECT_EQ(static_cast<unsigned char>(png[25]), 6);  // RGBA
    // string_view equality compares bytes, so two icons with the same content fail even at
    // different addresses.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), png), 0);
    seen.push_back(png);
  }
}

}  // namespace
}  // namespace korvanta::ui
