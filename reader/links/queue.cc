#include "reader/links/queue.h"

#include <algorithm>
#include <utility>

namespace korvanta::links {

std::string_view drop_reason_name(DropReason why) {
  switch (why) {
    case DropReason::kMemberFull:
      return "member_queue_full";
    case DropReason::kAllFull:
      return "queue_full";
    case DropReason::kWaitedTooLong:
      return "waited_too_long";
    case DropReason::kSiteStalled:
      return "site_stalled";
  }
  return "unknown";
}

LinkQueue::LinkQueue(Limits limits) : limits_(limits) {
  limits_.per_member = std::max<std::size_t>(limits_.per_member, 1);
  limits_.total = std::max<std::size_t>(limits_.total, 1);
  limits_.max_wait_ms = std::max<std::uint64_t>(limits_.max_wait_ms, 1);
  limits_.per_site = std::max<std::size_t>(limits_.per_site, 1);
  limits_.stalled_at_once = std::max<std::size_t>(limits_.stalled_at_once, 1);
  limits_.stall_ms = std::max<std::uint64_t>(limits_.stall_ms, 1);
  limits_.stalled_sites = std::max<std::size_t>(limits_.stalled_sites, 1);
}

std::size_t LinkQueue::size(const Member& member) const {
  auto it = waiting_.find(member);
  return it == waiting_.end() ? 0 : it->second.size();
}

std::size_t LinkQueue::in_flight(const std::string& site) const {
  auto it = in_flight_.find(site);
  return it == in_flight_.end() ? 0 : it->second;
}

bool LinkQueue::is_stalled(const std::string& site,
                           std::uint64_t now_ms) const {
  auto it = stalled_.find(site);
  return it != stalled_.end() && now_ms < it->second;
}

Waiting LinkQueue::take(Members::iterator member, std::size_t at) {
  std::deque<Item>& items = member->second;
  const auto it = items.begin() + static_cast<std::ptrdiff_t>(at);
  Waiting w = std::move(it->w);
  items.erase(it);
  --size_;
  if (items.empty()) waiting_.erase(member);
  return w;
}

Dropped LinkQueue::drop_oldest(const Member& member, DropReason why) {
  return Dropped{take(waiting_.find(member), 0), why};
}

Dropped LinkQueue::drop_for_room(std::uint64_t newest, std::uint64_t now_ms) {
  // Links to stalled sites go first: they were let go next anyway, one per
  // page time-out at best.
  bool stalled_only = false;
  std::map<std::string_view, std::size_t> per_site;
  for (const auto& [member, items] : waiting_) {
    for (const Item& item : items) {
      ++per_site[item.w.site];
      if (item.seq != newest && is_stalled(item.w.site, now_ms)) {
        stalled_only = true;
      }
    }
  }
  const auto candidate = [&](const Item& item) {
    return item.seq != newest &&
           (!stalled_only || is_stalled(item.w.site, now_ms));
  };
  // The site holding the most links (all of its links counted) pays.
  std::size_t most = 0;
  for (const auto& [member, items] : waiting_) {
    for (const Item& item : items) {
      if (candidate(item)) most = std::max(most, per_site[item.w.site]);
    }
  }
  const auto in_play = [&](const Item& item) {
    return candidate(item) && per_site[item.w.site] == most;
  };
  // There, the member holding the most links; between equals, the one whose
  // link there came last, so that a flood of equals pays with its own
  // newest links and what waited before it stays.
  auto pays = waiting_.end();
  std::uint64_t pays_newest = 0;
  for (auto m = waiting_.begin(); m != waiting_.end(); ++m) {
    std::optional<std::uint64_t> newest_here;
    for (const Item& item : m->second) {
      if (in_play(item)) newest_here = item.seq;
    }
    if (!newest_here) continue;
    if (pays == waiting_.end() || m->second.size() > pays->second.size() ||
        (m->second.size() == pays->second.size() &&
         *newest_here > pays_newest)) {
      pays = m;
      pays_newest = *newest_here;
    }
  }
  // The member gives up their oldest link there.
  std::size_t at = 0;
  while (!in_play(pays->second[at])) ++at;
  return Dropped{take(pays, at), stalled_only ? DropReason::kSiteStalled
                                              : DropReason::kAllFull};
}

std::vector<Dropped> LinkQueue::push(Waiting w) {
  const std::uint64_t now_ms = w.t;
  forget_old_stalls(now_ms);
  std::vector<Dropped> dropped;
  const Member member = w.member;
  const std::uint64_t seq = next_seq_++;
  std::deque<Item>& items = waiting_[member];
  items.push_back(Item{seq, std::move(w)});
  ++size_;
  if (items.size() > limits_.per_member) {
    dropped.push_back(drop_oldest(member, DropReason::kMemberFull));
  }
  // The link just added is the newest of all and is passed over, so it is
  // never chosen while another link waits.
  while (size_ > limits_.total) {
    dropped.push_back(drop_for_room(seq, now_ms));
  }
  return dropped;
}

void LinkQueue::drop_stale(std::uint64_t now_ms,
                           std::vector<Dropped>& dropped) {
  std::vector<Item> stale;
  for (auto m = waiting_.begin(); m != waiting_.end();) {
    std::deque<Item>& items = m->second;
    for (auto i = items.begin(); i != items.end();) {
      const std::uint64_t age = now_ms - std::min(now_ms, i->w.t);
      if (age >= limits_.max_wait_ms) {
        stale.push_back(std::move(*i));
        i = items.erase(i);
        --size_;
      } else {
        ++i;
      }
    }
    m = items.empty() ? waiting_.erase(m) : std::next(m);
  }
  std::sort(stale.begin(), stale.end(),
            [](const Item& a, const Item& b) { return a.seq < b.seq; });
  for (Item& item : stale) {
    dropped.push_back(Dropped{std::move(item.w), DropReason::kWaitedTooLong});
  }
}

bool LinkQueue::turn_counts(const Turn& turn, std::uint64_t now_ms) const {
  // A turn taken before any link now waiting could have arrived says nothing
  // about who was served while they waited. A clock that went back counts
  // no age.
  return now_ms - std::min(now_ms, turn.ms) < limits_.max_wait_ms;
}

void LinkQueue::forget_old_turns(std::uint64_t now_ms) {
  while (!turns_.empty() && !turn_counts(turns_.front().second, now_ms)) {
    const auto& [member, turn] = turns_.front();
    auto it = last_turn_.find(member);
    // A later turn of the same member replaced this one and stays.
    if (it != last_turn_.end() && it->second.seq == turn.seq) {
      last_turn_.erase(it);
    }
    turns_.pop_front();
  }
}

void LinkQueue::forget_old_stalls(std::uint64_t now_ms) {
  while (!stall_ends_.empty() && stall_ends_.front().second <= now_ms) {
    const auto& [site, end] = stall_ends_.front();
    auto it = stalled_.find(site);
    // A stall that was extended or ended since has another entry, or none.
    if (it != stalled_.end() && it->second == end) stalled_.erase(it);
    stall_ends_.pop_front();
  }
}

void LinkQueue::stalled(const std::string& site, std::uint64_t now_ms) {
  forget_old_stalls(now_ms);
  const std::uint64_t end = now_ms + limits_.stall_ms;
  auto [it, inserted] = stalled_.try_emplace(site, end);
  if (!inserted) {
    if (it->second >= end) return;
    it->second = end;
  }
  stall_ends_.emplace_back(site, end);
  // Too many stalled sites: the ones set first (which end first) go.
  while (stalled_.size() > limits_.stalled_sites) {
    const auto& [old, old_end] = stall_ends_.front();
    auto o = stalled_.find(old);
    if (o != stalled_.end() && o->second == old_end) stalled_.erase(o);
    stall_ends_.pop_front();
  }
  // Extended and ended stalls leave entries behind; past twice the stalls
  // kept, the list is written anew from the stalls themselves.
  if (stall_ends_.size() > 2 * stalled_.size() + 16) {
    std::vector<std::pair<std::string, std::uint64_t>> ends(stalled_.begin(),
                                                            stalled_.end());
    std::sort(ends.begin(), ends.end(),
              [](const auto& a, const auto& b) { return a.second < b.second; });
    stall_ends_.assign(ends.begin(), ends.end());
  }
}

void LinkQueue::answered(const std::string& site) { stalled_.erase(site); }

void LinkQueue::finished(const std::string& site) {
  auto it = in_flight_.find(site);
  if (it == in_flight_.end()) return;
  if (--it->second == 0) in_flight_.erase(it);
}

bool LinkQueue::may_go(const std::string& site, bool stalled_class,
                       std::uint64_t now_ms) const {
  return is_stalled(site, now_ms) == stalled_class &&
         in_flight(site) < limits_.per_site;
}

std::optional<Waiting> LinkQueue::pop(std::uint64_t now_ms,
                                      std::vector<Dropped>& dropped) {
  drop_stale(now_ms, dropped);
  forget_old_turns(now_ms);
  forget_old_stalls(now_ms);
  if (waiting_.empty()) return std::nullopt;

  // Links to sites that are not stalled first; those to stalled sites only
  // when none of them may go, and one at a time.
  for (const bool stalled_class : {false, true}) {
    if (stalled_class) {
      std::size_t stalled_in_flight = 0;
      for (const auto& [site, n] : in_flight_) {
        if (is_stalled(site, now_ms)) stalled_in_flight += n;
      }
      if (stalled_in_flight >= limits_.stalled_at_once) return std::nullopt;
    }
    // Whose turn: a member without a turn that counts before all others,
    // the one with the newest link that may go first; then the one served
    // longest ago. Each member is served their newest link that may go.
    auto next = waiting_.end();
    std::size_t next_at = 0;
    bool next_fresh = false;
    std::uint64_t next_rank = 0;
    for (auto m = waiting_.begin(); m != waiting_.end(); ++m) {
      const std::deque<Item>& items = m->second;
      std::size_t at = items.size();
      while (at > 0 && !may_go(items[at - 1].w.site, stalled_class, now_ms)) {
        --at;
      }
      if (at == 0) continue;
      --at;
      auto turn = last_turn_.find(m->first);
      const bool fresh =
          turn == last_turn_.end() || !turn_counts(turn->second, now_ms);
      const std::uint64_t rank = fresh ? items[at].seq : turn->second.seq;
      const bool better = next == waiting_.end() || (fresh && !next_fresh) ||
                          (fresh == next_fresh &&
                           (fresh ? rank > next_rank : rank < next_rank));
      if (better) {
        next = m;
        next_at = at;
        next_fresh = fresh;
        next_rank = rank;
      }
    }
    if (next == waiting_.end()) continue;

    const Member member = next->first;
    Waiting w = take(next, next_at);
    ++in_flight_[w.site];
    const Turn turn{next_seq_++, now_ms};
    last_turn_[member] = turn;
    turns_.emplace_back(member, turn);
    return w;
  }
  return std::nullopt;
}

}  // namespace korvanta::links
