// The process-wide switch for request timing profiles. Turned on by the
// proxy's /timing-profile route and the --timing-profile flag; read by the
// relay client (which asks the network for a profile) and both roads.
#pragma once

namespace vornami::timingprofile {

// True once Enable was called in this process, or while the environment
// variable VORNAMI_TIMING_PROFILE is "1", "true" or "yes" (read on every
// call).
bool Enabled();
// Switches profiles on for the rest of the process.
void Enable();
// Tests: switches profiles off again (the environment still counts), so one
// test that turned them on does not change what the next one sends.
void ResetForTest();

}  // namespace vornami::timingprofile
