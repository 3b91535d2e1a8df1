/*
 * Runs the project's Go test suites as child processes and turns their outcome into the command's
 * own exit status. The flags are first translated into a `go test -run` pattern, then the module
 * folder is searched upward from several starting points, and the runner is spawned there on the
 * same console. The relay suite comes before the end-to-end suite, and a failing relay run keeps
 * the second from starting. One scenario table drives both the accepted `--scenarios` values and
 * the help text, so a new row shows up in both.
 */
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "cmd/commands.h"
#include "cmd/internal/terrarium.h"

extern char** environ;

namespace vornami::cmd {

namespace {

namespace fs = std::filesystem;

// One selectable scenario. The key is what the user types, while the suffix completes the Go test
// name, so "burst-drain" selects TestTerrarium_BurstDrain; a suffix that no longer matches the Go
// side would select no test.
struct terrariumScenario {
  std::string_view key;
  std::string_view suffix;
  std::string_view help;
};

// The order here is the order of the help text, of the key list in the unknown-scenario error and
// of the names in a short "all" run. The help column is 16 wide and the longest keys have 15
// characters, so a longer key would push its description out of line.
constexpr std::array<terrariumScenario, 9> kTerrariumScenarios = {{
    {"happy-path", "HappyPath", "3 nodes, 5 sequential requests — all should succeed"},
    {"concurrent", "ConcurrentLoad", "5 nodes, 20 concurrent requests — >50% should succeed"},
    {"node-failures", "NodeFailures", "3 nodes with 50% fail rate — mixed results expected"},
    {"node-timeouts", "NodeTimeouts", "3 nodes, 30% never respond — some succeed via fallback"},
    {"node-disconnect", "NodeDisconnect", "Kill 2 of 3 nodes mid-test — routes to survivor"},
    {"zero-nodes", "ZeroNodes", "No nodes connected — expect 408/503"},
    {"burst-drain", "BurstDrain", "10 nodes, 50 burst requests — >50% should succeed"},
    {"sse-passthrough", "SSEPassthrough", "Verify raw SSE passthrough (not OpenAI-wrapped)"},
    {"idle-timeout", "IdleTimeout", "Node accepts task but sends no tokens — 15s timeout (slow)"},
}};

// Flattens repeated and comma-separated flag values into trimmed, non-empty names. {"a, b", "c"}
// becomes a, b, c, while {" , ,"} becomes an empty list, which both pattern builders read as "no
// choice made". Duplicates and order are kept.
std::vector<std::string> terrariumPieces(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) {
    for (auto piece : base::Split(v, ",")) {
      std::string t = base::TrimSpace(piece);
      if (!t.empty()) out.push_back(std::move(t));
    }
  }
  return out;
}

std::string terrariumJoin(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

// Runs the test runner attached to our console; its exit status, or an
// error when it could not run.
base::Result<int> runGoTest(const std::vector<std::string>& args, const fs::path& dir, bool gowork_off) {
  std::string go = base::LookPath("go");
  if (go.empty()) {
    return base::Fail("go not found in PATH: exec: \"go\": executable file not found in $PATH",
                      base::ErrorCode::kNotFound);
  }
  // Both string vectors are filled completely before pointers into them are collected. Adding a
  // string afterwards could reallocate the vector and leave the collected pointers dangling. The
  // vectors must also outlive the posix_spawn call.
  std::vector<std::string> argv = {go};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited GOWORK is dropped before "GOWORK=off" is appended, so the child does not see
    // two entries for one variable. With gowork_off false the caller's workspace setting passes
    // through unchanged.
    if (gowork_off && std::string_view(*e).starts_with("GOWORK=")) continue;
    env.emplace_back(*e);
  }
  if (gowork_off) env.emplace_back("GOWORK=off");
  std::vector<char*> cenv;
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder change applies to the child alone, so the working directory of this process stays
  // as it was. No descriptors are redirected, which is why the test output goes straight to the
  // console and not through cmd.Out().
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, go.c_str(), &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not errno, so the message is built from
  // rc.
  if (rc != 0) return base::Fail(fmt::format("fork/exec {}: {}", go, std::strerror(rc)));
  int status = 0;
  // A signal handled while waiting makes waitpid fail with EINTR, and the wait is then repeated;
  // giving up there would leave the child running with its status uncollected.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail(fmt::format("wait: {}", std::strerror(errno)));
  }
  // A normal exit, zero or not, is a successful result carrying the status. Death by a signal has
  // no exit status and becomes an error instead.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return base::Fail(fmt::format("signal: {}", strsignal(WTERMSIG(status))));
}

// For a build of /w/cli/cmd/debug_terrarium.cpp the three parent steps give cmd, cli and then /w.
// A relative __FILE__ is resolved against the current directory at run time. Moving this source to
// another depth requires changing the number of steps.
fs::path terrariumSourceRoot() {
  // Two folders above the folder of this file: the checkout it was built from.
  fs::path here = fs::absolute(fs::path(__FILE__)).lexically_normal();
  return here.parent_path().parent_path().parent_path();
}

// Starting points in order of preference: the working directory, the folder of the running
// executable, then the checkout recorded at build time. The first match wins in findTerrariumDir,
// so a checkout the user stands in takes precedence over the one the binary came from. A lookup
// that fails is left out without an error.
std::vector<fs::path> terrariumStarts() {
  std::vector<fs::path> starts;
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) starts.push_back(cwd);
  if (auto exe = fs::read_symlink("/proc/self/exe", ec); !ec) starts.push_back(exe.parent_path());
  starts.push_back(terrariumSourceRoot());
  return starts;
}

// Errors count as "not there", and a directory called go.mod is rejected.
bool terrariumHasGoMod(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::status(dir / "go.mod", ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

}  // namespace

// Walks up from each start, looking at the start itself and at most four parents: from
// repo/a/b/c/d the fifth folder is repo, from one level deeper repo is out of reach. Any value of
// which other than "relay" is searched as cli.
base::Result<fs::path> findTerrariumDir(std::string_view which, const std::vector<fs::path>& starts) {
  for (const auto& start : starts) {
    fs::path dir = start;
    for (int i = 0; i < 5; ++i) {
      if (which == "relay") {
        if (terrariumHasGoMod(dir / "relay")) return dir / "relay";
      } else {
        // Covers a start inside the cli module itself, before looking for a cli folder below the
        // current one. A start inside relay needs no such case, because the next step up finds it
        // as a child.
        if (dir.filename() == "cli" && terrariumHasGoMod(dir)) return dir;
        if (terrariumHasGoMod(dir / "cli")) return dir / "cli";
      }
      // At the filesystem root the parent is the root again, so the walk ends here and goes on
      // with the next start.
      if (dir == dir.root_path() || !dir.has_parent_path()) break;
      dir = dir.parent_path();
    }
  }
  return base::Fail(fmt::format("{}/ directory not found", which), base::ErrorCode::kNotFound);
}

// Builds the alternation for `-run`. An empty choice counts as "all", and "all" anywhere in the
// list overrides the other names, which are then not checked. Otherwise one unknown name fails the
// whole call, and the names keep the order in which they were given.
base::Result<std::string> terrariumRelayPattern(const std::vector<std::string>& scenarios, bool short_mode) {
  auto pieces = terrariumPieces(scenarios);
  bool all = pieces.empty();
  for (const auto& p : pieces) all = all || p == "all";
  std::vector<std::string> names;
  if (all) {
    // The bare prefix matches each test whose name contains it, including ones without a row in
    // the table. The short form has to list names, since the pattern has no way to say "except
    // idle-timeout". An idle-timeout named explicitly is kept even in short mode.
    if (!short_mode) return std::string("TestTerrarium");
    for (const auto& s : kTerrariumScenarios) {
      if (s.key != "idle-timeout") names.push_back("TestTerrarium_" + std::string(s.suffix));
    }
    return terrariumJoin(names, "|");
  }
  for (const auto& p : pieces) {
    const terrariumScenario* found = nullptr;
    for (const auto& s : kTerrariumScenarios) {
      if (s.key == p) found = &s;
    }
    if (found == nullptr) {
      std::vector<std::string> keys;
      for (const auto& s : kTerrariumScenarios) keys.emplace_back(s.key);
      return base::Fail(fmt::format("unknown scenario {}\n\nValid scenarios: {}", base::Quote(p),
                                    terrariumJoin(keys, ", ")));
    }
    names.push_back("TestTerrarium_" + std::string(found->suffix));
  }
  return terrariumJoin(names, "|");
}

// The parentheses keep the alternatives together at the subtest level: a and b give
// TestE2E_CaptureReplay/(a|b). Names are inserted as they are, so they act as regular expressions
// and are not checked here.
std::string terrariumE2EPattern(const std::vector<std::string>& cases) {
  auto pieces = terrariumPieces(cases);
  if (pieces.empty()) return "TestE2E";
  return "TestE2E_CaptureReplay/(" + terrariumJoin(pieces, "|") + ")";
}

namespace {

// Runs one suite; a failing suite ends the program with the runner's
// status (true: the exit is requested and nothing more may run).
base::Result<bool> runTerrariumSuite(Command& cmd, std::string_view label, std::string_view title,
                               const fs::path& dir, const std::string& pattern, const std::string& last_arg,
                               bool gowork_off) {
  // The timeout goes to each suite's run separately, so with "all" the two runs do not share one
  // budget.
  std::vector<std::string> args = {"test", "-run", pattern, "-timeout",
                                   base::FormatDuration(cmd.GetDuration("timeout"))};
  if (cmd.GetBool("verbose")) args.push_back("-v");
  if (cmd.GetBool("short")) args.push_back("-short");
  args.push_back(last_arg);
  // Flushed before the child starts, because the child writes to the console on its own and its
  // output could otherwise appear above this heading.
  cmd.Out() << fmt::format("Running {} ({})...\n\n", title, pattern) << std::flush;
  auto code = runGoTest(args, dir, gowork_off);
  if (!code) return base::Fail(code.error());
  if (*code != 0) {
    cmd.Err() << fmt::format("\n{} FAILED (exit {})\n", label, *code) << std::flush;
    cmd.RequestExit(*code);
    return true;
  }
  return false;
}

// Validates the suite first, then handles each one as locate, build pattern, run. Scenario names
// are looked at only when the relay suite is selected; replay cases only for the end-to-end suite.
base::Status runTerrarium(Command& cmd, const Args&) {
  const std::string suite = cmd.GetString("suite");
  if (suite != "relay" && suite != "e2e" && suite != "all") {
    return base::Fail(fmt::format("unknown suite {} (valid: relay, e2e, all)", base::Quote(suite)));
  }
  const auto starts = terrariumStarts();
  const std::string hint = "run this command from within the vornami source repository";
  if (suite == "relay" || suite == "all") {
    auto dir = findTerrariumDir("relay", starts);
    if (!dir) {
      return base::Fail(base::Error::WithCause(
          fmt::format("cannot locate relay directory ({}): {}", hint, dir.error().message()), dir.error()));
    }
    auto pattern = terrariumRelayPattern(cmd.GetStringList("scenarios"), cmd.GetBool("short"));
    if (!pattern) return base::Fail(pattern.error());
    // Runs the package in the relay folder itself with workspaces off, so that module is resolved
    // on its own. The end-to-end call below keeps the inherited GOWORK and covers a package tree.
    auto failed = runTerrariumSuite(cmd, "relay terrarium", "relay terrarium", *dir, *pattern, ".", true);
    if (!failed) return base::Fail(failed.error());
    // An empty status is returned although the suite failed: RequestExit already holds the
    // runner's status and the failure line is printed, so an error here would report it a second
    // time.
    if (*failed) return {};
  }
  if (suite == "e2e" || suite == "all") {
    auto dir = findTerrariumDir("cli", starts);
    if (!dir) {
      return base::Fail(base::Error::WithCause(
          fmt::format("cannot locate cli directory ({}): {}", hint, dir.error().message()), dir.error()));
    }
    auto failed = runTerrariumSuite(cmd, "cli e2e", "CLI E2E suite", *dir,
                                    terrariumE2EPattern(cmd.GetStringList("replay-case")), "./internal/e2e/...",
                                    false);
    if (!failed) return base::Fail(failed.error());
    if (*failed) return {};
  }
  cmd.Out() << "\nTerrarium confidence suites passed.\n" << std::flush;
  return {};
}

}  // namespace

// The debug command must already be registered on root, since the result of Child is dereferenced
// directly.
void AddDebugTerrariumCommand(Command& root) {
  std::string help =
      "Runs the relay terrarium: an in-process test server backed by miniredis,\n"
      "simulated WebSocket nodes, and HTTP clients exercising the complete data path.\n\nScenarios:\n";
  for (const auto& s : kTerrariumScenarios) help += fmt::format("  {:<16}{}\n", s.key, s.help);
  help += fmt::format("  {:<16}{}\n", "all", "Run all scenarios (default)");
  help +=
      "\nExamples:\n"
      "  vornami debug terrarium\n"
      "  vornami debug terrarium --suite relay --scenarios happy-path --verbose\n"
      "  vornami debug terrarium --suite e2e --replay-case text_basic --verbose\n"
      "  vornami debug terrarium --suite all --short\n"
      "  vornami debug terrarium --scenarios happy-path --verbose\n"
      "  vornami debug terrarium --scenarios happy-path,concurrent\n"
      "  vornami debug terrarium --short    (skip idle-timeout)";
  Command& c = root.Child("debug")->AddCommand({
      .use = "terrarium",
      .short_help = "Run relay terrarium and real CLI E2E confidence tests",
      .long_help = std::move(help),
      .run = runTerrarium,
  });
  auto& f = c.Flags();
  f.StringSlice("scenarios", {"all"}, "Comma-separated scenarios to run (or 'all')");
  f.String("suite", "all", "Test suite to run: relay, e2e, or all");
  f.StringSlice("replay-case", {}, "Replay fixture case(s) for TestE2E_CaptureReplay (e.g. text_basic)");
  f.Bool("verbose", false, "Pass -v to go test for verbose output").Short('v');
  f.Bool("short", false, "Skip slow tests (idle-timeout)");
  f.Duration("timeout", std::chrono::minutes(5), "Overall test timeout");
}

}  // namespace vornami::cmd
