/*
 * Compresses a captured request and reports how much smaller it became. The input is a given file,
 * or the newest capture in a folder. Its top-level values are measured, the optimize pipeline
 * changes the parsed body in place, and the values are measured again. The size table goes to the
 * error stream, while the JSON goes to standard output or a file, so the result can be piped
 * without the report mixed in.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "cmd/commands.h"
#include "cmd/internal/compress_report.h"
#include "optimize/pipeline.h"

namespace vornami::cmd {

namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// The printed "8K" in budgetReport is a separate literal and has to be changed together with this
// value.
constexpr int64_t kCompressBudgetTokens = 8000;

struct compressSections {
  int64_t system = 0, tools = 0, messages = 0, other = 0, total = 0;
};

// Sorts the sizes by top-level key; whatever is not one of the three named sections, such as
// "model", adds to `other`. Only values are counted, so the total is smaller than the file by the
// keys, braces and separators.
compressSections measureSections(const std::map<std::string, int64_t, std::less<>>& sizes) {
  compressSections s;
  for (const auto& [key, size] : sizes) {
    if (key == "system") {
      s.system = size;
    } else if (key == "tools") {
      s.tools = size;
    } else if (key == "messages") {
      s.messages = size;
    } else {
      s.other += size;
    }
    s.total += size;
  }
  return s;
}

std::string compressRow(std::string_view name, int64_t before, int64_t after) {
  const int64_t saved = before - after;
  // An empty section before compression reports 0% and avoids a division by zero. Integer division
  // drops the fraction: from 1000 to 333 bytes saves 667, shown as 66%. A section that grew shows
  // a negative saving: from 200 to 300 bytes gives -100B and -50%.
  const int64_t pct = before == 0 ? 0 : saved * 100 / before;
  return fmt::format("{:<20} {:>10} {:>10} {:>8} ({}%)\n", name, formatBytes(before), formatBytes(after),
                     formatBytes(saved), pct);
}

// Picks the most recently modified capture in `dir`, without descending into subfolders. Files
// named request_*_raw.json are preferred as a group: if there is one, it is chosen even when
// another .json file is newer.
base::Result<fs::path> findLatestRequestJSON(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return base::Fail(fmt::format("cannot read directory {}: open {}: {}", dir.string(), dir.string(), ec.message()));
  }
  struct Candidate {
    fs::path name;
    fs::file_time_type mtime;
  };
  std::vector<Candidate> raw, plain;
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    const std::string name = entry.path().filename().string();
    auto mtime = entry.last_write_time(e2);
    // An entry whose time cannot be read, for example because it was just deleted, is passed over
    // and does not fail the search.
    if (e2) continue;
    if (name.ends_with(".json")) plain.push_back({entry.path().filename(), mtime});
    // A raw capture also ends in .json and so lands in both lists. That does no harm, because
    // `plain` is used only when `raw` is empty.
    if (name.starts_with("request_") && name.ends_with("_raw.json")) raw.push_back({entry.path().filename(), mtime});
  }
  const auto& pick = raw.empty() ? plain : raw;
  if (pick.empty()) return base::Fail(fmt::format("no request JSON files found in {}", dir.string()));
  const Candidate* best = &pick[0];
  for (const auto& c : pick) {
    // The strict comparison keeps the first one listed when times are equal, and directory order
    // is unspecified.
    if (c.mtime > best->mtime) best = &c;
  }
  return dir / best->name;
}

// With no argument it searches "claude-code-context", relative to the current folder. A folder
// argument is searched the same way, and any other existing path is returned for the caller to
// open.
base::Result<fs::path> resolveInputPath(const Args& args) {
  if (args.empty()) return findLatestRequestJSON("claude-code-context");
  const fs::path p = args[0];
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) {
    return base::Fail(fmt::format("cannot access {}: stat {}: {}", args[0], args[0],
                                  ec ? ec.message() : "no such file or directory"));
  }
  if (fs::is_directory(st)) return findLatestRequestJSON(p);
  return p;
}

base::Status runCompress(Command& cmd, const Args& args) {
  const bool stats = cmd.GetBool("stats");
  const std::string output = cmd.GetString("output");
  const std::string model = cmd.GetString("model");
  auto path = resolveInputPath(args);
  if (!path) return base::Fail(path.error());

  std::ifstream in(*path, std::ios::binary);
  std::string text;
  if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Opening and reading are checked together: a file that never opened and one that broke off
  // midway both end here, before partial text could be parsed.
  if (!in.is_open() || in.bad()) {
    return base::Fail(fmt::format("failed to read {}: {}", path->string(), std::strerror(errno)));
  }

  // Before: every value's bytes as written in the file.
  std::map<std::string, int64_t, std::less<>> before_sizes;
  auto visited = json::VisitMembers(text, [&](std::string_view key, std::string_view value) {
    // If a key occurs twice, the later size replaces the earlier one, so the key is counted once.
    before_sizes[std::string(key)] = static_cast<int64_t>(value.size());
  });
  // The text is read twice on purpose: the visit above yields the original sizes, while this scan
  // builds the body that the pipeline edits.
  auto body = json::ScanObject(text);
  if (!visited || !body) {
    return base::Fail(base::Error::Wrap("failed to parse JSON", visited ? body.error() : visited.error()));
  }
  const compressSections before = measureSections(before_sizes);

  // Applied after the first measurement, so a model name of a different length shows up as a
  // change in the "Other" row. Quote escapes the name, which makes it valid JSON text.
  if (!model.empty()) (*body)["model"] = json::Raw::Trusted(json::Quote(model));

  // Starts from a copy of the defaults and changes only the mode, so the other optimizer settings
  // behave as they do by default.
  auto cfg = std::make_shared<optimize::OptimizeConfig>(optimize::DefaultOptimizeConfig());
  cfg->AggressiveMode = "always";
  (void)optimize::NewPipeline(cfg)->Run(*body);  // the trace is not reported here

  std::map<std::string, int64_t, std::less<>> after_sizes;
  for (const auto& [k, v] : *body) after_sizes[k] = static_cast<int64_t>(v.text().size());
  const compressSections after = measureSections(after_sizes);

  // Uses the error stream even with --stats, so standard output stays empty in that case.
  std::ostream& err = cmd.Err();
  err << fmt::format("\n{:<20} {:>10} {:>10} {:>10}\n", "Section", "Before", "After", "Saved");
  err << fmt::format("{:<20} {:>10} {:>10} {:>10}\n", std::string(20, '-'), std::string(10, '-'),
                     std::string(10, '-'), std::string(10, '-'));
  err << compressRow("System prompt", before.system, after.system);
  err << compressRow("Tools", before.tools, after.tools);
  err << compressRow("Messages", before.messages, after.messages);
  err << compressRow("Other", before.other, after.other);
  err << compressRow("TOTAL", before.total, after.total);
  err << budgetReport(before.total, after.total);
  err.flush();
  // Comes before both ways of writing the JSON, so with --stats an --output file is not created.
  if (stats) return {};

  json::Writer w;
  w.Object(*body);
  std::string pretty = json::Indent(w.str());
  if (!output.empty()) {
    // An existing file is replaced, not appended to.
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    if (out) out << pretty;
    if (!out) return base::Fail(fmt::format("failed to write {}: {}", output, std::strerror(errno)));
    out.close();
    // Sets the mode to exactly 0644, regardless of the umask and of the mode an existing file had.
    fs::permissions(output, fs::perms(0644), fs::perm_options::replace);
    err << fmt::format("\nWritten to {}\n", output);
    return {};
  }
  cmd.Out() << pretty << "\n" << std::flush;
  return {};
}

}  // namespace

// The unit changes at 1024 bytes: 1023 prints as "1023B", 1024 as "1.0KB" and 1536 as "1.5KB".
std::string formatBytes(int64_t n) {
  if (n == 0) return "0B";
  if (static_cast<double>(n) / 1024 < 1) return fmt::format("{}B", n);
  return fmt::format("{:.1f}KB", static_cast<double>(n) / 1024);
}

// Estimates one token per four bytes, rounded down. 40000 bytes count as 10000 tokens and give a
// warning of 2000 over; 32000 bytes are exactly 8000 tokens, which still fits, with 0 remaining.
std::string budgetReport(int64_t total_before, int64_t total_after) {
  const int64_t t_before = total_before / 4, t_after = total_after / 4;
  std::string s = fmt::format("\nEstimated tokens: {} -> {}\n", t_before, t_after);
  if (t_after > kCompressBudgetTokens) {
    s += fmt::format("WARNING: Exceeds {}K token budget by {} tokens\n", 8, t_after - kCompressBudgetTokens);
  } else {
    s += fmt::format("OK: Within {}K token budget ({} tokens remaining)\n", 8, kCompressBudgetTokens - t_after);
  }
  return s;
}

// AddDebugCommand must have run on the same root first, because the command is attached below its
// `debug` entry.
void AddDebugCompressCommand(Command& root) {
  Command& c = root.Child("debug")->AddCommand({
      .use = "compress [file-or-dir]",
      .short_help = "Apply aggressive context compression to a captured request",
      .long_help =
          "Reads a captured Claude Code request JSON and applies aggressive compression\n"
          "for small Ollama models (e.g. a 9B model with a 16K context).\n\n"
          "Compression phases:\n"
          "  1. Replace the Claude Code system prompt (~15KB) with a minimal one (~0.5KB)\n"
          "  2. Keep only the core tools: Bash, Read, Write, Edit, Glob, Grep\n"
          "  3. Strip <system-reminder> blocks from messages\n"
          "  4. Cap max_tokens and remove metadata, thinking and temperature\n\n"
          "Without --stats the compressed JSON is written to stdout, ready to pipe into\n"
          "curl or another HTTP tool. With --stats only the size report is printed.",
      .args = MaximumNArgs(1),
      .run = runCompress,
  });
  // runCompress looks these flags up by name, so a renamed flag has to be changed there too.
  c.Flags().Bool("stats", false, "Print size report only, no JSON output");
  c.Flags().String("output", "", "Write compressed JSON to file").Short('o');
  c.Flags().String("model", "", "Override model name");
}

}  // namespace vornami::cmd
