/*
 * Builds chains of errors linked by shared, immutable copies of their causes; the lookups walk
 * from the outermost error inwards.
 */
#include "base/error.h"

namespace vornami::base {

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg;
  // The 2 is the length of ": ".
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return WithCause(std::move(msg), cause);
}

Error Error::WithCause(std::string message, const Error& cause, ErrorCode code) {
  Error e(std::move(message), code);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

ErrorCode Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ != ErrorCode::kUnknown) return e->code_;
  }
  return ErrorCode::kUnknown;
}

bool Error::Is(ErrorCode code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    // Unlike code(), this looks past a coded outer error: kTransient around kNotFound matches
    // both, while code() gives kTransient.
    if (e->code_ == code) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause_) e = e->cause_.get();
  return *e;
}

}  // namespace vornami::base
