// What the pipeline takes out of the shadow store at the end of every run.
// The store itself lives in shadow.h; the pipeline only needs this narrow
// view of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "optimize/trace.h"

namespace vornami::optimize {

class ShadowStore;

// One entry the store evicted.
struct ShadowEvictionRecord {
  std::string ToolUseID;
  std::string ToolName;
  int64_t TurnIndex = 0;  // index of the message that carried the result
};

struct ShadowDrain {
  int64_t Stores = 0;   // Store calls since the last drain
  int64_t Lookups = 0;  // Lookup calls since the last drain
  std::vector<OffloadedRead> Offloads;
  std::vector<ShadowEvictionRecord> Evictions;
};

// Takes and resets the store's counters and its offload and eviction records
// (DrainUtilisation, DrainOffloads, DrainEvictions). Defined with the store.
ShadowDrain DrainShadowForRun(ShadowStore& store);

}  // namespace vornami::optimize
