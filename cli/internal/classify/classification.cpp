/*
 * Builds two kinds of JSON record, writes and reads them, and judges whether a stored one still
 * fits the machine. Classify and NewClientOnlyVerdict fill a record in memory, Save encodes it and
 * hands the text to internal::WriteFile, and Load and LoadClientOnly bring it back.
 * NeedsRebenchmarkAt and InvalidatedBy then compare the stored hardware with the current one
 * through GPUChanged and answer with a flag and a sentence. ReconcileClientOnly joins the
 * client-only steps: load, judge, then create, keep or delete. Nothing is kept between calls
 * except the files.
 */
#include "classify/classification.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "classify/internal/helpers.h"
#include "config/config.h"

namespace vornami::classify {

namespace json = base::json;
namespace fs = std::filesystem;

namespace internal {

fs::path ConfigFile(std::string_view name) {
  auto dir = config::ConfigDir();
  if (!dir) return fs::path(name);
  return *dir / name;
}

std::string FormatTime(Time t) { return base::FormatRFC3339Nano(t, /*local=*/true); }

// Handed to RecordReader as the decoder for timestamp. Decoding the string and parsing the time
// can each fail, and the first error is returned unchanged.
base::Result<Time> DecodeTime(const json::Raw& raw) {
  auto s = json::DecodeString(raw.text());
  if (!s) return base::Fail(s.error());
  return base::ParseRFC3339(*s);
}

base::Status WriteFile(const fs::path& path, std::string_view compact, std::string_view what) {
  fs::path dir = path.parent_path();
  // A bare file name, which ConfigFile returns when there is no configuration folder, has an empty
  // parent path, so there is no folder to create.
  if (!dir.empty()) {
    if (auto st = base::EnsureDir(dir, 0700); !st) {
      return base::Fail(base::Error::Wrap(fmt::format("create directory {}", dir.string()),
                                          st.error()));
    }
  }
  // Not private (nothing secret), but never left half-written.
  if (auto st = base::WriteFileAtomic(path, json::Indent(compact), 0644); !st) {
    return base::Fail(
        base::Error::Wrap(fmt::format("write {} to {}", what, path.string()), st.error()));
  }
  return {};
}

}  // namespace internal

namespace {

std::string GBText(double v) { return fmt::format("{:.1f} GB", v); }

// The machine's GPU or its VRAM differs from what a file recorded.
std::optional<std::string> GPUChanged(const HardwareInfo& stored, const HardwareInfo& now) {
  // The name is compared first, so when both name and VRAM differ only the GPU change is reported.
  if (stored.GPUName != now.GPUName) {
    return fmt::format("GPU changed from {} to {}", base::Quote(stored.GPUName),
                       base::Quote(now.GPUName));
  }
  if (stored.VRAMGB != now.VRAMGB) {
    return fmt::format("VRAM changed from {} to {}", GBText(stored.VRAMGB), GBText(now.VRAMGB));
  }
  return std::nullopt;
}

}  // namespace

// The order of the calls is the order of keys in the file. An empty role or error leaves its key
// out, while numbers and passed are written even at zero or false.
void BenchmarkResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("model", Model);
  json::OmitEmpty(w, "role", Role);
  w.Field("tok_per_sec", TokPerSec);
  w.Field("runs", static_cast<long long>(Runs));
  w.Field("median_tps", MedianTPS);
  w.Field("passed", Passed);
  w.Field("threshold", Threshold);
  json::OmitEmpty(w, "error", Error);
  w.EndObject();
}

// No reader call is checked on the way; a decoding failure can surface only through Done, which
// also takes over the filled record.
base::Result<BenchmarkResult> BenchmarkResult::FromJSON(std::string_view text) {
  BenchmarkResult b;
  json::RecordReader f("BenchmarkResult", text, internal::kDecodeErrors);
  f.Str("model", b.Model);
  f.Str("role", b.Role);
  f.Real("tok_per_sec", b.TokPerSec);
  f.Int("runs", b.Runs);
  f.Real("median_tps", b.MedianTPS);
  f.Bool("passed", b.Passed);
  f.Real("threshold", b.Threshold);
  f.Str("error", b.Error);
  return f.Done(std::move(b));
}

void Classification::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("version", static_cast<long long>(Version));
  w.Field("timestamp", internal::FormatTime(Timestamp));
  Hardware.ToJSON(w.Key("hardware"));
  Prescreen.ToJSON(w.Key("prescreen"));
  // An empty sweep drops the benchmarks key, but roles is written even when empty, as [].
  json::OmitEmptyList(w, "benchmarks", Benchmarks);
  json::StrList(w, "roles", Roles);
  json::OmitEmpty(w, "planner_model", PlannerModel);
  json::OmitEmpty(w, "worker_model", WorkerModel);
  json::OmitEmpty(w, "helper_model", HelperModel);
  w.EndObject();
}

base::Result<Classification> Classification::FromJSON(std::string_view text) {
  Classification c;
  // The member default is 2, so without this a file lacking the key would look current. At 0 it
  // fails the version test in NeedsRebenchmarkAt.
  c.Version = 0;  // absent keys stay zero
  json::RecordReader f("Classification", text, internal::kDecodeErrors);
  f.Int("version", c.Version);
  f.Value("timestamp", c.Timestamp, internal::DecodeTime);
  f.Record("hardware", c.Hardware);
  f.Record("prescreen", c.Prescreen);
  f.List("benchmarks", c.Benchmarks);
  f.StrList("roles", c.Roles);
  f.Str("planner_model", c.PlannerModel);
  f.Str("worker_model", c.WorkerModel);
  f.Str("helper_model", c.HelperModel);
  return f.Done(std::move(c));
}

base::Status Classification::Save(const fs::path& path) const {
  return internal::WriteFile(path, json::Encode(*this), "classification");
}

Classification Classify(const HardwareInfo& hw, std::vector<BenchmarkResult> benchmarks) {
  Classification c;
  c.Version = kClassificationVersion;
  c.Timestamp = std::chrono::system_clock::now();
  c.Hardware = hw;
  c.Prescreen = Prescreen(hw);
  c.Benchmarks = std::move(benchmarks);
  // Walks c.Benchmarks because the parameter has been moved from by now.
  for (const auto& b : c.Benchmarks) {
    if (!b.Passed) continue;
    std::string* model = b.Role == "helper"   ? &c.HelperModel
                         : b.Role == "worker"  ? &c.WorkerModel
                         : b.Role == "planner" ? &c.PlannerModel
                                               : nullptr;
    // A passed tier with some other role stays in Benchmarks but adds neither a role nor a model.
    if (model == nullptr) continue;
    *model = b.Model;
    // Roles are not made unique: two passed helpers "a" and "b" give Roles {helper, helper} and
    // HelperModel "b".
    c.Roles.push_back(b.Role);
  }
  return c;
}

fs::path DefaultPath() { return internal::ConfigFile("classification.json"); }

base::Result<Classification> Load(const fs::path& path) {
  return internal::LoadFile<Classification>(path, "classification");
}

Rebenchmark NeedsRebenchmark(const fs::path& path, const HardwareInfo* hw) {
  return NeedsRebenchmarkAt(path, hw, std::chrono::system_clock::now());
}

// The checks run from cheapest claim to finest: readable, version, age, hardware. The first that
// fails supplies the reason, so a version 1 file of 90 days reports the version.
Rebenchmark NeedsRebenchmarkAt(const fs::path& path, const HardwareInfo* hw, Time now) {
  auto c = Load(path);
  // Every load failure ends here, so a malformed file is answered just like a missing one.
  if (!c) return {true, "no existing classification found"};
  if (c->Version != kClassificationVersion) {
    return {true, fmt::format("classification version mismatch (have {}, want {})", c->Version,
                              kClassificationVersion)};
  }
  auto age = now - c->Timestamp;
  if (age > kMaxClassificationAge) {
    // Whole days, rounded down: 45 days and 5 hours are 1085 hours, and 1085 / 24 gives 45. One
    // second past the limit therefore still reads as 30 days.
    auto days = std::chrono::duration_cast<std::chrono::hours>(age).count() / 24;
    return {true, fmt::format("classification is {} days old (max {})", days,
                              std::chrono::duration_cast<std::chrono::hours>(
                                  kMaxClassificationAge).count() / 24)};
  }
  if (hw != nullptr) {
    if (auto why = GPUChanged(c->Hardware, *hw)) return {true, std::move(*why)};
  }
  return {};
}

void ClientOnlyVerdict::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("version", static_cast<long long>(Version));
  w.Field("timestamp", internal::FormatTime(Timestamp));
  w.Field("reason", Reason);
  json::OmitEmpty(w, "detail", Detail);
  Hardware.ToJSON(w.Key("hardware"));
  w.EndObject();
}

base::Result<ClientOnlyVerdict> ClientOnlyVerdict::FromJSON(std::string_view text) {
  ClientOnlyVerdict v;
  // Replaces the default of 1, so a file without the key loads as 0.
  v.Version = 0;
  json::RecordReader f("ClientOnlyVerdict", text, internal::kDecodeErrors);
  f.Int("version", v.Version);
  f.Value("timestamp", v.Timestamp, internal::DecodeTime);
  f.Str("reason", v.Reason);
  f.Str("detail", v.Detail);
  f.Record("hardware", v.Hardware);
  return f.Done(std::move(v));
}

base::Status ClientOnlyVerdict::Save(const fs::path& path) const {
  return internal::WriteFile(path, json::Encode(*this), "client-only verdict");
}

// What counts as a change depends on Reason. A different GPU or VRAM ends any verdict, RAM and
// core count matter only to a bandwidth probe, and a passing prescreen lifts only "os-too-old" and
// "ram". Other reasons, such as "disk", outlast everything but a GPU change.
Invalidation ClientOnlyVerdict::InvalidatedBy(const HardwareInfo* hw,
                                              const PrescreenResult* prescreen) const {
  if (hw != nullptr) {
    if (auto why = GPUChanged(Hardware, *hw)) return {true, std::move(*why)};
    if (Reason == "bandwidth-probe") {
      if (Hardware.SystemRAMGB != hw->SystemRAMGB) {
        return {true, fmt::format("system RAM changed from {} to {}", GBText(Hardware.SystemRAMGB),
                                  GBText(hw->SystemRAMGB))};
      }
      if (Hardware.CPUCores != hw->CPUCores) {
        return {true,
                fmt::format("CPU cores changed from {} to {}", Hardware.CPUCores, hw->CPUCores)};
      }
    }
  }
  if ((Reason == "os-too-old" || Reason == "ram") && prescreen != nullptr &&
      !prescreen->ClientOnly) {
    return {true, "hardware now passes the prescreen gates"};
  }
  return {};
}

ClientOnlyVerdict NewClientOnlyVerdict(const HardwareInfo* hw, std::string reason,
                                       std::string detail) {
  ClientOnlyVerdict v;
  v.Version = kClientOnlyVersion;
  v.Timestamp = std::chrono::system_clock::now();
  v.Reason = std::move(reason);
  v.Detail = std::move(detail);
  if (hw != nullptr) v.Hardware = *hw;
  return v;
}

fs::path ClientOnlyPath() { return internal::ConfigFile("client_only.json"); }

base::Result<ClientOnlyVerdict> LoadClientOnly(const fs::path& path) {
  return internal::LoadFile<ClientOnlyVerdict>(path, "client-only verdict");
}

base::Status ClearClientOnly(const fs::path& path) {
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    // Copied at once, since the string building below may overwrite errno.
    int err = errno;
    return base::Fail(base::Error::Wrap(
        fmt::format("clear client-only verdict {}", path.string()),
        base::Error(fmt::format("remove {}: {}", path.string(), std::strerror(err)),
                    err == EACCES || err == EPERM ? base::ErrorCode::kPermissionDenied
                                                  : base::ErrorCode::kIO)));
  }
  return {};
}

Reconciled ReconcileClientOnly(const fs::path& path, const HardwareInfo& hw,
                               const PrescreenResult* prescreen) {
  auto saved = LoadClientOnly(path);
  // An unreadable or malformed file is treated as no verdict, and is replaced only if the
  // prescreen calls for a new one.
  if (!saved) {
    if (prescreen == nullptr || !prescreen->ClientOnly) return {};
    // The fallback "ram" is also a code that InvalidatedBy lifts once the prescreen passes.
    std::string reason = prescreen->ClientOnlyReason.empty() ? "ram" : prescreen->ClientOnlyReason;
    ClientOnlyVerdict v = NewClientOnlyVerdict(&hw, reason, prescreen->Reason);
    (void)v.Save(path);  // the verdict holds for this run even when it cannot be kept
    return {std::move(v), fmt::format("client-only verdict persisted ({})", reason)};
  }
  auto inv = saved->InvalidatedBy(&hw, prescreen);
  if (!inv.invalidated) return {std::move(*saved), ""};
  (void)ClearClientOnly(path);
  // No verdict is returned even if the removal failed; a file left behind is loaded and judged
  // again by the next call.
  return {std::nullopt, "client-only verdict cleared — " + inv.why};
}

}  // namespace vornami::classify
