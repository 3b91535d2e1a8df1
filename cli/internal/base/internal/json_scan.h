// How the JSON scanners look for the end of a string, for tests.
#pragma once

namespace vornami::base::json::internal {

// Turns the 32-byte string scan on (where the processor has AVX2) or off
// (16 bytes at a time); returns whether it was on. The scanners start with
// it on wherever it can be.
bool SetWideScan(bool on);

}  // namespace vornami::base::json::internal
