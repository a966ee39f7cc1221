#ifndef KORVANTA_TESTS_E2E_DESKTOP_FAKE_TRAY_HOST_H_
#define KORVANTA_TESTS_E2E_DESKTOP_FAKE_TRAY_HOST_H_

// A stand-in tray host on a test session bus: it owns
// "org.kde.StatusNotifierWatcher", says a host is registered, remembers the
// item that registers, and clicks the item's menu entries through their
// exported menu (com.canonical.dbusmenu).

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/desktop/test_bus.h"

namespace korvanta::testing {

class FakeTrayHost {
 public:
  /// Connects to the bus at `address` and serves the watcher on a thread of
  /// its own. With `answer_delay` it answers every property read that much
  /// later, as a panel busy at login does.
  explicit FakeTrayHost(const std::string& address,
                        std::chrono::milliseconds answer_delay = {});
  ~FakeTrayHost();
  FakeTrayHost(const FakeTrayHost&) = delete;
  FakeTrayHost& operator=(const FakeTrayHost&) = delete;

  /// True once the watcher's name is owned.
  bool wait_ready(std::chrono::milliseconds limit);
  /// True once an item registered within `limit`.
  bool wait_item(std::chrono::milliseconds limit);
  /// The labels of the item's menu, in order, separated by "\n".
  std::string menu_labels();
  /// Clicks the menu entry labelled `label`; false when there is none.
  bool click(const std::string& label);
  /// The PNG file of the item's current icon (its icon theme folder and
  /// name); "" before it has one.
  std::string icon_file();

 private:
  bool publish(GDBusConnection* bus);
  std::optional<int> find_id(const std::string& label, std::string* labels);
  std::string menu_path();
  // A string or object-path property of the item; "" when it cannot be read.
  std::string item_property(const char* name);

  std::chrono::milliseconds answer_delay_;
  std::mutex mu_;
  std::string item_sender_;
  std::string item_path_;
  BusThread bus_;
};

}  // namespace korvanta::testing

#endif  // KORVANTA_TESTS_E2E_DESKTOP_FAKE_TRAY_HOST_H_
