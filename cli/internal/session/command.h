// The `session` command: list, show, delete, gc, export, archive and
// restore over the store at its default root. The command line attaches it
// to the root command.
#pragma once

#include <functional>
#include <memory>

#include "cmdline/command.h"
#include "session/session.h"

namespace vornami::session {

// Where `session gc` takes its limits from; the configuration's, read when
// the command runs.
using RetentionSource = std::function<Retention()>;

// `retention` may be empty: then `gc` runs with every limit off.
std::unique_ptr<cmdline::Command> NewSessionCommand(RetentionSource retention);

}  // namespace vornami::session
