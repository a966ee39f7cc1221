#ifndef KORVANTA_DETECT_ERROR_H_
#define KORVANTA_DETECT_ERROR_H_

#include <optional>
#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>
#include <vector>

// The project's one error type and result type. They live in the lowest
// layer, the detection library, because it returns them too (an index build
// can fail) and may depend on nothing above it; every other layer includes
// them through runtime/error.h.

namespace korvanta {

/// The project's one error type: a message, often "the failed step: the cause",
/// plus the underlying causes, outermost first. The command line prints the
/// causes as "Caused by:" lines; the window and the event log use `message()`.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::vector<std::string> causes)
      : message_(std::move(message)), causes_(std::move(causes)) {}

  /// An error whose cause chain is `cause`'s message followed by its causes.
  static Error wrap(std::string message, const Error& cause) {
    std::vector<std::string> causes;
    causes.reserve(cause.causes_.size() + 1);
    causes.push_back(cause.message_);
    causes.insert(causes.end(), cause.causes_.begin(), cause.causes_.end());
    return Error(std::move(message), std::move(causes));
  }

  const std::string& message() const { return message_; }
  const std::vector<std::string>& causes() const { return causes_; }

  /// The system's error number (errno) behind this error, when it came from
  /// a system call; some messages print it as "(os error N)".
  std::optional<int> os_code() const { return os_code_; }
  Error& with_os_code(int code) {
    os_code_ = code;
    return *this;
  }

  /// Appends one more (innermost) cause.
  Error& because(std::string cause) {
    causes_.push_back(std::move(cause));
    return *this;
  }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  std::string message_;
  std::vector<std::string> causes_;
  std::optional<int> os_code_;
};

/// A value or an `Error`. The API is `std::expected`'s.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}        // NOLINT: implicit by design
  Result(Base&& b) : Base(std::move(b)) {}  // NOLINT: implicit by design

  // Without this, comparing two Results is ambiguous between expected's
  // comparison with another expected and its comparison with a value. A
  // member template, so that it never converts a value into a Result.
  template <class U>
  requires std::is_same_v<U, Result>
  bool operator==(const U& other) const {
    if (this->has_value() != other.has_value()) return false;
    if (!this->has_value()) return this->error() == other.error();
    if constexpr (std::is_void_v<T>) {
      return true;
    } else {
      return **this == *other;
    }
  }
};

/// `return fail("cannot read {}: {}")`-style early returns.
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}
inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}

}  // namespace korvanta

#endif  // KORVANTA_DETECT_ERROR_H_
