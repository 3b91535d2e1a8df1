/*
 * Reads GPU, model memory and swap figures from command-line tools, Ollama's HTTP interface and a
 * vmstat file, and lowers the priority of the ollama process. GPU state, temperature and model
 * name try nvidia-smi first and then rocm-smi, while clock data comes from nvidia-smi alone. Those
 * GPU readers hide tool failures behind -1 or empty values; the Ollama query and the process
 * lookup return errors instead. NiceOllama chains the lookup and the priority change. The
 * functions share no mutable state, as the caller passes in the runner and context.
 */
#include "sysload/sysload.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json_record.h"
#include "base/text.h"
#include "httpclient/httpclient.h"

namespace vornami::sysload {

namespace json = base::json;
using Argv = std::vector<std::string>;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
// The highest nice value on Linux, which gives a process the smallest claim on the CPU.
constexpr int kLowestPriority = 19;

// The tool's standard output when it ran and exited 0.
std::optional<std::string> Run(base::ProcessRunner& runner, const base::Context& ctx,
                               Argv argv) {
  // Every kind of failure, such as a missing tool or a timeout, becomes an empty result here. A
  // caller that must report the cause uses RunOutput directly, as LocateOllamaProcess does.
  auto out = base::RunOutput(runner, ctx, std::move(argv), kToolTimeout);
  if (!out) return std::nullopt;
  return std::move(*out);
}

// The text before the first "\n", trimmed.
std::string FirstLine(std::string_view s) { return base::TrimSpace(s.substr(0, s.find('\n'))); }

// A decimal integer, −1 when it does not read.
int64_t IntOr(std::string_view s) { return base::ParseInt(s).value_or(-1); }

// The last ":"-separated part of a line that has at least `min_parts`.
std::optional<std::string> LastPart(std::string_view line, size_t min_parts) {
  // A minimum of 3 accepts "GPU[0] : GPU use (%): 45" and yields "45", but rejects the same text
  // without the device prefix. A value that itself contains ":" keeps only its last piece.
  auto parts = base::Split(line, ":");
  if (parts.size() < min_parts) return std::nullopt;
  return base::TrimSpace(parts.back());
}

GPUState NvidiaState(base::ProcessRunner& runner, const base::Context& ctx) {
  GPUState s;
  auto out = Run(runner, ctx,
                 {"nvidia-smi", "--query-gpu=utilization.gpu,memory.used,memory.total",
                  "--format=csv,noheader,nounits"});
  if (!out) return s;
  // Only the first GPU's line counts.
  std::string line = FirstLine(*out);
  auto fields = base::Split(line, ",");
  // A missing or unreadable column becomes -1 without affecting the others: "[N/A], 2048, 8192"
  // gives -1, 2048 and 8192.
  auto field = [&](size_t i) { return i < fields.size() ? IntOr(base::TrimSpace(fields[i])) : -1; };
  s.UtilPct = field(0);
  s.VRAMUsed = field(1);
  s.VRAMTotal = field(2);
  return s;
}

// Load and memory come from two separate runs, so either can fail and leave the other's figures in
// place.
GPUState AmdState(base::ProcessRunner& runner, const base::Context& ctx) {
  GPUState s;
  if (auto out = Run(runner, ctx, {"rocm-smi", "--showuse"})) {
    for (std::string_view raw : base::Split(*out, "\n")) {
      std::string line = base::TrimSpace(raw);
      if (line.find("GPU use (%)") == std::string::npos) continue;
      auto value = LastPart(line, 3);
      if (!value) continue;
      if (auto pct = base::ParseInt(*value)) {
        s.UtilPct = *pct;
        // Stops at the first device with a readable load. The memory loop below has no such stop,
        // so a later matching line overwrites an earlier one.
        break;
      }
    }
  }
  if (auto out = Run(runner, ctx, {"rocm-smi", "--showmeminfo", "vram"})) {
    for (std::string_view raw : base::Split(*out, "\n")) {
      std::string line = base::TrimSpace(raw);
      int64_t* target = nullptr;
      if (line.find("vram Total Used Memory") != std::string::npos) {
        target = &s.VRAMUsed;
      } else if (line.find("vram Total Memory") != std::string::npos) {
        target = &s.VRAMTotal;
      }
      if (target == nullptr) continue;
      auto value = LastPart(line, 1);
      // A minimum of one part is met by any line that reached this point, so the value is present.
      // The tool prints bytes, and the division brings them to the MiB that nvidia-smi uses:
      // 1073741824 becomes 1024.
      if (auto bytes = base::ParseInt(*value)) *target = *bytes / kMiB;
    }
  }
  return s;
}

std::optional<int64_t> RocmTemp(std::string_view out) {
  for (std::string_view line : base::Split(out, "\n")) {
    if (line.find("Temperature (Sensor edge)") == std::string_view::npos &&
        line.find("edge") == std::string_view::npos) {
      continue;
    }
    auto value = LastPart(line, 2);
    if (!value) continue;
    std::string_view v = *value;
    // Drops a unit letter before parsing, so "45.0c" and "45.0C" both read as 45.
    if (v.ends_with('c')) v.remove_suffix(1);
    if (v.ends_with('C')) v.remove_suffix(1);
    auto degrees = base::ParseFloat(base::TrimSpace(v));
    // Converting a float that is not finite or does not fit in int64_t is undefined, so such
    // values are passed over and the search goes on. 45.7 becomes 45.
    if (degrees && std::isfinite(*degrees) && std::fabs(*degrees) < 1e9) {
      return static_cast<int64_t>(*degrees);  // toward zero
    }
  }
  return std::nullopt;
}

// What GetOllamaVRAM reads of /api/ps.
struct PsModel {
  int64_t size_vram = 0;
  static base::Result<PsModel> FromJSON(std::string_view text);
};
struct PsAnswer {
  std::vector<PsModel> models;
  static base::Result<PsAnswer> FromJSON(std::string_view text);
};

constexpr json::RecordErrors kPsErrors{.field = "field {0}.{1}"};

base::Result<PsModel> PsModel::FromJSON(std::string_view text) {
  PsModel m;
  json::RecordReader f("PsModel", text, kPsErrors);
  f.Int("size_vram", m.size_vram);
  return f.Done(m);
}

base::Result<PsAnswer> PsAnswer::FromJSON(std::string_view text) {
  PsAnswer a;
  json::RecordReader f("PsAnswer", text, kPsErrors);
  f.List("models", a.models);
  return f.Done(std::move(a));
}

}  // namespace

// Needs both the code and the exact text, so lowerPriority must keep building its error from the
// same constant.
bool IsReniceNotPermitted(const base::Error& err) {
  return err.code() == base::ErrorCode::kPermissionDenied && err.message() == kReniceNotPermitted;
}

GPUState GetGPUState(base::ProcessRunner& runner, const base::Context& ctx) {
  GPUState nvidia = NvidiaState(runner, ctx);
  // Either reading is enough to settle on this vendor, since a card may report memory but no load.
  // The test relies on a fresh GPUState holding negative readings, as NvidiaState returns one when
  // the tool fails.
  if (nvidia.UtilPct >= 0 || nvidia.VRAMUsed >= 0) {
    nvidia.Vendor = "nvidia";
    return nvidia;
  }
  GPUState amd = AmdState(runner, ctx);
  // A fresh state drops any total that was read alone, so the result has no vendor and no partial
  // figures.
  if (amd.UtilPct < 0 && amd.VRAMUsed < 0) return GPUState{};
  amd.Vendor = "amd";
  return amd;
}

int64_t GetGPUTemp(base::ProcessRunner& runner, const base::Context& ctx) {
  if (auto out = Run(runner, ctx,
                     {"nvidia-smi", "--query-gpu=temperature.gpu", "--format=csv,noheader,nounits"})) {
    // Output that is not a whole number does not end the search; rocm-smi is still tried.
    if (auto t = base::ParseInt(FirstLine(*out))) return *t;
  }
  if (auto out = Run(runner, ctx, {"rocm-smi", "--showtemp"})) {
    if (auto t = RocmTemp(*out)) return *t;
  }
  return -1;
}

GPUClock GetGPUClockAndThrottle(base::ProcessRunner& runner, const base::Context& ctx) {
  GPUClock c;
  auto out = Run(runner, ctx,
                 {"nvidia-smi", "--query-gpu=clocks.current.graphics,pstate,gpu_bus_id",
                  "--format=csv,noheader,nounits"});
  if (!out) return c;
  std::string line = FirstLine(*out);
  auto fields = base::Split(line, ",");
  c.GraphicsMHz = IntOr(base::TrimSpace(fields[0]));
  if (fields.size() > 1) c.PState = base::TrimSpace(fields[1]);
  // Asked in a run of its own, so if this query fails, the clock and performance state already
  // read are kept.
  if (auto reasons = Run(runner, ctx,
                         {"nvidia-smi", "--query-gpu=clocks_event_reasons.active",
                          "--format=csv,noheader"})) {
    std::string reason = FirstLine(*reasons);
    if (!reason.empty() && reason != "Not Active") c.ThrottleReason = std::move(reason);
  }
  return c;
}

std::string GetGPUModel(base::ProcessRunner& runner, const base::Context& ctx) {
  if (auto out = Run(runner, ctx, {"nvidia-smi", "--query-gpu=name", "--format=csv,noheader"})) {
    // A successful run settles the answer, even if its first line is empty; rocm-smi is tried only
    // when nvidia-smi fails.
    return FirstLine(*out);
  }
  if (auto out = Run(runner, ctx, {"rocm-smi", "--showproductname"})) {
    for (std::string_view line : base::Split(*out, "\n")) {
      if (line.find("Card Series") == std::string_view::npos &&
          line.find("Card Model") == std::string_view::npos) {
        continue;
      }
      if (auto name = LastPart(line, 2)) return *name;
    }
  }
  return "";
}

base::Result<int64_t> GetOllamaVRAM(const base::Context& ctx, std::string_view url) {
  // The client takes whole seconds, so the limit is cut down to them here; the context below
  // carries the exact value.
  auto client = httpclient::ShortRequestWithTimeout(
      std::chrono::duration_cast<std::chrono::seconds>(kOllamaPsTimeout));
  auto resp = client->Do(ctx.WithTimeout(kOllamaPsTimeout),
                         {.method = "GET", .url = fmt::format("{}/api/ps", url)}, 16 << 20);
  if (!resp) return base::Fail(base::Error::Wrap("query /api/ps", resp.error()));
  if (resp->status != 200) return base::Fail(fmt::format("/api/ps returned status {}", resp->status));
  auto answer = PsAnswer::FromJSON(resp->body);
  if (!answer) return base::Fail(base::Error::Wrap("decode /api/ps", answer.error()));
  int64_t total = 0;
  for (const auto& m : answer->models) total += m.size_vram;
  // Divided once after summing, so fractions are not lost per model: two models of 1.5 MiB give 3,
  // not 2.
  return total / kMiB;
}

SwapSample GetSwapActivity(const std::filesystem::path& vmstat) {
  auto text = base::ReadFile(vmstat);
  if (!text) return {};
  std::optional<int64_t> in, out;
  for (std::string_view line : base::Split(*text, "\n")) {
    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    std::string_view key = line.substr(0, space);
    // The file holds one "name value" pair per line; other counters are skipped before their
    // numbers are parsed.
    if (key != "pswpin" && key != "pswpout") continue;
    auto pages = base::ParseInt(base::TrimSpace(line.substr(space + 1)));
    if (!pages || *pages < 0) continue;
    (key == "pswpin" ? in : out) = *pages;
  }
  // Both counters are required, so one missing or unreadable line gives an empty sample, not half
  // of one.
  if (!in || !out) return {};
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return {};
  // The counters are in pages. With 4096-byte pages, 10 pages become 40960 bytes.
  auto bytes = [&](int64_t pages) {
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page);
  };
  return {bytes(*in), bytes(*out), true};
}

base::Result<int> LocateOllamaProcess(base::ProcessRunner& runner, const base::Context& ctx) {
  auto out = base::RunOutput(runner, ctx, {"pgrep", "-x", "ollama"}, kToolTimeout);
  if (!out) return base::Fail(base::Error::Wrap("pgrep", out.error()));
  // pgrep prints one id per line when several processes match; only the first is used.
  std::string line = FirstLine(*out);
  auto pid = base::ParseInt(line);
  if (!pid) {
    return base::Fail(fmt::format("parse pid {}: strconv.Atoi: parsing {}: invalid syntax",
                                  base::Quote(line), base::Quote(line)),
                      base::ErrorCode::kInvalidArgument);
  }
  // Process ids start at 1: 0 and below would address this process or a
  // whole group.
  if (*pid <= 0 || *pid > INT32_MAX) {
    return base::Fail(fmt::format("parse pid {}: not a process id", base::Quote(line)),
                      base::ErrorCode::kInvalidArgument);
  }
  return static_cast<int>(*pid);
}

base::Status lowerPriority(int pid) {
  // Checked again because this function can be called on its own, and setpriority takes 0 to mean
  // the calling process.
  if (pid <= 0) {
    return base::Fail(fmt::format("renice process {}: invalid process id", pid),
                      base::ErrorCode::kInvalidArgument);
  }
  if (setpriority(PRIO_PROCESS, static_cast<id_t>(pid), kLowestPriority) == 0) return {};
  // Saved at once, since later library calls may overwrite errno.
  int err = errno;
  if (err == EPERM || err == EACCES) {
    return base::Fail(std::string(kReniceNotPermitted), base::ErrorCode::kPermissionDenied);
  }
  // ESRCH means the process ended between the lookup and this call, so it gets its own code.
  return base::Fail(fmt::format("renice process {}: {}", pid, std::strerror(err)),
                    err == ESRCH ? base::ErrorCode::kNotFound : base::ErrorCode::kUnknown);
}

NiceResult NiceOllama(base::ProcessRunner& runner, const base::Context& ctx) {
  auto pid = LocateOllamaProcess(runner, ctx);
  // Without a process there is nothing to renice, so the lookup error is dropped and a default
  // result is returned. Otherwise the result pairs the id with the outcome of the change, which
  // may itself be a failure.
  if (!pid) return {};
  return {*pid, lowerPriority(*pid)};
}

}  // namespace vornami::sysload
