// The pieces of `debug terrarium` that turn flags into the test runner's
// patterns and find the two module folders.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vornami::cmd {

// The relay tests to run: "TestTerrarium" for all, else the named tests
// joined with "|"; "unknown scenario %q..." for a key not in the table.
base::Result<std::string> terrariumRelayPattern(const std::vector<std::string>& scenarios, bool short_mode);
// "TestE2E", or "TestE2E_CaptureReplay/(a|b)" for the named replay cases.
std::string terrariumE2EPattern(const std::vector<std::string>& cases);
// `which` is "relay" or "cli": searched from each start and up to four of
// its parents; "%s/ directory not found" when none has it.
base::Result<std::filesystem::path> findTerrariumDir(std::string_view which,
                                                     const std::vector<std::filesystem::path>& starts);

}  // namespace vornami::cmd
