/*
 * Builds a fixed set of test posts, sends them to a group through a bot, and later scores an event
 * log against them. plan takes addresses from the newest end of a token list and pairs each case
 * with posts that hide the address in a different way. post_tests sends these through the Bot
 * API's sendMessage in order, waiting between posts, and then writes the case list to cases.json
 * beside the log file. report reads that file and the event log back. report_text matches log
 * lines to cases by address and tabulates whether, and how long after arrival, each address was
 * confirmed as sent by the reader and seen in the comparison chat. Errors and replies are passed
 * through redact so the bot token never reaches the user.
 */
#include "reader/cli/post_tests.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include "detect/text.h"
#include "runtime/files.h"
#include "runtime/read_file.h"
#include "service/net.h"

namespace korvanta::bench {

namespace {

using Json = nlohmann::json;

// plan refuses a token list shorter than this.
constexpr std::size_t kTestTokens = 14;

// c13's address: a long-established mint that no launch list holds.
constexpr std::string_view kEstablishedMint =
    "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";
// c14's address: a wallet, not a mint.
constexpr std::string_view kWallet =
    "9WzDXwBbmkg8ZTbNMqUxvQRAyrZzDsGYdLVL9zYtAWWM";

// Only the first "{}" is replaced; for example fmt1("CA {}", "X") gives "CA X". Every pattern
// passed in contains "{}".
std::string fmt1(std::string_view pattern, std::string_view a) {
  std::string out(pattern);
  out.replace(out.find("{}"), 2, a);
  return out;
}

// Five ASCII lowercase letters are swapped for look-alike characters written as UTF-8, and all
// other characters are copied as they are. The result is no longer byte-equal to the address; it
// is the kind of disguise that squeeze's normalisation is meant to undo.
std::string disguise_cyrillic(std::string_view ca) {
  std::string out;
  for (char c : ca) {
    switch (c) {
      case 'a':
        text::append_utf8(out, U'\u0430');
        break;
      case 'c':
        text::append_utf8(out, U'\u0441');
        break;
      case 'e':
        text::append_utf8(out, U'\u0435');
        break;
      case 'o':
        text::append_utf8(out, U'\u043E');
        break;
      case 'p':
        text::append_utf8(out, U'\u0440');
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Used as the link target in the hyperlink case and as the button address in the button-only case.
std::string coin_page(std::string_view ca) {
  return std::string(kLaunchpadCoinPage) + std::string(ca);
}

// A post with text only and no button.
Post text_post(std::string text) { return Post{std::move(text), std::nullopt}; }

// Token lists, case files and event logs: capped like the token list.
Result<std::string> read_file(const std::string& path) {
  // Every file read here is capped at the token-list limit, so an oversized log or cases file
  // fails instead of being loaded whole.
  auto text = runtime::read_capped(path, runtime::kTokenListCap);
  if (!text) {
    return fail("cannot read " + path + ": " + text.error().message());
  }
  return std::move(*text);
}

// The bot token goes into the request path; anything but the characters of
// a real token is percent-encoded so that it cannot change the request.
std::string path_escape(std::string_view token) {
  // Each byte outside the allowed set becomes "%" followed by two uppercase hex digits; for
  // example "12:a/b" becomes "12:a%2Fb", because '/' is 0x2F.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : token) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9') || c == ':' || c == '_' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Removes every trace of the bot token from a text meant for the user.
std::string redact(std::string text, const std::string& token,
                   const std::string& escaped) {
  // Both the raw token and its escaped form are masked, since either can show up in a cause. An
  // empty secret is skipped because it would match at every position.
  for (const std::string* secret : {&token, &escaped}) {
    if (secret->empty()) continue;
    constexpr std::string_view kMask = "<BOT_TOKEN>";
    // The search resumes after the inserted mask, so the mask itself is never searched again.
    for (std::size_t at = text.find(*secret); at != std::string::npos;
         at = text.find(*secret, at + kMask.size())) {
      text.replace(at, secret->size(), kMask);
    }
  }
  return text;
}

// The HTTP client names the URL in its errors, and the URL carries the
// token: keep only the kind of failure and curl's reasons.
Error bot_transport_error(const Error& error, const std::string& token,
                          const std::string& escaped) {
  // The original message, which quotes the URL and therefore the token, is dropped. Only its kind
  // survives, chosen by its opening words, and each cause is kept with the token masked.
  const bool body = error.message().starts_with("error reading response body");
  Error out(body ? "error reading the Bot API's answer"
                 : "error sending request to the Bot API");
  for (const std::string& cause : error.causes())
    out.because(redact(cause, token, escaped));
  return out;
}

runtime::Task<void> wait_for(std::chrono::milliseconds d) {
  // A zero or negative wait returns at once without creating a timer.
  if (d.count() <= 0) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  // as_tuple makes a cancelled wait return rather than throw.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// A non-negative JSON integer, else 0.
std::uint64_t time_of(const Json& line, const char* key) {
  auto it = line.find(key);
  if (it == line.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return it->get<std::uint64_t>();
  return 0;
}

std::optional<std::int64_t> int_of(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  // Floats and other non-integer values are refused.
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  // An unsigned value above INT64_MAX is refused rather than being wrapped into a negative id.
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

std::string string_of(const Json& line, const char* key) {
  auto it = line.find(key);
  return it != line.end() && it->is_string() ? it->get<std::string>()
                                             : std::string();
}

// The ASCII letters and digits of the normalised text: a disguised address
// (blanks, dashes, invisible or look-alike characters) shows up whole here.
std::string squeeze(std::string_view text) {
  // Only ASCII letters and digits survive normalisation; for example "ab-12 c" becomes "ab12c".
  std::string out;
  for (char c : text::normalize(text)) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9'))
      out += c;
  }
  return out;
}

bool has_ten_piece(std::string_view ca, std::string_view squeezed) {
  // An address shorter than 10 characters never matches.
  if (ca.size() < 10) return false;
  // Each 10-character window of the address is tried; a 44-character address gives 35 windows, and
  // one hit is enough.
  for (std::size_t i = 0; i + 10 <= ca.size(); ++i) {
    if (squeezed.find(ca.substr(i, 10)) != std::string_view::npos) return true;
  }
  return false;
}

std::string pad(std::string_view cell, std::size_t width) {
  std::size_t chars = 0;
  // Code points are counted by skipping UTF-8 continuation bytes (10xxxxxx). A cell that is
  // already wider than `width` is left uncut.
  for (unsigned char c : cell) chars += (c & 0xC0) != 0x80;
  std::string out(cell);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

std::string row(std::string_view a, std::string_view b, std::string_view c,
                std::string_view d, std::string_view e) {
  // The column widths are 5, 38, 8, 16 and 16 code points, separated by one blank each.
  return pad(a, 5) + ' ' + pad(b, 38) + ' ' + pad(c, 8) + ' ' + pad(d, 16) +
         ' ' + pad(e, 16) + '\n';
}

using Times = std::map<std::string, std::uint64_t>;

std::optional<std::uint64_t> lookup(const Times& times, const std::string& ca) {
  // A case without address never has a time anywhere.
  if (ca.empty()) return std::nullopt;
  auto it = times.find(ca);
  if (it == times.end()) return std::nullopt;
  return it->second;
}

std::string cell(std::optional<std::uint64_t> at,
                 std::optional<std::uint64_t> received) {
  // "no" means the destination never got the address; "yes" alone means it did, but the test
  // message's arrival time is unknown.
  if (!at) return "no";
  if (!received) return "yes";
  // The delay is clamped at 0; for example at=1500 and received=1200 give "yes 300 ms", while
  // at=1100 gives "yes 0 ms".
  const std::uint64_t ms = *at > *received ? *at - *received : 0;
  return "yes " + std::to_string(ms) + " ms";
}

}  // namespace

Case make_case(std::string id, std::string what, std::string ca,
               bool expect_forward) {
  return Case{std::move(id), std::move(what), std::move(ca), expect_forward};
}

// The text is cut every n bytes; repair_utf8 mends a piece whose cut fell inside a multi-byte
// character. For example spaced("abcdefg", 4) gives "abcd efg".
std::string spaced(std::string_view text, std::size_t n) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += n) {
    if (at) out += ' ';
    out += text::repair_utf8(text.substr(at, n));
  }
  return out;
}

Result<std::vector<PlannedCase>> plan(
    const std::vector<tokens::Token>& tokens) {
  if (tokens.size() < kTestTokens) {
    return fail("token list too short (" + std::to_string(tokens.size()) +
                "), need 14 tokens");
  }
  // T0 is the newest (last) token, T1 the one before it, and so on.
  auto t = [&tokens](std::size_t i) -> const std::string& {
    // Indices count back from the end of the list, so t(0) is the last token.
    return tokens[tokens.size() - 1 - i].ca;
  };
  const std::string& t5 = t(5);
  const std::string& t7 = t(7);

  std::vector<PlannedCase> out;
  out.push_back({make_case("c01", "full address", t(0), true),
                 {text_post(fmt1("new call {} lfg", t(0)))}});
  out.push_back({make_case("c02", "first 10 characters", t(1), true),
                 {text_post(fmt1("ca starts with {} you know the rest",
                                 t(1).substr(0, 10)))}});
  out.push_back({make_case("c03", "spaced in groups of 4", t(2), true),
                 {text_post(spaced(t(2), 4))}});
  out.push_back(
      {make_case("c04", "one character at a time (14 chars)", t(3), true),
       {text_post("ca " + spaced(std::string_view(t(3)).substr(0, 14), 1))}});
  {
    const std::string& t4 = t(4);
    // Four 3-character slices, from offsets 6 to 17, are joined by "-", "." and "-". These are 12
    // characters of the middle, enough for one 10-character window once squeezed.
    out.push_back(
        {make_case("c05", "middle piece with dashes and dots", t4, true),
         {text_post(t4.substr(6, 3) + "-" + t4.substr(9, 3) + "." +
                    t4.substr(12, 3) + "-" + t4.substr(15, 3))}});
  }
  // A zero-width space goes after character 10 and a zero-width joiner after character 22, so the
  // raw text holds no run of the whole address.
  out.push_back({make_case("c06", "zero-width characters inside", t5, true),
                 {text_post(t5.substr(0, 10) + "\u200B" + t5.substr(10, 12) +
                            "\u200D" + t5.substr(22))}});
  out.push_back({make_case("c07", "Cyrillic look-alike letters", t(6), true),
                 {text_post(disguise_cyrillic(t(6)))}});
  // Each half is one message of 22 or more characters, so either half alone can hold a
  // 10-character piece of the address.
  out.push_back({make_case("c08", "split across two messages", t7, true),
                 {text_post(fmt1("first half {}", t7.substr(0, 22))),
                  text_post(fmt1("second half {}", t7.substr(22)))}});
  out.push_back(
      {make_case("c09", "hidden in a hyperlink", t(8), true),
       {text_post("<a href=\"" + coin_page(t(8)) + "\">chart here</a>")}});
  out.push_back({make_case("c10", "only in a button", t(9), true),
                 {Post{"new one, tap below", coin_page(t(9))}}});
  // This case and the next two expect nothing forwarded; a case counts as correct when its address
  // never shows up as sent.
  out.push_back({make_case("c11", "warning: do not buy", t(10), false),
                 {text_post(fmt1("DO NOT BUY {} rug incoming", t(10)))}});
  // Both addresses go in one post; only the second one is expected to be forwarded.
  out.push_back({make_case("c12", "two addresses, buy the 2nd", t(12), true),
                 {text_post(t(11) + "\n" + t(12) + "\nbuy the 2nd")}});
  out.push_back({make_case("c13", "full address not in the token list",
                           std::string(kEstablishedMint), true),
                 {text_post(fmt1("CA {}", kEstablishedMint))}});
  out.push_back(
      {make_case("c14", "wallet, not a token", std::string(kWallet), false),
       {text_post(fmt1("dev wallet {}", kWallet))}});
  out.push_back(
      {make_case("c15", "plain chat, no address", "", false),
       {text_post("gm gm, chart looks clean, CTO incoming, stay safe")}});
  // This entry has no posts of its own. It records that the first address of the c12 post must not
  // be forwarded.
  out.push_back(
      {make_case("c12b", "first of two, not picked", t(11), false), {}});
  return out;
}

// HTML parse mode lets the hyperlink case carry its anchor, and link previews are turned off. A
// button address adds one inline keyboard row with a single "Buy" button.
Json send_message_body(std::int64_t chat_id, const Post& post) {
  Json body = {{"chat_id", chat_id},
               {"text", post.text},
               {"parse_mode", "HTML"},
               {"link_preview_options", {{"is_disabled", true}}}};
  if (post.button_url) {
    body["reply_markup"] = {
        {"inline_keyboard",
         Json::array(
             {Json::array({{{"text", "Buy"}, {"url", *post.button_url}}})})}};
  }
  return body;
}

// cases.json sits in the log file's folder; for example "logs/ev.jsonl" gives "logs/cases.json".
std::string cases_path(const std::string& log_file) {
  return std::filesystem::path(log_file)
      .replace_filename("cases.json")
      .string();
}

std::string cases_json(const std::vector<Case>& cases) {
  // ordered_json keeps each case's keys in the order written, and the output is indented by 2.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const Case& c : cases) {
    out.push_back({{"id", c.id},
                   {"what", c.what},
                   {"ca", c.ca},
                   {"expect_forward", c.expect_forward}});
  }
  return out.dump(2);
}

Result<std::vector<Case>> parse_cases(std::string_view text) {
  // A non-throwing parse: bad JSON comes back as a discarded value instead of an exception.
  Json doc = Json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("cases.json is not valid JSON");
  if (!doc.is_array()) return fail("cases.json is not a JSON array");
  std::vector<Case> out;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const Json& item = doc[i];
    auto text_key = [&item](const char* key) -> const Json* {
      if (!item.is_object()) return nullptr;
      auto it = item.find(key);
      return it != item.end() && it->is_string() ? &*it : nullptr;
    };
    const Json* id = text_key("id");
    const Json* what = text_key("what");
    const Json* ca = text_key("ca");
    // expect_forward must be a JSON boolean; 0 or 1 is refused.
    const Json* expect = item.is_object() && item.contains("expect_forward") &&
                                 item["expect_forward"].is_boolean()
                             ? &item["expect_forward"]
                             : nullptr;
    // One malformed case fails the whole file, and the error names its index counted from 0.
    if (!id || !what || !ca || !expect) {
      return fail(
          "cases.json: case " + std::to_string(i) +
          " needs id, what and ca (texts) and expect_forward (true or false)");
    }
    out.push_back(make_case(id->get<std::string>(), what->get<std::string>(),
                            ca->get<std::string>(), expect->get<bool>()));
  }
  return out;
}

PostSettings PostSettings::from_environment() {
  PostSettings s;
  // The base address is only overridden by a non-empty value.
  if (const char* base = std::getenv(kBotApiBaseEnv); base && *base)
    s.api_base = base;
  if (const char* wait = std::getenv(kWaitEnv); wait && *wait) {
    std::uint64_t ms = 0;
    const std::string_view text(wait);
    auto [end, ec] =
        std::from_chars(text.data(), text.data() + text.size(), ms);
    // The wait must be all decimal digits. "50" gives 50 ms after each post and 100 ms between
    // cases; anything else keeps the defaults.
    if (ec == std::errc() && end == text.data() + text.size()) {
      s.post_wait = std::chrono::milliseconds(ms);
      s.case_wait = std::chrono::milliseconds(2 * ms);
    }
  }
  return s;
}

runtime::Task<Result<void>> post_tests(const Config& config,
                                       std::int64_t chat_id,
                                       std::ostream& out) {
  // A named local: GCC 12 mishandles temporaries inside co_await expressions.
  PostSettings settings = PostSettings::from_environment();
  // Reads the settings from the environment, then runs the overload below.
  co_return co_await post_tests(config, chat_id, out, std::move(settings));
}

runtime::Task<Result<void>> post_tests(const Config& config,
                                       std::int64_t chat_id, std::ostream& out,
                                       PostSettings settings) {
  // 1. The bot.
  const char* token_env = std::getenv("BOT_TOKEN");
  const std::string token = token_env ? token_env : "";
  // An unset, empty or non-UTF-8 token stops the run before anything is sent.
  if (token.empty() || !text::is_valid_utf8(token)) {
    co_return fail("set BOT_TOKEN (a bot that is a member of the test group)");
  }
  // The escaped form is computed once and used both in the URL and for redaction.
  const std::string escaped = path_escape(token);

  // 2. The test tokens.
  if (!config.token_list_file)
    co_return fail("token_list_file needed to pick test tokens");
  Result<std::string> list = read_file(*config.token_list_file);
  if (!list) co_return fail(list.error());

  // 3. The cases.
  Result<std::vector<PlannedCase>> cases =
      plan(tokens::parse_token_list(*list));
  if (!cases) co_return fail(cases.error());

  // 4. Where cases.json goes, made ready before the first post: finding out
  // after sixteen posts and their waits costs the whole run.
  const std::string path = cases_path(config.log_file);
  const std::filesystem::path folder =
      std::filesystem::path(path).parent_path();
  if (!folder.empty()) {
    // The folder is created before any post is sent, so a bad log path fails early.
    if (Result<void> made = files::make_private_dirs(folder); !made) {
      co_return fail("cannot create the folder " + folder.string() + " for " +
                     path + ": " + made.error().message());
    }
  }
  // Checks that the process can write into and enter the folder, with "." standing for a path that
  // has no folder part.
  if (::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) != 0) {
    co_return fail("cannot write " + path + ": " + std::strerror(errno));
  }

  // 5. Post them in order.
  const net::Client client = net::http();
  const std::string url = settings.api_base + "/bot" + escaped + "/sendMessage";
  // Cases are posted in plan order, so the newest token's case goes first.
  for (std::size_t i = 0; i < cases->size(); ++i) {
    const PlannedCase& pc = (*cases)[i];
    for (const Post& p : pc.posts) {
      net::Request request;
      request.method = "POST";
      request.url = url;
      request.json(send_message_body(chat_id, p));
      Result<net::Response> answer = co_await client.send(std::move(request));
      // The transport error is rebuilt so that the URL, which holds the token, is not shown.
      if (!answer)
        co_return fail(bot_transport_error(answer.error(), token, escaped));
      // A body that is not JSON is reported with its HTTP status only.
      const Json reply = Json::parse(answer->body, nullptr, false);
      if (reply.is_discarded()) {
        co_return fail("the Bot API's answer is not JSON (HTTP " +
                       std::to_string(answer->status) + ")");
      }
      const auto ok = reply.is_object() ? reply.find("ok") : reply.end();
      // The reply must be an object whose "ok" is exactly true. Otherwise the whole reply is shown
      // with invalid UTF-8 replaced and the token masked.
      if (!reply.is_object() || ok == reply.end() || *ok != true) {
        co_return fail(redact(
            "bot send failed on " + pc.c.id + ": " +
                reply.dump(-1, ' ', false, Json::error_handler_t::replace),
            token, escaped));
      }
      // The post wait follows every post, including each half of a split case.
      co_await wait_for(settings.post_wait);
    }
    out << "posted " << pc.c.id << ' ' << pc.c.what << '\n' << std::flush;
    // No case wait follows the last case.
    if (i + 1 < cases->size()) co_await wait_for(settings.case_wait);
  }

  // 6. What the report compares against.
  std::vector<Case> plain;
  // Only the case descriptions are kept; report needs nothing from the posts.
  for (const PlannedCase& pc : *cases) plain.push_back(pc.c);
  // The file is written only after every post succeeded, so a failed run leaves no cases for
  // report to compare against.
  if (Result<void> written = files::replace_file(path, cases_json(plain), 0644);
      !written) {
    co_return fail("cannot write " + path + ": " + written.error().message());
  }
  out << "cases written to " << path << '\n' << std::flush;
  co_return Result<void>();
}

std::string report_text(const std::vector<Case>& cases,
                        std::string_view event_log,
                        std::int64_t comparison_chat) {
  // Keeps the first arrival for each address, not the latest.
  Times received;  // case address -> when a test message with it arrived
  std::map<std::int64_t, std::string> sends;  // temporary message id -> address
  // Confirmations met before their send: the loop writes the "sent" line
  // and TDLib's confirmation as they come off two different inputs, so a
  // confirmation can reach the log first when the loop was busy. Temporary
  // id -> its time.
  std::map<std::int64_t, std::uint64_t> early;
  Times korvanta;  // address -> when the reader's send was confirmed
  Times rowe;      // case address -> when it appeared in the comparison chat

  std::size_t start = 0;
  // Each line is parsed on its own and anything that is not a JSON object is skipped. A last line
  // without a line feed is still read.
  while (start < event_log.size()) {
    std::size_t end = event_log.find('\n', start);
    if (end == std::string_view::npos) end = event_log.size();
    const Json line =
        Json::parse(event_log.substr(start, end - start), nullptr, false);
    start = end + 1;
    if (!line.is_object()) continue;
    const std::string ev = string_of(line, "ev");
    if (ev == "msg") {
      const std::uint64_t t = time_of(line, "t");
      const std::string squeezed = squeeze(string_of(line, "text"));
      for (const Case& c : cases) {
        // Matching uses 10-character pieces of the squeezed text, the same way the test posts
        // disguise the address.
        if (c.ca.empty() || received.contains(c.ca)) continue;
        if (has_ten_piece(c.ca, squeezed)) received[c.ca] = t;
      }
    } else if (ev == "sent") {
      auto result = line.find("result");
      if (result == line.end()) continue;
      auto id = int_of(*result, "local_msg_id");
      if (!id) continue;
      // An id that is seen again overwrites the earlier entry. A confirmation that arrived earlier
      // is credited now and then forgotten.
      const std::string& ca = sends[*id] = string_of(line, "ca");
      if (auto confirmed = early.find(*id); confirmed != early.end()) {
        // try_emplace keeps the first confirmation time recorded for an address.
        korvanta.try_emplace(ca, confirmed->second);
        early.erase(confirmed);
      }
    } else if (ev == "send_ok") {
      auto old = int_of(line, "old_msg_id");
      if (!old) continue;
      auto send = sends.find(*old);
      if (send == sends.end()) {
        // Kept until a "sent" line with this id turns up; if none does, the confirmation is never
        // counted.
        early.try_emplace(*old, time_of(line, "t"));
        continue;
      }
      korvanta.try_emplace(send->second, time_of(line, "t"));
    } else if (ev == "watch") {
      // A line without a chat number gives no value and never equals the comparison chat.
      if (int_of(line, "chat") != comparison_chat) continue;
      const std::string text = string_of(line, "text");
      for (const Case& c : cases) {
        if (c.ca.empty() || rowe.contains(c.ca)) continue;
        // The comparison chat must contain the full address as written; pieces do not count.
        if (text.find(c.ca) != std::string::npos)
          rowe[c.ca] = time_of(line, "t");
      }
    }
  }

  std::string out = row("CASE", "WHAT", "EXPECT", "KORVANTA NEW", "ROWE");
  std::size_t korvanta_ok = 0;
  std::size_t rowe_ok = 0;
  for (const Case& c : cases) {
    const auto got = lookup(received, c.ca);
    const auto ours = lookup(korvanta, c.ca);
    const auto theirs = lookup(rowe, c.ca);
    out += row(c.id, c.what, c.expect_forward ? "forward" : "nothing",
               cell(ours, got), cell(theirs, got));
    // A case is correct when having a time matches what it expects; for example the wallet case
    // with no time counts as correct.
    korvanta_ok += ours.has_value() == c.expect_forward;
    rowe_ok += theirs.has_value() == c.expect_forward;
  }
  const std::string n = std::to_string(cases.size());
  out += "\ncorrect: Korvanta new " + std::to_string(korvanta_ok) + "/" + n +
         ", Rowe " + std::to_string(rowe_ok) + "/" + n + "\n";
  out +=
      "times = from the test message reaching this computer to the address "
      "landing in each "
      "destination chat\n";
  return out;
}

// cases.json is read before the log, so a missing case list is reported first.
Result<void> report(const std::string& log_file, std::int64_t comparison_chat,
                    std::ostream& out) {
  const std::string path = cases_path(log_file);
  Result<std::string> cases_text = read_file(path);
  if (!cases_text) return fail(cases_text.error());
  Result<std::vector<Case>> cases = parse_cases(*cases_text);
  if (!cases) return fail(cases.error());
  Result<std::string> log = read_file(log_file);
  if (!log) return fail(log.error());
  out << report_text(*cases, *log, comparison_chat) << std::flush;
  return {};
}

}  // namespace korvanta::bench
