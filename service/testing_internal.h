#ifndef KORVANTA_SERVICE_TESTING_INTERNAL_H_
#define KORVANTA_SERVICE_TESTING_INTERNAL_H_

// Shared by the service tests: a runtime to block on, a temporary
// directory, and a key store kept in memory.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/runtime.h"
#include "service/key_store.h"

namespace korvanta::testing {

/// A fresh directory under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "korvanta-svc-XXXXXX")
            .string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

/// An in-memory key store, installed for the lifetime of the object.
class MemoryKeyStore final : public signal::KeyStoreBackend {
 public:
  MemoryKeyStore() { signal::set_key_store_backend(this); }
  ~MemoryKeyStore() override { signal::set_key_store_backend(nullptr); }

  bool store(std::string_view service, std::string_view account,
             std::string_view password, std::stop_token) override {
    std::lock_guard lk(mu_);
    if (refuse_) return false;
    items_[{std::string(service), std::string(account)}] =
        std::string(password);
    return true;
  }
  std::optional<std::string> read(std::string_view service,
                                  std::string_view account) override {
    std::lock_guard lk(mu_);
    ++reads_;
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void remove(std::string_view service, std::string_view account) override {
    std::lock_guard lk(mu_);
    removed_.emplace_back(account);
    items_.erase({std::string(service), std::string(account)});
  }

  void refuse_stores() { refuse_ = true; }
  std::optional<std::string> item(const std::string& service,
                                  const std::string& account) {
    std::lock_guard lk(mu_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> removed() {
    std::lock_guard lk(mu_);
    return removed_;
  }
  int reads() {
    std::lock_guard lk(mu_);
    return reads_;
  }

 private:
  std::mutex mu_;
  bool refuse_ = false;
  int reads_ = 0;
  std::map<std::pair<std::string, std::string>, std::string> items_;
  std::vector<std::string> removed_;
};

}  // namespace korvanta::testing

#endif  // KORVANTA_SERVICE_TESTING_INTERNAL_H_
