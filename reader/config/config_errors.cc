#include "reader/config/config_errors.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include "detect/text.h"
#include "service/url_mask.h"

namespace korvanta::config::detail {

namespace {

constexpr std::string_view kMask = "***";
constexpr std::size_t kNone = std::string_view::npos;

// One piece of a line replaced by its masked form.
struct Masked {
  std::size_t begin;  // byte offset in the line as written
  std::size_t old_size;
  std::string text;
};

// What a line may hold: nothing secret, addresses with keys in them, or a
// secret whose value is never shown.
enum class Kind { kPlain, kAddress, kHidden };

// A line of the document and the statement it belongs to.
struct Line {
  std::string_view text;  // without its line feed and carriage return
  // The key that the line sets, or whose value it continues, as written
  // (empty when none: a blank line, a comment, a table header).
  std::string_view key;
  std::size_t key_line = 0;        // the line that sets `key`
  bool continues = false;          // the line continues a value begun above
  std::size_t value_from = kNone;  // where the value starts on this line
};

// Where a reading of the document stands at the end of a line: inside a
// multi-line string, and how many arrays and inline tables are open.
struct Scan {
  enum class In { kValue, kBasic, kLiteral } in = In::kValue;
  int depth = 0;
  std::string_view key;
  std::size_t key_line = 0;
  bool open() const { return in != In::kValue || depth > 0; }
};

bool is_bare(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
}

std::string_view trim(std::string_view s) {
  const std::size_t b = s.find_first_not_of(" \t");
  if (b == kNone) return {};
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The end of the quoted text that starts at `at` (a quote), at its closing
// quote; kNone when the line ends first. A basic string's backslash takes
// the next character with it.
std::size_t closing_quote(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    if (quote == '"' && text[i] == '\\') {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return kNone;
}

// The key and the start of the value of a line that begins a statement. A
// mistyped line counts too: without "=", its first word is the key, and the
// value starts after the blanks or ":" that follow it.
void find_key(Line& line) {
  const std::string_view text = line.text;
  const std::size_t i = text.find_first_not_of(" \t");
  if (i == kNone || text[i] == '#' || text[i] == '[') return;
  for (std::size_t j = i; j < text.size(); ++j) {
    const char c = text[j];
    if (c == '#') break;
    if (c == '"' || c == '\'') {
      j = closing_quote(text, j);
      if (j == kNone) break;
      continue;
    }
    if (c == '=') {
      line.key = trim(text.substr(i, j - i));
      line.value_from =
          std::min(text.find_first_not_of(" \t", j + 1), text.size());
      return;
    }
  }
  std::size_t from = i;
  if (text[from] == '"' || text[from] == '\'') ++from;
  std::size_t end = from;
  while (end < text.size() && is_bare(text[end])) ++end;
  if (end == from) return;
  line.key = text.substr(from, end - from);
  if (end < text.size() && (text[end] == '"' || text[end] == '\'')) ++end;
  line.value_from = std::min(text.find_first_not_of(" \t:", end), text.size());
}

// Reads the characters of `text` from `from` on, in the scan's state.
void scan(std::string_view text, std::size_t from, Scan& s) {
  using In = Scan::In;
  for (std::size_t i = from; i < text.size();) {
    const std::string_view rest = text.substr(i);
    if (s.in == In::kBasic || s.in == In::kLiteral) {
      const std::string_view close = s.in == In::kBasic ? "\"\"\"" : "'''";
      if (s.in == In::kBasic && rest[0] == '\\') {
        i += 2;
      } else if (rest.starts_with(close)) {
        s.in = In::kValue;
        i += 3;
        // Up to two quotes more belong to the string itself.
        while (i < text.size() && text[i] == close[0]) ++i;
      } else {
        ++i;
      }
      continue;
    }
    const char c = rest[0];
    if (c == '#') return;
    if (rest.starts_with("\"\"\"")) {
      s.in = In::kBasic;
      i += 3;
    } else if (rest.starts_with("'''")) {
      s.in = In::kLiteral;
      i += 3;
    } else if (c == '"' || c == '\'') {
      const std::size_t close = closing_quote(text, i);
      if (close == kNone) return;
      i = close + 1;
    } else {
      if (c == '[' || c == '{') ++s.depth;
      if ((c == ']' || c == '}') && s.depth > 0) --s.depth;
      ++i;
    }
  }
}

// Line `line_no` (counted from 1) of `doc` and the statement it belongs to,
// read from the start of the document; none past its end.
std::optional<Line> line_at(std::string_view doc, std::size_t line_no) {
  if (doc.empty() || line_no == 0) return std::nullopt;
  Scan s;
  std::size_t start = 0;
  for (std::size_t n = 1;; ++n) {
    const std::size_t end = doc.find('\n', start);
    Line line;
    line.text = doc.substr(start, end == kNone ? kNone : end - start);
    if (!line.text.empty() && line.text.back() == '\r')
      line.text.remove_suffix(1);
    line.continues = s.open();
    if (line.continues) {
      line.key = s.key;
      line.key_line = s.key_line;
      line.value_from = 0;
    } else {
      find_key(line);
      line.key_line = n;
    }
    if (n == line_no) return line;
    if (line.value_from != kNone) scan(line.text, line.value_from, s);
    if (!line.continues && s.open()) {
      s.key = line.key;
      s.key_line = n;
    }
    if (end == kNone) return std::nullopt;
    start = end + 1;
  }
}

// Whether `name` is `known` or a typo of it: at most two edits away.
bool near(std::string_view name, std::string_view known) {
  return name.size() <= 2 * known.size() && edit_distance(name, known) <= 2;
}

// What the value of `key` (as written) may hold: the last dotted part,
// unquoted, compared in lower case with "-" and blanks read as "_".
Kind kind_of(std::string_view key) {
  if (const std::size_t dot = key.rfind('.'); dot != kNone)
    key.remove_prefix(dot + 1);
  key = trim(key);
  if (key.size() >= 2 && (key.front() == '"' || key.front() == '\''))
    key = key.substr(1, key.size() - 2);
  else if (!key.empty() && (key.front() == '"' || key.front() == '\''))
    key.remove_prefix(1);
  if (key.empty()) return Kind::kPlain;
  std::string name = text::ascii_lower(key);
  std::replace(name.begin(), name.end(), '-', '_');
  std::replace(name.begin(), name.end(), ' ', '_');
  if (near(name, "api_hash") || name.find("hash") != kNone)
    return Kind::kHidden;
  for (const std::string_view address :
       {"rpc_url", "token_server_url", "api_url", "launch_feed_url"}) {
    if (near(name, address)) return Kind::kAddress;
  }
  return name.ends_with("url") ? Kind::kAddress : Kind::kPlain;
}

bool ends_word(char c) {
  return c == ' ' || c == '\t' || c == '"' || c == '\'' || c == ',' ||
         c == '[' || c == ']' || c == '{' || c == '}';
}

// The addresses of `text` masked: every word that holds "://", and every
// word that ends after `value_from` (the value of an address key, which
// may be written without a scheme). A word ends at white space, a quote or
// TOML punctuation other than "=" (a query holds it), so this works on
// lines that are no valid TOML too.
std::vector<Masked> address_masks(std::string_view text,
                                  std::size_t value_from) {
  std::vector<Masked> out;
  for (std::size_t i = 0; i < text.size();) {
    if (ends_word(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && !ends_word(text[end])) ++end;
    const std::string_view word = text.substr(i, end - i);
    if (word.find("://") != kNone ||
        (value_from != kNone && end > value_from)) {
      std::string masked = net::masked_url(word);
      if (masked != word) out.push_back({i, word.size(), std::move(masked)});
    }
    i = end;
  }
  return out;
}

// Whether a value, as written on its line, reads as something else: with a
// TOML escape, or in a multi-line string whose rest is on other lines.
bool written_otherwise(std::string_view value) {
  return value.find('\\') != kNone || value.find("\"\"\"") != kNone ||
         value.find("'''") != kNone;
}

// What `line` may hold: by its key, and a line that names a hash anywhere
// (a key inside an inline table, a word without "=") counts as a secret's.
Kind kind_of(const Line& line) {
  const Kind by_key = kind_of(line.key);
  if (by_key != Kind::kHidden &&
      text::ascii_lower(line.text).find("hash") != kNone)
    return Kind::kHidden;
  return by_key;
}

// The pieces of `line` not to show, and whether the value is hidden whole.
std::pair<std::vector<Masked>, bool> masks_of(const Line& line) {
  const std::string_view text = line.text;
  const Kind kind = kind_of(line);
  const bool whole =
      kind == Kind::kHidden ||
      (kind == Kind::kAddress && line.value_from != kNone &&
       (line.continues || written_otherwise(text.substr(line.value_from))));
  if (!whole) {
    return {
        address_masks(text, kind == Kind::kAddress ? line.value_from : kNone),
        false};
  }
  // Without a key to tell where the value starts, the whole line.
  const std::size_t from = line.value_from == kNone ? 0 : line.value_from;
  std::vector<Masked> masks;
  if (from < text.size())
    masks.push_back({from, text.size() - from, std::string(kMask)});
  return {std::move(masks), true};
}

std::string apply_masks(std::string_view line,
                        const std::vector<Masked>& masks) {
  std::string out;
  std::size_t at = 0;
  for (const Masked& m : masks) {
    out += line.substr(at, m.begin - at);
    out += m.text;
    at = m.begin + m.old_size;
  }
  out += line.substr(at);
  return out;
}

// Where byte offset `pos` of the line as written lands in the masked line:
// inside a masked piece, at its start (`at_end` false) or its end.
std::size_t masked_offset(const std::vector<Masked>& masks, std::size_t pos,
                          bool at_end) {
  std::size_t shift = 0;
  for (const Masked& m : masks) {
    if (pos <= m.begin) break;
    if (pos < m.begin + m.old_size) {
      return at_end ? m.begin + shift + m.text.size() : m.begin + shift;
    }
    shift += m.text.size();
    shift -= m.old_size;
  }
  return pos + shift;
}

// `reason` without what it quotes of the masked pieces: a quoted span
// ('x', `x` or "x") whose text is part of a piece is written as ***, and so
// is a piece's text itself. A single mark of TOML's syntax stays ("expected
// '=', saw ':'"), and so does, for an address whose pieces keep their host,
// any single character ("saw 'x'" names a typo, not a key); of a value
// hidden whole, no letter or digit does.
std::string scrubbed(std::string_view reason, std::string_view line,
                     const std::vector<Masked>& masks, bool whole) {
  std::string out(reason);
  const auto hidden = [&](std::string_view quoted) {
    if (quoted.empty()) return false;
    if (quoted.size() == 1) {
      const char c = quoted[0];
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9');
      if (!whole || !alnum) return false;
    }
    for (const Masked& m : masks) {
      if (line.substr(m.begin, m.old_size).find(quoted) != kNone) return true;
    }
    return false;
  };
  for (const char quote : {'\'', '`', '"'}) {
    for (std::size_t open = out.find(quote); open != kNone;) {
      const std::size_t close = out.find(quote, open + 1);
      if (close == kNone) break;
      const std::string_view quoted =
          std::string_view(out).substr(open + 1, close - open - 1);
      if (hidden(quoted)) {
        out.replace(open + 1, quoted.size(), kMask);
        open = out.find(quote, open + kMask.size() + 2);
      } else {
        open = out.find(quote, close + 1);
      }
    }
  }
  for (const Masked& m : masks) {
    std::string_view piece = trim(line.substr(m.begin, m.old_size));
    while (!piece.empty() && (piece.front() == '"' || piece.front() == '\''))
      piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == '"' || piece.back() == '\''))
      piece.remove_suffix(1);
    if (piece.size() < 4) continue;
    for (std::size_t at = out.find(piece); at != kNone;
         at = out.find(piece, at + kMask.size())) {
      out.replace(at, piece.size(), kMask);
    }
  }
  return out;
}

// How much of a key the note on a hidden value shows, in characters.
constexpr std::size_t kShownKeyChars = 64;

std::string shown_key(std::string_view key) {
  std::size_t shown = 0;
  for (std::size_t chars = 0; shown < key.size() && chars < kShownKeyChars;
       ++chars) {
    shown += text::decode_utf8(key, shown).size;
  }
  return std::string(key.substr(0, shown)) + (shown < key.size() ? "…" : "");
}

}  // namespace

std::size_t edit_distance(std::string_view a, std::string_view b) {
  // Three rows of the table are enough (a swap looks two rows back).
  std::vector<std::size_t> back2(b.size() + 1), back(b.size() + 1),
      row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) back[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({back[j] + 1, row[j - 1] + 1, back[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        row[j] = std::min(row[j], back2[j - 2] + 1);
    }
    std::swap(back2, back);
    std::swap(back, row);
  }
  return back[b.size()];
}

std::string masked_text(std::string_view text) {
  return apply_masks(text, address_masks(text, kNone));
}

Error Errors::at(const toml::source_region& where,
                 std::string_view reason) const {
  if (where.begin.line == 0) {
    // Tables built in memory carry no position.
    return Error(std::string(reason));
  }
  const auto line_no = where.begin.line;
  const auto column = where.begin.column == 0 ? 1 : where.begin.column;
  std::string out = "TOML parse error at line " + std::to_string(line_no) +
                    ", column " + std::to_string(column) + "\n";
  const std::optional<Line> line = line_at(doc_, line_no);
  if (!line) return Error(out + std::string(reason));

  const auto [masks, whole] = masks_of(*line);
  const std::string num = std::to_string(line_no);
  const std::string pad(num.size(), ' ');
  std::size_t width = 1;
  if (where.end.line == where.begin.line && where.end.column > column) {
    width = where.end.column - column;
  }
  // The marks under the line point at the place as it is shown.
  const std::size_t from = masked_offset(masks, column - 1, false);
  const std::size_t to =
      std::max(from + 1, masked_offset(masks, column - 1 + width, true));
  out += pad + " |\n";
  out += num + " | " + apply_masks(line->text, masks) + "\n";
  out +=
      pad + " | " + std::string(from, ' ') + std::string(to - from, '^') + "\n";
  if (whole && line->key.empty()) {
    out += "the line may hold a secret and is not shown\n";
  } else if (whole) {
    out += "the value of `" + shown_key(line->key) + "`";
    if (line->continues)
      out += " (set on line " + std::to_string(line->key_line) + ")";
    out += " is not shown\n";
  }
  out += scrubbed(reason, line->text, masks, whole);
  return Error(std::move(out));
}

std::string Errors::describe(const toml::node& node) const {
  Kind kind = Kind::kPlain;
  if (const std::optional<Line> line = line_at(doc_, node.source().begin.line))
    kind = kind_of(*line);
  const bool hidden = kind == Kind::kHidden;
  switch (node.type()) {
    case toml::node_type::string: {
      if (hidden) return "a text";
      const std::string_view text = *node.value<std::string_view>();
      return "the text \"" +
             (kind == Kind::kAddress ? net::masked_url(text)
                                     : masked_text(text)) +
             "\"";
    }
    case toml::node_type::integer:
      if (hidden) return "a number";
      return "the number " + std::to_string(*node.value<std::int64_t>());
    case toml::node_type::floating_point: {
      if (hidden) return "a number";
      std::ostringstream s;
      s << "the number " << *node.value<double>();
      return s.str();
    }
    case toml::node_type::boolean:
      if (hidden) return "true or false";
      return *node.value<bool>() ? "true" : "false";
    case toml::node_type::array:
      return "a list";
    case toml::node_type::table:
      return "a table";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time:
      return "a date";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

}  // namespace korvanta::config::detail
