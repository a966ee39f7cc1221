/*
 * Turns the tray's state into what the tray shows. Embedded PNGs are decoded through libpng into
 * 8-bit RGBA icons, with libpng errors caught by setjmp in small helpers. The first row of the
 * forwards data becomes a "last call" menu line, which is cached against the log file's size and
 * modification time. A status and flags become a wanted menu, and refresh applies it to the tray
 * item: it rebuilds the menu only when the sequence of actions changes, and otherwise sends only
 * the texts, checks, icon and tooltip that differ from what it last sent.
 */
#include "app/tray.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <system_error>
#include <variant>

#include "ui/assets.h"

namespace korvanta::tray {

namespace {

// Larger pixel buffers are refused rather than allocated.
constexpr std::size_t kMaxPixelBytes = 64u << 20;

// Read cursor over the caller's bytes; read_bytes keeps pos at or below size.
struct PngSource {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

// libpng read callback. Comparing len against size - pos cannot underflow, because pos never
// passes size, and it avoids overflowing pos + len. A short read calls png_error, which jumps back
// to whichever setjmp is active.
void read_bytes(png_structp png, png_bytep out, png_size_t len) {
  auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
  if (len > src->size - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, len);
  src->pos += len;
}

void silent_warning(png_structp, png_const_charp) {}

// libpng's errors arrive by longjmp. The frames between the jump and this
// function are libpng's own, and every C++ object lives in the caller, so
// nothing is skipped.
struct Decoded {
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int color_type = 0;
  int bit_depth = 0;
  // Taken after png_read_update_info, so it is the width of one full row as png_read_image will
  // fill it.
  std::size_t row_bytes = 0;
};

// The setjmp must sit in this frame, because a jump into a frame that has already returned is
// undefined. Interlace handling is asked for before the info update, so png_read_image later
// writes complete deinterlaced rows.
bool read_header(png_structp png, png_infop info, Decoded& out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_info(png, info);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.color_type = png_get_color_type(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.row_bytes = png_get_rowbytes(png, info);
  return true;
}

// Needs its own setjmp, because read_header's jump buffer died when that function returned.
bool read_rows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_image(png, rows);
  return true;
}

// Owns the libpng read and info structs, so every early return in decode frees them. info is
// created only when png was created, and copying is deleted so the pair is never destroyed twice.
struct ReadStruct {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ReadStruct() {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr,
                                 silent_warning);
    if (png) info = png_create_info_struct(png);
  }
  ~ReadStruct() {
    if (png) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
  }
  ReadStruct(const ReadStruct&) = delete;
  ReadStruct& operator=(const ReadStruct&) = delete;
};

// libpng prints errors unless given a handler; this one only jumps back.
void silent_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Counts every byte that is not a continuation byte (10xxxxxx), so "é", which is two bytes, counts
// as 1.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Byte offset of the code point with index `cp`.
std::size_t utf8_offset(std::string_view s, std::size_t cp) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (seen == cp) return i;
    ++seen;
  }
  // cp is at or past the number of code points.
  return s.size();
}

}  // namespace

std::optional<Icon> decode(std::span<const std::uint8_t> bytes) {
  // Anything shorter than the 8-byte PNG signature, or without it, is rejected before libpng is
  // touched.
  if (bytes.size() < 8 || png_sig_cmp(bytes.data(), 0, 8) != 0) {
    return std::nullopt;
  }
  ReadStruct rs;
  if (!rs.png || !rs.info) return std::nullopt;
  png_set_error_fn(rs.png, nullptr, silent_error, silent_warning);
  PngSource src{bytes.data(), bytes.size(), 0};
  png_set_read_fn(rs.png, &src, read_bytes);

  Decoded d;
  if (!read_header(rs.png, rs.info, d)) return std::nullopt;
  if (d.width == 0 || d.height == 0) return std::nullopt;
  // Division keeps row_bytes * height from overflowing. For example, with height 1024 a row may be
  // at most 65536 bytes under the 64 MiB cap.
  if (d.row_bytes > kMaxPixelBytes / d.height) return std::nullopt;

  std::vector<std::uint8_t> pixels;
  std::vector<png_bytep> rows;
  try {
    // A failed allocation becomes nullopt rather than an exception.
    pixels.resize(d.row_bytes * d.height);
    rows.resize(d.height);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  for (png_uint_32 y = 0; y < d.height; ++y) {
    // Each row pointer aims into the single contiguous pixel buffer.
    rows[y] = pixels.data() + y * d.row_bytes;
  }
  if (!read_rows(rs.png, rows.data())) return std::nullopt;

  // The decoder hands out the file's own layout; only 8-bit RGBA fits.
  const std::size_t want = std::size_t{d.width} * d.height * 4;
  // The check runs after the whole image is read. A 16x16 RGBA image has row_bytes 64 and 1024
  // pixel bytes, which matches want.
  if (d.color_type != PNG_COLOR_TYPE_RGBA || d.bit_depth != 8 ||
      pixels.size() != want) {
    return std::nullopt;
  }
  return Icon{d.width, d.height, std::move(pixels)};
}

std::optional<Icon> decode(std::string_view png) {
  // Treats the string's chars as raw bytes and reuses the span overload.
  return decode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(png.data()), png.size()));
}

// Replaces R, G and B in each pixel and keeps alpha. For example, 0xFF8000 gives R 255, G 128 and
// B 0. A trailing partial pixel is skipped.
Icon tinted(const Icon& icon, std::uint32_t rgb) {
  Icon out = icon;
  for (std::size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = static_cast<std::uint8_t>(rgb >> 16);
    out.rgba[i + 1] = static_cast<std::uint8_t>(rgb >> 8);
    out.rgba[i + 2] = static_cast<std::uint8_t>(rgb);
  }
  return out;
}

// Lengths are counted in code points, not bytes. Ten or fewer stay as they are. A 44-character
// mint becomes its first four, "…", and the characters from code point 40 on.
std::string short_mint(std::string_view mint) {
  const std::size_t n = utf8_length(mint);
  if (n <= 10) return std::string(mint);
  std::string out(mint.substr(0, utf8_offset(mint, 4)));
  out += "\u2026";
  out += mint.substr(utf8_offset(mint, n - 4));
  return out;
}

// Negative input is clamped to 0, which gives "just now". Each unit is floored: 90,000 ms gives
// "1m ago" and 7,200,000 ms gives "2h ago".
std::string age_text(std::int64_t elapsed_ms) {
  const std::int64_t e = std::max<std::int64_t>(elapsed_ms, 0);
  if (e < 60'000) return "just now";
  if (e < 3'600'000) return std::to_string(e / 60'000) + "m ago";
  if (e < 86'400'000) return std::to_string(e / 3'600'000) + "h ago";
  return std::to_string(e / 86'400'000) + "d ago";
}

// Only the first row counts, and it must have a string mint. chat is optional. An unsigned t above
// INT64_MAX is clamped to INT64_MAX. A negative or non-integer t leaves call.t at its default.
std::optional<LastCall> last_call(const nlohmann::json& forwards) {
  if (!forwards.is_array() || forwards.empty()) return std::nullopt;
  const auto& row = forwards.front();
  if (!row.is_object()) return std::nullopt;
  auto mint = row.find("mint");
  if (mint == row.end() || !mint->is_string()) return std::nullopt;
  LastCall call;
  call.mint = mint->get<std::string>();
  if (auto chat = row.find("chat"); chat != row.end() && chat->is_string()) {
    call.chat = chat->get<std::string>();
  }
  if (auto t = row.find("t"); t != row.end()) {
    if (t->is_number_unsigned()) {
      const auto v = t->get<std::uint64_t>();
      call.t = v > static_cast<std::uint64_t>(INT64_MAX)
                   ? INT64_MAX
                   : static_cast<std::int64_t>(v);
    } else if (t->is_number_integer() && t->get<std::int64_t>() >= 0) {
      call.t = t->get<std::int64_t>();
    }
  }
  return call;
}

std::string last_call_line(const LastCall& call, std::int64_t now_unix_ms) {
  const std::int64_t now = std::max<std::int64_t>(now_unix_ms, 0);
  // Both are non-negative, so the difference cannot overflow.
  const std::int64_t elapsed = now - call.t;
  // For example, 120,000 ms elapsed gives "<short mint> · <chat> · 2m ago". A t later than now
  // gives a negative elapsed, which age_text shows as "just now".
  std::string line = short_mint(call.mint);
  line += " \u00b7 ";
  line += call.chat;
  line += " \u00b7 ";
  line += age_text(elapsed);
  return line;
}

const std::optional<LastCall>& LastCallCache::get(
    const std::filesystem::path& log,
    const std::function<nlohmann::json()>& forwards) {
  // If either stat fails, the stamp stays empty. An empty stamp equals an earlier empty stamp, so
  // a missing log keeps the cached value once it has been filled.
  std::optional<Stamp> stamp;
  std::error_code ec_size;
  std::error_code ec_time;
  const auto size = std::filesystem::file_size(log, ec_size);
  const auto mtime = std::filesystem::last_write_time(log, ec_time);
  if (!ec_size && !ec_time) stamp = Stamp{size, mtime};
  if (filled_ && stamp == stamp_) return call_;
  filled_ = true;
  stamp_ = stamp;
  // forwards() runs only on the first call or after the stamp changes. The returned reference
  // points at the member and is replaced by the next refill.
  call_ = last_call(forwards());
  return call_;
}

// Reading counts as on. Disconnected and Error count as on only when not paused and either managed
// or running. Every other status counts as off.
bool reading_on(const TrayStatus& status, bool paused, bool managed,
                bool running) {
  if (std::holds_alternative<TrayStatus::Reading>(status.value)) return true;
  if (std::holds_alternative<TrayStatus::Disconnected>(status.value) ||
      std::holds_alternative<TrayStatus::Error>(status.value)) {
    return !paused && (managed || running);
  }
  return false;
}

// 0 is reading, 2 disconnected, 3 error and 1 anything else. icon_png maps these numbers back to
// assets, and unknown numbers fall back to idle.
int icon_variant(const TrayStatus& status) {
  if (std::holds_alternative<TrayStatus::Reading>(status.value)) return 0;
  if (std::holds_alternative<TrayStatus::Disconnected>(status.value)) return 2;
  if (std::holds_alternative<TrayStatus::Error>(status.value)) return 3;
  return 1;
}

std::string_view icon_png(int variant) {
  switch (variant) {
    case 0:
      return ui::tray_icon_png(ui::TrayIcon::kReading);
    case 2:
      return ui::tray_icon_png(ui::TrayIcon::kDisconnected);
    case 3:
      return ui::tray_icon_png(ui::TrayIcon::kProblem);
    default:
      return ui::tray_icon_png(ui::TrayIcon::kIdle);
  }
}

// Decodes anew on every call; nothing is cached here.
std::optional<Icon> embedded_icon(int variant) {
  return decode(icon_png(variant));
}

EntryKind entry_kind(MenuAction action) {
  switch (action) {
    case MenuAction::LaunchAtLogin:
    case MenuAction::ShowInDock:
      return EntryKind::Check;
    case MenuAction::Separator:
      return EntryKind::Separator;
    default:
      return EntryKind::Item;
  }
}

// The status line, the last-call line and the separators are shown but cannot be clicked.
bool entry_enabled(MenuAction action) {
  switch (action) {
    case MenuAction::Status:
    case MenuAction::LastCall:
    case MenuAction::Separator:
      return false;
    default:
      return true;
  }
}

std::vector<WantedEntry> wanted_menu(
    std::string_view status_line, const std::optional<std::string>& last_call,
    bool reading_on) {
  std::vector<WantedEntry> menu;
  menu.push_back({MenuAction::Status, std::string(status_line)});
  // The last-call entry appears only when a line is given. Its presence changes the action
  // sequence, so refresh rebuilds the menu.
  if (last_call) menu.push_back({MenuAction::LastCall, *last_call});
  menu.push_back({MenuAction::Separator, ""});
  menu.push_back({MenuAction::ToggleReading,
                  reading_on ? "Pause reading" : "Resume reading"});
  menu.push_back({MenuAction::OpenWindow, "Open Korvanta Reader"});
  menu.push_back({MenuAction::OpenKetterly, "Open Ketterly"});
  menu.push_back({MenuAction::Separator, ""});
  menu.push_back({MenuAction::LaunchAtLogin, "Launch at login"});
  menu.push_back({MenuAction::ShowInDock,
                  std::string(ui::word(ui::Word::kShowInTaskbar))});
  menu.push_back({MenuAction::Separator, ""});
  menu.push_back({MenuAction::Quit, "Quit Korvanta Reader"});
  return menu;
}

// Separators are skipped, so an id that matches only a separator gives nullptr.
const Entry* Tray::find(ItemId id) const {
  for (const auto& e : entries) {
    if (e.id == id && e.action != MenuAction::Separator) return &e;
  }
  return nullptr;
}

void Tray::reset_checks() {
  // NotSet matches neither On nor Off, so the next refresh sends every check again.
  std::fill(shown_checks.begin(), shown_checks.end(), Check::NotSet);
}

void refresh(Tray& tray, const Wanted& wanted, const IconLoader& icons) {
  std::vector<MenuAction> actions;
  actions.reserve(wanted.entries.size());
  for (const auto& w : wanted.entries) actions.push_back(w.action);

  // A rebuild happens only when the action sequence differs. shown_texts is reset to empty, so
  // each non-empty text is sent again by set_text in the loop below.
  if (actions != tray.shown_actions) {
    tray.item->remove_all();
    tray.entries.clear();
    for (const auto& w : wanted.entries) {
      const EntryKind kind = entry_kind(w.action);
      const ItemId id =
          tray.item->append(kind, w.text, entry_enabled(w.action));
      tray.entries.push_back({w.action, kind, id});
    }
    tray.shown_actions = std::move(actions);
    tray.shown_texts.assign(tray.entries.size(), std::string());
    tray.shown_checks.assign(tray.entries.size(), Check::NotSet);
  }

  for (std::size_t i = 0; i < tray.entries.size(); ++i) {
    const Entry& e = tray.entries[i];
    if (e.kind == EntryKind::Separator) continue;
    // Indexing wanted.entries by i relies on tray.entries having been built from the same action
    // sequence.
    const std::string& text = wanted.entries[i].text;
    if (text != tray.shown_texts[i]) {
      tray.item->set_text(e.id, text);
      tray.shown_texts[i] = text;
    }
    if (e.kind != EntryKind::Check) continue;
    const bool on = e.action == MenuAction::LaunchAtLogin
                        ? wanted.launch_at_login
                        : wanted.show_in_dock;
    const Check want = on ? Check::On : Check::Off;
    if (want != tray.shown_checks[i]) {
      tray.item->set_checked(e.id, on);
      tray.shown_checks[i] = want;
    }
  }

  if (!tray.shown_icon || *tray.shown_icon != wanted.icon_variant) {
    // The variant is recorded only after an icon loads, so a failed load is tried again on the
    // next refresh.
    if (auto icon = icons(wanted.icon_variant)) {
      tray.item->set_icon(*icon);
      tray.shown_icon = wanted.icon_variant;
    }
  }

  if (!tray.shown_tooltip || *tray.shown_tooltip != wanted.tooltip) {
    tray.item->set_tooltip(wanted.tooltip);
    tray.shown_tooltip = wanted.tooltip;
  }
}

}  // namespace korvanta::tray
