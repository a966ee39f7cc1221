/*
 * Turns one message's metadata and the mints found in it into social-event records, either as JSON
 * trees (events) or straight to sorted compact text (event_texts). Both go through plan, which
 * filters the mints, rejects the message on its limits, fills a Shared block with the strings that
 * every record of the message repeats, and makes one dedup key per kept mint. Keys hash a
 * pipe-separated text through sha256, and times are written by iso from Unix milliseconds. The two
 * output paths must stay identical key for key, because the text form has to equal canonical_text
 * of the tree form.
 */
#include "service/social.h"

#include <glib.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <memory>

#include "detect/text.h"
#include "runtime/json_text.h"

namespace korvanta::social {

namespace {

// Mints are compared as exact strings, and a match is dropped before the count limit is applied.
constexpr std::string_view kExcluded[] = {
    "So11111111111111111111111111111111111111112",   // wrapped SOL
    "EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v",  // USDC
    "Es9vMFrzaCERmJfrF4H2FYD4KCoNkY11McCe8BenwNYB",  // USDT
};
// More kept mints than this in one message yields no records at all, not the first eight.
constexpr std::size_t kMaxMints = 8;
// An event time more than this many seconds ahead of the caller's clock drops the whole message.
constexpr std::int64_t kMaxFutureSeconds = 300;

std::array<unsigned char, 32> sha256(std::string_view bytes) {
  // SHA256() looks the algorithm up in the provider tables on each call,
  // which took as long as hashing a message: it is fetched once instead.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  // One context per thread, reused: EVP_DigestInit_ex resets it for each message, so calls on
  // different threads never share a context.
  thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(
      EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  // A failed fetch, allocation or digest step falls through to the one-shot SHA256 below, which
  // gives the same digest.
  if (md && ctx && EVP_DigestInit_ex(ctx.get(), md, nullptr) == 1 &&
      EVP_DigestUpdate(ctx.get(), bytes.data(), bytes.size()) == 1 &&
      EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1) {
    return out;
  }
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
         out.data());
  return out;
}

// An absent optional becomes JSON null and a present one its string, which is how the records show
// optional fields.
nlohmann::json opt(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json();
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m,
                     unsigned& d) {
  // Shifts day zero so that each 400-year era starts on 1 March; the leap day then falls at the
  // end of a computed year.
  z += 719468;
  // Floor division by the 146097 days of an era, done by hand because / truncates toward zero for
  // negative day counts.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Year of era, 0 to 399, with the 4-, 100- and 400-year leap rules subtracted out of the day of
  // era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month index counted from March, 0 to 11; (153*mp+2)/5 is the day of year on which that month
  // starts.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Indexes 10 and 11 are January and February, which belong to the next calendar year, hence the
  // increment below.
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Rounds toward negative infinity: floor_div(-1, 1000) gives -1 where / gives 0, so instants
// before the epoch land in the previous second and day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Lower case, white-space runs collapsed to one blank, ends trimmed. The
// form decides keys that the service already holds, so it stays byte for
// byte: a broken byte and a NUL each read as U+FFFD.
std::string normalise_name(std::string_view name) {
  std::string valid;
  for (const char c : text::repair_utf8(name)) {
    // A NUL would end the string that g_utf8_strdown reads through c_str with length -1 and cut
    // the name short, so it becomes U+FFFD first.
    if (c == '\0') {
      text::append_utf8(valid, text::kReplacementCharacter);
    } else {
      valid += c;
    }
  }
  // Unicode-aware lower-casing; the result is newly allocated and is released with g_free below.
  gchar* lower = g_utf8_strdown(valid.c_str(), -1);
  const std::string_view lowered(lower);
  std::string out;
  bool pending_blank = false;
  for (std::size_t i = 0; i < lowered.size();) {
    const text::CodePoint c = text::decode_utf8(lowered, i);
    // A blank is remembered only once some text is out, which drops leading space, and written
    // only before the next non-space, which drops trailing space: " a \t b " becomes "a b".
    if (text::is_white_space(c.value)) {
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out += ' ';
      pending_blank = false;
      // Copies the code point's own bytes rather than re-encoding c.value.
      out.append(lowered.substr(i, c.size));
    }
    i += c.size;
  }
  g_free(lower);
  return out;
}

}  // namespace

std::string hex(const std::array<unsigned char, 32>& digest) {
  std::string out;
  text::append_hex(out, digest);
  return out;
}

std::string canonical_text(const nlohmann::json& value) {
  // nlohmann's objects are sorted by key bytes, and its compact text (which
  // json_text writes) escapes exactly the characters JSON requires (short
  // escapes where they exist, else \u00xx in lower case) and keeps
  // everything else as UTF-8.
  return json_text::dump(value);
}

// Hashes exactly the bytes canonical_text writes, so values with the same keys inserted in any
// order give the same digest.
std::string canonical_sha256(const nlohmann::json& value) {
  return hex(sha256(canonical_text(value)));
}

std::string iso(std::int64_t ms) {
  // Floor division splits ms into whole seconds and millis 0..999, then into days and second of
  // day 0..86399. For ms = -1 that gives secs -1, millis 999, days -1 and sod 86399, the last
  // millisecond of the day before the epoch.
  std::int64_t secs = floor_div(ms, 1000);
  auto millis = static_cast<int>(ms - secs * 1000);
  std::int64_t days = floor_div(secs, 86400);
  auto sod = static_cast<int>(secs - days * 86400);
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  // Years outside 0..9999 do not fit the four fixed digits below, so they take the slower snprintf
  // path; iso(253402300800000) prints a five-digit year here.
  if (y < 0 || y > 9999) {
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                          static_cast<long long>(y), m, d, sod / 3600,
                          sod / 60 % 60, sod % 60);
    std::string out(buf, static_cast<std::size_t>(n));
    if (millis != 0) {
      std::snprintf(buf, sizeof buf, ".%03d", millis);
      out += buf;
    }
    out += 'Z';
    return out;
  }
  // Every event record carries three of these: digits by hand, as printf's
  // format parsing cost more than the rest of the stamp.
  char buf[24];
  // Writes v as width digits ending at at+width-1, right to left and zero-padded; v must be below
  // 10 to the width, which the branch above ensures for the year.
  auto put = [&buf](std::size_t at, unsigned v, std::size_t width) {
    for (std::size_t k = width; k-- > 0; v /= 10)
      buf[at + k] = static_cast<char>('0' + v % 10);
  };
  put(0, static_cast<unsigned>(y), 4);
  buf[4] = '-';
  put(5, m, 2);
  buf[7] = '-';
  put(8, d, 2);
  buf[10] = 'T';
  put(11, static_cast<unsigned>(sod / 3600), 2);
  buf[13] = ':';
  put(14, static_cast<unsigned>(sod / 60 % 60), 2);
  buf[16] = ':';
  put(17, static_cast<unsigned>(sod % 60), 2);
  // Nineteen characters for date and time, four for ".mmm" and one for "Z" make 24 at most, the
  // size of buf.
  std::size_t len = 19;
  if (millis != 0) {
    buf[len] = '.';
    put(len + 1, static_cast<unsigned>(millis), 3);
    len += 4;
  }
  buf[len++] = 'Z';
  return std::string(buf, len);
}

std::string dedup_key(std::string_view mint,
                      const std::variant<PostRef, ApproxOrigin>& basis) {
  // Fields are joined by "|": mint M in post 7 of chat -100 hashes "v1|solana|M|telegram|-100|7".
  std::string text = "v1|solana|" + std::string(mint) + "|telegram|";
  if (const auto* post = std::get_if<PostRef>(&basis)) {
    text += post->chat + "|" + post->post;
  } else {
    const auto& approx = std::get<ApproxOrigin>(basis);
    // Whole seconds times 1000 leave millis at zero, so iso ends in seconds plus "Z", and dropping
    // that last character leaves room for the explicit offset.
    std::string time = iso(approx.seconds * 1000);
    time.pop_back();  // the "Z"
    // Names that differ only in case or white space give the same key, through normalise_name.
    text +=
        "hidden|" + normalise_name(approx.display_name) + "|" + time + "+00:00";
  }
  return hex(sha256(text));
}

namespace {

// What every record of one message shares, worked out once.
struct Shared {
  // Decimal texts of the chat id and post number; event_id joins them.
  std::string chat, post, event_id;
  std::optional<std::string> source_url;
  std::string origin_posted_at;  // with an origin only
  std::string event_time, posted_at, ingested_at;
};

// One record's own part: its mint and how its dedup key was made.
struct One {
  // Points into the caller's found vector, so a One must not outlive it.
  const Found* found;
  std::string key;
  // One of the literals "self", "origin" or "origin_approximate", chosen in plan.
  const char* basis;
};

// The records to write, none when the message yields none.
std::vector<One> plan(const Meta& meta, const std::vector<Found>& found,
                      std::int64_t now_ms, Shared& shared) {
  // Pointers into found keep the input order, so records come out in the order the mints were
  // found.
  std::vector<const Found*> kept;
  for (const auto& f : found) {
    bool excluded = false;
    for (auto ex : kExcluded) excluded = excluded || f.mint == ex;
    if (!excluded) kept.push_back(&f);
  }
  // The limit counts kept mints only: eight real mints plus an excluded one still give eight
  // records.
  if (kept.empty() || kept.size() > kMaxMints) return {};

  // An edited message takes its event time from received_at, while posted_at below still comes
  // from date.
  std::int64_t event_time = meta.edited ? meta.received_at : meta.date;
  // Rounds down to seconds: now_ms = (D-300)*1000+999 gives D-300, so an event at D is exactly 300
  // s ahead and kept, and one at D+1 is dropped.
  std::int64_t now_s = floor_div(now_ms, 1000);
  if (meta.edited && meta.received_at < meta.date) return {};
  if (event_time - now_s > kMaxFutureSeconds) return {};

  // shared is filled only after every rejection has passed, so on an empty result it is left
  // untouched.
  shared.chat = std::to_string(meta.chat_id);
  // The post number is message_id shifted right by 20 bits: 77 << 20 gives 77.
  shared.post = std::to_string(meta.message_id >> 20);
  shared.event_id = "telegram:" + shared.chat + ":" + shared.post;
  if (meta.channel_handle)
    shared.source_url =
        "https://t.me/" + *meta.channel_handle + "/" + shared.post;
  // Left empty without an origin; it is read only when meta.origin is set.
  if (meta.origin) shared.origin_posted_at = iso(meta.origin->date * 1000);
  shared.event_time = iso(event_time * 1000);
  shared.posted_at = iso(meta.date * 1000);
  shared.ingested_at = iso(now_ms);

  std::vector<One> out;
  out.reserve(kept.size());
  for (const Found* f : kept) {
    // A message's own post keys on this chat and post. A forward that carries both origin ids keys
    // on the origin post, so copies forwarded into different chats share one key. Otherwise the
    // key uses the origin's shown name and date.
    if (!meta.origin) {
      out.push_back(
          {f, dedup_key(f->mint, PostRef{shared.chat, shared.post}), "self"});
    } else if (meta.origin->channel_id && meta.origin->message_id) {
      out.push_back({f,
                     dedup_key(f->mint, PostRef{*meta.origin->channel_id,
                                                *meta.origin->message_id}),
                     "origin"});
    } else {
      out.push_back(
          {f,
           dedup_key(f->mint,
                     ApproxOrigin{meta.origin->display_name.value_or(""),
                                  meta.origin->date}),
           "origin_approximate"});
    }
  }
  return out;
}

// Both output paths write these same texts.
constexpr const char* kSchema = "korvanta.social-event.v1";
constexpr const char* kCollector = "korvanta-reader/0.1.0";

}  // namespace

std::vector<nlohmann::json> events(const Meta& meta,
                                   const std::vector<Found>& found,
                                   std::int64_t now_ms) {
  Shared shared;
  const std::vector<One> records = plan(meta, found, now_ms, shared);
  // Nothing is built when plan yields no records.
  if (records.empty()) return {};
  // Built key by key: a brace list makes a two-element array for every key
  // first, and a record built that way cost more than detecting its call.
  nlohmann::json origin;
  // The origin object is the same for every mint of the message, so it is built once and copied
  // into each record; without an origin it stays JSON null.
  if (meta.origin) {
    origin = nlohmann::json::object();
    origin["platform"] = "telegram";
    origin["channelId"] = opt(meta.origin->channel_id);
    origin["messageId"] = opt(meta.origin->message_id);
    origin["postedAt"] = shared.origin_posted_at;
    origin["displayName"] = opt(meta.origin->display_name);
  }

  std::vector<nlohmann::json> out;
  out.reserve(records.size());
  for (const One& one : records) {
    nlohmann::json source = nlohmann::json::object();
    source["platform"] = "telegram";
    source["channelId"] = shared.chat;
    source["channelHandle"] = opt(meta.channel_handle);
    source["authorId"] = opt(meta.author_id);
    source["authorHandle"] = nullptr;
    nlohmann::json provenance = nlohmann::json::object();
    provenance["provider"] = "telegram-mtproto";
    provenance["collector"] = kCollector;
    provenance["rawSha256"] = meta.raw_sha256;
    provenance["sourceUrl"] = opt(shared.source_url);

    // Keys can be set in any order here because nlohmann's object sorts them, which event_texts
    // has to reproduce by hand.
    nlohmann::json record = nlohmann::json::object();
    record["schema"] = kSchema;
    record["chain"] = "solana";
    record["mint"] = one.found->mint;
    record["mintEvidence"] = one.found->evidence;
    record["mintStatus"] = "unverified";
    record["source"] = std::move(source);
    record["eventId"] = shared.event_id;
    record["relation"] = meta.origin ? "forward" : "original";
    record["origin"] = origin;
    record["eventTime"] = shared.event_time;
    record["postedAt"] = shared.posted_at;
    record["edited"] = meta.edited;
    record["ingestedAt"] = shared.ingested_at;
    record["provenance"] = std::move(provenance);
    record["dedupKey"] = one.key;
    record["dedupBasis"] = one.basis;
    record["detection"] = one.found->detection;
    out.push_back(std::move(record));
  }
  return out;
}

std::vector<std::string> event_texts(const Meta& meta,
                                     const std::vector<Found>& found,
                                     std::int64_t now_ms) {
  Shared shared;
  // No early return is needed: with no records the loop does not run and the result is empty.
  const std::vector<One> records = plan(meta, found, now_ms, shared);
  std::vector<std::string> out;
  out.reserve(records.size());
  // The keys in byte order at every level, as the tree form sorts them.
  for (const One& one : records) {
    std::string text;
    text.reserve(1024);
    json_text::ObjectText r(text);
    // A new key has to be written at its sorted place here and also added to events. "dedupBasis"
    // comes before "dedupKey" because "B" sorts before "K".
    r.str("chain", "solana")
        .str("dedupBasis", one.basis)
        .str("dedupKey", one.key)
        .json("detection", one.found->detection)
        .boolean("edited", meta.edited);
    r.str("eventId", shared.event_id)
        .str("eventTime", shared.event_time)
        .str("ingestedAt", shared.ingested_at)
        .str("mint", one.found->mint)
        .str("mintEvidence", one.found->evidence)
        .str("mintStatus", "unverified");
    if (meta.origin) {
      // Each nested writer is closed inside its own block before r writes its next key.
      json_text::ObjectText o(r.key("origin"));
      o.opt_str("channelId", meta.origin->channel_id)
          .opt_str("displayName", meta.origin->display_name)
          .opt_str("messageId", meta.origin->message_id)
          .str("platform", "telegram")
          .str("postedAt", shared.origin_posted_at)
          .close();
    } else {
      // Without an origin the key is still written, as null, to match the tree's null origin.
      r.null("origin");
    }
    r.str("postedAt", shared.posted_at);
    {
      json_text::ObjectText p(r.key("provenance"));
      p.str("collector", kCollector)
          .str("provider", "telegram-mtproto")
          .str("rawSha256", meta.raw_sha256)
          .opt_str("sourceUrl", shared.source_url)
          .close();
    }
    // In byte order, "relation" and "schema" fall between "provenance" and "source".
    r.str("relation", meta.origin ? "forward" : "original")
        .str("schema", kSchema);
    {
      json_text::ObjectText so(r.key("source"));
      so.null("authorHandle")
          .opt_str("authorId", meta.author_id)
          .opt_str("channelHandle", meta.channel_handle)
          .str("channelId", shared.chat)
          .str("platform", "telegram")
          .close();
    }
    r.close();
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace korvanta::social
