// The road of one message through the reading loop: new messages and edits
// become text units, units go through the detector, and each decided call
// goes to the output and signal steps.

#include "reader/loop/road_steps.h"

#include <utility>

#include "reader/links/follow.h"
#include "reader/links/links.h"
#include "reader/links/site.h"
#include "reader/loop/mint_check.h"
#include "reader/loop/output.h"
#include "reader/loop/pinned.h"
#include "reader/tg/texts.h"

namespace korvanta::loop {

namespace {

// Builds the output step's record for a call forwarded straight from the token list; `checked`
// keeps its default here, while on_checked builds its own record with `checked` set for calls that
// went through the mint check.
lines::CallMeta call_meta(const Incoming& unit, const find::Hit& hit) {
  lines::CallMeta meta;
  meta.chat = unit.chat;
  meta.layer = find::layer_name(hit.layer);
  meta.msg_id = unit.msg_id;
  meta.t_recv = unit.t_recv;
  return meta;
}

}  // namespace

runtime::Task<void> Road::new_message(const nlohmann::json& message,
                                      std::uint64_t now) {
  const std::int64_t chat = int_field(message, "chat_id");
  const std::int64_t msg_id = int_field(message, "id");
  const nlohmann::json& content = field(message, "content");
  const nlohmann::json& markup = field(message, "reply_markup");
  if (!sources_.contains(chat)) {
    if (watched_.contains(chat)) {
      log_.write(
          lines::watch(now, chat, msg_id,
                       static_cast<std::int32_t>(int_field(message, "date")),
                       tg::texts(content, markup)));
    }
    co_return;
  }
  // The hash is left out here because it costs more than detecting and sending the call; run_units
  // fills it in when a Meta is first needed, or the hash_seen call after the units ran does.
  Seen seen = make_seen(message, /*hash=*/false);
  const std::int32_t date = seen.date;
  // Kept apart from the table, which may be emptied by this very insertion.
  const links::Member member = seen.member;
  seen_.insert(chat, msg_id, std::move(seen));
  std::vector<std::string> texts = tg::texts(content, markup);
  if (watched_.contains(chat))
    log_.write(lines::watch(now, chat, msg_id, date, texts));
  std::vector<Incoming> units;
  // No link, not an edit and not a one-off, so run_units hands the unit to the engine under the
  // chat's own key and may send its links to the link step.
  units.push_back(Incoming{std::nullopt, std::move(texts), chat, msg_id, now,
                           date, false, false, member});
  co_await run_units(std::move(units), &message);
  // Fills in the hash when run_units built no Meta; if the table was emptied in the meantime, the
  // entry is gone and nothing is hashed.
  hash_seen(chat, msg_id, message);
}

void Road::hash_seen(std::int64_t chat, std::int64_t msg_id,
                     const nlohmann::json& message) {
  // The entry may be gone (the table was emptied) or already hashed.
  Seen* seen = seen_.find(chat, msg_id);
  if (seen && seen->raw_hash.empty()) seen->raw_hash = raw_hash(message);
}

runtime::Task<void> Road::edited(const nlohmann::json& update,
                                 std::uint64_t now) {
  const std::int64_t chat = int_field(update, "chat_id");
  const std::int64_t msg_id = int_field(update, "message_id");
  // Only messages seen as new since the table was last emptied can be edited.
  const Seen* seen = seen_.find(chat, msg_id);
  if (!seen) co_return;
  const std::int32_t date = seen->date;
  // The update names no sender: the edit counts against the author.
  const links::Member member = seen->member;
  // `now` is in milliseconds and `date` in seconds: with now = 1'700'000'100'000 and date =
  // 1'700'000'000, age is 100, which a window of 60 seconds refuses; a date ahead of the clock
  // gives a negative age and passes.
  const std::int64_t age = static_cast<std::int64_t>(now / 1000) - date;
  if (age > cfg_.edit_window_secs) co_return;
  std::vector<std::string> texts = tg::texts(field(update, "new_content"));
  // The watch line is written before the source check, so a watched chat's edit is logged even
  // when its text is not run.
  if (watched_.contains(chat))
    log_.write(lines::watch(now, chat, msg_id, date, texts));
  if (!sources_.contains(chat)) co_return;
  std::vector<Incoming> units;
  units.push_back(Incoming{std::nullopt, std::move(texts), chat, msg_id, now,
                           date, true, false, member});
  // No message is passed: an edit has no TDLib message to hash, so the Meta uses whatever hash the
  // seen entry already holds.
  co_await run_units(std::move(units));
}

runtime::Task<void> Road::run_units(std::vector<Incoming> units,
                                    const nlohmann::json* message) {
  for (Incoming& unit : units) {
    // A one-off unit (a fetched post) gets a fresh key each time and that key is forgotten right
    // after, so the post leaves no engine state behind; other units share their chat's key.
    const std::int64_t key = unit.one_off ? one_off_.next() : unit.chat;
    const bool standalone = unit.via && unit.via->is_web();
    engine::Outcome outcome = engine_.process_opts(
        index_, key, unit.chat, unit.t_recv, unit.texts, standalone);
    if (unit.one_off) engine_.forget(key);

    // The Meta is built when first needed, so that a listed call is sent
    // before the hash and the forward-origin lookups are done.
    social::Meta meta;
    bool have_meta = false;

    std::vector<std::string> actions;
    std::vector<social::Found> found;
    // Skip, Verify and Forward decide the unit; Ambiguous only adds a log action, so an ambiguous
    // unit may still have its links followed.
    bool decided = false;
    for (const engine::Action& action : outcome.actions) {
      if (const auto* skip = std::get_if<engine::Skip>(&action)) {
        actions.push_back(lines::skip_action(skip->hit, skip->reason));
        decided = true;
      } else if (const auto* amb = std::get_if<engine::Ambiguous>(&action)) {
        actions.push_back(lines::ambiguous_action(amb->candidates));
      } else if (const auto* verify = std::get_if<engine::Verify>(&action)) {
        actions.push_back(lines::verify_action(verify->hit));
        decided = true;
        if (!have_meta) {
          have_meta = true;
          // The hash is taken before build_meta because build_meta copies the seen entry's hash
          // into the Meta.
          if (message) hash_seen(unit.chat, unit.msg_id, *message);
          meta = co_await build_meta(unit);
        }
        Checked job{meta, verify->hit, false,
                    evidence_word(unit.via, verify->hit, unit.texts),
                    unit.t_recv};
        // The check runs on its own; its answer comes back through checked_tx_ to on_checked,
        // which applies the burst limit at that time.
        runtime::spawn(
            ex_,
            mint_check_task(http_, cfg_.rpc_url, std::move(job), checked_tx_),
            "mint check");
      } else if (const auto* forward = std::get_if<engine::Forward>(&action)) {
        decided = true;
        const find::Hit& hit = forward->hit;
        // The burst limit counts calls per chat against the wall clock, not the receive time; a
        // call over it is reported to the engine as failed, as on_checked does for a refused
        // check.
        if (allow_burst(burst_, unit.chat, wall_ms(), cfg_.burst_per_min)) {
          actions.push_back(lines::forward_action(hit));
          output(hit.address, call_meta(unit, hit));
          found.push_back(
              social::Found{detection(hit, "token_list"), hit.address,
                            evidence_word(unit.via, hit, unit.texts)});
        } else {
          engine_.verify_failed(unit.chat, hit.address);
          actions.push_back(lines::burst_action(hit.address));
        }
      }
    }
    // All calls forwarded from this unit go out in one signal step with one shared Meta; calls
    // that wait for the mint check are signalled one at a time in on_checked.
    if (!found.empty()) {
      if (!have_meta) {
        have_meta = true;
        if (message) hash_seen(unit.chat, unit.msg_id, *message);
        meta = co_await build_meta(unit);
      }
      // A null queue pointer is passed when the loop has no signal sender.
      signal_step(log_, queue_ ? &*queue_ : nullptr, meta, found);
    }

    std::vector<std::string> following;
    // Links are followed only for a unit that nothing decided, that is not itself a fetched post
    // (so followed pages never lead to further links), that raised no engine warning, and only
    // when following is switched on.
    if (!decided && !unit.one_off && !outcome.warning && cfg_.follow_links) {
      following = link_step(unit);
    }
    lines::Msg line;
    line.t = unit.t_recv;
    line.chat = unit.chat;
    line.msg_id = unit.msg_id;
    line.date = unit.date;
    line.edit = unit.edit;
    if (unit.via) line.via = unit.via->text;
    line.following = std::move(following);
    line.engine_ns = outcome.elapsed_ns;
    line.actions = std::move(actions);
    // The texts are moved only here, after every evidence_word call above has read them.
    line.texts = std::move(unit.texts);
    log_.write_text(lines::msg(line));

    // The first linked post that yields a decision ends the list.
    if (decided && unit.via) break;
  }
}

runtime::Task<social::Meta> Road::build_meta(const Incoming& unit) {
  social::Meta meta;
  meta.edited = unit.edit;
  meta.received_at = static_cast<std::int64_t>(unit.t_recv / 1000);
  meta.chat_id = unit.chat;
  meta.message_id = unit.msg_id;
  meta.date = unit.date;
  // Units from fetched posts carry the chat and message id of the message that held the link or
  // pin, so their Meta takes that message's hash, author and forward origin.
  if (const Seen* seen = seen_.find(unit.chat, unit.msg_id)) {
    meta.raw_sha256 = seen->raw_hash;
    meta.author_id = seen->sender_id;
    // Copied: the lookups below suspend the loop's task.
    std::optional<nlohmann::json> forward_info = seen->forward_info;
    if (forward_info) {
      meta.origin = co_await origin_of(*forward_info);
    }
  }
  // A chat whose handle lookup found none holds an empty optional, which is copied as is; a chat
  // never looked up leaves the field at its default.
  if (auto it = handles_.find(unit.chat); it != handles_.end())
    meta.channel_handle = it->second;
  co_return meta;
}

runtime::Task<std::optional<social::Origin>> Road::origin_of(
    const nlohmann::json& info) {
  social::Origin origin;
  origin.date = int_field(info, "date");
  const nlohmann::json o = info.value("origin", nlohmann::json::object());
  std::string type(tg::type_of(o));
  // TDLib before 1.8.20 called these messageForwardOrigin*.
  if (type.starts_with("messageForwardOrigin"))
    type = "messageOrigin" + type.substr(20);
  if (type == "messageOriginUser") {
    tg::Object req1 = {{"@type", "getUser"},
                       {"user_id", int_field(o, "sender_user_id")}};
    // A failed request leaves the display name unset; the Origin is still returned with its date.
    tg::TdResult user = co_await td_->call(std::move(req1));
    if (user)
      origin.display_name =
          first_username(user->value("usernames", nlohmann::json()));
  } else if (type == "messageOriginHiddenUser") {
    if (o.contains("sender_name") && o["sender_name"].is_string()) {
      origin.display_name = o["sender_name"].get<std::string>();
    }
  } else if (type == "messageOriginChat") {
    tg::Object req2 = {{"@type", "getChat"},
                       {"chat_id", int_field(o, "sender_chat_id")}};
    tg::TdResult chat = co_await td_->call(std::move(req2));
    if (chat && chat->contains("title"))
      origin.display_name = chat->value("title", "");
  } else if (type == "messageOriginChannel") {
    const std::int64_t chat_id = int_field(o, "chat_id");
    origin.channel_id = std::to_string(chat_id);
    origin.message_id = std::to_string(int_field(o, "message_id") >> 20);
    tg::Object req3 = {{"@type", "getChat"}, {"chat_id", chat_id}};
    tg::TdResult chat = co_await td_->call(std::move(req3));
    if (chat && chat->contains("title"))
      origin.display_name = chat->value("title", "");
  }
  // An Origin is always returned, never an empty optional; unknown origin types carry only the
  // date.
  co_return origin;
}

runtime::Task<std::optional<std::string>> Road::chat_handle(std::int64_t chat) {
  tg::Object req4 = {{"@type", "getChat"}, {"chat_id", chat}};
  tg::TdResult info = co_await td_->call(std::move(req4));
  if (!info) co_return std::nullopt;
  const nlohmann::json type = info->value("type", nlohmann::json::object());
  // Private chats, basic groups and other chat types yield no handle.
  if (tg::type_of(type) != "chatTypeSupergroup") co_return std::nullopt;
  tg::Object req5 = {{"@type", "getSupergroup"},
                     {"supergroup_id", int_field(type, "supergroup_id")}};
  tg::TdResult group = co_await td_->call(std::move(req5));
  if (!group) co_return std::nullopt;
  co_return first_username(group->value("usernames", nlohmann::json()));
}

runtime::Task<void> Road::set_handle(std::int64_t chat) {
  // A failed or missing lookup is stored as an empty optional, so the map still holds the chat.
  handles_[chat] = co_await chat_handle(chat);
}

void Road::output(const std::string& ca, const lines::CallMeta& meta) {
  start_output(ex_, cfg_.mode, cfg_.destination, td_, ca, meta, sent_tx_);
}

std::vector<std::string> Road::link_step(const Incoming& unit) {
  // Entries older than the memory's span are pruned first, so a link seen long ago in the same
  // chat can be admitted again.
  links::prune(link_memory_, unit.t_recv);
  std::vector<std::string> following;
  for (links::Link& link : links::admit(
           link_memory_, unit.chat, links::collect(unit.texts), unit.t_recv)) {
    following.push_back(link.text);
    std::string site = links::site_of(link);
    // A push may let older waiting links go; they are logged and forgotten at once, before the
    // next link is pushed.
    links_dropped(link_queue_.push(links::Waiting{
                      std::move(link), unit.chat, unit.msg_id, unit.t_recv,
                      unit.date, unit.member, std::move(site)}),
                  unit.t_recv);
  }
  // Runs even when nothing was admitted, so links already waiting get any free permit.
  start_links(unit.t_recv);
  return following;
}

void Road::start_links(std::uint64_t now) {
  std::vector<links::Dropped> dropped;
  while (link_queue_.size() > 0) {
    std::optional<runtime::Permit> permit = link_permits_->try_acquire();
    // The permit is taken before popping; when pop yields nothing, the permit goes out of scope
    // and is returned.
    if (!permit) break;
    // None while every waiting link's site has its share, or waits behind
    // another stalled site's link: the permit goes back.
    std::optional<links::Waiting> next = link_queue_.pop(now, dropped);
    if (!next) break;
    links::TaskParts parts{
        fetched_tx_, page_client_,           link_permits_,
        td_,         cfg_.join_invite_links, links::loop_guard(),
        blocking_};
    links::LinkOrigin origin{next->chat, next->msg_id, next->t, next->date,
                             std::move(next->site)};
    runtime::spawn(ex_,
                   links::link_task(std::move(parts), std::move(next->link),
                                    std::move(origin), std::move(*permit)),
                   "link");
  }
  // Links that pop let go while choosing are logged only after the loop, once, for this whole
  // round of starts.
  links_dropped(dropped, now);
}

void Road::links_dropped(const std::vector<links::Dropped>& dropped,
                         std::uint64_t now) {
  // The line's time is the wall clock, while the waiting age is taken against `now`.
  const std::uint64_t t = wall_ms();
  for (const links::Dropped& d : dropped) {
    const links::Waiting& w = d.link;
    // Forgetting the (chat, link) pair lets a later message carrying the same link admit it again.
    link_memory_.erase({w.chat, w.link.text});
    log_.write(lines::link_dropped(t, w.chat, w.msg_id, w.link.text,
                                   links::drop_reason_name(d.why),
                                   now - std::min(now, w.t)));
  }
}

void Road::on_checked(Checked c) {
  const std::uint64_t now = wall_ms();
  const std::string& ca = c.hit.address;
  // An empty result is a check that failed, a false one a refused address; both report the address
  // to the engine as failed and drop the call.
  if (!c.result || !*c.result) {
    engine_.verify_failed(c.meta.chat_id, ca);
    log_.write(lines::mint_rejected(now, ca, c.result));
    return;
  }
  // The burst limit is applied when the answer arrives, so calls that waited for the check count
  // against the chat's limit at that time.
  if (!allow_burst(burst_, c.meta.chat_id, now, cfg_.burst_per_min)) {
    engine_.verify_failed(c.meta.chat_id, ca);
    log_.write(lines::skip_burst(now, ca, c.meta.chat_id));
    return;
  }
  // The logged delay runs from the message's receive time to now, kept at zero if the clocks
  // disagree.
  log_.write(lines::mint_ok(now, ca, now - std::min(now, c.t_recv)));
  lines::CallMeta meta;
  meta.chat = c.meta.chat_id;
  meta.checked = true;
  meta.layer = find::layer_name(c.hit.layer);
  meta.msg_id = c.meta.message_id;
  meta.t_recv = c.t_recv;
  output(ca, meta);
  signal_step(log_, queue_ ? &*queue_ : nullptr, c.meta,
              {social::Found{detection(c.hit, "onchain"), ca, c.evidence}});
}

runtime::Task<void> Road::on_fetched(Fetched f) {
  const std::uint64_t now = wall_ms();
  std::optional<std::string> link_text;
  if (f.link) {
    link_text = f.link->text;
    // The link's site has one link fewer being followed. A host that gave no
    // answer stalls its site (after redirects, the site that did not answer,
    // not the one that sent the link on); a page that came makes its site
    // one that answers.
    link_queue_.finished(f.site);
    if (f.silent_host) {
      link_queue_.stalled(links::site_of_host(*f.silent_host), now);
    } else if (std::holds_alternative<Posts>(f.result)) {
      link_queue_.answered(f.site);
    }
    // Its task gave its permit back: the next waiting link may go.
    start_links(now);
  }
  if (const std::string* error = std::get_if<std::string>(&f.result)) {
    // A failed link may be tried again by the next message that carries it.
    if (f.link) link_memory_.erase({f.chat, f.link->text});
    log_.write(lines::fetch_failed(now, f.chat, f.msg_id, link_text, *error));
    co_return;
  }
  Posts& posts = std::get<Posts>(f.result);
  // A fetch without a link is a pinned message's; otherwise the link's kind picks the word.
  const char* kind = !f.link            ? "pinned"
                     : f.link->is_web() ? "linked_page"
                                        : "linked_chat";
  log_.write(lines::fetched(now, f.chat, f.msg_id, kind, link_text,
                            posts.size(), now - std::min(now, f.t)));
  std::vector<Incoming> units;
  for (auto& texts : posts) {
    // Each post becomes a one-off unit; a pinned post counts as an edit, and a linked post keeps
    // its link so run_units can treat a web page as standalone and stop after the first decision.
    units.push_back(Incoming{f.link, std::move(texts), f.chat, f.msg_id, f.t,
                             f.date,
                             /*edit=*/!f.link, /*one_off=*/true,
                             /*member=*/{}});
  }
  // All the posts share the original receive time, and no message is passed, so no hash is taken
  // for them.
  co_await run_units(std::move(units));
}

}  // namespace korvanta::loop
