// Doubles of the app's seams, for the tests of the app and of the commands that run it.
#pragma once

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"

namespace vornami::app::testing {

// Fixed machine facts: no hardware unless given, no classification.
class FakeFacts final : public MachineFacts {
 public:
  // While unset, DetectHardware fails, which lets a test run the path without hardware facts.
  std::optional<classify::HardwareInfo> hw{};
  classify::Reconciled reconciled{};
  bool classification = false;
  // Asks for a re-benchmark by default, so an app without a model reports that a benchmark is
  // needed. Tests that want to get past this assign an empty value.
  classify::Rebenchmark rebenchmark{.needed = true, .reason = "no existing classification found"};
  std::optional<classify::BandwidthGate> gate{};
  std::optional<ollama::Version> version{};
  // Verdicts passed to SaveClientOnly, in call order, for a test to inspect; saving always
  // succeeds.
  std::vector<classify::ClientOnlyVerdict> saved{};

  base::Result<classify::HardwareInfo> DetectHardware() override {
    if (!hw) return base::Fail("no hardware");
    return *hw;
  }
  classify::Reconciled ReconcileClientOnly(const classify::HardwareInfo&, const classify::PrescreenResult*) override {
    return reconciled;
  }
  bool HasClassification() override { return classification; }
  classify::Rebenchmark NeedsRebenchmark(const classify::HardwareInfo*) override { return rebenchmark; }
  std::optional<classify::BandwidthGate> ResolveBandwidthGate(const classify::HardwareInfo*,
                                                              const classify::PrescreenResult*) override {
    return gate;
  }
  base::Status SaveClientOnly(const classify::ClientOnlyVerdict& v) override {
    saved.push_back(v);
    return {};
  }
  // Fails while `version` is unset, as if no Ollama answered. The URL is ignored, so the answer is
  // the same for any address.
  base::Result<ollama::Version> OllamaVersion(const std::string&) override {
    if (!version) return base::Fail("no ollama");
    return *version;
  }
};

// Answers from plain fields that a test may change at any time. `current` lists the models with an
// up-to-date result, while `result` is what LoadResult returns; neither is derived from the other,
// so a test can pair an old result with an empty list.
class FakeBenchmarks final : public BenchmarkFacts {
 public:
  std::vector<std::string> current{};
  std::optional<Result> result{};
  bool planHasWork = false;

  bool HasCurrentResultForModel(const std::string& model) override {
    return std::find(current.begin(), current.end(), model) != current.end();
  }
  bool HasResult() override { return result.has_value(); }
  std::optional<Result> LoadResult() override { return result; }
  // Ignores its arguments, so a test decides the plan's outcome without a relay or hardware.
  bool TierPlanHasWork(const std::string&, const classify::PrescreenResult*, const classify::HardwareInfo*) override {
    return planHasWork;
  }
};

// Keeps the URLs instead of opening them. `mu` guards the list, so Open may run on another thread
// than the test.
class RecordingOpener final : public tui::URLOpener {
 public:
  void Open(std::string_view url) override {
    std::lock_guard lock(mu);
    opened.emplace_back(url);
  }
  // Returns a copy made under the lock, so the caller can go through it while more URLs are added.
  std::vector<std::string> Opened() {
    std::lock_guard lock(mu);
    return opened;
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

// An updater that answers with `info` and records the tray's calls
// ("check", "interactive", "clear", "update"); DoUpdate fails with
// `updateError` when it is not empty.
class RecordingUpdater final : public Updater {
 public:
  explicit RecordingUpdater(UpdateInfo info = {}, std::string updateError = "")
      : info_(std::move(info)), updateError_(std::move(updateError)) {}
  void Start() override {}
  void Stop() override {}
  UpdateInfo Info() override { return info_; }
  void CheckNow() override { note("check"); }
  void CheckNowInteractive() override { note("interactive"); }
  void ClearError() override { note("clear"); }
  base::Status DoUpdate() override {
    // Noted before the outcome is decided, so a failed update appears in Calls() too.
    note("update");
    if (!updateError_.empty()) return base::Fail(updateError_);
    return {};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  // Every recorded call goes through here, which keeps writes to the list under mu_ and in the
  // order they got the lock.
  void note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  // Const after construction, so Info() can read it from any thread without taking mu_.
  const UpdateInfo info_;
  const std::string updateError_;
  std::mutex mu_;
  std::vector<std::string> calls_;  // mu_
};

}  // namespace vornami::app::testing
