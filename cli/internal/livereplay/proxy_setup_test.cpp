// The run's private proxy and the helpers that prepare a recorded scenario.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "connect/proxy.h"
#include "httpclient/httpclient.h"
#include "livereplay/internal/runner_parts.h"
#include "livereplay/runner.h"
#include "optimize/config.h"
#include "optimize/profiles.h"
#include "testutil/fake_ollama.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::livereplay {
namespace {

using namespace std::chrono_literals;

// Keeps logged lines in memory. The code under test writes through Logf, so the tests depend on
// the base class passing its formatted text to Log.
struct lineLog : replayLogger {
  std::vector<std::string> lines;
  void Log(std::string_view line) override { lines.emplace_back(line); }
  bool Has(std::string_view part) const {
    for (const auto& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Creates missing parent folders first, so tests can name nested fixture paths directly. The
// temporary stream closes at the end of the statement, and the file is complete when the function
// returns.
void writeFile(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Tests only whether a TCP connection is accepted, without sending HTTP. Just the port is taken
// from the address, and the connection goes to loopback.
bool portAnswers(const std::string& addr) {
  const auto colon = addr.rfind(':');
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Walks through one whole life of the proxy: start, health, canned web answers, stop, and a
// harmless second stop.
TEST(StartProxy, ServesHealthOnLoopbackAndStopsWithinTwoSeconds) {
  testutil::FakeOllama ollama;
  RunScenarioOpts opts{.OllamaURL = ollama.url(), .Model = "qwen3:8b", .Quiet = true};
  auto rp = startProxy(opts);
  ASSERT_THAT(rp, testutil::IsOk());
  EXPECT_TRUE(rp->addr.starts_with("127.0.0.1:")) << rp->addr;
  EXPECT_TRUE(portAnswers(rp->addr));
  EXPECT_EQ(rp->proxy->OptimizeConfig->AggressiveMode, "never");
  EXPECT_EQ(rp->proxy->CLIVersion, "test");
  // The canned web answers without any network.
  auto search = rp->proxy->doWebSearch(base::Context::Background(), "golang context cancellation", {});
  ASSERT_THAT(search, testutil::IsOk());
  EXPECT_FALSE(search->empty());
  // The line break in the address is deliberate input: the canned fetch must still return a page
  // for it.
  auto page = rp->proxy->doWebFetch(base::Context::Background(), "https://example.com/a\nb");
  ASSERT_THAT(page, testutil::IsOk());
  EXPECT_FALSE(page->Markdown.empty());

  const auto t0 = std::chrono::steady_clock::now();
  rp->stop();
  // The limit leaves half a second on top of the two seconds in the test's name.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  // A refused connection shows that the listener is really gone, not just that stop returned.
  EXPECT_FALSE(portAnswers(rp->addr));
  rp->stop();  // a second call does nothing
}

TEST(StartProxy, NotReadyWhenItsPortIsTaken) {
  RunScenarioOpts opts{.Model = "qwen3:8b", .Quiet = true};
  int squatter = -1;
  // Short timings keep the expected failure quick. The prepare callback is the one point where the
  // port is already chosen but the proxy has not yet bound it.
  auto rp = startProxy(opts, proxyStartTimings{.ready = 300ms, .pollEvery = 5ms, .shutdown = 200ms},
                       [&](connect::Proxy& p) -> base::Status {
                         // Someone else binds the chosen port before the proxy does.
                         squatter = ::socket(AF_INET, SOCK_STREAM, 0);
                         int one = 1;
                         ::setsockopt(squatter, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                         sockaddr_in a{};
                         a.sin_family = AF_INET;
                         a.sin_port = htons(static_cast<uint16_t>(std::stoi(p.ListenAddr.substr(10))));
                         a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                         EXPECT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
                         // Listening without accepting holds the port: a health request may
                         // connect, but no reply with status 200 can come back.
                         EXPECT_EQ(::listen(squatter, 1), 0);
                         return {};
                       });
  // Only the start and end of the message are compared, because the port between them differs from
  // run to run.
  ASSERT_FALSE(rp.has_value());
  EXPECT_TRUE(rp.error().message().starts_with("proxy at 127.0.0.1:")) << rp.error().message();
  EXPECT_TRUE(rp.error().message().ends_with(" not ready after 3s")) << rp.error().message();
  ::close(squatter);
}

TEST(StartProxy, ProfilesAndMitigationSwitches) {
  struct Case {
    std::string name;
    RunScenarioOpts opts;
    // Expected state after the start. The curatorDisabled column is compared with two flags, the
    // context curator and the deduplication of tool results, which go together in these rows.
    bool mitigationsOff;
    bool planningDisabled;
    bool curatorDisabled;
    std::string err;  // prefix; empty: starts
  };
  // "Only planning" is the telling row: the proxy's own mitigation switch is on, planning stays
  // enabled in the configuration, and the curator is disabled. "Planning" with a capital must fail
  // with the list of valid names.
  std::vector<Case> cases = {
      {"production", {.Model = "qwen3:8b", .Quiet = true}, false, false, false, ""},
      {"production with mitigations off", {.Model = "qwen3:8b", .DisableMitigations = true, .Quiet = true}, true,
       false, false, ""},
      {"minimal", {.Model = "qwen3:8b", .Profile = "minimal", .Quiet = true}, true, true, true, ""},
      {"only planning", {.Model = "qwen3:8b", .OnlyMitigation = "planning", .Quiet = true}, true, false, true, ""},
      {"unknown stage", {.Model = "qwen3:8b", .OnlyMitigation = "Planning", .Quiet = true}, false, false, false,
       "only-mitigation: unknown mitigation \"Planning\": valid names are [planning context_curator"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rp = startProxy(c.opts, {.ready = 3000ms, .pollEvery = 5ms, .shutdown = 500ms});
    if (!c.err.empty()) {
      // This failure happens before the serving thread exists, so there is nothing to stop.
      ASSERT_FALSE(rp.has_value());
      EXPECT_TRUE(rp.error().message().starts_with(c.err)) << rp.error().message();
      continue;
    }
    ASSERT_THAT(rp, testutil::IsOk());
    const auto& cfg = *rp->proxy->OptimizeConfig;
    EXPECT_EQ(rp->proxy->DisableMitigations, c.mitigationsOff);
    EXPECT_EQ(cfg.DisablePlanning, c.planningDisabled);
    EXPECT_EQ(cfg.DisableContextCurator, c.curatorDisabled);
    EXPECT_EQ(cfg.DisableDedupeToolResults, c.curatorDisabled);
    // Ends the serving thread before the result goes out of scope and the next row starts a proxy
    // of its own.
    rp->stop();
  }
}

TEST(StartProxy, ContextWindowCapsTheOutputBudget) {
  struct Case {
    // The requested window and the profile's budget go in; the output budget and the context limit
    // are what must come out.
    int64_t numCtx, profileBudget, budget, maxCtx;
  };
  // A quarter of 8192 is 2048. A budget of 4096 is cut to it, 1024 is below it and stays, and 0 is
  // filled up to it; the context gets the rest, 6144 or 7168. The last row asks for no window, so
  // 4096 and the preset 100 survive.
  const std::vector<Case> cases = {
      {8192, 4096, 2048, 6144}, {8192, 1024, 1024, 7168}, {8192, 0, 2048, 6144}, {0, 4096, 4096, 100},
  };
  for (const auto& c : cases) {
    optimize::OptimizeConfig cfg;
    cfg.OutputBudgetTokens = c.profileBudget;
    cfg.ContextMaxTokens = 100;
    fitContextWindow(cfg, c.numCtx);
    EXPECT_EQ(cfg.OutputBudgetTokens, c.budget) << c.numCtx << " " << c.profileBudget;
    EXPECT_EQ(cfg.ContextMaxTokens, c.maxCtx) << c.numCtx << " " << c.profileBudget;
  }
  auto rp = startProxy({.Model = "qwen3:8b", .NumCtx = 8192, .Quiet = true});
  ASSERT_THAT(rp, testutil::IsOk());
  EXPECT_EQ(rp->proxy->OptimizeConfig->ContextWindowTokens, 8192);
  // An upper bound, not an exact value, because the model's profile may already set a budget below
  // the quarter.
  EXPECT_LE(rp->proxy->OptimizeConfig->OutputBudgetTokens, 2048);
  EXPECT_EQ(rp->proxy->NumCtxOverride, 8192);
}

TEST(LiveReplayEnv, SwitchesAreReadOnEveryUse) {
  struct Case {
    // An absent value stands for a variable that is not set at all.
    std::optional<std::string> planning, baseline;
    bool disablePlanning, baselineMetrics;
  };
  // The rows show that the two switches read text differently: "FALSE" does disable planning, but
  // "TRUE" does not enable the baseline metrics. "no" and "yes" have no effect on either.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, false, false}, {"0", "1", true, true},      {"FALSE", "true", true, true},
      {"no", "TRUE", false, false},               {"false", "yes", true, false},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv env;
    // Both variables are set in every row, absent values included, so a result does not depend on
    // the environment the tests run in.
    env.Set("VORNAMI_PLANNING", c.planning);
    env.Set("VORNAMI_BASELINE_METRICS", c.baseline);
    optimize::OptimizeConfig cfg;
    applyLiveReplayOptimizeEnvOverrides(&cfg);
    EXPECT_EQ(cfg.DisablePlanning, c.disablePlanning) << c.planning.value_or("(unset)");
    EXPECT_EQ(cfg.BaselineMetrics, c.baselineMetrics) << c.baseline.value_or("(unset)");
  }
  // Must simply return; a null configuration is allowed.
  applyLiveReplayOptimizeEnvOverrides(nullptr);
}

TEST(SystemPrompt, GitStatusSectionIsStripped) {
  struct Case {
    std::string name, system, want;
    std::string logPart;
  };
  // The section has two lines and a blank line on each side, so the test covers both the line
  // breaks before the heading and the blank line that ends the section.
  const std::string env = "Env\n\ngitStatus: clean\nmain\n\nRest";
  // In the second row the section runs to the end of the text, and a single line break is left
  // after "A". The last row has "type" before "text", an order that a parse and dump would
  // reverse, so it also proves that unchanged input is returned as it was.
  const std::vector<Case> cases = {
      {"section between lines", nlohmann::json::array({{{"type", "text"}, {"text", env}}}).dump(),
       nlohmann::json::array({{{"type", "text"}, {"text", "Env\nRest"}}}).dump(), "Stripped gitStatus section"},
      {"section at the end", nlohmann::json::array({{{"type", "text"}, {"text", "A\ngitStatus: x\ny"}}}).dump(),
       nlohmann::json::array({{{"type", "text"}, {"text", "A\n"}}}).dump(), "Stripped gitStatus section"},
      {"a plain text prompt", R"("gitStatus: clean")", R"("gitStatus: clean")", "cannot parse system blocks"},
      {"nothing to strip", R"([{"type":"text","text":"hello"}])", R"([{"type":"text","text":"hello"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lineLog log;
    EXPECT_EQ(stripGitStatusFromSystem(log, c.system), c.want);
    // An empty logPart means that the log is not checked, not that it must be empty.
    if (!c.logPart.empty()) {
      EXPECT_TRUE(log.Has(c.logPart));
    }
  }
}

TEST(SystemPrompt, RootIsReplacedByTheFakeRoot) {
  const std::string sys = R"([{"type":"text","text":"cwd /work/repo and /work/repo/a"}])";
  // The root is replaced both where it stands alone and where it begins a longer path. The text is
  // treated as plain characters, so the JSON around it stays the same.
  EXPECT_EQ(sanitizeSystemPaths(sys, "/work/repo"),
            R"([{"type":"text","text":"cwd /home/vornami/project and /home/vornami/project/a"}])");
  // An empty root and a root equal to the fake one both leave the text as it is.
  EXPECT_EQ(sanitizeSystemPaths(sys, ""), sys);
  EXPECT_EQ(sanitizeSystemPaths(sys, "/home/vornami/project"), sys);
}

TEST(ToolNames, FromListsAndScenarioFolders) {
  // The second tool has an empty name and the third has none; both give an empty string and keep
  // their place in the list.
  auto names = extractToolNames(R"([{"name":"Read"},{"name":""},{"description":"x"},{"name":"Grep"}])");
  ASSERT_THAT(names, testutil::IsOk());
  EXPECT_EQ(*names, (std::vector<std::string>{"Read", "", "", "Grep"}));
  auto bad = extractToolNames("{not json");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("parse tools JSON: "));

  testutil::TempDir dir("replay-tools");
  writeFile(dir.path() / "quelby_tools.json", R"([{"name":"Read"},{"name":""},{"name":"Bash"}])");
  writeFile(dir.path() / "other.json", R"([{"name":"Glob"}])");
  writeFile(dir.path() / "broken.json", "[");
  // A scenario without a ToolsFile falls back to quelby_tools.json, and the empty name in that
  // file is dropped.
  EXPECT_EQ(loadToolNamesFromScenariosDir(dir.path().string(), Scenario{}),
            (std::vector<std::string>{"Read", "Bash"}));
  EXPECT_EQ(loadToolNamesFromScenariosDir(dir.path().string(), Scenario{.ToolsFile = "other.json"}),
            (std::vector<std::string>{"Glob"}));
  // Broken JSON and a missing file look the same to the caller: an empty list.
  EXPECT_TRUE(loadToolNamesFromScenariosDir(dir.path().string(), Scenario{.ToolsFile = "broken.json"}).empty());
  EXPECT_TRUE(loadToolNamesFromScenariosDir(dir.path().string(), Scenario{.ToolsFile = "missing.json"}).empty());
}

TEST(ClaudeMd, ReminderNamesTheFakeRoot) {
  testutil::TempDir dir("replay-claudemd");
  // Checked before the file is written, so this is the case of a folder without CLAUDE.md.
  EXPECT_EQ(buildClaudeMdReminder(dir.path().string()), "");
  writeFile(dir.path() / "CLAUDE.md", "Use tabs.");
  // The reminder names the fake root, not the temporary folder the file was read from, so a
  // recorded path does not change from one machine to another.
  EXPECT_EQ(buildClaudeMdReminder(dir.path().string()),
            "<system-reminder>\n# claudeMd\nContents of /home/vornami/project/CLAUDE.md (project instructions, "
            "checked into the codebase):\n\nUse tabs.\n</system-reminder>");
}

TEST(TransientStreamErrors, OnlyTheKnownCausesRetry) {
  // The fifth row differs from the first in letter case alone and must not match.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"SSE error: failed to parse JSON: x", true}, {"reading SSE stream: connection reset by peer", true},
      {"dial: connection refused", true},           {"write: broken pipe", true},
      {"SSE error: Failed To Parse JSON", false},   {"SSE error: model not found", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(isTransientSSEError(base::Error(text)), want) << text;
}

TEST(EvalIsolation, RolesGetCannedNeighbours) {
  // One row describes a role's inputs and what it must be given. An empty logPart leaves the log
  // unchecked.
  struct Case {
    std::string name;
    RunScenarioOpts opts;
    Scenario sc;
    isolationFixtures fx;
    std::string prefill, helper;
    bool canned;  // canned sub-agent dispatcher, else the disabled one
    std::string logPart;
  };
  // The envelope expected when neither the scenario nor the fixture says otherwise. It ends in the
  // bare "Find the bug", although the prompt passed in below has spaces around it.
  const std::string envelope =
      "You are a code exploration assistant. Search the codebase to answer the user's question. Use Read, Glob, "
      "and Grep to find relevant files and code. Be concise — report your findings in under 500 words.\n\nTask: "
      "Find the bug";
  // The worker rows differ in trimming: the fixture's plan loses its outer spaces, while the
  // scenario's " syn " keeps them. The log counts the trimmed result, so " found it " is reported
  // as 8 characters.
  std::vector<Case> cases = {
      {"isolation off", {}, {.SyntheticV2 = "plan"}, {.PlannerPrefill = "p"}, "", "", false, ""},
      {"worker gets the fixture prefill",
       {.EvalIsolation = true, .Role = {"worker"}},
       {.SyntheticV2 = "syn"},
       {.PlannerPrefill = "  Plan: read a.go  ", .AgentToolResult = " found it "},
       "Plan: read a.go",
       "",
       true,
       "[eval] role-isolated: subagent=canned fixture (8 chars)"},
      {"worker without fixture falls back to the scenario's guidance",
       {.EvalIsolation = true, .Role = {"worker"}},
       {.SyntheticV2 = " syn "},
       {},
       " syn ",
       "",
       false,
       "[eval] role-isolated: planning=disabled subagent=disabled"},
      {"planner is never given a plan",
       {.EvalIsolation = true, .Role = {"planner"}},
       {.SyntheticV2 = "syn"},
       {.PlannerPrefill = "Plan"},
       "",
       "",
       false,
       ""},
      {"helper gets the envelope", {.EvalIsolation = true, .Role = {"helper"}}, {}, {}, "", envelope, false, ""},
      {"helper gets the fixture task",
       {.EvalIsolation = true, .Role = {"helper"}},
       {},
       {.HelperTask = " Task text "},
       "",
       "Task text",
       false,
       ""},
      {"helper with earlier messages gets no task",
       {.EvalIsolation = true, .Role = {"helper"}},
       {.MessagesFile = "m.json"},
       {.HelperTask = "Task"},
       "",
       "",
       false,
       ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This proxy is never started; it only holds the fields that isolation sets.
    connect::Proxy proxy;
    // Each row needs a fresh configuration, because isolation switches planning off in it and that
    // would carry over to the next row.
    proxy.OptimizeConfig = std::make_shared<optimize::OptimizeConfig>();
    lineLog log;
    auto [prefill, helper] = configureEvalIsolation("  Find the bug ", proxy, log, c.opts, c.sc, c.fx);
    EXPECT_EQ(prefill, c.prefill);
    EXPECT_EQ(helper, c.helper);
    // Planning must be disabled exactly when isolation is on, whichever role is tested.
    EXPECT_EQ(proxy.OptimizeConfig->DisablePlanning, c.opts.EvalIsolation);
    if (!c.opts.EvalIsolation) {
      // With isolation off, no dispatcher may be installed, so the checks on its type below do not
      // apply.
      EXPECT_EQ(proxy.SubAgentDispatcher, nullptr);
      continue;
    }
    // The dispatcher is held through a base pointer, and the cast tells the canned type from the
    // disabled one. Null here means that it is not the canned type.
    auto* canned = dynamic_cast<connect::CannedSubAgentDispatcher*>(proxy.SubAgentDispatcher.get());
    EXPECT_EQ(canned != nullptr, c.canned);
    if (canned != nullptr) {
      // A single row expects the canned type, so its trimmed result can be written out here.
      EXPECT_EQ(canned->Summary, "found it");
    }
    if (!c.canned) {
      EXPECT_NE(dynamic_cast<connect::EvalDisabledSubAgentDispatcher*>(proxy.SubAgentDispatcher.get()), nullptr);
    }
    if (!c.logPart.empty()) {
      EXPECT_TRUE(log.Has(c.logPart));
    }
  }
}

// FrozenDir names the snapshot, and the fixtures lie in a sibling folder: "demo/frozen" leads to
// "demo/fixtures/role_fixtures.json".
TEST(EvalIsolation, FixturesAreFoundBesideTheSnapshot) {
  testutil::TempDir dir("replay-fixtures");
  writeFile(dir.path() / "demo" / "fixtures" / "role_fixtures.json",
            R"({"planner_prefill":{"text":"Plan it","acceptance":{}},"helper_task":"Explore","agent_tool_result":{"text":"Result"}})");
  // A number where an object belongs: this must give empty texts and not an exception.
  writeFile(dir.path() / "bad" / "fixtures" / "role_fixtures.json", R"({"planner_prefill":42})");
  const auto fx = loadIsolationFixtures(dir.path().string(), Scenario{.FrozenDir = "demo/frozen"});
  EXPECT_EQ(fx.PlannerPrefill, "Plan it");
  EXPECT_EQ(fx.HelperTask, "Explore");
  EXPECT_EQ(fx.AgentToolResult, "Result");
  const auto bad = loadIsolationFixtures(dir.path().string(), Scenario{.FrozenDir = "bad/frozen"});
  EXPECT_EQ(bad.PlannerPrefill, "");
  // The folder does not exist at all, which is treated like a scenario without fixtures.
  EXPECT_EQ(loadIsolationFixtures(dir.path().string(), Scenario{.FrozenDir = "none/frozen"}).HelperTask, "");
}

// The address is read from the environment on each call, so the second Set takes effect without
// restarting anything.
TEST(OllamaVersion, FromTheDefaultURL) {
  testutil::FakeOllama ollama;
  ollama.SetVersion("0.12.3");
  testutil::ScopedEnv env;
  env.Set("OLLAMA_URL", ollama.url());
  EXPECT_EQ(getOllamaVersion(), "0.12.3");
  // Nothing is expected to listen on this port, so the request fails and the version comes back
  // empty.
  env.Set("OLLAMA_URL", "http://127.0.0.1:1");
  EXPECT_EQ(getOllamaVersion(), "");
}

}  // namespace
}  // namespace vornami::livereplay
