/*
 * Writes the reading loop's event log and builds its lines. Log::open creates the file through
 * files::LineFile. write turns a JSON tree into compact text and write_text takes text already
 * built; both end in append_text, which escapes reordering marks and adds the line feed so each
 * line goes to the file with one append. The lines namespace has one builder per kind of line. The
 * per-message ones (msg and its actions, event, sent) write JSON text directly with
 * json_text::ObjectText and call their keys in sorted order by hand. The rest return
 * nlohmann::json objects, whose default map keeps keys sorted.
 */
#include "reader/loop/log.h"

#include <cstdio>
#include <utility>

#include "detect/text.h"
#include "runtime/json_text.h"

namespace korvanta::loop {

Result<Log> Log::open(const std::string& path) {
  // 0600 is the mode the file gets if it is created. A failure's error is passed on unchanged, so
  // callers see the system's own text.
  Result<files::LineFile> file = files::LineFile::open(path, 0600, "event log");
  if (!file) return fail(file.error());
  return Log(std::move(*file));
}

void Log::write(const nlohmann::json& line) {
  // A Log whose file is not open formats and writes nothing.
  if (!file_.is_open()) return;
  // Clearing keeps text_'s capacity from earlier lines, so a line no longer than an earlier one
  // formats without growing the buffer.
  text_.clear();
  json_text::append(line, text_);
  append_text();
}

void Log::write_text(std::string_view line) {
  if (!file_.is_open()) return;
  // The text is copied into text_ because append_text may replace it with an escaped form and then
  // appends the line feed to it.
  text_.assign(line);
  append_text();
}

void Log::append_text() {
  // JSON escapes the controls of a chat's text but leaves the marks that
  // reorder a line raw: `tail -f` on the log would show them working.
  if (text::has_bidi_or_separator(text_))
    text_ = text::escape_bidi_and_separators(text_);
  // The line feed is joined to the text before the single append, so a line and its end go out
  // together rather than in two writes.
  text_ += '\n';
  (void)file_.append(text_);
}

namespace lines {

namespace {

// A missing text becomes JSON null rather than an absent key, so every line of a kind carries the
// same keys.
Json opt_text(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

// A JSON array of texts.
void strings(std::string& out, const std::vector<std::string>& items) {
  // Each item goes through json_text's string escaping; an empty vector gives [].
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    json_text::append_string(items[i], out);
  }
  out += ']';
}

// Length of the UTF-8 sequence that starts with `lead`; stray continuation
// bytes count as one character of their own, as a replacement would.
std::size_t seq_len(unsigned char lead) {
  // Below 0xC0 covers ASCII and stray continuation bytes 0x80–0xBF, one character each; 0xC0–0xDF
  // leads two bytes, 0xE0–0xEF three, and every byte from 0xF0 up four.
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

std::string text(const std::vector<std::string>& pieces) {
  constexpr std::size_t kMaxChars = 300;
  std::string out;
  std::size_t chars = 0;
  auto append = [&](std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && chars < kMaxChars) {
      const std::size_t n =
          std::min(seq_len(static_cast<unsigned char>(s[i])), s.size() - i);
      out.append(s.substr(i, n));
      i += n;
      ++chars;
    }
    // Returns false once the limit is reached, even when the piece ended exactly there; this stops
    // the outer loop.
    return chars < kMaxChars;
  };
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    // The separator counts toward the 300 like any other text. With 298 'a' and then "b", the
    // separator's space and bar make 300, "b" is never added, and the result is 298 'a' followed
    // by " |".
    if (k > 0 && !append(" | ")) break;
    if (!append(pieces[k])) break;
  }
  return out;
}

// Plain division keeps the fraction: 152417 ns gives 152.417.
double engine_us(std::uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

std::string forward_action(const find::Hit& hit) {
  std::string out;
  // Keys are called in sorted order: forward before layer here, and layer before verify in
  // verify_action.
  json_text::ObjectText(out)
      .str("forward", hit.address)
      .str("layer", find::layer_name(hit.layer))
      .close();
  return out;
}
std::string burst_action(std::string_view address) {
  std::string out;
  json_text::ObjectText(out).str("skip", address).str("why", "burst").close();
  return out;
}
std::string verify_action(const find::Hit& hit) {
  std::string out;
  json_text::ObjectText(out)
      .str("layer", find::layer_name(hit.layer))
      .str("verify", hit.address)
      .close();
  return out;
}
std::string skip_action(const find::Hit& hit, const engine::SkipReason& why) {
  std::string out;
  // why.name() supplies the reason's text; for a reason with detail it reads like Banned("rug").
  json_text::ObjectText(out)
      .str("skip", hit.address)
      .str("why", why.name())
      .close();
  return out;
}
std::string ambiguous_action(const std::vector<std::string>& candidates) {
  std::string out;
  json_text::ObjectText o(out);
  // The array of escaped strings is written directly into the buffer that key() returns, right
  // after the key.
  strings(o.key("ambiguous"), candidates);
  o.close();
  return out;
}

std::string msg(const Msg& m) {
  std::string out;
  // Only a capacity hint; the text grows past it as needed.
  out.reserve(256);
  json_text::ObjectText o(out);
  // The actions are already JSON texts. They are joined with commas inside [] without escaping
  // again, so each one must be a complete JSON value.
  std::string& actions = o.key("actions");
  actions += '[';
  for (std::size_t i = 0; i < m.actions.size(); ++i) {
    if (i) actions += ',';
    actions += m.actions[i];
  }
  actions += ']';
  // Calls follow the keys' sorted order: actions, chat, date, edit, engine_us, ev, following,
  // msg_id, t, text, via. A new key has to be placed in this order by hand.
  o.i64("chat", m.chat)
      .i64("date", m.date)
      .boolean("edit", m.edit)
      .f64("engine_us", engine_us(m.engine_ns))
      .str("ev", "msg");
  strings(o.key("following"), m.following);
  o.i64("msg_id", m.msg_id)
      .u64("t", m.t)
      .str("text", text(m.texts))
      .opt_str("via", m.via)
      .close();
  return out;
}

Json sources(const std::vector<std::int64_t>& chats, std::uint64_t t) {
  // nlohmann::json's default object is a sorted map, so these trees dump with sorted keys whatever
  // order they are listed in.
  return {{"chats", chats}, {"ev", "sources"}, {"t", t}};
}

Json watch(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
           std::int32_t date, const std::vector<std::string>& texts) {
  return {{"chat", chat},     {"date", date}, {"ev", "watch"},
          {"msg_id", msg_id}, {"t", t},       {"text", text(texts)}};
}

Json fetched(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
             std::string_view kind, const std::optional<std::string>& link,
             std::size_t posts, std::uint64_t ms) {
  return {{"chat", chat},           {"ev", "fetched"}, {"kind", kind},
          {"link", opt_text(link)}, {"ms", ms},        {"msg_id", msg_id},
          {"posts", posts},         {"t", t}};
}

Json fetch_failed(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
                  const std::optional<std::string>& link,
                  std::string_view error) {
  return {{"chat", chat},           {"error", error},   {"ev", "fetch_failed"},
          {"link", opt_text(link)}, {"msg_id", msg_id}, {"t", t}};
}

Json link_dropped(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
                  std::string_view link, std::string_view why,
                  std::uint64_t waited_ms) {
  return {{"chat", chat}, {"ev", "link_dropped"},
          {"link", link}, {"msg_id", msg_id},
          {"t", t},       {"waited_ms", waited_ms},
          {"why", why}};
}

Json send_ok(std::uint64_t t, std::int64_t chat, std::int64_t msg_id,
             std::int64_t old_msg_id, std::int64_t date) {
  return {{"chat", chat},
          {"date", date},
          {"ev", "send_ok"},
          {"msg_id", msg_id},
          {"old_msg_id", old_msg_id},
          {"t", t}};
}

Json send_failed(std::uint64_t t, std::int64_t old_msg_id,
                 std::string_view error) {
  return {{"error", error},
          {"ev", "send_failed"},
          {"old_msg_id", old_msg_id},
          {"t", t}};
}

Json mint_ok(std::uint64_t t, std::string_view ca, std::uint64_t check_ms) {
  return {{"ca", ca}, {"check_ms", check_ms}, {"ev", "mint_ok"}, {"t", t}};
}

Json mint_rejected(std::uint64_t t, std::string_view ca,
                   const loop::MintAnswer& result) {
  return {
      {"ca", ca}, {"ev", "mint_rejected"}, {"result", debug(result)}, {"t", t}};
}

Json skip_burst(std::uint64_t t, std::string_view ca, std::int64_t chat) {
  return {
      {"ca", ca}, {"chat", chat}, {"ev", "skip"}, {"t", t}, {"why", "burst"}};
}

Json index(std::uint64_t t, std::size_t tokens, std::size_t tail,
           std::uint64_t swap_us) {
  return {{"ev", "index"},
          {"swap_us", swap_us},
          {"t", t},
          {"tail", tail},
          {"tokens", tokens}};
}

Json delivery(std::uint64_t t, const signal::Delivery& d) {
  // A delivery with a receipt gives a signal_receipt line with the service's HTTP status, id,
  // state and reason; id and reason become null when they are absent.
  if (const signal::Receipt* r = d.receipt()) {
    return {{"attempts", d.attempts},
            {"chat", d.chat},
            {"ev", "signal_receipt"},
            {"http", r->http},
            {"id", opt_text(r->id)},
            {"message", d.message},
            {"mint", d.mint},
            {"ms", d.ms},
            {"reason", opt_text(r->reason)},
            {"state", r->state},
            {"t", t}};
  }
  // Otherwise the line is signal_failed, and a missing error text is written as an empty string,
  // not null.
  const std::string* error = d.error();
  return {{"attempts", d.attempts},
          {"chat", d.chat},
          {"error", error ? *error : std::string()},
          {"ev", "signal_failed"},
          {"message", d.message},
          {"mint", d.mint},
          {"ms", d.ms},
          {"t", t}};
}

std::string event(std::uint64_t t, std::string_view record,
                  std::optional<bool> queued) {
  std::string out;
  // The record is inserted raw, so it must be one complete JSON value; the extra 64 bytes leave
  // room for the other keys.
  out.reserve(record.size() + 64);
  json_text::ObjectText o(out);
  o.str("ev", "event").raw("event", record);
  // queued is always present: true or false when the loop has a signal queue, null when it has
  // none.
  if (queued) {
    o.boolean("queued", *queued);
  } else {
    o.null("queued");
  }
  o.u64("t", t).close();
  return out;
}

Json session_ended(std::uint64_t t, std::string_view state) {
  return {{"ev", "session_ended"}, {"state", state}, {"t", t}};
}

Json signal_paused(std::uint64_t t, std::uint64_t secs) {
  return {{"ev", "signal_paused"}, {"secs", secs}, {"t", t}};
}

std::string sent(std::string_view ca, const CallMeta& meta,
                 std::string_view result, std::uint64_t t_send,
                 std::uint64_t t_local_done) {
  std::string out;
  out.reserve(192);
  json_text::ObjectText o(out);
  o.str("ca", ca).str("ev", "sent");
  // meta is a nested object written into the buffer key() returns. It is closed before result so
  // that the outer object continues after its brace.
  json_text::ObjectText m(o.key("meta"));
  m.i64("chat", meta.chat);
  // checked is written only when true, so an unchecked call has no checked key at all.
  if (meta.checked) m.boolean("checked", true);
  m.str("layer", meta.layer)
      .i64("msg_id", meta.msg_id)
      .u64("t_recv", meta.t_recv)
      .close();
  // result is inserted raw and must already be JSON text.
  o.raw("result", result)
      .u64("t_local_done", t_local_done)
      .u64("t_send", t_send)
      .close();
  return out;
}

std::string debug(const loop::MintAnswer& result) {
  // The Ok forms need no escaping. The Err form escapes the message so it stays on one line and
  // its quotes cannot end the string.
  if (result) return *result ? "Ok(true)" : "Ok(false)";
  std::string out = "Err(\"";
  for (const char c : result.error().message()) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += "\")";
  return out;
}

}  // namespace lines
}  // namespace korvanta::loop
