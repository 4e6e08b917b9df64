#pragma once
// What a host operation that can fail gives back: a value, or an error with
// its kind, for callers to act on, and a message that names the path and
// the reason once, ready to be shown as it is ("cannot open /dev/ttyUSB0:
// No such file or directory").

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace host {

enum class ErrorKind : std::uint8_t {
  kNotFound,     // no such file or device
  kBusy,         // another program holds it
  kNotADevice,   // not a terminal or serial device
  kUnsupported,  // the device or the object cannot do what was asked
  kSystem,       // any other failure of the system, with its errno
};

struct Error {
  ErrorKind kind = ErrorKind::kSystem;
  std::string message;
  int error_number = 0;  // errno, where the system gave one
};

// "what path: reason" with the reason of errno value error, and the kind it
// means; a path with bytes that would act on a terminal is quoted.
Error ErrorFromErrno(std::string_view what, std::string_view path, int error);

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::move(value)) {}
  Result(Error error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(state_); }
  const T& value() const& { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const Error& error() const { return std::get<Error>(state_); }

 private:
  std::variant<T, Error> state_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_;
  bool failed_ = false;
};

}  // namespace host
