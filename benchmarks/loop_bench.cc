// The reading loop end to end: the real program in forward mode against the
// TDLib stand-in, a 1,000,000-token list and 20,000 realistic messages
// (listed calls, disguised calls, unlisted calls, warnings, chatter) handed
// in through the stand-in's injection file. The stand-in timestamps each
// update when td_receive hands it over and each sendMessage when it
// arrives, on the monotonic clock; the latency is the difference. Next to
// it, the detection engine's own cost per message over the same messages
// and index, measured in this process.
//
// Three phases: a paced phase (messages arrive at a steady rate well below
// capacity) for the latency, a flood phase (all messages at once) for the
// throughput and the program's CPU time per message, and the paced phase
// again while a busy loop runs on every core but the program's.
//
// The program runs on two cores of its own (the last two this bench may
// use); the bench, its RPC stand-in and the TDLib stand-in's own threads
// run on the others. The TDLib stand-in answers requests on its own thread,
// as TDLib does: td_send only queues them. With fewer than four cores nothing
// is pinned.
//
// A second benchmark starts the program with a 3M-token list: the time to
// its "running:" line against building the index from the same file in a
// fresh process, its resident memory once settled and at its peak, and the
// program's reading of a 1M-token file against `cat` of the same file.
//
// KORVANTA_BENCH_READER names another build of the program to measure (an
// older one, to compare); the TDLib stand-in is this build's.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "benchmarks/bench_process.h"
#include "benchmarks/bench_summary.h"
#include "detect/engine.h"
#include "detect/index.h"
#include "detect/mint_testing.h"
#include "detect/tokens.h"
#include "reader/loop/mint_check.h"
#include "reader/loop/token_file.h"
#include "runtime/runtime.h"
#include "tests/fakes/rpc/fake_rpc.h"

extern char** environ;

namespace {

using namespace korvanta;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kTokens = 1'000'000;
constexpr std::size_t kMessages = 20'000;
constexpr int kChats = 16;
constexpr std::int64_t kFirstChat = -1001000000000;
constexpr std::int64_t kDest = -1009999999999;
// The paced phase's arrival rate (messages per second).
constexpr int kPacedRate = 4000;

constexpr const char* kWords[] = {
    "gm",     "frens",   "this",    "one",   "is",     "going", "to",
    "send",   "hard",    "chart",   "looks", "clean",  "dev",   "based",
    "locked", "holders", "we",      "are",   "so",     "early", "moon",
    "soon",   "volume",  "pumping", "entry", "here",   "ser",   "wen",
    "whales", "buying",  "dip",     "again", "strong", "vibes", "alpha",
    "today",  "check",   "socials", "fair",  "stealth"};

struct Message {
  std::int64_t chat;
  std::int64_t id;
  std::string text;
  std::string kind;
  std::string sent;  // the address the loop must send, or empty
};

struct Corpus {
  std::vector<tokens::Token> tokens;
  std::vector<Message> paced, flood, loaded;
  fs::path dir;
};

std::string chatter(std::mt19937_64& rng, std::size_t words) {
  std::string s;
  for (std::size_t i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
  }
  return s;
}

std::string groups_of_four(const std::string& a) {
  std::string out;
  for (std::size_t i = 0; i < a.size(); i += 4) {
    if (i) out += ' ';
    out += a.substr(i, 4);
  }
  return out;
}

// A mix: 45% listed calls, 20% disguised calls, 10% unlisted calls, 10%
// warnings naming a listed token, 15% chatter. Every call names a token of
// its own, so no rule of repetition applies.
std::vector<Message> messages(std::mt19937_64& rng,
                              const std::vector<tokens::Token>& toks,
                              std::size_t& next_token, std::int64_t& next_id) {
  std::vector<Message> out;
  for (std::size_t i = 0; i < kMessages; ++i) {
    Message m;
    m.chat = kFirstChat - static_cast<std::int64_t>(rng() % kChats);
    m.id = (next_id++) << 20;
    const unsigned roll = rng() % 100;
    // The last message of a phase is a plain call: its send marks the end.
    if (i + 1 == kMessages || roll < 45) {
      const std::string& a = toks[next_token++].ca;
      m.kind = "listed";
      m.text = chatter(rng, 3) + " " + a + " " + chatter(rng, 4);
      m.sent = a;
    } else if (roll < 65) {
      const std::string& a = toks[next_token++].ca;
      m.kind = "disguised";
      if (rng() % 2) {
        m.text = "ca " + groups_of_four(a) + " " + chatter(rng, 3);
      } else {
        m.text = chatter(rng, 2) + " " + a.substr(0, 10) + "\u200B" +
                 a.substr(10) + " lfg";
      }
      m.sent = a;
    } else if (roll < 75) {
      m.kind = "unlisted";
      m.text = "CA " + testing::random_mint(rng) + " " + chatter(rng, 3);
    } else if (roll < 85) {
      m.kind = "warning";
      m.text = "do not buy " + toks[next_token++].ca + " dev is selling";
    } else {
      m.kind = "chatter";
      m.text = chatter(rng, 6 + rng() % 10);
    }
    out.push_back(std::move(m));
  }
  return out;
}

Corpus& corpus() {
  static Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(7);
    c.tokens.reserve(kTokens);
    for (std::size_t i = 0; i < kTokens; ++i) {
      c.tokens.push_back({testing::random_mint(rng), "T" + std::to_string(i),
                          "Token " + std::to_string(i)});
    }
    std::size_t next_token = 0;
    std::int64_t next_id = 1;
    c.paced = messages(rng, c.tokens, next_token, next_id);
    c.flood = messages(rng, c.tokens, next_token, next_id);
    c.loaded = messages(rng, c.tokens, next_token, next_id);
    c.dir = fs::temp_directory_path() /
            ("korvanta-loop-bench-" + std::to_string(::getpid()));
    fs::create_directories(c.dir);
    std::ofstream list(c.dir / "tokens.json");
    list << '[';
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      const auto& t = c.tokens[i];
      list << (i ? "," : "") << R"({"ca":")" << t.ca << R"(","symbol":")"
           << t.symbol << R"(","name":")" << t.name << "\"}";
    }
    list << ']';
    return c;
  }();
  return c;
}

Json update_of(const Message& m) {
  return {{"@type", "updateNewMessage"},
          {"message",
           {{"@type", "message"},
            {"id", m.id},
            {"chat_id", m.chat},
            {"sender_id", {{"@type", "messageSenderUser"}, {"user_id", 4242}}},
            {"date", std::time(nullptr)},
            {"content",
             {{"@type", "messageText"},
              {"text",
               {{"@type", "formattedText"},
                {"text", m.text},
                {"entities", Json::array()}}}}}}}};
}

// What `path` holds from byte `offset` on.
std::string read_from(const fs::path& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// Whether the stand-in's record file holds `needle` yet. Looked for as raw
// text from where the last look ended: while the loop is being measured the
// bench shares its cores, so it parses nothing until the end.
class Tail {
 public:
  explicit Tail(fs::path p) : path_(std::move(p)) {}
  bool has(const std::string& needle) {
    const std::string fresh = read_from(path_, offset_);
    const std::string text = carry_ + fresh;
    offset_ += static_cast<std::streamoff>(fresh.size());
    if (text.find(needle) != std::string::npos) return true;
    carry_ = text.substr(text.size() - std::min(text.size(), needle.size()));
    return false;
  }

 private:
  fs::path path_;
  std::streamoff offset_ = 0;
  std::string carry_;
};

// Counts, in the event log from a byte offset on, the mint checks the loop
// started (a "verify" action) and those it finished (one outcome line each),
// reading only what was added since the last count.
class CheckCount {
 public:
  CheckCount(fs::path p, std::uintmax_t from)
      : path_(std::move(p)), offset_(static_cast<std::streamoff>(from)) {}
  // Whether every check started so far has finished.
  bool settled() {
    const std::string fresh = read_from(path_, offset_);
    const std::size_t end = fresh.rfind('\n');
    if (end != std::string::npos) {
      const std::string_view whole(fresh.data(), end + 1);
      started_ += count(whole, R"("verify":")");
      for (const char* outcome :
           {R"("ev":"mint_ok")", R"("ev":"mint_rejected")",
            R"("ev":"skip_burst")"})
        finished_ += count(whole, outcome);
      offset_ += static_cast<std::streamoff>(end + 1);
    }
    return finished_ >= started_;
  }

 private:
  static std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
      ++n;
    return n;
  }

  fs::path path_;
  std::streamoff offset_;
  std::size_t started_ = 0, finished_ = 0;
};

// The text a sendMessage of `address` leaves in the record file (a message
// of the corpus never consists of the address alone).
std::string sent_marker(const std::string& address) {
  return R"("text":")" + address + R"("})";
}

// Follows the stand-in's record file as it grows.
class Record {
 public:
  explicit Record(fs::path p) : path_(std::move(p)) {}
  void poll() {
    std::ifstream in(path_);
    in.seekg(offset_);
    std::string line;
    while (std::getline(in, line)) {
      if (in.eof()) break;  // a line still being written
      offset_ += line.size() + 1;
      Json j = Json::parse(line, nullptr, false);
      if (j.is_discarded()) continue;
      stand_in_cpu_ns =
          std::max(stand_in_cpu_ns, j.value("caller_cpu_ns", std::int64_t{0}));
      const std::string kind = j.value("kind", "");
      if (kind == "delivered") {
        const Json& msg = j["update"]["message"];
        delivered[msg["id"].get<std::int64_t>()] =
            j["mono_ns"].get<std::int64_t>();
      } else if (kind == "request" &&
                 j["request"].value("@type", "") == "sendMessage") {
        const std::string text =
            j["request"]["input_message_content"]["text"]["text"];
        sent.emplace(text, j["mono_ns"].get<std::int64_t>());
      }
    }
  }
  std::map<std::int64_t, std::int64_t> delivered;  // message id -> ns
  std::multimap<std::string, std::int64_t> sent;   // address -> ns
  // The stand-in's own CPU time on the program's threads, as of the last
  // line read.
  std::int64_t stand_in_cpu_ns = 0;

 private:
  fs::path path_;
  std::streamoff offset_ = 0;
};

// Update to sendMessage (µs) of each call among `phase` found in the record;
// a call with either end missing is counted in `missing`.
std::vector<double> latencies(const Record& record,
                              const std::vector<Message>& phase,
                              std::size_t& missing) {
  std::vector<double> out;
  for (const Message& m : phase) {
    if (m.sent.empty()) continue;
    auto d = record.delivered.find(m.id);
    auto s = record.sent.find(m.sent);
    if (d == record.delivered.end() || s == record.sent.end()) {
      ++missing;
      continue;
    }
    out.push_back(static_cast<double>(s->second - d->second) / 1000.0);
  }
  return out;
}

bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(
                                      p * static_cast<double>(v.size())))];
}

// ---- Where things run ----------------------------------------------------

struct Placement {
  cpu_set_t program{};  // the program's two cores
  cpu_set_t rest{};     // everything else of this bench
  std::string program_list, rest_list;
  bool pinned = false;
};

std::string cpu_list(const cpu_set_t& set) {
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) out += (out.empty() ? "" : ",") + std::to_string(c);
  }
  return out;
}

Placement& placement() {
  static Placement p = [] {
    Placement p;
    cpu_set_t all;
    CPU_ZERO(&all);
    if (::sched_getaffinity(0, sizeof all, &all) != 0 || CPU_COUNT(&all) < 4)
      return p;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &all)) cpus.push_back(c);
    }
    CPU_ZERO(&p.program);
    CPU_ZERO(&p.rest);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      CPU_SET(cpus[i], i + 2 >= cpus.size() ? &p.program : &p.rest);
    }
    p.program_list = cpu_list(p.program);
    p.rest_list = cpu_list(p.rest);
    p.pinned = true;
    return p;
  }();
  return p;
}

// Starts `argv` with `env` on the program's cores (set on this thread for
// the spawn only: a child inherits its parent thread's mask), output to the
// two files.
pid_t spawn_program(std::vector<std::string> args,
                    const std::vector<std::string>& extra_env,
                    const fs::path& out, const fs::path& err) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
  env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const Placement& where = placement();
  if (where.pinned)
    ::sched_setaffinity(0, sizeof where.program, &where.program);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0)
    pid = -1;
  if (where.pinned) ::sched_setaffinity(0, sizeof where.rest, &where.rest);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::string program_binary() {
  const char* other = std::getenv("KORVANTA_BENCH_READER");
  return other && *other ? other : KORVANTA_READER_BIN;
}

// CPU time of a process's threads by thread name, leaving out the TDLib
// stand-in's own threads (the stand-in runs inside the program's process).
// Its td_send and td_receive run on the program's threads and are counted
// here; the stand-in reports that share in its record.
std::map<std::string, double> program_cpu_by_thread(pid_t pid) {
  std::map<std::string, double> out;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task_dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = task_dir + "/" + e->d_name;
    std::string name;
    std::getline(std::ifstream(t + "/comm"), name);
    if (name == "fake-td-inject" || name == "fake-td-worker") continue;
    std::uint64_t on_cpu_ns = 0;
    std::ifstream(t + "/schedstat") >> on_cpu_ns;
    out[name] += static_cast<double>(on_cpu_ns) * 1e-9;
  }
  ::closedir(d);
  return out;
}

// What kept the program's threads from running: the time they spent
// runnable but waiting for a core (the second field of schedstat), and how
// often a thread was taken off its core while it still had work (the
// kernel's involuntary switches). The stand-in's own threads are left out.
struct Waiting {
  double run_queue_s = 0;
  std::uint64_t preempted = 0;
};

Waiting program_waiting(pid_t pid) {
  Waiting w;
  const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = ::opendir(task_dir.c_str());
  if (!d) return w;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string t = task_dir + "/" + e->d_name;
    std::string name;
    std::getline(std::ifstream(t + "/comm"), name);
    if (name == "fake-td-inject" || name == "fake-td-worker") continue;
    std::uint64_t on_cpu_ns = 0, waiting_ns = 0;
    std::ifstream(t + "/schedstat") >> on_cpu_ns >> waiting_ns;
    w.run_queue_s += static_cast<double>(waiting_ns) * 1e-9;
    std::ifstream status(t + "/status");
    for (std::string line; std::getline(status, line);) {
      constexpr std::string_view kKey = "nonvoluntary_ctxt_switches:";
      if (line.starts_with(kKey))
        w.preempted += std::stoull(line.substr(kKey.size()));
    }
  }
  ::closedir(d);
  return w;
}

// Clock ticks of a set of cores from /proc/stat: all of them, and those the
// cores spent running anything (idle and I/O wait left out; time the
// hypervisor took is counted apart as steal).
struct CoreTicks {
  std::uint64_t total = 0, busy = 0, steal = 0;
};

CoreTicks core_ticks(const cpu_set_t& cores) {
  CoreTicks t;
  std::ifstream in("/proc/stat");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("cpu") || line.size() < 4 || line[3] == ' ') continue;
    std::istringstream fields(line.substr(3));
    int cpu = -1;
    std::uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0,
                  softirq = 0, steal = 0;
    fields >> cpu >> user >> nice >> system >> idle >> iowait >> irq >>
        softirq >> steal;
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &cores)) continue;
    t.busy += user + nice + system + irq + softirq;
    t.steal += steal;
    t.total += user + nice + system + idle + iowait + irq + softirq + steal;
  }
  return t;
}

// The share (%) of the cores' time between two readings that went to other
// processes: what the cores ran, less the program's own CPU time.
double others_share(const CoreTicks& t0, const CoreTicks& t1,
                    const std::map<std::string, double>& cpu0,
                    const std::map<std::string, double>& cpu1) {
  const double total = static_cast<double>(t1.total - t0.total);
  if (total <= 0) return -1;
  double program_s = 0;
  for (const auto& [name, seconds] : cpu1) {
    auto before = cpu0.find(name);
    program_s += seconds - (before == cpu0.end() ? 0 : before->second);
  }
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double others = static_cast<double>(t1.busy - t0.busy) - program_s * hz;
  return std::max(0.0, others) * 100.0 / total;
}

bool file_has(const fs::path& p, const std::string& needle) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find(needle) != std::string::npos;
}

// ---- The reading loop -----------------------------------------------------

struct Figures {
  std::vector<double> latency_us;
  // The same paced phase again while every core but the program's is kept
  // busy; empty when nothing is pinned.
  std::vector<double> loaded_latency_us;
  // Of the program's cores (%), by the hypervisor and by other processes.
  double loaded_steal_share = -1;
  double loaded_others_share = -1;
  double loaded_run_queue_us = 0;  // per message, all of the program's threads
  double throughput = 0;
  double cpu_per_message_us = 0;  // the program's threads, stand-in included
  double stand_in_per_message_us = 0;  // the stand-in's share of that
  // The paced phase: what kept the program waiting for its cores.
  double paced_run_queue_us = 0;  // per message, all of the program's threads
  std::uint64_t paced_preempted = 0;
  double paced_others_share =
      -1;  // of the program's cores, by other processes (%)
  double paced_steal_share =
      -1;  // of the program's cores, by the hypervisor (%)
  // The flood's CPU per message by thread name.
  std::map<std::string, double> thread_per_message_us;
  std::size_t missing = 0;
  std::size_t mint_checks = 0;       // in the flood
  std::size_t mint_connections = 0;  // opened to the RPC stand-in in the flood
};

// What the flood left in the event log: the floor bench below writes as
// many lines of the same size for each message.
struct LogRate {
  double lines_per_message = 0;
  double bytes_per_line = 0;
  double checks_per_message = 0;  // mint checks the flood asked the RPC for
};

LogRate& flood_log_rate() {
  static LogRate rate;
  return rate;
}

// A line as long as the flood's event-log lines were on average.
std::string flood_sized_line() {
  std::string line(
      static_cast<std::size_t>(std::max(1.0, flood_log_rate().bytes_per_line)),
      'x');
  line.back() = '\n';
  return line;
}

// Lines and bytes of a file as it is now.
std::pair<std::size_t, std::size_t> lines_and_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::size_t lines = 0, bytes = 0;
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    const auto n = static_cast<std::size_t>(in.gcount());
    bytes += n;
    lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
  }
  return {lines, bytes};
}

// The stand-in's scenario (16 source chats and the destination) and the
// program's config in forward mode, in `dir`.
void write_setup(const fs::path& dir, const fs::path& token_list,
                 const std::string& rpc_url) {
  Json chats = Json::array();
  std::string sources = "[";
  for (int i = 0; i < kChats; ++i) {
    chats.push_back(
        {{"@type", "chat"},
         {"id", kFirstChat - i},
         {"title", "c"},
         {"type",
          {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", i + 1}}}});
    sources += (i ? ", " : "") + std::to_string(kFirstChat - i);
  }
  sources += "]";
  chats.push_back(
      {{"@type", "chat"},
       {"id", kDest},
       {"title", "dest"},
       {"type", {{"@type", "chatTypeBasicGroup"}, {"basic_group_id", 99}}}});
  const Json scenario = {{"session", "authorized"},
                         {"chats", chats},
                         {"rules",
                          {{{"match", "sendMessage"},
                            {"reply",
                             {{"@type", "message"},
                              {"id", 1},
                              {"chat_id", kDest},
                              {"date", 0}}}}}}};
  std::ofstream(dir / "scenario.json") << scenario.dump();
  std::ofstream(dir / "config.toml")
      << "mode = \"forward\"\ndestination = " << kDest
      << "\nsources = " << sources << "\ntoken_list_file = \""
      << token_list.string() << "\"\nrpc_url = \"" << rpc_url
      << "\"\nlog_file = \"" << (dir / "events.jsonl").string()
      << "\"\nsession_dir = \"" << (dir / "session").string()
      << "\"\nburst_per_min = 0\nmax_tasks_per_token = 0\n";
}

// One busy loop on each of the bench's own cores (not the program's), at the
// lowest priority, until destroyed: the "other cores busy" of the goals.
class BusyCores {
 public:
  explicit BusyCores(const cpu_set_t& cores) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (!CPU_ISSET(c, &cores)) continue;
      threads_.emplace_back([this, c] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(c, &one);
        ::sched_setaffinity(0, sizeof one, &one);
        ::setpriority(PRIO_PROCESS, 0, 19);  // this thread only, on Linux
        std::uint64_t n = 0;
        while (!stop_.load(std::memory_order_relaxed))
          benchmark::DoNotOptimize(++n);
      });
    }
  }
  ~BusyCores() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }
  BusyCores(const BusyCores&) = delete;
  BusyCores& operator=(const BusyCores&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

Figures run_program() {
  Corpus& c = corpus();
  fakes::FakeRpc rpc;  // every unlisted address: no such account
  write_setup(c.dir, c.dir / "tokens.json", rpc.url());
  fs::remove(c.dir / "record.jsonl");
  fs::remove(c.dir / "events.jsonl");
  // A FIFO: the flood then reaches the stand-in as fast as it reads, never
  // as one huge backlog.
  fs::remove(c.dir / "inject.fifo");
  ::mkfifo((c.dir / "inject.fifo").c_str(), 0600);

  const std::string out = (c.dir / "stdout.txt").string();
  const pid_t pid = spawn_program(
      {program_binary(), "run", (c.dir / "config.toml").string()},
      {std::string("KORVANTA_TDJSON=") + KORVANTA_TDJSON_FAKE,
       "KORVANTA_FAKE_TD_SCENARIO=" + (c.dir / "scenario.json").string(),
       "KORVANTA_FAKE_TD_RECORD=" + (c.dir / "record.jsonl").string(),
       "KORVANTA_FAKE_TD_INJECT=" + (c.dir / "inject.fifo").string(),
       "KORVANTA_FAKE_TD_ASYNC_SEND=1",
       "KORVANTA_FAKE_TD_CPUS=" + placement().rest_list},
      out, c.dir / "stderr.txt");
  if (pid < 0) return {};

  Figures f;
  const bool running = wait_until([&] { return file_has(out, "running:"); },
                                  std::chrono::seconds(120));
  if (running) {
    Record record(c.dir / "record.jsonl");
    // Read and write, so that neither side blocks on opening.
    const int inject =
        ::open((c.dir / "inject.fifo").c_str(), O_RDWR | O_CLOEXEC);
    auto put = [inject](const std::string& text) {
      std::size_t done = 0;
      while (done < text.size()) {
        const ssize_t n =
            ::write(inject, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    };
    // Paced: one message every 1/kPacedRate s.
    const Waiting waiting0 = program_waiting(pid);
    const std::map<std::string, double> paced_cpu0 = program_cpu_by_thread(pid);
    const CoreTicks ticks0 = core_ticks(placement().program);
    const auto start = Clock::now();
    for (std::size_t i = 0; i < c.paced.size(); ++i) {
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(1'000'000 / kPacedRate) * i);
      put(update_of(c.paced[i]).dump() + "\n");
    }
    const std::string& last_paced = c.paced.back().sent;
    Tail tail(c.dir / "record.jsonl");
    wait_until([&] { return tail.has(sent_marker(last_paced)); },
               std::chrono::seconds(60));
    {
      const Waiting waiting1 = program_waiting(pid);
      const CoreTicks ticks1 = core_ticks(placement().program);
      const std::map<std::string, double> paced_cpu1 =
          program_cpu_by_thread(pid);
      const auto n = static_cast<double>(c.paced.size());
      f.paced_run_queue_us =
          (waiting1.run_queue_s - waiting0.run_queue_s) * 1e6 / n;
      f.paced_preempted = waiting1.preempted - waiting0.preempted;
      const double total = static_cast<double>(ticks1.total - ticks0.total);
      if (placement().pinned && total > 0) {
        f.paced_others_share =
            others_share(ticks0, ticks1, paced_cpu0, paced_cpu1);
        f.paced_steal_share =
            static_cast<double>(ticks1.steal - ticks0.steal) * 100.0 / total;
      }
    }
    record.poll();
    f.latency_us = latencies(record, c.paced, f.missing);
    // Flood: everything at once. The program is idle before and after, so
    // its CPU time in between is the flood's.
    std::vector<std::string> lines;
    for (const Message& m : c.flood)
      lines.push_back(update_of(m).dump() + "\n");
    const auto log0 = lines_and_bytes(c.dir / "events.jsonl");
    const std::map<std::string, double> cpu0 = program_cpu_by_thread(pid);
    const std::int64_t stand_in0 = record.stand_in_cpu_ns;
    const std::size_t checks0 = rpc.asked().size();
    const std::size_t connections0 = rpc.connections();
    for (const std::string& line : lines) put(line);
    const std::string& last_flood = c.flood.back().sent;
    wait_until([&] { return tail.has(sent_marker(last_flood)); },
               std::chrono::seconds(120));
    // The mint checks of unlisted calls may still be under way: their work
    // belongs to the flood too.
    CheckCount checks(c.dir / "events.jsonl", log0.second);
    wait_until([&] { return checks.settled(); }, std::chrono::seconds(120));
    const std::map<std::string, double> cpu1 = program_cpu_by_thread(pid);
    f.mint_checks = rpc.asked().size() - checks0;
    f.mint_connections = rpc.connections() - connections0;
    const double per_message = 1e6 / static_cast<double>(c.flood.size());
    for (const auto& [name, seconds] : cpu1) {
      auto before = cpu0.find(name);
      const double us =
          (seconds - (before == cpu0.end() ? 0 : before->second)) * per_message;
      f.thread_per_message_us[name] = us;
      f.cpu_per_message_us += us;
    }
    const auto log1 = lines_and_bytes(c.dir / "events.jsonl");
    if (log1.first > log0.first) {
      flood_log_rate().lines_per_message =
          static_cast<double>(log1.first - log0.first) /
          static_cast<double>(c.flood.size());
      flood_log_rate().bytes_per_line =
          static_cast<double>(log1.second - log0.second) /
          static_cast<double>(log1.first - log0.first);
    }
    flood_log_rate().checks_per_message = static_cast<double>(f.mint_checks) /
                                          static_cast<double>(c.flood.size());
    record.poll();
    f.stand_in_per_message_us =
        static_cast<double>(record.stand_in_cpu_ns - stand_in0) / 1000.0 /
        static_cast<double>(c.flood.size());
    // Paced again, with the other cores busy.
    if (placement().pinned) {
      {
        BusyCores busy(placement().rest);
        const CoreTicks busy0 = core_ticks(placement().program);
        const Waiting waiting_busy0 = program_waiting(pid);
        const std::map<std::string, double> busy_cpu0 =
            program_cpu_by_thread(pid);
        const auto again = Clock::now();
        for (std::size_t i = 0; i < c.loaded.size(); ++i) {
          std::this_thread::sleep_until(
              again + std::chrono::microseconds(1'000'000 / kPacedRate) * i);
          put(update_of(c.loaded[i]).dump() + "\n");
        }
        wait_until([&] { return tail.has(sent_marker(c.loaded.back().sent)); },
                   std::chrono::seconds(60));
        const CoreTicks busy1 = core_ticks(placement().program);
        const Waiting waiting_busy1 = program_waiting(pid);
        const double total = static_cast<double>(busy1.total - busy0.total);
        if (total > 0) {
          f.loaded_steal_share =
              static_cast<double>(busy1.steal - busy0.steal) * 100.0 / total;
          f.loaded_others_share =
              others_share(busy0, busy1, busy_cpu0, program_cpu_by_thread(pid));
        }
        f.loaded_run_queue_us =
            (waiting_busy1.run_queue_s - waiting_busy0.run_queue_s) * 1e6 /
            static_cast<double>(c.loaded.size());
      }
      record.poll();
      f.loaded_latency_us = latencies(record, c.loaded, f.missing);
    }
    ::close(inject);
    auto first = record.delivered.find(c.flood.front().id);
    auto last = record.sent.find(last_flood);
    if (first != record.delivered.end() && last != record.sent.end()) {
      f.throughput = static_cast<double>(kMessages) * 1e9 /
                     static_cast<double>(last->second - first->second);
    }
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return f;
}

void BM_LoopForwardMode(benchmark::State& state) {
  corpus();
  Figures f;
  for (auto _ : state) f = run_program();
  state.counters["p50_us"] = percentile(f.latency_us, 0.50);
  state.counters["p99_us"] = percentile(f.latency_us, 0.99);
  state.counters["msgs_per_s"] = f.throughput;
  state.counters["calls_timed"] = static_cast<double>(f.latency_us.size());
  state.counters["calls_missing"] = static_cast<double>(f.missing);
  const std::string where =
      placement().pinned ? "program on cores " + placement().program_list +
                               ", the rest on " + placement().rest_list
                         : "not pinned: fewer than 4 cores";
  // The stand-in runs inside the program's process. Its own threads are
  // left out; what it does on the program's threads (handing out and
  // recording each update in td_receive, queueing in td_send) it counts
  // itself, and that is taken out of the program's figure and shown on its
  // own.
  const bool stand_in_counted = f.stand_in_per_message_us > 0;
  bench::record("loop: program CPU per message (flood)",
                f.cpu_per_message_us - f.stand_in_per_message_us, "us");
  bench::compare(
      "loop: program CPU per message (flood)", "engine: per message mean",
      bench::times_baseline_at_most(3),
      stand_in_counted ? where + "; the stand-in's share left out" : where);
  if (stand_in_counted) {
    bench::record(
        "loop: TDLib stand-in's CPU per message on the program's threads",
        f.stand_in_per_message_us, "us");
    bench::record("loop: program CPU per message (flood), stand-in included",
                  f.cpu_per_message_us, "us");
  }
  // Where the program's CPU goes: TDLib's receive thread (which also runs
  // the stand-in's td_receive), the HTTP threads (here the mint checks,
  // over loopback TCP), and the runtime's threads (the loop and the rest).
  double receive = 0, http = 0, rest = 0;
  for (const auto& [name, us] : f.thread_per_message_us) {
    (name == "tdlib-receive"   ? receive
     : name == "korvanta-http" ? http
                               : rest) += us;
  }
  bench::record("loop: of which the TDLib receive thread", receive, "us");
  bench::compare("loop: of which the TDLib receive thread",
                 "engine: per message mean");
  bench::record("loop: of which the HTTP threads (mint checks)", http, "us");
  bench::compare("loop: of which the HTTP threads (mint checks)",
                 "engine: per message mean");
  if (f.mint_checks > 0) {
    bench::record("loop: HTTP thread CPU per mint check (flood)",
                  http * static_cast<double>(kMessages) /
                      static_cast<double>(f.mint_checks),
                  "us");
    bench::compare("loop: HTTP thread CPU per mint check (flood)", "", {},
                   std::to_string(f.mint_checks) + " checks in the flood, " +
                       std::to_string(f.mint_connections) +
                       " new connections to the RPC stand-in");
  }
  bench::record("loop: of which the runtime's threads", rest, "us");
  bench::compare("loop: of which the runtime's threads",
                 "engine: per message mean");
  bench::record("loop: throughput (flood)", f.throughput / 1000.0, "k/s");
  bench::compare("loop: throughput (flood)", "engine: messages per s",
                 bench::at_least(20), where);
  bench::record("loop: update to sendMessage p50 (paced)",
                percentile(f.latency_us, 0.50), "us");
  bench::compare("loop: update to sendMessage p50 (paced)",
                 "engine: per message p50");
  bench::record("loop: update to sendMessage p99 (paced)",
                percentile(f.latency_us, 0.99), "us");
  bench::compare("loop: update to sendMessage p99 (paced)",
                 "engine: per message p99", bench::at_most(1000),
                 "on a quiet machine");
  if (!f.loaded_latency_us.empty()) {
    bench::record("loop: update to sendMessage p99 (paced, other cores busy)",
                  percentile(f.loaded_latency_us, 0.99), "us");
    bench::compare("loop: update to sendMessage p99 (paced, other cores busy)",
                   "loop: update to sendMessage p99 (paced)",
                   bench::at_most(2000),
                   "a busy loop on each of cores " + placement().rest_list);
    // The program's cores are left free; what reaches them from the busy
    // ones is the host's share of the machine and the wait for a core.
    bench::record("loop: run-queue wait per message (paced, other cores busy)",
                  f.loaded_run_queue_us, "us");
    if (f.loaded_others_share >= 0) {
      bench::record(
          "loop: program's cores busy with other processes (paced, other "
          "cores busy)",
          f.loaded_others_share, "%");
    }
    if (f.loaded_steal_share >= 0) {
      bench::record(
          "loop: program's cores taken by the hypervisor (paced, other cores "
          "busy)",
          f.loaded_steal_share, "%");
    }
  }
  // Why the slow calls are slow: the program's threads waiting for a core
  // while something else runs there. Beside the p99, the run-queue wait per
  // message and what the program's cores ran for other processes.
  bench::record("loop: run-queue wait per message (paced)",
                f.paced_run_queue_us, "us");
  bench::compare("loop: run-queue wait per message (paced)",
                 "engine: per message mean", {},
                 std::to_string(f.paced_preempted) +
                     " times a thread of the program was taken off its core "
                     "with work left");
  if (f.paced_others_share >= 0) {
    bench::record("loop: program's cores busy with other processes (paced)",
                  f.paced_others_share, "%");
    bench::record("loop: program's cores taken by the hypervisor (paced)",
                  f.paced_steal_share, "%");
  }
  bench::record("loop: calls missing", static_cast<double>(f.missing), "#");
  bench::record("loop: event log lines per message (flood)",
                flood_log_rate().lines_per_message, "#");
}
BENCHMARK(BM_LoopForwardMode)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The TDLib stand-in alone with a trivial consumer: the flood's updates go
// through the injection FIFO and td_receive, and each one is answered at once
// with a sendMessage. Its figures are the ceiling of the bench above: the
// stand-in must be far faster than the goals, or it measures itself.
void BM_StandInAlone(benchmark::State& state) {
  Corpus& c = corpus();
  const fs::path dir = c.dir / "alone";
  fs::create_directories(dir);
  const Json scenario = {{"session", "authorized"},
                         {"rules",
                          {{{"match", "sendMessage"},
                            {"reply",
                             {{"@type", "message"},
                              {"id", 1},
                              {"chat_id", kDest},
                              {"date", 0}}}}}}};
  std::ofstream(dir / "scenario.json") << scenario.dump();
  fs::remove(dir / "record.jsonl");
  fs::remove(dir / "inject.fifo");
  ::mkfifo((dir / "inject.fifo").c_str(), 0600);
  ::setenv("KORVANTA_FAKE_TD_SCENARIO", (dir / "scenario.json").c_str(), 1);
  ::setenv("KORVANTA_FAKE_TD_RECORD", (dir / "record.jsonl").c_str(), 1);
  ::setenv("KORVANTA_FAKE_TD_INJECT", (dir / "inject.fifo").c_str(), 1);
  ::setenv("KORVANTA_FAKE_TD_ASYNC_SEND", "1", 1);
  void* lib = ::dlopen(KORVANTA_TDJSON_FAKE, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    state.SkipWithError("cannot load the TDLib stand-in");
    return;
  }
  auto create =
      reinterpret_cast<int (*)()>(::dlsym(lib, "td_create_client_id"));
  auto send =
      reinterpret_cast<void (*)(int, const char*)>(::dlsym(lib, "td_send"));
  auto receive =
      reinterpret_cast<const char* (*)(double)>(::dlsym(lib, "td_receive"));
  const int client = create();
  send(client, R"({"@type":"setTdlibParameters","@extra":1})");
  while (receive(0.05)) {
  }
  std::vector<std::string> lines;
  for (const Message& m : c.flood) lines.push_back(update_of(m).dump() + "\n");
  Figures f;
  for (auto _ : state) {
    const int inject =
        ::open((dir / "inject.fifo").c_str(), O_RDWR | O_CLOEXEC);
    std::thread writer([&] {
      for (const std::string& line : lines) {
        std::size_t done = 0;
        while (done < line.size()) {
          const ssize_t n =
              ::write(inject, line.data() + done, line.size() - done);
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
    });
    // The consumer also writes what the loop writes to its event log per
    // message, one write per line: with td_receive and td_send, the work no
    // reading loop can leave out (it parses no JSON and detects nothing).
    const LogRate rate = flood_log_rate();
    const std::string log_text = flood_sized_line();
    const int log_fd =
        ::open((dir / "floor.jsonl").c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    double lines_owed = 0;
    timespec cpu0{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
    std::size_t answered = 0;
    while (answered < lines.size()) {
      const char* text = receive(5.0);
      if (!text) break;
      // No JSON work here, so that the figure is the stand-in's: the message
      // id is the last "id" key (keys come sorted; "user_id" does not match).
      const std::string_view u(text);
      if (u.find("\"updateNewMessage\"") == std::string_view::npos) continue;
      const std::size_t at = u.rfind("\"id\":");
      if (at == std::string_view::npos) continue;
      const std::string_view rest = u.substr(at + 5);
      const std::string id(
          rest.substr(0, rest.find_first_not_of("-0123456789")));
      const std::string request =
          R"({"@type":"sendMessage","chat_id":)" + std::to_string(kDest) +
          R"(,"input_message_content":{"@type":"inputMessageText","text":{"@type":"formattedText","text":")" +
          id + R"("}},"@extra":)" + std::to_string(2 + answered) + "}";
      send(client, request.c_str());
      for (lines_owed += rate.lines_per_message; lines_owed >= 1;
           lines_owed -= 1) {
        if (::write(log_fd, log_text.data(), log_text.size()) < 0) break;
      }
      ++answered;
    }
    timespec cpu1{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
    if (answered > 0) {
      f.cpu_per_message_us =
          (static_cast<double>(cpu1.tv_sec - cpu0.tv_sec) * 1e9 +
           static_cast<double>(cpu1.tv_nsec - cpu0.tv_nsec)) /
          1000.0 / static_cast<double>(answered);
    }
    ::close(log_fd);
    writer.join();
    ::close(inject);
    Record record(dir / "record.jsonl");
    record.poll();
    std::int64_t first = 0, last = 0;
    for (const Message& m : c.flood) {
      auto d = record.delivered.find(m.id);
      auto s = record.sent.find(std::to_string(m.id));
      if (d == record.delivered.end() || s == record.sent.end()) {
        ++f.missing;
        continue;
      }
      if (!first) first = d->second;
      last = s->second;
      f.latency_us.push_back(static_cast<double>(s->second - d->second) /
                             1000.0);
    }
    if (last > first) {
      f.throughput = static_cast<double>(f.latency_us.size()) * 1e9 /
                     static_cast<double>(last - first);
    }
  }
  ::dlclose(lib);
  state.counters["msgs_per_s"] = f.throughput;
  state.counters["missing"] = static_cast<double>(f.missing);
  bench::record("stand-in alone: throughput (flood)", f.throughput / 1000.0,
                "k/s");
  bench::compare("stand-in alone: throughput (flood)",
                 "loop: throughput (flood)", {},
                 "the ceiling of the loop's figure");
  if (flood_log_rate().lines_per_message > 0) {
    // Next to the engine: the goal of 3 times the engine holds for the
    // program's CPU only if this floor leaves room for it.
    bench::record("floor: TDLib calls and log writes, CPU per message",
                  f.cpu_per_message_us, "us");
    bench::compare(
        "floor: TDLib calls and log writes, CPU per message",
        "engine: per message mean", {},
        "the loop's own share of a message without JSON or detection");
  }
}
BENCHMARK(BM_StandInAlone)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The minimal peer ---------------------------------------------------

// What a user could pick instead: a forwarder of the kind peers write, in
// Python: json.loads of each update, one Base58 regular expression over the
// text, a set lookup; no sending, no log, no mint check. Run over the
// flood's updates on the program's cores; its CPU time per message, or 0
// without python3.
double peer_cpu_per_message_us() {
  Corpus& c = corpus();
  const fs::path updates = c.dir / "peer-updates.jsonl";
  const fs::path listed = c.dir / "peer-listed.txt";
  {
    std::ofstream out(updates, std::ios::binary);
    for (const Message& m : c.flood) out << update_of(m).dump() << '\n';
    std::ofstream names(listed, std::ios::binary);
    for (const auto& t : c.tokens) names << t.ca << '\n';
  }
  const std::string script = R"(
import json, re, sys, time
listed = set(open(sys.argv[2]).read().split())
lines = open(sys.argv[1], 'rb').read().splitlines()
pattern = re.compile(r'[1-9A-HJ-NP-Za-km-z]{32,44}')
found = 0
t0 = time.process_time()
for line in lines:
    u = json.loads(line)
    if u.get('@type') != 'updateNewMessage':
        continue
    text = u['message']['content']['text']['text']
    for a in pattern.findall(text):
        if a in listed:
            found += 1
print((time.process_time() - t0) * 1e6 / len(lines), found)
)";
  std::ofstream(c.dir / "peer.py") << script;
  const fs::path out = c.dir / "peer-out.txt";
  const pid_t pid =
      spawn_program({"/usr/bin/env", "python3", (c.dir / "peer.py").string(),
                     updates.string(), listed.string()},
                    {}, out, c.dir / "peer-err.txt");
  if (pid < 0) return 0;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  double us = 0;
  std::ifstream(out) >> us;
  return us;
}

void BM_MinimalPeer(benchmark::State& state) {
  double us = 0;
  for (auto _ : state) us = peer_cpu_per_message_us();
  if (us <= 0) {
    state.SkipWithError("python3 did not run");
    return;
  }
  bench::record("peer: minimal Python forwarder, CPU per message", us, "us");
  bench::compare("peer: minimal Python forwarder, CPU per message", "", {},
                 "json.loads, one regular expression, a set lookup; on the "
                 "program's cores");
  bench::record(
      "loop: program CPU per message (flood), against the peer",
      bench::figures().at("loop: program CPU per message (flood)").value, "us");
  bench::compare("loop: program CPU per message (flood), against the peer",
                 "peer: minimal Python forwarder, CPU per message",
                 bench::times_baseline_at_most(3));
}
BENCHMARK(BM_MinimalPeer)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// ---- The mint check ------------------------------------------------------

// CPU time of this process's threads but the RPC stand-in's, in seconds.
double client_cpu_seconds() {
  double sum = 0;
  for (const auto& [name, seconds] : program_cpu_by_thread(::getpid())) {
    if (name != "fake-http") sum += seconds;
  }
  return sum;
}

// An address of 44 characters, one of its own for each `i`.
std::string testing_address(int i) {
  std::string a = "Mint" + std::to_string(i + 1'000'000);
  a.resize(44, '1');
  return a;
}

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The program's mint check (its HTTP client and the check's own JSON) in
// waves of checks in flight together, as a flood brings them, on a runtime
// of two workers as the program's, next to a plain client: one libcurl
// handle, kept alive, posting the same request in turn on one thread. Both
// run on the program's cores against the same stand-in (its thread is left
// out); the figure is CPU time per check.
void BM_MintCheck(benchmark::State& state) {
  constexpr int kChecks = 2000;
  constexpr int kWave = 8;
  fakes::FakeRpc rpc;  // on the bench's cores: made before the move below
  const Placement& where = placement();
  if (where.pinned)
    ::sched_setaffinity(0, sizeof where.program, &where.program);
  double per_check_us = 0, floor_us = 0;
  std::size_t connections = 0;
  for (auto _ : state) {
    {
      runtime::Runtime rt(2);
      net::Client client = net::http();
      // The checks are spawned and collected from a task on the runtime, as
      // the loop spawns them: waiting on them from this thread would add its
      // own wake-ups to the figure. A first wave opens the connections; the
      // figure is what a check costs once the program runs.
      auto waves = [&](int first, int count) {
        auto drive = [](net::Client client, std::string url, int first,
                        int count) -> runtime::Task<void> {
          auto ex = co_await boost::asio::this_coro::executor;
          for (int at = first; at < first + count; at += kWave) {
            auto [tx, rx] = runtime::unbounded<loop::Checked>();
            for (int i = 0; i < kWave; ++i) {
              loop::Checked job;
              job.hit.address = testing_address(at + i);
              runtime::spawn(
                  ex, loop::mint_check_task(client, url, std::move(job), tx),
                  "mint check");
            }
            for (int i = 0; i < kWave; ++i)
              (void)co_await rx.recv();  // the answers are the tests' business
          }
        };
        rt.block_on(drive(client, rpc.url(), first, count));
      };
      waves(-kWave, kWave);
      const std::size_t connections0 = rpc.connections();
      const double c0 = client_cpu_seconds();
      waves(0, kChecks);
      per_check_us = (client_cpu_seconds() - c0) * 1e6 / kChecks;
      connections = rpc.connections() - connections0;
    }
    CURL* easy = curl_easy_init();
    const std::string body = loop::mint_request(testing_address(0));
    curl_slist* headers =
        curl_slist_append(nullptr, "content-type: application/json");
    std::string answer;
    curl_easy_setopt(easy, CURLOPT_URL, rpc.url().c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(
        easy, CURLOPT_WRITEFUNCTION,
        +[](char* data, std::size_t size, std::size_t n, void* out) {
          static_cast<std::string*>(out)->append(data, size * n);
          return size * n;
        });
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &answer);
    curl_easy_perform(easy);
    const double t0 = thread_cpu_seconds();
    for (int i = 0; i < kChecks; ++i) {
      answer.clear();
      curl_easy_perform(easy);
    }
    floor_us = (thread_cpu_seconds() - t0) * 1e6 / kChecks;
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
  }
  if (where.pinned) ::sched_setaffinity(0, sizeof where.rest, &where.rest);
  state.counters["us_per_check"] = per_check_us;
  bench::record("mint check: libcurl alone, one kept connection, CPU per check",
                floor_us, "us");
  bench::record("mint check: the program's client, CPU per check", per_check_us,
                "us");
  bench::compare(
      "mint check: the program's client, CPU per check",
      "mint check: libcurl alone, one kept connection, CPU per check",
      bench::at_most(40),
      std::to_string(kWave) + " checks in flight at a time, " +
          std::to_string(connections) + " new connections for " +
          std::to_string(kChecks) + " checks");
}
BENCHMARK(BM_MintCheck)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The engine alone over the same index and messages, in the same order,
// with the program's settings, on the program's cores once the program has
// ended there: the baseline of the loop's goals. Its mean is CPU time (the
// thread's, over all messages); the percentiles are each call's own time,
// taken inside it.
void BM_EngineSameMessages(benchmark::State& state) {
  Corpus& c = corpus();
  auto built = index::Index::build(c.tokens);
  if (!built) {
    state.SkipWithError("index build failed");
    return;
  }
  const Placement& where = placement();
  if (where.pinned)
    ::sched_setaffinity(0, sizeof where.program, &where.program);
  std::vector<double> per_message_us;
  double cpu_mean = 0;
  for (auto _ : state) {
    engine::EngineConfig cfg;
    cfg.token_cap = 0;
    engine::Engine eng(cfg);
    std::uint64_t now = 1'700'000'000'000;
    per_message_us.clear();
    const double cpu0 = thread_cpu_seconds();
    for (const auto* phase : {&c.paced, &c.flood}) {
      for (const Message& m : *phase) {
        const std::vector<std::string> pieces{m.text};
        auto out =
            eng.process_opts(*built, m.chat, m.chat, now++, pieces, false);
        per_message_us.push_back(static_cast<double>(out.elapsed_ns) / 1000.0);
        benchmark::DoNotOptimize(out);
      }
    }
    cpu_mean = (thread_cpu_seconds() - cpu0) * 1e6 /
               static_cast<double>(per_message_us.size());
  }
  if (where.pinned) ::sched_setaffinity(0, sizeof where.rest, &where.rest);
  const std::string note =
      where.pinned ? "CPU time on the program's cores " + where.program_list
                   : "CPU time, not pinned";
  bench::record("engine: per message p50", percentile(per_message_us, 0.50),
                "us");
  bench::record("engine: per message p99", percentile(per_message_us, 0.99),
                "us");
  bench::record("engine: per message mean", cpu_mean, "us");
  bench::compare("engine: per message mean", "", {}, note);
  bench::record("engine: messages per s", cpu_mean > 0 ? 1000.0 / cpu_mean : 0,
                "k/s");
  state.counters["mean_us"] = cpu_mean;
}
BENCHMARK(BM_EngineSameMessages)->Iterations(1)->Unit(benchmark::kMillisecond);

// What no build of the loop can go below, from figures of the same run: the
// engine's own CPU, one write() per event-log line as the flood wrote them
// (same count and size, to the same file system, measured here on the
// program's cores), and the flood's mint checks at what libcurl alone needs
// for one. Reading the update, the records, the send request and the hand-
// offs between threads all come on top; the program's goal of 3 times the
// engine is only within reach while this stays well under it.
void BM_RoadFloor(benchmark::State& state) {
  const bench::Table& t = bench::figures();
  auto figure = [&](const std::string& name) {
    auto it = t.rows.find(name);
    return it == t.rows.end() || it->second.unit.empty() ? -1.0
                                                         : it->second.value;
  };
  const double engine_us = figure("engine: per message mean");
  const double curl_us =
      figure("mint check: libcurl alone, one kept connection, CPU per check");
  const LogRate rate = flood_log_rate();
  if (engine_us <= 0 || curl_us <= 0 || rate.lines_per_message <= 0) {
    state.SkipWithError(
        "needs the loop, the mint check and the engine benches of this run");
    return;
  }
  const Placement& where = placement();
  if (where.pinned)
    ::sched_setaffinity(0, sizeof where.program, &where.program);
  constexpr int kWrites = 20'000;
  const std::string line = flood_sized_line();
  const fs::path file = corpus().dir / "floor_writes.jsonl";
  double write_us = 0;
  for (auto _ : state) {
    const int fd =
        ::open(file.c_str(),
               O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("cannot open the floor's file");
      break;
    }
    const double t0 = thread_cpu_seconds();
    for (int i = 0; i < kWrites; ++i) {
      if (::write(fd, line.data(), line.size()) !=
          static_cast<ssize_t>(line.size())) {
        state.SkipWithError("a write of the floor's file failed");
        break;
      }
    }
    write_us = (thread_cpu_seconds() - t0) * 1e6 / kWrites;
    ::close(fd);
  }
  fs::remove(file);
  if (where.pinned) ::sched_setaffinity(0, sizeof where.rest, &where.rest);
  const double writes_us = rate.lines_per_message * write_us;
  const double checks_us = rate.checks_per_message * curl_us;
  const double floor_us = engine_us + writes_us + checks_us;
  char note[256];
  std::snprintf(note, sizeof note,
                "engine %.2f + %.2f log writes x %.2f us + %.3f mint checks x "
                "%.1f us; 3 times the engine leaves %.2f us for the rest",
                engine_us, rate.lines_per_message, write_us,
                rate.checks_per_message, curl_us, 3 * engine_us - floor_us);
  bench::record("floor: engine, log writes and mint checks, CPU per message",
                floor_us, "us");
  bench::compare("floor: engine, log writes and mint checks, CPU per message",
                 "engine: per message mean", {}, note);
  state.counters["floor_us"] = floor_us;
}
BENCHMARK(BM_RoadFloor)->Iterations(1)->Unit(benchmark::kMillisecond);

// What this machine itself does to a thread that sleeps and is woken, on the
// program's cores: how late a thread sleeping the paced interval wakes, with
// the cores quiet and with every other core busy (a virtual core that halted
// waits for the host to run it again), and the CPU one hand-off between two
// threads costs (an eventfd written by one, read by the other while it
// sleeps), as the hand-offs between the program's threads do.
void BM_HostWakeUps(benchmark::State& state) {
  constexpr int kSleeps = 8000;
  constexpr int kHandOffs = 20'000;
  const Placement& where = placement();
  if (where.pinned)
    ::sched_setaffinity(0, sizeof where.program, &where.program);
  auto late_us = [] {
    std::vector<double> late;
    late.reserve(kSleeps);
    const auto interval = std::chrono::microseconds(1'000'000 / kPacedRate);
    for (int i = 0; i < kSleeps; ++i) {
      const auto t0 = Clock::now();
      std::this_thread::sleep_for(interval);
      late.push_back(std::chrono::duration<double, std::micro>(Clock::now() -
                                                               t0 - interval)
                         .count());
    }
    return late;
  };
  std::vector<double> quiet, busy;
  double hand_off_us = 0;
  for (auto _ : state) {
    quiet = late_us();
    if (where.pinned) {
      BusyCores others(where.rest);
      busy = late_us();
    }
    const int to_peer = ::eventfd(0, EFD_CLOEXEC);
    const int to_us = ::eventfd(0, EFD_CLOEXEC);
    std::thread peer([&] {
      std::uint64_t v = 0;
      for (int i = 0; i < kHandOffs; ++i) {
        if (::read(to_peer, &v, sizeof v) != sizeof v) break;
        if (::write(to_us, &v, sizeof v) != sizeof v) break;
      }
    });
    const double c0 = client_cpu_seconds();
    std::uint64_t v = 1;
    for (int i = 0; i < kHandOffs; ++i) {
      if (::write(to_peer, &v, sizeof v) != sizeof v) break;
      if (::read(to_us, &v, sizeof v) != sizeof v) break;
    }
    hand_off_us = (client_cpu_seconds() - c0) * 1e6 / (2.0 * kHandOffs);
    peer.join();
    ::close(to_peer);
    ::close(to_us);
  }
  if (where.pinned) ::sched_setaffinity(0, sizeof where.rest, &where.rest);
  bench::record("host: a sleeping thread woken late, p99 (paced interval)",
                percentile(quiet, 0.99), "us");
  bench::compare("host: a sleeping thread woken late, p99 (paced interval)", "",
                 {},
                 "a plain sleep of the paced interval on the program's cores, "
                 "no program running; max " +
                     std::to_string(static_cast<long>(
                         *std::max_element(quiet.begin(), quiet.end()))) +
                     " us");
  if (!busy.empty()) {
    bench::record(
        "host: a sleeping thread woken late, p99 (paced interval, other cores "
        "busy)",
        percentile(busy, 0.99), "us");
    bench::compare(
        "host: a sleeping thread woken late, p99 (paced interval, other cores "
        "busy)",
        "host: a sleeping thread woken late, p99 (paced interval)", {},
        "the same with a busy loop on each of cores " + where.rest_list +
            "; p99.9 " +
            std::to_string(static_cast<long>(percentile(busy, 0.999))) +
            " us, max " +
            std::to_string(static_cast<long>(
                *std::max_element(busy.begin(), busy.end()))) +
            " us");
  }
  bench::record("host: CPU of one hand-off between two threads", hand_off_us,
                "us");
  bench::compare("host: CPU of one hand-off between two threads",
                 "engine: per message mean", {},
                 "an eventfd written by one thread and read by the other, "
                 "both sides' CPU");
}
BENCHMARK(BM_HostWakeUps)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Start-up at 3M tokens ------------------------------------------------

constexpr std::size_t kStartTokens = 3'000'000;

// A 3M-token list in the program's array form, written once.
const fs::path& list_3m() {
  static const fs::path path = [] {
    const fs::path p = corpus().dir / "tokens-3m.json";
    std::mt19937_64 rng(11);
    std::ofstream list(p, std::ios::binary);
    std::string chunk = "[";
    for (std::size_t i = 0; i < kStartTokens; ++i) {
      chunk += (i ? "," : "");
      chunk += R"({"ca":")" + testing::random_mint(rng) + R"(","symbol":"T)" +
               std::to_string(i) + R"(","name":"Token )" + std::to_string(i) +
               "\"}";
      if (chunk.size() > (1 << 20)) {
        list << chunk;
        chunk.clear();
      }
    }
    list << chunk << ']';
    return p;
  }();
  return path;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Wall seconds of `cat file > /dev/null`.
double cat_seconds(const fs::path& file) {
  std::string cat = "cat", path = file.string();
  char* argv[] = {cat.data(), path.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = -1;
  double s = 0;
  if (::posix_spawnp(&pid, "cat", &fa, nullptr, argv, environ) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
      s = seconds(Clock::now() - t0);
  }
  posix_spawn_file_actions_destroy(&fa);
  return s;
}

void BM_StartUp(benchmark::State& state) {
  Corpus& c = corpus();
  const fs::path& big = list_3m();
  const fs::path dir = c.dir / "start";
  fs::create_directories(dir);
  fakes::FakeRpc rpc;
  write_setup(dir, big, rpc.url());
  for (auto _ : state) {
    // Reading a 1M-token file (the page cache holds it: it was just
    // written and read), best of three each, taking turns.
    double cat = 1e30, ours = 1e30;
    for (int i = 0; i < 3; ++i) {
      if (const double s = cat_seconds(c.dir / "tokens.json"); s > 0)
        cat = std::min(cat, s);
      const auto t0 = Clock::now();
      Result<loop::TokenText> text =
          loop::read_token_file((c.dir / "tokens.json").string());
      if (text) ours = std::min(ours, seconds(Clock::now() - t0));
    }
    bench::record(
        "start-up: cat of the 1M-token file (" +
            std::to_string(fs::file_size(c.dir / "tokens.json") >> 20) +
            " MiB)",
        cat, "s");
    bench::record("start-up: the program reading the same file", ours, "s");
    bench::compare(
        "start-up: the program reading the same file",
        "start-up: cat of the 1M-token file (" +
            std::to_string(fs::file_size(c.dir / "tokens.json") >> 20) +
            " MiB)",
        bench::times_baseline_at_most(2), "the program's read_token_file");

    // The index built from the 3M file in a fresh process on the program's
    // cores: the work start-up cannot avoid.
    const bench::ChildRun alone = bench::in_child([&] {
      const Placement& where = placement();
      if (where.pinned)
        ::sched_setaffinity(0, sizeof where.program, &where.program);
      Result<loop::TokenText> text = loop::read_token_file(big.string());
      if (!text) std::abort();
      Result<loop::FileList> built =
          loop::build_index_from_file(std::move(*text));
      if (!built || built->index.size() != kStartTokens) std::abort();
    });
    bench::record("start-up: index from the 3M file alone (fresh process)",
                  alone.wall, "s");

    // The program: from its start to its "running:" line, then its memory
    // once it settles (the allocator hands freed pages back over seconds).
    fs::remove(dir / "events.jsonl");
    const auto t0 = Clock::now();
    const pid_t pid = spawn_program(
        {program_binary(), "run", (dir / "config.toml").string()},
        {std::string("KORVANTA_TDJSON=") + KORVANTA_TDJSON_FAKE,
         "KORVANTA_FAKE_TD_SCENARIO=" + (dir / "scenario.json").string(),
         "KORVANTA_FAKE_TD_CPUS=" + placement().rest_list},
        dir / "stdout.txt", dir / "stderr.txt");
    if (pid < 0) {
      state.SkipWithError("cannot start the program");
      return;
    }
    const bool running =
        wait_until([&] { return file_has(dir / "stdout.txt", "running:"); },
                   std::chrono::seconds(300));
    const double to_running = seconds(Clock::now() - t0);
    double rss = 0, last = -1;
    auto stable_since = Clock::now();
    const auto settle_end = Clock::now() + std::chrono::seconds(30);
    while (running && Clock::now() < settle_end) {
      rss = bench::status_kib("VmRSS", std::to_string(pid));
      if (std::abs(rss - last) > 1024) {
        last = rss;
        stable_since = Clock::now();
      } else if (Clock::now() - stable_since > std::chrono::seconds(3)) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double peak = bench::status_kib("VmHWM", std::to_string(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!running) {
      state.SkipWithError("the program did not reach its running line");
      return;
    }
    bench::record("start-up: program start to \"running:\", 3M tokens",
                  to_running, "s");
    bench::compare("start-up: program start to \"running:\", 3M tokens",
                   "start-up: index from the 3M file alone (fresh process)",
                   bench::times_baseline_at_most(1.5));
    bench::record("start-up: program RSS once settled, 3M tokens", rss / 1024,
                  "MiB");
    bench::compare("start-up: program RSS once settled, 3M tokens", "",
                   bench::at_most(1200));
    bench::record("start-up: program peak RSS, 3M tokens", peak / 1024, "MiB");
    bench::compare("start-up: program peak RSS, 3M tokens", "",
                   bench::at_most(1800));
  }
}
BENCHMARK(BM_StartUp)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

// The bench and its stand-ins keep off the program's cores; the temporary
// folder (lists, records, logs: hundreds of MB) goes at the end.
int main(int argc, char** argv) {
  const Placement& where = placement();
  if (where.pinned) ::sched_setaffinity(0, sizeof where.rest, &where.rest);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  bench::print_figures();
  std::error_code ignored;
  fs::remove_all(corpus().dir, ignored);
  return bench::checks_pass() ? 0 : 1;
}
