// What the commands that prepare a model ask and print on the console: the
// download consent the benchmark runs call back, the pull and step progress
// lines, and the yes/no questions. Shared by `benchmark` and the network
// bootstrap.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "cmd/commands.h"
#include "setup/setup.h"

namespace vornami::cmd {

// Where questions are read and printed: the Handoff's terminal when a test
// sets one, else standard input (interactive when it is a character device)
// and `out`.
Handoff::Terminal consoleFor(const Handoff& handoff, std::ostream& out);

// One line of the answer, trimmed and lower-cased; nullopt at the end of
// input.
std::optional<std::string> readAnswer(std::istream& in);

// With `pull`: yes without asking. Otherwise, on a console that is not
// interactive, the "needs downloading" line and no; else the [y/N] question.
setup::PullConsentFunc cliPullConsent(bool pull, Handoff::Terminal console);

// "\r  <status>" or "\r  <status>: 12.3%".
void printPullPercent(std::ostream& out, std::string_view status, int64_t completed, int64_t total);
// "\r\x1b[K[<position>/<count>] <stage>..." without a line end.
void printSweepStep(std::ostream& out, std::string_view stage, int position, int count);

}  // namespace vornami::cmd
