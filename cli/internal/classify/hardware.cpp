/*
 * Collects the facts of the machine and draws conclusions from them. DetectHardware fills one
 * HardwareInfo step by step from the kernel, the file system and the GPU vendors' command-line
 * tools; a step that fails leaves its fields at zero or empty. The prescreen, the fingerprint and
 * the lane then work on that record alone and touch no system state, so they also accept a record
 * read back from JSON. Zero therefore means unknown throughout, and the prescreen has to tell it
 * apart from a small amount.
 */
#include "classify/hardware.h"

#include <sched.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>

#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/json_record.h"
#include "base/platform.h"
#include "base/text.h"
#include "classify/internal/helpers.h"

namespace vornami::classify {

namespace json = base::json;

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// A number the tools print; NaN and infinities count as unreadable.
std::optional<double> ParseFinite(std::string_view s) {
  auto v = base::ParseFloat(s);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// The text before the first line feed.
std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find('\n')); }

// Reads "name, MiB" from the first line, so with several GPUs the first one listed counts. The
// name is stored before the memory is parsed and survives an unreadable figure such as "[N/A]";
// 24564 MiB becomes 23.98828125 GiB.
void DetectNvidia(HardwareInfo& hw, std::string_view out) {
  std::string trimmed = base::TrimSpace(out);
  std::string_view line = FirstLine(trimmed);
  auto sep = line.find(", ");
  // Splits at the first comma and space; what follows is taken whole, so a third field makes the
  // memory unreadable.
  if (sep == std::string_view::npos) return;
  hw.GPUName = base::TrimSpace(line.substr(0, sep));
  if (auto mib = ParseFinite(base::TrimSpace(line.substr(sep + 2)))) {
    hw.VRAMGB = *mib / 1024;
  }
}

void DetectRocm(HardwareInfo& hw, std::string_view out) {
  std::string trimmed = base::TrimSpace(out);
  auto lines = base::Split(trimmed, "\n");
  // Row 0 is the CSV header. The first later row with at least two fields is taken as the card,
  // and the rest are ignored.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = base::Split(lines[i], ",");
    if (fields.size() < 2) continue;
    hw.GPUName = "AMD GPU";
    // Only a number of bytes counts; a card label in the first field
    // leaves the memory unknown.
    if (auto bytes = ParseFinite(base::TrimSpace(fields[0]))) hw.VRAMGB = *bytes / kGiB;
    return;
  }
}

}  // namespace

// Writes keys in a fixed order. The OmitEmpty keys vanish when empty or zero, while the plain
// fields are written even at 0, so a reader can count on finding them.
void HardwareInfo::ToJSON(json::Writer& w) const {
  w.BeginObject();
  json::OmitEmpty(w, "gpu_name", GPUName);
  w.Field("vram_gb", VRAMGB);
  w.Field("system_ram_gb", SystemRAMGB);
  w.Field("cpu_cores", static_cast<long long>(CPUCores));
  w.Field("architecture", Architecture);
  w.Field("is_apple_silicon", IsAppleSilicon);
  json::OmitEmpty(w, "unified_mem_gb", UnifiedMemGB);
  w.Field("disk_free_gb", DiskFreeGB);
  json::OmitEmpty(w, "os", OS);
  json::OmitEmpty(w, "os_version", OSVersion);
  w.EndObject();
}

// Reads the keys ToJSON writes, into a record that starts with the defaults; a key left out by
// OmitEmpty therefore comes back as its default. Done hands over either the record or the decoding
// error, such as text where a number belongs.
base::Result<HardwareInfo> HardwareInfo::FromJSON(std::string_view text) {
  HardwareInfo hw;
  json::RecordReader f("HardwareInfo", text, internal::kDecodeErrors);
  f.Str("gpu_name", hw.GPUName);
  f.Real("vram_gb", hw.VRAMGB);
  f.Real("system_ram_gb", hw.SystemRAMGB);
  f.Int("cpu_cores", hw.CPUCores);
  f.Str("architecture", hw.Architecture);
  f.Bool("is_apple_silicon", hw.IsAppleSilicon);
  f.Real("unified_mem_gb", hw.UnifiedMemGB);
  f.Real("disk_free_gb", hw.DiskFreeGB);
  f.Str("os", hw.OS);
  f.Str("os_version", hw.OSVersion);
  return f.Done(std::move(hw));
}

// The client-only keys appear only for a client-only verdict; both benchmark flags and the reason
// are written every time.
void PrescreenResult::ToJSON(json::Writer& w) const {
  w.BeginObject();
  w.Field("benchmark_2b", Benchmark2B);
  w.Field("benchmark_9b", Benchmark9B);
  json::OmitEmpty(w, "client_only", ClientOnly);
  json::OmitEmpty(w, "client_only_reason", ClientOnlyReason);
  w.Field("reason", Reason);
  w.EndObject();
}

base::Result<PrescreenResult> PrescreenResult::FromJSON(std::string_view text) {
  PrescreenResult p;
  json::RecordReader f("PrescreenResult", text, internal::kDecodeErrors);
  f.Bool("benchmark_2b", p.Benchmark2B);
  f.Bool("benchmark_9b", p.Benchmark9B);
  f.Bool("client_only", p.ClientOnly);
  f.Str("client_only_reason", p.ClientOnlyReason);
  f.Str("reason", p.Reason);
  return f.Done(std::move(p));
}

// The affinity mask respects limits such as taskset or a container's CPU set, which the count of
// online processors ignores.
int64_t UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // Reached when the mask can't be read, for instance because the kernel's mask is larger than
  // cpu_set_t.
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? n : 1;
}

void detectMemory(HardwareInfo& hw) {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return;
  // The kernel reports totalram in units of mem_unit bytes, so both are needed. Multiplying as
  // doubles avoids integer overflow.
  hw.SystemRAMGB = static_cast<double>(info.totalram) * static_cast<double>(info.mem_unit) / kGiB;
}

void detectDiskFree(HardwareInfo& hw, const std::string& folder) {
  struct statvfs st {};
  if (folder.empty() || statvfs(folder.c_str(), &st) != 0) return;
  // f_bavail is counted in f_frsize units, not in f_bsize, and leaves out the blocks reserved for
  // root.
  hw.DiskFreeGB = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / kGiB;
}

void detectGPU(HardwareInfo& hw, base::ProcessRunner& runner, const base::Context& ctx) {
  auto nvidia = base::RunOutput(runner, ctx,
                                {"nvidia-smi", "--query-gpu=name,memory.total",
                                 "--format=csv,noheader,nounits"},
                                kToolTimeout);
  // Any successful run of nvidia-smi ends the search, even if its output could not be used.
  // rocm-smi is asked only when the first tool is missing, fails or times out.
  if (nvidia) return DetectNvidia(hw, *nvidia);
  auto rocm = base::RunOutput(runner, ctx, {"rocm-smi", "--showmeminfo", "vram", "--csv"},
                              kToolTimeout);
  if (rocm) DetectRocm(hw, *rocm);
}

base::Result<HardwareInfo> DetectHardware(base::ProcessRunner& runner, const base::Context& ctx) {
  HardwareInfo hw;
  hw.CPUCores = UsableCPUs();
  hw.Architecture = base::BuildArchitecture();
  hw.OS = base::BuildOS();
  hw.IsAppleSilicon = false;
  detectMemory(hw);
  const char* home = std::getenv("HOME");
  // An unset or empty HOME falls back to the root file system, since detectDiskFree does nothing
  // for an empty folder.
  detectDiskFree(hw, home && *home ? home : "/");
  detectGPU(hw, runner, ctx);
  return hw;
}

// One bad part spoils the whole version: "13..1", "13.-1" and "14.x" give nullopt, not a shortened
// list. Outer spaces, leading zeros and a plus sign are accepted.
std::optional<std::vector<int64_t>> parseVersion(std::string_view text) {
  std::string trimmed = base::TrimSpace(text);
  std::vector<int64_t> out;
  for (std::string_view part : base::Split(trimmed, ".")) {
    auto n = base::ParseInt(part);
    if (!n || *n < 0) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

bool versionBelow(std::string_view a, std::string_view b) {
  auto va = parseVersion(a);
  auto vb = parseVersion(b);
  if (!va || !vb) return false;
  size_t n = std::max(va->size(), vb->size());
  for (size_t i = 0; i < n; ++i) {
    // Missing parts count as 0, so "14" equals "14.0". Parts compare as numbers, which puts 14.1
    // below 14.10.
    int64_t x = i < va->size() ? (*va)[i] : 0;
    int64_t y = i < vb->size() ? (*vb)[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

PrescreenResult Prescreen(const HardwareInfo& hw) {
  return PrescreenWithRequirements(hw, kMinMacOSVersion);
}

PrescreenResult PrescreenWithRequirements(const HardwareInfo& hw, std::string_view min_macos) {
  PrescreenResult r;
  // Comes before the memory rules, so an old system is client-only however much memory it has. An
  // empty version or minimum skips the check, and so does one that won't parse.
  if (hw.OS == "darwin" && !hw.OSVersion.empty() && !min_macos.empty() &&
      versionBelow(hw.OSVersion, min_macos)) {
    r.ClientOnly = true;
    r.ClientOnlyReason = "os-too-old";
    r.Reason = fmt::format("macOS {} is below macOS {}, the minimum a supported Ollama requires",
                           hw.OSVersion, min_macos);
    return r;
  }
  if (hw.IsAppleSilicon) {
    double m = hw.UnifiedMemGB;
    // Unknown unified memory is 0 and lands here as client-only; the benefit of the doubt below is
    // not given to Apple silicon.
    if (m < 4) {
      r.ClientOnly = true;
      r.ClientOnlyReason = "ram";
      r.Reason = fmt::format("{:.0f} GB unified memory is below the 4 GB minimum for any model", m);
    } else if (m < 12) {
      r.Benchmark2B = true;
      r.Reason = fmt::format("{:.0f} GB unified memory supports the 2B model; 9B requires 12 GB+", m);
    } else {
      r.Benchmark2B = r.Benchmark9B = true;
      r.Reason = fmt::format("{:.0f} GB unified memory supports both models", m);
    }
    return r;
  }
  // A GPU's memory alone decides, however much system memory there is.
  double m = hw.VRAMGB;
  std::string_view label = "VRAM";
  // System RAM stands in only when VRAM is 0, that is, unknown. A 6 GB card beside 64 GB of RAM is
  // still judged on 6.
  if (m == 0) {
    m = hw.SystemRAMGB;
    label = "system RAM";
  }
  // With neither figure known, both benchmarks are allowed, because a failed detection says
  // nothing about the machine.
  if (m == 0) {
    r.Benchmark2B = r.Benchmark9B = true;
    r.Reason = "could not detect VRAM or system RAM — assuming the machine can be benchmarked";
  } else if (m < 2) {
    r.ClientOnly = true;
    r.ClientOnlyReason = "ram";
    r.Reason = fmt::format("{:.1f} GB {} is below the 2 GB minimum for any model", m, label);
  } else if (m < 8) {
    r.Benchmark2B = true;
    r.Reason = fmt::format("{:.1f} GB {} supports the 2B model; 9B requires 8 GB+", m, label);
  } else {
    r.Benchmark2B = r.Benchmark9B = true;
    r.Reason = fmt::format("{:.1f} GB {} supports both models", m, label);
  }
  return r;
}

// Hashes a text of the hardware facts and keeps 8 bytes, printed as 16 hex digits. Disk space, OS
// and OS version are left out, so they can change without changing the identity. Altering the
// text's wording or order changes the fingerprint of every machine.
std::string HardwareFingerprint(const HardwareInfo* hw) {
  if (hw == nullptr) return "unknown";
  // Whole GB absorb small shifts between readings: 23.6 and 24.4 both become 24. The conversion
  // saturates on huge values.
  auto rounded = [](double v) { return internal::TruncInt64(std::round(v)); };
  std::string text = fmt::format("arch={}|apple={}|gpu={}|vram={}|ram={}|unified={}|cores={}",
                                 hw->Architecture, hw->IsAppleSilicon,
                                 base::TrimSpace(hw->GPUName), rounded(hw->VRAMGB),
                                 rounded(hw->SystemRAMGB), rounded(hw->UnifiedMemGB),
                                 hw->CPUCores);
  return base::Sha256Hex(text, 8);
}

// Looks for the marks anywhere in the lower-cased name, with and without the space after "rtx",
// since both spellings occur.
bool isBlackwellGPU(std::string_view name) {
  if (name.empty()) return false;
  std::string lower = base::ToLower(name);
  for (std::string_view mark : {"blackwell", "b100", "b200", "gb200", "gb300", "rtx 5070",
                                "rtx 5080", "rtx 5090", "rtx5070", "rtx5080", "rtx5090"}) {
    if (lower.find(mark) != std::string::npos) return true;
  }
  return false;
}

std::string LaneFor(const HardwareInfo* hw) {
  if (hw == nullptr) return "default";
  // Apple silicon is decided before the GPU name is looked at, so it wins over any name.
  if (hw->IsAppleSilicon) return "apple";
  if (isBlackwellGPU(hw->GPUName)) return "blackwell";
  return "default";
}

}  // namespace vornami::classify
