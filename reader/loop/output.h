#ifndef KORVANTA_READER_LOOP_OUTPUT_H_
#define KORVANTA_READER_LOOP_OUTPUT_H_

// Where a decided call goes: the output task (by mode: a text message with
// the mint address to the destination chat, or only a record of what would
// have been done) and the signal step (social-event records, their signal
// bodies offered to the signal queue).

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reader/config/config.h"
#include "reader/loop/log.h"
#include "reader/tg/td_client.h"
#include "runtime/channel.h"
#include "runtime/runtime.h"
#include "service/signal.h"
#include "service/social.h"

namespace korvanta::loop {

/// The sendMessage request that posts exactly `ca` to `chat`.
tg::RequestText send_message_request(std::int64_t chat, std::string_view ca);

/// The JSON text of the "result" object of the output line for the modes
/// that send nothing to Telegram; none for forward mode with a destination.
std::optional<std::string> offline_result(
    Mode mode, const std::optional<std::int64_t>& dest);

/// The output step: works out the result by mode (in forward mode sending
/// the message; the result follows TDLib's answer) and sends the "sent" line
/// on `results` (dropped when the loop is gone). Returns at once.
void start_output(runtime::Executor ex, Mode mode,
                  std::optional<std::int64_t> destination,
                  std::shared_ptr<tg::Td> td, std::string ca,
                  lines::CallMeta meta, runtime::Sender<std::string> results);

/// The signal step: one "event" line per social-event record of the call,
/// each offered to `queue` when there is one. Runs on the loop's task.
void signal_step(Log& log, const signal::Sender* queue,
                 const social::Meta& meta,
                 const std::vector<social::Found>& found);

}  // namespace korvanta::loop

#endif  // KORVANTA_READER_LOOP_OUTPUT_H_
