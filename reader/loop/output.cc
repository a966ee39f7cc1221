/*
 * Turns a decided call into output. `start_output` either reports at once for modes that send
 * nothing, or posts the address with a hand-built sendMessage request and makes the "sent" line
 * inside TDLib's answer callback; both paths hand that line to `results`. `signal_step` writes one
 * "event" line per social record and, when there is a queue, offers each record's signal body to
 * it.
 */
#include "reader/loop/output.h"

#include <utility>

#include "reader/loop/road.h"
#include "runtime/json_text.h"

namespace korvanta::loop {

tg::RequestText send_message_request(std::int64_t chat, std::string_view ca) {
  tg::RequestText request;
  std::string& out = request.text;
  out.reserve(320);
  // The text is written in place, so each nested object must be closed before its parent takes
  // another key.
  json_text::ObjectText o(out);
  o.str("@type", "sendMessage").i64("chat_id", chat);
  {
    json_text::ObjectText content(o.key("input_message_content"));
    content.str("@type", "inputMessageText")
        .boolean("clear_draft", false)
        .null("link_preview_options");
    json_text::ObjectText text(content.key("text"));
    text.str("@type", "formattedText").raw("entities", "[]").str("text", ca);
    text.close();
    content.close();
  }
  o.null("options").null("reply_markup").null("reply_to").null("topic_id");
  o.close();
  return request;
}

std::optional<std::string> offline_result(
    Mode mode, const std::optional<std::int64_t>& dest) {
  // Signal mode is checked first, so it wins even with a destination; a mode with no destination
  // falls through to the dry-run result.
  if (mode == Mode::Signal) return std::string(R"({"telegram":false})");
  if (mode == Mode::DryRun || !dest) return std::string(R"({"dry_run":true})");
  return std::nullopt;
}

void start_output(runtime::Executor ex, Mode mode,
                  std::optional<std::int64_t> destination,
                  std::shared_ptr<tg::Td> td, std::string ca,
                  lines::CallMeta meta, runtime::Sender<std::string> results) {
  // Taken before the mode is decided, so offline lines carry both a send and a done time.
  const std::uint64_t t_send = wall_ms();
  if (std::optional<std::string> result = offline_result(mode, destination)) {
    results.try_send(lines::sent(ca, meta, *result, t_send, wall_ms()));
    return;
  }
  // The answer becomes the line where it arrives: waking a worker of the
  // runtime for each call cost more than the rest of the call's road.
  tg::RequestText request = send_message_request(*destination, ca);
  auto done = [ca = std::move(ca), meta, results = std::move(results),
               t_send](tg::TdResult answer) mutable {
    // The result is {"local_msg_id":N} from TDLib's answer, or {"error":text} on failure.
    std::string result;
    json_text::ObjectText o(result);
    if (answer) {
      o.i64("local_msg_id", int_field(*answer, "id"));
    } else {
      o.str("error", answer.error().message);
    }
    o.close();
    results.try_send(lines::sent(ca, meta, result, t_send, wall_ms()));
  };
  tg::call_then(std::move(td), std::move(ex), std::move(request),
                std::move(done));
}

void signal_step(Log& log, const signal::Sender* queue,
                 const social::Meta& meta,
                 const std::vector<social::Found>& found) {
  const std::uint64_t now = wall_ms();
  // Without a queue only the records' text is built, never their JSON trees.
  if (!queue) {
    // Only the log wants the records: their text is all that is made.
    for (const std::string& record :
         social::event_texts(meta, found, static_cast<std::int64_t>(now))) {
      log.write_text(lines::event(wall_ms(), record, std::nullopt));
    }
    return;
  }
  for (nlohmann::json& record :
       social::events(meta, found, static_cast<std::int64_t>(now))) {
    std::optional<bool> queued;
    // A revoked queue marks every record as not queued without building a signal body.
    if (queue->revoked()) {
      queued = false;
    } else if (std::optional<nlohmann::json> body =
                   signal::signal_body(record)) {
      queued = queue->offer(std::move(*body));
    } else {
      queued = false;
    }
    // Each line gets its own clock reading, which may differ from `now` used for the records.
    log.write_text(lines::event(wall_ms(), json_text::dump(record), queued));
  }
}

}  // namespace korvanta::loop
