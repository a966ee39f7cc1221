#include "reader/links/site.h"

#include <idn2.h>
#include <libpsl.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <optional>

#include "detect/text.h"
#include "reader/links/guard.h"

namespace korvanta::links {

namespace {

namespace ip = boost::asio::ip;

// The list the distribution ships when it is newer than the one built into
// libpsl, else the built-in one; read once and never freed, as link tasks
// may still ask while the process ends.
const psl_ctx_t* suffix_list() {
  static const psl_ctx_t* const list = []() -> const psl_ctx_t* {
    if (const psl_ctx_t* latest = psl_latest(nullptr)) return latest;
    return psl_builtin();
  }();
  return list;
}

std::string v4_site(const ip::address_v4& v4) {
  ip::address_v4::bytes_type b = v4.to_bytes();
  b[3] = 0;
  return ip::address_v4(b).to_string() + "/24";
}

std::optional<std::string> address_site(std::string_view host) {
  // A zone ("fe80::1%eth0") names a link, not another address.
  host = host.substr(0, host.find('%'));
  boost::system::error_code ec;
  const ip::address a = ip::make_address(host, ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return v4_site(a.to_v4());
  const ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) {
    return v4_site(ip::make_address_v4(ip::v4_mapped, v6));
  }
  ip::address_v6::bytes_type b = v6.to_bytes();
  std::fill(b.begin() + 6, b.end(), 0);
  return ip::address_v6(b).to_string() + "/48";
}

// The name in lower case and in its ASCII form: an international name is
// mapped as its lookup would be (UTS #46, which also folds its case), so
// that both ways of writing it are one site.
std::string ascii_name(std::string_view name) {
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80;
  });
  if (ascii) return text::ascii_lower(name);
  const std::string in(name);
  char* out = nullptr;
  std::string mapped;
  if (idn2_to_ascii_8z(in.c_str(), &out, IDN2_NONTRANSITIONAL) == IDN2_OK &&
      out != nullptr) {
    mapped = out;
  } else {
    mapped = text::ascii_lower(name);
  }
  idn2_free(out);
  return mapped;
}

// The shortest ending of `name` that is not a public suffix under the ICANN
// rules, or `name` itself when it is one (or has no such ending).
std::string registrable(const std::string& name) {
  const psl_ctx_t* list = suffix_list();
  if (list == nullptr) return name;
  // Longest suffix first: the first public suffix met is the longest, and
  // the registrable domain is it and the label before it.
  std::size_t previous = std::string::npos;
  std::size_t at = 0;
  for (;;) {
    if (psl_is_public_suffix2(list, name.c_str() + at, PSL_TYPE_ICANN)) {
      return previous == std::string::npos ? name : name.substr(previous);
    }
    const std::size_t dot = name.find('.', at);
    if (dot == std::string::npos) return name;
    previous = at;
    at = dot + 1;
  }
}

}  // namespace

std::string site_of_host(std::string_view host) {
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  // The root's trailing dot names the same host ("1.2.3.4." too).
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return "";
  if (std::optional<std::string> block = address_site(host)) return *block;
  std::string name = ascii_name(host);
  while (name.ends_with('.')) name.pop_back();
  if (name.empty()) return "";
  return registrable(name);
}

std::string site_of(const Link& link) {
  if (!link.is_web()) return std::string(kTelegramSite);
  const std::optional<std::string> host = fetch_host(link.text);
  if (!host) return "";
  return site_of_host(*host);
}

}  // namespace korvanta::links
