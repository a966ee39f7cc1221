#ifndef KORVANTA_SERVICE_DEVICE_H_
#define KORVANTA_SERVICE_DEVICE_H_

// The paired device record: "device.json" in a caller-chosen directory, with
// the device key in the system key store when one is available.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/runtime.h"
#include "service/net.h"

namespace korvanta::signal {

/// The record. `device_key` is the bearer credential of every later call:
/// never print or log it.
struct Device {
  std::string device_id;
  /// The service base address from pairing on, without trailing "/".
  std::string api_url;
  /// Always present in a loaded or freshly paired record; in the file only
  /// when the key store could not keep it.
  std::optional<std::string> device_key;

  Device clone() const { return *this; }
};

/// Where the key went: the system keyring or the device.json text.
inline constexpr char kStoredInKeyStore[] = "the system keyring";
inline constexpr char kStoredInFile[] =
    "device.json (readable by this user only; no system keyring available)";

/// Key-store reads made by `load_device` in this process.
extern std::atomic<std::uint64_t> KEYCHAIN_READS;

/// The exact text of device.json: pretty, keys in the order deviceId,
/// apiUrl, deviceKey (left out when none), no final line feed.
std::string device_json(const Device& device);

/// Reads device.json text; none unless "deviceId" and "apiUrl" are texts
/// ("deviceKey" may be missing or null).
std::optional<Device> parse_device(std::string_view text);

struct Paired {
  Device device;  // with its key
  std::string stored_in;
};

/// Redeems a pairing code and writes the record into `dir`. Normalises the
/// code (ASCII letters and digits, upper case) and checks it before any
/// request; refuses when `dir` already holds a usable record.
runtime::Task<Result<Paired>> pair(net::Client client,
                                   std::filesystem::path dir,
                                   std::string api_url, std::string code);

/// The record of `dir` with its key; none when not paired or when the key
/// cannot be had. A key-store read writes one "keychain: ..." line to
/// standard error. Blocking.
std::optional<Device> load_device(const std::filesystem::path& dir);

/// Removes the record of `dir` (and its key-store item). False when there
/// was no readable file. Blocking.
Result<bool> unpair(const std::filesystem::path& dir);

/// Writes a whole file readable and writable by its owner only. The bytes go
/// to a temporary file in the same directory first, which then replaces
/// `path`, so a failure never leaves a half-written file behind.
Result<void> write_private(const std::filesystem::path& path,
                           std::string_view bytes);

}  // namespace korvanta::signal

#endif  // KORVANTA_SERVICE_DEVICE_H_
