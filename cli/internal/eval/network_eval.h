// The network evaluation from the command line: model preflight, context
// size, basics, role choice, the role suites, the report, the saved result
// and history, the baseline comparison and the submission. Also the strategy
// matrix run of the `eval` command.
//
//   eval::NetworkEvalInputs in{.Engine = &engine, .OllamaURL = url, .Model = "qwen3:8b",
//                              .Tier = "quick", .Yes = true};
//   base::Status st = eval::runNetworkEval(in);
//
// Everything runs on the caller's thread; questions read `In`, the report
// goes to `Out`, warnings to the log.
#pragma once

#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "classify/hardware.h"
#include "config/config.h"
#include "eval/engine.h"
#include "httpclient/httpclient.h"
#include "livereplay/records.h"
#include "protocol/eval.h"
#include "setup/setup.h"

namespace vornami::eval {

// Seams of the run that reach beyond Ollama: tests put their own in place.
struct NetworkEvalDeps {
  // Unset: setup::RunBenchmarks (the ad hoc context benchmark).
  std::function<base::Status(setup::RunRequest)> RunBenchmarks{};
  // Unset: classify::DetectHardware.
  std::function<base::Result<classify::HardwareInfo>()> DetectHardware{};
  // Unset: the process relay transport.
  std::shared_ptr<httpclient::Client> RelayTransport{};
  // Unset: livereplay::ScenariosForTier.
  std::function<std::vector<livereplay::Scenario>(std::string_view tier, const protocol::EvalRole& role)>
      ScenariosForTier{};
  // The build's version text, sent with a submission ("v0.38.0").
  std::string ClientVersion{};
};

struct NetworkEvalInputs {
  base::Context Ctx = base::Context::Background();
  Engine* Eng = nullptr;                  // the basics engine
  const config::Config* Cfg = nullptr;    // may be absent
  std::string OllamaURL{};
  std::string Model{};
  std::string RoleFlag{};
  std::string Tier{};  // resolved: "quick", "standard" or "full"
  int Repeats = 3;
  bool RepeatsChanged = false;
  bool Yes = false;
  bool Verbose = false;
  bool Debug = false;
  bool Submit = false;
  bool Official = false;
  bool PipelineLift = false;
  std::string OnlyMitigation{};
  bool LivePlanning = false;
  std::istream* In = &std::cin;
  std::ostream* Out = &std::cout;
  NetworkEvalDeps Deps{};
};

base::Status runNetworkEval(const NetworkEvalInputs& in);

// An explicit --tier wins over the switches; without it quick (or
// basics-only), then full, else standard.
base::Result<std::string> resolveEvalTier(bool tier_changed, std::string_view tier, bool quick,
                                          bool basics_only, bool full);

// Plays every usable turn of a captured session, saves the result as the
// basics result file and prints it. Puts 60 s in place of a time-out of 0
// and keeps it, as Run does. Errors: the capture's "failed to load
// session: %w", "no valid scenarios found in session", "failed to save
// results: %w".
base::Status runSessionEval(const base::Context& ctx, Engine& engine, const std::filesystem::path& path,
                            bool verbose, std::ostream& out = std::cout);

// One builtin strategy, or all of them; saves and prints the matrix.
base::Status runMatrixEval(const base::Context& ctx, Engine& engine, std::string_view strategy_id,
                           bool verbose, std::ostream& out = std::cout);
void printMatrixResult(const MatrixResult& result, bool verbose, std::ostream& out = std::cout);

}  // namespace vornami::eval
