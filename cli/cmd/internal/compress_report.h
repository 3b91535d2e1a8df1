// Pieces of the `debug compress` size report.
#pragma once

#include <cstdint>
#include <string>

namespace vornami::cmd {

// "0B", "%dB" below one KiB (negative counts included), else "%.1fKB".
std::string formatBytes(int64_t n);
// The token estimate (bytes / 4) and the verdict against the 8K budget.
std::string budgetReport(int64_t total_before, int64_t total_after);

}  // namespace vornami::cmd
