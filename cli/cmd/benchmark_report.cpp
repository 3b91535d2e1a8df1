/*
 * Turns benchmark results into the text shown on the terminal, one report for a model run and one
 * for the conversation test. Small helpers choose the words for speed and context size and format
 * memory, and the reports combine them with the measured numbers. Values that weren't measured
 * arrive as zero or empty, and most of the reports' branches exist to leave those out or use a
 * fallback.
 */
#include "cmd/internal/benchmark_report.h"

#include <ostream>

#include <fmt/format.h>

namespace vornami::cmd {

// The limits are inclusive and tested from the top down, so their order matters: 40 is "good",
// 39.9 is "moderate", and anything below 10, zero included, is "very slow".
std::string_view speedRating(double tps) {
  if (tps >= 80) return "excellent, very fast responses";
  if (tps >= 40) return "good, smooth conversational speed";
  if (tps >= 20) return "moderate, usable for most tasks";
  if (tps >= 10) return "slow, expect noticeable delays";
  return "very slow, may struggle with complex tasks";
}

// Each limit belongs to the larger word: 32768 is "medium" and 32767 is "small". An unmeasured
// length of 0 gives "minimal".
std::string_view contextSizeWord(int64_t max_context) {
  if (max_context >= 65536) return "large";
  if (max_context >= 32768) return "medium";
  if (max_context >= 16384) return "small";
  return "minimal";
}

// Uses 1024 MB to the GB with one decimal: 1023 stays "1023 MB", 1024 becomes "1.0 GB" and 1536
// becomes "1.5 GB".
std::string formatMB(int64_t mb) {
  if (mb < 1024) return fmt::format("{} MB", mb);
  return fmt::format("{:.1f} GB", static_cast<double>(mb) / 1024);
}

void printResultReport(std::ostream& out, const benchmark::Result& result, std::string_view path) {
  const benchmark::Summary& s = result.Summary;
  out << "\n=== Benchmark Results ===\n";
  out << fmt::format("  Model:               {}\n", result.Model);
  // The speed at the inflection point is preferred, and the peak is used when none was recorded.
  // The context note below belongs to the inflection speed, so it is skipped for a peak.
  const bool sustained = s.inflection_gen_tps > 0;
  const double speed = sustained ? s.inflection_gen_tps : s.peak_generation_tps;
  out << fmt::format("  Output speed:        {:.1f} tok/s", speed);
  if (sustained && s.inflection_context_length >= 8192) {
    // Whole-number division gives the size in k, so 32768 prints as "32k".
    out << fmt::format(" (sustained to {}k context)", s.inflection_context_length / 1024);
  }
  out << fmt::format(" — {}\n", speedRating(speed));
  if (s.long_ctx_gen_tps > 0 && s.long_ctx_length > 0) {
    out << fmt::format("  At {}k context:      {:.1f} tok/s — {}\n", s.long_ctx_length / 1024, s.long_ctx_gen_tps,
                       speedRating(s.long_ctx_gen_tps));
  }
  out << fmt::format("  Max context window:  {}", contextSizeWord(s.max_context_length));
  // The word is printed in any case, but the count is dropped when it is 0.
  if (s.max_context_length > 0) out << fmt::format(" ({} tokens)", s.max_context_length);
  out << "\n";
  const benchmark::HardwareInfo& hw = result.Hardware;
  if (!hw.GPUName.empty()) out << fmt::format("  GPU:                 {}\n", hw.GPUName);
  // Requiring a total of at least 1 also protects the division below. With 6144 of 8192 MB in use
  // the line reads "6.0 GB used / 8.0 GB total (75%)".
  if (s.gpu_vram_used_mb >= 1 && s.gpu_vram_total_mb >= 1) {
    out << fmt::format("  GPU VRAM:            {} used / {} total ({:.0f}%)\n", formatMB(s.gpu_vram_used_mb),
                       formatMB(s.gpu_vram_total_mb),
                       static_cast<double>(s.gpu_vram_used_mb) / static_cast<double>(s.gpu_vram_total_mb) * 100);
  } else if (hw.TotalVRAM_MB > 0) {
    // Without a usage reading, the total from the hardware data is shown alone.
    out << fmt::format("  GPU VRAM:            {} total\n", formatMB(hw.TotalVRAM_MB));
  }
  out << fmt::format("  System RAM:          {}\n", formatMB(hw.SystemRAMMB));
  if (!s.warnings.empty()) {
    out << "\n";
    for (const auto& w : s.warnings) out << fmt::format("  Warning: {}\n", w);
  }
  out << fmt::format("\nResults saved to {}\n", path);
}

void printConversationReport(std::ostream& out, const benchmark::ConversationResult& result) {
  const benchmark::ConversationSummary& s = result.Summary;
  out << "\n=== Conversation Degradation Results ===\n"
      << fmt::format("  Model: {}\n", result.Model) << fmt::format("  Turns: {}\n", s.TotalTurns) << "\n"
      << "  Turn  Output t/s  Context Tokens  VRAM Used\n"
      << "  ----  ----------  --------------  ---------\n";
  for (const auto& t : result.Turns) {
    // A failed turn keeps its number but shows the error in place of the measurements, and the
    // table goes on with the next turn.
    if (!t.Error.empty()) {
      out << fmt::format("  {:4d}  ERROR: {}\n", t.Turn, t.Error);
      continue;
    }
    const std::string vram = t.GPUVRAMUsedMB > 0 ? formatMB(t.GPUVRAMUsedMB) : "—";
    // The widths 4, 10, 14 and 9 match the header's columns and must change with it. The memory
    // text needs an explicit right alignment because strings are aligned left by default.
    out << fmt::format("  {:4d}  {:10.1f}  {:14d}  {:>9}\n", t.Turn, t.GenerationTPS, t.ContextTokens, vram);
  }
  out << "\n  Summary:\n"
      << fmt::format("    Initial generation TPS:  {:.1f}\n", s.InitialGenTPS)
      << fmt::format("    Final generation TPS:    {:.1f}\n", s.FinalGenTPS)
      << fmt::format("    Degradation:             {:.0f}%\n", s.DegradationPct);
  // Turns count from 1 here, so a smaller value means that speed didn't fall to half during the
  // run.
  if (s.HalfSpeedTurn >= 1) {
    out << fmt::format("    50% speed drop at turn:  {}\n", s.HalfSpeedTurn);
  } else {
    out << "    50% speed drop:          never reached\n";
  }
  if (s.StoppedEarly) out << fmt::format("    Stopped early:           {}\n", s.StopReason);
}

}  // namespace vornami::cmd
