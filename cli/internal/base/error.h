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
  kTransient,         // worth trying again later; the cause tells what failed
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorCode code = ErrorCode::kUnknown)
      : message_(std::move(message)), code_(code) {}

  // "context: <cause message>", keeping the cause (Go's fmt.Errorf("...: %w")).
  static Error Wrap(std::string_view context, const Error& cause);
  // A message composed by the caller around the cause's text; keeps the cause.
  static Error WithCause(std::string message, const Error& cause,
                         ErrorCode code = ErrorCode::kUnknown);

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

// std::expected that must be looked at: a call whose result is dropped is a
// compiler warning. Cast to void, with a comment, where dropping is meant.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result(const Base& b) : Base(b) {}
  Result(Base&& b) : Base(std::move(b)) {}
};
using Status = Result<void>;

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
