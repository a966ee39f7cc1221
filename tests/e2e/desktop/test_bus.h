#ifndef KORVANTA_TESTS_E2E_DESKTOP_TEST_BUS_H_
#define KORVANTA_TESTS_E2E_DESKTOP_TEST_BUS_H_

// What the stand-ins on a test session bus share: their connection and the
// name they serve under.

#include <gio/gio.h>

#include <chrono>
#include <string>

#include "app/e2e_testing.h"

namespace korvanta::testing {

/// How long a call on the test bus may take: only bounds a hang, as a loaded
/// machine can be slow to answer.
inline const int kBusCallTimeoutMs = static_cast<int>(
    std::chrono::milliseconds(korvanta::app::e2e::kPatience).count());

/// A connection to the message bus at `address`; nullptr when there is none.
inline GDBusConnection* connect_test_bus(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(
          G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

/// Takes `name` on `bus`; false when the bus did not answer.
inline bool own_bus_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace korvanta::testing

#endif  // KORVANTA_TESTS_E2E_DESKTOP_TEST_BUS_H_
