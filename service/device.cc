/*
 * Keeps the device record that ties this computer to the service. It writes and reads that record
 * as JSON, pairs by redeeming a 12-character code, and unpairs. pair normalises the code, refuses
 * when a record already loads, and POSTs the code. It then keeps the returned key in the key store
 * when the store accepts it, or else in the owner-only file. load_device takes a key found in the
 * file first, and otherwise reads it from the key store, counting those reads. unpair deletes the
 * key store item and then the file.
 */
#include "service/device.h"

#include <fcntl.h>
#include <unistd.h>

#include <boost/beast/http/status.hpp>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>
#include <vector>

#include "detect/text.h"
#include "runtime/error.h"
#include "runtime/files.h"
#include "runtime/read_file.h"
#include "service/answers.h"
#include "service/key_store.h"
#include "service/product.h"

namespace korvanta::signal {

// A process-wide count of key-store password reads, raised once per read in load_device.
std::atomic<std::uint64_t> KEYCHAIN_READS{0};

namespace {

constexpr char kFileName[] = "device.json";

std::string json_string(const std::string& s) {
  // The replace handler turns invalid UTF-8 into replacement characters instead of throwing. With
  // ensure_ascii off, other non-ASCII text is written as is.
  return nlohmann::json(s).dump(-1, ' ', false,
                                nlohmann::json::error_handler_t::replace);
}

// The device record is a few hundred bytes: anything over the small-file
// cap is not one.
std::optional<std::string> read_file(const std::filesystem::path& path) {
  // Any failed read becomes nullopt, which callers treat as having no record.
  auto text = runtime::read_capped(path, runtime::kSmallFileCap);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// "404 Not Found"; the number alone for a status without a standard phrase.
std::string status_text(unsigned status) {
  namespace http = boost::beast::http;
  std::string out = std::to_string(status);
  // A known code gets its phrase, as in "404 Not Found"; an unknown one such as 599 stays "599".
  auto s = http::int_to_status(status);
  if (s != http::status::unknown) {
    out += ' ';
    out += std::string(http::obsolete_reason(s));
  }
  return out;
}

// Only ASCII letters and digits are kept, in upper case: "abcd-efgh-ijkl" becomes "ABCDEFGHIJKL",
// which is 12 characters.
std::string normalise_code(std::string_view code) {
  std::string out;
  for (unsigned char c : code) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        (c >= '0' && c <= '9')) {
      out += static_cast<char>(std::toupper(c));
    }
  }
  return out;
}

std::string strip_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string device_json(const Device& d) {
  std::string out = "{\n";
  out += "  \"deviceId\": " + json_string(d.device_id) + ",\n";
  out += "  \"apiUrl\": " + json_string(d.api_url);
  // deviceKey is written only when it is set, so a record whose key is in the key store leaves it
  // out.
  if (d.device_key) out += ",\n  \"deviceKey\": " + json_string(*d.device_key);
  out += "\n}";
  return out;
}

std::optional<Device> parse_device(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("deviceId");
  auto url = j.find("apiUrl");
  if (id == j.end() || !id->is_string() || url == j.end() ||
      !url->is_string()) {
    return std::nullopt;
  }
  Device d{id->get<std::string>(), url->get<std::string>(), std::nullopt};
  // A null deviceKey reads the same as a missing one; any other type that is not a string rejects
  // the whole record.
  if (auto key = j.find("deviceKey"); key != j.end() && !key->is_null()) {
    if (!key->is_string()) return std::nullopt;
    d.device_key = key->get<std::string>();
  }
  return d;
}

Result<void> write_private(const std::filesystem::path& path,
                           std::string_view bytes) {
  // Mode 0600 gives read and write to the owner only.
  return files::replace_file(path, bytes, 0600);
}

std::optional<Device> load_device(const std::filesystem::path& dir) {
  auto text = read_file(dir / kFileName);
  if (!text) return std::nullopt;
  (void)files::warn_if_readable_by_others(dir / kFileName);
  auto device = parse_device(*text);
  if (!device) return std::nullopt;
  // A key in the file wins; the key store is consulted only when the file lacks one.
  if (device->device_key) return device;

  auto item = keychain(device->device_id);
  if (!item) return std::nullopt;
  // n is this run's count of reads including this one, starting at 1.
  std::uint64_t n = KEYCHAIN_READS.fetch_add(1) + 1;
  auto start = std::chrono::steady_clock::now();
  auto key = item->password();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start)
                .count();
  error_line("keychain: read " + std::to_string(n) + " this run (" +
             std::to_string(ms) + " ms, " +
             (key ? "ok" : "refused or missing") + ")");
  // A key the store refuses or lacks makes the record load as absent, just as if no file existed.
  if (!key) return std::nullopt;
  device->device_key = std::move(*key);
  return device;
}

Result<bool> unpair(const std::filesystem::path& dir) {
  auto path = dir / kFileName;
  auto text = read_file(path);
  // With no readable record, nothing is removed and the result is false.
  if (!text) return false;
  if (auto device = parse_device(*text)) {
    // The handle only tells whether the key store is in use.
    if (keychain(device->device_id)) delete_item_silently(device->device_id);
  }
  std::error_code ec;
  // The file is removed even when its contents did not parse.
  std::filesystem::remove(path, ec);
  if (ec) return fail(ec.message());
  return true;
}

runtime::Task<Result<Paired>> pair(net::Client client,
                                   std::filesystem::path dir,
                                   std::string api_url, std::string code) {
  // Check the code before anything else: no request for a mistyped one.
  std::string normalised = normalise_code(code);
  if (normalised.size() != 12) {
    co_return fail(
        std::string(
            "the pairing code has 12 letters and digits (create one at ") +
        kScraperPage + ")");
  }
  // An existing record blocks pairing. A record whose key cannot be read from the store does not
  // block it, because load_device returns nullopt for it.
  if (load_device(dir)) {
    co_return fail(
        "this computer is already paired: run `korvanta-reader unpair` first");
  }

  // Redeem the code; pairing does not pass through the service rate limit.
  std::string base = strip_trailing_slashes(std::move(api_url));
  net::Request req;
  req.method = "POST";
  req.url = base + "/pairings/redeem";
  req.timeout = std::chrono::seconds(15);
  req.json({{"code", normalised}});
  auto answer = co_await client.send(std::move(req));
  if (!answer) co_return fail(answer.error());

  // The body is parsed before the status check so that a refusal can quote its reason. A non-JSON
  // body reads as null and gives "no reason given".
  nlohmann::json body = parse_body(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    // The reason is the service's own text, and this error is printed on
    // the terminal: it must not move the cursor or start a line of its own.
    co_return fail("pairing refused (" + status_text(answer->status) +
                   "): " + text::escape_controls(error_text(body)));
  }
  if (!body.is_object() || !body.contains("deviceId") ||
      !body["deviceId"].is_string() || !body.contains("deviceKey") ||
      !body["deviceKey"].is_string()) {
    co_return fail(
        "pairing answer has no deviceId / deviceKey: create a new code, the "
        "old one is used up");
  }
  // The stored apiUrl is the base without trailing slashes. The returned device keeps its key even
  // when the record on disk drops it.
  Device device{body["deviceId"].get<std::string>(), base,
                body["deviceKey"].get<std::string>()};

  if (auto made = files::make_private_dirs(dir); !made)
    co_return fail(made.error());

  // The key store when it takes the key; otherwise the owner-only file.
  Device on_disk = device;
  std::string stored_in = kStoredInFile;
  // The key stays in the file when there is no key-store handle or when set_password fails.
  if (auto item = keychain(device.device_id);
      item && item->set_password(*device.device_key)) {
    on_disk.device_key.reset();
    stored_in = kStoredInKeyStore;
  }
  if (auto w = write_private(dir / kFileName, device_json(on_disk)); !w) {
    co_return fail(w.error());
  }
  // stored_in tells the caller where the key was kept.
  co_return Paired{std::move(device), std::move(stored_in)};
}

}  // namespace korvanta::signal
