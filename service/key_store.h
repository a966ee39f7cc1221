#ifndef KORVANTA_SERVICE_KEY_STORE_H_
#define KORVANTA_SERVICE_KEY_STORE_H_

// The system's secret store for the device key: a generic-password item
// whose service is the application identifier and whose account is the
// device id (libsecret on Linux).

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace korvanta::signal {

/// Where items live. The default backend is libsecret; tests put their own in
/// place with `set_key_store_backend`.
class KeyStoreBackend {
 public:
  virtual ~KeyStoreBackend() = default;
  /// Stores (or replaces) the password; false when the store refused or is
  /// unavailable. `stop` is requested when the caller has waited long
  /// enough: a store still asking the user then dismisses its prompt and
  /// returns false soon after.
  virtual bool store(std::string_view service, std::string_view account,
                     std::string_view password, std::stop_token stop) = 0;
  /// The password, or none when missing, refused or not UTF-8.
  virtual std::optional<std::string> read(std::string_view service,
                                          std::string_view account) = 0;
  /// Removes the item; errors are ignored.
  virtual void remove(std::string_view service, std::string_view account) = 0;
};

/// Replaces the process's backend (nullptr restores libsecret). Not
/// thread-safe against concurrent key-store calls; for tests.
void set_key_store_backend(KeyStoreBackend* backend);

/// How long storing a key waits for the key store. Creating the first
/// keyring asks the user to choose its password, and a prompt nobody answers
/// must not hold pairing forever: past this the key goes to the file store.
inline constexpr std::chrono::seconds kKeyStoreWait{60};

/// Replaces `kKeyStoreWait` (milliseconds) so that tests need not wait it.
inline constexpr const char* kKeyStoreWaitEnvForTests =
    "KORVANTA_KEY_STORE_WAIT_MS_FOR_TESTS";

/// Whether a key-store call is under way in this process, that is waiting
/// for the store and so, when it takes long, for the user's answer to its
/// prompt.
bool key_store_waiting();

/// A handle on the item of one account. Making it touches nothing in the
/// store. Blocking calls: a read may wait for the user to answer a prompt;
/// a store waits at most `kKeyStoreWait`.
class KeyStoreItem {
 public:
  explicit KeyStoreItem(std::string account) : account_(std::move(account)) {}
  const std::string& account() const { return account_; }
  bool set_password(std::string_view password) const;
  std::optional<std::string> password() const;

 private:
  std::string account_;
};

/// A handle for `account`, or none when KORVANTA_KEY_STORE is exactly "file"
/// or the account is empty.
std::optional<KeyStoreItem> keychain(std::string account);

/// Removes the item of `account`; never fails, reports nothing.
void delete_item_silently(const std::string& account);

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_KEY_STORE_H_
