#include "detect/engine.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <limits>

#include "detect/rules.h"

namespace korvanta::engine {
namespace {

// Configured spans and caller clocks are plain numbers; arithmetic on them
// saturates so no setting or clock jump can wrap a deadline around.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

std::uint64_t secs_to_ms(std::uint64_t secs) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return secs > kMax / 1000 ? kMax : secs * 1000;
}

// Age of a record made at `then`; a record from the future (the caller's
// clock went back) counts as brand new.
std::uint64_t age_ms(std::uint64_t now, std::uint64_t then) {
  return now > then ? now - then : 0;
}

}  // namespace

std::string SkipReason::name() const {
  switch (kind) {
    case Warning:
      return "Warning";
    case SkipNext:
      return "SkipNext";
    case Ordinal:
      return "Ordinal";
    case Banned:
      return "Banned(\"" + word + "\")";
    case Duplicate:
      return "Duplicate";
    case NotFirst:
      return "NotFirst";
    case TokenCap:
      return "TokenCap";
    case PagePiece:
      return "PagePiece";
  }
  return "Warning";
}

void stamp(CallMap& map, std::string_view address, std::int64_t chat,
           std::uint64_t time_ms) {
  auto it = map.find(address);
  if (it == map.end())
    it = map.emplace(std::string(address), std::vector<Call>{}).first;
  std::erase_if(it->second, [&](const Call& c) { return c.chat == chat; });
  it->second.push_back({chat, time_ms});
}

Engine::Engine(EngineConfig cfg) : cfg_(std::move(cfg)) {}

const ChatState* Engine::chat_state(std::int64_t key) const {
  const auto it = chat_states_.find(key);
  return it == chat_states_.end() ? nullptr : &it->second;
}

void Engine::forget(std::int64_t key) { chat_states_.erase(key); }

void Engine::verify_failed(std::int64_t chat, std::string_view address) {
  const auto it = calls_.find(address);
  if (it == calls_.end()) return;
  std::erase_if(it->second, [&](const Call& c) { return c.chat == chat; });
  if (it->second.empty()) calls_.erase(it);
}

bool Engine::called_recently(const CallMap& map, std::string_view address,
                             std::int64_t chat, std::uint64_t now_ms) const {
  const auto it = map.find(address);
  if (it == map.end()) return false;
  const std::uint64_t window = secs_to_ms(cfg_.call_window_secs);
  return std::any_of(it->second.begin(), it->second.end(), [&](const Call& c) {
    return c.chat == chat && age_ms(now_ms, c.time_ms) < window;
  });
}

std::size_t Engine::recent_calls(std::string_view address,
                                 std::uint64_t now_ms) const {
  const auto it = calls_.find(address);
  if (it == calls_.end()) return 0;
  const std::uint64_t window = secs_to_ms(cfg_.call_window_secs);
  return static_cast<std::size_t>(std::count_if(
      it->second.begin(), it->second.end(),
      [&](const Call& c) { return age_ms(now_ms, c.time_ms) < window; }));
}

void Engine::stamp_call(bool secondary, std::string_view address,
                        std::int64_t chat, std::uint64_t now_ms) {
  stamp(secondary ? secondary_calls_ : calls_, address, chat, now_ms);
  stamps_.push(Stamped{now_ms, secondary, chat, std::string(address)});
}

void Engine::sweep(std::uint64_t now_ms) {
  // Every call in the maps came from a stamp still queued, and age grows as
  // the stamp's time falls, so the expired calls are exactly those of the
  // queue's expired head. A stamp whose call was replaced by a later one of
  // the same chat, or dropped by verify_failed, finds nothing to remove.
  const std::uint64_t window = secs_to_ms(cfg_.call_window_secs);
  while (!stamps_.empty() && age_ms(now_ms, stamps_.top().time_ms) >= window) {
    const Stamped& s = stamps_.top();
    CallMap& map = s.secondary ? secondary_calls_ : calls_;
    if (const auto it = map.find(s.address); it != map.end()) {
      std::erase_if(it->second, [&](const Call& c) {
        return c.chat == s.chat && c.time_ms == s.time_ms;
      });
      if (it->second.empty()) map.erase(it);
    }
    stamps_.pop();
  }
}

Outcome Engine::process_opts(const index::Index& index, std::int64_t key,
                             std::int64_t chat, std::uint64_t now_ms,
                             std::span<const std::string> pieces,
                             bool standalone) {
  const auto started = std::chrono::steady_clock::now();
  Outcome out;

  // The message as one text, undisguised, with its riddles solved.
  joined_.clear();
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) joined_ += '\n';
    joined_ += pieces[i];
  }
  std::string text = text::normalize(joined_);
  if (auto rewritten = rules::solve_riddles(text)) text = std::move(*rewritten);

  out.warning = rules::warning_re().search(text);
  const std::optional<rules::OrdinalPick> pick = rules::ordinal(text);
  std::vector<text::RunSpan> runs;
  text::run_spans(text, runs);

  ChatState& state = chat_states_[key];
  const std::uint64_t max_age = secs_to_ms(cfg_.history_max_age_secs);
  const auto expired = [&](const ChatState::Entry& e) {
    return age_ms(now_ms, e.time_ms) > max_age;
  };
  while (!state.history.empty() && expired(state.history.front())) {
    state.history.pop_front();
  }
  // After the caller's clock went back, a newer entry can expire before an
  // older one; the messages either side of it were never searched together.
  if (std::erase_if(state.history, expired) > 0) state.settled_generation = 0;

  // The finder sees the chat's recent address-free messages first, so an
  // address split across messages is joined; each message starts with a
  // wide gap, and this message's offsets are lifted above everything earlier.
  finder_runs_.clear();
  for (const ChatState::Entry& entry : state.history) {
    const std::string_view t = entry.text;
    for (std::size_t j = 0; j < entry.runs.size(); ++j) {
      const text::RunSpan& run = entry.runs[j];
      finder_runs_.push_back({t.substr(run.offset, run.size), run.offset,
                              j == 0 ? std::uint8_t{2} : run.gap});
    }
  }
  const std::size_t history_runs = finder_runs_.size();
  const bool after_history = history_runs > 0;
  for (std::size_t j = 0; j < runs.size(); ++j) {
    const text::RunSpan& run = runs[j];
    finder_runs_.push_back(
        {std::string_view(text).substr(run.offset, run.size),
         run.offset + kMessageOffset,
         j == 0 && after_history ? std::uint8_t{2} : run.gap});
  }
  const std::size_t settled =
      state.settled_generation == index.generation() ? history_runs : 0;
  std::vector<find::Finding> findings = find::find(
      std::span<const find::RunRef>(finder_runs_), index, cfg_.limits, settled);
  const bool found_nothing = findings.empty();

  std::vector<find::Hit> hits;
  for (find::Finding& finding : findings) {
    if (auto* amb = std::get_if<find::Ambiguous>(&finding)) {
      if (!standalone) {
        out.actions.emplace_back(
            Ambiguous{std::move(amb->candidates), amb->offset});
      }
      continue;
    }
    find::Hit& hit = std::get<find::Hit>(finding);
    if (standalone && hit.layer != find::Layer::Full) {
      // A page may quote pieces of anything; only whole addresses count.
      out.actions.emplace_back(
          Skip{std::move(hit), SkipReason{SkipReason::PagePiece, {}}});
      continue;
    }
    hits.push_back(std::move(hit));
  }

  if (!standalone) {
    // This message and the history before it were searched as one.
    state.settled_generation = found_nothing ? index.generation() : 0;
    if (!hits.empty()) {
      state.history.clear();
    } else if (!runs.empty()) {
      // The finder's views of this message are not used after this.
      state.history.push_back({now_ms, std::move(text), std::move(runs)});
      while (state.history.size() > cfg_.history_max_len) {
        state.history.pop_front();
      }
    }
  }

  if (hits.empty()) {
    // "Don't buy" without an address: the next address in this chat is the
    // one being warned about.
    if (out.warning) {
      state.skip_until_ms =
          saturating_add(now_ms, secs_to_ms(cfg_.skip_next_secs));
    }
  } else {
    std::vector<char> open(hits.size(), 1);
    const auto skip_all = [&](SkipReason::Kind kind) {
      for (std::size_t i = 0; i < hits.size(); ++i) {
        out.actions.emplace_back(Skip{hits[i], SkipReason{kind, {}}});
        open[i] = 0;
      }
    };
    if (out.warning) {
      skip_all(SkipReason::Warning);
    } else if (now_ms < state.skip_until_ms) {
      state.skip_until_ms = 0;  // used once
      skip_all(SkipReason::SkipNext);
    }

    if (pick && hits.size() >= 2) {
      const std::size_t chosen =
          pick->kind == rules::OrdinalPick::Last ? hits.size() - 1 : pick->n;
      if (chosen < hits.size()) {
        for (std::size_t i = 0; i < hits.size(); ++i) {
          if (i == chosen || !open[i]) continue;
          out.actions.emplace_back(
              Skip{hits[i], SkipReason{SkipReason::Ordinal, {}}});
          open[i] = 0;
        }
      }
    }

    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      if (open[i]) order.push_back(i);
    }
    if (cfg_.first_only && order.size() >= 2) {
      // A listed token is the likelier call than an unlisted mint.
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t a, std::size_t b) {
                         const find::Hit& x = hits[a];
                         const find::Hit& y = hits[b];
                         if (x.in_token_list != y.in_token_list) {
                           return x.in_token_list;
                         }
                         return x.offset < y.offset;
                       });
    }

    bool decided = false;
    bool repost = false;
    bool signalled = false;
    std::vector<std::string_view> not_first;
    for (const std::size_t i : order) {
      find::Hit& hit = hits[i];
      const auto skip = [&](SkipReason reason) {
        out.actions.emplace_back(Skip{hit, std::move(reason)});
      };
      if (cfg_.first_only && decided) {
        skip({SkipReason::NotFirst, {}});
        not_first.push_back(hit.address);
        continue;
      }
      // A repost of an earlier call: the addresses that came second then
      // are second now too.
      if (cfg_.first_only && repost &&
          called_recently(secondary_calls_, hit.address, chat, now_ms)) {
        skip({SkipReason::NotFirst, {}});
        decided = repost = true;
        continue;
      }
      if (const auto id = index.id_of(hit.address)) {
        const index::TokenView token = index.token(*id);
        if (auto word = rules::banned_word(token.symbol, token.name,
                                           cfg_.banned_words)) {
          skip({SkipReason::Banned, std::move(*word)});
          decided = true;
          continue;
        }
      }
      if (called_recently(calls_, hit.address, chat, now_ms)) {
        // Not decided: the message's next address still gets its chance.
        skip({SkipReason::Duplicate, {}});
        repost = true;
        continue;
      }
      if (cfg_.token_cap != 0 &&
          recent_calls(hit.address, now_ms) >= cfg_.token_cap) {
        skip({SkipReason::TokenCap, {}});
        decided = true;
        continue;
      }
      stamp_call(false, hit.address, chat, now_ms);
      if (hit.in_token_list) {
        out.actions.emplace_back(Forward{hit});
      } else {
        out.actions.emplace_back(Verify{hit});
      }
      decided = signalled = true;
    }
    if (signalled) {
      for (const std::string_view address : not_first) {
        stamp_call(true, address, chat, now_ms);
      }
    }
  }

  ++message_count_;
  if (message_count_ % 1024 == 0) sweep(now_ms);

  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.elapsed_ns =
      elapsed.count() > 0
          ? static_cast<std::uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)
                    .count())
          : 0;
  return out;
}

}  // namespace korvanta::engine
