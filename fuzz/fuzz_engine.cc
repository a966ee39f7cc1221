// Feeds arbitrary messages through Engine::process_opts and checks what every
// decision promises.
//
// Input layout (any bytes are accepted): byte 0 picks the engine settings;
// the rest is a list of messages separated by NUL bytes. A message's first
// byte steers the call (standalone, chat, clock step, verify_failed after);
// its remaining bytes are the text pieces, separated by 0x1E.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "detect/engine.h"
#include "detect/index.h"
#include "detect/mint_testing.h"
#include "detect/text.h"
#include "detect/tokens.h"

namespace {

using namespace korvanta;

// Listed addresses the seed corpus spells out, so the fuzzer starts from
// messages that reach every layer and rule.
constexpr const char* kSeedTokens[][3] = {
    {"ZAAAAmoonrise7Xyk7Mp2QwXr9TnB4vYc8HjL3sDf6G", "MOON", "Moon Rise"},
    {"ZBBBBshared9Qk7Mp2QwXr9TnB4vYc8HjL3sDf6GhNa", "SHB", "Shared B"},
    {"ZCCCCshared9Qzk7Mp2QwXr9TnB4vYc8HjL3sDf6Gha", "SHC", "Shared C"},
    {"ZDDDDrugpu11Xk7Mp2QwXr9TnB4vYc8HjL3sDf6GhNa", "RUGPULL", "Rug"},
};

// Builds the shared index once per process from the four seed tokens plus 2000 random mints drawn
// from a generator with the fixed seed 2024, so every run sees the same list. The pointer is never
// freed, so the index outlives every fuzz call.
const index::Index& fuzz_index() {
  static const index::Index* idx = [] {
    std::vector<tokens::Token> list;
    for (const auto& t : kSeedTokens) list.push_back({t[0], t[1], t[2]});
    std::mt19937_64 rng(2024);
    for (int i = 0; i < 2000; ++i) {
      list.push_back({testing::random_mint(rng), "SYM", "Name"});
    }
    auto built = index::Index::build(std::move(list));
    if (!built) std::abort();
    auto* index = new index::Index(std::move(*built));  // lives for the run
    // The TAIL token reaches the index through push after Index::build rather than through build's
    // list.
    index->push(
        {"ZEEEEtaiq5Rwk7Mp2QwXr9TnB4vYc8HjL3sDf6GhNa5", "TAIL", "Tail"});
    return index;
  }();
  return *idx;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Checks every action against the index. Forward comes only for listed addresses the index knows,
// Verify only for unlisted valid pubkeys it does not know, Skip always carries a pubkey, and
// Ambiguous needs a chat call with at least two known candidates. In standalone calls, Forward and
// Verify must come from the Full layer, and a PagePiece skip only from another layer.
void check_outcome(const engine::Outcome& out, const index::Index& idx,
                   bool standalone) {
  for (const engine::Action& action : out.actions) {
    if (const auto* f = std::get_if<engine::Forward>(&action)) {
      check(f->hit.in_token_list && idx.id_of(f->hit.address).has_value());
      check(!standalone || f->hit.layer == find::Layer::Full);
    } else if (const auto* v = std::get_if<engine::Verify>(&action)) {
      check(!v->hit.in_token_list && text::is_pubkey(v->hit.address) &&
            !idx.id_of(v->hit.address).has_value());
      check(!standalone || v->hit.layer == find::Layer::Full);
    } else if (const auto* s = std::get_if<engine::Skip>(&action)) {
      check(text::is_pubkey(s->hit.address));
      check(s->reason.kind != engine::SkipReason::PagePiece ||
            (standalone && s->hit.layer != find::Layer::Full));
    } else {
      const auto& amb = std::get<engine::Ambiguous>(action);
      check(!standalone && amb.candidates.size() >= 2);
      for (const auto& c : amb.candidates) check(idx.id_of(c).has_value());
    }
  }
}

// Clock steps in milliseconds, picked by bits 3 to 5 of a message's control byte; for example,
// control 0x18 picks index 3 and advances now by 121000.
constexpr std::uint64_t kSteps[] = {0,      1000,    60000,    121000,
                                    301000, 3600000, 86400000, 172800000};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const index::Index& idx = fuzz_index();
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  engine::EngineConfig cfg;
  // Bit 0 sets pick_newest, a clear bit 1 sets first_only, bits 2 and 3 give token_cap 0 to 3, and
  // bits 4 to 6 give history_max_len 0 to 7; for example, 0x35 gives true, true, 1 and 3.
  const unsigned char settings = static_cast<unsigned char>(input[0]);
  cfg.limits.pick_newest = settings & 1;
  cfg.first_only = !(settings & 2);
  cfg.token_cap = (settings >> 2) & 3;
  cfg.history_max_len = (settings >> 4) & 7;
  engine::Engine engine(cfg);

  std::uint64_t now = 1'700'000'000'000;
  std::int64_t one_off_key = 1'000'000;
  std::size_t pos = 1;
  // Because the loop runs while pos equals the size, a trailing NUL yields one last empty message,
  // which is skipped; at most 64 messages are read per input.
  for (int messages = 0; pos <= input.size() && messages < 64; ++messages) {
    std::size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) end = input.size();
    std::string_view message = input.substr(pos, end - pos);
    pos = end + 1;
    if (message.empty()) continue;

    const unsigned char control = static_cast<unsigned char>(message[0]);
    message.remove_prefix(1);
    const bool standalone = control & 1;
    // Bits 1 and 2 choose one of four chats, -100 to -103.
    const std::int64_t chat = -100 - ((control >> 1) & 3);
    // The backward jump comes before the step, so a zero step leaves the clock 5 seconds earlier
    // than the previous message.
    if (control & 0x80) now -= 5000;  // the caller's clock may jump back
    now += kSteps[(control >> 3) & 7];

    std::vector<std::string> pieces;
    // Adjacent separators, or an empty body, still yield empty pieces, so process_opts also sees
    // empty texts.
    for (std::size_t p = 0;;) {
      const std::size_t q = message.find('\x1E', p);
      pieces.emplace_back(message.substr(
          p, q == std::string_view::npos ? std::string_view::npos : q - p));
      if (q == std::string_view::npos) break;
      p = q + 1;
    }

    // Each standalone call gets a fresh key counting up from 1000001 and forgets it right after,
    // while chat calls share the chat id as their key.
    const std::int64_t key = standalone ? ++one_off_key : chat;
    const engine::Outcome out =
        engine.process_opts(idx, key, chat, now, pieces, standalone);
    check_outcome(out, idx, standalone);
    if (standalone) engine.forget(key);
    // With bit 6 set, every Verify address of this outcome is reported as failed for the chat
    // after its checks.
    if (control & 0x40) {
      for (const auto& action : out.actions) {
        if (const auto* v = std::get_if<engine::Verify>(&action)) {
          engine.verify_failed(chat, v->hit.address);
        }
      }
    }
  }
  return 0;
}
