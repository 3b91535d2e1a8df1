// Test seams of the benchmark runs: the engine's measurement replaced by a
// function (the Engine arrives filled as a run fills it), and the lock's
// waits. Restored when the scope ends.
#pragma once

#include <functional>

#include "base/error.h"
#include "benchmark/engine.h"
#include "setup/setup.h"

namespace vornami::setup::testing {

using EngineRunFunc = std::function<base::Result<benchmark::Result>(benchmark::Engine& engine)>;

class ScopedEngineRun {
 public:
  explicit ScopedEngineRun(EngineRunFunc run);
  ~ScopedEngineRun();
  ScopedEngineRun(const ScopedEngineRun&) = delete;
  ScopedEngineRun& operator=(const ScopedEngineRun&) = delete;
};

class ScopedLockOptions {
 public:
  explicit ScopedLockOptions(BenchLockOptions options);
  ~ScopedLockOptions();
  ScopedLockOptions(const ScopedLockOptions&) = delete;
  ScopedLockOptions& operator=(const ScopedLockOptions&) = delete;
};

}  // namespace vornami::setup::testing
