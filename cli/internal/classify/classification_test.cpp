/*
 * Checks how benchmark results become roles and models, the exact text and errors of both JSON
 * files, and the rules by which a stored record goes stale. The file tests use fixtures built on
 * ClassifyEnv, which gives them a folder, file helpers and a settable time zone. Records are
 * mostly made from one sample machine and then altered in a single field, so that a failing case
 * points to one rule. Time-dependent cases set the timestamp by hand and pass their own "now" to
 * NeedsRebenchmarkAt.
 */
#include "classify/classification.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testutil/matchers.h"

#include "base/json_record.h"
#include "base/text.h"
#include "classify/internal/test_env.h"

namespace vornami::classify {
namespace {

using namespace std::chrono_literals;
using testing::ClassifyEnv;

// The baseline machine. Its numbers appear in the expected file texts and change messages below,
// so altering one means altering those too.
const HardwareInfo kRTX4090{.GPUName = "NVIDIA GeForce RTX 4090", .VRAMGB = 24,
                            .SystemRAMGB = 64, .CPUCores = 16, .Architecture = "amd64",
                            .OS = "linux"};

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A bad
// literal marks the test failed and yields the epoch.
Time At(const char* rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_THAT(t, testutil::IsOk());
  return t.value_or(Time{});
}

// One call covers the three outcomes of a tier: two pass with known roles, the helper fails, and
// "judge" passes with a role that has no model field.
TEST(Classify, RolesFromPassedTiers) {
  auto c = Classify(kRTX4090, {
                                  {.Model = "qwen3.5:9b", .Role = "worker", .Passed = true},
                                  {.Model = "qwen3.5:4b", .Role = "helper", .Passed = false},
                                  {.Model = "gemma4:26b", .Role = "planner", .Passed = true},
                                  {.Model = "odd", .Role = "judge", .Passed = true},
                              });
  EXPECT_EQ(c.Version, 2);
  // Sweep order is kept, worker before planner, with the failed helper and the unknown "judge"
  // absent.
  EXPECT_EQ(c.Roles, (std::vector<std::string>{"worker", "planner"}));
  EXPECT_EQ(c.WorkerModel, "qwen3.5:9b");
  EXPECT_EQ(c.PlannerModel, "gemma4:26b");
  EXPECT_EQ(c.HelperModel, "");
  EXPECT_EQ(c.Prescreen, Prescreen(kRTX4090));
  // The stamp is the real clock, so it can only be bounded and not compared exactly.
  EXPECT_LT(std::chrono::system_clock::now() - c.Timestamp, 1min);
  std::string text = base::json::Encode(c);
  // Encode gives the compact form, hence no space after the colon in the searches here; the
  // indentation is added only when the file is written.
  EXPECT_EQ(text.find("helper_model"), std::string::npos);
  EXPECT_NE(text.find(R"("worker_model":"qwen3.5:9b")"), std::string::npos);

  // Two passes of one role: the model field is overwritten by the later one, while the role is
  // listed twice.
  auto twice = Classify(kRTX4090, {{.Model = "a", .Role = "helper", .Passed = true},
                                   {.Model = "b", .Role = "helper", .Passed = true}});
  EXPECT_EQ(twice.Roles, (std::vector<std::string>{"helper", "helper"}));
  EXPECT_EQ(twice.HelperModel, "b");

  auto none = Classify(kRTX4090, {});
  std::string none_text = base::json::Encode(none);
  // Readers can count on a roles list even after an empty sweep, whereas benchmarks disappears.
  EXPECT_NE(none_text.find(R"("roles":[])"), std::string::npos) << none_text;
  EXPECT_EQ(none_text.find("benchmarks"), std::string::npos);
}

class ClassificationFiles : public ClassifyEnv {};

TEST_F(ClassificationFiles, ExactFileTextAndRoundTrip) {
  // POSIX zone strings count hours west of UTC, so -2 means two hours east. That turns 10:20:30.5Z
  // into 12:20:30.5+02:00 in the file.
  SetTZ("<+02>-2");
  Classification c;
  c.Timestamp = At("2026-03-01T10:20:30.5Z");
  c.Hardware = kRTX4090;
  c.Prescreen = Prescreen(kRTX4090);
  // The two entries show the optional keys from both sides: the first has a role and no error, the
  // second an error and no role.
  c.Benchmarks = {{.Model = "qwen3.5:9b", .Role = "worker", .TokPerSec = 41.25, .Runs = 3,
                   .MedianTPS = 40.5, .Passed = true, .Threshold = 10},
                  {.Model = "qwen3.5:4b", .TokPerSec = 0, .Runs = 0, .Threshold = 30,
                   .Error = "pull failed: disk full"}};
  c.Roles = {"worker"};
  c.WorkerModel = "qwen3.5:9b";

  EXPECT_EQ(DefaultPath(), Dir() / "classification.json");
  ASSERT_THAT(c.Save(DefaultPath()), testutil::IsOk());
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Mode(DefaultPath()), 0644u);
  // Pins key order, two-space indentation, whole doubles without a fraction and the missing final
  // line feed. Any change to a ToJSON method that alters the file shows up here.
  EXPECT_EQ(Read(DefaultPath()), R"({
  "version": 2,
  "timestamp": "2026-03-01T12:20:30.5+02:00",
  "hardware": {
    "gpu_name": "NVIDIA GeForce RTX 4090",
    "vram_gb": 24,
    "system_ram_gb": 64,
    "cpu_cores": 16,
    "architecture": "amd64",
    "is_apple_silicon": false,
    "disk_free_gb": 0,
    "os": "linux"
  },
  "prescreen": {
    "benchmark_2b": true,
    "benchmark_9b": true,
    "reason": "24.0 GB VRAM supports both models"
  },
  "benchmarks": [
    {
      "model": "qwen3.5:9b",
      "role": "worker",
      "tok_per_sec": 41.25,
      "runs": 3,
      "median_tps": 40.5,
      "passed": true,
      "threshold": 10
    },
    {
      "model": "qwen3.5:4b",
      "tok_per_sec": 0,
      "runs": 0,
      "median_tps": 0,
      "passed": false,
      "threshold": 30,
      "error": "pull failed: disk full"
    }
  ],
  "roles": [
    "worker"
  ],
  "worker_model": "qwen3.5:9b"
})");
  auto back = Load(DefaultPath());
  ASSERT_THAT(back, testutil::IsOk());
  // Equality covers the timestamp too: the local offset changes the text but not the instant.
  EXPECT_EQ(*back, c);

  // Saving again replaces the file whole; no temporary file is left.
  c.Roles.clear();
  c.WorkerModel.clear();
  ASSERT_THAT(c.Save(DefaultPath()), testutil::IsOk());
  // With every model name empty, roles is the last key, so the closing brace follows it directly.
  EXPECT_NE(Read(DefaultPath()).find("\"roles\": []\n}"), std::string::npos);
  EXPECT_EQ(Entries(Dir()), (std::vector<std::string>{"classification.json"}));
}

TEST_F(ClassificationFiles, LoadErrorsAndLenientKeys) {
  auto path = Dir() / "classification.json";
  auto missing = Load(path);
  ASSERT_FALSE(missing.has_value());
  // Only the prefix is compared, because the text after it comes from the layer below.
  EXPECT_TRUE(missing.error().message().starts_with("read classification from " +
                                                   path.string() + ": "))
      << missing.error().message();
  // The error code must survive the wrapping, so that callers can tell a missing file from other
  // failures.
  EXPECT_THAT(missing, testutil::ErrorIs(base::ErrorCode::kNotFound));

  Write(path, "{not json");
  auto broken = Load(path);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("parse classification from " +
                                                  path.string() + ": "))
      << broken.error().message();

  // An unknown key is skipped and absent ones keep their zero values, so a file with extra or
  // fewer keys still loads.
  Write(path, R"({"version":2,"roles":["helper"],"future_key":{"x":1},"helper_model":"m"})");
  auto lenient = Load(path);
  ASSERT_THAT(lenient, testutil::IsOk());
  EXPECT_EQ(lenient->Roles, (std::vector<std::string>{"helper"}));
  EXPECT_EQ(lenient->HelperModel, "m");
  EXPECT_EQ(lenient->Hardware, HardwareInfo{});
}

// A regular file stands where the folder should be, so Save fails at the directory step. The
// message names the parent folder and not the JSON file.
TEST_F(ClassificationFiles, SaveFailsWhereNoFolderCanBeMade) {
  Write(home() / "blocker", "a file");
  auto st = Classify(kRTX4090, {}).Save(home() / "blocker" / "classification.json");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("create directory " +
                                              (home() / "blocker").string() + ": "))
      << st.error().message();
}

TEST_F(ClassificationFiles, NeedsRebenchmark) {
  auto path = Dir() / "classification.json";
  // A fixed instant; the cases state their "now" as an offset from it, which makes the ages exact.
  const Time made = At("2026-03-01T00:00:00Z");
  struct Case {
    const char* name;
    int64_t version;
    Time now;
    const HardwareInfo* hw;
    bool needed;
    std::string reason;
  };
  HardwareInfo other_gpu = kRTX4090;
  other_gpu.GPUName = "";
  HardwareInfo less_vram = kRTX4090;
  less_vram.VRAMGB = 16;
  HardwareInfo more_ram = kRTX4090;
  more_ram.SystemRAMGB = 128;
  // Covers both sides of the 30-day limit, which itself is still fresh, and the order of the
  // checks: the version 1 case is also 90 days old, yet reports the version. The 45-day case
  // passes no hardware, showing that age is judged without it.
  const Case cases[] = {
      {"fresh", 2, made + 1h, &kRTX4090, false, ""},
      {"exactly 30 days", 2, made + 30 * 24h, &kRTX4090, false, ""},
      {"30 days and a second", 2, made + 30 * 24h + 1s, &kRTX4090, true,
       "classification is 30 days old (max 30)"},
      {"45 days", 2, made + 45 * 24h + 5h, nullptr, true,
       "classification is 45 days old (max 30)"},
      {"old version before age", 1, made + 90 * 24h, &kRTX4090, true,
       "classification version mismatch (have 1, want 2)"},
      {"GPU gone", 2, made, &other_gpu, true,
       "GPU changed from \"NVIDIA GeForce RTX 4090\" to \"\""},
      {"VRAM changed", 2, made, &less_vram, true, "VRAM changed from 24.0 GB to 16.0 GB"},
      {"system memory alone does not count", 2, made, &more_ram, false, ""},
      {"no hardware given", 2, made, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round saves over the same path, so the cases do not depend on one another.
    Classification saved = Classify(kRTX4090, {});
    saved.Version = c.version;
    saved.Timestamp = made;
    ASSERT_THAT(saved.Save(path), testutil::IsOk());
    auto r = NeedsRebenchmarkAt(path, c.hw, c.now);
    EXPECT_EQ(r.needed, c.needed);
    EXPECT_EQ(r.reason, c.reason);
  }
  std::filesystem::remove(path);
  // The variant that reads the real clock is tried only without a file, where the answer comes
  // before any age is computed.
  auto r = NeedsRebenchmark(path, &kRTX4090);
  EXPECT_TRUE(r.needed);
  EXPECT_EQ(r.reason, "no existing classification found");
}

TEST(ClientOnlyVerdict, InvalidatedBy) {
  HardwareInfo cpu_changed = kRTX4090;
  cpu_changed.CPUCores = 8;
  HardwareInfo ram_changed = kRTX4090;
  ram_changed.SystemRAMGB = 32;
  HardwareInfo gpu_changed = kRTX4090;
  gpu_changed.GPUName = "NVIDIA GeForce RTX 5090";
  HardwareInfo vram_changed = kRTX4090;
  vram_changed.VRAMGB = 31.5;
  // ClientOnly keeps its default here, which is what InvalidatedBy reads as passing.
  const PrescreenResult passes{.Benchmark2B = true};
  const PrescreenResult fails{.ClientOnly = true, .ClientOnlyReason = "ram"};
  struct Case {
    const char* reason;
    const HardwareInfo* hw;
    const PrescreenResult* prescreen;
    bool invalidated;
    std::string why;
  };
  // Pairs each reason with changes that should and should not matter to it. Fewer cores end a
  // "bandwidth-probe" verdict but not a "ram" one, and a passing prescreen leaves "disk" and
  // "benchmark-failed" in force. The VRAM case ends the verdict although its prescreen still
  // fails, since the GPU check comes first.
  const Case cases[] = {
      {"bandwidth-probe", &cpu_changed, nullptr, true, "CPU cores changed from 16 to 8"},
      {"bandwidth-probe", &ram_changed, &passes, true,
       "system RAM changed from 64.0 GB to 32.0 GB"},
      {"bandwidth-probe", &kRTX4090, &passes, false, ""},
      {"ram", &cpu_changed, nullptr, false, ""},
      {"ram", &cpu_changed, &fails, false, ""},
      {"ram", &kRTX4090, &passes, true, "hardware now passes the prescreen gates"},
      {"os-too-old", nullptr, &passes, true, "hardware now passes the prescreen gates"},
      {"disk", &ram_changed, &passes, false, ""},
      {"benchmark-failed", &kRTX4090, &passes, false, ""},
      {"disk", &gpu_changed, nullptr, true,
       "GPU changed from \"NVIDIA GeForce RTX 4090\" to \"NVIDIA GeForce RTX 5090\""},
      {"ram", &vram_changed, &fails, true, "VRAM changed from 24.0 GB to 31.5 GB"},
      {"bandwidth-probe", nullptr, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    // The verdict always records the baseline machine, so the differences come from the case's own
    // hardware pointer.
    auto v = NewClientOnlyVerdict(&kRTX4090, c.reason, "detail");
    auto inv = v.InvalidatedBy(c.hw, c.prescreen);
    EXPECT_EQ(inv.invalidated, c.invalidated);
    EXPECT_EQ(inv.why, c.why);
  }
  auto blank = NewClientOnlyVerdict(nullptr, "disk", "");
  EXPECT_EQ(blank.Version, 1);
  EXPECT_EQ(blank.Hardware, HardwareInfo{});
}

class ClientOnlyFiles : public ClassifyEnv {};

TEST_F(ClientOnlyFiles, ExactFileTextAndRoundTrip) {
  // At a zero offset the time is written with Z in place of +00:00.
  SetTZ("UTC0");
  ClientOnlyVerdict v = NewClientOnlyVerdict(&kRTX4090, "bandwidth-probe",
                                             "measured 40 GB/s memory bandwidth");
  // Replaces the stamp from NewClientOnlyVerdict so that the text can be compared. All nine digits
  // survive only where system_clock ticks in nanoseconds, as it does in libstdc++.
  v.Timestamp = At("2026-03-01T10:20:30.123456789Z");
  EXPECT_EQ(ClientOnlyPath(), Dir() / "client_only.json");
  ASSERT_THAT(v.Save(ClientOnlyPath()), testutil::IsOk());
  EXPECT_EQ(Mode(Dir()), 0700u);
  EXPECT_EQ(Read(ClientOnlyPath()), R"({
  "version": 1,
  "timestamp": "2026-03-01T10:20:30.123456789Z",
  "reason": "bandwidth-probe",
  "detail": "measured 40 GB/s memory bandwidth",
  "hardware": {
    "gpu_name": "NVIDIA GeForce RTX 4090",
    "vram_gb": 24,
    "system_ram_gb": 64,
    "cpu_cores": 16,
    "architecture": "amd64",
    "is_apple_silicon": false,
    "disk_free_gb": 0,
    "os": "linux"
  }
})");
  auto back = LoadClientOnly(ClientOnlyPath());
  ASSERT_THAT(back, testutil::IsOk());
  EXPECT_EQ(*back, v);

  // Valid JSON of the wrong kind: a list instead of an object must be a parse error, not an empty
  // verdict.
  Write(ClientOnlyPath(), "[]");
  auto broken = LoadClientOnly(ClientOnlyPath());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with("parse client-only verdict from " +
                                                  ClientOnlyPath().string() + ": "));

  ASSERT_THAT(ClearClientOnly(ClientOnlyPath()), testutil::IsOk());
  EXPECT_FALSE(std::filesystem::exists(ClientOnlyPath()));
  EXPECT_THAT(ClearClientOnly(ClientOnlyPath()), testutil::IsOk());  // missing is fine
  auto missing = LoadClientOnly(ClientOnlyPath());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("read client-only verdict from "));

  // Something that cannot be removed as a file.
  std::filesystem::create_directories(ClientOnlyPath() / "inside");
  // On POSIX std::remove also deletes an empty directory, so the folder needs the entry inside it
  // for the call to fail.
  auto st = ClearClientOnly(ClientOnlyPath());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().message().starts_with("clear client-only verdict " +
                                              ClientOnlyPath().string() + ": "))
      << st.error().message();
}

// The steps build on each other through one file: absent, created, kept, cleared, then garbage.
// Their order matters, since each starts from what the previous one left on disk.
TEST_F(ClientOnlyFiles, Reconcile) {
  const auto path = ClientOnlyPath();
  // With 1.5 GB this machine falls below the 2 GB minimum, so its prescreen is client-only.
  HardwareInfo tiny{.SystemRAMGB = 1.5, .CPUCores = 2, .Architecture = "amd64", .OS = "linux"};
  PrescreenResult client_only = Prescreen(tiny);
  client_only.ClientOnlyReason = "";  // an older prescreen without a reason code
  PrescreenResult passes = Prescreen(kRTX4090);

  // Nothing saved, machine fine: nothing happens.
  auto r = ReconcileClientOnly(path, kRTX4090, &passes);
  EXPECT_FALSE(r.verdict.has_value());
  EXPECT_EQ(r.message, "");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(ReconcileClientOnly(path, kRTX4090, nullptr).verdict.has_value());

  // Nothing saved, client-only prescreen: a "ram" verdict is kept.
  r = ReconcileClientOnly(path, tiny, &client_only);
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_EQ(r.verdict->Reason, "ram");
  // Detail is the prescreen's own sentence, copied into the verdict.
  EXPECT_EQ(r.verdict->Detail, "1.5 GB system RAM is below the 2 GB minimum for any model");
  EXPECT_EQ(r.message, "client-only verdict persisted (ram)");
  auto saved = LoadClientOnly(path);
  ASSERT_THAT(saved, testutil::IsOk());
  EXPECT_EQ(*saved, *r.verdict);

  // Saved and still true: kept, quietly.
  r = ReconcileClientOnly(path, tiny, &client_only);
  ASSERT_TRUE(r.verdict.has_value());
  // The equality includes the timestamp, so it proves that the stored verdict came back and no new
  // one was stamped.
  EXPECT_EQ(*r.verdict, *saved);
  EXPECT_EQ(r.message, "");

  // The machine now passes: the verdict goes.
  r = ReconcileClientOnly(path, tiny, &passes);
  EXPECT_FALSE(r.verdict.has_value());
  EXPECT_EQ(r.message, "client-only verdict cleared \u2014 hardware now passes the prescreen gates");
  EXPECT_FALSE(std::filesystem::exists(path));

  // An unreadable file counts as absent: left alone unless a verdict is due.
  Write(path, "{garbage");
  r = ReconcileClientOnly(path, kRTX4090, &passes);
  EXPECT_FALSE(r.verdict.has_value());
  EXPECT_EQ(Read(path), "{garbage");
  // The same garbage is now overwritten, because the client-only prescreen makes a new verdict
  // due; the load that follows shows the file is whole again.
  r = ReconcileClientOnly(path, tiny, &client_only);
  ASSERT_TRUE(r.verdict.has_value());
  EXPECT_THAT(LoadClientOnly(path), testutil::IsOk());
}

}  // namespace
}  // namespace vornami::classify
