// `launch claude`: runs the coding agent with its base URL on the local
// proxy, reusing an instance that already serves there or starting a
// private one in the background first.
//
// The agent shares this process's terminal, standard streams and process
// group, so it reads the keyboard as the foreground job; interrupt and
// terminate are taken from the launcher while the agent runs and passed on,
// and the agent's exit status becomes the launcher's.
#include "cmd/internal/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "base/files.h"
#include "base/platform.h"
#include "base/process.h"
#include "base/signals.h"
#include "cmd/internal/run_mode.h"
#include "cmd/root.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"

extern char** environ;

namespace vornami::cmd {

namespace {

using namespace std::chrono_literals;

constexpr auto kRemoteTimeout = 5s;
constexpr auto kPollEvery = 100ms;
constexpr std::string_view kInstallDocs = "https://docs.anthropic.com/en/docs/claude-code/setup";
constexpr std::string_view kInstanceLog = "private-instance.log";

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

// Where the started instance writes: its log file under the configuration
// folder, else the null device. The descriptor is closed on exec; the
// child gets its own copy as its standard output and error.
std::pair<int, std::string> OpenInstanceLog() {
  if (auto dir = config::ConfigDir(); dir && base::EnsureDir(*dir, 0700)) {
    std::string path = (*dir / kInstanceLog).string();
    // Appending writers only, so an instance still writing never leaves a hole.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) return {fd, path};
  }
  return {::open("/dev/null", O_WRONLY | O_CLOEXEC), ""};
}

base::Status RunLaunchClaude(Command& cmd, const Args& args, const Handoff& handoff) {
  const std::string claude = base::LookPath("claude");
  if (claude.empty()) {
    return base::Fail(fmt::format("claude not found in PATH. Install Claude Code first: {}", kInstallDocs));
  }
  config::Config cfg;
  if (auto loaded = config::Load(); loaded) {
    cfg = std::move(*loaded);
  } else {
    logx::Printf("Warning: could not load config: {} (using defaults)", loaded.error().message());
    cfg = config::DefaultConfig();
  }
  const int64_t port = proxyPort(cmd, cfg);
  if (port < 1 || port > 65535) return base::Fail(fmt::format("invalid port {}: must be 1-65535", port));
  const std::string proxy = fmt::format("http://127.0.0.1:{}", port);
  const bool capture = cmd.GetBool("capture");
  const bool verbose = cmd.GetBool("verbose");
  const bool timing = cmd.GetBool("timing-profile");

  if (isProxyHealthy(proxy)) {
    logx::Printf("Using existing vornami instance at {}", proxy);
    struct Remote {
      bool on;
      std::string_view path, done, what;
    };
    const Remote remotes[] = {
        {capture, "/capture", "[capture] Request capture enabled on running instance", "capture"},
        {verbose, "/debug", "[debug] Debug diagnostics enabled on running instance", "debug"},
        {timing, "/timing-profile", "[timing] Cross-node timing profiles enabled on running instance",
         "timing profile"},
    };
    for (const Remote& r : remotes) {
      if (!r.on) continue;
      if (auto st = enableRemote(proxy, r.path, r.done); !st) {
        logx::Printf("Warning: could not enable {} on running instance: {}", r.what, st.error().message());
      }
    }
  } else {
    // The instance runs detached with no terminal of its own: the notice is
    // read and accepted here, before it starts.
    if (auto st = ensurePrivacyForInstance(handoff); !st) return st;
    auto started = spawnPrivateInstance(port, capture, verbose, timing, handoff);
    if (!started) {
      return base::Fail(base::Error::Wrap("failed to start vornami", started.error()));
    }
    // Without a tray or console of its own, an instance that gives up at
    // once would otherwise only show as a time-out.
    auto exited = [instance = *started]() -> std::optional<base::Error> {
      auto end = base::ChildEnded(instance.pid);
      if (!end) return std::nullopt;
      std::string text = base::ExitText(end->exit_code, end->term_signal);
      if (!instance.log.empty()) text += fmt::format(" (log: {})", instance.log);
      return base::Error(std::move(text));
    };
    if (auto st = waitForProxy(proxy, handoff.proxy_wait, exited); !st) {
      return base::Fail(base::Error::Wrap("vornami failed to start", st.error()));
    }
    std::this_thread::sleep_for(handoff.started_settle);
    logx::Printf("vornami started at {}", proxy);
  }

  const ModelAliases aliases = resolveModelAliases(cmd, cfg);
  std::vector<std::pair<std::string, std::string>> extra;
  if (cmd.GetBool("clean")) {
    extra = {{"VORNAMI_REWRITE_THINKING", "0"}, {"VORNAMI_MITIGATIONS", "0"}, {"VORNAMI_STATUS_BLOCKS", "0"}};
  }
  base::ChildSpec agent;
  agent.argv.push_back(claude);
  agent.argv.insert(agent.argv.end(), args.begin(), args.end());
  agent.env = buildClaudeEnv(proxy, aliases, cmd.GetString("api-key"), extra, CurrentEnvironment());

  base::SignalSubscription signals({SIGINT, SIGTERM});
  logx::Printf("vornami {} ({}/{})", Version(), base::BuildOS(), base::BuildArchitecture());
  logx::Printf("Launching Claude Code (opus={}, sonnet={}, haiku={}, subagent={})", aliases.opus, aliases.sonnet,
               aliases.haiku, aliases.subagent);
  auto pid = base::StartChild(agent);
  if (!pid) return base::Fail(base::Error::Wrap("failed to start claude", pid.error()));

  std::thread forward([&signals, pid = *pid] {
    while (auto sig = signals.Next()) (void)::kill(pid, *sig);  // a failed delivery changes nothing
  });
  // The agent stays uncollected until forwarding has stopped, so its id is
  // never someone else's when a late signal is passed on.
  auto end = base::WaitChild(*pid, /*reap=*/false);
  signals.Stop();
  forward.join();
  (void)base::WaitChild(*pid);  // collects it; the status is already known
  if (!end) return base::Fail(base::Error::Wrap("claude exited with error", end.error()));
  if (end->exit_code == 0) return {};
  // As a shell reports it: a signal's end is 128 plus its number.
  cmd.RequestExit(end->term_signal != 0 ? 128 + end->term_signal : end->exit_code);
  return {};
}

}  // namespace

base::Status ensurePrivacyForInstance(const Handoff& handoff) {
  auto accepted = config::PrivacyAcceptedWithoutAsking("private");
  if (!accepted) return base::WrapFail("load config", accepted.error());
  if (*accepted) return {};
  Handoff::Terminal term = handoff.terminal.value_or(
      Handoff::Terminal{.in = &std::cin, .out = &std::cout, .interactive = isatty(STDIN_FILENO) == 1});
  // Standard input belongs to the agent when it is no terminal: nothing is
  // read from it.
  if (!term.interactive) return base::Fail(std::string(kLaunchPrivacyHint));
  return config::EnsurePrivacyAccepted(*term.in, *term.out);
}

ModelAliases resolveModelAliases(const Command& cmd, const config::Config& cfg) {
  auto pick = [&](std::string_view flag, const std::string& configured, const std::string& fallback) {
    const std::string& given = cmd.GetString(flag);
    if (!given.empty()) return given;
    return configured.empty() ? fallback : configured;
  };
  const std::string model = pick("model", cfg.Model, "auto");
  return {
      .model = "network:" + model,
      .opus = "network:" + pick("opus", cfg.OpusModel, model),
      .sonnet = "network:" + pick("sonnet", cfg.SonnetModel, model),
      .haiku = "network:" + pick("haiku", cfg.HaikuModel, model),
      .subagent = "network:" + pick("subagent", cfg.SubagentModel, "helper"),
  };
}

std::vector<std::string> buildClaudeEnv(const std::string& proxy, const ModelAliases& aliases,
                                        const std::string& apiKey,
                                        const std::vector<std::pair<std::string, std::string>>& extra,
                                        const std::vector<std::string>& inherited) {
  std::vector<std::pair<std::string, std::string>> set = {
      {"ANTHROPIC_BASE_URL", proxy},
      {"ANTHROPIC_MODEL", aliases.model},
      {"ANTHROPIC_DEFAULT_OPUS_MODEL", aliases.opus},
      {"ANTHROPIC_DEFAULT_SONNET_MODEL", aliases.sonnet},
      {"ANTHROPIC_DEFAULT_HAIKU_MODEL", aliases.haiku},
      {"CLAUDE_CODE_SUBAGENT_MODEL", aliases.subagent},
  };
  if (!apiKey.empty()) set.emplace_back("ANTHROPIC_API_KEY", apiKey);
  for (const auto& [name, value] : extra) {
    auto it = std::find_if(set.begin(), set.end(), [&](const auto& e) { return e.first == name; });
    if (it != set.end()) {
      it->second = value;
    } else {
      set.emplace_back(name, value);
    }
  }
  auto removed = [&](std::string_view entry) {
    if (entry.starts_with("ANTHROPIC_API_KEY=")) return true;
    for (const auto& [name, value] : set) {
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    }
    return false;
  };
  std::vector<std::string> out;
  out.reserve(inherited.size() + set.size());
  for (const std::string& entry : inherited) {
    if (!removed(entry)) out.push_back(entry);
  }
  for (const auto& [name, value] : set) out.push_back(name + "=" + value);
  return out;
}

base::Status enableRemote(const std::string& proxy, std::string_view path, std::string_view done_line) {
  auto client = httpclient::ShortRequestWithTimeout(std::chrono::duration_cast<std::chrono::seconds>(kRemoteTimeout));
  auto resp = client->Do(base::Context::Background().WithTimeout(kRemoteTimeout),
                         {.method = "POST", .url = proxy + std::string(path)}, 1 << 16);
  if (!resp) return base::Fail(resp.error());
  if (resp->status != 200) return base::Fail(fmt::format("unexpected status {}", resp->status));
  logx::Print(done_line);
  return {};
}

base::Result<StartedInstance> spawnPrivateInstance(int64_t port, bool capture, bool verbose, bool timingProfile,
                                                   const Handoff& handoff) {
  auto exe = handoff.executable ? handoff.executable() : app::ResolveExecutable();
  if (!exe) return base::Fail(base::Error::Wrap("find vornami binary", exe.error()));
  base::ChildSpec cs;
  cs.argv = {exe->string(), "private", "-p", std::to_string(port)};
  if (capture) cs.argv.push_back("--capture");
  if (verbose) cs.argv.push_back("--verbose");
  if (timingProfile) cs.argv.push_back("--timing-profile");
  // A session of its own: no terminal, so closing this one never ends it.
  cs.new_session = true;
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto [out, log] = OpenInstanceLog();
  cs.stdin_fd = devnull;
  cs.stdout_fd = out;
  cs.stderr_fd = out;
  logx::Printf("Starting vornami private on port {}...", port);
  auto pid = base::StartChild(cs);
  if (devnull >= 0) ::close(devnull);
  if (out >= 0) ::close(out);
  if (!pid) return base::Fail(base::Error::Wrap("start vornami", pid.error()));
  // Not waited for: it outlives the launcher and the agent.
  return StartedInstance{.pid = *pid, .log = log};
}

base::Status waitForProxy(const std::string& proxy, std::chrono::milliseconds timeout,
                          const std::function<std::optional<base::Error>()>& exited) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto next = std::chrono::steady_clock::now() + kPollEvery;
  while (true) {
    std::this_thread::sleep_until(std::min(next, deadline));
    if (exited) {
      if (auto end = exited()) return base::Fail(base::Error::Wrap("proxy exited", *end));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::Fail(fmt::format("timed out waiting for proxy at {}", proxy));
    }
    next += kPollEvery;
    if (isProxyHealthy(proxy)) return {};
  }
}

void AddLaunchCommand(Command& root, const Handoff& handoff) {
  Command& launch = root.AddCommand({
      .use = "launch",
      .short_help = "Launch an application with vornami proxy",
      .long_help = "Launch an application pre-configured to use vornami as its LLM backend.",
  });
  Command& claude = launch.AddCommand({
      .use = "claude",
      .short_help = "Launch Claude Code with vornami proxy",
      .long_help = "Launch Claude Code pre-configured to use the vornami network for inference.\n\n"
                   "This command:\n"
                   "  1. Uses an existing vornami instance, or starts a new one (visible in tray)\n"
                   "  2. Configures Claude Code to use the local proxy\n"
                   "  3. Launches Claude Code with the correct environment variables\n\n"
                   "If vornami is already running, the existing instance is reused.\n"
                   "If not, a new vornami process is spawned in private mode with system tray.",
      .run = [handoff](Command& cmd, const Args& args) { return RunLaunchClaude(cmd, args, handoff); },
  });
  FlagSet& f = claude.Flags();
  f.Int("port", kDefaultProxyPort, "Local proxy listen port").Short('p');
  f.String("model", "", "Default network model (default: from config)");
  f.String("opus", "", "Model for /model opus alias");
  f.String("sonnet", "", "Model for /model sonnet alias");
  f.String("haiku", "", "Model for /model haiku alias");
  f.String("subagent", "", "Model/tier for CC sub-agents (default: helper)");
  f.String("api-key", "", "Anthropic API key to pass to Claude Code (omit to use existing auth)");
  f.Bool("clean", false, "Disable thinking rewrite, mitigations, and status blocks for clean Ollama-like output");
  f.Bool("capture", false, "Capture outgoing requests to ~/vornami/captures/");
  f.Bool("verbose", false, "Enable debug diagnostics (pipeline timing, optimization trace, retries, sub-agents)")
      .Short('v');
  f.Bool("timing-profile", false, "Log per-request cross-node timing breakdown ([timing] on stderr)");
}

}  // namespace vornami::cmd
