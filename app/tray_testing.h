/*
 * Gives tests a status-item backend that writes one text line per call into a vector the test
 * owns, so the test can compare the log with the lines it expects. `append` hands out ids counting
 * up from 100, and the text and check lines name those ids. An icon is logged by its width only.
 */
#ifndef KORVANTA_APP_TRAY_TESTING_H_
#define KORVANTA_APP_TRAY_TESTING_H_

// A status item for tests that records what is done to it.

#include <string>
#include <string_view>
#include <vector>

#include "app/tray.h"

namespace korvanta::tray::testing {

// Records every call on the status item, one line each.
class RecordingBackend : public Backend {
 public:
  // Only a reference is kept, so the log vector must outlive the backend.
  explicit RecordingBackend(std::vector<std::string>& log) : log_(log) {}
  ItemId append(EntryKind kind, std::string_view text, bool enabled) override {
    const char* k = kind == EntryKind::Check       ? "check"
                    : kind == EntryKind::Separator ? "separator"
                                                   : "item";
    log_.push_back("append " + std::string(k) + " " + std::string(text) +
                   (enabled ? "" : " (disabled)"));
    // The first entry gets 100 and the next 101. `remove_all` does not reset the counter, so ids
    // keep rising across rebuilds of the menu.
    return next_++;
  }
  void remove_all() override { log_.push_back("remove_all"); }
  void set_text(ItemId id, std::string_view text) override {
    log_.push_back("text " + std::to_string(id) + " " + std::string(text));
  }
  void set_checked(ItemId id, bool on) override {
    log_.push_back("check " + std::to_string(id) + (on ? " on" : " off"));
  }
  void set_icon(const Icon& icon) override {
    log_.push_back("icon " + std::to_string(icon.width));
  }
  void set_tooltip(std::string_view text) override {
    log_.push_back("tooltip " + std::string(text));
  }

 private:
  std::vector<std::string>& log_;
  ItemId next_ = 100;
};

}  // namespace korvanta::tray::testing

#endif  // KORVANTA_APP_TRAY_TESTING_H_
