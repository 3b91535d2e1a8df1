/*
 * Turns two build-time macros into functions; the build must set the version, while the token is
 * optional.
 */
#include "cmd/root.h"

#ifndef VORNAMI_VERSION
#error "VORNAMI_VERSION must come from the build"
#endif
#ifndef VORNAMI_DEFAULT_TOKEN
#define VORNAMI_DEFAULT_TOKEN ""
#endif

namespace vornami::cmd {

std::string_view Version() { return VORNAMI_VERSION; }
std::string_view DefaultToken() { return VORNAMI_DEFAULT_TOKEN; }

}  // namespace vornami::cmd
