// CollapseImportBlock: the import run of a source text as one comment line.
#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "optimize/internal/reduce_util.h"
#include "optimize/reducers.h"

namespace vornami::optimize {

namespace {

using Lines = std::vector<std::string_view>;

constexpr size_t kMinLines = 5;
constexpr size_t kMinModules = 3;

std::string_view Trimmed(std::string_view line) { return base::TrimSpaceView(line); }

// The lines before `start`, the summary (indented like the run's first line,
// so an import run inside a function stays at its depth), and the lines from
// `end` on.
std::string Splice(const Lines& lines, size_t start, size_t end, std::string_view summary) {
  std::string out;
  out.reserve(lines.back().data() + lines.back().size() - lines.front().data());
  for (size_t i = 0; i < start; ++i) {
    out.append(lines[i]);
    out.push_back('\n');
  }
  std::string_view first = lines[start];
  out.append(first.substr(0, first.size() - reduce::TrimBlanksLeft(first).size()));
  out.append(summary);
  for (size_t i = end; i < lines.size(); ++i) {
    out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& items) { return fmt::format("{}", fmt::join(items, ", ")); }

// The modules, each once, in byte order.
std::vector<std::string> Distinct(std::vector<std::string> modules) {
  std::sort(modules.begin(), modules.end());
  modules.erase(std::unique(modules.begin(), modules.end()), modules.end());
  return modules;
}

struct ImportRun {
  size_t start = 0;  // first import line
  size_t end = 0;    // first line after the run
  std::vector<std::string> modules;  // in order, repeats kept
};

// The first run of lines that `module_of` accepts (it writes the module);
// lines that `skip` accepts neither start nor end a run. With
// `stop_line_ends_run`, the line that stops the run is its end, so skipped
// lines just before it go with the run.
template <class ModuleOf, class Skip>
std::optional<ImportRun> FindImportRun(const Lines& lines, ModuleOf module_of, Skip skip, bool stop_line_ends_run) {
  ImportRun run;
  bool found = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = Trimmed(lines[i]);
    if (skip(t)) continue;
    std::string module;
    if (module_of(t, &module)) {
      run.modules.push_back(std::move(module));
      if (!found) run.start = i;
      found = true;
      run.end = i + 1;
    } else if (found) {
      if (stop_line_ends_run) run.end = i;
      break;
    }
  }
  if (!found) return std::nullopt;
  return run;
}

bool Never(std::string_view) { return false; }

std::string collapseJSImports(std::string_view text) {
  static const RE2 import_re(R"re(^import\s+.+from\s+['"]([^'"]+)['"];?\s*$)re");
  static const RE2 require_re(R"re(^(?:const|let|var)\s+.+=\s*require\(['"]([^'"]+)['"]\);?\s*$)re");
  Lines lines = base::Split(text, "\n");
  if (lines.size() < kMinLines) return std::string(text);
  auto module_of = [](std::string_view t, std::string* m) {
    return RE2::PartialMatch(t, import_re, m) || RE2::PartialMatch(t, require_re, m);
  };
  auto run = FindImportRun(lines, module_of, Never, true);
  if (!run) return std::string(text);
  std::vector<std::string> modules = Distinct(std::move(run->modules));
  if (modules.size() < kMinModules) return std::string(text);
  return Splice(lines, run->start, run->end, "// imports: " + Joined(modules));
}

std::string collapsePythonImports(std::string_view text) {
  static const RE2 import_re(R"(^(?:import|from)\s+(\S+))");
  Lines lines = base::Split(text, "\n");
  if (lines.size() < kMinLines) return std::string(text);
  auto module_of = [](std::string_view t, std::string* m) { return RE2::PartialMatch(t, import_re, m); };
  auto comment = [](std::string_view t) { return t.starts_with('#'); };
  auto run = FindImportRun(lines, module_of, comment, true);
  if (!run) return std::string(text);
  std::vector<std::string> modules = Distinct(std::move(run->modules));
  if (modules.size() < kMinModules) return std::string(text);
  return Splice(lines, run->start, run->end, "# imports: " + Joined(modules));
}

std::string collapseCSSImports(std::string_view text) {
  static const RE2 import_re(R"re(^@import\s+(?:url\(['"]?|['"])([^'")]+))re");
  Lines lines = base::Split(text, "\n");
  if (lines.size() < kMinLines) return std::string(text);
  auto module_of = [](std::string_view t, std::string* m) { return RE2::PartialMatch(t, import_re, m); };
  auto blank = [](std::string_view t) { return t.empty(); };
  auto run = FindImportRun(lines, module_of, blank, false);
  if (!run || run->modules.size() < kMinModules) return std::string(text);
  return Splice(lines, run->start, run->end, "/* imports: " + Joined(run->modules) + " */");
}

std::string collapseGoImports(std::string_view text) {
  static const RE2 block_start(R"(^import\s*\(\s*$)");
  static const RE2 block_line(R"re(^\s*(?:\w+\s+)?"([^"]+)"\s*$)re");
  static const RE2 single(R"re(^import\s+"([^"]+)"\s*$)re");
  Lines lines = base::Split(text, "\n");
  if (lines.size() < kMinLines) return std::string(text);
  std::vector<std::string> modules;
  std::optional<size_t> start, end;
  bool in_block = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = Trimmed(lines[i]);
    std::string module;
    if (RE2::PartialMatch(t, block_start)) {
      in_block = true;
      start = i;
    } else if (in_block) {
      if (t == ")") {
        end = i + 1;
        in_block = false;
        break;
      }
      if (RE2::PartialMatch(t, block_line, &module)) modules.push_back(std::move(module));
    } else if (RE2::PartialMatch(t, single, &module)) {
      modules.push_back(std::move(module));
      if (!start) start = i;
      end = i + 1;
    }
  }
  if (in_block || modules.size() < kMinModules || !start || !end || *end <= *start) {
    return std::string(text);
  }
  for (std::string& m : modules) {
    size_t slash = m.rfind('/');
    if (slash != std::string::npos) m.erase(0, slash + 1);
  }
  std::string out = Splice(lines, *start, *end, "// imports: " + Joined(modules));
  if (out.size() < text.size()) return out;
  return std::string(text);
}

}  // namespace

std::string CollapseImportBlock(std::string_view text, FileType type) {
  if (type == "go") return collapseGoImports(text);
  if (type == "python") return collapsePythonImports(text);
  if (type == "javascript" || type == "typescript") return collapseJSImports(text);
  if (type == "css") return collapseCSSImports(text);
  return std::string(text);
}

}  // namespace vornami::optimize
