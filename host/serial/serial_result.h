#pragma once
// What a host serial operation that can fail gives back: a value, or an
// error whose message names the path and the reason once, ready to be shown
// as it is ("cannot open /dev/ttyUSB0: No such file or directory").

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace host {

struct SerialError {
  std::string message;
};

// "what path: reason" with the reason of errno value error.
SerialError SerialErrorFromErrno(std::string_view what, std::string_view path, int error);

template <class T>
class [[nodiscard]] SerialResult {
 public:
  SerialResult(T value) : state_(std::move(value)) {}
  SerialResult(SerialError error) : state_(std::move(error)) {}

  bool ok() const { return std::holds_alternative<T>(state_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(state_); }
  T&& value() && { return std::get<T>(std::move(state_)); }
  const SerialError& error() const { return std::get<SerialError>(state_); }

 private:
  std::variant<T, SerialError> state_;
};

// Success or an error, for operations without a value.
class [[nodiscard]] SerialStatus {
 public:
  SerialStatus() = default;
  SerialStatus(SerialError error) : error_(std::move(error)), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const SerialError& error() const { return error_; }

 private:
  SerialError error_;
  bool failed_ = false;
};

}  // namespace host
