/*
 * Tests the tray model from outside: the menu texts, PNG decoding and the embedded icons, which
 * status counts as reading, the wanted menu, the diffing refresh against a recording backend, and
 * the last-call cache over a real temporary file. The refresh tests read the backend's calls
 * through `take`, which empties the log, so each expectation covers only the calls of the refresh
 * just before it. Only the fixture shares a `Tray` and its log, and only across the refreshes of
 * one test.
 */
#include "app/tray.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_testing.h"
#include "app/tray_testing.h"

namespace korvanta::tray {
namespace {

// ---- texts ------------------------------------------------------------------

TEST(TrayTexts, AgeAtEveryBoundary) {
  // Each boundary sits one millisecond either side of a unit: 59'999 ms floors to zero minutes,
  // and 3 days minus 1 ms floors to 2d.
  const struct {
    std::int64_t elapsed;
    const char* text;
  } cases[] = {
      {-5'000, "just now"},           {0, "just now"},
      {59'999, "just now"},           {60'000, "1m ago"},
      {3'599'999, "59m ago"},         {3'600'000, "1h ago"},
      {86'399'999, "23h ago"},        {86'400'000, "1d ago"},
      {3 * 86'400'000 - 1, "2d ago"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(age_text(c.elapsed), c.text) << c.elapsed;
  }
}

TEST(TrayTexts, ShortMintCountsCharacters) {
  // All 44 bytes are ASCII, so bytes and characters agree; the two-byte cases below are where they
  // differ.
  const std::string mint44 = "So11111111111111111111111111111111111111112x";
  ASSERT_EQ(mint44.size(), 44u);
  const struct {
    std::string mint;
    std::string shown;
  } cases[] = {
      {"", ""},
      {"ABCDEFGHIJ", "ABCDEFGHIJ"},
      {"ABCDEFGHIJK", "ABCD\u2026HIJK"},
      {mint44, "So11\u2026112x"},
      // Ten two-byte characters stay whole; eleven are cut on characters.
      {"\u03b1\u03b1\u03b1\u03b1\u03b1\u03b2\u03b2\u03b2\u03b2\u03b2",
       "\u03b1\u03b1\u03b1\u03b1\u03b1\u03b2\u03b2\u03b2\u03b2\u03b2"},
      {"\u03b1\u03b1\u03b1\u03b1xyz\u03b2\u03b2\u03b2\u03b3",
       "\u03b1\u03b1\u03b1\u03b1\u2026\u03b2\u03b2\u03b2\u03b3"},
  };
  // The last case has 11 code points in 19 bytes, so it becomes 4 code points, "…" and 4 code
  // points, never cut inside a character.
  for (const auto& c : cases) EXPECT_EQ(short_mint(c.mint), c.shown) << c.mint;
}

TEST(TrayTexts, LastCallLine) {
  const LastCall call{"So11111111111111111111111111111111111111112x", "Alpha",
                      1'000'000};
  // 125'000 ms elapsed is 2 minutes 5 seconds, floored to 2m.
  EXPECT_EQ(last_call_line(call, 1'000'000 + 125'000),
            "So11\u2026112x \u00b7 Alpha \u00b7 2m ago");
  // A call in the future, and a clock before 1970, read as just now.
  EXPECT_EQ(last_call_line(call, 999'000),
            "So11\u2026112x \u00b7 Alpha \u00b7 just now");
  // A clock 5 days before 1970 counts as 0, so elapsed is 0; the empty chat leaves two spaces
  // between the separators.
  EXPECT_EQ(last_call_line({"M", "", 0}, -86'400'000 * 5),
            "M \u00b7  \u00b7 just now");
}

TEST(TrayTexts, LastCallFromTheNewestRow) {
  using nlohmann::json;
  const json good = json::array(
      {{{"mint", "M1"}, {"chat", "Alpha"}, {"t", 5}}, {{"mint", "M0"}}});
  // Only the first row is read, so the second row's M0 is ignored.
  EXPECT_EQ(last_call(good), (LastCall{"M1", "Alpha", 5}));

  // Odd fields fall back to empty / 0; an unusable first row gives none.
  EXPECT_EQ(last_call(json::array({{{"mint", "M"}, {"chat", 7}, {"t", -3}}})),
            (LastCall{"M", "", 0}));
  // A null chat and a fractional t are handled like wrong types: empty and 0.
  EXPECT_EQ(
      last_call(json::array({{{"mint", "M"}, {"chat", nullptr}, {"t", 1.5}}})),
      (LastCall{"M", "", 0}));
  // The fourth case has a usable second row, but its first row has no mint, so it gives none; a
  // null JSON value is not an array at all.
  for (const json& none :
       {json::array(), json::array({{{"mint", 3}}}), json::array({"M"}),
        json::array({{{"chat", "Alpha"}}, {{"mint", "M0"}}}), json()}) {
    EXPECT_FALSE(last_call(none)) << none.dump();
  }
}

// ---- decode -----------------------------------------------------------------

// A PNG written by libpng's simplified writer in `format`.
std::vector<std::uint8_t> write_png(std::uint32_t w, std::uint32_t h,
                                    std::uint32_t format, const void* pixels,
                                    const void* colormap = nullptr,
                                    std::uint32_t entries = 0) {
  // Zero-initialised, so every field not set below is zero.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = w;
  img.height = h;
  img.format = format;
  img.colormap_entries = entries;
  png_alloc_size_t size = 0;
  // Called twice: first with a null buffer, which only reports the size needed, then into a buffer
  // of that size; a row stride of 0 means packed rows.
  EXPECT_TRUE(
      png_image_write_to_memory(&img, nullptr, &size, 0, pixels, 0, colormap));
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(png_image_write_to_memory(&img, out.data(), &size, 0, pixels, 0,
                                        colormap));
  out.resize(size);
  return out;
}

TEST(TrayDecode, EmbeddedIconsAreRgba) {
  for (int variant = 0; variant < 4; ++variant) {
    auto icon = decode(icon_png(variant));
    ASSERT_TRUE(icon) << variant;
    EXPECT_EQ(icon->width, 36u);
    EXPECT_EQ(icon->height, 36u);
    ASSERT_EQ(icon->rgba.size(), 36u * 36u * 4u);
    // A glyph on transparency: some pixels are drawn, some are not.
    int drawn = 0;
    // Every fourth byte from offset 3 is a pixel's alpha; a drawn pixel has non-zero alpha.
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4) {
      drawn += icon->rgba[i] != 0;
    }
    EXPECT_GT(drawn, 0);
    // Strictly between none and all 1296 pixels, so the icon is neither blank nor a filled square.
    EXPECT_LT(drawn, 36 * 36);
  }
}

// The alpha of pixel (x, y) of a 36 x 36 icon.
int alpha(const Icon& icon, int x, int y) {
  // Row-major, with a fixed row of 36 pixels of 4 bytes each, so it only fits the 36 x 36 embedded
  // icons.
  return icon.rgba[(static_cast<std::size_t>(y) * 36 + x) * 4 + 3];
}

// Composites `icon` on a panel of one grey level and gives the largest
// difference from the panel's own level: how far the drawn glyph stands out.
int contrast_on(const Icon& icon, int panel) {
  int best = 0;
  for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
    const int a = icon.rgba[i + 3];
    // The red byte is taken as the grey level and alpha blends it over the panel: an opaque black
    // pixel on 0xEE shows 0, a contrast of 238, while a transparent pixel shows the panel and adds
    // nothing.
    const int shown = (icon.rgba[i] * a + panel * (255 - a)) / 255;
    best = std::max(best, std::abs(shown - panel));
  }
  return best;
}

TEST(TrayIcons, DrawnAsDesignedAndVisibleOnDarkAndLightPanels) {
  const auto reading = decode(icon_png(0));
  const auto idle = decode(icon_png(1));
  const auto disconnected = decode(icon_png(2));
  ASSERT_TRUE(reading && idle && disconnected);
  // Idle is the reading mark at reduced opacity.
  int strongest_idle = 0;
  for (std::size_t i = 3; i < reading->rgba.size(); i += 4) {
    // Allows 2 for rounding; a fully opaque reading pixel (255) becomes about 115, which keeps the
    // idle maximum below 160.
    EXPECT_NEAR(idle->rgba[i], reading->rgba[i] * 0.45, 2) << i;
    strongest_idle = std::max<int>(strongest_idle, idle->rgba[i]);
  }
  EXPECT_LT(strongest_idle, 160);
  // Disconnected crosses the mark with a diagonal stroke: inside the ring,
  // off the glyph, only it is drawn.
  EXPECT_EQ(alpha(*reading, 9, 9), 0);
  // (9, 9) is transparent in the reading icon yet near opaque here, so only the stroke covers it.
  EXPECT_GT(alpha(*disconnected, 9, 9), 200);

  // Every state, as the template (light panels) and tinted light (dark
  // panels), stands out from panels of common greys.
  for (int variant = 0; variant < 4; ++variant) {
    const auto icon = decode(icon_png(variant));
    ASSERT_TRUE(icon);
    // Tinting may change colour only, so each alpha byte must match the template's.
    const Icon light = tinted(*icon, 0xF5F5F5);
    ASSERT_EQ(light.rgba.size(), icon->rgba.size());
    for (std::size_t i = 3; i < icon->rgba.size(); i += 4)
      ASSERT_EQ(light.rgba[i], icon->rgba[i]);
    // Light panels get the template as decoded, dark panels the tinted copy; 70 grey levels is the
    // least difference accepted.
    for (int panel : {0xEE, 0xF6, 0xFF})
      EXPECT_GE(contrast_on(*icon, panel), 70) << variant << " on " << panel;
    for (int panel : {0x1E, 0x2B, 0x3C})
      EXPECT_GE(contrast_on(light, panel), 70) << variant << " on " << panel;
    // The template alone vanishes on a dark panel: that is why it is tinted.
    EXPECT_LT(contrast_on(*icon, 0x1E), 40) << variant;
  }
}

TEST(TrayDecode, KeepsThePixelsOfAnRgbaImage) {
  const std::uint8_t px[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  // Three pixels in one row: the same 12 bytes come back, with no reordering or premultiplying.
  auto icon = decode(write_png(3, 1, PNG_FORMAT_RGBA, px));
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 3u);
  EXPECT_EQ(icon->height, 1u);
  EXPECT_EQ(icon->rgba,
            std::vector<std::uint8_t>(std::begin(px), std::end(px)));
}

TEST(TrayDecode, OtherLayoutsAndGarbageGiveNone) {
  const std::uint8_t index[] = {0, 1, 1, 0};
  const std::uint8_t colormap[] = {0, 0, 0, 255, 255, 255, 255, 0};
  const std::uint8_t rgb[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const std::uint8_t ga[] = {1, 255, 2, 255, 3, 255, 4, 255};
  const std::uint16_t rgba16[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const std::string icon(icon_png(0));

  // Each case is either a well-formed PNG in a layout decode refuses, or bytes that are no whole
  // PNG: empty, text, the bare eight-byte signature, or half of a real icon.
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"palette",
       write_png(2, 2, PNG_FORMAT_RGBA_COLORMAP, index, colormap, 2)},
      {"rgb", write_png(2, 2, PNG_FORMAT_RGB, rgb)},
      {"grey+alpha", write_png(2, 2, PNG_FORMAT_GA, ga)},
      {"16-bit rgba", write_png(2, 1, PNG_FORMAT_LINEAR_RGB_ALPHA, rgba16)},
      {"empty", {}},
      {"text", {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'}},
      {"signature only", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}},
      {"truncated",
       std::vector<std::uint8_t>(icon.begin(), icon.begin() + icon.size() / 2)},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.what;
}

// ---- the wanted menu --------------------------------------------------------

TEST(TrayMenu, ReadingOnPerStatus) {
  const TrayStatus reading{TrayStatus::Reading{2}};
  const TrayStatus down{TrayStatus::Disconnected{}};
  const TrayStatus error{TrayStatus::Error{"boom"}};
  const TrayStatus paused{TrayStatus::Paused{}};
  const TrayStatus unlinked{TrayStatus::NotLinked{}};
  // A Reading status is on even when paused; Disconnected and Error are on only when not paused
  // and either managed or running; Paused and NotLinked are never on.
  const struct {
    const TrayStatus* status;
    bool paused, managed, running, on;
  } cases[] = {
      {&reading, true, false, false, true},
      {&down, false, false, true, true},
      {&down, false, true, false, true},
      {&down, false, false, false, false},
      {&down, true, true, true, false},
      {&error, false, false, true, true},
      {&error, true, false, true, false},
      {&paused, false, true, true, false},
      {&unlinked, false, true, true, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(reading_on(*c.status, c.paused, c.managed, c.running), c.on)
        << "case " << i++;
  }
  EXPECT_EQ(icon_variant(reading), 0);
  EXPECT_EQ(icon_variant(paused), 1);
  EXPECT_EQ(icon_variant(unlinked), 1);
  EXPECT_EQ(icon_variant(down), 2);
  EXPECT_EQ(icon_variant(error), 3);
}

TEST(TrayMenu, WantedMenuInOrder) {
  using A = MenuAction;
  // Without a last call the menu has ten entries, and with reading_on false the toggle offers to
  // resume.
  const std::vector<WantedEntry> without = {
      {A::Status, "Paused"},
      {A::Separator, ""},
      {A::ToggleReading, "Resume reading"},
      {A::OpenWindow, "Open Korvanta Reader"},
      {A::OpenKetterly, "Open Ketterly"},
      {A::Separator, ""},
      {A::LaunchAtLogin, "Launch at login"},
      {A::ShowInDock, "Show in taskbar"},
      {A::Separator, ""},
      {A::Quit, "Quit Korvanta Reader"},
  };
  EXPECT_EQ(wanted_menu("Paused", std::nullopt, false), without);

  // The last-call line goes to index 1 and pushes the toggle to index 3; with reading on it says
  // Pause reading.
  auto with = wanted_menu("Reading 2 chats", std::string("M \u00b7 A"), true);
  ASSERT_EQ(with.size(), 11u);
  EXPECT_EQ(with[0], (WantedEntry{A::Status, "Reading 2 chats"}));
  EXPECT_EQ(with[1], (WantedEntry{A::LastCall, "M \u00b7 A"}));
  EXPECT_EQ(with[3], (WantedEntry{A::ToggleReading, "Pause reading"}));

  EXPECT_EQ(entry_kind(A::LaunchAtLogin), EntryKind::Check);
  EXPECT_EQ(entry_kind(A::ShowInDock), EntryKind::Check);
  EXPECT_EQ(entry_kind(A::Separator), EntryKind::Separator);
  EXPECT_EQ(entry_kind(A::Quit), EntryKind::Item);
  EXPECT_FALSE(entry_enabled(A::Status));
  EXPECT_FALSE(entry_enabled(A::LastCall));
  EXPECT_TRUE(entry_enabled(A::ToggleReading));
}

// ---- refresh ----------------------------------------------------------------

// Icons by variant: the variant's number as the width; none for variant 9.
std::optional<Icon> fake_icon(int variant) {
  // Variant 9 gives none, so a test can ask for an icon that fails to decode.
  if (variant == 9) return std::nullopt;
  return Icon{static_cast<std::uint32_t>(variant), 1, {}};
}

class TrayRefresh : public ::testing::Test {
 protected:
  // The backend is handed log_ while tray_ is built, so log_ must stay declared before tray_:
  // members are built in declaration order.
  TrayRefresh() : tray_(std::make_unique<testing::RecordingBackend>(log_)) {}

  Wanted wanted(std::optional<std::string> last_call = std::nullopt) {
    Wanted w;
    w.tooltip = "Paused";
    // A paused baseline: reading_on false, status line and tooltip the same text, idle icon, only
    // the taskbar mark on.
    w.entries = wanted_menu(w.tooltip, last_call, false);
    w.launch_at_login = false;
    w.show_in_dock = true;
    w.icon_variant = 1;
    return w;
  }
  std::vector<std::string> take() { return std::exchange(log_, {}); }

  std::vector<std::string> log_;
  Tray tray_;
};

TEST_F(TrayRefresh, FirstBuildsThenTouchesOnlyWhatChanged) {
  refresh(tray_, wanted(), fake_icon);
  // Ids follow append order from 100, separators included, so the toggle is 102 and the check
  // items 106 and 107. After the rebuild every text is set because shown_texts is empty, and both
  // marks because they are NotSet; separators get neither.
  const std::vector<std::string> built = {
      "remove_all",
      "append item Paused (disabled)",
      "append separator  (disabled)",
      "append item Resume reading",
      "append item Open Korvanta Reader",
      "append item Open Ketterly",
      "append separator  (disabled)",
      "append check Launch at login",
      "append check Show in taskbar",
      "append separator  (disabled)",
      "append item Quit Korvanta Reader",
      "text 100 Paused",
      "text 102 Resume reading",
      "text 103 Open Korvanta Reader",
      "text 104 Open Ketterly",
      "text 106 Launch at login",
      "check 106 off",
      "text 107 Show in taskbar",
      "check 107 on",
      "text 109 Quit Korvanta Reader",
      "icon 1",
      "tooltip Paused",
  };
  EXPECT_EQ(take(), built);

  refresh(tray_, wanted(), fake_icon);
  EXPECT_TRUE(take().empty());

  Wanted w = wanted();
  // Index 2 is the toggle when there is no last-call line; the action sequence is unchanged, so
  // there is no rebuild, only one text and one mark.
  w.entries[2].text = "Pause reading";
  w.show_in_dock = false;
  refresh(tray_, w, fake_icon);
  EXPECT_EQ(take(), (std::vector<std::string>{"text 102 Pause reading",
                                              "check 107 off"}));

  // Forgotten checks are set again, even when unchanged.
  tray_.reset_checks();
  // Both marks are sent although only reset_checks happened; texts, icon and tooltip stay
  // untouched.
  refresh(tray_, w, fake_icon);
  EXPECT_EQ(take(),
            (std::vector<std::string>{"check 106 off", "check 107 off"}));
}

TEST_F(TrayRefresh, LastCallLineRebuildsOnceThenOnlyItsText) {
  refresh(tray_, wanted(), fake_icon);
  take();

  // Adding the LastCall action changes the action sequence, which forces exactly one rebuild.
  refresh(tray_, wanted("M \u00b7 A \u00b7 just now"), fake_icon);
  auto calls = take();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "remove_all"), 1);
  ASSERT_EQ(tray_.entries.size(), 11u);
  EXPECT_EQ(tray_.entries[1].action, MenuAction::LastCall);
  // The icon and tooltip did not change, so they are not set again.
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) {
                            // shown_icon and shown_tooltip survive a rebuild, so an unchanged icon
                            // or tooltip is not sent again.
                            return c.starts_with("icon") ||
                                   c.starts_with("tooltip");
                          }),
            0);

  // Only the age changed, so the menu is kept and just the last-call item's text is set.
  refresh(tray_, wanted("M \u00b7 A \u00b7 1m ago"), fake_icon);
  const std::string id = std::to_string(tray_.entries[1].id);
  EXPECT_EQ(take(), (std::vector<std::string>{"text " + id +
                                              " M \u00b7 A \u00b7 1m ago"}));

  // Going away rebuilds again.
  refresh(tray_, wanted(), fake_icon);
  // Dropping the last-call line brings the sequence back to ten actions, another rebuild.
  EXPECT_EQ(take().front(), "remove_all");
  EXPECT_EQ(tray_.entries.size(), 10u);
}

TEST_F(TrayRefresh, IconAndTooltipFollowTheStatus) {
  refresh(tray_, wanted(), fake_icon);
  take();

  Wanted w = wanted();
  // Decoding fails, so no icon call is made and shown_icon keeps 1; the tooltip changes
  // independently.
  w.icon_variant = 9;  // cannot be decoded: the old icon stays
  w.tooltip = "Telegram disconnected";
  refresh(tray_, w, fake_icon);
  EXPECT_EQ(take(),
            (std::vector<std::string>{"tooltip Telegram disconnected"}));
  EXPECT_EQ(tray_.shown_icon, 1);

  w.icon_variant = 2;
  // The failed variant was never recorded as shown, so 2 is compared with 1 and set.
  refresh(tray_, w, fake_icon);
  EXPECT_EQ(take(), (std::vector<std::string>{"icon 2"}));
  EXPECT_EQ(tray_.shown_icon, 2);

  // Separators never match a click.
  EXPECT_EQ(tray_.find(tray_.entries[1].id), nullptr);
  // Entry 2 is the toggle in a menu without a last-call line; an id no item carries, such as 9999,
  // gives null.
  ASSERT_NE(tray_.find(tray_.entries[2].id), nullptr);
  EXPECT_EQ(tray_.find(tray_.entries[2].id)->action, MenuAction::ToggleReading);
  EXPECT_EQ(tray_.find(9999), nullptr);
}

// ---- last-call cache --------------------------------------------------------

TEST(TrayLastCallCache, RereadsOnlyWhenTheLogChanges) {
  app::testing::TempDir dir;
  const auto log = dir.path() / "events.jsonl";
  int reads = 0;
  nlohmann::json rows = nlohmann::json::array();
  // Counts each read and returns rows captured by reference, so reassigning rows changes what the
  // next read returns.
  auto forwards = [&] {
    ++reads;
    return rows;
  };
  LastCallCache cache;

  // No file: read once, then not again until it exists.
  EXPECT_FALSE(cache.get(log, forwards));
  // The missing file is remembered as no stamp; the second lookup also finds none, matches, and
  // does not read.
  EXPECT_FALSE(cache.get(log, forwards));
  EXPECT_EQ(reads, 1);

  rows = nlohmann::json::array({{{"mint", "M"}, {"chat", "A"}, {"t", 1}}});
  // The temporary stream closes at the end of the statement, so the 2-byte file exists before the
  // next get; no stamp against a stamp counts as a change.
  std::ofstream(log) << "x\n";
  EXPECT_EQ(cache.get(log, forwards), (LastCall{"M", "A", 1}));
  EXPECT_EQ(cache.get(log, forwards), (LastCall{"M", "A", 1}));
  EXPECT_EQ(reads, 2);

  // A longer file is a change even within the same modification time.
  rows = nlohmann::json::array({{{"mint", "N"}}});
  // Appending makes the file 4 bytes, a size change even if the modification time stays the same.
  // The new first row has only a mint, hence empty chat and t 0.
  std::ofstream(log, std::ios::app) << "y\n";
  EXPECT_EQ(cache.get(log, forwards), (LastCall{"N", "", 0}));
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace korvanta::tray
