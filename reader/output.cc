/*
 * Builds the TDLib sendMessage request for a found address, decides when nothing is sent at all,
 * and turns each send attempt or signal event into a result or log line. output_task asks
 * offline_result first and calls the client only when that gives no answer, so one result line
 * always follows. signal_step turns found items into event records, offers each to the signal
 * queue when there is one, and logs whether it was taken.
 */
#include "reader/output.h"

#include <utility>

#include "reader/road.h"

namespace korvanta::loop {

// The address goes out as plain formattedText with an empty entity list, so it carries no markup;
// every optional field is sent explicitly as null.
nlohmann::json send_message_request(std::int64_t chat, const std::string& ca) {
  return {{"@type", "sendMessage"},
          {"chat_id", chat},
          {"topic_id", nullptr},
          {"reply_to", nullptr},
          {"options", nullptr},
          {"reply_markup", nullptr},
          {"input_message_content",
           {{"@type", "inputMessageText"},
            {"text", {{"@type", "formattedText"}, {"text", ca}, {"entities", nlohmann::json::array()}}},
            {"link_preview_options", nullptr},
            {"clear_draft", false}}}};
}

// Signal mode never sends; dry run, or a missing destination in any other mode, answers dry_run;
// only a different mode with a destination gets no answer, which means a real send is due.
std::optional<nlohmann::json> offline_result(Mode mode, const std::optional<std::int64_t>& dest) {
  if (mode == Mode::Signal) return nlohmann::json{{"telegram", false}};
  if (mode == Mode::DryRun || !dest) return nlohmann::json{{"dry_run", true}};
  return std::nullopt;
}

runtime::Task<void> output_task(Mode mode, std::optional<std::int64_t> destination,
                                std::shared_ptr<tg::Td> td, std::string ca, nlohmann::json meta,
                                runtime::Sender<nlohmann::json> results) {
  // Taken before the offline check, so offline results carry both times as well.
  const std::uint64_t t_send = wall_ms();
  std::optional<nlohmann::json> result = offline_result(mode, destination);
  if (!result) {
    // The destination is set here, because offline_result gives no answer only when it is present.
    tg::TdResult answer = co_await td->call(send_message_request(*destination, ca));
    if (answer) {
      result = nlohmann::json{{"local_msg_id", int_field(*answer, "id")}};
    } else {
      result = nlohmann::json{{"error", answer.error().message}};
    }
  }
  const std::uint64_t t_local_done = wall_ms();
  // The result is handed over with try_send, so the task never waits on the receiving side.
  results.try_send(
      lines::sent(ca, std::move(meta), std::move(*result), t_send, t_local_done));
}

void signal_step(Log& log, const signal::Sender* queue, const social::Meta& meta,
                 const std::vector<social::Found>& found) {
  const std::uint64_t now = wall_ms();
  for (nlohmann::json& record : social::events(meta, found, static_cast<std::int64_t>(now))) {
    // Stays unset when there is no queue, so the log line tells "no queue" apart from "refused"
    // (false).
    std::optional<bool> queued;
    if (queue) {
      if (queue->revoked()) {
        queued = false;
      } else if (std::optional<nlohmann::json> body = signal::signal_body(record)) {
        queued = queue->offer(std::move(*body));
      } else {
        queued = false;
      }
    }
    // wall_ms is read again for each record, so the log time is when the line is written, while
    // all events of one step share `now`.
    log.write(lines::event(wall_ms(), std::move(record), queued));
  }
}

}  // namespace korvanta::loop
