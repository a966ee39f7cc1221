#include "reader/links/links.h"

#include <algorithm>
#include <boost/url.hpp>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "detect/text.h"
#include "reader/links/guard.h"
#include "runtime/error.h"

namespace korvanta::links {

namespace {

// A signed 64-bit decimal: an optional sign, then digits only.
bool is_number(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return false;
  }
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

bool is_public_name(std::string_view name) {
  static constexpr std::array<std::string_view, 9> kServiceWords = {
      "addemoji", "addtheme", "addstickers", "setlanguage", "share",
      "proxy",    "socks",    "boost",       "addlist"};
  const std::string lower = text::ascii_lower(name);
  if (lower.ends_with("bot")) return false;
  if (std::find(kServiceWords.begin(), kServiceWords.end(), lower) !=
      kServiceWords.end()) {
    return false;
  }
  if (name.size() < 4 || name.size() > 32) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c >= '0' && c <= '9') || c == '_';
  });
}

std::optional<Link> public_link(std::string_view name) {
  if (!is_public_name(name)) return std::nullopt;
  return Link{Link::Kind::Public, std::string(name)};
}

std::string tme(std::string_view rest) {
  return "https://" + std::string(kShortHost) + "/" + std::string(rest);
}

// The name a host is compared by: lower case, without the root's trailing
// dot ("x.com." is the same host as "x.com" to every resolver) and without
// leading "www." labels.
std::string site_of(std::string_view host) {
  std::string out = text::ascii_lower(host);
  while (out.ends_with('.')) out.pop_back();
  while (out.starts_with("www.")) out.erase(0, 4);
  return out;
}

bool skipped(std::string_view host) {
  for (std::string_view entry : kSkipHosts) {
    if (host == entry) return true;
    if (host.size() > entry.size() && host.ends_with(entry) &&
        host[host.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

namespace {

regex::Pattern compile(std::string_view pattern) {
  Result<regex::Pattern> compiled =
      regex::Pattern::compile(pattern, regex::Case::Sensitive);
  if (!compiled) {
    error_line("links: " + compiled.error().message());
    std::abort();
  }
  return std::move(*compiled);
}

}  // namespace

Pattern::Pattern(std::string_view pattern) : re_(compile(pattern)) {}

const Pattern& url_re() {
  static const Pattern re(
      "(?i)https?://[^\\s<>\"'`]+"
      "|\\b(?:www\\.)?(?:t\\.me|telegram\\.me)/[^\\s<>\"'`]+");
  return re;
}

const Pattern& tag_re() {
  static const Pattern re("(?s)<[^>]*>");
  return re;
}

const Pattern& candidates() {
  static const Pattern re("[1-9A-HJ-NP-Za-km-z]+");
  return re;
}

const std::array<std::string_view, 26> kSkipHosts = {
    "x.com",
    "twitter.com",  // social network, current and former host
    "youtube.com",
    "youtu.be",       // video site and its short links
    "instagram.com",  // photo sharing
    "tiktok.com",     // short videos
    "facebook.com",   // social network
    "discord.gg",
    "discord.com",      // chat service: invites and main host
    "reddit.com",       // forum
    "dexscreener.com",  // DEX charts
    kTokenExplorer,     // token explorer
    kBlockExplorer,     // block explorer
    kLaunchpad,         // token launchpad
    kTradingTerminal,   // trading terminals
    "photon-sol.tinyastro.io",
    "bullx.io",
    "axiom.trade",
    kSwapAggregator,  // swap aggregator
    "raydium.io",     // DEX
    "solana.fm",      // second block explorer
    "dextools.io",    // DEX chart terminal
    "coingecko.com",
    "coinmarketcap.com",  // coin-price trackers
    "rugcheck.xyz",       // token risk checker
    "bubblemaps.io",      // holder maps
};

std::optional<Link> telegram_link(std::string_view path) {
  std::vector<std::string_view> seg;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > i) seg.push_back(path.substr(i, slash - i));
    i = slash + 1;
  }
  const std::size_t n = seg.size();
  if (n == 0) return std::nullopt;
  if (seg[0] == "joinchat" && n >= 2) {
    return Link{Link::Kind::Invite, tme("joinchat/" + std::string(seg[1]))};
  }
  if (n == 2 && seg[0] == "s") return public_link(seg[1]);
  if (n >= 3 && seg[0] == "s" && is_number(seg[2])) {
    return Link{Link::Kind::Message,
                tme(std::string(seg[1]) + "/" + std::string(seg[2]))};
  }
  if (n >= 3 && seg[0] == "c" && is_number(seg[1]) && is_number(seg[2])) {
    return Link{Link::Kind::Message,
                tme("c/" + std::string(seg[1]) + "/" + std::string(seg[2]))};
  }
  if (n >= 2) {
    if (!is_number(seg[1])) return std::nullopt;
    return Link{Link::Kind::Message,
                tme(std::string(seg[0]) + "/" + std::string(seg[1]))};
  }
  if (seg[0].starts_with('+')) return Link{Link::Kind::Invite, tme(seg[0])};
  return public_link(seg[0]);
}

std::optional<Link> link_of(std::string_view match) {
  while (!match.empty() && std::string_view(").,]!;?:").find(match.back()) !=
                               std::string_view::npos) {
    match.remove_suffix(1);
  }
  std::string candidate(match);
  if (!text::ascii_lower(match).starts_with("http"))
    candidate = "https://" + candidate;
  auto parsed = boost::urls::parse_uri(candidate);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
  // Decoded, so that "pump%2Efun" is the host it names.
  const std::string host = site_of(url.host());
  if (host == kShortHost || host == kLongHost)
    return telegram_link(url.encoded_path());
  if (skipped(host)) return std::nullopt;
  if (url.encoded_path().empty()) url.set_encoded_path("/");
  url.normalize();
  // Normalising can move text from one part into another (a dot segment can
  // swallow the end of the authority and leave a new host), so the host
  // checked again is the one the page client will connect to for the text
  // that is kept.
  const std::optional<std::string> fetched_host = fetch_host(url.buffer());
  if (!fetched_host) return std::nullopt;
  const std::string fetched = site_of(*fetched_host);
  if (fetched == kShortHost || fetched == kLongHost || skipped(fetched))
    return std::nullopt;
  return Link{Link::Kind::Web, std::string(url.buffer())};
}

std::vector<Link> collect(const std::vector<std::string>& texts) {
  std::vector<Link> out;
  for (const std::string& text : texts) {
    url_re().for_each(text, [&](std::string_view m) {
      std::optional<Link> link = link_of(m);
      if (link && std::find(out.begin(), out.end(), *link) == out.end()) {
        out.push_back(std::move(*link));
      }
      return out.size() < kMaxLinksPerUnit;
    });
    if (out.size() >= kMaxLinksPerUnit) break;
  }
  return out;
}

void prune(Memory& memory, std::uint64_t now_ms) {
  std::erase_if(memory, [&](const auto& entry) {
    const std::uint64_t age = entry.second > now_ms ? 0 : now_ms - entry.second;
    return age >= kRepeatMs;
  });
}

std::vector<Link> admit(Memory& memory, std::int64_t chat,
                        const std::vector<Link>& found, std::uint64_t now_ms) {
  std::vector<Link> start;
  for (const Link& link : found) {
    auto [it, inserted] = memory.try_emplace({chat, link.text}, now_ms);
    if (!inserted) {
      it->second = now_ms;
      continue;
    }
    start.push_back(link);
  }
  return start;
}

}  // namespace korvanta::links
