/*
 * Tests the event log in two parts. The LogLines tests call each line builder and compare its
 * output byte for byte with the expected compact JSON, using dumped() for builders that return
 * nlohmann::json trees. They also check text()'s cut, engine_us's fraction and debug()'s escaping.
 * The LogFile fixture gives each test a fresh folder under the system's temporary directory and
 * removes it afterwards. Its tests open real files and check what reaches disk: appending across
 * opens, replaced invalid UTF-8, escaped reordering marks, one write per line, owner-only modes
 * and the system's error texts.
 */
#include "reader/loop/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace korvanta::loop {
namespace {

// The one address that every hit and delivery in these tests carries; the expected texts splice it
// in.
const std::string kMint = "So11111111111111111111111111111111111111112";

// dump() with no indent is the compact form, so the tree builders are compared against the same
// kind of text as the string builders.
std::string dumped(const nlohmann::json& line) { return line.dump(); }

// Only the layer differs between hits; it appears as the layer key of the forward and verify
// actions.
find::Hit hit(find::Layer layer) { return find::Hit{kMint, 5, true, layer}; }

// Every kind of line, as it reaches the file: compact, keys sorted at every
// level, null for missing values.
TEST(LogLines, EveryKindHasItsExactText) {
  // m gives each numeric field a distinct value and carries one action of each kind, so a
  // misplaced key or a wrong value shows up in the compared text.
  lines::Msg m;
  m.t = 1700000000123;
  m.chat = -100;
  m.msg_id = 1048576;
  m.date = 1700000000;
  // 152417 ns appears in the expected line as engine_us 152.417.
  m.engine_ns = 152417;
  m.actions = {lines::forward_action(hit(find::Layer::Full)),
               lines::burst_action(kMint),
               lines::verify_action(hit(find::Layer::Joined)),
               lines::skip_action(hit(find::Layer::Fragment),
                                  {engine::SkipReason::Banned, "rug"}),
               lines::ambiguous_action({"a", "b"})};
  m.texts = {"buy", "now"};
  // A delivered signal. The expected line shows its fields as chat "-100", message "7", attempts 1
  // and ms 35, and its receipt as id r1, state accepted, no reason and http 202.
  signal::Delivery receipt{
      "-100", "7", kMint, signal::Receipt{"r1", "accepted", std::nullopt, 202},
      1,      35};
  // The same signal failed after 4 attempts and 3000 ms, with an error text in place of a receipt.
  signal::Delivery failed{"-100", "7", kMint, std::string("timed out"),
                          4,      3000};
  // Texts that must be escaped, and bytes that are not UTF-8, in a line
  // built as text.
  lines::Msg odd;
  odd.via = "https://x.io/\"q\"";
  odd.following = {"a\\b", "\x01"};
  odd.texts = {"bad \xFF byte", "tab\there"};
  odd.actions = {lines::ambiguous_action({"\n"})};
  // Each case pairs a built line with its expected text; the raw-string delimiter x lets the
  // expected texts hold quotes and parentheses.
  const struct {
    std::string line;
    std::string text;
  } cases[] = {
      {lines::msg(m),
       R"x({"actions":[{"forward":")x" + kMint +
           R"x(","layer":"Full"},{"skip":")x" + kMint +
           R"x(","why":"burst"},{"layer":"Joined","verify":")x" + kMint +
           R"x("},{"skip":")x" + kMint +
           R"x(","why":"Banned(\"rug\")"},{"ambiguous":["a","b"]}],"chat":-100,"date":1700000000,)x"
           R"x("edit":false,"engine_us":152.417,"ev":"msg","following":[],"msg_id":1048576,)x"
           R"x("t":1700000000123,"text":"buy | now","via":null})x"},
      {lines::msg(odd),
       R"x({"actions":[{"ambiguous":["\n"]}],"chat":0,"date":0,"edit":false,"engine_us":0.0,"ev":"msg",)x"
       R"x("following":["a\\b","\u0001"],"msg_id":0,"t":0,"text":"bad � byte | tab\there",)x"
       R"x("via":"https://x.io/\"q\""})x"},
      {dumped(lines::sources({3, -1}, 9)),
       R"x({"chats":[3,-1],"ev":"sources","t":9})x"},
      {dumped(lines::watch(9, -5, 6, 7, {"gm"})),
       R"x({"chat":-5,"date":7,"ev":"watch","msg_id":6,"t":9,"text":"gm"})x"},
      {dumped(lines::fetched(9, -5, 6, "pinned", std::nullopt, 1, 12)),
       R"x({"chat":-5,"ev":"fetched","kind":"pinned","link":null,"ms":12,"msg_id":6,"posts":1,"t":9})x"},
      {dumped(lines::fetch_failed(9, -5, 6, std::string("https://x.io"),
                                  "http 404")),
       R"x({"chat":-5,"error":"http 404","ev":"fetch_failed","link":"https://x.io","msg_id":6,"t":9})x"},
      {dumped(lines::link_dropped(9, -5, 6, "https://x.io/a",
                                  "member_queue_full", 1200)),
       R"x({"chat":-5,"ev":"link_dropped","link":"https://x.io/a","msg_id":6,"t":9,"waited_ms":1200,"why":"member_queue_full"})x"},
      {dumped(lines::send_ok(9, -5, 6, 5, 8)),
       R"x({"chat":-5,"date":8,"ev":"send_ok","msg_id":6,"old_msg_id":5,"t":9})x"},
      {dumped(lines::send_failed(9, 5, "Chat not found")),
       R"x({"error":"Chat not found","ev":"send_failed","old_msg_id":5,"t":9})x"},
      {dumped(lines::mint_ok(9, "M", 40)),
       R"x({"ca":"M","check_ms":40,"ev":"mint_ok","t":9})x"},
      {dumped(lines::mint_rejected(9, "M", false)),
       R"x({"ca":"M","ev":"mint_rejected","result":"Ok(false)","t":9})x"},
      {dumped(lines::mint_rejected(9, "M", fail("rpc answered http 503"))),
       R"x({"ca":"M","ev":"mint_rejected","result":"Err(\"rpc answered http 503\")","t":9})x"},
      {dumped(lines::skip_burst(9, "M", -5)),
       R"x({"ca":"M","chat":-5,"ev":"skip","t":9,"why":"burst"})x"},
      {dumped(lines::index(9, 10, 2, 33)),
       R"x({"ev":"index","swap_us":33,"t":9,"tail":2,"tokens":10})x"},
      {dumped(lines::delivery(9, receipt)),
       R"x({"attempts":1,"chat":"-100","ev":"signal_receipt","http":202,"id":"r1","message":"7",)x"
       R"x("mint":")x" +
           kMint + R"x(","ms":35,"reason":null,"state":"accepted","t":9})x"},
      {dumped(lines::delivery(9, failed)),
       R"x({"attempts":4,"chat":"-100","error":"timed out","ev":"signal_failed","message":"7",)x"
       R"x("mint":")x" +
           kMint + R"x(","ms":3000,"t":9})x"},
      {lines::event(9, R"({"a":{"b":null,"y":2},"z":1})", std::nullopt),
       R"x({"ev":"event","event":{"a":{"b":null,"y":2},"z":1},"queued":null,"t":9})x"},
      {lines::event(9, "{}", false),
       R"x({"ev":"event","event":{},"queued":false,"t":9})x"},
      {lines::sent("M", {-5, false, "Full", 6, 1}, R"({"dry_run":true})", 2, 3),
       R"x({"ca":"M","ev":"sent","meta":{"chat":-5,"layer":"Full","msg_id":6,"t_recv":1},)x"
       R"x("result":{"dry_run":true},"t_local_done":3,"t_send":2})x"},
      {lines::sent("M\"", {-5, true, "Joined", 6, 1}, R"({"local_msg_id":9})",
                   2, 3),
       R"x({"ca":"M\"","ev":"sent","meta":{"chat":-5,"checked":true,"layer":"Joined","msg_id":6,)x"
       R"x("t_recv":1},"result":{"local_msg_id":9},"t_local_done":3,"t_send":2})x"},
  };
  // Every case is checked on its own, so one wrong builder does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(c.line, c.text);
}

TEST(LogLines, EngineMicrosecondsKeepTheirFraction) {
  EXPECT_EQ(nlohmann::json(lines::engine_us(1500)).dump(), "1.5");
  // 2000 ns must dump as 2.0, not 2, so the key stays a fraction in every line.
  EXPECT_EQ(nlohmann::json(lines::engine_us(2000)).dump(), "2.0");
  EXPECT_EQ(nlohmann::json(lines::engine_us(152417)).dump(), "152.417");
}

TEST(LogLines, TextIsJoinedAndCutAtThreeHundredCharacters) {
  EXPECT_EQ(lines::text({"buy", "now"}), "buy | now");
  // No pieces give the empty string.
  EXPECT_EQ(lines::text({}), "");
  // A 1000-character ASCII piece is cut to 300 bytes, since each character is one byte.
  EXPECT_EQ(lines::text({std::string(1000, 'a')}), std::string(300, 'a'));
  // 299 ASCII then a two-byte character: it fits whole as the 300th.
  EXPECT_EQ(lines::text({std::string(299, 'a') + "éé"}),
            std::string(299, 'a') + "é");
  // Four-byte characters count once each and are never split.
  std::string emoji;
  // 400 four-byte characters make 1600 bytes; the cut keeps 300 whole ones, 1200 bytes.
  for (int i = 0; i < 400; ++i) emoji += "\xF0\x9F\x9A\x80";
  const std::string cut = lines::text({emoji});
  EXPECT_EQ(cut.size(), 300u * 4);
  // The separator counts too: 298 + " | " would pass 300.
  EXPECT_EQ(lines::text({std::string(298, 'a'), "b"}),
            std::string(298, 'a') + " |");
}

TEST(LogLines, MintResultDebugFormEscapesTheText) {
  // The Ok forms carry no text to escape; the Err form escapes the inner quotes and the newline.
  EXPECT_EQ(lines::debug(true), "Ok(true)");
  EXPECT_EQ(lines::debug(fail("say \"hi\"\n")), R"x(Err("say \"hi\"\n"))x");
}

class LogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name holds the process id and the test's name, so tests and parallel runs never
    // share a folder; remove_all clears one left by an earlier run.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvanta-log-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner permissions are restored first, because a test may leave the folder read-only and
    // remove_all could not delete inside it. The error_code overloads keep teardown from throwing.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(dir_, ec);
  }
  std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_;
};

TEST_F(LogFile, CreatesMissingFoldersAndAppendsLines) {
  // Open must create the two missing folders, a and b.
  const auto path = dir_ / "a" / "b" / "events.jsonl";
  {
    auto log = Log::open(path.string());
    ASSERT_TRUE(log) << log.error().message();
    log->write({{"ev", "x"}, {"t", 1}});
  }
  {
    // Opening again appends after the first line instead of truncating the file.
    auto log = Log::open(path.string());
    ASSERT_TRUE(log);
    // Invalid UTF-8 is replaced, the line still goes out.
    log->write({{"ev", "y"}, {"text", std::string("a\xFF")}});
  }
  // \xEF\xBF\xBD is U+FFFD, the replacement for the byte 0xFF.
  EXPECT_EQ(
      read(path),
      "{\"ev\":\"x\",\"t\":1}\n{\"ev\":\"y\",\"text\":\"a\xEF\xBF\xBD\"}\n");
}

// A chat's text may hold marks that reorder a line (a title ending in
// U+202E "exe.txt" reads "txt.exe") or separators that break it: they reach
// the file as JSON escapes, as the controls do, so the file shows them in a
// terminal without acting on it and a JSON reader gets the same text back.
TEST_F(LogFile, MarksThatReorderALineAreWrittenAsJsonEscapes) {
  const auto path = dir_ / "events.jsonl";
  const std::string text =
      "call \xe2\x80\xae"
      "exe.txt\x1b[2J \xe2\x81\xa6x\xe2\x81\xa9 a\xe2\x80\xa8"
      "b \xe2\x80\x8f\xe2\x80\xa6";
  {
    auto log = Log::open(path.string());
    ASSERT_TRUE(log) << log.error().message();
    log->write({{"ev", "msg"}, {"text", text}});
    // write_text goes through the same escaping. The first 15 bytes end right after exe.txt, so
    // the cut splits no character.
    log->write_text(R"({"ev":"watch","text":")" + text.substr(0, 15) + "\"}");
  }
  const std::string written = read(path);
  // The expected text shows the marks, the ESC control and the separator as escapes, while the
  // last character, which is not such a mark, stays raw UTF-8.
  EXPECT_EQ(written,
            R"({"ev":"msg","text":"call \u202eexe.txt\u001b[2J \u2066x\u2069 )"
            R"(a\u2028b \u200f)"
            "\xe2\x80\xa6\"}\n"
            R"({"ev":"watch","text":"call \u202eexe.txt"})"
            "\n");
  std::istringstream lines(written);
  std::string first;
  std::getline(lines, first);
  // Parsing the first line gives back the original text: the escapes change only how the text is
  // written.
  EXPECT_EQ(nlohmann::json::parse(first)["text"], text);
}

// Nothing waits in memory: each line is in the file, whole, once `write`
// returns, and goes out with one write() of its own.
TEST_F(LogFile, EachLineGoesOutWithOneWriteAsItIsMade) {
  const auto path = dir_ / "data" / "events.jsonl";
  auto log = Log::open(path.string());
  ASSERT_TRUE(log) << log.error().message();
  std::vector<std::string> writes;
  // The hook records every write() the file makes and then performs it, so the test sees both the
  // calls and the file's contents.
  log->file().set_write([&](int fd, const void* data, std::size_t size) {
    writes.emplace_back(static_cast<const char*>(data), size);
    return ::write(fd, data, size);
  });
  log->write({{"n", 1}});
  // The line is in the file as soon as write returns.
  EXPECT_EQ(read(path), "{\"n\":1}\n");
  // A 70 KiB line still goes out in one write, not in pieces.
  const std::string big(70 * 1024, 'x');
  log->write({{"n", 2}, {"pad", big}});
  log->write({{"n", 3}});
  EXPECT_EQ(read(path),
            "{\"n\":1}\n{\"n\":2,\"pad\":\"" + big + "\"}\n{\"n\":3}\n");
  // Three lines, three writes: none was split or merged with another.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2], "{\"n\":3}\n");
  // It holds chat texts: owner only, in an owner-only folder it made.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masking with 0777 leaves out the file-type bits. Only the folder that holds the file is
  // checked for 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(LogFile, AFileInPlaceOfTheFolderFailsWithTheSystemText) {
  std::filesystem::create_directories(dir_);
  // A plain file stands where open needs a folder.
  std::ofstream(dir_ / "plain") << "x";
  auto log = Log::open((dir_ / "plain" / "events.jsonl").string());
  ASSERT_FALSE(log);
  // The system's text for this case, with no prefix.
  EXPECT_EQ(log.error().message(), "Not a directory");
  // Opening the fixture's folder itself as the log fails with the system's "Is a directory".
  auto folder = Log::open(dir_.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory");
}

TEST_F(LogFile, AnUnwritableFolderFailsWithTheSystemText) {
  // Permission bits do not stop root, so the expected failure would not happen.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  std::filesystem::create_directories(dir_);
  // Read and execute but no write: neither a file nor a subfolder can be created in it.
  std::filesystem::permissions(dir_, std::filesystem::perms::owner_read |
                                         std::filesystem::perms::owner_exec);
  auto log = Log::open((dir_ / "events.jsonl").string());
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error().message(), "Permission denied");
  // Creating the missing folder sub fails first, with the same text.
  auto nested = Log::open((dir_ / "sub" / "events.jsonl").string());
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "Permission denied");
}

}  // namespace
}  // namespace korvanta::loop
