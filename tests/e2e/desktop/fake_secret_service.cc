/*
 * Serves a minimal Secret Service on a test bus from the loop thread of its `BusThread`. `publish`
 * parses the introspection XML, registers one interface at each of three object paths with one
 * shared vtable, and then takes the bus name. Every method call is first appended to `calls_`
 * under `mu_` and then answered, so `wait_called` and `calls` on the test thread see calls in
 * arrival order. The answers model a keyring with no default collection: `ReadAlias` gives "/",
 * `CreateItem` fails, and `CreateCollection` returns a prompt that completes only on `Dismiss`.
 */
#include "tests/e2e/desktop/fake_secret_service.h"

#include <algorithm>

#include "tests/e2e/desktop/test_bus.h"

namespace korvanta::testing {

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kServicePath[] = "/org/freedesktop/secrets";
// Carries the Collection interface, so a `CreateItem` sent to the default alias reaches the vtable
// and gets its error.
constexpr char kDefaultAliasPath[] = "/org/freedesktop/secrets/aliases/default";
// The only prompt: `CreateCollection` always hands out this path, and `Dismiss` emits `Completed`
// from it.
constexpr char kPromptPath[] = "/org/freedesktop/secrets/prompt/p1";

// The interface order matters: `publish` picks interfaces by index 0, 1 and 2 for the service,
// alias and prompt paths.
constexpr char kSecretsXml[] =
    "<node>"
    "<interface name='org.freedesktop.Secret.Service'>"
    "<method name='OpenSession'><arg type='s' direction='in'/>"
    "<arg type='v' direction='in'/><arg type='v' direction='out'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='CreateCollection'><arg type='a{sv}' direction='in'/>"
    "<arg type='s' direction='in'/><arg type='o' direction='out'/>"
    "<arg type='o' direction='out'/></method>"
    "<method name='ReadAlias'><arg type='s' direction='in'/>"
    "<arg type='o' direction='out'/></method>"
    "<property name='Collections' type='ao' access='read'/>"
    "</interface>"
    "<interface name='org.freedesktop.Secret.Collection'>"
    "<method name='CreateItem'><arg type='a{sv}' direction='in'/>"
    "<arg type='(oayays)' direction='in'/><arg type='b' direction='in'/>"
    "<arg type='o' direction='out'/><arg type='o' direction='out'/></method>"
    "</interface>"
    "<interface name='org.freedesktop.Secret.Prompt'>"
    "<method name='Prompt'><arg type='s' direction='in'/></method>"
    "<method name='Dismiss'/>"
    "<signal name='Completed'><arg type='b'/><arg type='v'/></signal>"
    "</interface>"
    "</node>";

}  // namespace

// `bus_` is declared last, so `mu_` and `calls_` exist before the thread that runs `publish` and
// the handlers starts. They are also destroyed only after that thread is joined.
FakeSecretService::FakeSecretService(const std::string& address)
    : bus_(address, [this](GDBusConnection* bus) { return publish(bus); }) {}

FakeSecretService::~FakeSecretService() = default;

bool FakeSecretService::publish(GDBusConnection* bus) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kSecretsXml, nullptr);
  // The vtable is static and shared by every instance; each registration passes `this` as user
  // data, which is how a handler finds its instance.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
         const gchar* method, GVariant* params,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeSecretService*>(data);
        {
          // The lock covers only the append, so the reply and any signal emission happen without
          // holding `mu_`.
          std::lock_guard lk(self->mu_);
          self->calls_.emplace_back(method);
        }
        if (g_strcmp0(method, "OpenSession") == 0) {
          const char* algorithm = nullptr;
          // The variant argument is skipped by passing nullptr, and the algorithm string is
          // borrowed rather than copied.
          g_variant_get(params, "(&sv)", &algorithm, nullptr);
          if (g_strcmp0(algorithm, "plain") != 0) {
            g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.DBus.Error.NotSupported",
                "only plain");
            return;
          }
          // The session path is only named in the reply; no object is registered at it.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(vo)", g_variant_new_string(""),
                                        "/org/freedesktop/secrets/session/s1"));
        } else if (g_strcmp0(method, "CreateCollection") == 0) {
          // The collection path "/" means nothing was created yet, so the client must go through
          // the prompt to get one.
          g_dbus_method_invocation_return_value(
              invocation, g_variant_new("(oo)", "/", kPromptPath));
        } else if (g_strcmp0(method, "ReadAlias") == 0) {
          // No default keyring yet.
          g_dbus_method_invocation_return_value(invocation,
                                                g_variant_new("(o)", "/"));
        } else if (g_strcmp0(method, "CreateItem") == 0) {
          g_dbus_method_invocation_return_dbus_error(
              invocation, "org.freedesktop.Secret.Error.NoSuchObject",
              "no default keyring");
        } else if (g_strcmp0(method, "Dismiss") == 0) {
          // As a keyring does: a dismissed prompt completes, dismissed,
          // with an empty result of the type the request makes (a
          // collection's path).
          g_dbus_method_invocation_return_value(invocation, nullptr);
          // The signal has a null destination, so any listener can receive it. It is sent with
          // dismissed = TRUE and "/" as the result.
          g_dbus_connection_emit_signal(
              self->bus_.bus(), nullptr, kPromptPath,
              "org.freedesktop.Secret.Prompt", "Completed",
              g_variant_new("(bv)", TRUE, g_variant_new_object_path("/")),
              nullptr);
        } else {
          // Prompt: the dialog is up, and nobody answers it.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        }
      },
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*,
         const gchar*, GError**, gpointer) -> GVariant* {
        // Serves every property read, though only `Collections` is declared; the empty array means
        // there are no collections.
        return g_variant_new_array(G_VARIANT_TYPE_OBJECT_PATH, nullptr, 0);
      },
      nullptr,
      {}};
  const struct {
    const char* path;
    int iface;
  } objects[] = {{kServicePath, 0}, {kDefaultAliasPath, 1}, {kPromptPath, 2}};
  for (const auto& o : objects) {
    g_dbus_connection_register_object(bus, o.path, info->interfaces[o.iface],
                                      &vtable, this, nullptr, nullptr);
  }
  // Registration keeps its own references to the interface infos, so the node info can be released
  // here.
  g_dbus_node_info_unref(info);
  // Readiness depends on owning the name, which may first wait in the queue behind an earlier
  // owner.
  return own_bus_name(bus, "org.freedesktop.secrets");
}

bool FakeSecretService::wait_ready(std::chrono::milliseconds limit) {
  return bus_.wait_ready(limit);
}

bool FakeSecretService::wait_called(const std::string& method,
                                    std::chrono::milliseconds limit) {
  // Checks before the first sleep, then every 20 ms, taking the lock each time so the handler can
  // still append. A 100 ms limit gives about five checks.
  for (const auto end = Clock::now() + limit; Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
    std::lock_guard lk(mu_);
    if (std::find(calls_.begin(), calls_.end(), method) != calls_.end())
      return true;
  }
  return false;
}

// Returns a copy, so the caller can iterate it while the loop thread keeps appending.
std::vector<std::string> FakeSecretService::calls() {
  std::lock_guard lk(mu_);
  return calls_;
}

}  // namespace korvanta::testing
