#include "service/key_store.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "service/product.h"

namespace korvanta::signal {

namespace {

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

class LibsecretBackend final : public KeyStoreBackend {
 public:
  bool store(std::string_view service, std::string_view account,
             std::string_view password) override {
    std::string s(service), a(account), p(password);
    GError* raw = nullptr;
    gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, "Korvanta Reader device key",
        p.c_str(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(),
        nullptr);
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
    if (password == nullptr) return std::nullopt;
    std::string out(password);
    secret_password_free(password);
    if (error || !g_utf8_validate(out.data(), static_cast<gssize>(out.size()),
                                  nullptr)) {
      return std::nullopt;
    }
    return out;
  }

  void remove(std::string_view service, std::string_view account) override {
    std::string s(service), a(account);
    GError* raw = nullptr;
    secret_password_clear_sync(schema(), nullptr, &raw, "service", s.c_str(),
                               "account", a.c_str(), nullptr);
    std::unique_ptr<GError, GErrorFree> error(raw);
  }
};

KeyStoreBackend* g_override = nullptr;

KeyStoreBackend& backend() {
  if (g_override) return *g_override;
  static LibsecretBackend libsecret;
  return libsecret;
}

}  // namespace

void set_key_store_backend(KeyStoreBackend* b) { g_override = b; }

bool KeychainItem::set_password(std::string_view password) const {
  return backend().store(kApplicationId, account_, password);
}

std::optional<std::string> KeychainItem::password() const {
  return backend().read(kApplicationId, account_);
}

std::optional<KeychainItem> keychain(std::string account) {
  const char* store = std::getenv("KORVANTA_KEY_STORE");
  if (store != nullptr && std::strcmp(store, "file") == 0) return std::nullopt;
  if (account.empty()) return std::nullopt;
  return KeychainItem(std::move(account));
}

void delete_item_silently(const std::string& account) {
  backend().remove(kApplicationId, account);
}

}  // namespace korvanta::signal
