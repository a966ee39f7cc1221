#ifndef KORVANTA_TESTS_E2E_DESKTOP_TEST_BUS_H_
#define KORVANTA_TESTS_E2E_DESKTOP_TEST_BUS_H_

// What the stand-ins on a test session bus share: their connection and the
// name they serve under.

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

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

/// Takes `name` on `bus`: true once this connection owns it, false when the
/// bus did not answer. The stand-in of an earlier test may still hold the
/// name while its connection closes; the request then waits in the queue.
inline bool own_bus_name(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 0u),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
      nullptr);
  if (reply == nullptr) return false;
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  constexpr guint32 kPrimaryOwner = 1;
  constexpr guint32 kAlreadyOwner = 4;
  if (result == kPrimaryOwner || result == kAlreadyOwner) return true;
  const std::string me = g_dbus_connection_get_unique_name(bus);
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(kBusCallTimeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    GVariant* owner = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
        nullptr, nullptr);
    bool mine = false;
    if (owner != nullptr) {
      const char* unique = nullptr;
      g_variant_get(owner, "(&s)", &unique);
      mine = me == unique;
      g_variant_unref(owner);
    }
    if (mine) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// A stand-in's connection to a test bus, served by a main loop on a thread
/// of its own. Once connected, `publish` runs on that thread: it registers
/// the stand-in's objects and takes its name (true when it has it). Keep it
/// as the stand-in's last member, so that the loop stops before the rest.
class BusThread {
 public:
  BusThread(std::string address, std::function<bool(GDBusConnection*)> publish)
      : address_(std::move(address)),
        publish_(std::move(publish)),
        context_(g_main_context_new()),
        loop_(g_main_loop_new(context_, FALSE)),
        thread_([this] { serve(); }) {}
  ~BusThread() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    if (GDBusConnection* bus = bus_.load()) g_object_unref(bus);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusThread(const BusThread&) = delete;
  BusThread& operator=(const BusThread&) = delete;

  /// True once the stand-in is published within `limit`.
  bool wait_ready(std::chrono::milliseconds limit) {
    for (const auto end = std::chrono::steady_clock::now() + limit;
         !ready_.load();
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
      if (std::chrono::steady_clock::now() >= end) return false;
    }
    return true;
  }
  /// The connection; nullptr before it is made or when it failed.
  GDBusConnection* bus() const { return bus_.load(); }

 private:
  void serve() {
    g_main_context_push_thread_default(context_);
    GDBusConnection* bus = connect_test_bus(address_);
    bus_.store(bus);
    if (bus != nullptr && publish_(bus)) ready_.store(true);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  }

  std::string address_;
  std::function<bool(GDBusConnection*)> publish_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::atomic<GDBusConnection*> bus_{nullptr};
  std::atomic<bool> ready_{false};
  std::thread thread_;
};

}  // namespace korvanta::testing

#endif  // KORVANTA_TESTS_E2E_DESKTOP_TEST_BUS_H_
