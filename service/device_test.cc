/*
 * Tests pairing, loading, unpairing and owner-only writing of the device record against a fake
 * pairing service, an in-memory key store and a temporary directory. Each PairTest builds its own
 * runtime, HTTP client, fake service, directory and key store, and unsets KORVANTA_KEY_STORE so
 * the keyring is the default; tests that want the file store set it again with a nested ScopedEnv.
 * Standard error is captured around `load_device` to check the "keychain:" lines and warnings.
 * KEYCHAIN_READS counts for the whole process, so tests sample it before loading and compare
 * against that base.
 */
#include "service/device.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "service/product.h"
#include "service/testing_internal.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta::signal {
namespace {

using fakes::FakeService;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// Masks with 0777 so only the permission bits remain: a regular owner-only file (0100600) gives
// 0600.
unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Binary mode keeps the bytes exact, so the tests can compare the whole device.json text,
// including the missing final line feed.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class PairTest : public ::testing::Test {
 protected:
  // An empty `api_url` stands for the fake service's own address; `pair_with` blocks until the
  // pairing task ends.
  Result<Paired> pair_with(std::string code, std::string api_url = "") {
    if (api_url.empty()) api_url = service_.url();
    return rt_.block_on(
        pair(client_, dir_.path(), std::move(api_url), std::move(code)));
  }
  std::filesystem::path file() const { return dir_.path() / "device.json"; }

  runtime::Runtime rt_{2};
  net::Client client_ = net::http();
  FakeService service_;
  testing::TempDir dir_;
  testing::MemoryKeyStore keys_;
  // Unsetting the variable for each test keeps a value from the surrounding environment from
  // switching tests to the file store.
  testing::ScopedEnv store_{"KORVANTA_KEY_STORE", std::nullopt};
};

TEST_F(PairTest, CodeIsNormalisedAndKeyGoesToTheKeychain) {
  // Normalising drops the dash and the space and upper-cases the letters: "abcd-efgh jk23" becomes
  // the 12 characters "ABCDEFGHJK23".
  auto paired = pair_with("abcd-efgh jk23");
  ASSERT_TRUE(paired) << paired.error().message();
  auto got = service_.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/pairings/redeem");
  EXPECT_EQ(got[0].body, R"({"code":"ABCDEFGHJK23"})");
  // Redeeming a code is the one call made without a device key.
  EXPECT_EQ(got[0].authorization, "");

  EXPECT_EQ(paired->stored_in, "the system keyring");
  EXPECT_EQ(paired->device.device_id, "dev-test-1");
  EXPECT_EQ(paired->device.device_key, "dk_test_secret_0123456789");
  EXPECT_EQ(keys_.item(kApplicationId, "dev-test-1"),
            "dk_test_secret_0123456789");
  // The keyring took the key, so the file holds only deviceId and apiUrl.
  EXPECT_EQ(slurp(file()),
            "{\n  \"deviceId\": \"dev-test-1\",\n  \"apiUrl\": \"" +
                service_.url() + "\"\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(PairTest, BadCodesFailBeforeAnyRequest) {
  // Each code fails the 12-character check: 11 characters; none; "Ä" is not ASCII and is dropped,
  // leaving 11; 13 characters.
  for (const char* code :
       {"abcd-efgh-jk2", "", "ÄBCDEFGHJK23", "abcdefghjk234"}) {
    auto paired = pair_with(code);
    ASSERT_FALSE(paired) << code;
    EXPECT_EQ(
        paired.error().message(),
        std::string(
            "the pairing code has 12 letters and digits (create one at ") +
            kScraperPage + ")");
  }
  // The check runs before any request, and nothing is written.
  EXPECT_TRUE(service_.received().empty());
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(PairTest, AlreadyPairedFailsWithoutRequest) {
  // This record carries its key, so it is usable without a keyring read and blocks a new pairing.
  ASSERT_TRUE(write_private(file(), device_json({"d1", "http://x", "k"})));
  auto paired = pair_with("ABCDEFGHJK23");
  ASSERT_FALSE(paired);
  EXPECT_EQ(
      paired.error().message(),
      "this computer is already paired: run `korvanta-reader unpair` first");
  EXPECT_TRUE(service_.received().empty());
}

TEST_F(PairTest, TrailingSlashesAreDropped) {
  // Both trailing slashes go before the request path is joined on, so neither the request nor the
  // stored apiUrl has a slash left over.
  auto paired = pair_with("ABCDEFGHJK23", service_.url() + "//");
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_EQ(service_.received().at(0).path, "/pairings/redeem");
  EXPECT_EQ(paired->device.api_url, service_.url());
  EXPECT_THAT(slurp(file()),
              HasSubstr("\"apiUrl\": \"" + service_.url() + "\"\n"));
}

TEST_F(PairTest, RefusedAndBrokenAnswers) {
  struct Case {
    Reply reply;
    std::string want;
  };
  // When both are given, "message" wins over "code". An empty or non-JSON body gives "no reason
  // given". Control characters are shown escaped, e.g. a line feed as \x0a. A numeric deviceKey
  // counts as missing, even with a 2xx status.
  const Case cases[] = {
      {Reply{404, "", {}, {}},
       "pairing refused (404 Not Found): no reason given"},
      {Reply::json(410, {{"code", "code_used"}}),
       "pairing refused (410 Gone): code_used"},
      {Reply::json(422, {{"message", "expired"}, {"code", "E"}}),
       "pairing refused (422 Unprocessable Entity): expired"},
      {Reply::json(400, {{"message", "bad\ncode\x1b[2J"}}),
       "pairing refused (400 Bad Request): bad\\x0acode\\x1b[2J"},
      {Reply{500, "<html>oops</html>", {}, {}},
       "pairing refused (500 Internal Server Error): no reason given"},
      {Reply::json(201, {{"deviceId", "d"}, {"deviceKey", 42}}),
       "pairing answer has no deviceId / deviceKey: create a new code, the old "
       "one is used up"},
      {Reply{200, "not json", {}, {}},
       "pairing answer has no deviceId / deviceKey: create a new code, the old "
       "one is used up"},
  };
  for (const auto& c : cases) {
    // Each case scripts the next redeem answer afresh.
    service_.script("POST /pairings/redeem", {c.reply});
    auto paired = pair_with("ABCDEFGHJK23");
    ASSERT_FALSE(paired);
    EXPECT_EQ(paired.error().message(), c.want);
    // No failed pairing leaves a record behind.
    EXPECT_FALSE(std::filesystem::exists(file()));
  }
}

TEST_F(PairTest, UnreachableServiceGivesTheClientError) {
  // A port that refuses connections gives the HTTP client's own error, with its causes kept.
  auto paired =
      pair_with("ABCDEFGHJK23",
                "http://127.0.0.1:" + std::to_string(fakes::closed_port()));
  ASSERT_FALSE(paired);
  EXPECT_THAT(paired.error().message(), StartsWith("error sending request"));
  EXPECT_FALSE(paired.error().causes().empty());
}

TEST_F(PairTest, FileStoreKeepsTheKeyInTheFileAndNeverReadsTheKeychain) {
  // Only the exact lower-case word "file" selects the file store; the next test shows "FILE" does
  // not.
  testing::ScopedEnv file_store("KORVANTA_KEY_STORE", "file");
  auto paired = pair_with("ABCDEFGHJK23");
  ASSERT_TRUE(paired);
  EXPECT_EQ(
      paired->stored_in,
      "device.json (readable by this user only; no system keyring available)");
  EXPECT_EQ(slurp(file()),
            "{\n  \"deviceId\": \"dev-test-1\",\n  \"apiUrl\": \"" +
                service_.url() +
                "\",\n  \"deviceKey\": \"dk_test_secret_0123456789\"\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
  // With the file store the keyring is never written, and a later load neither reads it nor prints
  // a "keychain:" line.
  EXPECT_FALSE(keys_.item(kApplicationId, "dev-test-1"));

  auto reads = KEYCHAIN_READS.load();
  ::testing::internal::CaptureStderr();
  auto loaded = load_device(dir_.path());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_key, "dk_test_secret_0123456789");
  EXPECT_EQ(KEYCHAIN_READS.load(), reads);
  EXPECT_EQ(keys_.reads(), 0);
}

TEST_F(PairTest, CapitalisedFileWordStillUsesTheKeychain) {
  testing::ScopedEnv store("KORVANTA_KEY_STORE", "FILE");
  auto paired = pair_with("ABCDEFGHJK23");
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->stored_in, "the system keyring");
}

TEST_F(PairTest, RefusedKeychainStoreFallsBackToTheFile) {
  // A refused keyring store sends the key to device.json instead, and `stored_in` says so.
  keys_.refuse_stores();
  auto paired = pair_with("ABCDEFGHJK23");
  ASSERT_TRUE(paired);
  EXPECT_EQ(
      paired->stored_in,
      "device.json (readable by this user only; no system keyring available)");
  EXPECT_THAT(slurp(file()),
              HasSubstr("\"deviceKey\": \"dk_test_secret_0123456789\""));
}

TEST_F(PairTest, KeychainReadsAreCountedAndLogged) {
  ASSERT_TRUE(pair_with("ABCDEFGHJK23"));
  // The base is taken after pairing, so the i-th load reports n + i: with n = 3 the lines say
  // "read 4" and then "read 5".
  auto n = KEYCHAIN_READS.load();
  for (int i = 1; i <= 2; ++i) {
    ::testing::internal::CaptureStderr();
    auto loaded = load_device(dir_.path());
    std::string line = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->device_key, "dk_test_secret_0123456789");
    EXPECT_THAT(line, MatchesRegex("keychain: read " + std::to_string(n + i) +
                                   " this run \\([0-9]+ ms, ok\\)\n"));
    // The log line names the read, its time and its outcome, never the key.
    EXPECT_THAT(line, Not(HasSubstr("dk_test")));
  }
}

TEST_F(PairTest, MissingKeychainItemCountsAsNotPairedAndAllowsPairingAgain) {
  // A record without a key needs the keyring, which has no item for "dev-old": the load fails with
  // one read, and pairing may then proceed.
  ASSERT_TRUE(write_private(
      file(), device_json({"dev-old", service_.url(), std::nullopt})));
  auto n = KEYCHAIN_READS.load();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(load_device(dir_.path()));
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              MatchesRegex("keychain: read " + std::to_string(n + 1) +
                           " this run \\([0-9]+ ms, refused or missing\\)\n"));

  auto paired = pair_with("ABCDEFGHJK23");
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_THAT(slurp(file()), HasSubstr("dev-test-1"));
}

// A keyring whose store opens a prompt that nobody answers: the call ends
// when the caller stops waiting (or, should it never stop, when the user
// answers at last, long after the test's shortened wait).
class UnansweredPrompt final : public KeyStoreBackend {
 public:
  // The backend is installed for the object's lifetime, so declaring it inside a test scopes it to
  // that test.
  UnansweredPrompt() { set_key_store_backend(this); }
  ~UnansweredPrompt() override { set_key_store_backend(nullptr); }

  // Records whether the waiting flag was already up when the prompt opened, then blocks until the
  // caller's stop token fires or 30 s pass. It reports success only when no stop came.
  bool store(std::string_view, std::string_view, std::string_view,
             std::stop_token stop) override {
    asking_shown_ = key_store_waiting();
    std::mutex mu;
    std::condition_variable_any never;
    std::unique_lock lock(mu);
    // The predicate never holds, so only a stop request or the timeout ends this wait.
    never.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
    dismissed_ = stop.stop_requested();
    return !dismissed_;
  }
  std::optional<std::string> read(std::string_view, std::string_view) override {
    return std::nullopt;
  }
  void remove(std::string_view, std::string_view) override {}

  bool asking_shown() const { return asking_shown_; }
  bool dismissed() const { return dismissed_; }

 private:
  bool asking_shown_ = false;
  bool dismissed_ = false;
};

TEST_F(PairTest, UnansweredKeyringPromptFallsBackToTheFile) {
  // Shortens the wait for the key store so the abandoned prompt ends the test quickly.
  testing::ScopedEnv wait(kKeyStoreWaitEnvForTests, "50");
  UnansweredPrompt prompt;
  ::testing::internal::CaptureStderr();
  auto paired = pair_with("ABCDEFGHJK23");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_TRUE(prompt.dismissed());
  EXPECT_TRUE(prompt.asking_shown());
  // The waiting flag is down again once the store was given up.
  EXPECT_FALSE(key_store_waiting());
  EXPECT_EQ(paired->stored_in, kStoredInFile);
  EXPECT_THAT(slurp(file()),
              HasSubstr("\"deviceKey\": \"dk_test_secret_0123456789\""));
  EXPECT_THAT(err, HasSubstr("keychain: no answer from the key store within 1 "
                             "s; the key goes to the file store\n"));
}

TEST_F(PairTest, UnpairRemovesFileAndKeychainItem) {
  ASSERT_TRUE(pair_with("ABCDEFGHJK23"));
  // The first unpair removes both the file and the keyring item named by the device id; the second
  // finds no file and returns false.
  auto removed = unpair(dir_.path());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_EQ(keys_.removed(), std::vector<std::string>{"dev-test-1"});

  removed = unpair(dir_.path());
  ASSERT_TRUE(removed);
  EXPECT_FALSE(*removed);
}

// device.json can hold the device key: a copy others can read is said once.
TEST_F(PairTest, ARecordOthersCanReadIsWarnedAbout) {
  // `write_private` leaves mode 0600, so the first load prints nothing; after chmod 0644 the load
  // still succeeds but warns once, naming the mode and the path.
  ASSERT_TRUE(write_private(file(), device_json({"d1", "http://x", "k"})));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_device(dir_.path()));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  std::filesystem::permissions(file(), std::filesystem::perms(0644));
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(load_device(dir_.path()));
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "warning: " + file().string() +
          " can be read by other users (mode 0644): it holds keys; chmod 600 " +
          file().string() + "\n");
}

TEST_F(PairTest, UnpairOfABrokenFileRemovesItWithoutTouchingTheKeychain) {
  // An unreadable record yields no device id, so the file is removed and no keyring item is
  // touched.
  ASSERT_TRUE(write_private(file(), "{not json"));
  auto removed = unpair(dir_.path());
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(file()));
  EXPECT_TRUE(keys_.removed().empty());
}

TEST(DeviceRecord, ParsesAnyKeyOrderAndRejectsWrongTypes) {
  // Key order and unknown keys do not matter, and a null deviceKey gives none. A non-text
  // deviceId, a missing apiUrl, an array and an empty text are all rejected.
  auto d = parse_device(
      R"({"apiUrl":"u","other":1,"deviceId":"i","deviceKey":null})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->device_id, "i");
  EXPECT_EQ(d->api_url, "u");
  EXPECT_FALSE(d->device_key);
  EXPECT_FALSE(parse_device(R"({"deviceId":1,"apiUrl":"u"})"));
  EXPECT_FALSE(parse_device(R"({"deviceId":"i"})"));
  EXPECT_FALSE(parse_device("[]"));
  EXPECT_FALSE(parse_device(""));
}

TEST(WritePrivate, OwnerOnlyAndReplacesWholeFiles) {
  testing::TempDir dir;
  auto path = dir.path() / "settings.json";
  { std::ofstream(path) << "an older and much longer content"; }
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(write_private(path, "new"));
  EXPECT_EQ(slurp(path), "new");
  EXPECT_EQ(mode_of(path), 0600u);
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}),
            1);

  // `write_private` creates no missing directories; the error text is the operating system's.
  auto missing = write_private(dir.path() / "no" / "such" / "file", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory");
}

// Unlike `write_private`, `pair` creates the missing directories of `dir`.
TEST(PairDirectory, MissingDirectoryIsCreated) {
  runtime::Runtime rt(2);
  FakeService service;
  testing::TempDir dir;
  // The file store lets this test pair without a key store double.
  testing::ScopedEnv store("KORVANTA_KEY_STORE", "file");
  auto nested = dir.path() / "a" / "b";
  auto paired =
      rt.block_on(pair(net::http(), nested, service.url(), "ABCDEFGHJK23"));
  ASSERT_TRUE(paired) << paired.error().message();
  EXPECT_TRUE(std::filesystem::exists(nested / "device.json"));
}

}  // namespace
}  // namespace korvanta::signal
