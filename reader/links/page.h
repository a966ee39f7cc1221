#ifndef KORVANTA_READER_LINKS_PAGE_H_
#define KORVANTA_READER_LINKS_PAGE_H_

// Reading a web page a link points to: every hop passes the host guard,
// redirects are followed by hand, and what comes back is reduced to the
// address-like runs of the page's text.

#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "reader/links/guard.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "service/net.h"

namespace korvanta::links {

/// The page client's user agent: a desktop Safari.
inline constexpr const char* kPageUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 "
    "(KHTML, like Gecko) "
    "Version/17.0 Safari/605.1.15";
inline constexpr std::size_t kMaxRedirects = 5;
inline constexpr std::size_t kPageCap = 1'048'576;
inline constexpr std::size_t kMaxRuns = 50;

/// The page client's settings: 4 s per request, 2 s to connect.
net::Settings page_settings();

/// The runs of 32 to 44 Base58 letters in `html` once its tags are blanked,
/// in page order without repeats, at most kMaxRuns, one per line. `html` may
/// hold invalid UTF-8 (read as U+FFFD).
std::string page_runs(std::string_view html);

/// What became of a page fetch.
struct PageRead {
  /// page_runs of the page, or the error text.
  Result<std::string> runs;
  /// When the fetch failed because a host gave no answer at all (the
  /// request timed out, its connection was refused or reset, or the name
  /// lookup timed out): that host, as the client reads it. After redirects
  /// it is the host that did not answer, not the one that redirected.
  std::optional<std::string> silent_host;
};

/// Fetches `url` with `client` behind `guard`: page_runs of its body, or
/// the error text ("host refused", "redirect without location", "too many
/// redirects", "http {status}", "not a page ({type})", the URL parser's or
/// the client's text). The body is scanned on `scan_pool` when one is
/// given: a page of a mebibyte must not hold up the executor that decides
/// other messages' calls.
runtime::Task<PageRead> read_page(
    net::Client client, Guard guard, std::string url,
    std::shared_ptr<boost::asio::thread_pool> scan_pool = nullptr);

/// read_page's runs alone.
runtime::Task<Result<std::string>> fetch_page(
    net::Client client, Guard guard, std::string url,
    std::shared_ptr<boost::asio::thread_pool> scan_pool = nullptr);

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_PAGE_H_
