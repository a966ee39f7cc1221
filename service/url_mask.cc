#include "service/url_mask.h"

#include <algorithm>

namespace korvanta::net {

namespace {

constexpr std::string_view kMask = "***";

// Where the authority begins: after "scheme://" or a leading "//", else at
// the start. "://" counts only before the first "/", "?" or "#", so an
// address inside a query value does not move it.
std::size_t authority_start(std::string_view url) {
  if (url.starts_with("//")) return 2;
  const std::size_t first = url.find_first_of("/?#");
  if (first != std::string_view::npos && first > 0 && url[first - 1] == ':' &&
      url.substr(first).starts_with("//")) {
    return first + 2;
  }
  return 0;
}

void append_masked_query(std::string_view query, std::string& out) {
  for (;;) {
    const std::size_t amp = query.find('&');
    const std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        // A bare part may be the key itself ("?SECRET").
        out += kMask;
      } else {
        out += part.substr(0, eq + 1);
        if (eq + 1 < part.size()) out += kMask;
      }
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
}

// Whether a path segment looks like a key: 16 or more characters (code
// points) with at least one ASCII letter and one ASCII digit. Provider keys
// in a path (".../v2/KEY", ".../TOKEN/") are long random mixes; the names of
// a path ("v2", "solana-mainnet", "all_tokens.json") are words.
bool looks_like_key(std::string_view segment) {
  std::size_t chars = 0;
  bool letter = false, digit = false;
  for (const char c : segment) {
    // UTF-8 continuation bytes do not start a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    letter |= (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit |= c >= '0' && c <= '9';
  }
  return chars >= 16 && letter && digit;
}

// The path, each segment as it stands unless it looks like a key, and every
// ";" parameter's value masked as a query value is ("/rpc;key=***"; a
// parameter without "=" is masked whole).
void append_masked_path(std::string_view path, std::string& out) {
  for (;;) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    const std::size_t semi = segment.find(';');
    const std::string_view name = segment.substr(0, semi);
    out += looks_like_key(name) ? kMask : name;
    if (semi != std::string_view::npos) {
      std::string_view params = segment.substr(semi + 1);
      for (;;) {
        out += ';';
        const std::size_t next = params.find(';');
        const std::string_view param = params.substr(0, next);
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos) {
          if (!param.empty()) out += kMask;
        } else {
          out += param.substr(0, eq + 1);
          if (eq + 1 < param.size()) out += kMask;
        }
        if (next == std::string_view::npos) break;
        params.remove_prefix(next + 1);
      }
    }
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
}

}  // namespace

std::string masked_url(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 8);

  // The fragment never reaches the server, but a pasted address may carry a
  // token there all the same.
  std::string_view fragment;
  bool has_fragment = false;
  if (const std::size_t hash = url.find('#'); hash != std::string_view::npos) {
    fragment = url.substr(hash + 1);
    has_fragment = true;
    url = url.substr(0, hash);
  }
  std::string_view query;
  bool has_query = false;
  if (const std::size_t q = url.find('?'); q != std::string_view::npos) {
    query = url.substr(q + 1);
    has_query = true;
    url = url.substr(0, q);
  }

  const std::size_t from = authority_start(url);
  const std::size_t to = std::min(url.find('/', from), url.size());
  // The last "@" ends the user info: a password may hold "@" itself.
  const std::string_view authority = url.substr(from, to - from);
  const std::size_t at = authority.rfind('@');
  out += url.substr(0, from);
  if (at != std::string_view::npos) {
    out += kMask;
    out += authority.substr(at);
  } else {
    out += authority;
  }
  append_masked_path(url.substr(to), out);

  if (has_query) {
    out += '?';
    append_masked_query(query, out);
  }
  if (has_fragment) {
    out += '#';
    if (!fragment.empty()) out += kMask;
  }
  return out;
}

bool carries_secret(std::string_view url) { return masked_url(url) != url; }

std::string mask_url_in(std::string text, std::string_view url) {
  if (url.empty()) return text;
  const std::string masked = masked_url(url);
  if (masked == url) return text;
  for (std::size_t at = text.find(url); at != std::string::npos;
       at = text.find(url, at + masked.size())) {
    text.replace(at, url.size(), masked);
  }
  return text;
}

}  // namespace korvanta::net
