/*
 * Table test over every TrayStatus alternative: singular and plural at 0, 1 and 2, the largest
 * uint64 count printed in full, and error texts passed through unchanged whether empty or long.
 */
#include "app/status.h"

#include <gtest/gtest.h>

namespace korvanta {
namespace {

TEST(StatusLine, WordsEveryState) {
  const std::string long_error =
      "Telegram is not connected. Quit and reopen the app. Then try again.";
  const struct {
    TrayStatus status;
    std::string want;
  } cases[] = {
      {{TrayStatus::NotLinked{}}, "Not linked"},
      {{TrayStatus::Paused{}}, "Paused"},
      {{TrayStatus::Reading{0}}, "Reading 0 chats"},
      {{TrayStatus::Reading{1}}, "Reading 1 chat"},
      {{TrayStatus::Reading{2}}, "Reading 2 chats"},
      {{TrayStatus::Reading{18446744073709551615ull}},
       "Reading 18446744073709551615 chats"},
      {{TrayStatus::Disconnected{}}, "Telegram disconnected"},
      {{TrayStatus::Error{""}}, ""},
      {{TrayStatus::Error{long_error}}, long_error},
  };
  // EXPECT rather than ASSERT, so every case is reported.
  for (const auto& c : cases) {
    EXPECT_EQ(status::status_line(c.status), c.want);
  }
}

}  // namespace
}  // namespace korvanta
