/*
 * Turns TDLib's answer to getMessage for a just-pinned message into a Fetched record for the
 * reading loop. pinned_task sends the request and hands the answer to pinned_fetched. That
 * function fills in chat, message id and time, then sets the result to the error text, an age
 * refusal, or the message's texts as one post.
 */
#include "reader/loop/pinned.h"

#include <string>
#include <utility>

#include "reader/loop/road.h"
#include "reader/tg/texts.h"

namespace korvanta::loop {

Fetched pinned_fetched(const tg::TdResult& answer, std::int64_t chat,
                       std::int64_t msg_id, std::uint64_t t) {
  Fetched f;
  f.chat = chat;
  f.msg_id = msg_id;
  f.t = t;
  if (!answer) {
    f.result = answer.error().message;
    return f;
  }
  const nlohmann::json& message = *answer;
  f.date = static_cast<std::int32_t>(int_field(message, "date"));
  // `t` is in ms and the date in s: t=1'700'000'000'000 with date 1'699'999'340 gives age 660,
  // over the 600 s limit.
  const std::int64_t age = static_cast<std::int64_t>(t / 1000) - f.date;
  if (age > kPinnedMaxAgeSecs) {
    f.result = "pinned message is older than " +
               std::to_string(kPinnedMaxAgeSecs) + " s";
    // A refused message reports date 0, as an error answer does.
    f.date = 0;
    return f;
  }
  f.result = Posts{tg::texts(message.value("content", nlohmann::json()),
                             message.value("reply_markup", nlohmann::json()))};
  return f;
}

runtime::Task<void> pinned_task(std::shared_ptr<tg::Td> td, std::int64_t chat,
                                std::int64_t msg_id, std::uint64_t t,
                                runtime::Sender<Fetched> out) {
  tg::Object req1 = {
      {"@type", "getMessage"}, {"chat_id", chat}, {"message_id", msg_id}};
  tg::TdResult answer = co_await td->call(std::move(req1));
  out.try_send(pinned_fetched(answer, chat, msg_id, t));
}

}  // namespace korvanta::loop
