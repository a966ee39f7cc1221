// Preloaded into the program by a desktop test: the tray library's first
// item learns that the tray watcher's name is there before it learns of its
// session bus, an order that a loaded machine produces now and then. Its
// later calls, and everyone else's, go through untouched.

#include <dlfcn.h>
#include <gio/gio.h>

#include <cstring>

namespace {

// Whether the call was made from the tray library.
bool from_tray_library(const void* caller) {
  Dl_info info;
  return dladdr(caller, &info) != 0 && info.dli_fname != nullptr &&
         std::strstr(info.dli_fname, "appindicator") != nullptr;
}

struct Watch {
  GBusNameAppearedCallback appeared;
  GBusNameVanishedCallback vanished;
  gpointer data;
  GDestroyNotify destroy;
};

struct BusAnswer {
  GAsyncReadyCallback callback;
  gpointer data;
  GObject* source = nullptr;
  GAsyncResult* result = nullptr;
};

// Main thread only, as both callbacks run there.
bool g_watch_taken = false;
bool g_bus_taken = false;
bool g_name_seen = false;
BusAnswer* g_held = nullptr;

void deliver(BusAnswer* answer) {
  answer->callback(answer->source, answer->result, answer->data);
  g_object_unref(answer->result);
  delete answer;
}

void on_appeared(GDBusConnection* bus, const gchar* name, const gchar* owner,
                 gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->appeared) watch->appeared(bus, name, owner, watch->data);
  g_name_seen = true;
  if (BusAnswer* held = g_held) {
    g_held = nullptr;
    deliver(held);
  }
}

void on_vanished(GDBusConnection* bus, const gchar* name, gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->vanished) watch->vanished(bus, name, watch->data);
}

void free_watch(gpointer data) {
  auto* watch = static_cast<Watch*>(data);
  if (watch->destroy) watch->destroy(watch->data);
  delete watch;
}

void on_bus(GObject* source, GAsyncResult* result, gpointer data) {
  auto* answer = static_cast<BusAnswer*>(data);
  answer->source = source;
  answer->result = G_ASYNC_RESULT(g_object_ref(result));
  if (g_name_seen) {
    deliver(answer);
  } else {
    g_held = answer;
  }
}

}  // namespace

extern "C" {

guint g_bus_watch_name(GBusType type, const gchar* name,
                       GBusNameWatcherFlags flags,
                       GBusNameAppearedCallback appeared,
                       GBusNameVanishedCallback vanished, gpointer data,
                       GDestroyNotify destroy) {
  using Real = guint (*)(GBusType, const gchar*, GBusNameWatcherFlags,
                         GBusNameAppearedCallback, GBusNameVanishedCallback,
                         gpointer, GDestroyNotify);
  static const auto real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_watch_name"));
  if (g_watch_taken || !from_tray_library(__builtin_return_address(0))) {
    return real(type, name, flags, appeared, vanished, data, destroy);
  }
  g_watch_taken = true;
  auto* watch = new Watch{appeared, vanished, data, destroy};
  return real(type, name, flags, on_appeared, on_vanished, watch, free_watch);
}

void g_bus_get(GBusType type, GCancellable* cancellable,
               GAsyncReadyCallback callback, gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real =
      reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  if (g_bus_taken || !from_tray_library(__builtin_return_address(0))) {
    real(type, cancellable, callback, data);
    return;
  }
  g_bus_taken = true;
  real(type, cancellable, on_bus, new BusAnswer{callback, data});
}

}  // extern "C"
