/*
 * Keeps the device key in the system secret store through libsecret, behind a replaceable backend.
 * `keychain` hands out a `KeyStoreItem` unless the environment picks the file store or the account
 * is empty. Storing runs the backend on the calling thread while a watcher thread waits
 * `store_wait()` and then asks the backend to give up. Each store or read is counted in
 * `g_calls_under_way` for as long as it lasts, which `key_store_waiting` reports. Calls go to the
 * test override when one is set, else to one static libsecret backend.
 */
#include "service/key_store.h"

#include <libsecret/secret.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "detect/text.h"
#include "service/product.h"

namespace korvanta::signal {

namespace {

// Items are matched by the "service" and "account" string attributes; the attribute list ends at
// the entry whose name is null.
const SecretSchema* schema() {
  // DONT_MATCH_NAME: items are found by their two attributes alone, like a
  // generic password.
  static const SecretSchema kSchema = {
      "trade.korvanta.reader.DeviceKey",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &kSchema;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};

class LibsecretBackend final : public KeyStoreBackend {
 public:
  bool store(std::string_view service, std::string_view account,
             std::string_view password, std::stop_token stop) override {
    // Copied so that libsecret gets NUL-terminated strings, which a string_view does not promise.
    std::string s(service), a(account), p(password);
    // Cancelling dismisses a prompt still on screen and ends the call.
    std::unique_ptr<GCancellable, ObjectUnref> cancel(g_cancellable_new());
    // Declared after `cancel`, so it is unregistered before the cancellable is released.
    std::stop_callback on_stop(stop,
                               [c = cancel.get()] { g_cancellable_cancel(c); });
    GError* raw = nullptr;
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Korvanta Reader device key",
        p.c_str(), cancel.get(), &raw, "service", s.c_str(), "account",
        a.c_str(), nullptr);
    // Owning the error frees it on every return path.
    std::unique_ptr<GError, GErrorFree> error(raw);
    return ok && !error;
  }

  std::optional<std::string> read(std::string_view service,
                                  std::string_view account) override {
    std::string s(service), a(account);
    GError* raw = nullptr;
    gchar* password =
        secret_password_lookup_sync(schema(), nullptr, &raw, "service",
                                    s.c_str(), "account", a.c_str(), nullptr);
    std::unique_ptr<GError, GErrorFree> error(raw);
    // A null result covers both a missing item and a failed lookup.
    if (password == nullptr) return std::nullopt;
    std::string out(password);
    secret_password_free(password);
    // A password that came with an error, or that is not valid UTF-8, counts as missing.
    if (error || !text::is_valid_utf8(out)) {
      return std::nullopt;
    }
    return out;
  }

  void remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(),
                               "account", a.c_str(), nullptr);
    // The error is freed and ignored.
    std::unique_ptr<GError, GErrorFree> error(raw);
  }
};

KeyStoreBackend* g_override = nullptr;
std::atomic<int> g_calls_under_way{0};

// Counts a key-store call for as long as it lasts.
class UnderWay {
 public:
  UnderWay() { g_calls_under_way.fetch_add(1); }
  ~UnderWay() { g_calls_under_way.fetch_sub(1); }
  UnderWay(const UnderWay&) = delete;
  UnderWay& operator=(const UnderWay&) = delete;
};

// Reads the wait from the environment in whole milliseconds: "2500" gives 2.5 s. Trailing text
// ("12x"), a negative value or an unparsable value keeps `kKeyStoreWait`.
std::chrono::milliseconds store_wait() {
  const char* text = std::getenv(kKeyStoreWaitEnvForTests);
  if (text == nullptr) return kKeyStoreWait;
  const char* end = text + std::strlen(text);
  long long ms = 0;
  auto [p, ec] = std::from_chars(text, end, ms);
  if (ec != std::errc() || p != end || ms < 0) return kKeyStoreWait;
  return std::chrono::milliseconds(ms);
}

KeyStoreBackend& backend() {
  if (g_override) return *g_override;
  static LibsecretBackend libsecret;
  return libsecret;
}

}  // namespace

void set_key_store_backend(KeyStoreBackend* b) { g_override = b; }

bool key_store_waiting() { return g_calls_under_way.load() > 0; }

bool KeyStoreItem::set_password(std::string_view password) const {
  UnderWay under_way;
  std::stop_source stop;
  std::mutex mu;
  std::condition_variable answered_cv;
  bool answered = false;
  // Past the wait the backend is told to give up; it answers soon after.
  std::thread bound([&, wait = store_wait()] {
    bool late = false;
    {
      std::unique_lock lock(mu);
      // False only when the wait ran out with no answer yet.
      late = !answered_cv.wait_for(lock, wait, [&] { return answered; });
    }
    if (late) stop.request_stop();
  });
  const bool stored =
      backend().store(kApplicationId, account_, password, stop.get_token());
  {
    std::lock_guard lock(mu);
    // Set under the lock so the watcher cannot check the flag and then miss the notification.
    answered = true;
  }
  answered_cv.notify_one();
  // Joined before `mu`, `stop` and the flag go out of scope, since the watcher captures them by
  // reference.
  bound.join();
  // Reported only when the store failed after a stop. A store that succeeds late stays silent. The
  // wait is rounded up, so 1500 ms prints 2 s.
  if (!stored && stop.stop_requested()) {
    std::fprintf(
        stderr,
        "keychain: no answer from the key store within %lld s; the "
        "key goes to the file store\n",
        static_cast<long long>(
            std::chrono::ceil<std::chrono::seconds>(store_wait()).count()));
  }
  return stored;
}

std::optional<std::string> KeyStoreItem::password() const {
  UnderWay under_way;
  return backend().read(kApplicationId, account_);
}

// Only the exact value "file" selects the file store; any other value uses the key store.
std::optional<KeyStoreItem> keychain(std::string account) {
  const char* store = std::getenv("KORVANTA_KEY_STORE");
  if (store != nullptr && std::strcmp(store, "file") == 0) return std::nullopt;
  if (account.empty()) return std::nullopt;
  return KeyStoreItem(std::move(account));
}

void delete_item_silently(const std::string& account) {
  backend().remove(kApplicationId, account);
}

}  // namespace korvanta::signal
