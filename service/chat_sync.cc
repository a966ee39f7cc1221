/*
 * Runs the two chat-catalogue calls: put_chats uploads the user's chats as JSON, and get_selected
 * reads back the ids chosen on the service. Both go through call. It takes a slot from the shared
 * limits, sends a bearer-authenticated request with a 10 s timeout, and ends the slot. It then
 * turns a transport failure into a kOther error, or a status outside 200..299 into a SyncError
 * through answer. A 429 pauses the shared limits, which holds back the other calls that take slots
 * from it.
 */
#include "service/chat_sync.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "detect/text.h"

namespace korvanta::chat_sync {

namespace {

// This caps how many characters of service text go into an error message.
constexpr std::size_t kShownChars = 300;

// The first `n` Unicode scalar values of a UTF-8 text (invalid bytes count
// as one character each and are kept).
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t i = 0;
  // Each step moves i past one decoded sequence and counts it as one character. For "é" followed
  // by x's with n=300, that keeps 301 bytes.
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    i += text::decode_utf8(text, i).size;
  }
  return text.substr(0, i);
}

// The status, retry wait and body of an answer in the 200..299 range.
struct Answer {
  unsigned status;
  std::uint64_t wait;
  std::string text;
};

// The steps both calls share: the rate limit, the request, the wait and the
// failure mapping.
runtime::Task<SyncResult<Answer>> call(net::Client client,
                                       const signal::Device& device,
                                       signal::Limits& limits,
                                       std::string method, std::string path,
                                       std::optional<nlohmann::json> body) {
  signal::Slot slot = co_await limits.slot();
  net::Request req;
  req.method = std::move(method);
  req.url = device.api_url + path;
  req.timeout = std::chrono::seconds(10);
  // A device with no key sends an empty bearer token.
  req.bearer(device.device_key.value_or(""));
  if (body) req.json(*body);
  auto res = co_await client.send(std::move(req));
  slot.end();
  if (!res)
    co_return tl::unexpected(SyncError::other(net::chain_text(res.error())));
  // The wait is read on every answer but only matters to answer's 429 case.
  std::uint64_t wait = retry_after(res->headers);
  if (res->status < 200 || res->status > 299) {
    co_return tl::unexpected(
        co_await answer(res->status, wait, std::move(res->body), limits));
  }
  co_return Answer{res->status, wait, std::move(res->body)};
}

}  // namespace

nlohmann::json ReportedChat::to_json() const {
  return {
      {"chatId", chat_id},
      {"kind", kind},
      {"title", title},
      {"username", username ? nlohmann::json(*username) : nlohmann::json()}};
}

// kOther leaves the switch and returns detail_ alone, with no prefix.
std::string SyncError::text() const {
  switch (kind_) {
    case Kind::kRoutesNotLive:
      return "chat routes not live";
    case Kind::kDeviceRevoked:
      return "device revoked";
    case Kind::kRateLimited:
      return "rate limited for " + std::to_string(seconds_) + " s";
    case Kind::kCatalogRefused:
      return "catalog refused: " + detail_;
    case Kind::kOther:
      break;
  }
  return detail_;
}

runtime::Task<SyncError> answer(unsigned status, std::uint64_t wait,
                                std::string text, signal::Limits& limits) {
  switch (status) {
    case 401:
      co_return SyncError::device_revoked();
    case 404:
      co_return SyncError::routes_not_live();
    case 422:
      co_return SyncError::catalog_refused(first_chars(text, kShownChars));
    case 429:
      // Holds back signal deliveries too; a later pause already set stays.
      co_await limits.pause(limits.clock().now() + std::chrono::seconds(wait));
      co_return SyncError::rate_limited(wait);
    default:
      // This covers every other status that call passes here, including 3xx, with the body cut to
      // 300 characters.
      co_return SyncError::other("http " + std::to_string(status) + " " +
                                 first_chars(text, kShownChars));
  }
}

runtime::Task<SyncResult<std::uint64_t>> put_chats(
    net::Client client, signal::Device device, std::vector<ReportedChat> chats,
    signal::Limits& limits) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : chats) list.push_back(c.to_json());
  // Built outside the co_await: GCC 12 miscompiles string literals inside
  // initializer lists there ("array used as initializer").
  std::optional<nlohmann::json> body = nlohmann::json::object();
  (*body)["chats"] = std::move(list);
  auto res =
      co_await call(std::move(client), device, limits, std::string("PUT"),
                    std::string("/device/chats"), std::move(body));
  if (!res) co_return tl::unexpected(res.error());
  nlohmann::json j = signal::parse_body(res->text);
  if (j.is_object()) {
    auto it = j.find("accepted");
    // Only a non-negative integer is taken. -1, 1.5 or "3" fall through to the number sent.
    if (it != j.end() && it->is_number_integer() &&
        (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      co_return it->get<std::uint64_t>();
    }
  }
  co_return static_cast<std::uint64_t>(chats.size());
}

runtime::Task<SyncResult<std::vector<std::int64_t>>> get_selected(
    net::Client client, signal::Device device, signal::Limits& limits) {
  auto res =
      co_await call(std::move(client), device, limits, std::string("GET"),
                    std::string("/device/chats/selected"), std::nullopt);
  if (!res) co_return tl::unexpected(res.error());
  nlohmann::json j;
  try {
    // Unlike put_chats, a body that is not JSON is an error here. A JSON body without an array
    // "chatIds" gives an empty list instead.
    j = nlohmann::json::parse(res->text);
  } catch (const nlohmann::json::parse_error& e) {
    co_return tl::unexpected(SyncError::other(e.what()));
  }
  std::vector<std::int64_t> ids;
  if (j.is_object()) {
    auto it = j.find("chatIds");
    if (it != j.end() && it->is_array()) {
      for (const auto& v : *it) {
        // Entries that parse_selected rejects are dropped without an error.
        if (auto id = parse_selected(v)) ids.push_back(*id);
      }
    }
  }
  // Sorting before unique removes every repeat: [-1001, " -1001 ", "+42", 42] gives [-1001, 42].
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  co_return ids;
}

std::optional<std::int64_t> parse_selected(const nlohmann::json& value) {
  // An unsigned value above INT64_MAX, such as 9223372036854775808, is rejected rather than
  // wrapped.
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // The tests show that non-ASCII blanks, such as a no-break space or an ideographic space, are
  // trimmed too.
  std::string_view t = text::trim_white_space(s);
  bool negative = false;
  // Only one sign is taken, so "+-1" leaves "-1", which fails the digit check.
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign so that INT64_MIN stays in range.
  std::string digits = (negative ? "-" : "") + std::string(t);
  std::int64_t out = 0;
  auto [ptr, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // from_chars reports out-of-range input as an error, so "9223372036854775808" is rejected; "-0"
  // parses to 0.
  if (ec != std::errc() || ptr != digits.data() + digits.size())
    return std::nullopt;
  return out;
}

}  // namespace korvanta::chat_sync
