/*
 * Each of the four prompts builds an OnboardModel for its question, lets runPrompt drive it on the
 * terminal, and reads chosen() once it has ended. The two confirmations turn the stored "yes" or
 * "no" into a bool.
 */
#include "onboard/tui/screens.h"

namespace vornami::onboardtui {

namespace {

// Runs one question on the process's terminal, drawn in place (no
// alternate screen), and gives the final model.
base::Result<OnboardModel> runPrompt(OnboardModel model, std::string_view prefix) {
  if (auto st = termui::RunProgram(model, {.in_fd = 0, .out_fd = 1, .alt_screen = false}); !st) {
    return base::WrapFail(prefix, st.error());
  }
  // Ctrl+C ends the program normally but leaves an error in the model, with chosen() empty.
  // Without this check an interrupted confirmation would come back as a plain false.
  if (model.err()) return base::Fail(*model.err());
  return model;
}

}  // namespace

base::Result<std::string> RunModeSelect(bool client_only) {
  auto m = runPrompt(OnboardModel::ForModeSelect(client_only), "mode select");
  if (!m) return base::Fail(m.error());
  return m->chosen();
}

base::Result<std::string> RunAccountSelect() {
  auto m = runPrompt(OnboardModel::ForAccount(), "account select");
  if (!m) return base::Fail(m.error());
  return m->chosen();
}

base::Result<bool> RunConfirmPlan(std::string_view plan) {
  auto m = runPrompt(OnboardModel::ForConfirm(Screen::kConfirmPlan, std::string(plan)), "confirm plan");
  if (!m) return base::Fail(m.error());
  return m->chosen() == "yes";
}

base::Result<bool> RunAutoStartPrompt() {
  auto m = runPrompt(OnboardModel::ForConfirm(Screen::kAutoStart, "Start Vornami automatically on login?"),
                     "auto start prompt");
  if (!m) return base::Fail(m.error());
  return m->chosen() == "yes";
}

}  // namespace vornami::onboardtui
