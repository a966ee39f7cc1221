#ifndef KORVANTA_READER_LOOP_REFRESH_H_
#define KORVANTA_READER_LOOP_REFRESH_H_

// Token-index work handed off by the reading loop: the periodic refresh of
// the whole token list from the token server, and the rebuild of the index
// once enough launch tokens piled up in its tail.

#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "detect/tokens.h"
#include "reader/loop/records.h"
#include "runtime/channel.h"
#include "runtime/oneshot.h"
#include "runtime/read_file.h"
#include "runtime/runtime.h"
#include "service/net.h"

namespace korvanta::loop {

/// `server` without its trailing "/"s, then "/all_tokens.json".
std::string token_list_url(std::string_view server);

/// The refresh interval: max(refresh_secs, 5) seconds.
std::chrono::seconds refresh_interval(std::uint64_t refresh_secs);

/// A duration as "84.2ms", "1.5s", "950µs" or "12ns": the largest unit that
/// is at most the value, with every significant fractional digit.
std::string duration_text(std::chrono::nanoseconds d);

/// Parses a token list and indexes it (the blocking part of a refresh).
/// Error when the index cannot be built.
Result<index::Index> build_index_from_text(std::string_view text);

/// Runs for ever: fetches the token list with the bearer `key`, builds its
/// index on `pool` and sends it as IndexMsg::Refreshed, then sleeps the
/// interval. Status lines go to standard error; an empty list is dropped
/// without a word. An answer of more than `cap` bytes (the token-list file's
/// cap) is a failed refresh, said so on standard error, and costs no more
/// memory than the cap, even when the server never ends it.
runtime::Task<void> refresher(std::string server_url, std::string key,
                              net::Client client,
                              boost::asio::thread_pool& pool,
                              runtime::Sender<IndexMsg> out,
                              std::chrono::seconds interval,
                              std::size_t cap = runtime::kTokenListCap);

/// The rebuild job (runs on the blocking pool): indexes `tokens` and sends
/// IndexMsg::Rebuilt with their number. A failed build sends nothing.
void rebuild(std::vector<tokens::Token> tokens, runtime::Sender<IndexMsg> out);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_REFRESH_H_
