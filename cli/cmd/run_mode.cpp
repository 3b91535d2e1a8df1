/*
 * Turns the flags of the commands that start the app into a running app. A command declares its
 * flags with addRunModeFlags; when it runs, buildRunOptions collects the overrides,
 * applyRunFlagEffects turns on the process-wide switches, and the no-tray answer it returns goes
 * into handOver. The remaining functions work out the local proxy's port, ask whether something
 * answers there, and change the mode stored in the configuration.
 */
#include "cmd/internal/run_mode.h"

#include <chrono>
#include <ostream>

#include <fmt/format.h>

#include "capture/capture.h"
#include "cmd/root.h"
#include "debug/diagnostics.h"
#include "httpclient/httpclient.h"
#include "logx/logx.h"
#include "timingprofile/timingprofile.h"
#ifdef VORNAMI_APPINDICATOR
#include "app/appindicator/appindicator.h"
#endif

namespace vornami::cmd {

namespace {

constexpr auto kHealthTimeout = std::chrono::seconds(2);

// False for a flag the command does not define, so buildRunOptions can ask for "region" on any
// command. A flag given with its default value still counts as set.
bool UserSet(const Command& cmd, std::string_view name) {
  const Flag* f = cmd.LookupFlag(name);
  return f != nullptr && f->changed();
}

// Reads the value, where UserSet reads whether it was given: `--no-tray=false` is set but not on.
// The type is tested first because std::get throws when the variant holds another type.
bool SwitchOn(const Command& cmd, std::string_view name) {
  const Flag* f = cmd.LookupFlag(name);
  return f != nullptr && f->type() == FlagType::kBool && std::get<bool>(f->value());
}

}  // namespace

void addRunModeFlags(Command& cmd, bool network) {
  FlagSet& f = cmd.Flags();
  f.Int("port", kDefaultProxyPort, "Local proxy listen port").Short('p');
  f.String("ollama-url", "http://localhost:11434", "Local Ollama API URL");
  f.String("model", "", network ? "Model to advertise (default: from relay)" : "Model name (default: from relay)");
  if (network) {
    f.String("region", "",
             "Short location code for this node's nickname, e.g. OCE/EU/AMER (default: derived from timezone)");
  }
  f.Bool("no-tray", false, "Run without system tray (headless mode)");
  f.Bool("verbose", false, "Enable verbose debug logging").Short('v');
  if (network) {
    f.Int("max-context", 0, "Maximum context length for benchmark (0 = use default 65536)");
    f.Bool("pull", false, "Download missing benchmark models without prompting");
  }
  f.Bool("capture", false, "Capture outgoing requests to ~/vornami/captures/");
  f.Bool("timing-profile", false, "Log per-request cross-node timing breakdown ([timing] on stderr)");
}

// A field stays at its initial value unless the user gave the flag, so a flag's default never
// hides what the configuration says.
app::RunOptions buildRunOptions(const Command& cmd, std::string mode) {
  app::RunOptions o;
  o.Mode = std::move(mode);
  if (UserSet(cmd, "ollama-url")) o.OllamaURL = cmd.GetString("ollama-url");
  if (UserSet(cmd, "port")) o.ListenPort = cmd.GetInt64("port");
  if (UserSet(cmd, "model")) o.Model = cmd.GetString("model");
  if (UserSet(cmd, "region")) o.Region = cmd.GetString("region");
  return o;
}

// The effects follow the order written here, not that of the command line. No-tray is only
// reported back; handOver applies it.
bool applyRunFlagEffects(const Command& cmd) {
  const bool noTray = SwitchOn(cmd, "no-tray");
  if (SwitchOn(cmd, "verbose")) {
    debug::SetEnabled(true);
    logx::SetVerbose(true);
  }
  if (SwitchOn(cmd, "capture")) {
    capture::Enable();
    logx::Print("[capture] Request capture enabled — saving to ~/vornami/captures/");
  }
  if (SwitchOn(cmd, "timing-profile")) {
    timingprofile::Enable();
    logx::Print("[timing] Cross-node timing profiles enabled");
  }
  return noTray;
}

// Overwrites any NoTray already in the options. The cleanup comes before the branch, so it also
// happens when run_app is injected.
base::Status handOver(const Handoff& handoff, app::RunOptions options, bool noTray) {
  options.NoTray = noTray;
  app::CleanupOldBinary();
  if (handoff.run_app) return handoff.run_app(std::string(Version()), options);
  app::Deps deps = app::Deps::Defaults();
#ifdef VORNAMI_APPINDICATOR
  deps.tray = appindicator::Factory();
#endif
  return app::Run(std::string(Version()), std::move(options), std::move(deps));
}

// A configured port of 0 means none is set. With 11500 configured, `-p 12000` gives 12000, no flag
// gives 11500, and neither gives the default.
int64_t proxyPort(const Command& cmd, const config::Config& cfg) {
  if (UserSet(cmd, "port")) return cmd.GetInt64("port");
  return cfg.ListenPort != 0 ? cfg.ListenPort : kDefaultProxyPort;
}

// An unreadable configuration is no failure here: the port then comes from the flag or the
// default.
bool instanceServes(const Command& cmd) {
  auto cfg = config::Load();
  int64_t port = kDefaultProxyPort;
  if (cfg) {
    port = proxyPort(cmd, *cfg);
  } else if (UserSet(cmd, "port")) {
    port = cmd.GetInt64("port");
  }
  return isProxyHealthy(fmt::format("http://127.0.0.1:{}", port));
}

bool isProxyHealthy(std::string_view proxy) {
  auto client = httpclient::ShortRequestWithTimeout(kHealthTimeout);
  auto resp = client->Do(base::Context::Background().WithTimeout(kHealthTimeout),
                         {.method = "GET", .url = std::string(proxy) + "/health"}, 1 << 16);
  // A failed request, such as a refused connection or a timeout, counts as not healthy, like any
  // status but 200.
  return resp && resp->status == 200;
}

base::Status switchModeViaConfig(std::string_view mode, std::ostream& out) {
  auto cfg = config::Load();
  if (!cfg) return base::WrapFail("load config", cfg.error());
  // The word "public" is stored as "network", while the message below repeats the word as given.
  cfg->NetworkMode = mode == "public" ? "network" : std::string(mode);
  if (auto st = config::Save(*cfg); !st) return base::WrapFail("save config", st.error());
  out << fmt::format("Switched to {} mode\n", mode) << std::flush;
  return {};
}

}  // namespace vornami::cmd
