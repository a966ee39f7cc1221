#include "reader/loop/output.h"

#include <utility>

#include "reader/loop/road.h"

namespace korvanta::loop {

nlohmann::json send_message_request(std::int64_t chat, const std::string& ca) {
  // Key by key, as it is built for every call: a brace list builds a
  // two-element array for each key first.
  nlohmann::json text = nlohmann::json::object();
  text["@type"] = "formattedText";
  text["text"] = ca;
  text["entities"] = nlohmann::json::array();
  nlohmann::json content = nlohmann::json::object();
  content["@type"] = "inputMessageText";
  content["text"] = std::move(text);
  content["link_preview_options"] = nullptr;
  content["clear_draft"] = false;
  nlohmann::json request = nlohmann::json::object();
  request["@type"] = "sendMessage";
  request["chat_id"] = chat;
  request["topic_id"] = nullptr;
  request["reply_to"] = nullptr;
  request["options"] = nullptr;
  request["reply_markup"] = nullptr;
  request["input_message_content"] = std::move(content);
  return request;
}

std::optional<nlohmann::json> offline_result(
    Mode mode, const std::optional<std::int64_t>& dest) {
  if (mode == Mode::Signal) return nlohmann::json{{"telegram", false}};
  if (mode == Mode::DryRun || !dest) return nlohmann::json{{"dry_run", true}};
  return std::nullopt;
}

void start_output(runtime::Executor ex, Mode mode,
                  std::optional<std::int64_t> destination,
                  std::shared_ptr<tg::Td> td, std::string ca,
                  nlohmann::json meta,
                  runtime::Sender<nlohmann::json> results) {
  const std::uint64_t t_send = wall_ms();
  if (std::optional<nlohmann::json> result =
          offline_result(mode, destination)) {
    results.try_send(lines::sent(ca, std::move(meta), std::move(*result),
                                 t_send, wall_ms()));
    return;
  }
  // The answer becomes the line where it arrives: waking a worker of the
  // runtime for each call cost more than the rest of the call's road.
  auto done = [ca, meta = std::move(meta), results = std::move(results),
               t_send](tg::TdResult answer) mutable {
    nlohmann::json result =
        answer ? nlohmann::json{{"local_msg_id", int_field(*answer, "id")}}
               : nlohmann::json{{"error", answer.error().message}};
    results.try_send(
        lines::sent(ca, std::move(meta), std::move(result), t_send, wall_ms()));
  };
  tg::call_then(std::move(td), std::move(ex),
                send_message_request(*destination, ca), std::move(done));
}

void signal_step(Log& log, const signal::Sender* queue,
                 const social::Meta& meta,
                 const std::vector<social::Found>& found) {
  const std::uint64_t now = wall_ms();
  for (nlohmann::json& record :
       social::events(meta, found, static_cast<std::int64_t>(now))) {
    std::optional<bool> queued;
    if (queue) {
      if (queue->revoked()) {
        queued = false;
      } else if (std::optional<nlohmann::json> body =
                     signal::signal_body(record)) {
        queued = queue->offer(std::move(*body));
      } else {
        queued = false;
      }
    }
    log.write(lines::event(wall_ms(), std::move(record), queued));
  }
}

}  // namespace korvanta::loop
