#ifndef KORVANTA_TESTS_E2E_LINKS_RAID_H_
#define KORVANTA_TESTS_E2E_LINKS_RAID_H_

// A chat raided by accounts that post links to pages that never answer,
// while real members post calls behind links: one `korvanta-reader run`
// against the TDLib stand-in and one web-page stand-in that listens on
// several loopback addresses at one port (the page guard's test setting
// lets 127.0.0.0/8 through at that port). Every address block is a site of
// its own, and names from a hosts file of the program's own (when the
// machine allows one) make sites of names.
//
// KORVANTA_E2E_ONE_SITE=1 serves every page at 127.0.0.1, for a build whose
// guard lets only that address through (to measure a build from before
// sites against the same scenes).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/run/run_harness.h"
#include "tests/fakes/web/web_server.h"

namespace korvanta::e2e::raid {

inline constexpr std::int64_t kSource = -1001001;
/// A second source chat.
inline constexpr std::int64_t kOther = -1001002;

/// The raid's own site, and the calls' site.
inline constexpr const char* kRaidHost = "127.0.0.1";
inline constexpr const char* kCallHost = "127.0.9.1";
/// The members who post the real calls.
inline constexpr std::int64_t kCaller = 700'001;
inline constexpr std::int64_t kCaller2 = 700'002;

/// Whether pages are all served at 127.0.0.1 (KORVANTA_E2E_ONE_SITE).
bool one_site();

/// The sender of a message: a user, or a chat posting as itself (a channel
/// a user posts as).
struct Sender {
  std::int64_t id = 0;
  bool chat = false;
};
inline Sender user(std::int64_t id) { return {id, false}; }
inline Sender channel(std::int64_t id) { return {id, true}; }

/// A call that a scene posted and what became of it.
struct Call {
  std::string mint;
  std::int64_t chat = 0;
  std::int64_t msg_id = 0;
  std::string link;
  /// From taking the message to sending its call, when it was sent.
  std::optional<std::uint64_t> sent_ms;
  /// Why its link was let go or failed, when it was.
  std::string lost;
};

class Scene {
 public:
  /// `addresses`: loopback addresses the stand-in listens on besides
  /// 127.0.0.1; `names`: host names (to addresses) of the program's own
  /// hosts file.
  Scene(const std::string& name, std::vector<std::string> addresses = {},
        std::map<std::string, std::string> names = {});

  /// Starts the program; false when it did not come up.
  bool start();

  /// A link to a new page at `host` (an address the stand-in listens on, or
  /// a name of the hosts file) that never answers.
  std::string stall_link(const std::string& host);
  /// A link to a new page at `host` that answers after `delay` with `text`.
  std::string page_link(const std::string& host, const std::string& text,
                        std::chrono::milliseconds delay = {});

  /// A new message of `sender` in `chat`; returns its id.
  std::int64_t post(std::int64_t chat, Sender sender, const std::string& text);
  /// The message's text becomes `text`.
  void edit(std::int64_t chat, std::int64_t id, const std::string& text);
  /// A call: `sender` posts a message whose only address is behind a link to
  /// a page at `host` that answers at once (or after `delay`). Returns its
  /// index among the calls.
  std::size_t call(std::int64_t chat, Sender sender, const std::string& host,
                   std::chrono::milliseconds delay = {});
  /// A call added by an edit: the link to its page becomes the text of the
  /// message `id`.
  std::size_t call_by_edit(std::int64_t chat, std::int64_t id,
                           const std::string& host);

  /// Waits until every message and edit so far has its "msg" line.
  bool handled();
  /// Waits until every call is sent or lost, at most `limit`.
  bool calls_ended(std::chrono::milliseconds limit = kPatience);
  /// The calls and what became of them, from the event log.
  std::vector<Call> calls() const;
  /// For each link handed on ("{chat} {msg_id} {link}", from the
  /// "following" texts of messages and edits) and each link ended (by a
  /// fetched, fetch_failed or link_dropped line): the lines that ended it
  /// minus the times it was handed on. 0 is one outcome each time; below 0,
  /// a link still waiting, being followed, or lost without a line; above 0,
  /// a link ended twice or never handed on.
  std::map<std::string, int> outcomes() const;
  /// How many calls were posted.
  std::size_t posted_calls() const { return calls_.size(); }

  Reader& reader() { return run_; }
  fakes::WebServer& web() { return web_; }

 private:
  std::string at(const std::string& host) const;

  // Before the program, so that the program ends first.
  fakes::WebServer web_;
  Reader run_;
  int pages_ = 0;
  std::int64_t messages_ = 0;
  std::size_t lines_ = 0;
  std::vector<Call> calls_;
};

/// "a, b, c" of the calls' outcomes: "1234 ms" or "lost: {why}".
std::string describe(const std::vector<Call>& calls);

}  // namespace korvanta::e2e::raid

#endif  // KORVANTA_TESTS_E2E_LINKS_RAID_H_
