// The first run's terminal questions (mode, account, plan, start at login)
// and its two result screens (benchmark results, classification reveal),
// drawn with the terminal toolkit in place below the text before them.
//
//   auto mode = onboardtui::RunModeSelect(/*client_only=*/false);
//   if (!mode) return mode.error();  // "interrupted" on Ctrl+C
//
// Files: screens.cpp (the model and every screen's text), prompts.cpp (the
// four prompt functions).
//
// Threads: a prompt runs on the caller's thread and blocks it until Enter or
// Ctrl+C; one prompt at a time per process (the toolkit's rule).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "classify/hardware.h"
#include "termui/term.h"

namespace vornami::onboardtui {

// 0 benchmark results, 1 classification reveal, 2 mode selection, 3 account
// creation, 4 plan confirmation, 5 auto-start confirmation.
enum class Screen : int {
  kBenchmark = 0,
  kReveal = 1,
  kModeSelect = 2,
  kAccount = 3,
  kConfirmPlan = 4,
  kAutoStart = 5,
};

struct ModeOption {
  std::string Name{};
  std::string Tag{};          // may be empty
  std::string Description{};  // lines separated by line feeds
};

struct ModeSelectScreen {
  std::vector<ModeOption> Options{};
  int Selected = 0;

  void MoveUp();
  void MoveDown();
  std::string Render() const;
};

struct AccountOption {
  std::string Name{};
  std::string Description{};
};

struct AccountScreen {
  std::vector<AccountOption> Options{};
  int Selected = 0;

  void MoveUp();
  void MoveDown();
  std::string Render() const;
};

struct ModelResult {
  std::string Model{};
  double TokPerSec = 0;
  double Threshold = 0;  // the floor in tok/s
  bool Passed = false;
  double MaxRef = 0;  // the speed that fills the bar
  std::string Error{};
};

struct BenchmarkScreen {
  std::optional<classify::HardwareInfo> Hardware{};
  std::vector<ModelResult> Results{};
  std::string Classification{};
  bool ShowResult = false;
  bool ClientOnly = false;

  std::string Render() const;
};

struct ClassificationReveal {
  std::vector<std::string> Roles{};
  double TPS2B = 0;
  double TPS9B = 0;

  std::string RoleLabel() const;
  std::string Render() const;
};

// The three modes in order; Private's text depends on whether this machine
// can serve.
std::vector<ModeOption> ModeOptionsFor(bool client_only);
AccountScreen NewAccountScreen();

std::string ProgressBar(int width, double value, double maximum);
std::string ResultLine(std::string_view model, bool passed, std::string_view error, double speed, double floor);

// One model value for all six screens; Update returns the next one.
class OnboardModel : public termui::Model {
 public:
  OnboardModel() = default;
  static OnboardModel ForModeSelect(bool client_only);
  static OnboardModel ForAccount();
  static OnboardModel ForConfirm(Screen screen, std::string question);
  static OnboardModel ForBenchmark(BenchmarkScreen screen);
  static OnboardModel ForReveal(ClassificationReveal reveal);

  termui::Cmd Init() override;
  termui::Cmd Update(const termui::Msg& msg) override;
  std::string View() const override;

  Screen screen() const { return screen_; }
  const std::string& chosen() const { return chosen_; }
  bool done() const { return done_; }
  const std::optional<base::Error>& err() const { return err_; }
  const ModeSelectScreen* mode() const { return mode_.get(); }
  const AccountScreen* account() const { return account_.get(); }
  bool confirmYes() const { return confirmYes_; }

 private:
  termui::Cmd handleEnter();
  std::string renderConfirm() const;

  Screen screen_ = Screen::kBenchmark;
  std::shared_ptr<BenchmarkScreen> benchmark_{};
  std::shared_ptr<ModeSelectScreen> mode_{};
  std::shared_ptr<AccountScreen> account_{};
  std::shared_ptr<ClassificationReveal> reveal_{};
  std::string confirmLabel_{};
  bool confirmYes_ = true;
  std::string chosen_{};
  bool done_ = false;
  std::optional<base::Error> err_{};
};

// The prompts on the process's terminal. Toolkit failures come wrapped
// ("mode select: %w", "account select: %w", "confirm plan: %w",
// "auto start prompt: %w"); Ctrl+C gives "interrupted".
base::Result<std::string> RunModeSelect(bool client_only);
base::Result<std::string> RunAccountSelect();
base::Result<bool> RunConfirmPlan(std::string_view plan);
base::Result<bool> RunAutoStartPrompt();

}  // namespace vornami::onboardtui
