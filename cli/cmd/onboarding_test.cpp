/*
 * Runs the `setup` and `serving-probe` commands with scripted onboarding results and hardware
 * readings, and checks exit status, output and the files left behind. Both commands record their
 * decision under a temporary HOME, either as a client-only verdict or as a classification. The
 * setup cases share one HOME and build on each other in order, while each probe case gets a fresh
 * one so that no saved decision leaks into the next.
 */
#include <filesystem>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "classify/classification.h"
#include "cmd/internal/onboarding.h"
#include "testutil/temp_dir.h"

namespace vornami::cmd {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The streams are attached in the constructor body because they are declared after root and do not
// exist yet while root is being initialised.
struct Onboarding : ::testing::Test {
  Onboarding() {
    root.SetOut(out);
    root.SetErr(err);
  }
  testutil::TempHome home{"onboarding"};
  Command root{{.use = "vornami"}};
  std::ostringstream out, err;
};

// A classification with nothing but its roles set; the other fields keep their defaults.
classify::Classification WithRoles(std::vector<std::string> roles) {
  classify::Classification c;
  c.Roles = std::move(roles);
  return c;
}

// Feeds one finished onboarding result after another to the same `setup` command. The order of the
// table matters: "client only" saves a verdict that "classified", coming after it, must remove.
TEST_F(Onboarding, SetupOutcomes) {
  struct Case {
    std::string name;
    onboard::Result result;
    int exit;
    std::string out;
    std::string err;
  };
  onboard::Result done;
  done.Classification = WithRoles({"worker", "helper"});
  done.Mode = onboard::Mode::kGroup;
  done.AutoStart = true;
  onboard::Result client;
  client.ClientOnly = classify::NewClientOnlyVerdict(nullptr, "low-ram", "too little memory");
  client.Mode = onboard::Mode::kOpenNetwork;
  onboard::Result declined;
  declined.Exit = onboard::ExitReason::kDeclined;
  onboard::Result failed;
  failed.Exit = onboard::ExitReason::kError;
  failed.LastState = onboard::State::kBenchmark2B;
  failed.Error = base::Error("ollama vanished");
  std::vector<Case> cases = {
      {"cancelled", declined, 0, "Setup cancelled.\n", ""},
      {"failed", failed, 1, "", "Error: setup failed at benchmark_2b: ollama vanished"},
      {"client only", client, 0,
       "\nSetup complete!\n  This machine will use the network as a client.\n  Mode:    open_network\n", ""},
      {"classified", done, 0,
       "\nSetup complete!\n  Eligible: [worker helper] (the relay assigns your role on connect)\n"
       "  Mode:    group\n  Auto-start: enabled\n",
       ""},
  };
  // Filled by the replaced runner, to show that --ollama-url reaches the onboarding.
  std::string seen_ollama;
  size_t i = 0;
  // The command is registered once and picks its result through i, captured by reference. That is
  // why i is declared outside the loop that advances it.
  AddSetupCommands(root, {.run = [&](const std::string& ollama, const std::string&) {
                            seen_ollama = ollama;
                            return cases[i].result;
                          }});
  for (; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    out.str("");
    err.str("");
    EXPECT_EQ(root.Execute({"setup", "--ollama-url", "http://127.0.0.1:9"}), c.exit);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_THAT(err.str(), HasSubstr(c.err));
    EXPECT_EQ(seen_ollama, "http://127.0.0.1:9");
    // Checked inside the loop, because the next case deletes this file.
    if (c.name == "client only") EXPECT_TRUE(fs::exists(classify::ClientOnlyPath()));
  }
  // The classification replaced the verdict saved before it.
  EXPECT_FALSE(fs::exists(classify::ClientOnlyPath()));
  auto saved = classify::Load(classify::DefaultPath());
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->Roles, (std::vector<std::string>{"worker", "helper"}));
}

classify::HardwareInfo GPUMachine() {
  return {.GPUName = "NVIDIA RTX 4090", .VRAMGB = 24, .SystemRAMGB = 64, .CPUCores = 16, .Architecture = "amd64",
          .OS = "linux"};
}
// No GPU but enough memory to pass the first screening, so the measured memory speed decides.
classify::HardwareInfo CPUMachine() {
  return {.SystemRAMGB = 32, .CPUCores = 8, .Architecture = "amd64", .OS = "linux"};
}
// So little memory that the machine is turned down before anything is measured.
classify::HardwareInfo TinyMachine() {
  return {.SystemRAMGB = 1, .CPUCores = 2, .Architecture = "amd64", .OS = "linux"};
}

// Exit status 0 means the machine may serve and 3 that it will be a client. Failed detection gives
// 0, so an unknown machine is not ruled out. A GPU or an earlier classification settles the answer
// without measuring: "classified before" passes with the same reading of 1 that sends "slow
// memory" to 3.
TEST_F(Onboarding, ServingProbeExitStatus) {
  struct Case {
    std::string name;
    std::optional<classify::HardwareInfo> hw;  // none: detection fails
    double gbps;
    // Whether a classification is saved before the probe runs.
    bool classified;
    int exit;
    std::string out;
    // How many times the probe may call the measurement.
    int measured;
  };
  std::vector<Case> cases = {
      {"no hardware facts", std::nullopt, 0, false, 0,
       "Could not detect hardware — this machine may still be able to serve.\n", 0},
      {"gpu machine", GPUMachine(), 0, false, 0, "This machine can serve models to the network.\n", 0},
      {"fast memory", CPUMachine(), 400, false, 0, "This machine can serve models to the network.\n", 1},
      {"classified before", CPUMachine(), 1, true, 0, "This machine can serve models to the network.\n", 0},
      {"slow memory", CPUMachine(), 1, false, 3, "This machine will use the network as a client: ", 1},
      {"prescreened out", TinyMachine(), 0, false, 3, "This machine will use the network as a client: ", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without a new HOME the verdict saved by "slow memory" would answer for "prescreened out" as
    // well.
    testutil::TempHome fresh{"probehome"};
    if (c.classified) ASSERT_TRUE(WithRoles({"worker"}).Save(classify::DefaultPath()).has_value());
    int measured = 0;
    // A new root for each case, since the callbacks refer to variables of this loop pass.
    Command probe_root({.use = "vornami"});
    probe_root.SetOut(out);
    probe_root.SetErr(err);
    AddServingProbeCommands(probe_root, {.detect = [&]() -> base::Result<classify::HardwareInfo> {
                                           if (!c.hw) return base::Fail("no sysinfo");
                                           return *c.hw;
                                         },
                                         .measure = [&]() -> base::Result<double> {
                                           ++measured;
                                           return c.gbps;
                                         }});
    out.str("");
    err.str("");
    EXPECT_EQ(probe_root.Execute({"serving-probe"}), c.exit);
    EXPECT_THAT(out.str(), ::testing::StartsWith(c.out));
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(measured, c.measured);
    // The verdict is saved exactly when the probe answers client, not when it answers that the
    // machine can serve.
    EXPECT_EQ(fs::exists(classify::ClientOnlyPath()), c.exit == 3);

    if (c.exit == 3) {  // the saved verdict answers the next run without measuring
      out.str("");
      EXPECT_EQ(probe_root.Execute({"serving-probe"}), 3);
      EXPECT_THAT(out.str(), ::testing::StartsWith(c.out));
      // The counter runs on from the first probe, so an unchanged value, such as 1 for "slow
      // memory", means no second measurement.
      EXPECT_EQ(measured, c.measured);
    }
  }
}

}  // namespace
}  // namespace vornami::cmd
