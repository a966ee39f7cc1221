#include "tests/e2e/links/raid.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <utility>

#include "detect/mint_testing.h"

namespace korvanta::e2e::raid {

namespace {

// Listed tokens, one per call a scene may post.
const std::vector<std::string>& mints() {
  // Built once on first use from a fixed seed, so every scene and every run lists the same 4,000
  // tokens in the same order.
  static const std::vector<std::string> m = [] {
    std::mt19937_64 rng(20240817);
    std::vector<std::string> out;
    for (int i = 0; i < 4'000; ++i) out.push_back(testing::random_mint(rng));
    return out;
  }();
  return m;
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::vector<std::string> with_home(std::vector<std::string> addresses) {
  if (one_site()) return {"127.0.0.1"};
  addresses.insert(addresses.begin(), "127.0.0.1");
  return addresses;
}

Json basic_group(std::int64_t id, const std::string& title, int group) {
  return {
      {"@type", "chat"},
      {"id", id},
      {"title", title},
      {"type", {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", group}}}};
}

// Whether a log line ends the link `link` of message `msg_id` in `chat`.
std::string end_key(const Json& l) {
  // Gives the same "{chat} {msg_id} {link}" form that `outcomes()` builds for handed-on links, so
  // the two maps share keys.
  return std::to_string(l["chat"].get<std::int64_t>()) + " " +
         std::to_string(l["msg_id"].get<std::int64_t>()) + " " +
         l["link"].get<std::string>();
}

}  // namespace

bool one_site() {
  const char* v = std::getenv("KORVANTA_E2E_ONE_SITE");
  return v && std::string(v) == "1";
}

Scene::Scene(const std::string& name, std::vector<std::string> addresses,
             std::map<std::string, std::string> names)
    : web_(with_home(std::move(addresses))), run_(name) {
  run_.scenario["chats"] = {basic_group(kSource, "Source", 1001),
                            basic_group(kOther, "Other", 1002)};
  run_.scenario["rules"] = Json::array();
  Json list = Json::array();
  for (std::size_t i = 0; i < mints().size(); ++i) {
    list.push_back({{"ca", mints()[i]},
                    {"symbol", "TK" + std::to_string(i)},
                    {"name", "Token"}});
  }
  std::ofstream(run_.path("tokens.json")) << list.dump();
  run_.config["token_list_file"] = quoted(run_.path("tokens.json"));
  run_.config["sources"] =
      "[" + std::to_string(kSource) + ", " + std::to_string(kOther) + "]";
  run_.config["rpc_url"] = quoted("http://127.0.0.1:1");
  run_.config["api_url"] = quoted("http://127.0.0.1:1");
  // Calls come often here; the per-chat burst limit is not under test.
  run_.config["burst_per_min"] = "100000";
  run_.env["KORVANTA_PAGE_LOOPBACK_PORT_FOR_TESTS"] =
      std::to_string(web_.port());
  // Names are only installed when pages are spread over sites; in one-site mode `at()` ignores the
  // host anyway.
  if (!one_site()) run_.hosts = std::move(names);
}

bool Scene::start() {
  run_.start();
  // Returns false if the program's output never shows "running:".
  return run_.wait_out("running:");
}

std::string Scene::at(const std::string& host) const {
  return web_.url(one_site() ? "127.0.0.1" : host);
}

std::string Scene::stall_link(const std::string& host) {
  // `pages_` is shared with `page_link`, so stall and answering pages never reuse a path.
  const std::string path = "/stall/" + std::to_string(pages_++);
  web_.set(path, fakes::WebPage{200, {}, "", /*stall=*/true});
  return at(host) + path;
}

std::string Scene::page_link(const std::string& host, const std::string& text,
                             std::chrono::milliseconds delay) {
  const std::string path = "/page/" + std::to_string(pages_++);
  web_.set(path,
           fakes::WebPage{
               200, {{"Content-Type", "text/plain"}}, text, false, delay});
  return at(host) + path;
}

std::int64_t Scene::post(std::int64_t chat, Sender sender,
                         const std::string& text) {
  // The counter is bumped first, so the first post uses `msg_id(1)`.
  const std::int64_t id = msg_id(++messages_);
  Json m = text_message(chat, id, text);
  m["sender_id"] =
      sender.chat
          ? Json{{"@type", "messageSenderChat"}, {"chat_id", sender.id}}
          : Json{{"@type", "messageSenderUser"}, {"user_id", sender.id}};
  run_.inject(new_message(std::move(m)));
  // Counts one expected "msg" line per post, which `handled()` waits for.
  ++lines_;
  return id;
}

void Scene::edit(std::int64_t chat, std::int64_t id, const std::string& text) {
  run_.inject(edited_text(chat, id, text));
  ++lines_;
}

std::size_t Scene::call(std::int64_t chat, Sender sender,
                        const std::string& host,
                        std::chrono::milliseconds delay) {
  Call c;
  // Call n takes token n, so `at()` throws once more than 4,000 calls are made in a scene.
  c.mint = mints().at(calls_.size());
  c.chat = chat;
  c.link = page_link(host, "ca " + c.mint, delay);
  calls_.push_back(c);
  // The message id is known only after posting, and the text needs the link first, so it is stored
  // on the already-pushed copy.
  calls_.back().msg_id = post(chat, sender, "next one " + c.link);
  return calls_.size() - 1;
}

std::size_t Scene::call_by_edit(std::int64_t chat, std::int64_t id,
                                const std::string& host) {
  Call c;
  c.mint = mints().at(calls_.size());
  c.chat = chat;
  c.msg_id = id;
  c.link = page_link(host, "ca " + c.mint);
  calls_.push_back(c);
  edit(chat, id, "edit: next one " + c.link);
  return calls_.size() - 1;
}

bool Scene::handled() {
  return run_.wait_log([&](const std::vector<Json>& lines) {
    std::size_t n = 0;
    for (const Json& l : lines) {
      // Each matching line adds 1 and any other adds 0; lines with a "via" value are left out of
      // the count.
      n += l.value("ev", "") == "msg" && l["via"].is_null();
    }
    return n >= lines_;
  });
}

bool Scene::calls_ended(std::chrono::milliseconds limit) {
  return run_.wait_log(
      [&](const std::vector<Json>&) {
        // `calls()` re-reads the whole log on every poll; a call counts as ended once it is sent
        // or lost.
        for (const Call& c : calls()) {
          if (!c.sent_ms && c.lost.empty()) return false;
        }
        return true;
      },
      limit);
}

std::vector<Call> Scene::calls() const {
  std::vector<Call> out = calls_;
  std::map<std::string, Call*> by_mint, by_link;
  for (Call& c : out) {
    by_mint[c.mint] = &c;
    by_link[c.link] = &c;
  }
  for (const Json& l : run_.log()) {
    const std::string ev = l.value("ev", "");
    if (ev == "sent") {
      auto it = by_mint.find(l.value("ca", ""));
      // Only the first "sent" line per token is kept; e.g. t_recv 1000 and t_send 1250 give 250
      // ms.
      if (it != by_mint.end() && !it->second->sent_ms) {
        it->second->sent_ms = l["t_send"].get<std::uint64_t>() -
                              l["meta"]["t_recv"].get<std::uint64_t>();
      }
    } else if (ev == "link_dropped" || ev == "fetch_failed") {
      auto it = by_link.find(l.value("link", ""));
      // Raid links are not calls and are skipped here.
      if (it == by_link.end()) continue;
      // A later drop or failure line for the same link replaces the earlier reason.
      it->second->lost = ev == "link_dropped"
                             ? l["why"].get<std::string>() + " after " +
                                   l["waited_ms"].dump() + " ms"
                             : "failed: " + l["error"].get<std::string>();
    }
  }
  return out;
}

std::map<std::string, int> Scene::outcomes() const {
  std::map<std::string, int> handed, ends;
  for (const Json& l : run_.log()) {
    const std::string ev = l.value("ev", "");
    if (ev == "msg") {
      for (const Json& link : l["following"]) {
        ++handed[std::to_string(l["chat"].get<std::int64_t>()) + " " +
                 std::to_string(l["msg_id"].get<std::int64_t>()) + " " +
                 link.get<std::string>()];
      }
    } else if (ev == "fetched" || ev == "fetch_failed" ||
               ev == "link_dropped") {
      // Lines without a string "link" are not counted as ending anything.
      if (l["link"].is_string()) ++ends[end_key(l)];
    }
  }
  // Handed on n times and ended m times: m - n, so 0 is one end each.
  std::map<std::string, int> out;
  // E.g. a link handed on twice and ended once gives -1, and one handed on once and ended once
  // gives 0.
  for (const auto& [key, n] : handed) out[key] = ends[key] - n;
  for (const auto& [key, m] : ends) {
    // Ends for keys never handed on count in full, e.g. one such line gives 1.
    if (!handed.contains(key)) out[key] = m;
  }
  return out;
}

std::string describe(const std::vector<Call>& calls) {
  std::string out;
  for (const Call& c : calls) {
    if (!out.empty()) out += ", ";
    // A sent time takes precedence over a loss reason; a call with neither shows "not yet".
    out += c.sent_ms        ? std::to_string(*c.sent_ms) + " ms"
           : c.lost.empty() ? "not yet"
                            : "lost: " + c.lost;
  }
  return out;
}

}  // namespace korvanta::e2e::raid
