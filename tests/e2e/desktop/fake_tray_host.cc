/*
 * Acts as a StatusNotifierWatcher on a test bus and drives the item that registers with it.
 * `publish` runs on the thread of `BusThread`, registers the watcher at /StatusNotifierWatcher and
 * takes its name. Its method handler records the registering item's sender and object path under
 * `mu_`. Test-thread methods copy those fields under the lock, then make their own calls on the
 * same connection. `item_property` reads the item's properties, `find_id` fetches and walks the
 * whole dbusmenu layout, and `click` sends `Event` to the entry found. So `wait_item` must succeed
 * before `menu_labels`, `click` or `icon_file` have an item to ask.
 */
#include "tests/e2e/desktop/fake_tray_host.h"

#include <vector>

#include "tests/e2e/desktop/test_bus.h"

namespace korvanta::testing {

namespace {

using Clock = std::chrono::steady_clock;

// All properties of every menu entry.
const gchar* const kNoProperties[] = {nullptr};

// Both signals are declared but never emitted here.
constexpr char kXml[] =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/>"
    "</method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/>"
    "</method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "<signal name='StatusNotifierHostRegistered'/>"
    "</interface></node>";

// The predicate is tested before any sleep, so one that already holds returns true even when
// `limit` is zero; otherwise it is polled every 20 ms.
template <class Pred>
bool wait_until(std::chrono::milliseconds limit, Pred pred) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Walks a dbusmenu layout (ia{sv}av) for the entry labelled `label`.
std::optional<int> walk(GVariant* node, const std::string& label,
                        std::string* labels) {
  // Visits nodes in pre-order and keeps the first match: a node's own label is checked before its
  // children, and a child's hit is kept only when nothing was found yet. For an unlabelled root
  // with children "Open" (id 1) and "Quit" (id 2), searching for "Quit" gives 2 and `labels` gets
  // "Open\nQuit\n". Every labelled entry is listed even after a match is found, and entries
  // without a label are not listed.
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  std::optional<int> found;
  const char* text = nullptr;
  if (g_variant_lookup(props, "label", "&s", &text)) {
    if (labels != nullptr) *labels += std::string(text) + "\n";
    if (label == text) found = id;
  }
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  // Each child comes back as a new reference and is released once its subtree has been walked.
  while (g_variant_iter_next(&iter, "v", &child)) {
    auto hit = walk(child, label, labels);
    g_variant_unref(child);
    if (hit && !found) found = hit;
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return found;
}

}  // namespace

// `answer_delay_` is set before `bus_` starts the thread whose property getter reads it.
FakeTrayHost::FakeTrayHost(const std::string& address,
                           std::chrono::milliseconds answer_delay)
    : answer_delay_(answer_delay),
      bus_(address, [this](GDBusConnection* bus) { return publish(bus); }) {}

FakeTrayHost::~FakeTrayHost() = default;

bool FakeTrayHost::publish(GDBusConnection* bus) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      // Methods: remember the item (its sender and object path).
      [](GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
         const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeTrayHost*>(data);
        if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
          const char* service = nullptr;
          g_variant_get(params, "(&s)", &service);
          std::lock_guard lk(self->mu_);
          self->item_sender_ = sender;
          // The argument may be an object path or a bus name. A path is kept as given, and
          // anything else falls back to "/StatusNotifierItem" on the sender; for example ":1.42"
          // maps to that default path. A later registration overwrites the earlier one.
          self->item_path_ =
              service[0] == '/' ? service : "/StatusNotifierItem";
        }
        // Every method, `RegisterStatusNotifierHost` included, gets an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
         const gchar* name, GError**, gpointer data) -> GVariant* {
        // Sleeps on the single loop thread, so method calls that arrive meanwhile wait too.
        std::this_thread::sleep_for(
            static_cast<FakeTrayHost*>(data)->answer_delay_);
        if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0)
          return g_variant_new_boolean(TRUE);
        if (g_strcmp0(name, "ProtocolVersion") == 0)
          return g_variant_new_int32(0);
        static const gchar* const kNone[] = {nullptr};
        // `RegisteredStatusNotifierItems` reads as empty even after an item has registered.
        return g_variant_new_strv(kNone, -1);
      },
      nullptr,
      {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher",
                                    info->interfaces[0], &vtable, this, nullptr,
                                    nullptr);
  g_dbus_node_info_unref(info);
  return own_bus_name(bus, "org.kde.StatusNotifierWatcher");
}

bool FakeTrayHost::wait_ready(std::chrono::milliseconds limit) {
  return bus_.wait_ready(limit);
}

bool FakeTrayHost::wait_item(std::chrono::milliseconds limit) {
  return wait_until(limit, [this] {
    std::lock_guard lk(mu_);
    // An item counts as registered once its sender name is recorded.
    return !item_sender_.empty();
  });
}

std::string FakeTrayHost::menu_path() { return item_property("Menu"); }

std::string FakeTrayHost::icon_file() {
  const std::string dir = item_property("IconThemePath");
  const std::string name = item_property("IconName");
  // Either part missing gives ""; dir "/x" and name "y" give "/x/y.png".
  if (dir.empty() || name.empty()) return "";
  return dir + "/" + name + ".png";
}

std::string FakeTrayHost::item_property(const char* name) {
  // Copies the item fields under the lock so the blocking call below is not made while holding
  // `mu_`, which the handler needs.
  std::string sender, path;
  {
    std::lock_guard lk(mu_);
    sender = item_sender_;
    path = item_path_;
  }
  // Requiring a "(v)" reply means an error, a timeout or any other reply shape gives nullptr, and
  // so "".
  GVariant* reply = g_dbus_connection_call_sync(
      bus_.bus(), sender.c_str(), path.c_str(),
      "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr,
      nullptr);
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  // Works for the string and object-path properties read here, such as `Menu`.
  std::string out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::optional<int> FakeTrayHost::find_id(const std::string& label,
                                         std::string* labels) {
  const std::string menu = menu_path();
  std::string sender;
  {
    std::lock_guard lk(mu_);
    sender = item_sender_;
  }
  if (menu.empty()) return std::nullopt;
  GVariant* reply = g_dbus_connection_call_sync(
      bus_.bus(), sender.c_str(), menu.c_str(), "com.canonical.dbusmenu",
      "GetLayout", g_variant_new("(ii^as)", 0, -1, kNoProperties),
      G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE,
      kBusCallTimeoutMs, nullptr, nullptr);
  if (reply == nullptr) return std::nullopt;
  guint32 revision = 0;
  GVariant* layout = nullptr;
  // The revision is read but not used.
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  auto id = walk(layout, label, labels);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return id;
}

std::string FakeTrayHost::menu_labels() {
  std::string labels;
  (void)find_id("", &labels);
  return labels;
}

bool FakeTrayHost::click(const std::string& label) {
  // `menu_path` is read here inside `find_id`, and again for the `Event` call below.
  const auto id = find_id(label, nullptr);
  if (!id) return false;
  std::string sender;
  {
    std::lock_guard lk(mu_);
    sender = item_sender_;
  }
  // Not waited for: a Quit ends the program before it can answer.
  g_dbus_connection_call(
      bus_.bus(), sender.c_str(), menu_path().c_str(), "com.canonical.dbusmenu",
      "Event",
      g_variant_new("(isvu)", *id, "clicked", g_variant_new_int32(0), 0u),
      nullptr, G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs, nullptr, nullptr,
      nullptr);
  // Because the reply is not awaited, the flush makes sure the event has been written out before
  // `click` returns.
  g_dbus_connection_flush_sync(bus_.bus(), nullptr, nullptr);
  return true;
}

}  // namespace korvanta::testing
