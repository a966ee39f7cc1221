#ifndef KORVANTA_SERVICE_URL_MASK_H_
#define KORVANTA_SERVICE_URL_MASK_H_

// Addresses as they may be shown: RPC and feed providers put their API keys
// into the query or the path, and a server's user name and password ride in
// the user info, so every text meant for a terminal or a log writes an
// address with those parts masked.

#include <string>
#include <string_view>

namespace korvanta::net {

/// `url` with the secret parts replaced by "***": the whole user info
/// ("https://***@host/"), every path segment that looks like a key (16 or
/// more characters mixing ASCII letters and digits: "/v2/***",
/// "/***/"), every ";" parameter value of a path segment
/// ("/rpc;key=***"), every query value ("?api-key=***&v=***"; a query or
/// ";" part without "=" is masked whole; an empty value stays empty) and
/// the fragment. Scheme, host, port, the other path segments and the key
/// names stay, so the reader can still tell which address it is. Works on
/// any text, also one that no URL parser accepts (a mistyped setting still
/// carries its key): without "//" after a scheme the authority is taken to
/// start at the beginning.
std::string masked_url(std::string_view url);

/// Whether `url` has a part that masked_url masks: an address that holds a
/// secret. The configuration counts such addresses as secrets.
bool carries_secret(std::string_view url);

/// `text` with every occurrence of `url` replaced by masked_url(url), for
/// error texts made by a library that quotes the address it was given.
std::string mask_url_in(std::string text, std::string_view url);

}  // namespace korvanta::net

#endif  // KORVANTA_SERVICE_URL_MASK_H_
