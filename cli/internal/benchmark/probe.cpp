// Machine facts of a run: GPU name and memory, RAM, CPU name, the memory
// budget of the ramp, VRAM readings and GPU statistics. Every probe is best
// effort: a tool that is missing, fails or hangs leaves its fields at zero.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "benchmark/engine.h"
#include "ollama/model_info.h"

namespace vornami::benchmark {
namespace {

// The first line of a tool's output, trimmed.
std::string firstLine(const std::string& out) {
  // Trimming first drops blank lines ahead of the text, so the line found is the first with
  // content. Tools print one line per GPU, so callers that use this see the first GPU only.
  std::string_view t = base::TrimSpaceView(out);
  size_t nl = t.find('\n');
  // Without a newline `nl` is npos and substr takes the whole text. The second trim removes blanks
  // left before the newline.
  return base::TrimSpace(t.substr(0, nl));
}

// Splits at "," into at most `n` parts (the last keeps the rest).
std::vector<std::string> splitN(const std::string& s, size_t n) {
  // The result holds at least one part, even for an empty string, so callers may read parts[0]
  // unchecked but must test the size before parts[1]. With n = 2, "RTX 4090 , 24564" gives "RTX
  // 4090 " and " 24564"; the blanks are left for the caller to trim.
  std::vector<std::string> out;
  size_t start = 0;
  while (out.size() + 1 < n) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) break;
    out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// Text that is no number, such as "[N/A]", reads as 0, the same value as a missing tool.
int64_t intOrZero(std::string_view s) {
  return base::ParseInt(base::TrimSpace(s)).value_or(0);
}

// "<n> GB" as the display report writes it.
std::optional<int64_t> parseGB(std::string_view s) {
  // "32 GB" stops at i = 2 and yields 32. The rest must be exactly " GB", so "1536 MB" or a
  // leading blank gives nullopt.
  size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || s.substr(i) != " GB") return std::nullopt;
  return base::ParseInt(s.substr(0, i));
}

}  // namespace

base::ProcessRunner& Engine::runner() { return Runner != nullptr ? *Runner : base::DefaultRunner(); }

HardwareInfo Engine::probeHardware() {
  HardwareInfo hw;
  // All tools go through this one call, so each gets the Waits.Tool limit and the engine's
  // context.
  auto run = [&](std::vector<std::string> argv) {
    return base::RunOutput(runner(), Ctx, std::move(argv), Waits.Tool);
  };

  if (auto out = run({"nvidia-smi", "--query-gpu=name,memory.total", "--format=csv,noheader,nounits"})) {
    auto parts = splitN(firstLine(*out), 2);
    hw.GPUName = base::TrimSpace(parts[0]);
    if (parts.size() > 1) hw.TotalVRAM_MB = intOrZero(parts[1]);
  }
  // The next vendor's tool is tried while the name is empty, not while the memory is zero. A named
  // NVIDIA card with unreadable memory keeps its name and gets its budget from RAM below.
  if (hw.GPUName.empty()) {
    if (auto out = run({"rocm-smi", "--showmeminfo", "vram", "--csv"})) {
      const std::string trimmed = base::TrimSpace(*out);
      auto lines = base::Split(trimmed, "\n");
      for (size_t i = 1; i < lines.size(); ++i) {
        auto fields = splitN(std::string(lines[i]), 3);
        if (fields.size() < 2) continue;
        auto total = base::ParseFloat(base::TrimSpace(fields[1]));
        if (total && *total > 0) {
          hw.GPUName = "AMD GPU";
          // The total is in bytes: 17163091968 / 1048576 = 16368 MB.
          hw.TotalVRAM_MB = static_cast<int64_t>(*total / 1048576);
          break;
        }
      }
    }
  }
  if (hw.GPUName.empty()) {
    if (auto out = run({"system_profiler", "SPDisplaysDataType", "-json"})) {
      auto doc = nlohmann::json::parse(*out, nullptr, /*allow_exceptions=*/false);
      if (doc.is_array() && !doc.empty() && doc[0].is_object()) {
        auto items = doc[0].find("_items");
        if (items != doc[0].end() && items->is_array() && !items->empty() &&
            (*items)[0].is_object()) {
          const auto& first = (*items)[0];
          if (auto m = first.find("sppci_model"); m != first.end() && m->is_string()) {
            hw.GPUName = m->get<std::string>();
          }
          if (auto v = first.find("spdisplays_vram"); v != first.end() && v->is_string()) {
            if (auto gb = parseGB(v->get<std::string>())) hw.TotalVRAM_MB = *gb * 1024;
          }
        }
      }
    }
  }

  // sysctl reports bytes, while the meminfo file reports kB, hence the two divisors.
  if (auto out = run({"sysctl", "-n", "hw.memsize"})) {
    hw.SystemRAMMB = intOrZero(*out) / 1048576;
  } else {
    std::ifstream in(MeminfoPath);
    for (std::string line; std::getline(in, line);) {
      if (!line.starts_with("MemTotal:")) continue;
      // 9 is the length of "MemTotal:".
      auto fields = base::Fields(std::string_view(line).substr(9));
      if (fields.size() >= 2 && fields[1] == "kB") {
        if (auto kb = base::ParseInt(fields[0])) hw.SystemRAMMB = *kb / 1024;
      }
      break;
    }
  }

  if (auto out = run({"sysctl", "-n", "machdep.cpu.brand_string"})) {
    hw.CPUName = base::TrimSpace(*out);
  } else if (auto cpu = run({"lscpu"})) {
    for (std::string_view line : base::Split(*cpu, "\n")) {
      if (line.starts_with("Model name:")) {
        hw.CPUName = base::TrimSpace(line.substr(11));
        break;
      }
    }
  }

  if (hw.TotalVRAM_MB > 0) {
    hw.MemBudgetMB = hw.TotalVRAM_MB;
  } else if (hw.SystemRAMMB > 0) {
    // Multiplying before dividing loses less to integer rounding: 32768 * 2 / 3 = 21845. With
    // neither VRAM nor RAM known the budget stays 0.
    hw.MemBudgetMB = hw.SystemRAMMB * 2 / 3;
  }
  return hw;
}

// Only values Ollama really reports overwrite `hw`, so earlier ones survive a failed query. A
// model with no VRAM in use leaves GPUVRAM_MB and gpuFraction as they were.
void Engine::refreshModelMetadata(HardwareInfo& hw) {
  if (auto info = ollama::ProbeModel(Ctx, OllamaURL, Model, Waits.OllamaQuery)) {
    if (!info->Family.empty()) hw.ModelFamily = info->Family;
    if (!info->ParamSize.empty()) hw.ParamSize = info->ParamSize;
    if (!info->Quantization.empty()) hw.Quantization = info->Quantization;
    if (info->BlockCount > 0) blockCount = info->BlockCount;
  }
  auto [vram, offload] = getOllamaVRAM();
  if (vram < 1) return;
  hw.GPUVRAM_MB = vram;
  // The share of the model held in VRAM: 6144 MB with 2048 MB offloaded gives 0.75.
  if (vram + offload > 0) gpuFraction = static_cast<double>(vram) / static_cast<double>(vram + offload);
}

std::pair<int64_t, int64_t> Engine::getOllamaVRAM() {
  auto running = ollama::ProbeRunning(Ctx, OllamaURL, Model, Waits.OllamaQuery);
  // A failed query and a model that is not loaded both end as {0, 0}.
  if (!running || !running->has_value()) return {0, 0};
  const auto& m = **running;
  // The offload is the part of the model outside VRAM, held at 0 or above should VRAM exceed the
  // total size.
  return {m.VRAM / 1048576, std::max<int64_t>(m.TotalSize - m.VRAM, 0) / 1048576};
}

std::pair<int64_t, int64_t> Engine::getGPUVRAM() {
  auto out = base::RunOutput(
      runner(), Ctx,
      {"nvidia-smi", "--query-gpu=memory.used,memory.total", "--format=csv,noheader,nounits"},
      Waits.Tool);
  if (!out) return {0, 0};
  auto parts = splitN(firstLine(*out), 2);
  return {intOrZero(parts[0]), parts.size() > 1 ? intOrZero(parts[1]) : 0};
}

Engine::GPUStats Engine::getGPUStats() {
  auto out = base::RunOutput(runner(), Ctx,
                             {"nvidia-smi", "--query-gpu=temperature.gpu,clocks.sm,power.draw",
                              "--format=csv,noheader,nounits"},
                             Waits.Tool);
  if (!out) return {};
  // The limit is well above the three fields asked for, so the last of them does not swallow any
  // further text.
  auto parts = splitN(firstLine(*out), 100);
  if (parts.size() < 3) return {};
  auto power = base::ParseFloat(base::TrimSpace(parts[2]));
  // Each field falls back to 0 on its own, so an unreadable temperature does not lose the clock.
  // Casting NaN or infinity to an integer is undefined, hence the isfinite test; 312.45 becomes
  // 312.
  return {.TempC = intOrZero(parts[0]),
          .ClockMHz = intOrZero(parts[1]),
          .PowerW = power && std::isfinite(*power) ? static_cast<int64_t>(*power) : 0};
}

// Used memory prefers Ollama's figure for the model over nvidia-smi's for the whole card. The
// total prefers nvidia-smi and falls back to memBudgetMB, so the two may come from different
// sources.
gpuVRAMInfo Engine::readVRAM() {
  auto [ollama_mb, offload_mb] = getOllamaVRAM();
  auto [used, total] = getGPUVRAM();
  return {.UsedMB = ollama_mb != 0 ? ollama_mb : used,
          .TotalMB = total != 0 ? total : memBudgetMB,
          .OffloadMB = offload_mb};
}

}  // namespace vornami::benchmark
