// The two small files that record what the machine was found fit for:
// classification.json (the outcome of a benchmark sweep) and
// client_only.json (the verdict that the machine can only be a client, kept
// so later starts need not measure again).
//
// Both are written indented by two spaces with no final line feed, times in
// RFC 3339 with the local offset. The configuration folder is created 0700
// when missing; the files are replaced atomically.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "classify/hardware.h"

namespace vornami::classify {

using Time = std::chrono::system_clock::time_point;

inline constexpr int64_t kClassificationVersion = 2;
inline constexpr int64_t kClientOnlyVersion = 1;
// A classification older than this calls for a new sweep.
inline constexpr std::chrono::seconds kMaxClassificationAge{30 * 24 * 3600};

// One benchmarked tier; filled by the benchmark flow.
struct BenchmarkResult {
  std::string Model{};
  std::string Role{};  // "helper", "worker" or "planner"
  double TokPerSec = 0;
  int64_t Runs = 0;
  double MedianTPS = 0;
  bool Passed = false;
  double Threshold = 0;  // the tier's minimum speed
  std::string Error{};   // why the benchmark failed

  void ToJSON(base::json::Writer& w) const;
  static base::Result<BenchmarkResult> FromJSON(std::string_view text);
  friend bool operator==(const BenchmarkResult&, const BenchmarkResult&) = default;
};

struct Classification {
  int64_t Version = kClassificationVersion;
  Time Timestamp{};
  HardwareInfo Hardware;
  PrescreenResult Prescreen;
  std::vector<BenchmarkResult> Benchmarks;  // in sweep order
  std::vector<std::string> Roles;           // in benchmark order; [] when none
  std::string PlannerModel;
  std::string WorkerModel;
  std::string HelperModel;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<Classification> FromJSON(std::string_view text);
  // Writes the file: "create directory %s: %w", "write classification to %s: %w".
  base::Status Save(const std::filesystem::path& path) const;
  friend bool operator==(const Classification&, const Classification&) = default;
};

// Stamps now, prescreens the hardware and collects the roles and models of
// the passed tiers (a later pass of the same role wins the model).
Classification Classify(const HardwareInfo& hw, std::vector<BenchmarkResult> benchmarks);

// ~/.vornami/classification.json (the bare name when there is no home).
std::filesystem::path DefaultPath();
// "read classification from %s: %w", "parse classification from %s: %w".
base::Result<Classification> Load(const std::filesystem::path& path);

struct Rebenchmark {
  bool needed = false;
  std::string reason;
};
// Whether the saved classification must be rebuilt; `hw` may be null.
Rebenchmark NeedsRebenchmark(const std::filesystem::path& path, const HardwareInfo* hw);
// The same at a given time (tests).
Rebenchmark NeedsRebenchmarkAt(const std::filesystem::path& path, const HardwareInfo* hw,
                               Time now);

struct Invalidation {
  bool invalidated = false;
  std::string why;
};

struct ClientOnlyVerdict {
  int64_t Version = kClientOnlyVersion;
  Time Timestamp{};
  std::string Reason;  // a ClientOnlyReason code
  std::string Detail;  // the sentence for the user
  HardwareInfo Hardware;

  void ToJSON(base::json::Writer& w) const;
  static base::Result<ClientOnlyVerdict> FromJSON(std::string_view text);
  // "create directory %s: %w", "write client-only verdict to %s: %w".
  base::Status Save(const std::filesystem::path& path) const;
  // Whether the current machine no longer matches the verdict; either
  // argument may be null.
  Invalidation InvalidatedBy(const HardwareInfo* hw, const PrescreenResult* prescreen) const;
  friend bool operator==(const ClientOnlyVerdict&, const ClientOnlyVerdict&) = default;
};

// Version 1, stamped now, a copy of the hardware (zero values for null).
ClientOnlyVerdict NewClientOnlyVerdict(const HardwareInfo* hw, std::string reason,
                                       std::string detail);
// ~/.vornami/client_only.json (the bare name when there is no home).
std::filesystem::path ClientOnlyPath();
// "read client-only verdict from %s: %w", "parse client-only verdict from %s: %w".
base::Result<ClientOnlyVerdict> LoadClientOnly(const std::filesystem::path& path);
// Removes the file; a missing one is no error ("clear client-only verdict %s: %w").
base::Status ClearClientOnly(const std::filesystem::path& path);

struct Reconciled {
  std::optional<ClientOnlyVerdict> verdict;  // the verdict in force
  std::string message;                       // what changed on disk, if anything
};
// Creates a verdict for a client-only prescreen when none is saved, drops a
// saved one the machine no longer matches, else keeps it. `prescreen` may be
// null.
Reconciled ReconcileClientOnly(const std::filesystem::path& path, const HardwareInfo& hw,
                               const PrescreenResult* prescreen);

}  // namespace vornami::classify
