/*
 * Carries out the pair, unpair and send-test-signal commands around the device record kept in the
 * session folder. pair and unpair pass straight to signal::pair and signal::unpair and print the
 * outcome. send-test-signal needs a stored device. It builds one detection record as for a fresh
 * chat message, turns the first record into a signal body and delivers it under the process-wide
 * limits. It then prints the request, followed by either the receipt or the delivery error. Any
 * text that comes back from the service is escaped with text::escape_controls before it reaches
 * `out`.
 */
#include "reader/cli/cmd_service.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <nlohmann/json.hpp>
#include <utility>

#include "detect/text.h"
#include "reader/cli/cli.h"
#include "runtime/error.h"
#include "service/device.h"
#include "service/limits.h"
#include "service/net.h"
#include "service/product.h"
#include "service/signal.h"
#include "service/social.h"
#include "service/url_mask.h"

namespace korvanta::cli {

namespace {

// The chat used by send-test-signal when no chat argument is given.
constexpr std::int64_t kTestChatId = -1000000000001;
// A listed token, so the service treats the test like a real call.
constexpr char kTestMint[] = "JUPyiwrYJFskUPiHa7hkeR8VUtAeFoSYbKedZNsDvCN";

}  // namespace

runtime::Task<Result<void>> pair_command(std::string session_dir,
                                         std::string api_url, std::string code,
                                         std::ostream& out) {
  // A failed pairing is returned unchanged, so the process entry prints its message and causes.
  auto paired = co_await signal::pair(net::http(), session_dir,
                                      std::move(api_url), std::move(code));
  if (!paired) co_return fail(paired.error());
  // The device id, the receipt and the error texts below are the service's
  // words, on their way to a terminal.
  out << "Paired as device " << text::escape_controls(paired->device.device_id)
      << ". The device key is in " << paired->stored_in << ".\n"
      << "Pick the same chats in the terminal (" << signal::kScraperPage
      << "): only chats with a rule there are used.\n"
      << std::flush;
  co_return Result<void>();
}

Result<void> unpair_command(std::string session_dir, std::ostream& out) {
  // The result is an error when removal failed; otherwise true when a stored key was deleted and
  // false when there was none to delete.
  auto removed = signal::unpair(session_dir);
  if (!removed) return fail(removed.error());
  if (*removed) {
    out << "Unpaired: the device key is deleted here. Revoke the device in the "
           "terminal too.\n";
  } else {
    out << "Not paired.\n";
  }
  out << std::flush;
  return {};
}

runtime::Task<Result<void>> send_test_signal_command(
    std::string session_dir, std::optional<std::string> chat_arg,
    std::optional<std::string> mint_arg, std::ostream& out) {
  auto device = signal::load_device(session_dir);
  // Without a stored device there is no address or key to send with, so nothing else is tried.
  if (!device) co_return fail("not paired: run `korvanta-reader pair` first");

  std::int64_t chat_id = kTestChatId;
  if (chat_arg) {
    auto parsed = parse_chat_id(*chat_arg);
    if (!parsed) co_return fail("chat id is a number like -1001234567890");
    chat_id = *parsed;
  }
  // The default mint goes through the same address check as one given on the command line.
  std::string mint = mint_arg.value_or(kTestMint);
  if (!text::is_pubkey(mint)) co_return fail("not a Solana address: " + mint);

  // One record as for a fresh message in that chat.
  auto now = std::chrono::system_clock::now();
  const std::int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(
          now.time_since_epoch())
          .count();
  const std::int64_t now_s = now_ms / 1000;
  social::Meta meta;
  meta.received_at = now_s;
  // The hash covers a fixed object marked as a test, not the bytes of any received message.
  meta.raw_sha256 = social::canonical_sha256(nlohmann::json{{"test", true}});
  meta.chat_id = chat_id;
  // The seconds are reduced below 1e9 and shifted left 20 bits, so the id stays below about
  // 1.05e15 and fits easily in int64.
  meta.message_id = (now_s % 1'000'000'000) << 20;
  meta.date = now_s;
  nlohmann::json detection = {{"inTokenList", false},
                              {"layer", "full"},
                              {"mintCheck", "none"},
                              {"test", true}};
  // social::events can drop the mint entirely; the empty result is reported as an ignored mint
  // rather than as a failure to build.
  auto records =
      social::events(meta, {social::Found{detection, mint, "text"}}, now_ms);
  if (records.empty()) {
    co_return fail(mint + " is never sent (WSOL, USDC and USDT are ignored)");
  }
  // Only the first record is sent; signal_body fails when that record lacks a chat, a message or a
  // time.
  auto body = signal::signal_body(records.front());
  if (!body) co_return fail("event without chat, message or time");

  // The address as the HTTP client names it in its errors: it may carry a
  // key, and it is outside text (the service gave it at pairing).
  out << "POST "
      << text::escape_controls(net::masked_url(device->api_url + "/signals"))
      << ' ' << body->dump() << '\n'
      << std::flush;
  // While this one delivery runs, every pause the limits impose prints a notice to standard error.
  signal::Limits::global().on_pause([](signal::Clock::duration wait) {
    error_line(signal::pause_notice(wait));
  });
  auto d = co_await signal::deliver(net::http(), *device,
                                    signal::Limits::global(), *body);
  // The handler is cleared again so later users of the global limits do not print through this
  // command.
  signal::Limits::global().on_pause({});
  // The outcome holds either a receipt or an error text; the attempt count and elapsed
  // milliseconds are printed in both cases.
  if (const auto* r = d.receipt()) {
    out << "receipt " << text::escape_controls(r->id.value_or("")) << ": state "
        << text::escape_controls(r->state)
        << (r->reason ? ", reason " + text::escape_controls(*r->reason)
                      : std::string())
        << " (http " << r->http << ", " << d.attempts << " attempt(s), " << d.ms
        << " ms)\n";
  } else {
    out << "not delivered: " << text::escape_controls(*d.error()) << " ("
        << d.attempts << " attempt(s), " << d.ms << " ms)\n";
  }
  out << std::flush;
  co_return Result<void>();
}

}  // namespace korvanta::cli
