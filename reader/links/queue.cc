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
  }
  return "unknown";
}

LinkQueue::LinkQueue(Limits limits) : limits_(limits) {
  limits_.per_member = std::max<std::size_t>(limits_.per_member, 1);
  limits_.total = std::max<std::size_t>(limits_.total, 1);
  limits_.max_wait_ms = std::max<std::uint64_t>(limits_.max_wait_ms, 1);
}

std::size_t LinkQueue::size(const Member& member) const {
  auto it = waiting_.find(member);
  return it == waiting_.end() ? 0 : it->second.size();
}

Dropped LinkQueue::drop_oldest(const Member& member, DropReason why) {
  auto it = waiting_.find(member);
  std::deque<Item>& items = it->second;
  Dropped d{std::move(items.front().w), why};
  items.pop_front();
  --size_;
  if (items.empty()) waiting_.erase(it);
  return d;
}

std::vector<Dropped> LinkQueue::push(Waiting w) {
  std::vector<Dropped> dropped;
  const Member member = w.member;
  std::deque<Item>& items = waiting_[member];
  items.push_back(Item{next_seq_++, std::move(w)});
  ++size_;
  if (items.size() > limits_.per_member) {
    dropped.push_back(drop_oldest(member, DropReason::kMemberFull));
  }
  while (size_ > limits_.total) {
    // The member holding the most pays for the overflow; between equals, the
    // one whose oldest link is older. The link just added is the newest of
    // all, so it is never chosen while another link waits.
    auto most = waiting_.begin();
    for (auto m = waiting_.begin(); m != waiting_.end(); ++m) {
      if (m->second.size() > most->second.size() ||
          (m->second.size() == most->second.size() &&
           m->second.front().seq < most->second.front().seq)) {
        most = m;
      }
    }
    dropped.push_back(drop_oldest(most->first, DropReason::kAllFull));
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

std::optional<Waiting> LinkQueue::pop(std::uint64_t now_ms,
                                      std::vector<Dropped>& dropped) {
  drop_stale(now_ms, dropped);
  forget_old_turns(now_ms);
  if (waiting_.empty()) return std::nullopt;

  // Whose turn: a member without a turn that counts before all others, the
  // one with the newest link first; then the one served longest ago.
  auto next = waiting_.end();
  bool next_fresh = false;
  std::uint64_t next_rank = 0;
  for (auto m = waiting_.begin(); m != waiting_.end(); ++m) {
    auto turn = last_turn_.find(m->first);
    const bool fresh =
        turn == last_turn_.end() || !turn_counts(turn->second, now_ms);
    const std::uint64_t rank = fresh ? m->second.back().seq : turn->second.seq;
    const bool better =
        next == waiting_.end() || (fresh && !next_fresh) ||
        (fresh == next_fresh && (fresh ? rank > next_rank : rank < next_rank));
    if (better) {
      next = m;
      next_fresh = fresh;
      next_rank = rank;
    }
  }

  const Member member = next->first;
  std::deque<Item>& items = next->second;
  Waiting w = std::move(items.back().w);
  items.pop_back();
  --size_;
  if (items.empty()) waiting_.erase(next);
  const Turn turn{next_seq_++, now_ms};
  last_turn_[member] = turn;
  turns_.emplace_back(member, turn);
  return w;
}

}  // namespace korvanta::links
