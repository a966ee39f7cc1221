/*
 * Turns a link into groups of texts to scan. Telegram links go through TDLib requests and web
 * links through read_page. follow_link picks the path by the link's kind; invite and public-name
 * links both end in latest_posts on the chat id TDLib returns, so they share one age and text
 * filter. follow keeps only the result, while link_task keeps the silent host too, builds a
 * Fetched and sends it after giving its permit back.
 */
#include "reader/links/follow.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "reader/links/page.h"
#include "reader/tg/texts.h"

namespace korvanta::links {

namespace {

// TDLib's error text becomes the failure as it is; the tests expect "USERNAME_NOT_OCCUPIED" for an
// unknown name.
tl::unexpected<Error> error_of(const tg::TdResult& answer) {
  return fail(answer.error().message);
}

}  // namespace

runtime::Task<Followed> latest_posts(std::shared_ptr<tg::Td> td,
                                     std::int64_t chat, std::int64_t now_s) {
  // from_message_id 0 starts at the newest message, and limit 5 caps how many posts are looked at,
  // so an older post inside the age window may never be read.
  tg::Object req = {{"@type", "getChatHistory"},
                    {"chat_id", chat},
                    {"from_message_id", 0},
                    {"offset", 0},
                    {"limit", 5},
                    {"only_local", false}};
  tg::TdResult answer = co_await td->call(std::move(req));
  if (!answer) co_return error_of(answer);
  Posts posts;
  const nlohmann::json messages =
      answer->value("messages", nlohmann::json::array());
  // A messages field that is not an array gives no posts rather than an error.
  if (!messages.is_array()) co_return posts;
  for (const nlohmann::json& m : messages) {
    if (!m.is_object() || m.empty()) continue;
    // Age is now_s minus the post's date, and only an age above the limit is dropped: with now_s
    // 1'700'000'000, a date 1800 s earlier is kept and one 1860 s earlier is skipped.
    if (now_s - tg::int_field(m, "date") > kMaxPostAgeSecs) continue;
    std::vector<std::string> texts =
        tg::texts(m.value("content", nlohmann::json()),
                  m.value("reply_markup", nlohmann::json()));
    // A post without text, such as a captionless photo, adds no empty group.
    if (texts.empty()) continue;
    posts.push_back(std::move(texts));
  }
  co_return posts;
}

runtime::Task<FollowOutcome> follow_link(
    Link link, net::Client page, Guard guard, std::shared_ptr<tg::Td> td,
    bool join_invite_links, std::int64_t now_s,
    std::shared_ptr<boost::asio::thread_pool> scan_pool) {
  switch (link.kind) {
    case Link::Kind::Invite: {
      // Checked before any request, so with joining off TDLib is never asked anything.
      if (!join_invite_links) {
        co_return FollowOutcome{fail("invite link: joining is off"), {}};
      }
      tg::Object req = {{"@type", "joinChatByInviteLink"},
                        {"invite_link", link.text}};
      tg::TdResult chat = co_await td->call(std::move(req));
      if (!chat) co_return FollowOutcome{error_of(chat), {}};
      // Awaited on its own: GCC 12 miscompiles a co_await inside an
      // aggregate's braces.
      Followed posts =
          co_await latest_posts(td, tg::int_field(*chat, "id"), now_s);
      co_return FollowOutcome{std::move(posts), {}};
    }
    case Link::Kind::Public: {
      tg::Object req = {{"@type", "searchPublicChat"}, {"username", link.text}};
      tg::TdResult chat = co_await td->call(std::move(req));
      if (!chat) co_return FollowOutcome{error_of(chat), {}};
      const nlohmann::json type = chat->value("type", nlohmann::json::object());
      const std::string_view type_name = tg::type_of(type);
      // Private and secret chats belong to a person; supergroups and other chat types go on to
      // read their history.
      if (type_name == "chatTypePrivate" || type_name == "chatTypeSecret") {
        co_return FollowOutcome{fail("a person, not a chat"), {}};
      }
      // Awaited on its own: GCC 12 miscompiles a co_await inside an
      // aggregate's braces.
      Followed posts =
          co_await latest_posts(td, tg::int_field(*chat, "id"), now_s);
      co_return FollowOutcome{std::move(posts), {}};
    }
    case Link::Kind::Message: {
      tg::Object req = {{"@type", "getMessageLinkInfo"}, {"url", link.text}};
      tg::TdResult info = co_await td->call(std::move(req));
      if (!info) co_return FollowOutcome{error_of(info), {}};
      const nlohmann::json message = info->value("message", nlohmann::json());
      if (!message.is_object()) {
        co_return FollowOutcome{fail("message not found"), {}};
      }
      // A linked post is read whatever its age: unlike latest_posts, there is no kMaxPostAgeSecs
      // check here.
      co_return FollowOutcome{
          Posts{tg::texts(message.value("content", nlohmann::json()),
                          message.value("reply_markup", nlohmann::json()))},
          {}};
    }
    case Link::Kind::Web: {
      PageRead read = co_await read_page(std::move(page), std::move(guard),
                                         link.text, std::move(scan_pool));
      // Only a failed read passes silent_host on; a successful page always leaves it empty.
      if (!read.runs) {
        co_return FollowOutcome{fail(std::move(read.runs.error())),
                                std::move(read.silent_host)};
      }
      // The page's runs become a single text in a single group.
      co_return FollowOutcome{Posts{{std::move(*read.runs)}}, {}};
    }
  }
  // Reached only for a kind value outside the four cases.
  co_return FollowOutcome{fail("unknown link"), {}};
}

runtime::Task<Followed> follow(
    Link link, net::Client page, Guard guard, std::shared_ptr<tg::Td> td,
    bool join_invite_links, std::int64_t now_s,
    std::shared_ptr<boost::asio::thread_pool> scan_pool) {
  FollowOutcome outcome = co_await follow_link(
      std::move(link), std::move(page), std::move(guard), std::move(td),
      join_invite_links, now_s, std::move(scan_pool));
  co_return std::move(outcome.result);
}

runtime::Task<void> link_task(TaskParts parts, Link link, LinkOrigin origin,
                              runtime::Permit permit) {
  // At most as many links are followed at once as there are permits; a
  // closed semaphore lets the task go on without one.
  if (!permit && parts.permits) {
    auto [ec, got] = co_await parts.permits->acquire(
        boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!ec) permit = std::move(got);
  }
  // Read after the permit wait, so the age window is measured from when the follow actually
  // starts, not from when the task was made.
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  // link is copied here because it is moved into the Fetched below; parts keeps its members, since
  // they are copied as well.
  FollowOutcome outcome =
      co_await follow_link(link, parts.page, parts.guard, parts.td,
                           parts.join_invite_links, now_s, parts.scan_pool);
  Fetched f;
  // A success keeps the groups of texts; a failure is reduced to its message string, so the
  // receiver tells them apart by the variant's alternative.
  if (outcome.result) {
    f.result = std::move(*outcome.result);
  } else {
    f.result = outcome.result.error().message();
  }
  f.link = std::move(link);
  f.chat = origin.chat;
  f.msg_id = origin.msg_id;
  f.t = origin.t;
  f.date = origin.date;
  f.site = std::move(origin.site);
  f.silent_host = std::move(outcome.silent_host);
  // The receiver may start the next link as soon as it has the record.
  permit.release();
  // try_send's outcome is not checked: when the receiving loop is gone, the record is dropped.
  parts.out.try_send(std::move(f));
}

}  // namespace korvanta::links
