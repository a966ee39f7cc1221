#include "reader/links/queue.h"

#include <algorithm>
#include <utility>

namespace korvanta::links {

std::string_view drop_reason_name(DropReason why) {
  switch (why) {
    case DropReason::kChatFull:
      return "chat_queue_full";
    case DropReason::kAllFull:
      return "queue_full";
    case DropReason::kWaitedTooLong:
      return "waited_too_long";
  }
  return "unknown";
}

LinkQueue::LinkQueue(Limits limits) : limits_(limits) {
  limits_.per_chat = std::max<std::size_t>(limits_.per_chat, 1);
  limits_.total = std::max<std::size_t>(limits_.total, 1);
  limits_.max_wait_ms = std::max<std::uint64_t>(limits_.max_wait_ms, 1);
}

std::size_t LinkQueue::size(std::int64_t chat) const {
  auto it = chats_.find(chat);
  return it == chats_.end() ? 0 : it->second.size();
}

Dropped LinkQueue::drop_oldest(std::int64_t chat, DropReason why) {
  std::deque<Item>& items = chats_.at(chat);
  Dropped d{std::move(items.front().w), why};
  items.pop_front();
  --size_;
  forget_if_empty(chat);
  return d;
}

void LinkQueue::forget_if_empty(std::int64_t chat) {
  auto it = chats_.find(chat);
  if (it == chats_.end() || !it->second.empty()) return;
  chats_.erase(it);
  rotation_.erase(std::find(rotation_.begin(), rotation_.end(), chat));
}

std::vector<Dropped> LinkQueue::push(Waiting w) {
  std::vector<Dropped> dropped;
  const std::int64_t chat = w.chat;
  auto [it, added] = chats_.try_emplace(chat);
  // A chat that starts waiting takes its turn after those already waiting.
  if (added) rotation_.push_back(chat);
  it->second.push_back(Item{next_seq_++, std::move(w)});
  ++size_;
  if (it->second.size() > limits_.per_chat) {
    dropped.push_back(drop_oldest(chat, DropReason::kChatFull));
  }
  while (size_ > limits_.total) {
    // The chat holding the most pays for the overflow; between equals, the
    // one whose oldest link is older. The link just added is the newest of
    // all, so it is never chosen while another link waits.
    auto most = chats_.begin();
    for (auto c = chats_.begin(); c != chats_.end(); ++c) {
      if (c->second.size() > most->second.size() ||
          (c->second.size() == most->second.size() &&
           c->second.front().seq < most->second.front().seq)) {
        most = c;
      }
    }
    dropped.push_back(drop_oldest(most->first, DropReason::kAllFull));
  }
  return dropped;
}

std::optional<Waiting> LinkQueue::pop(std::uint64_t now_ms,
                                      std::vector<Dropped>& dropped) {
  // Let go of every link that waited too long, oldest first.
  std::vector<Item> stale;
  for (auto& [chat, items] : chats_) {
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
  }
  std::sort(stale.begin(), stale.end(),
            [](const Item& a, const Item& b) { return a.seq < b.seq; });
  for (Item& item : stale) {
    const std::int64_t chat = item.w.chat;
    dropped.push_back(Dropped{std::move(item.w), DropReason::kWaitedTooLong});
    forget_if_empty(chat);
  }

  if (rotation_.empty()) return std::nullopt;
  // The chat whose turn it is gives its newest link and goes to the back.
  const std::int64_t chat = rotation_.front();
  rotation_.pop_front();
  std::deque<Item>& items = chats_.at(chat);
  Waiting next = std::move(items.back().w);
  items.pop_back();
  --size_;
  if (items.empty()) {
    chats_.erase(chat);
  } else {
    rotation_.push_back(chat);
  }
  return next;
}

}  // namespace korvanta::links
