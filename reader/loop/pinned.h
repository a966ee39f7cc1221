#ifndef KORVANTA_READER_LOOP_PINNED_H_
#define KORVANTA_READER_LOOP_PINNED_H_

// The pinned-message task: reads a message that was just pinned in a source
// chat and reports its texts to the reading loop as a Fetched without link.

#include <cstdint>
#include <memory>

#include "reader/loop/records.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"

namespace korvanta::loop {

/// A pinned message older than this (seconds, at the pin) is not read.
inline constexpr std::int64_t kPinnedMaxAgeSecs = 600;

/// The Fetched for getMessage's answer: the message's texts as one post, or
/// TDLib's error, or "pinned message is older than 600 s" (date kept).
/// `t` is when the loop saw the pin (ms).
Fetched pinned_fetched(const tg::TdResult& answer, std::int64_t chat,
                       std::int64_t msg_id, std::uint64_t t);

/// Sends getMessage and reports the outcome on `out` (dropped when the loop
/// is gone).
runtime::Task<void> pinned_task(std::shared_ptr<tg::Td> td, std::int64_t chat,
                                std::int64_t msg_id, std::uint64_t t,
                                runtime::Sender<Fetched> out);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_PINNED_H_
