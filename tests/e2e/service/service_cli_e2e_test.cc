// `korvanta-reader pair`, `unpair` and `send-test-signal` as processes
// against the service stand-in.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "reader/cli/process_testing.h"
#include "tests/fakes/service/fake_service.h"

namespace korvanta {
namespace {

using fakes::FakeService;
using fakes::Reply;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

constexpr char kKey[] = "dk_e2e_secret_key_value";

class ServiceCliE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.set_device("dev-e2e", kKey);
    char tmpl[] = "/tmp/korvanta-svc-e2e-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // The URL has trailing slashes added. PairSendUnpair expects device.json to hold the URL
    // without them.
    write_config(service_.url() + "//");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void write_config(const std::string& api_url) {
    std::ofstream(dir_ / "config.toml")
        << "session_dir = \"" << (dir_ / "session").string()
        << "\"\napi_url = \"" << api_url << "\"\n";
    std::filesystem::permissions(dir_ / "config.toml",
                                 std::filesystem::perms::owner_read |
                                     std::filesystem::perms::owner_write);
  }

  // No key-store word and no reachable session bus: the secret service is
  // unavailable, as on a build machine, so the key must land in the file.
  testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), KORVANTA_READER_EXE);
    // The config path goes right after the subcommand: {"pair", "ABC"} becomes {exe, "pair",
    // config, "ABC"}.
    args.insert(args.begin() + 2, (dir_ / "config.toml").string());
    auto r = testing::run_process(
        args, {{"KORVANTA_KEY_STORE", ""},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"},
               {"DISPLAY", ""}});
    // Every run checks that the device key never appears in either output stream.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kKey)));
    return r;
  }

  std::filesystem::path device_file() const {
    return dir_ / "session" / "device.json";
  }

  FakeService service_;
  std::filesystem::path dir_;
};

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ServiceCliE2e, PairSendUnpair) {
  auto paired = run({"pair", "abcd efgh-jk23"});
  ASSERT_EQ(paired.status, 0) << paired.err;
  EXPECT_EQ(
      paired.out,
      "Paired as device dev-e2e. The device key is in device.json "
      "(readable by this user "
      "only; no system keyring available).\n"
      "Pick the same chats in the terminal (terminal.korvanta.io/razezud): "
      "only chats with a "
      "rule there are used.\n");
  // The typed code "abcd efgh-jk23" reaches the service uppercased, with its space and hyphen
  // dropped: "ABCDEFGHJK23".
  EXPECT_EQ(service_.received().at(0).body, R"({"code":"ABCDEFGHJK23"})");
  EXPECT_EQ(slurp(device_file()),
            "{\n  \"deviceId\": \"dev-e2e\",\n  \"apiUrl\": \"" +
                service_.url() + "\",\n  \"deviceKey\": \"" + kKey + "\"\n}");
  struct stat st {};
  ASSERT_EQ(::stat(device_file().c_str(), &st), 0);
  // The key file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The first signal attempt gets 503 and the second 200, so the output reports 2 attempts. The
  // service then holds three requests: the redeem and two signal posts.
  service_.script("POST /signals",
                  {Reply{503, "", {}, {}},
                   Reply::json(200, {{"id", "s1"}, {"state", "queued"}})});
  auto sent = run({"send-test-signal", "-1001234",
                   "7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_THAT(sent.out,
              MatchesRegex(
                  "POST " + service_.url() +
                  "/signals \\{\"chatId\":\"-1001234\",\"messageId\":\"[0-9]+"
                  "\",\"mint\":\"7GCihgDB8fe6KNjn2MYtkzZcRjQy3t9GHdC8uHYmW2hr\""
                  ",\"postedAt\":\"[^\"]+\",\"version\":1\\}\n"
                  "receipt s1: state queued \\(http 200, 2 attempt\\(s\\), "
                  "[0-9]+ ms\\)\n"));
  auto got = service_.received();
  ASSERT_EQ(got.size(), 3u);
  // The retried signal carries the stored device key as a bearer token.
  EXPECT_EQ(got[2].authorization, std::string("Bearer ") + kKey);

  auto unpaired = run({"unpair"});
  ASSERT_EQ(unpaired.status, 0) << unpaired.err;
  EXPECT_EQ(unpaired.out,
            "Unpaired: the device key is deleted here. Revoke the device in "
            "the terminal too.\n");
  EXPECT_FALSE(std::filesystem::exists(device_file()));
  // A second unpair still exits 0 and only reports that nothing is paired.
  unpaired = run({"unpair"});
  ASSERT_EQ(unpaired.status, 0);
  EXPECT_EQ(unpaired.out, "Not paired.\n");
}

TEST_F(ServiceCliE2e, PairErrors) {
  // A code of the wrong length is rejected before any request is sent.
  auto r = run({"pair", "ABC"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: the pairing code has 12 letters and digits (create one at "
            "terminal.korvanta.io/razezud)\n");
  EXPECT_TRUE(service_.received().empty());

  service_.script("POST /pairings/redeem", {Reply{404, "", {}, {}}});
  r = run({"pair", "ABCDEFGHJK23"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: pairing refused (404 Not Found): no reason given\n");
  EXPECT_FALSE(std::filesystem::exists(device_file()));

  // A closed port makes the request fail to connect. The error prints its chain of causes and
  // leaves standard output empty.
  write_config("http://127.0.0.1:" + std::to_string(fakes::closed_port()));
  r = run({"pair", "ABCDEFGHJK23"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(
      r.err,
      StartsWith("Error: error sending request for url (http://127.0.0.1:"));
  EXPECT_THAT(r.err, HasSubstr("\n\nCaused by:\n"));
  EXPECT_EQ(r.out, "");
}

// A key may sit in the path of the service's address, and the address was
// given by others (at pairing, or in a shared configuration): the line that
// says where the test signal goes shows it as the HTTP client's errors do,
// masked, and with its control characters escaped.
TEST_F(ServiceCliE2e, SendTestSignalShowsItsAddressMaskedAndEscaped) {
  const std::string closed =
      "127.0.0.1:" + std::to_string(fakes::closed_port());
  std::filesystem::create_directories(dir_ / "session");
  std::filesystem::permissions(dir_ / "session",
                               std::filesystem::perms::owner_all);
  // device.json is written directly, without pairing. Its apiUrl carries user info, a key-like
  // path segment, control characters, a matrix parameter and a query, all of which the output must
  // mask or escape.
  std::ofstream(device_file()) << nlohmann::json{
      {"deviceId", "dev-e2e"},
      {"apiUrl", "http://me:SECRET_USER@" + closed +
                     "/v1/SECRETpathKey0123456/x\x1b[2J\xe2\x80\xae;k=SECRET_P"
                     "?key=SECRET_Q"},
      {"deviceKey", kKey}}.dump();
  std::filesystem::permissions(
      device_file(),
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto r = run({"send-test-signal"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out,
              StartsWith("POST http://***@" + closed +
                         R"(/v1/***/x\x1b[2J\u202e;k=***?key=*** {"chatId":)"));
  // The closed port means the signal is not delivered, yet the command still exits 0.
  EXPECT_THAT(r.out, HasSubstr("\nnot delivered: "));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("SECRET")));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("\x1b")));
}

// Pairing's errors name the service's address with a key in its path masked.
TEST_F(ServiceCliE2e, PairErrorsShowNoKeyOfTheAddressPath) {
  const std::string closed =
      "127.0.0.1:" + std::to_string(fakes::closed_port());
  // Masking covers the path segment and the matrix parameter, and the error URL has the endpoint
  // path appended after them.
  write_config("http://" + closed + "/v2/SECRETpathKey0123456;k=SECRET_P");
  auto r = run({"pair", "ABCDEFGHJK23"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err,
              StartsWith("Error: error sending request for url (http://" +
                         closed + "/v2/***;k=***/pairings/redeem)\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("SECRET")));
}

TEST_F(ServiceCliE2e, SendTestSignalNeedsAPairing) {
  // Without a device.json, the command fails and prints nothing to standard output.
  auto r = run({"send-test-signal"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: not paired: run `korvanta-reader pair` first\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace korvanta
