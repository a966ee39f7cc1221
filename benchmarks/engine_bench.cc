// Engine::process_opts over a realistic mix of call messages against a
// 3M-token index, per message (p50, p99), next to the floor: the three
// regular expressions alone on the same messages.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "benchmarks/bench_summary.h"
#include "detect/engine.h"
#include "detect/index.h"
#include "detect/mint_testing.h"
#include "detect/rules.h"
#include "detect/text.h"

namespace {

using namespace korvanta;
using Clock = std::chrono::steady_clock;

// The index holds this many random mint addresses, which is where the "3M tokens" in the figure
// names comes from.
constexpr std::size_t kTokens = 3'000'000;
// The benchmarks below run 3 * kMessages iterations, so each message is processed three times.
constexpr std::size_t kMessages = 4096;
// Chat ids are -1000 minus a number in 0..47. Messages therefore share 48 chats, and each chat
// builds up recent history in the engine.
constexpr int kChats = 48;

// `pieces` are the separate texts handed to process_opts together. `kind` names the generator case
// that made the message, and BM_ProcessOptsByKind filters on it.
struct Message {
  std::int64_t chat;
  std::vector<std::string> pieces;
  std::string kind;
};

struct Corpus {
  index::Index index;
  // Taken from the token list before it is moved into the index.
  std::vector<std::string> listed;  // a sample of listed addresses
  std::vector<Message> messages;
};

constexpr const char* kWords[] = {
    "gm",        "frens",   "this",      "one",    "is",      "going",
    "to",        "send",    "hard",      "chart",  "looks",   "clean",
    "dev",       "based",   "liquidity", "locked", "holders", "growing",
    "we",        "are",     "so",        "early",  "moon",    "soon",
    "volume",    "pumping", "watch",     "entry",  "here",    "ser",
    "wen",       "listing", "whales",    "buying", "dip",     "again",
    "community", "strong",  "vibes",     "alpha",  "call",    "today",
    "check",     "socials", "website",   "launch", "fair",    "stealth",
};

// Adds whole words until the text reaches min_bytes, so the result can overshoot by up to one
// word. About one gap in nine is ". " and the rest are single spaces.
std::string chatter(std::mt19937_64& rng, std::size_t min_bytes) {
  std::string s;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kWords) - 1);
  while (s.size() < min_bytes) {
    if (!s.empty()) s += (rng() % 9 == 0) ? ". " : " ";
    s += kWords[pick(rng)];
  }
  return s;
}

// True only with at least 2 digits, 6 capitals and 6 lower-case letters.
bool random_looking(std::string_view a) {
  int d = 0, u = 0, l = 0;
  for (char c : a) {
    d += c >= '0' && c <= '9';
    u += c >= 'A' && c <= 'Z';
    l += c >= 'a' && c <= 'z';
  }
  return d >= 2 && u >= 6 && l >= 6;
}

// Swaps a, o and e for Cyrillic letters and A for a Greek capital. It adds a zero-width space
// after every fourth input byte, that is after indexes 3, 7, 11 and so on.
std::string look_alike(std::string_view a) {
  std::string out;
  for (std::size_t i = 0; i < a.size(); ++i) {
    switch (a[i]) {
      case 'a':
        out += "\u0430";
        break;
      case 'o':
        out += "\u043E";
        break;
      case 'e':
        out += "\u0435";
        break;
      case 'A':
        out += "\u0391";
        break;
      default:
        out += a[i];
    }
    if (i % 4 == 3) out += "\u200B";
  }
  return out;
}

// Built once on first use. The fixed seed 3 gives the same tokens and messages on every run, and
// the recorded outcome digest depends on that.
const Corpus& corpus() {
  static const Corpus* c = [] {
    auto* corpus = new Corpus;
    std::mt19937_64 rng(3);
    std::vector<tokens::Token> list;
    list.reserve(kTokens);
    for (std::size_t i = 0; i < kTokens; ++i) {
      list.push_back({testing::random_mint(rng), "SYM", "Token"});
    }
    // The stride 7919 spreads the 2000 samples over the list. For example, i = 1999 gives
    // 15,830,081 % 3,000,000 = 830,081.
    for (std::size_t i = 0; i < 2000; ++i) {
      corpus->listed.push_back(list[(i * 7919) % kTokens].ca);
    }
    auto built = index::Index::build(std::move(list));
    // Nothing below can run without the index.
    if (!built) std::abort();
    corpus->index = std::move(*built);

    std::uniform_int_distribution<int> chat(0, kChats - 1);
    std::uniform_int_distribution<std::size_t> listed(0, 1999);
    std::uniform_int_distribution<std::size_t> filler(80, 300);
    // Draws fresh addresses rather than taking them from the list, and keeps drawing until one
    // passes random_looking.
    const auto unlisted = [&] {
      for (;;) {
        std::string a = testing::random_mint(rng);
        if (random_looking(a)) return a;
      }
    };
    auto& out = corpus->messages;
    const auto add = [&](std::int64_t chat_id, std::string text,
                         const char* kind) {
      out.push_back({chat_id, {std::move(text)}, kind});
    };
    // Out of 20 draws, 8 are chatter, 3 plain, 1 split, 2 fragment, 1 look-alike, 1 riddle, 1
    // ordinal, 2 warning and 1 pieces (the default, value 19).
    while (out.size() < kMessages) {
      const std::int64_t c = -1000 - chat(rng);
      const std::string& l = corpus->listed[listed(rng)];
      const std::size_t f = filler(rng);
      switch (rng() % 20) {
        case 0:
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6:
        case 7:
          add(c, chatter(rng, f + 70), "chatter");
          break;
        case 8:
        case 9:
        case 10:
          add(c,
              chatter(rng, f / 2) + "\nCA: " + l + "\n" + chatter(rng, f / 2),
              "plain");
          break;
        // The address is cut after 22 characters. The first part ends one message and the rest
        // starts the next message in the same chat, so the whole address appears only across the
        // chat's history.
        case 11: {
          const std::string u = unlisted();
          add(c, chatter(rng, f / 2) + " first half " + u.substr(0, 22),
              "split");
          add(c, u.substr(22) + " " + chatter(rng, f / 2), "split");
          break;
        }
        case 12:
        case 13:
          // Twelve characters from offset 10 of a listed address, never the whole address.
          add(c, chatter(rng, f) + " ticker piece " + l.substr(10, 12),
              "fragment");
          break;
        case 14:
          add(c,
              chatter(rng, f / 2) + " " + look_alike(l) + " " +
                  chatter(rng, f / 3),
              "look-alike");
          break;
        case 15: {
          std::string d = l;
          // Puts "xyz" inside the address at offset 17, and the message text tells the reader to
          // remove it.
          d.insert(17, "xyz");
          add(c, "remove the word xyz from: " + d + " " + chatter(rng, f / 2),
              "riddle");
          break;
        }
        case 16: {
          const std::string& l2 = corpus->listed[listed(rng)];
          const std::string& l3 = corpus->listed[listed(rng)];
          add(c,
              chatter(rng, f / 3) + "\n1) " + l + "\n2) " + l2 + "\n3) " + l3 +
                  "\nbuy the 2nd one",
              "ordinal");
          break;
        }
        case 17:
        case 18:
          add(c,
              (rng() % 2 ? "dont buy " + l + " "
                         : std::string("avoid this, ")) +
                  chatter(rng, f),
              "warning");
          break;
        default: {
          // A forwarded block with several pieces.
          Message m{
              c, {chatter(rng, f / 2), "CA: " + l, chatter(rng, 60)}, "pieces"};
          out.push_back(std::move(m));
        }
      }
    }
    // A split draw adds two messages, so the loop can finish one past kMessages. The resize trims
    // the corpus to exactly kMessages.
    out.resize(kMessages);
    return corpus;
  }();
  return *c;
}

// Takes the vector by value because nth_element reorders it. The index is floor(p * (n - 1)), with
// no interpolation. For example, 12,288 samples at p = 0.99 give 0.99 * 12,287 = 12,164.13, so the
// index is 12,164. An empty vector yields 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  const auto k =
      static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k),
                   v.end());
  return v[k];
}

// The figure names are `name` plus " p50" or " p99". The compare() calls refer to figures by these
// exact strings.
void report(benchmark::State& state, const std::string& name,
            const std::vector<double>& us) {
  const double p50 = percentile(us, 0.50);
  const double p99 = percentile(us, 0.99);
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
  bench::record(name + " p50", p50, "us");
  bench::record(name + " p99", p99, "us");
}

// Every decision of a run as text. Work on the engine's speed must leave it
// byte for byte the same, so the bench keeps its digest (FNV-1a, 64 bits)
// and fails when it moves; a deliberate change of detection records the new
// one here.
constexpr std::uint64_t kRecordedOutcomes = 0x83d0409db40006c8ULL;

// Writes one line per action: its kind, address, offset, listed flag and layer as an integer. A
// skip adds its reason, and an ambiguous action lists its candidates. Each message then ends with
// "warning" or "end", so a message with no actions still changes the text.
void append_outcome(std::string& out, const engine::Outcome& o) {
  const auto hit = [&out](const char* kind, const find::Hit& h) {
    out += kind;
    out += ' ' + h.address + ' ' + std::to_string(h.offset) + ' ' +
           (h.in_token_list ? "listed " : "unlisted ") +
           std::to_string(static_cast<int>(h.layer));
  };
  for (const engine::Action& a : o.actions) {
    if (const auto* f = std::get_if<engine::Forward>(&a)) {
      hit("forward", f->hit);
    } else if (const auto* v = std::get_if<engine::Verify>(&a)) {
      hit("verify", v->hit);
    } else if (const auto* s = std::get_if<engine::Skip>(&a)) {
      hit("skip", s->hit);
      out += ' ' + s->reason.name();
    } else if (const auto* m = std::get_if<engine::Ambiguous>(&a)) {
      out += "ambiguous " + std::to_string(m->offset);
      for (const std::string& c : m->candidates) out += ' ' + c;
    }
    out += '\n';
  }
  out += o.warning ? "warning\n" : "end\n";
}

// Uses the standard 64-bit FNV-1a offset basis and prime.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

void BM_ProcessOpts(benchmark::State& state) {
  const Corpus& c = corpus();
  engine::Engine engine;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  // A fixed start and a fixed step of 700 per message keep any time-dependent decision the same
  // from run to run, which the digest needs.
  std::uint64_t now = 1'700'000'000'000;
  std::size_t i = 0;
  std::size_t actions = 0;
  std::string decisions;
  for (auto _ : state) {
    // Cycles through the corpus. On the second and third passes, each chat already holds history
    // from the earlier passes.
    const Message& m = c.messages[i++ % c.messages.size()];
    now += 700;
    const auto t0 = Clock::now();
    engine::Outcome out =
        engine.process_opts(c.index, m.chat, m.chat, now, m.pieces, false);
    const auto t1 = Clock::now();
    actions += out.actions.size();
    benchmark::DoNotOptimize(out);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    // Runs after t1, so building the decision text is left out of the measured time.
    append_outcome(decisions, out);
  }
  state.counters["actions"] = static_cast<double>(actions);
  // `i` counts the messages processed. With the fixed iteration count it is 3 * kMessages.
  const std::uint64_t digest = fnv1a(decisions);
  char detail[80];
  std::snprintf(detail, sizeof detail,
                "%zu messages, %zu bytes, digest %016llx", i, decisions.size(),
                static_cast<unsigned long long>(digest));
  // A digest that differs makes checks_pass false, and the process then exits with 1.
  bench::check("what the engine decides on the bench's messages",
               digest == kRecordedOutcomes, detail);
  report(state, "process_opts (3M tokens)", us);
  // The goals are absolute: at most 10 us at p50 and 50 us at p99. The pattern figures act only as
  // the printed baseline.
  bench::compare("process_opts (3M tokens) p50", "three patterns p50",
                 bench::at_most(10));
  bench::compare("process_opts (3M tokens) p99", "three patterns p99",
                 bench::at_most(50));
}
BENCHMARK(BM_ProcessOpts)
    ->Iterations(3 * kMessages)
    ->Unit(benchmark::kMicrosecond);

// The same messages, each in a chat of its own: no history to search, which
// shows how much of the cost above is the chats' recent messages.
void BM_ProcessOptsNoHistory(benchmark::State& state) {
  const Corpus& c = corpus();
  engine::Engine engine;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  std::uint64_t now = 1'700'000'000'000;
  // Each message gets a new chat id from 1 upward, so the engine never finds history for it.
  std::int64_t chat = 0;
  for (auto _ : state) {
    const Message& m =
        c.messages[static_cast<std::size_t>(chat) % c.messages.size()];
    ++chat;
    now += 700;
    const auto t0 = Clock::now();
    engine::Outcome out =
        engine.process_opts(c.index, chat, chat, now, m.pieces, false);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(out);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  // No compare() call is made for these figures, so they print without a baseline or a goal.
  report(state, "process_opts, no history", us);
}
BENCHMARK(BM_ProcessOptsNoHistory)
    ->Iterations(3 * kMessages)
    ->Unit(benchmark::kMicrosecond);

// The floor: the riddle solver, the warning test and the ordinal reading,
// each once per message, on the texts the engine would give them.
void BM_ThreePatterns(benchmark::State& state) {
  const Corpus& c = corpus();
  std::vector<std::string> texts;
  for (const Message& m : c.messages) {
    std::string joined;
    // Joining and normalizing happen before the timed loop, so only the three pattern calls are
    // measured.
    for (std::size_t k = 0; k < m.pieces.size(); ++k) {
      if (k > 0) joined += '\n';
      joined += m.pieces[k];
    }
    texts.push_back(text::normalize(joined));
  }
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(state.max_iterations));
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& t = texts[i++ % texts.size()];
    const auto t0 = Clock::now();
    auto riddle = rules::solve_riddles(t);
    const bool warning = rules::warning_re().search(t);
    auto pick = rules::ordinal(t);
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(riddle);
    benchmark::DoNotOptimize(warning);
    benchmark::DoNotOptimize(pick);
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  report(state, "three patterns", us);
}
BENCHMARK(BM_ThreePatterns)
    ->Iterations(3 * kMessages)
    ->Unit(benchmark::kMicrosecond);

// Per kind of message, so a slow kind shows up by name.
void BM_ProcessOptsByKind(benchmark::State& state) {
  const Corpus& c = corpus();
  static const char* kKinds[] = {"chatter",  "plain",      "split",
                                 "fragment", "look-alike", "riddle",
                                 "ordinal",  "warning",    "pieces"};
  // range(0) runs 0..8 through DenseRange, giving one run per kind.
  const std::string kind = kKinds[state.range(0)];
  state.SetLabel(kind);
  engine::Engine engine;
  std::vector<double> us;
  std::uint64_t now = 1'700'000'000'000;
  for (auto _ : state) {
    for (const Message& m : c.messages) {
      // `now` advances for every message, including the skipped ones, so the timestamps follow the
      // same spacing as a full pass.
      now += 700;
      if (m.kind != kind) continue;
      const auto t0 = Clock::now();
      auto out =
          engine.process_opts(c.index, m.chat, m.chat, now, m.pieces, false);
      const auto t1 = Clock::now();
      benchmark::DoNotOptimize(out);
      us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
  }
  // These are benchmark counters only and are not added to the summary table.
  state.counters["p50_us"] = percentile(us, 0.5);
  state.counters["p99_us"] = percentile(us, 0.99);
}
BENCHMARK(BM_ProcessOptsByKind)
    ->DenseRange(0, 8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

// Runs the benchmarks, prints the figure table and checks, and exits with 1 if any check changed.
KORVANTA_BENCHMARK_MAIN();
