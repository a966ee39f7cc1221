#ifndef KORVANTA_TESTS_E2E_DESKTOP_FAKE_SECRET_SERVICE_H_
#define KORVANTA_TESTS_E2E_DESKTOP_FAKE_SECRET_SERVICE_H_

// A stand-in system keyring on a test session bus: it owns
// "org.freedesktop.secrets", has no default keyring yet, and answers the
// request to make one with a prompt (the "choose a password" dialog) that
// nobody answers: it completes only when dismissed. It remembers every
// method called on it.

#include <gio/gio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "tests/e2e/desktop/test_bus.h"

namespace korvanta::testing {

class FakeSecretService {
 public:
  /// Connects to the bus at `address` and serves on a thread of its own.
  explicit FakeSecretService(const std::string& address);
  ~FakeSecretService();
  FakeSecretService(const FakeSecretService&) = delete;
  FakeSecretService& operator=(const FakeSecretService&) = delete;

  /// True once the service's name is owned.
  bool wait_ready(std::chrono::milliseconds limit);
  /// True once `method` has been called within `limit`.
  bool wait_called(const std::string& method, std::chrono::milliseconds limit);
  /// The methods called so far, in order.
  std::vector<std::string> calls();

 private:
  bool publish(GDBusConnection* bus);

  std::mutex mu_;
  std::vector<std::string> calls_;
  BusThread bus_;
};

}  // namespace korvanta::testing

#endif  // KORVANTA_TESTS_E2E_DESKTOP_FAKE_SECRET_SERVICE_H_
