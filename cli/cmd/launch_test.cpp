/*
 * Checks the launcher in two layers. Alias resolution and the agent's environment are compared
 * against tables, without starting anything. The fixture then runs the whole `launch claude`
 * command inside the test process, with shell scripts standing for the agent and the private
 * instance and a local HTTP server standing for the proxy. The scripts write what they received
 * into a shared folder, and the tests compare those files, the server's requests, the captured log
 * and the exit status. The server answers unhealthy until a test sets one of the two health flags,
 * so that choice, made before the run, decides between reusing an instance and starting one.
 */
#include "cmd/internal/launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "cmd/root.h"
#include "testutil/http_server.h"
#include "testutil/log_capture.h"
#include "testutil/matchers.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// ---- Aliases and environment ---------------------------------------------------

struct AliasCase {
  std::string name;
  Args flags;
  config::Config cfg;
  ModelAliases want;
};

// The subagent alias has its own last resort: with --model m1 and nothing configured, sonnet falls
// back to m1 while subagent becomes network:helper. A configured value beats --model for its own
// alias, so cfg-opus stays although m1 was given.
TEST(ResolveModelAliases, FlagThenConfigurationThenDefault) {
  config::Config configured;
  configured.OpusModel = "cfg-opus";
  configured.SubagentModel = "worker";
  // In the last case both `--opus ""` and `--model=` yield an empty string, which the resolver
  // treats as unset: opus then comes from the configuration, and the model drops through to auto
  // because the configuration names none.
  const std::vector<AliasCase> cases = {
      {"nothing set", {}, {}, {"network:auto", "network:auto", "network:auto", "network:auto", "network:helper"}},
      {"model flag carries to the aliases",
       {"--model", "m1"},
       {},
       {"network:m1", "network:m1", "network:m1", "network:m1", "network:helper"}},
      {"configured aliases",
       {"--model", "m1"},
       configured,
       {"network:m1", "network:cfg-opus", "network:m1", "network:m1", "network:worker"}},
      {"flags win over the configuration",
       {"--opus", "big", "--subagent", "tiny", "--sonnet", "mid", "--haiku", "small"},
       configured,
       {"network:auto", "network:big", "network:mid", "network:small", "network:tiny"}},
      {"an empty flag counts as not given",
       {"--opus", "", "--model="},
       configured,
       {"network:auto", "network:cfg-opus", "network:auto", "network:auto", "network:worker"}},
  };
  for (const auto& tc : cases) {
    // A new command tree for each case keeps flag values parsed in one case out of the next.
    auto root = NewRootCommand();
    Command* claude = root->Child("launch")->Child("claude");
    Args args = {"launch", "claude"};
    args.insert(args.end(), tc.flags.begin(), tc.flags.end());
    // Parse only: a runner that keeps the command's state for the check.
    ModelAliases got;
    // Swapping the runner before Execute lets the real flag definitions do the parsing while
    // nothing is probed or started. It captures locals of this iteration by reference, so Execute
    // has to run before the iteration ends.
    claude->def().run = [&](Command& cmd, const Args&) -> base::Status {
      got = resolveModelAliases(cmd, tc.cfg);
      return {};
    };
    std::ostringstream sink;
    root->SetOut(sink);
    root->SetErr(sink);
    // Stops the test on a parse failure, because the runner would not have filled `got`; the
    // sink's text explains the failure.
    ASSERT_EQ(root->Execute(args), 0) << tc.name << sink.str();
    EXPECT_EQ(got.model, tc.want.model) << tc.name;
    EXPECT_EQ(got.opus, tc.want.opus) << tc.name;
    EXPECT_EQ(got.sonnet, tc.want.sonnet) << tc.name;
    EXPECT_EQ(got.haiku, tc.want.haiku) << tc.name;
    EXPECT_EQ(got.subagent, tc.want.subagent) << tc.name;
  }
}

struct EnvCase {
  std::string name;
  std::string apiKey;
  std::vector<std::pair<std::string, std::string>> extra;
  std::vector<std::string> inherited;
  // Compared in order: surviving inherited entries come first, then the variables the launcher
  // sets.
  std::vector<std::string> want;
};

TEST(BuildClaudeEnv, ReplacesWhatItSetsAndNeverPassesAnInheritedKey) {
  // The five values differ, so one written under the wrong variable name shows up in the
  // comparison.
  const ModelAliases a{"network:m", "network:o", "network:s", "network:h", "network:helper"};
  // The order must match the list at the top of buildClaudeEnv, since the vectors are compared
  // element by element.
  const std::vector<std::string> set = {
      "ANTHROPIC_BASE_URL=http://127.0.0.1:1", "ANTHROPIC_MODEL=network:m",
      "ANTHROPIC_DEFAULT_OPUS_MODEL=network:o", "ANTHROPIC_DEFAULT_SONNET_MODEL=network:s",
      "ANTHROPIC_DEFAULT_HAIKU_MODEL=network:h", "CLAUDE_CODE_SUBAGENT_MODEL=network:helper",
  };
  // Builds an expected environment as head, the six fixed entries, then tail. with({"A=1"}) gives
  // seven entries starting with A=1; the tail is where an API key lands, because it is appended
  // after the six.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), set.begin(), set.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // ANTHROPIC_MODEL_X survives because the character after the 15 of ANTHROPIC_MODEL is '_' and
  // not '=', and the lower-case name survives because matching is case-sensitive. In the last case
  // VORNAMI_MITIGATIONS is first appended with 0, ANTHROPIC_MODEL is overwritten in its place, and
  // the repeated name then turns the 0 into 1 without adding a second entry; the inherited 9 is
  // dropped.
  const std::vector<EnvCase> cases = {
      {"others pass in order",
       "",
       {},
       {"PATH=/bin", "HOME=/h", "ANTHROPIC_BASE_URL=http://old", "TERM=xterm"},
       with({"PATH=/bin", "HOME=/h", "TERM=xterm"})},
      {"an inherited key never reaches the agent", "", {}, {"ANTHROPIC_API_KEY=secret", "A=1"}, with({"A=1"})},
      {"--api-key sets it", "k", {}, {"ANTHROPIC_API_KEY=secret"}, with({}, {"ANTHROPIC_API_KEY=k"})},
      {"only exact names are replaced",
       "",
       {},
       {"ANTHROPIC_MODEL_X=keep", "anthropic_model=keep", "ANTHROPIC_MODEL=old", "ANTHROPIC_API_KEY_FILE=keep"},
       with({"ANTHROPIC_MODEL_X=keep", "anthropic_model=keep", "ANTHROPIC_API_KEY_FILE=keep"})},
      {"extra entries, the later one winning",
       "",
       {{"VORNAMI_MITIGATIONS", "0"}, {"ANTHROPIC_MODEL", "x"}, {"VORNAMI_MITIGATIONS", "1"}},
       {"VORNAMI_MITIGATIONS=9"},
       {"ANTHROPIC_BASE_URL=http://127.0.0.1:1", "ANTHROPIC_MODEL=x", "ANTHROPIC_DEFAULT_OPUS_MODEL=network:o",
        "ANTHROPIC_DEFAULT_SONNET_MODEL=network:s", "ANTHROPIC_DEFAULT_HAIKU_MODEL=network:h",
        "CLAUDE_CODE_SUBAGENT_MODEL=network:helper", "VORNAMI_MITIGATIONS=1"}},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(buildClaudeEnv("http://127.0.0.1:1", a, tc.apiKey, tc.extra, tc.inherited), tc.want) << tc.name;
  }
}

// ---- The launcher with a fake agent and a fake instance -----------------------

// The fake agent records its arguments, environment and process group, and
// ends as FAKE_EXIT, FAKE_KILL or (with FAKE_WAIT) a forwarded signal say.
constexpr std::string_view kFakeClaude = R"sh(#!/bin/sh
rec="$FAKE_REC"
for a in "$@"; do printf '%s\n' "$a"; done > "$rec/args"
env > "$rec/env"
cut -d' ' -f5 /proc/$$/stat > "$rec/pgid"
trap 'echo INT > "$rec/signal"; exit 7' INT
trap 'echo TERM > "$rec/signal"; exit 7' TERM
if [ -n "$FAKE_WAIT" ]; then
  echo ready > "$rec/ready"
  while :; do sleep 0.05; done
fi
[ -n "$FAKE_KILL" ] && kill -KILL $$
exit "${FAKE_EXIT:-0}"
)sh";

// The fake program started as the private instance: records its arguments,
// session and streams (the arguments file last, as the sign that it is up),
// then stays (FAKE_INSTANCE=serve) or gives up at once.
constexpr std::string_view kFakeInstance = R"sh(#!/bin/sh
rec="$FAKE_REC"
info="pid=$$
sid=$(cut -d' ' -f6 /proc/$$/stat)
stdin=$(readlink /proc/$$/fd/0)
stdout=$(readlink /proc/$$/fd/1)
stderr=$(readlink /proc/$$/fd/2)"
echo "$info" > "$rec/instance.info"
for a in "$@"; do printf '%s\n' "$a"; done > "$rec/instance.tmp"
mv "$rec/instance.tmp" "$rec/instance.args"
if [ "$FAKE_INSTANCE" = serve ]; then exec sleep 30; fi
echo "Another vornami instance is already running; opening its dashboard and exiting."
exit 1
)sh";

// getline consumes the final newline, so a script's last line adds no empty element and an empty
// file gives an empty list. An argument that itself held a newline would come back as two lines.
std::vector<std::string> Lines(const fs::path& path) {
  std::vector<std::string> out;
  std::istringstream in(testutil::ReadText(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Returns the first match. The "=" in the prefix keeps longer names from matching, and the marker
// for a missing name differs from a variable set to nothing. Cleanup code passes the result to
// ParseInt and relies on the marker not being a number.
std::string Value(const std::vector<std::string>& lines, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return l.substr(prefix.size());
  }
  return "<absent>";
}

// Value stops at the first match; counting tells a single entry from none or several.
size_t Count(const std::vector<std::string>& lines, std::string_view name) {
  std::string prefix = std::string(name) + "=";
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// Sets the mode to exactly 0700: without the execute bit the script could not be started as a
// program.
void WriteScript(const fs::path& path, std::string_view text) {
  testutil::WriteText(path, text);
  fs::permissions(path, fs::perms::owner_all);
}

// The command runs in this process, while the agent and the instance are real child processes.
// Tests adjust the health flags, the environment and handoff_ first, then call Run, then read the
// records.
class LaunchTest : public ::testing::Test {
 protected:
  LaunchTest() {
    // Must carry this name, because the launcher looks up "claude" in PATH.
    WriteScript(bin_ / "claude", kFakeClaude);
    WriteScript(bin_ / "fake-vornami", kFakeInstance);
    const char* path = std::getenv("PATH");
    // The scripts' folder comes first so the fake agent wins over an installed one. The rest of
    // PATH stays because the scripts call env, cut, mv, sleep and readlink.
    env_.Set("PATH", bin_.path().string() + ":" + (path ? path : "/usr/bin:/bin"));
    env_.Set("FAKE_REC", rec_.path().string());
    // Planted so the tests can show that an inherited key is dropped and an inherited base URL is
    // replaced.
    env_.Set("ANTHROPIC_API_KEY", "inherited-secret");
    env_.Set("ANTHROPIC_BASE_URL", "http://inherited.example");
    // Cleared so that values from the surrounding shell do not steer the scripts or reach the
    // command.
    for (const char* name :
         {"FAKE_EXIT", "FAKE_KILL", "FAKE_WAIT", "FAKE_INSTANCE", "VORNAMI_PORT", "VORNAMI_ACCEPT_PRIVACY"}) {
      env_.Set(name, std::nullopt);
    }
    // Starting an instance needs the notice accepted (asked on no terminal here).
    testutil::WriteText(home_.path() / ".vornami" / "config.toml", "privacy_accepted = true\n");
    // If the notice were not accepted, a non-interactive terminal makes ensurePrivacyForInstance
    // fail with its hint instead of waiting for an answer.
    handoff_.terminal = Handoff::Terminal{.in = &in_, .out = &out_, .interactive = false};
    // Takes the place of app::ResolveExecutable in spawnPrivateInstance. The call count tells a
    // test whether the launcher went down the start path.
    handoff_.executable = [this]() -> base::Result<fs::path> {
      ++executable_calls_;
      return bin_ / "fake-vornami";
    };
    // An upper bound and not a delay: waitForProxy polls every 100 ms and returns at the first
    // healthy answer.
    handoff_.proxy_wait = 10s;
    handoff_.started_settle = 0ms;
    // healthy_ answers 200 from the first probe, which means reuse. With healthy_once_instance_up_
    // the first probe gets 503, which sends the launcher to start an instance, and later polls
    // succeed once the script has moved instance.args into place.
    server_.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
      bool up = healthy_ || (healthy_once_instance_up_ && fs::exists(rec_ / "instance.args"));
      res.status = up ? 200 : 503;
    });
    server_.Reply("POST", "/capture", 200, R"({"capture":"enabled"})");
    // Fails on purpose, so a test can see that a switch the running instance refuses leads to a
    // warning and not to a failed launch.
    server_.Reply("POST", "/debug", 500, "no");
    server_.Reply("POST", "/timing-profile", 200, R"({"timing_profile":"enabled"})");
  }

  ~LaunchTest() override {
    // A fake instance that stays is ours to end.
    auto info = Lines(rec_ / "instance.info");
    // The recorded id is still right after the script turns into sleep, since exec keeps it. The
    // test for a positive id matters: kill with 0 would signal the test's own process group, and
    // with -1 nearly everything it may signal.
    if (auto pid = base::ParseInt(Value(info, "pid")); pid && *pid > 0) {
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
    }
  }

  std::string Port() const { return std::to_string(server_.port()); }

  // Builds the command tree from handoff_ as it stands now, so a test can change the wait or the
  // executable between runs. Returns the exit status the launcher would end with.
  int Run(Args args) {
    auto root = NewRootCommand({.ensure_privacy_accepted = {}, .handoff = handoff_});
    root->SetOut(out_);
    root->SetErr(err_);
    args.insert(args.begin(), {"launch", "claude"});
    return root->Execute(args);
  }

  // Paths in order of arrival. Filtering by method leaves out the GET health probes, whose number
  // depends on timing.
  std::vector<std::string> Requests(std::string_view method) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) {
      if (r.method == method) out.push_back(r.path);
    }
    return out;
  }

  testutil::TempHome home_{"launch-home"};
  testutil::TempDir bin_{"launch-bin"};
  testutil::TempDir rec_{"launch-rec"};
  testutil::ScopedEnv env_;
  testutil::TestServer server_;
  testutil::LogCapture log_;
  Handoff handoff_;
  int executable_calls_ = 0;
  // Atomic because the server's handler reads the flags on another thread than the test's.
  std::atomic<bool> healthy_{false};
  std::atomic<bool> healthy_once_instance_up_{false};
  std::istringstream in_;
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(LaunchTest, AHealthyInstanceIsReusedAndItsSwitchesTurnedOn) {
  healthy_ = true;
  // The first -p is the launcher's port. What follows "--" belongs to the agent, so its own -p and
  // --model arrive there unchanged and do not affect the aliases.
  ASSERT_EQ(Run({"-p", Port(), "--capture", "-v", "--", "-p", "say hi", "--model", "local:qwen3:8b"}), 0)
      << err_.str();
  EXPECT_EQ(executable_calls_, 0);
  // The order is that of the launcher's table of switches. /debug is listed although it answers
  // 500, and /timing-profile is missing because its flag was not given.
  EXPECT_THAT(Requests("POST"), ElementsAre("/capture", "/debug"));
  for (const auto& r : server_.requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.body, "") << r.path;
    EXPECT_FALSE(r.HasHeader("Content-Type")) << r.path;
  }
  const std::string base = "http://127.0.0.1:" + Port();
  EXPECT_THAT(log_.Lines(), Contains("Using existing vornami instance at " + base));
  EXPECT_THAT(log_.Lines(), Contains("[capture] Request capture enabled on running instance"));
  EXPECT_THAT(log_.Lines(), Contains("Warning: could not enable debug on running instance: unexpected status 500"));
  EXPECT_THAT(log_.Lines(), Contains("Launching Claude Code (opus=network:auto, sonnet=network:auto, "
                                     "haiku=network:auto, subagent=network:helper)"));
  // The platform is written as linux, which the scripts need anyway for /proc.
  EXPECT_THAT(log_.Lines(), Contains(HasSubstr("vornami " + std::string(Version()) + " (linux/")));

  EXPECT_THAT(Lines(rec_ / "args"), ElementsAre("-p", "say hi", "--model", "local:qwen3:8b"));
  auto env = Lines(rec_ / "env");
  EXPECT_EQ(Count(env, "ANTHROPIC_BASE_URL"), 1u);
  EXPECT_EQ(Value(env, "ANTHROPIC_BASE_URL"), base);
  EXPECT_EQ(Count(env, "ANTHROPIC_API_KEY"), 0u);
  EXPECT_EQ(Value(env, "ANTHROPIC_MODEL"), "network:auto");
  EXPECT_EQ(Value(env, "ANTHROPIC_DEFAULT_OPUS_MODEL"), "network:auto");
  EXPECT_EQ(Value(env, "CLAUDE_CODE_SUBAGENT_MODEL"), "network:helper");
  EXPECT_EQ(Value(env, "VORNAMI_MITIGATIONS"), "<absent>");
  EXPECT_EQ(Value(env, "FAKE_REC"), rec_.path().string());
  // The agent is in our process group: the terminal's foreground job.
  EXPECT_EQ(base::TrimSpace(testutil::ReadText(rec_ / "pgid")), std::to_string(getpgrp()));
  EXPECT_THAT(err_.str(), IsEmpty());
}

TEST_F(LaunchTest, PortFromTheConfigurationAndTheAgentsSettingsFromFlags) {
  healthy_ = true;
  // Replaces the fixture's file, including its accepted notice. That does no harm here, because
  // the reuse path does not ask for it. With no -p given, the port comes from listen_port.
  testutil::WriteText(home_.path() / ".vornami" / "config.toml",
                      "listen_port = " + Port() + "\nopus_model = \"cfg-opus\"\n");
  ASSERT_EQ(Run({"--api-key", "k-1", "--clean", "--timing-profile", "--haiku", "small"}), 0) << err_.str();
  EXPECT_EQ(executable_calls_, 0);
  EXPECT_THAT(Requests("POST"), ElementsAre("/timing-profile"));
  EXPECT_THAT(log_.Lines(), Contains("[timing] Cross-node timing profiles enabled on running instance"));
  auto env = Lines(rec_ / "env");
  EXPECT_EQ(Value(env, "ANTHROPIC_BASE_URL"), "http://127.0.0.1:" + Port());
  EXPECT_EQ(Value(env, "ANTHROPIC_API_KEY"), "k-1");
  EXPECT_EQ(Count(env, "ANTHROPIC_API_KEY"), 1u);
  EXPECT_EQ(Value(env, "ANTHROPIC_DEFAULT_OPUS_MODEL"), "network:cfg-opus");
  EXPECT_EQ(Value(env, "ANTHROPIC_DEFAULT_HAIKU_MODEL"), "network:small");
  for (const char* name : {"VORNAMI_REWRITE_THINKING", "VORNAMI_MITIGATIONS", "VORNAMI_STATUS_BLOCKS"}) {
    EXPECT_EQ(Value(env, name), "0") << name;
  }
  EXPECT_THAT(Lines(rec_ / "args"), IsEmpty());
}

TEST_F(LaunchTest, WithoutAnInstanceOneIsStartedDetachedAndWaitedFor) {
  healthy_once_instance_up_ = true;
  env_.Set("FAKE_INSTANCE", "serve");
  ASSERT_EQ(Run({"-p", Port(), "--timing-profile", "--capture", "--verbose", "extra"}), 0) << err_.str();
  EXPECT_EQ(executable_calls_, 1);
  // Switches appear in the order spawnPrivateInstance appends them, not in the order typed:
  // --timing-profile was given first and comes last.
  EXPECT_THAT(Lines(rec_ / "instance.args"),
              ElementsAre("private", "-p", Port(), "--capture", "--verbose", "--timing-profile"));
  auto info = Lines(rec_ / "instance.info");
  // A session of its own, no terminal, its output in the configuration folder.
  EXPECT_EQ(Value(info, "sid"), Value(info, "pid"));
  EXPECT_EQ(Value(info, "stdin"), "/dev/null");
  const fs::path log = home_.path() / ".vornami" / "private-instance.log";
  EXPECT_EQ(Value(info, "stdout"), log.string());
  EXPECT_EQ(Value(info, "stderr"), log.string());
  EXPECT_EQ(testutil::FileMode(log), 0600u);
  // The switches went on the command line, not through the running proxy.
  EXPECT_THAT(Requests("POST"), IsEmpty());
  EXPECT_THAT(log_.Lines(), Contains("Starting vornami private on port " + Port() + "..."));
  EXPECT_THAT(log_.Lines(), Contains("vornami started at http://127.0.0.1:" + Port()));
  EXPECT_THAT(Lines(rec_ / "args"), ElementsAre("extra"));
}

struct StartFailure {
  std::string name;
  std::string instance;  // FAKE_INSTANCE
  // False makes the lookup of the program fail, before anything is started.
  bool resolvable;
  // Short where the time-out itself is expected; 20 s elsewhere, so a time-out cannot pass for the
  // expected error.
  std::chrono::milliseconds wait;
  std::string error;  // the message after "Error: "
};

TEST_F(LaunchTest, AnInstanceThatCannotServeFailsTheLaunch) {
  const std::string log = (home_.path() / ".vornami" / "private-instance.log").string();
  // With a 400 ms wait the launcher probes at about 100, 200 and 300 ms, gets 503 each time and
  // gives up at the deadline. In the second case a poll finds the child ended with status 1 and
  // reports that long before the 20 s are over.
  const std::vector<StartFailure> cases = {
      {"never healthy", "serve", true, 400ms,
       "vornami failed to start: timed out waiting for proxy at http://127.0.0.1:" + Port()},
      {"gives up at once", "fail", true, 20s,
       "vornami failed to start: proxy exited: exit status 1 (log: " + log + ")"},
      {"no executable", "serve", false, 20s,
       "failed to start vornami: find vornami binary: resolve executable: gone"},
  };
  for (const auto& tc : cases) {
    env_.Set("FAKE_INSTANCE", tc.instance);
    handoff_.proxy_wait = tc.wait;
    // The replacement stays in handoff_ for the rest of the loop, so an unresolvable case has to
    // come last.
    if (!tc.resolvable) {
      handoff_.executable = []() -> base::Result<fs::path> { return base::Fail("resolve executable: gone"); };
    }
    // Runs share one error stream; without emptying it, StartsWith would match an earlier case's
    // message.
    err_.str("");
    EXPECT_EQ(Run({"-p", Port()}), 1) << tc.name;
    EXPECT_THAT(err_.str(), ::testing::StartsWith("Error: " + tc.error + "\n")) << tc.name;
    EXPECT_FALSE(fs::exists(rec_ / "args")) << tc.name << ": the agent ran";
    // The log is truncated at each start, so this text comes from the instance of this case.
    if (tc.instance == "fail") {
      EXPECT_THAT(testutil::ReadText(log), HasSubstr("Another vornami instance is already running")) << tc.name;
    }
    // End a fake that stays before the next case starts one.
    auto info = Lines(rec_ / "instance.info");
    if (auto pid = base::ParseInt(Value(info, "pid")); pid && *pid > 0) {
      ::kill(static_cast<pid_t>(*pid), SIGKILL);
      ::waitpid(static_cast<pid_t>(*pid), nullptr, 0);
    }
    // Otherwise the destructor would read the id again and signal a process already collected,
    // whose number may since belong to another.
    fs::remove(rec_ / "instance.info");
    fs::remove(rec_ / "instance.args");
  }
}

// A port no proxy can have is refused before anything is probed or started.
TEST_F(LaunchTest, AnImpossiblePortFailsFirst) {
  // These parse as integers, so it is the range check after flag parsing that rejects them; 0 and
  // 70000 lie on either side of 1-65535.
  for (const std::string port : {"70000", "0", "-1"}) {
    err_.str("");
    EXPECT_EQ(Run({"-p", port}), 1) << port;
    EXPECT_THAT(err_.str(), ::testing::StartsWith("Error: invalid port " + port + ": must be 1-65535\n")) << port;
  }
  // Without a flag the configured port reaches the same check.
  testutil::WriteText(home_.path() / ".vornami" / "config.toml", "privacy_accepted = true\nlisten_port = 99999\n");
  err_.str("");
  EXPECT_EQ(Run({}), 1);
  EXPECT_THAT(err_.str(), ::testing::StartsWith("Error: invalid port 99999: must be 1-65535\n"));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(executable_calls_, 0);
  EXPECT_FALSE(fs::exists(rec_ / "args"));
}

TEST_F(LaunchTest, WithoutTheAgentNothingHappens) {
  // Finding the agent is the launcher's first step, so a failure there comes before the
  // configuration is loaded or the proxy probed.
  env_.Set("PATH", "/nonexistent");
  EXPECT_EQ(Run({"-p", Port()}), 1);
  EXPECT_THAT(err_.str(), ::testing::StartsWith("Error: claude not found in PATH. Install Claude Code first: "
                                                "https://docs.anthropic.com/en/docs/claude-code/setup\n"));
  EXPECT_EQ(server_.request_count(), 0u);
  EXPECT_EQ(executable_calls_, 0);
}

struct ExitCase {
  std::string name;
  std::string var;
  std::string value;
  int status;
};

// An agent killed by SIGKILL, signal 9, is reported as 128 + 9 = 137, as a shell does.
TEST_F(LaunchTest, TheAgentsExitStatusIsOurs) {
  healthy_ = true;
  const std::vector<ExitCase> cases = {
      {"clean exit", "FAKE_EXIT", "0", 0},
      {"status 2", "FAKE_EXIT", "2", 2},
      {"killed", "FAKE_KILL", "1", 128 + SIGKILL},
  };
  for (const auto& tc : cases) {
    env_.Set(tc.var, tc.value);
    err_.str("");
    EXPECT_EQ(Run({"-p", Port()}), tc.status) << tc.name;
    // A failing agent is no command error.
    EXPECT_THAT(err_.str(), IsEmpty()) << tc.name;
    // Unset again because the script tests FAKE_KILL before FAKE_EXIT, and a leftover would decide
    // a later case.
    env_.Set(tc.var, std::nullopt);
  }
}

TEST_F(LaunchTest, InterruptAndTerminateReachTheAgent) {
  healthy_ = true;
  env_.Set("FAKE_WAIT", "1");
  for (int sig : {SIGINT, SIGTERM}) {
    // A leftover ready file would let the sender fire too early. The script writes it after
    // setting its traps, and the launcher subscribes to the signals before starting the agent; a
    // signal before that subscription would hit the test process with its default action and end
    // it.
    fs::remove(rec_ / "ready");
    fs::remove(rec_ / "signal");
    std::thread sender([&] {
      // Waits at most 1000 times 10 ms, about 10 s, so a script that does not come up cannot hold
      // the thread forever.
      for (int i = 0; i < 1000 && !fs::exists(rec_ / "ready"); ++i) std::this_thread::sleep_for(10ms);
      // To the launcher only: it passes the signal on.
      ::kill(getpid(), sig);
    });
    int status = Run({"-p", Port()});
    sender.join();
    // 7 is the status from the script's trap. An agent ended by the signal itself would give 130
    // or 143, so this shows it was able to handle the signal and exit on its own.
    EXPECT_EQ(status, 7) << strsignal(sig);
    EXPECT_EQ(base::TrimSpace(testutil::ReadText(rec_ / "signal")), sig == SIGINT ? "INT" : "TERM");
  }
}

}  // namespace
}  // namespace vornami::cmd
