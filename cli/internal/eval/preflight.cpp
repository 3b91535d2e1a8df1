// Before a network evaluation replays anything: the model must be present,
// the context size settled and the roles chosen.
#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <istream>
#include <ostream>

#include <fmt/format.h>

#include "base/text.h"
#include "eval/internal/network_run.h"
#include "logx/logx.h"
#include "ollama/model_info.h"

namespace vornami::eval {

namespace {

// Settles what a run needs before its suites: a pulled model, a context size and a list of roles.
// Each question has an answer that needs no typing, and the yes flag or a role flag skips it.
// Context sizes travel as a number with a text saying where it came from, and 0 means that the
// model profile's own window applies. A missing model or a bad role ends the run with an error,
// while a failed benchmark or an unknown model size falls back to a default. Benchmark results
// pass through storage: the runner saves them and the loaders here read them back.
std::string readAnswerLine(std::istream& in) {
  std::string line;
  if (!std::getline(in, line)) return "";
  return std::string(base::TrimSpaceView(line));
}

// Accepts the text only if all of it is a number, so "8.2x" gives nothing. The plus sign is
// removed first because from_chars does not accept one.
std::optional<double> parseRealNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  if (text.front() == '+') text.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::string lowerText(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// An empty line or the end of input takes the default. Any other answer than y or yes counts as
// no, even where the default is yes.
bool promptYesNo(EvalTerminal term, std::string_view question, bool default_yes) {
  term.out << question << (default_yes ? " [Y/n]: " : " [y/N]: ") << std::flush;
  std::string answer = lowerText(readAnswerLine(term.in));
  if (answer.empty()) return default_yes;
  return answer == "y" || answer == "yes";
}

ollama::PullProgress pullProgressPrinter(std::ostream& out) {
  // Held by shared pointer because a std::function may be copied, and the copies must agree on the
  // last line shown. The stream is captured by reference and must outlive the callback.
  auto last = std::make_shared<std::string>();
  return [&out, last](const std::string& status, int64_t completed, int64_t total) {
    // A total below 1 means no size is known yet; the status is then shown alone, which also
    // avoids dividing by zero. Otherwise 512 of 2048 gives 25%.
    std::string line = total < 1 ? status : fmt::format("{} {}%", status, completed * 100 / total);
    if (line == *last) return;
    // The carriage return rewrites the same terminal line, and padding to 60 columns covers what a
    // longer status left behind.
    out << fmt::format("\r  {:<60}", line) << std::flush;
    *last = std::move(line);
  };
}

// Succeeds at once when the model is present. Otherwise it needs consent, from the flag or the
// question, before anything is downloaded.
base::Status preflightOllamaModel(const base::Context& ctx, EvalTerminal term, std::string_view url,
                                  std::string_view model, bool yes) {
  auto needs = ollama::NeedsPull(ctx, url, model);
  if (!needs) return base::WrapFail(fmt::format("cannot reach Ollama at {}", url), needs.error());
  if (!*needs) return {};
  if (!yes && !promptYesNo(term, fmt::format("Model {} is not pulled. Pull it now?", base::Quote(model)), true)) {
    return base::Fail(fmt::format("model {} is required — run `ollama pull {}` or re-run with --yes",
                                  base::Quote(model), model));
  }
  term.out << fmt::format("Pulling {}...\n", model) << std::flush;
  if (auto st = ollama::PullModel(ctx, url, model, pullProgressPrinter(term.out)); !st) {
    return base::WrapFail(fmt::format("pull {}", model), st.error());
  }
  // The leading newline leaves the progress line, which was being rewritten in place.
  term.out << fmt::format("\nPulled {}.\n", model) << std::flush;
  return {};
}

// A network benchmark wins over an ad hoc one. A load error counts the same as no result, so the
// caller sees just an empty optional.
BenchmarkSource loadBenchmarkResult(std::string_view model) {
  if (auto r = benchmark::LoadResultForModel(model)) return {.result = std::move(*r), .source = "network benchmark"};
  if (auto r = benchmark::LoadAdhocResult(model)) return {.result = std::move(*r), .source = "adhoc benchmark"};
  return {};
}

// Prefers the inflection, except when it is below 16384 and the maximum reaches that bound.
// Inflection 8192 with maximum 40960 gives 40960; with maximum 12000 it stays 8192, since neither
// is large enough. If neither was measured the size is 0.
NumCtxChoice numCtxFromBenchmark(const benchmark::Result& result) {
  int64_t max = result.Summary.max_context_length;
  int64_t inflection = result.Summary.inflection_context_length;
  if (max > 0 && inflection >= 1 && inflection < 16384 && max >= 16384) {
    return {max, "benchmarked max (inflection too small for eval)"};
  }
  if (inflection > 0) return {inflection, "benchmarked inflection"};
  if (max > 0) return {max, "benchmarked max"};
  return {0, ""};
}

NumCtxChoice benchmarkedNumCtx(std::string_view model) {
  BenchmarkSource b = loadBenchmarkResult(model);
  if (!b.result) return {0, ""};
  return numCtxFromBenchmark(*b.result);
}

// Does not fail the run: declining, a failed benchmark and an empty measurement all return 0 with
// a reason that the report can show.
NumCtxChoice ensureBenchmarkedNumCtx(EvalTerminal term, std::string_view url, std::string_view model, bool yes,
                                     const std::function<base::Status(setup::RunRequest)>& run_benchmarks) {
  if (NumCtxChoice have = benchmarkedNumCtx(model); have.num_ctx > 0) return have;
  if (!yes && !promptYesNo(term,
                           fmt::format("No context benchmark for {}. Run it now (a few minutes) so the eval uses "
                                       "the model's real context window?",
                                       base::Quote(model)),
                           true)) {
    return {0, "profile default (benchmark skipped)"};
  }
  term.out << fmt::format("Benchmarking {} context window (this can take a few minutes)...\n", model) << std::flush;
  std::ostream& out = term.out;
  // The pull consent answers yes by itself, so no second question interrupts the benchmark. The
  // progress callback holds a reference to the terminal stream, which outlives this call.
  setup::RunRequest req{
      .Mode = 1,
      .Model = std::string(model),
      .OllamaURL = std::string(url),
      .PullConsent = [](const std::string&, int64_t) { return true; },
      .Progress =
          [&out](const std::string& step, int n, int count) {
            // Returns to the start of the line and erases it, so a shorter step name leaves no
            // remains of a longer one.
            out << fmt::format("\r\33[K  [{}/{}] {}...", n, count, step) << std::flush;
          },
  };
  base::Status st = run_benchmarks ? run_benchmarks(std::move(req)) : setup::RunBenchmarks(std::move(req));
  term.out << "\n" << std::flush;
  if (!st) {
    logx::Printf("context benchmark failed (using profile window): {}", st.error().message());
    return {0, "profile default (benchmark failed)"};
  }
  // The runner returns only a status, so the measured size is read from the saved result. A run
  // that succeeded but stored no usable size ends in the default below.
  NumCtxChoice after = benchmarkedNumCtx(model);
  if (after.num_ctx <= 0) return {0, "profile default (no context measured)"};
  return after;
}

std::string probeParamSize(const base::Context& ctx, std::string_view url, std::string_view model) {
  auto info = ollama::ProbeModel(ctx, url, model);
  if (!info || info->ParamSize.empty()) return "unknown";
  return info->ParamSize;
}

// Turns a size text into billions by its last letter: "8.2B" gives 8.2, "350M" gives 0.35 and
// "500K" gives 0.0005. An unreadable text gives nothing, which sends recommendRoleForModel on to
// the hardware.
std::optional<double> parseParamBillions(std::string_view text) {
  text = base::TrimSpaceView(text);
  if (text.empty()) return std::nullopt;
  char unit = text.back();
  std::string_view rest = base::TrimSpaceView(text.substr(0, text.size() - 1));
  if (auto n = parseRealNumber(rest)) {
    switch (unit) {
      case 'B': case 'b': return *n;
      case 'K': case 'k': return *n / 1'000'000;
      case 'M': case 'm': return *n / 1'000;
      default: return std::nullopt;
    }
  }
  return parseRealNumber(text);
}

// The bounds belong to the larger role: exactly 6 is worker and exactly 18 is planner.
protocol::EvalRole roleForParamB(double billions) {
  if (billions < 6) return {"helper"};
  if (billions < 18) return {"worker"};
  return {"planner"};
}

// The model's own size decides when it can be read, because it describes what is being tested. The
// hardware's role comes next, and helper, the smallest, is the last resort.
RoleChoice recommendRoleForModel(const base::Context& ctx, std::string_view url, std::string_view model,
                                 std::string_view hw_role, std::string_view hw_reason) {
  if (auto info = ollama::ProbeModel(ctx, url, model)) {
    if (auto b = parseParamBillions(info->ParamSize)) {
      return {roleForParamB(*b), fmt::format("model size {}", info->ParamSize)};
    }
  }
  if (auto role = protocol::ParseEvalRole(hw_role)) {
    return {*role, "hardware (model size unknown): " + std::string(hw_reason)};
  }
  return {{"helper"}, "default (model size unknown)"};
}

// Keeps the order given and drops repeats, so "helper, planner,helper" gives helper and planner.
// One bad name refuses the whole flag.
base::Result<std::vector<protocol::EvalRole>> parseEvalRoles(std::string_view flag) {
  std::string_view trimmed = base::TrimSpaceView(flag);
  if (trimmed.empty()) return base::Fail("empty role flag");
  if (lowerText(trimmed) == "all") return protocol::AllEvalRoles();
  std::vector<protocol::EvalRole> roles;
  size_t start = 0;
  // The bound includes the end position, so a trailing comma leads to one more, empty part; substr
  // allows that position.
  while (start <= trimmed.size()) {
    size_t comma = trimmed.find(',', start);
    std::string_view part =
        base::TrimSpaceView(trimmed.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty parts are skipped, so "worker,,helper" is accepted. A flag made of commas alone leaves
    // the list empty and fails after the loop.
    if (!part.empty()) {
      auto role = protocol::ParseEvalRole(part);
      if (!role) {
        return base::Fail(fmt::format("invalid role {} (want planner, worker, helper, all, or comma-separated list)",
                                      base::Quote(part)));
      }
      if (std::find(roles.begin(), roles.end(), *role) == roles.end()) roles.push_back(*role);
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (roles.empty()) return base::Fail(fmt::format("no roles in {}", base::Quote(trimmed)));
  return roles;
}

base::Result<protocol::EvalRole> confirmOrOverrideRole(EvalTerminal term, const RoleChoice& recommended,
                                                       const std::vector<std::string>& hw_roles) {
  term.out << fmt::format("\nRecommended role: {}\n  source: {}\n", recommended.role.value, recommended.reason);
  if (!hw_roles.empty()) term.out << fmt::format("  your hardware can serve: {}\n", fmt::join(hw_roles, ", "));
  term.out << "Press Enter to accept, or type planner/worker/helper to override: " << std::flush;
  std::string answer = readAnswerLine(term.in);
  if (answer.empty()) return recommended.role;
  if (auto role = protocol::ParseEvalRole(answer)) return *role;
  // A mistyped role ends the run instead of asking again.
  return base::Fail(fmt::format("invalid role {} (want planner, worker, or helper)", base::Quote(answer)));
}

// The flag comes first, then the question, then the recommendation unasked, so the result holds at
// least one role on success.
base::Result<ResolvedRoles> resolveEvalRoles(EvalTerminal term, std::string_view role_flag,
                                             const RoleChoice& recommended,
                                             const std::vector<std::string>& hw_roles, bool yes) {
  if (!role_flag.empty()) {
    auto roles = parseEvalRoles(role_flag);
    if (!roles) return std::unexpected(roles.error());
    return ResolvedRoles{.roles = std::move(*roles), .source = "user-specified (--role)"};
  }
  if (!yes) {
    auto chosen = confirmOrOverrideRole(term, recommended, hw_roles);
    if (!chosen) return std::unexpected(chosen.error());
    // Typing the recommended role by name counts as accepting it, and its reason is kept.
    std::string source = *chosen == recommended.role ? recommended.reason : "user-selected";
    return ResolvedRoles{.roles = {*chosen}, .source = std::move(source)};
  }
  return ResolvedRoles{.roles = {recommended.role}, .source = recommended.reason};
}

}  // namespace vornami::eval
