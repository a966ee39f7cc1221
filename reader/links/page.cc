/*
 * Fetches the page a link points to and reduces its body to address-like runs. read_page loops
 * once per hop: the guard checks the current URL and its pinned addresses are the only ones the
 * request may connect to. A 3xx answer is resolved against the current URL and the loop goes round
 * again; any other non-2xx status, or a non-page type, ends with an error text. The body goes
 * through page_runs, on scan_pool when one is given, and fetch_page keeps only that result.
 * silent_host is set only through the failed lambda, for the hop that gave no answer.
 */
#include "reader/links/page.h"

#include <algorithm>
#include <boost/url.hpp>
#include <optional>
#include <vector>

#include "detect/text.h"
#include "reader/links/links.h"
#include "runtime/pool.h"

namespace korvanta::links {

namespace {

// True when every byte is printable ASCII (0x20 to 0x7E); an empty string passes.
bool visible_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c >= 0x20 && c <= 0x7E; });
}

}  // namespace

net::Settings page_settings() {
  net::Settings s;
  s.timeout = std::chrono::seconds(4);
  s.connect_timeout = std::chrono::seconds(2);
  s.user_agent = kPageUserAgent;
  return s;
}

std::string page_runs(std::string_view html) {
  // Invalid bytes become U+FFFD, so the patterns may run on the text.
  const std::string valid = text::repair_utf8(html);
  std::string plain;
  plain.reserve(valid.size());
  std::size_t at = 0;
  // Each tag match becomes one space, so text on either side of a tag never joins into one run:
  // "<b>x</b>" becomes " x ". Offsets come from the match pointer, so matches must point into
  // valid.
  tag_re().for_each(valid, [&](std::string_view m) {
    const std::size_t start = static_cast<std::size_t>(m.data() - valid.data());
    plain.append(valid, at, start - at);
    plain += ' ';
    at = start + m.size();
    return true;
  });
  plain.append(valid, at, std::string::npos);

  std::vector<std::string_view> runs;
  // Only matches 32 to 44 long count, and repeats are compared by content, so the first position
  // wins. Returning false stops the scan once kMaxRuns distinct runs are kept. The views point
  // into plain, which outlives out.
  candidates().for_each(plain, [&](std::string_view m) {
    if (m.size() >= 32 && m.size() <= 44 &&
        std::find(runs.begin(), runs.end(), m) == runs.end()) {
      runs.push_back(m);
    }
    return runs.size() < kMaxRuns;
  });
  // No runs gives an empty string, which is still a success.
  std::string out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    if (i > 0) out += '\n';
    out += runs[i];
  }
  return out;
}

runtime::Task<PageRead> read_page(
    net::Client client, Guard guard, std::string url,
    std::shared_ptr<boost::asio::thread_pool> scan_pool) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return PageRead{fail(parsed.error().message()), {}};
  boost::urls::url current(*parsed);
  // A failure of the current hop, with its host when nobody answered there.
  const auto failed = [&current](const Error& error) {
    PageRead read{fail(net::chain_text(error)), {}};
    if (net::no_answer(error)) read.silent_host = fetch_host(current.buffer());
    return read;
  };
  std::size_t redirects = 0;
  for (;;) {
    // Every hop passes the guard; its checked addresses are the only ones
    // the request may connect to.
    Result<std::vector<std::string>> pins = co_await check(guard, current);
    if (!pins) co_return failed(pins.error());
    net::Request req;
    req.url = std::string(current.buffer());
    req.resolve = std::move(*pins);
    req.no_proxy = true;  // a proxy would connect where the guard never looked
    req.body_cap = kPageCap;
    Result<net::Response> res = co_await client.send(std::move(req));
    if (!res) co_return failed(res.error());

    // The Location check comes before the count, so a 3xx without Location is reported as such
    // even past the limit.
    if (res->status >= 300 && res->status <= 399) {
      ++redirects;
      const std::string* location = net::find_header(res->headers, "location");
      if (location == nullptr || !visible_ascii(*location)) {
        co_return PageRead{fail("redirect without location"), {}};
      }
      // redirects is counted before this check, so with kMaxRedirects 5 five redirects are
      // followed and the sixth 3xx fails.
      if (redirects > kMaxRedirects) {
        co_return PageRead{fail("too many redirects"), {}};
      }
      auto ref = boost::urls::parse_uri_reference(*location);
      if (!ref) co_return PageRead{fail(ref.error().message()), {}};
      boost::urls::url next;
      // Relative locations resolve against the current hop, so "r4" from /r5 gives /r4. The new
      // URL passes the guard again at the top of the loop.
      if (auto r = boost::urls::resolve(current, *ref, next); !r) {
        co_return PageRead{fail(r.error().message()), {}};
      }
      current = std::move(next);
      continue;
    }
    if (res->status < 200 || res->status > 299) {
      co_return PageRead{fail("http " + std::to_string(res->status)), {}};
    }
    // A missing, empty or non-printable type lets the body through. Otherwise the lowercased type
    // must contain text, json or xml, so "Application/Octet-Stream" fails with its lowercase form.
    if (const std::string* type =
            net::find_header(res->headers, "content-type");
        type != nullptr && !type->empty() && visible_ascii(*type)) {
      std::string lower = *type;
      for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (lower.find("text") == std::string::npos &&
          lower.find("json") == std::string::npos &&
          lower.find("xml") == std::string::npos) {
        co_return PageRead{fail("not a page (" + lower + ")"), {}};
      }
    }
    // Without a pool the scan runs inline, on the coroutine's executor.
    if (!scan_pool) co_return PageRead{page_runs(res->body), {}};
    // A named job: GCC 12 mishandles a capturing lambda temporary inside a
    // co_await expression.
    auto scan = [body = std::move(res->body)] { return page_runs(body); };
    std::optional<std::string> runs =
        co_await runtime::on_pool<std::string>(*scan_pool, std::move(scan));
    if (!runs) co_return PageRead{fail("page scan did not run"), {}};
    co_return PageRead{std::move(*runs), {}};
  }
}

runtime::Task<Result<std::string>> fetch_page(
    net::Client client, Guard guard, std::string url,
    std::shared_ptr<boost::asio::thread_pool> scan_pool) {
  PageRead read = co_await read_page(std::move(client), std::move(guard),
                                     std::move(url), std::move(scan_pool));
  // silent_host is dropped here.
  co_return std::move(read.runs);
}

}  // namespace korvanta::links
