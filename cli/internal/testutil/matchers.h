// GoogleMock matchers for results, so a failed check prints the error text:
//
//   ASSERT_THAT(store.Append(entry), testutil::IsOk());
//   EXPECT_THAT(ReadFile(missing), testutil::ErrorIs(base::ErrorCode::kNotFound));
//
// Both take a base::Result<T> or base::Status; ErrorIs also takes a
// base::Error. ErrorIs matches the kind carried by the error or any cause.
// Includes gmock: for tests only.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <type_traits>

#include "base/error.h"

namespace vornami::base {

// How a failed expectation shows the values (found by argument lookup).
inline void PrintTo(const Error& err, std::ostream* os) {
  *os << "error " << ::testing::PrintToString(err.message());
}

template <class T>
void PrintTo(const Result<T>& r, std::ostream* os) {
  if (!r.has_value()) {
    PrintTo(r.error(), os);
  } else if constexpr (std::is_void_v<T>) {
    *os << "ok";
  } else {
    *os << "value " << ::testing::PrintToString(*r);
  }
}

}  // namespace vornami::base

namespace vornami::testutil {

namespace matchers_internal {

inline const base::Error* ErrorOf(const base::Error& err) { return &err; }
template <class T>
const base::Error* ErrorOf(const std::expected<T, base::Error>& r) {
  return r.has_value() ? nullptr : &r.error();
}

inline const char* CodeName(base::ErrorCode code) {
  switch (code) {
    case base::ErrorCode::kUnknown: return "kUnknown";
    case base::ErrorCode::kNotFound: return "kNotFound";
    case base::ErrorCode::kAlreadyExists: return "kAlreadyExists";
    case base::ErrorCode::kInvalidArgument: return "kInvalidArgument";
    case base::ErrorCode::kCanceled: return "kCanceled";
    case base::ErrorCode::kDeadlineExceeded: return "kDeadlineExceeded";
    case base::ErrorCode::kUnavailable: return "kUnavailable";
    case base::ErrorCode::kPermissionDenied: return "kPermissionDenied";
    case base::ErrorCode::kIO: return "kIO";
    case base::ErrorCode::kEndOfStream: return "kEndOfStream";
    case base::ErrorCode::kTransient: return "kTransient";
  }
  return "?";
}

}  // namespace matchers_internal

MATCHER(IsOk, negation ? "holds an error" : "holds a value") {
  const base::Error* err = matchers_internal::ErrorOf(arg);
  if (err == nullptr) return true;
  *result_listener << "which failed: " << err->message();
  return false;
}

MATCHER_P(ErrorIs, code,
          std::string(negation ? "is not an error of kind " : "is an error of kind ") +
              matchers_internal::CodeName(code)) {
  const base::Error* err = matchers_internal::ErrorOf(arg);
  if (err == nullptr) {
    *result_listener << "which holds a value";
    return false;
  }
  *result_listener << "which failed with kind " << matchers_internal::CodeName(err->code())
                   << ": " << err->message();
  return err->Is(code);
}

}  // namespace vornami::testutil
