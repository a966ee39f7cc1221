#ifndef KORVANTA_READER_LINKS_FOLLOW_H_
#define KORVANTA_READER_LINKS_FOLLOW_H_

// The link follower: what a link leads to, as texts to scan. Telegram links
// go through TDLib, web links through the page client; and the link task
// that runs one follow for the reading loop.

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "reader/links/guard.h"
#include "reader/links/link.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/error.h"
#include "runtime/runtime.h"
#include "runtime/semaphore.h"
#include "service/net.h"

namespace korvanta::links {

/// Posts older than this (seconds before now) are not read from a chat.
inline constexpr std::int64_t kMaxPostAgeSecs = 1800;

/// Groups of texts (one per post or page), or why the link gave none.
using Followed = Result<Posts>;

/// The texts of the chat's recent posts (its latest five, those at most
/// kMaxPostAgeSecs older than `now_s` and holding any text), newest first.
runtime::Task<Followed> latest_posts(std::shared_ptr<tg::Td> td,
                                     std::int64_t chat, std::int64_t now_s);

/// What following a link came to.
struct FollowOutcome {
  Followed result;
  /// For a web link whose page failed because a host did not answer, that
  /// host (PageRead::silent_host); none otherwise.
  std::optional<std::string> silent_host;
};

/// Follows `link`. An invite is joined only when `join_invite_links` is on
/// (otherwise no request at all: "invite link: joining is off"); a person's
/// public name fails with "a person, not a chat"; a message link without a
/// message with "message not found"; a web page gives one group of one text,
/// its address-like runs (see read_page, which scans it on `scan_pool`).
runtime::Task<FollowOutcome> follow_link(
    Link link, net::Client page, Guard guard, std::shared_ptr<tg::Td> td,
    bool join_invite_links, std::int64_t now_s,
    std::shared_ptr<boost::asio::thread_pool> scan_pool = nullptr);

/// follow_link's result alone.
runtime::Task<Followed> follow(
    Link link, net::Client page, Guard guard, std::shared_ptr<tg::Td> td,
    bool join_invite_links, std::int64_t now_s,
    std::shared_ptr<boost::asio::thread_pool> scan_pool = nullptr);

/// What a link task needs besides the link and the message it came from.
struct TaskParts {
  runtime::Sender<Fetched> out;
  net::Client page;
  std::shared_ptr<runtime::Semaphore> permits;
  std::shared_ptr<tg::Td> td;
  bool join_invite_links = false;
  Guard guard;
  /// Where a fetched page's text is scanned (see fetch_page); none scans on
  /// the task's own executor.
  std::shared_ptr<boost::asio::thread_pool> scan_pool;
};

/// Where a link came from and what the loop knows of it, handed back in
/// its Fetched.
struct LinkOrigin {
  std::int64_t chat = 0;
  std::int64_t msg_id = 0;
  std::uint64_t t = 0;
  std::int32_t date = 0;
  /// The link's site (site.h).
  std::string site;
};

/// Follows `link` under one of the permits and sends one Fetched with the
/// origin's fields as given (and the host that did not answer, if one did
/// not); dropped when the loop is gone. A task started with a `permit`
/// follows at once under it; one started without waits for a permit of
/// `parts.permits` (none when that is absent or closed). The permit is given
/// back before the Fetched is sent, so whoever receives it finds the permit
/// free again.
runtime::Task<void> link_task(TaskParts parts, Link link, LinkOrigin origin,
                              runtime::Permit permit = {});

}  // namespace korvanta::links

#endif  // KORVANTA_READER_LINKS_FOLLOW_H_
