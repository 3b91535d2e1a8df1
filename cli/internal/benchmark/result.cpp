/*
 * Converts benchmark results and skip markers to and from JSON and keeps them as files under
 * ".vornami" in the home folder. A model's result lies in "benchmarks", its skip marker beside it
 * with the ending ".skip.json", ad hoc results in the subfolder "adhoc", and a copy of the last
 * saved result in "benchmark.json" one level up. Saving encodes the record, derives a checked path
 * from the model name and writes the file atomically; loading takes the same path backwards.
 * Nothing is cached, so each load sees what is on disk at that moment.
 */
#include "benchmark/result.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"

namespace vornami::benchmark {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using base::Error;
using base::Fail;

constexpr json::RecordErrors kRecordErrors{.field = "decode {0}.{1}"};

// An empty home is an error here, since otherwise ".vornami" would be resolved against the current
// directory. The folder is not created until writeFile needs it.
base::Result<fs::path> configDir() {
  fs::path home = base::HomeDir();
  if (home.empty()) return Fail("benchmark: locate home dir: $HOME is not defined");
  return home / ".vornami";
}

base::Result<fs::path> benchmarksDir() {
  auto dir = configDir();
  if (!dir) return Fail(dir.error());
  return *dir / "benchmarks";
}

// The file name stem of a model below `root`. Names reach us from the relay:
// "/" stays (real names such as "hf.co/org/model" have it), but nothing may
// climb out of the folder or be read as an absolute path.
base::Result<fs::path> modelFile(const fs::path& root, std::string_view model,
                                 std::string_view suffix) {
  // Builds the error for every refusal below, with the name quoted so that odd characters stay
  // visible.
  auto refuse = [&](std::string_view why) {
    return Fail(fmt::format("benchmark: model name {} {}", base::Quote(model), why));
  };
  if (model.empty()) return refuse("is empty");
  // A backslash separates folders on Windows, and a NUL would cut the path short in system calls.
  if (model.find('\\') != std::string_view::npos || model.find('\0') != std::string_view::npos) {
    return refuse("holds a backslash or NUL");
  }
  // Appending an absolute path with the "/" operator would discard `root` altogether.
  if (model.front() == '/') return refuse("is an absolute path");
  std::string stem(model);
  // The tag separator becomes "_", so "qwen3:8b" with ".json" is stored as "qwen3_8b.json".
  std::replace(stem.begin(), stem.end(), ':', '_');
  // Checked on the bare stem, before the suffix is added: once ".." has become "...json" it would
  // no longer be recognised. Empty components cover "a//b" and a trailing "/".
  for (std::string_view part : base::Split(stem, "/")) {
    if (part.empty() || part == "." || part == "..") return refuse("has an empty, \".\" or \"..\" component");
  }
  fs::path joined = (root / (stem + std::string(suffix))).lexically_normal();
  fs::path base = root.lexically_normal();
  // A second barrier that compares whole path components, so a sibling folder whose name merely
  // begins like `root` does not pass. All of `base` must be matched (r at its end) and `joined`
  // must have something left over, otherwise it would name the folder itself.
  auto [r, j] = std::mismatch(base.begin(), base.end(), joined.begin(), joined.end());
  if (r != base.end() || j == joined.end()) return refuse("leaves the benchmarks folder");
  return joined;
}

std::string indented(const json::Writer& w) { return json::Indent(w.str()); }

// The parent is created first because a model name with "/" puts the file in a nested folder.
// Modes 0700 and 0600 limit folder and file to the owner. The atomic write keeps a reader from
// seeing a half-written file.
base::Status writeFile(const fs::path& path, std::string_view data) {
  if (auto st = base::EnsureDir(path.parent_path(), 0700); !st) return st;
  return base::WriteFileAtomic(path, data, 0600);
}

// A file that cannot be read and one that cannot be decoded both come back as an error; callers
// that list many files skip either kind.
base::Result<Result> readResult(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) return Fail(text.error());
  return Result::FromJSON(*text);
}

// Regular "*.json" files directly in `dir`, by name.
std::vector<fs::path> jsonFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code forms do not throw, so a missing folder gives an empty list, and an error
  // midway ends the loop with the names found so far.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Temporary files of an atomic write in progress are passed over, since they are not finished
    // records.
    if (name.size() < 5 || !name.ends_with(".json") || base::IsAtomicWriteTemp(name)) continue;
    out.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the listing repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The RAM is written even when it is 0, while the remaining fields are left out when empty. The
// keys must match those in FromJSON, or a saved value is lost on reading.
void HardwareInfo::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("system_ram_mb", static_cast<long long>(SystemRAMMB));
  json::OmitEmpty(w, "gpu_vram_mb", GPUVRAM_MB);
  json::OmitEmpty(w, "total_vram_mb", TotalVRAM_MB);
  json::OmitEmpty(w, "gpu_name", GPUName);
  json::OmitEmpty(w, "cpu_name", CPUName);
  json::OmitEmpty(w, "model_family", ModelFamily);
  json::OmitEmpty(w, "param_size", ParamSize);
  json::OmitEmpty(w, "quantization", Quantization);
  json::OmitEmpty(w, "mem_budget_mb", MemBudgetMB);
  w.EndObject();
}

// Starts from a default record, so a key that ToJSON left out can keep its default. A decoding
// problem surfaces through the Result that Done returns.
base::Result<HardwareInfo> HardwareInfo::FromJSON(std::string_view text) {
  HardwareInfo h;
  json::RecordReader f("HardwareInfo", text, kRecordErrors);
  f.Int("system_ram_mb", h.SystemRAMMB);
  f.Int("gpu_vram_mb", h.GPUVRAM_MB);
  f.Int("total_vram_mb", h.TotalVRAM_MB);
  f.Str("gpu_name", h.GPUName);
  f.Str("cpu_name", h.CPUName);
  f.Str("model_family", h.ModelFamily);
  f.Str("param_size", h.ParamSize);
  f.Str("quantization", h.Quantization);
  f.Int("mem_budget_mb", h.MemBudgetMB);
  return f.Done(std::move(h));
}

// The context length, concurrency, both speeds and the duration appear even at zero, so a failed
// point still shows which setting was tried; its `error` text is written when there is one.
void TestPoint::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("context_length", static_cast<long long>(context_length));
  w.Field("concurrency", static_cast<long long>(concurrency));
  w.Field("prompt_eval_tps", prompt_eval_tps);
  w.Field("generation_tps", generation_tps);
  json::OmitEmpty(w, "total_tokens", total_tokens);
  json::OmitEmpty(w, "prompt_tokens", prompt_tokens);
  json::OmitEmpty(w, "prompt_chars", prompt_chars);
  json::OmitEmpty(w, "ttft_ms", ttft_ms);
  w.Field("duration_ms", static_cast<long long>(duration_ms));
  json::OmitEmpty(w, "gpu_vram_used_mb", gpu_vram_used_mb);
  json::OmitEmpty(w, "gpu_vram_total_mb", gpu_vram_total_mb);
  json::OmitEmpty(w, "model_offload_mb", model_offload_mb);
  json::OmitEmpty(w, "gpu_layer_cap", gpu_layer_cap);
  json::OmitEmpty(w, "gpu_temp_c", gpu_temp_c);
  json::OmitEmpty(w, "gpu_clock_mhz", gpu_clock_mhz);
  json::OmitEmpty(w, "gpu_power_w", gpu_power_w);
  json::OmitEmpty(w, "error", error);
  w.EndObject();
}

// Speeds are read as reals and the rest of the numbers as integers, in line with the types ToJSON
// writes.
base::Result<TestPoint> TestPoint::FromJSON(std::string_view text) {
  TestPoint p;
  json::RecordReader f("TestPoint", text, kRecordErrors);
  f.Int("context_length", p.context_length);
  f.Int("concurrency", p.concurrency);
  f.Real("prompt_eval_tps", p.prompt_eval_tps);
  f.Real("generation_tps", p.generation_tps);
  f.Int("total_tokens", p.total_tokens);
  f.Int("prompt_tokens", p.prompt_tokens);
  f.Int("prompt_chars", p.prompt_chars);
  f.Int("ttft_ms", p.ttft_ms);
  f.Int("duration_ms", p.duration_ms);
  f.Int("gpu_vram_used_mb", p.gpu_vram_used_mb);
  f.Int("gpu_vram_total_mb", p.gpu_vram_total_mb);
  f.Int("model_offload_mb", p.model_offload_mb);
  f.Int("gpu_layer_cap", p.gpu_layer_cap);
  f.Int("gpu_temp_c", p.gpu_temp_c);
  f.Int("gpu_clock_mhz", p.gpu_clock_mhz);
  f.Int("gpu_power_w", p.gpu_power_w);
  f.Str("error", p.error);
  return f.Done(std::move(p));
}

// The generation speed has the key "gen_tps" here but "generation_tps" in TestPoint, so the two
// records cannot be read by each other's decoder.
void CurvePoint::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("context_length", static_cast<long long>(context_length));
  w.Field("gen_tps", gen_tps);
  w.Field("prompt_eval_tps", prompt_eval_tps);
  json::OmitEmpty(w, "gpu_vram_used_mb", gpu_vram_used_mb);
  json::OmitEmpty(w, "model_offload_mb", model_offload_mb);
  json::OmitEmpty(w, "gpu_layer_cap", gpu_layer_cap);
  json::OmitEmpty(w, "gpu_temp_c", gpu_temp_c);
  json::OmitEmpty(w, "gpu_clock_mhz", gpu_clock_mhz);
  w.EndObject();
}

base::Result<CurvePoint> CurvePoint::FromJSON(std::string_view text) {
  CurvePoint p;
  json::RecordReader f("CurvePoint", text, kRecordErrors);
  f.Int("context_length", p.context_length);
  f.Real("gen_tps", p.gen_tps);
  f.Real("prompt_eval_tps", p.prompt_eval_tps);
  f.Int("gpu_vram_used_mb", p.gpu_vram_used_mb);
  f.Int("model_offload_mb", p.model_offload_mb);
  f.Int("gpu_layer_cap", p.gpu_layer_cap);
  f.Int("gpu_temp_c", p.gpu_temp_c);
  f.Int("gpu_clock_mhz", p.gpu_clock_mhz);
  return f.Done(std::move(p));
}

// No field is mandatory here: a fit with no values yet is written as an object without entries.
void CurveFit::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::OmitEmpty(w, "base_vram_mb", base_vram_mb);
  json::OmitEmpty(w, "kv_mb_per_ktok", kv_mb_per_ktok);
  json::OmitEmpty(w, "gen_a", gen_a);
  json::OmitEmpty(w, "gen_b", gen_b);
  json::OmitEmpty(w, "points", points);
  json::OmitEmpty(w, "kv_elems_per_token", kv_elems_per_token);
  json::OmitEmpty(w, "kv_cache_bytes_per_elem", kv_cache_bytes_per_elem);
  json::OmitEmpty(w, "kv_bytes_per_token", kv_bytes_per_token);
  json::OmitEmpty(w, "predicted_max_ctx", predicted_max_ctx);
  json::OmitEmpty(w, "predicted_inflection_ctx", predicted_inflection_ctx);
  w.EndObject();
}

base::Result<CurveFit> CurveFit::FromJSON(std::string_view text) {
  CurveFit c;
  json::RecordReader f("CurveFit", text, kRecordErrors);
  f.Real("base_vram_mb", c.base_vram_mb);
  f.Real("kv_mb_per_ktok", c.kv_mb_per_ktok);
  f.Real("gen_a", c.gen_a);
  f.Real("gen_b", c.gen_b);
  f.Int("points", c.points);
  f.Real("kv_elems_per_token", c.kv_elems_per_token);
  f.Real("kv_cache_bytes_per_elem", c.kv_cache_bytes_per_elem);
  f.Real("kv_bytes_per_token", c.kv_bytes_per_token);
  f.Int("predicted_max_ctx", c.predicted_max_ctx);
  f.Int("predicted_inflection_ctx", c.predicted_inflection_ctx);
  return f.Done(std::move(c));
}

// A recorded survival length wins outright, even if the curve reaches further. Otherwise the
// largest context seen counts: with a maximum of 8192 and curve points at 4096 and 16384 the
// answer is 16384. With no data at all it is the stored maximum.
int64_t Summary::EffectiveSurvivalCtx() const {
  if (survival_context_length > 0) return survival_context_length;
  int64_t best = max_context_length;
  for (const auto& p : context_curve) best = std::max(best, p.context_length);
  return best;
}

void Summary::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("peak_generation_tps", peak_generation_tps);
  w.Field("peak_prompt_eval_tps", peak_prompt_eval_tps);
  json::OmitEmpty(w, "long_ctx_gen_tps", long_ctx_gen_tps);
  json::OmitEmpty(w, "long_ctx_length", long_ctx_length);
  w.Field("max_context_length", static_cast<long long>(max_context_length));
  json::OmitEmpty(w, "gpu_vram_used_mb", gpu_vram_used_mb);
  json::OmitEmpty(w, "gpu_vram_total_mb", gpu_vram_total_mb);
  json::OmitEmpty(w, "warnings", warnings);
  json::OmitEmpty(w, "survival_context_length", survival_context_length);
  json::OmitEmpty(w, "inflection_context_length", inflection_context_length);
  json::OmitEmpty(w, "inflection_gen_tps", inflection_gen_tps);
  json::OmitEmptyList(w, "context_curve", context_curve);
  // The key is written only if a fit exists, so "no fit" stays distinct from a fit whose values
  // are all zero.
  if (curve_fit) curve_fit->ToJSON(w.Key("curve_fit"));
  w.EndObject();
}

base::Result<Summary> Summary::FromJSON(std::string_view text) {
  Summary s;
  json::RecordReader f("Summary", text, kRecordErrors);
  f.Real("peak_generation_tps", s.peak_generation_tps);
  f.Real("peak_prompt_eval_tps", s.peak_prompt_eval_tps);
  f.Real("long_ctx_gen_tps", s.long_ctx_gen_tps);
  f.Int("long_ctx_length", s.long_ctx_length);
  f.Int("max_context_length", s.max_context_length);
  f.Int("gpu_vram_used_mb", s.gpu_vram_used_mb);
  f.Int("gpu_vram_total_mb", s.gpu_vram_total_mb);
  f.StrList("warnings", s.warnings);
  f.Int("survival_context_length", s.survival_context_length);
  f.Int("inflection_context_length", s.inflection_context_length);
  f.Real("inflection_gen_tps", s.inflection_gen_tps);
  f.List("context_curve", s.context_curve);
  // Counterpart of the conditional key in ToJSON: curve_fit is optional and may be absent from the
  // file.
  f.Opt("curve_fit", s.curve_fit);
  return f.Done(std::move(s));
}

void Result::ToJSON(json::Writer& w) const {
  w.BeginObject();
  // Writes the version stored in the record, not the current constant, so an old result that is
  // loaded and saved again keeps its own version.
  w.Field("benchmark_version", static_cast<long long>(BenchmarkVersion));
  w.Field("model", Model);
  w.Field("benchmarked_at", Timestamp);
  Hardware.ToJSON(w.Key("hardware"));
  // The array is written even without test points, so the key is present in every saved result.
  w.Key("test_points").BeginArray();
  for (const auto& p : TestPoints) p.ToJSON(w);
  w.EndArray();
  Summary.ToJSON(w.Key("summary"));
  w.EndObject();
}

base::Result<Result> Result::FromJSON(std::string_view text) {
  Result r;
  json::RecordReader f("Result", text, kRecordErrors);
  f.Int("benchmark_version", r.BenchmarkVersion);
  f.Str("model", r.Model);
  f.Str("benchmarked_at", r.Timestamp);
  // Nested records are decoded by their own readers, so a field added to one of them needs no
  // change here.
  f.Record("hardware", r.Hardware);
  f.List("test_points", r.TestPoints);
  f.Record("summary", r.Summary);
  return f.Done(std::move(r));
}

// The role and detail are optional. The version and fingerprint are written in every case, because
// HasValidSkipMarker compares both.
void SkipMarker::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("model", Model);
  json::OmitEmpty(w, "role", Role);
  w.Field("reason", Reason);
  json::OmitEmpty(w, "detail", Detail);
  w.Field("benchmark_version", static_cast<long long>(BenchmarkVersion));
  w.Field("hardware_fingerprint", HardwareFingerprint);
  w.Field("skipped_at", SkippedAt);
  w.EndObject();
}

base::Result<SkipMarker> SkipMarker::FromJSON(std::string_view text) {
  SkipMarker m;
  json::RecordReader f("SkipMarker", text, kRecordErrors);
  f.Str("model", m.Model);
  f.Str("role", m.Role);
  f.Str("reason", m.Reason);
  f.Str("detail", m.Detail);
  f.Int("benchmark_version", m.BenchmarkVersion);
  f.Str("hardware_fingerprint", m.HardwareFingerprint);
  f.Str("skipped_at", m.SkippedAt);
  return f.Done(std::move(m));
}

std::string EncodeFile(const Result& r) {
  json::Writer w;
  r.ToJSON(w);
  return indented(w);
}

std::string EncodeFile(const SkipMarker& m) {
  json::Writer w;
  m.ToJSON(w);
  return indented(w);
}

base::Result<std::string> ResultPathForModel(std::string_view model) {
  auto dir = benchmarksDir();
  if (!dir) return Fail(dir.error());
  auto p = modelFile(*dir, model, ".json");
  if (!p) return Fail(p.error());
  return p->string();
}

// One fixed file for the most recently saved result, whatever its model, placed beside the
// "benchmarks" folder rather than in it.
base::Result<std::string> ResultPath() {
  auto dir = configDir();
  if (!dir) return Fail(dir.error());
  return (*dir / "benchmark.json").string();
}

// Encodes once, so both files get the same bytes. The per-model file comes first: if its name is
// refused or the write fails, "benchmark.json" stays untouched. If the second write fails, the
// per-model file is already in place though an error is returned. A result without a model name
// goes to "benchmark.json" alone.
base::Status SaveResult(const Result& r) {
  std::string data = EncodeFile(r);
  if (!r.Model.empty()) {
    auto path = ResultPathForModel(r.Model);
    if (!path) return Fail(path.error());
    if (auto st = writeFile(*path, data); !st) return st;
  }
  auto latest = ResultPath();
  if (!latest) return Fail(latest.error());
  return writeFile(*latest, data);
}

base::Result<Result> LoadResultForModel(std::string_view model) {
  auto path = ResultPathForModel(model);
  if (!path) return Fail(path.error());
  if (auto text = base::ReadFile(*path)) {
    auto r = Result::FromJSON(*text);
    // A file that exists but does not decode is reported with its path instead of falling through
    // to "benchmark.json", which would hide the damage.
    if (!r) return Fail(Error::Wrap(fmt::format("corrupt per-model benchmark {}", *path), r.error()));
    return r;
  }
  auto latest = ResultPath();
  if (!latest) return Fail(latest.error());
  auto r = readResult(*latest);
  if (!r) return r;
  // "benchmark.json" holds whichever model was saved last, so its name must match exactly before
  // it counts as an answer.
  if (r->Model != model) return Fail(fmt::format("no benchmark result for model {}", base::Quote(model)));
  return r;
}

// Looks only at files directly in the folder, which keeps the "adhoc" results out of the list. One
// damaged file does not spoil the rest: it is dropped, and an error is returned only if nothing at
// all is left.
base::Result<std::vector<Result>> LoadAllResults() {
  auto dir = benchmarksDir();
  if (!dir) return Fail(dir.error());
  std::vector<fs::path> files = jsonFiles(*dir);
  if (files.empty()) return Fail("no benchmark results found");
  std::vector<Result> out;
  for (const auto& f : files) {
    // Skip markers share the folder and also end in ".json", but they are a different record.
    if (f.filename().string().ends_with(".skip.json")) continue;
    if (auto r = readResult(f)) out.push_back(std::move(*r));
  }
  if (out.empty()) return Fail("no valid benchmark results found");
  // Timestamps are compared as text in descending order. Equal ones keep the file name order,
  // because the sort is stable and jsonFiles returned sorted paths.
  std::stable_sort(out.begin(), out.end(),
                   [](const Result& a, const Result& b) { return a.Timestamp > b.Timestamp; });
  return out;
}

base::Result<Result> LoadResult() {
  // The front element has the highest timestamp. When the list cannot be built, "benchmark.json"
  // is the fallback.
  if (auto all = LoadAllResults(); all && !all->empty()) return std::move(all->front());
  auto latest = ResultPath();
  if (!latest) return Fail(latest.error());
  return readResult(*latest);
}

bool HasResult() {
  auto dir = benchmarksDir();
  if (!dir) return false;
  if (!jsonFiles(*dir).empty()) return true;
  std::error_code ec;
  // The parent of "benchmarks" is the folder ResultPath uses. With the error_code, a failing
  // lookup counts as "not there" instead of throwing.
  return fs::exists(dir->parent_path() / "benchmark.json", ec);
}

// The model name is checked against the "adhoc" folder as root, so it cannot climb from there into
// the regular results.
base::Result<std::string> AdhocResultPath(std::string_view model) {
  auto dir = benchmarksDir();
  if (!dir) return Fail(dir.error());
  auto p = modelFile(*dir / "adhoc", model, ".json");
  if (!p) return Fail(p.error());
  return p->string();
}

// Unlike SaveResult, this leaves "benchmark.json" alone, so an ad hoc run does not replace the
// latest result. An empty model name is an error here, as modelFile refuses it.
base::Status SaveAdhocResult(const Result& r) {
  auto path = AdhocResultPath(r.Model);
  if (!path) return Fail(path.error());
  return writeFile(*path, EncodeFile(r));
}

base::Result<Result> LoadAdhocResult(std::string_view model) {
  auto path = AdhocResultPath(model);
  if (!path) return Fail(path.error());
  return readResult(*path);
}

// No files, or no folder yet, is a success with an empty list, unlike in LoadAllResults.
// Unreadable files are skipped, and the order is by file name, not by time.
base::Result<std::vector<Result>> LoadAllAdhocResults() {
  auto dir = benchmarksDir();
  if (!dir) return Fail(dir.error());
  std::vector<Result> out;
  for (const auto& f : jsonFiles(*dir / "adhoc")) {
    if (auto r = readResult(f)) out.push_back(std::move(*r));
  }
  return out;
}

base::Result<std::string> SkipMarkerPath(std::string_view model) {
  auto dir = benchmarksDir();
  if (!dir) return Fail(dir.error());
  auto p = modelFile(*dir, model, ".skip.json");
  if (!p) return Fail(p.error());
  return p->string();
}

// The current kBenchmarkVersion and the caller's fingerprint are stored so that the marker lapses
// when either changes. Saving again for the same model replaces the earlier marker.
base::Status SaveSkipMarker(std::string_view model, std::string_view role, std::string_view reason,
                            std::string_view detail, std::string_view fingerprint) {
  auto path = SkipMarkerPath(model);
  if (!path) return Fail(path.error());
  SkipMarker m{.Model = std::string(model),
               .Role = std::string(role),
               .Reason = std::string(reason),
               .Detail = std::string(detail),
               .BenchmarkVersion = kBenchmarkVersion,
               .HardwareFingerprint = std::string(fingerprint),
               .SkippedAt = base::FormatRFC3339(std::chrono::system_clock::now(), /*local=*/true)};
  return writeFile(*path, EncodeFile(m));
}

// A missing marker is an ordinary read error here; HasValidSkipMarker turns it into false.
base::Result<SkipMarker> LoadSkipMarker(std::string_view model) {
  auto path = SkipMarkerPath(model);
  if (!path) return Fail(path.error());
  auto text = base::ReadFile(*path);
  if (!text) return Fail(text.error());
  return SkipMarker::FromJSON(*text);
}

base::Status ClearSkipMarker(std::string_view model) {
  auto path = SkipMarkerPath(model);
  if (!path) return Fail(path.error());
  std::error_code ec;
  // remove returns false without an error code when the file does not exist, so clearing a marker
  // that was never set succeeds.
  if (!fs::remove(*path, ec) && ec) return Fail(base::ErrnoError("remove", *path, ec.value()));
  return {};
}

bool HasValidSkipMarker(std::string_view model, std::string_view fingerprint) {
  // Hardware that could not be identified matches no marker; otherwise an empty fingerprint would
  // equal one saved empty.
  if (fingerprint.empty()) return false;
  auto m = LoadSkipMarker(model);
  return m && m->BenchmarkVersion == kBenchmarkVersion && m->HardwareFingerprint == fingerprint;
}

bool IsModelSatisfied(std::string_view model, std::string_view fingerprint) {
  if (auto r = LoadResultForModel(model); r && r->BenchmarkVersion > 10) return true;
  // Without a result that counts, a skip marker can still settle the model, but only for this
  // fingerprint and the current benchmark version.
  return HasValidSkipMarker(model, fingerprint);
}

}  // namespace vornami::benchmark
