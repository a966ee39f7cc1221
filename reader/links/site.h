#ifndef KORVANTA_READER_LINKS_SITE_H_
#define KORVANTA_READER_LINKS_SITE_H_

// The site of a link: what the link follower shares its permits by, besides
// the members who post. A page that never answers costs a permit for the
// whole page time-out whoever posts its link, and what an attacker cannot
// make anew every second is the place the links lead to: a domain costs
// money, an address block too. So a site is what costs money to make:
// - a host name counts by its registrable domain under the ICANN section of
//   the Public Suffix List (the list the distribution ships, through
//   libpsl): `a.evil.example` and `b.evil.example` are one site, and so are
//   a hosting service's free project names (`x.github.io`, `y.github.io`),
//   which the list's private section would make sites of their own, free to
//   make by the thousand. A name that is itself a public suffix is its own
//   site;
// - an IPv4 address counts by its /24 and an IPv6 address by its /48:
//   addresses come in blocks, and a block costs what one address does;
// - Telegram links of every kind (posts, public chats, invites) are one
//   class of their own: TDLib answers them, not a page.
// Pure: no lookup, no request; the list is read once, on first use.

#include <string>
#include <string_view>

#include "reader/links/link.h"

namespace korvanta::links {

/// The site of every Telegram link. No host name or address block is
/// written this way, so it never meets a web site.
inline constexpr std::string_view kTelegramSite = "(telegram)";

/// The site of a host as a URL names it (letters in any case, an IPv6
/// literal with or without its brackets, a name with or without the root's
/// trailing dot, international names as UTF-8 or as their ASCII form):
/// - an IPv4 address (or an IPv4-mapped IPv6 address): "a.b.c.0/24";
/// - an IPv6 address: its first 48 bits, as "2001:db8:1::/48";
/// - a host name: its registrable domain under the ICANN rules, in lower
///   case and in its ASCII (punycode) form; a name that is a public suffix
///   by itself, or that has no registrable domain, is its own site;
/// - an empty host: "".
std::string site_of_host(std::string_view host);

/// The site of a link: a web link's by the host the page client connects to
/// (its own reading of the URL, so that another way of writing the same
/// address is the same site); kTelegramSite for a Telegram link. A URL
/// whose host cannot be read is the site "" (the guard refuses it before
/// any request).
std::string site_of(const Link& link);

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_SITE_H_
