// Error values: every fallible operation returns Result<T> (std::expected).
// An Error carries its full message, an optional kind for callers that must
// test for one ("not found", "canceled"), and the wrapped cause.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace vornami::base {

enum class ErrorCode {
  kUnknown = 0,
  kNotFound,          // file or record absent
  kAlreadyExists,
  kInvalidArgument,   // bad input from a caller or a peer
  kCanceled,          // the Context was cancelled
  kDeadlineExceeded,  // the Context's deadline passed, or a time-out fired
  kUnavailable,       // the peer could not be reached
  kPermissionDenied,
  kIO,
  kEndOfStream,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  // "context: <cause message>", keeping the cause (Go's fmt.Errorf("...: %w")).
  static Error Wrap(std::string_view context, const Error& cause);
  // A message composed by the caller around the cause's text; keeps the cause.
  static Error WithCause(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  // The own code, else the nearest cause's code.
  ErrorCode code() const;
  // True when this error or any cause carries the code.
  bool Is(ErrorCode code) const;
  const Error* cause() const { return cause_.get(); }
  // The innermost cause (this error when it wraps nothing).
  const Error& Root() const;

 private:
  std::string message_;
  ErrorCode code_ = ErrorCode::kUnknown;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message,
                                   ErrorCode code = ErrorCode::kUnknown) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected(std::move(err));
}
inline std::unexpected<Error> WrapFail(std::string_view context, const Error& cause) {
  return std::unexpected(Error::Wrap(context, cause));
}

}  // namespace vornami::base
