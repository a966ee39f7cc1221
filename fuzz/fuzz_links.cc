// Feeds arbitrary text through the link step: the links of a text unit, the
// Link each URL match makes (Telegram paths included), the Base58
// candidates and the per-chat link memory. Checks what the step promises: at
// most three distinct links, web links are absolute http(s) URLs whose host is
// neither Telegram's nor one that is never fetched, both as a URL parser reads
// the link's final text and as the page client will connect to it.
//
// Input layout: the texts of one unit separated by NUL bytes. Invalid UTF-8
// is replaced first, as texts taken from TDLib's JSON are always valid.

#include <algorithm>
#include <boost/url.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "detect/text.h"
#include "reader/links/guard.h"
#include "reader/links/links.h"

namespace {

using namespace korvanta;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

std::string lossy(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    const text::CodePoint cp = text::decode_utf8(s, i);
    text::append_utf8(out, cp.value);
    i += cp.size;
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool never_fetched(std::string host) {
  while (host.starts_with("www.")) host.erase(0, 4);
  if (host == links::kShortHost || host == links::kLongHost) return true;
  for (std::string_view entry : links::kSkipHosts) {
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

void check_link(const links::Link& link) {
  check(!link.text.empty());
  if (link.kind == links::Link::Kind::Public) {
    check(link.text.find('/') == std::string::npos);
    return;
  }
  const auto url = boost::urls::parse_uri(link.text);
  check(url.has_value());
  if (link.kind != links::Link::Kind::Web) {
    check(link.text.starts_with("https://t.me/"));
    return;
  }
  const std::string scheme = lower(url->scheme());
  check(scheme == "http" || scheme == "https");
  check(!url->encoded_host().empty());
  check(!never_fetched(lower(url->host())));
  const std::optional<std::string> fetched = links::fetch_host(link.text);
  check(fetched.has_value() && !fetched->empty());
  check(!never_fetched(*fetched));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string input =
      lossy(std::string_view(reinterpret_cast<const char*>(data), size));

  std::vector<std::string> texts;
  for (std::size_t p = 0;;) {
    const std::size_t q = input.find('\0', p);
    texts.push_back(input.substr(p, q == std::string::npos ? q : q - p));
    if (q == std::string::npos) break;
    p = q + 1;
  }

  const std::vector<links::Link> found = links::collect(texts);
  check(found.size() <= links::kMaxLinksPerUnit);
  for (std::size_t i = 0; i < found.size(); ++i) {
    check_link(found[i]);
    for (std::size_t j = i + 1; j < found.size(); ++j) {
      check(!(found[i] == found[j]));
    }
  }

  // Every match of the first text, not only the first three links.
  int matches = 0;
  links::url_re().for_each(texts[0], [&](std::string_view m) {
    if (const auto link = links::link_of(m)) check_link(*link);
    return ++matches < 64;
  });

  links::candidates().for_each(texts[0], [&](std::string_view m) {
    check(!m.empty() && text::runs(m).size() == 1);
    return true;
  });
  links::tag_re().for_each(texts[0], [&](std::string_view m) {
    check(m.starts_with('<') && m.ends_with('>'));
    return true;
  });

  // The same links again in the same chat: nothing new to follow until the
  // memory forgot them.
  links::Memory memory;
  const std::uint64_t now = 1'700'000'000'000;
  check(links::admit(memory, -100, found, now).size() == found.size());
  check(links::admit(memory, -100, found, now + 1).empty());
  links::prune(memory, now + 1 + links::kRepeatMs);
  check(memory.empty());
  return 0;
}
