// The first run on a new machine: detect the hardware, confirm an install
// plan, make Ollama and the tier models available, benchmark the helper and
// worker tiers, classify the machine, choose a mode, set up an account,
// offer start at login and open the chat page.
//
//   onboard::StateMachine sm = onboard::NewStateMachine(
//       onboard::NewProductionDeps(ollama_url, relay_url));
//   onboard::Result r = sm.Run();
//
// The machine acts only through its `Deps`, so tests drive every path with
// fakes; it writes no file itself (its caller saves the classification and
// the client-only verdict from the Result).
//
// Files: statemachine.cpp (states, plan, recovery rules), production.cpp
// (the real operations), autostart.cpp (start-at-login files), login.cpp
// (the device login and storing its key).
//
// Threads: everything runs on the caller's thread, one operation at a time.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "classify/bandwidth.h"
#include "classify/classification.h"
#include "classify/fit.h"
#include "classify/hardware.h"
#include "termui/browser.h"

namespace vornami::onboard {

enum class State : int {
  kHardwareDetected = 0,
  kConfirmPlan = 1,
  kDepsInstalled = 2,
  kBenchmark2B = 3,
  kBenchmark9B = 4,
  kClassification = 5,
  kModeSelection = 6,
  kAccountCreation = 7,
  kAutoStart = 8,
  kBootChat = 9,
  kComplete = 10,
};
std::string String(State s);  // "hardware_detected", …; "unknown(%d)"

enum class Mode : int { kOpenNetwork = 0, kGroup = 1, kPrivate = 2 };
std::string String(Mode m);  // "open_network", "group", "private"; "unknown(%d)"

enum class AccountType : int { kGitHub = 0, kAnonymous = 1 };
enum class ExitReason : int { kCompleted = 0, kDeclined = 1, kError = 2 };

struct Result {
  ExitReason Exit = ExitReason::kCompleted;
  std::optional<classify::Classification> Classification{};
  std::optional<classify::ClientOnlyVerdict> ClientOnly{};
  onboard::Mode Mode = onboard::Mode::kOpenNetwork;
  onboard::AccountType AccountType = onboard::AccountType::kGitHub;
  bool AutoStart = false;
  State LastState = State::kHardwareDetected;
  std::optional<base::Error> Error{};
};

struct ModelPlan {
  std::string Name{};
  double SizeMB = 0;
};

struct InstallPlan {
  double CLISizeMB = 0;
  bool NeedsOllama = false;
  double OllamaSizeMB = 0;
  std::vector<ModelPlan> Models{};
  double TotalSizeMB = 0;
  bool ClientOnly = false;
  std::string Reason{};            // shown to the user
  std::string ClientOnlyReason{};  // a classify::ClientOnlyReason code
  std::string ClientOnlyDetail{};
};

using PullProgressFunc = std::function<void(double percent)>;
using BandwidthProbe =
    std::function<std::optional<classify::BandwidthGate>(const classify::HardwareInfo&, const classify::PrescreenResult&)>;

// The operations the machine acts through; the optional ones may be left
// empty and are then skipped.
struct Deps {
  std::function<base::Result<classify::HardwareInfo>()> DetectHardware{};
  BandwidthProbe ProbeBandwidth{};  // optional
  std::function<base::Result<bool>(const InstallPlan&)> ConfirmPlan{};
  std::function<base::Status()> InstallOllama{};
  std::function<base::Status(const std::string& model, const PullProgressFunc& progress)> PullModel{};
  std::function<base::Status(const std::string& source, const std::string& target)> CopyModel{};  // optional
  std::function<base::Result<classify::BenchmarkResult>(const classify::TierSpec&)> RunBenchmark{};
  std::function<base::Result<std::vector<classify::TierSpec>>()> FetchTiers{};  // optional
  std::function<base::Result<Mode>(bool client_only)> SelectMode{};
  std::function<base::Result<AccountType>(Mode)> CreateAccount{};
  std::function<base::Result<bool>()> PromptAutoStart{};
  std::function<base::Status(const std::string& platform)> InstallAutoStart{};  // optional
  std::function<base::Status()> BootChat{};                                    // optional
  std::function<bool()> OllamaRunning{};                                       // optional
};

class StateMachine {
 public:
  // Runs the states until complete (or an early end).
  Result Run();

  State current() const { return current_; }

 private:
  friend StateMachine NewStateMachine(Deps deps);
  struct stateSpec {
    std::function<base::Result<State>(StateMachine&)> handler;
    std::function<State(StateMachine&, const base::Error&)> recovery;
    std::chrono::seconds timeout{0};  // declared, never applied: each handler is waited for
  };

  base::Result<State> confirmPlan();
  base::Result<State> depsInstalled();
  base::Result<State> benchmark2B();
  base::Result<State> classification();
  base::Status benchmarkTier(std::string_view role);
  const classify::TierSpec* findTier(std::string_view role) const;
  Result completed() const;

  Deps deps_;
  State current_ = State::kHardwareDetected;
  classify::HardwareInfo hardware_{};
  InstallPlan plan_{};
  std::vector<classify::TierSpec> tiers_{};
  std::vector<classify::BenchmarkResult> outcomes_{};
  std::optional<classify::Classification> classification_{};
  std::optional<classify::ClientOnlyVerdict> clientOnly_{};
  Mode mode_ = Mode::kOpenNetwork;
  AccountType account_ = AccountType::kGitHub;
  bool autoStart_ = false;
  bool declined_ = false;
  std::map<State, stateSpec> table_{};
};

StateMachine NewStateMachine(Deps deps);

// The plan for this hardware: client-only by prescreen, by free disk
// (above 0 and below 1 GB) or by a gated bandwidth probe, else Ollama (when
// not running) and the models the prescreen allows.
InstallPlan BuildInstallPlanWithProbe(const classify::HardwareInfo& hw, bool ollama_running,
                                      const BandwidthProbe& probe);
// "This machine will use the network as a client[ — detail]".
std::string clientOnlyReason(std::string_view detail);
// The "%s measured %.1f tok/s, below the %.0f tok/s %s floor" sentences of
// outcomes that all ran and all missed their floor; false otherwise.
std::optional<std::string> allBelowFloor(const std::vector<classify::BenchmarkResult>& outcomes);

// ---- Production operations --------------------------------------------------

// What the real operations reach outside the machine; tests replace them.
struct ProductionOptions {
  // Standard output: plan text, download progress, the login's code.
  std::function<void(std::string_view)> print{};
  std::shared_ptr<termui::URLOpener> opener{};  // the desktop opener when null
  // The device login's clock and wait.
  std::function<std::chrono::steady_clock::time_point()> now{};
  std::function<void(std::chrono::seconds)> sleep{};
  std::filesystem::path executable{};  // this program's path when empty
  std::string chat_url = "http://localhost:3000";
  // The terminal questions; the onboarding screens when empty.
  std::function<base::Result<bool>(std::string_view plan)> confirm_plan{};
  std::function<base::Result<std::string>(bool client_only)> select_mode{};
  std::function<base::Result<std::string>()> select_account{};
  std::function<base::Result<bool>()> prompt_auto_start{};
};

Deps NewProductionDeps(std::string ollama_url, std::string relay_url, ProductionOptions options = {});

// The plan as the confirmation shows it.
std::string planText(const InstallPlan& plan);

// Start at login. The command both files run is `app`: it starts the stored
// mode and runs headless where there is no desktop.
std::string SystemdUnitContent(const std::filesystem::path& executable);
std::string LaunchdPlistContent(const std::filesystem::path& executable, const std::filesystem::path& log_dir);
struct AutoStartFile {
  std::string content{};
  std::string file_name{};
};
// "linux" and "darwin"; anything else fails "auto-start not supported on %s".
base::Result<AutoStartFile> AutoStartContentForPlatform(std::string_view platform,
                                                         const std::filesystem::path& executable,
                                                         const std::filesystem::path& log_dir);
// Writes the file for `platform` ("" = this one) under the home folder.
base::Status installAutoStart(std::string_view platform, const std::filesystem::path& executable);

// The device login against the relay: prints the address and code, opens the
// address (http(s) only, never through a shell), polls until done or expired
// and stores the account's key in the configuration.
base::Result<AccountType> runGitHubDeviceFlow(const std::string& relay_url, const ProductionOptions& options);

}  // namespace vornami::onboard
