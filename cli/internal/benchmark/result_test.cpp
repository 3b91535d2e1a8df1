/*
 * Checks the benchmark file store end to end inside a temporary home: records are saved, the raw
 * files and their modes are inspected, and the loaders then read them back. One builder supplies
 * nearly every record, and its fixed JSON text pins the file format. The tests plant corrupt,
 * outdated and half-written files by hand to show which loaders report them and which pass them
 * over. Saves within a test build on one another, so the order of calls decides what the latest
 * copy holds.
 */
#include "benchmark/result.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::benchmark {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a record with one good rung, one failed rung, one curve point and a partly filled fit, so
// encoding meets both set and zero members. The default stamp is fixed, which keeps the bytes
// comparable and makes results saved without a stamp tie when they are sorted.
Result sampleResult(std::string model, std::string stamp = "2026-03-01T10:00:00+01:00") {
  Result r;
  r.BenchmarkVersion = kBenchmarkVersion;
  r.Model = std::move(model);
  r.Timestamp = std::move(stamp);
  r.Hardware = {.SystemRAMMB = 32768, .TotalVRAM_MB = 24564, .GPUName = "RTX 4090",
                .MemBudgetMB = 24564};
  // The failed second rung sets no speeds or duration, yet its encoded form still shows those
  // three as 0. The other zero counters, such as total_tokens, are left out of the file.
  r.TestPoints = {
      {.context_length = 4096, .concurrency = 1, .prompt_eval_tps = 1500.5, .generation_tps = 42,
       .total_tokens = 64, .duration_ms = 2100, .gpu_vram_used_mb = 6000},
      {.context_length = 8192, .concurrency = 1, .error = "status 500: out of memory"},
  };
  r.Summary.peak_generation_tps = 42;
  r.Summary.peak_prompt_eval_tps = 1500.5;
  r.Summary.max_context_length = 4096;
  r.Summary.context_curve = {{.context_length = 4096, .gen_tps = 42, .prompt_eval_tps = 1500.5}};
  // Setting two members is enough to make the optional fit present; its eight zero members do not
  // appear in the encoded text.
  r.Summary.curve_fit = CurveFit{.kv_bytes_per_token = 131072, .predicted_max_ctx = 19836};
  return r;
}

// The exact bytes of sampleResult("qwen3:8b"): keys in order, zero members
// left out where they may be, two-space indent and no newline at the end.
constexpr std::string_view kSampleFile = R"({
  "benchmark_version": 11,
  "model": "qwen3:8b",
  "benchmarked_at": "2026-03-01T10:00:00+01:00",
  "hardware": {
    "system_ram_mb": 32768,
    "total_vram_mb": 24564,
    "gpu_name": "RTX 4090",
    "mem_budget_mb": 24564
  },
  "test_points": [
    {
      "context_length": 4096,
      "concurrency": 1,
      "prompt_eval_tps": 1500.5,
      "generation_tps": 42,
      "total_tokens": 64,
      "duration_ms": 2100,
      "gpu_vram_used_mb": 6000
    },
    {
      "context_length": 8192,
      "concurrency": 1,
      "prompt_eval_tps": 0,
      "generation_tps": 0,
      "duration_ms": 0,
      "error": "status 500: out of memory"
    }
  ],
  "summary": {
    "peak_generation_tps": 42,
    "peak_prompt_eval_tps": 1500.5,
    "max_context_length": 4096,
    "context_curve": [
      {
        "context_length": 4096,
        "gen_tps": 42,
        "prompt_eval_tps": 1500.5
      }
    ],
    "curve_fit": {
      "kv_bytes_per_token": 131072,
      "predicted_max_ctx": 19836
    }
  }
})";

// The fixture object is made anew for every test, so no saved file carries over from one test to
// the next. bench() only builds the path and does not create the folder, which lets tests assert
// that it is absent.
class ResultFiles : public ::testing::Test {
 protected:
  fs::path bench() const { return home_.path() / ".vornami" / "benchmarks"; }
  testutil::TempHome home_;
};

// One SaveResult call must produce two identical files: the per-model one, where "qwen3:8b"
// becomes qwen3_8b.json, and the latest copy. A change in key order, indent or zero handling
// breaks the byte comparison.
TEST_F(ResultFiles, SaveWritesExactBytesPrivatelyAndReadsBack) {
  Result r = sampleResult("qwen3:8b");
  ASSERT_THAT(SaveResult(r), testutil::IsOk());

  fs::path per_model = bench() / "qwen3_8b.json";
  fs::path latest = home_.path() / ".vornami" / "benchmark.json";
  EXPECT_EQ(testutil::ReadText(per_model), kSampleFile);
  EXPECT_EQ(testutil::ReadText(latest), kSampleFile);
  EXPECT_EQ(testutil::FileMode(per_model), 0600u);
  EXPECT_EQ(testutil::FileMode(latest), 0600u);
  EXPECT_EQ(testutil::FileMode(bench()), 0700u);
  EXPECT_EQ(testutil::FileMode(home_.path() / ".vornami"), 0700u);

  auto back = LoadResultForModel("qwen3:8b");
  ASSERT_THAT(back, testutil::IsOk());
  EXPECT_EQ(*back, r);
  // Encoding the loaded record again must give the same bytes, so a load and save cycle does not
  // alter a file.
  EXPECT_EQ(EncodeFile(*back), kSampleFile);
}

// An empty name has no per-model path, but SaveResult accepts it and still writes the latest copy.
// The benchmarks folder must not even be created.
TEST_F(ResultFiles, EmptyModelWritesOnlyTheLatestCopy) {
  ASSERT_THAT(SaveResult(sampleResult("")), testutil::IsOk());
  EXPECT_FALSE(fs::exists(bench()));
  EXPECT_TRUE(fs::exists(home_.path() / ".vornami" / "benchmark.json"));
}

// Ad hoc results live in their own adhoc folder and leave benchmark.json alone. Without that
// separation, the fallback in LoadResultForModel could return one as a network result.
TEST_F(ResultFiles, AdhocResultRoundTripsWithoutLatestCopy) {
  Result r = sampleResult("my-model:7b");
  ASSERT_THAT(SaveAdhocResult(r), testutil::IsOk());
  fs::path file = bench() / "adhoc" / "my-model_7b.json";
  EXPECT_EQ(testutil::ReadText(file), EncodeFile(r));
  EXPECT_EQ(testutil::FileMode(file), 0600u);
  EXPECT_EQ(testutil::FileMode(bench() / "adhoc"), 0700u);
  EXPECT_FALSE(fs::exists(home_.path() / ".vornami" / "benchmark.json"));

  auto back = LoadAdhocResult("my-model:7b");
  ASSERT_THAT(back, testutil::IsOk());
  EXPECT_EQ(*back, r);
  // Never read as a network result.
  EXPECT_FALSE(LoadResultForModel("my-model:7b"));

  // A truncated file in the folder must not fail the listing; it is simply missing from the two
  // results that come back.
  testutil::WriteText(bench() / "adhoc" / "broken.json", "{");
  ASSERT_THAT(SaveAdhocResult(sampleResult("a-first")), testutil::IsOk());
  auto all = LoadAllAdhocResults();
  ASSERT_THAT(all, testutil::IsOk());
  ASSERT_EQ(all->size(), 2u);
  // Both records carry the default stamp, so the file name decides: a-first precedes my-model_7b
  // although it was saved later.
  EXPECT_EQ((*all)[0].Model, "a-first");
  EXPECT_EQ((*all)[1].Model, "my-model:7b");
}

TEST_F(ResultFiles, SkipMarkerRoundTripsAndValidates) {
  ASSERT_THAT(SaveSkipMarker("qwen3.5:9b", "worker", "tier_failed", "helper was too slow", "abcd"),
              testutil::IsOk());
  // The marker sits beside the results with the ending .skip.json, which keeps it apart from the
  // model's own qwen3.5_9b.json.
  fs::path file = bench() / "qwen3.5_9b.skip.json";
  std::string text = testutil::ReadText(file);
  EXPECT_EQ(testutil::FileMode(file), 0600u);
  auto m = LoadSkipMarker("qwen3.5:9b");
  ASSERT_THAT(m, testutil::IsOk());
  EXPECT_EQ(EncodeFile(*m), text);
  // The comparison stops just before the skipped_at value, since SaveSkipMarker takes no time from
  // its caller and the test cannot know it.
  EXPECT_THAT(text, StartsWith("{\n  \"model\": \"qwen3.5:9b\",\n  \"role\": \"worker\",\n"
                               "  \"reason\": \"tier_failed\",\n"
                               "  \"detail\": \"helper was too slow\",\n"
                               "  \"benchmark_version\": 11,\n"
                               "  \"hardware_fingerprint\": \"abcd\",\n  \"skipped_at\": \""));
  EXPECT_NE(text.back(), '\n');

  // A marker holds for the hardware it was written on: "abcd" matches, while another or an empty
  // fingerprint does not.
  EXPECT_TRUE(HasValidSkipMarker("qwen3.5:9b", "abcd"));
  EXPECT_FALSE(HasValidSkipMarker("qwen3.5:9b", "other"));
  EXPECT_FALSE(HasValidSkipMarker("qwen3.5:9b", ""));

  // An empty fingerprint does not match even a marker saved with an empty one, so unknown hardware
  // cannot make a model count as skipped. The empty role is also left out of the file.
  ASSERT_THAT(SaveSkipMarker("m:1", "", "wont_fit", "", ""), testutil::IsOk());
  EXPECT_FALSE(HasValidSkipMarker("m:1", ""));
  EXPECT_EQ(testutil::ReadText(bench() / "m_1.skip.json").find("\"role\""), std::string::npos);

  ASSERT_THAT(ClearSkipMarker("qwen3.5:9b"), testutil::IsOk());
  EXPECT_FALSE(fs::exists(file));
  // Clearing a marker that is already gone succeeds, so callers need not check for it first.
  EXPECT_THAT(ClearSkipMarker("qwen3.5:9b"), testutil::IsOk());
}

// Satisfaction has two sources with different conditions. A result must be of the current version
// but is not tied to a fingerprint, while a marker must match the fingerprint.
TEST_F(ResultFiles, SatisfiedByCurrentResultOrValidMarker) {
  Result v11 = sampleResult("new:1");
  ASSERT_THAT(SaveResult(v11), testutil::IsOk());
  Result v10 = sampleResult("old:1");
  // Version 10 is one behind kBenchmarkVersion, so the file still loads but no longer counts as
  // current.
  v10.BenchmarkVersion = 10;
  ASSERT_THAT(SaveResult(v10), testutil::IsOk());
  ASSERT_THAT(SaveSkipMarker("skipped:1", "", "wont_fit", "", "fp"), testutil::IsOk());

  struct Case {
    std::string model, fingerprint;
    bool satisfied;
  } const cases[] = {
      {"new:1", "", true},        // a current result, whatever the fingerprint
      {"new:1", "fp", true},
      {"old:1", "fp", false},     // outdated, no marker
      {"skipped:1", "fp", true},  // marker of this hardware
      {"skipped:1", "other", false},
      {"skipped:1", "", false},
      {"unknown:1", "fp", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model + " " + c.fingerprint);
    EXPECT_EQ(IsModelSatisfied(c.model, c.fingerprint), c.satisfied);
  }
  // The outdated result stays on disk, and the new marker alone turns the answer for "old:1" from
  // false to true.
  ASSERT_THAT(SaveSkipMarker("old:1", "", "tier_failed", "", "fp"), testutil::IsOk());
  EXPECT_TRUE(IsModelSatisfied("old:1", "fp"));
}

// The latest copy stands in for a missing per-model file only when it holds the same model. The
// steps go from no file, to a matching copy, to a copy of another model, to a per-model file that
// cannot be parsed.
TEST_F(ResultFiles, LoadForModelFallsBackToTheLatestCopy) {
  fs::path latest = home_.path() / ".vornami" / "benchmark.json";
  EXPECT_FALSE(LoadResultForModel("a:1"));  // nothing at all

  testutil::WriteText(latest, EncodeFile(sampleResult("a:1")));
  auto same = LoadResultForModel("a:1");
  ASSERT_THAT(same, testutil::IsOk());
  EXPECT_EQ(same->Model, "a:1");

  auto other = LoadResultForModel("b:2");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "no benchmark result for model \"b:2\"");

  // A number where the model name belongs makes the per-model file corrupt. The error must name
  // that file, not fall through to the latest copy and report that there is no result.
  testutil::WriteText(bench() / "b_2.json", "{\"model\": 5}");
  auto corrupt = LoadResultForModel("b:2");
  ASSERT_FALSE(corrupt);
  EXPECT_THAT(corrupt.error().message(),
              StartsWith("corrupt per-model benchmark " + (bench() / "b_2.json").string() + ": "));
}

// Two failures are told apart: nothing stored at all, and files present of which none is a
// readable result. A caller that sees HasResult() return true can therefore still get an error
// from LoadAllResults().
TEST_F(ResultFiles, LoadAllOrdersNewestFirstAndSkipsMarkersAndCorruptFiles) {
  auto none = LoadAllResults();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no benchmark results found");
  EXPECT_FALSE(HasResult());

  ASSERT_THAT(SaveSkipMarker("qwen3.5:9b", "", "wont_fit", "", "fp"), testutil::IsOk());
  EXPECT_TRUE(HasResult());  // a marker alone counts
  testutil::WriteText(bench() / "corrupt.json", "not json");
  auto invalid = LoadAllResults();
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "no valid benchmark results found");

  // Saved in the order b, a, c, with b and c sharing a stamp, so neither save order nor plain name
  // order gives the expected b, c, a.
  ASSERT_THAT(SaveResult(sampleResult("b", "2026-03-02T00:00:00Z")), testutil::IsOk());
  ASSERT_THAT(SaveResult(sampleResult("a", "2026-03-01T00:00:00Z")), testutil::IsOk());
  ASSERT_THAT(SaveResult(sampleResult("c", "2026-03-02T00:00:00Z")), testutil::IsOk());
  ASSERT_THAT(SaveResult(sampleResult("hf.co/org/nested:q4", "2026-09-09T00:00:00Z")),
              testutil::IsOk());
  auto all = LoadAllResults();
  ASSERT_THAT(all, testutil::IsOk());
  std::vector<std::string> models;
  for (const auto& r : *all) models.push_back(r.Model);
  // Equal stamps keep file-name order; a nested model is not listed.
  EXPECT_EQ(models, (std::vector<std::string>{"b", "c", "a"}));

  // The nested model was saved last and so fills benchmark.json, yet LoadResult returns "b". The
  // newest listed per-model result goes before the latest copy.
  auto first = LoadResult();
  ASSERT_THAT(first, testutil::IsOk());
  EXPECT_EQ(first->Model, "b");
  auto nested = LoadResultForModel("hf.co/org/nested:q4");
  ASSERT_THAT(nested, testutil::IsOk());
  EXPECT_TRUE(fs::exists(bench() / "hf.co" / "org" / "nested_q4.json"));
}

// With no per-model files at all, benchmark.json alone is enough for both HasResult and
// LoadResult.
TEST_F(ResultFiles, LoadResultFallsBackToLatestCopy) {
  testutil::WriteText(home_.path() / ".vornami" / "benchmark.json",
                      EncodeFile(sampleResult("legacy")));
  EXPECT_TRUE(HasResult());
  auto r = LoadResult();
  ASSERT_THAT(r, testutil::IsOk());
  EXPECT_EQ(r->Model, "legacy");
}

// All three path builders must refuse the same names: empty ones, absolute paths, backslashes,
// empty or dot segments and an embedded NUL. The savers must then fail before they create any
// folder.
TEST_F(ResultFiles, HostileModelNamesAreRefused) {
  const std::string hostile[] = {"",         "../escape", "a/../../b", "/etc/passwd", "a\\b",
                                 "a//b",     ".",         "..",        "a/.",         "a/",
                                 std::string("a\0b", 3)};
  for (const auto& name : hostile) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ResultPathForModel(name));
    EXPECT_FALSE(SkipMarkerPath(name));
    EXPECT_FALSE(AdhocResultPath(name));
    Result r = sampleResult(name);
    // The empty name is left out here because SaveResult accepts it and would write the latest
    // copy, which would spoil the check below that nothing exists.
    if (!name.empty()) {
      auto st = SaveResult(r);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), HasSubstr("benchmark: model name"));
      EXPECT_FALSE(SaveSkipMarker(name, "", "wont_fit", "", "fp"));
      EXPECT_FALSE(SaveAdhocResult(r));
    }
  }
  // Nothing was written anywhere, not even the latest copy.
  EXPECT_FALSE(fs::exists(home_.path() / ".vornami"));
  EXPECT_FALSE(fs::exists(home_.path().parent_path() / "escape.json"));

  // Two dots within a longer segment are harmless: "m:q4..x" is not itself "..", so it passes and
  // only the colon changes.
  auto ok = ResultPathForModel("hf.co/org/m:q4..x");
  ASSERT_THAT(ok, testutil::IsOk());
  EXPECT_EQ(*ok, (bench() / "hf.co" / "org" / "m_q4..x.json").string());
}

// A save must put a new file in place of the old one by renaming, so a reader sees either the
// whole old result or the whole new one.
TEST_F(ResultFiles, ReplacingNeverRewritesTheOldFileInPlace) {
  ASSERT_THAT(SaveResult(sampleResult("m:1", "2026-01-01T00:00:00Z")), testutil::IsOk());
  fs::path file = bench() / "m_1.json";
  std::string old = testutil::ReadText(file);
  // A second name for the old file: an in-place write would change it too.
  fs::create_hard_link(file, home_.path() / "old-link");

  // A writer that dies between writing and renaming leaves its temporary
  // file; the old result stays whole and readable.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto f = base::AtomicFile::Create(file, 0600);
    if (f) (void)f->Write("{\"benchmark_version\": 11, \"model\": \"m:1\", \"bench");
    _exit(0);  // no destructor, no rename
  }
  int status = 0;
  // Waiting for the child makes sure its partial file has been left behind before the parent looks
  // at the folder.
  waitpid(pid, &status, 0);
  EXPECT_EQ(testutil::ReadText(file), old);
  auto still = LoadResultForModel("m:1");
  ASSERT_THAT(still, testutil::IsOk());
  EXPECT_EQ(still->Timestamp, "2026-01-01T00:00:00Z");
  auto listed = LoadAllResults();
  ASSERT_THAT(listed, testutil::IsOk());
  // The unfinished temporary file shares the folder with m_1.json but must not be listed as a
  // second result.
  EXPECT_EQ(listed->size(), 1u);

  ASSERT_THAT(SaveResult(sampleResult("m:1", "2026-02-02T00:00:00Z")), testutil::IsOk());
  // The hard link still names the old file's data, so unchanged text here shows that the save
  // replaced the folder entry and did not write into that file.
  EXPECT_EQ(testutil::ReadText(home_.path() / "old-link"), old);
  EXPECT_EQ(LoadResultForModel("m:1")->Timestamp, "2026-02-02T00:00:00Z");
  // After the second save the folder must hold no temporary file, including the one the dead child
  // left.
  for (const auto& e : fs::directory_iterator(bench())) {
    EXPECT_FALSE(base::IsAtomicWriteTemp(e.path().filename().string())) << e.path();
  }
}

// Three steps cover the order of preference: the maximum alone gives 8192, a longer curve context
// raises it to 32768, and a recorded 16384 then wins although it is smaller.
TEST(SummaryRecord, EffectiveSurvivalCtx) {
  Summary s{.max_context_length = 8192};
  EXPECT_EQ(s.EffectiveSurvivalCtx(), 8192);
  s.context_curve = {{.context_length = 4096}, {.context_length = 32768}};
  EXPECT_EQ(s.EffectiveSurvivalCtx(), 32768);
  s.survival_context_length = 16384;
  EXPECT_EQ(s.EffectiveSurvivalCtx(), 16384);
}

}  // namespace
}  // namespace vornami::benchmark
