/*
 * Holds the text of the onboarding screens and the model that steers them. A factory such as
 * ForModeSelect fills in the data for one screen; Update then moves the selection or ends the
 * program on a key, handleEnter records the answer, and View renders whatever screen_ names. The
 * screen structs know nothing of keys, so their Render methods can be used without a terminal.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "onboard/tui/screens.h"

namespace vornami::onboardtui {

namespace {

const std::string kRule(50, '-');
// renderConfirm spells out the same footer on its own, so the two have to be changed together. The
// terminal tests wait for "[Enter] Select" before they type.
constexpr std::string_view kNavigate = "  [Up/Down] Navigate   [Enter] Select\n";

// Both forms are five characters wide, so names stay aligned when the selection moves.
std::string_view marker(bool selected) { return selected ? "  (*)" : "  ( )"; }

// Stops at both ends instead of wrapping: with three options, a step down from 2 gives 3 and is
// dropped. With no options both directions are refused and selected keeps its value.
template <typename Options>
void moveSelection(int& selected, const Options& options, int delta) {
  int next = selected + delta;
  if (next < 0 || next >= static_cast<int>(options.size())) return;
  selected = next;
}

// "  Eligible to serve: <label>  " framed by lines of "=" as long as it.
std::string banner(std::string_view label) {
  std::string line = fmt::format("  Eligible to serve: {}  ", label);
  // size() counts bytes, which matches the columns on screen as long as the label is ASCII; a
  // label with multi-byte characters would get a bar longer than its line.
  std::string bar(line.size(), '=');
  return bar + "\n" + line + "\n" + bar + "\n";
}

bool hasRole(const std::vector<std::string>& roles, std::string_view role) {
  return std::find(roles.begin(), roles.end(), role) != roles.end();
}

}  // namespace

void ModeSelectScreen::MoveUp() { moveSelection(Selected, Options, -1); }
void ModeSelectScreen::MoveDown() { moveSelection(Selected, Options, 1); }
void AccountScreen::MoveUp() { moveSelection(Selected, Options, -1); }
void AccountScreen::MoveDown() { moveSelection(Selected, Options, 1); }

std::string ModeSelectScreen::Render() const {
  std::string out = "Select Your Mode\n" + kRule + "\n\n";
  for (size_t i = 0; i < Options.size(); ++i) {
    const auto& o = Options[i];
    // Leaves out the separating space when there is no tag, so the line has no trailing blank.
    std::string name = o.Tag.empty() ? o.Name : o.Name + " " + o.Tag;
    out += fmt::format("{} {}\n", marker(static_cast<int>(i) == Selected), name);
    size_t start = 0;
    while (true) {
      size_t nl = o.Description.find('\n', start);
      // Indents every line of the description separately. For "a\nb" the first pass takes 1
      // character from 0, the second starts at 2 and finds no newline; nl - start is then huge and
      // substr cuts it to what is left. An empty description still prints one line holding just
      // the indent.
      out += fmt::format("       {}\n", std::string_view(o.Description).substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    out += "\n";
  }
  out += "  You can change this anytime from the tray icon or dashboard.\n\n";
  out += kNavigate;
  return out;
}

std::string AccountScreen::Render() const {
  std::string out = "Account Creation\n" + kRule + "\n\n";
  out += "  Your machine helps others in return for priority access.\n\n";
  for (size_t i = 0; i < Options.size(); ++i) {
    out += fmt::format("{} {}\n", marker(static_cast<int>(i) == Selected), Options[i].Name);
    // Unlike the mode screen, this prints the description as one piece, so a line feed inside it
    // would lose the indent on the lines after.
    out += fmt::format("       {}\n\n", Options[i].Description);
  }
  out += kNavigate;
  return out;
}

// The mark follows passed alone; speed and floor are not compared here. A non-empty error replaces
// the figures, so speed and floor are then ignored. Speed 41.26 with floor 30 gives "41.3 tok/s
// (need 30+)".
std::string ResultLine(std::string_view model, bool passed, std::string_view error, double speed, double floor) {
  std::string_view mark = passed ? "ok" : "x";
  if (!error.empty()) return fmt::format("[{}] {}: error — {}", mark, model, error);
  return fmt::format("[{}] {}: {:.1f} tok/s (need {:.0f}+)", mark, model, speed, floor);
}

std::string ProgressBar(int width, double value, double maximum) {
  // Guards the division below and keeps a negative width from becoming a huge string length.
  if (width <= 0 || maximum <= 0) return "";
  double ratio = std::min(value / maximum, 1.0);
  // A negative value ends up as an empty bar and one above maximum as a full bar. Clamping before
  // the cast also keeps the number within the range of int.
  double filled = std::clamp(static_cast<double>(width) * ratio, 0.0, static_cast<double>(width));
  // NaN passes through both min and clamp, and casting it to int is undefined, so it is turned
  // into an empty bar here. The cast cuts and does not round: width 4 with 2.9 of 4 gives 2 filled
  // cells.
  int n = std::isnan(filled) ? 0 : static_cast<int>(filled);
  return "[" + std::string(static_cast<size_t>(n), '=') + std::string(static_cast<size_t>(width - n), ' ') + "]";
}

std::string BenchmarkScreen::Render() const {
  std::string out = "Hardware Detected\n" + kRule + "\n";
  if (Hardware) {
    const auto& hw = *Hardware;
    // A named GPU wins over Apple Silicon; with neither, the line is left out and RAM comes first.
    if (!hw.GPUName.empty()) {
      out += fmt::format("  GPU:    {} ({:.1f} GB VRAM)\n", hw.GPUName, hw.VRAMGB);
    } else if (hw.IsAppleSilicon) {
      out += fmt::format("  SoC:    Apple Silicon ({:.0f} GB unified)\n", hw.UnifiedMemGB);
    }
    out += fmt::format("  RAM:    {:.0f} GB\n", hw.SystemRAMGB);
    out += fmt::format("  CPU:    {} cores\n", hw.CPUCores);
    out += fmt::format("  Disk:   {:.0f} GB free\n", hw.DiskFreeGB);
  }
  out += "\nBenchmark Results\n" + kRule + "\n";
  for (const auto& r : Results) {
    out += fmt::format("  {}\n", ResultLine(r.Model, r.Passed, r.Error, r.TokPerSec, r.Threshold));
    // The bar is measured against MaxRef, not Threshold: 45 of 90 fills 20 of the 40 cells. A
    // failed run has no speed to draw, and with MaxRef at 0 the bar is empty text, leaving a line
    // of two spaces.
    if (r.Error.empty()) out += fmt::format("  {}\n", ProgressBar(40, r.TokPerSec, r.MaxRef));
    out += "\n";
  }
  if (ShowResult) {
    // ClientOnly wins over a classification, so the two messages can't appear together. With
    // neither set, ShowResult adds nothing.
    if (ClientOnly) {
      out += "  This machine is below the serving floor — it'll use the network as a client.\n";
    } else if (!Classification.empty()) {
      out += banner(Classification);
      out += "  The network assigns your role when you connect.\n";
    }
  }
  return out;
}

// The order of Roles doesn't matter and other names are ignored, so {"helper", "worker"} gives
// "Worker + Helper" and {"planner"} gives "Client".
std::string ClassificationReveal::RoleLabel() const {
  bool worker = hasRole(Roles, "worker");
  bool helper = hasRole(Roles, "helper");
  if (worker && helper) return "Worker + Helper";
  if (worker) return "Worker";
  if (helper) return "Helper";
  return "Client";
}

std::string ClassificationReveal::Render() const {
  bool worker = hasRole(Roles, "worker");
  bool helper = hasRole(Roles, "helper");
  std::string out = "\n" + banner(RoleLabel()) + "\n";
  if (helper && !worker) {
    // A 9B speed of 0 counts as no figure and drops the line. The 10 is only printed; the branch
    // is picked from Roles, and no speed is compared with it.
    if (TPS9B > 0) out += fmt::format("  9B model: {:.1f} tok/s (below {:.0f} threshold)\n", TPS9B, 10.0);
    out += fmt::format("  2B model: {:.1f} tok/s — fast and reliable\n", TPS2B);
    // Prints the same speed again without decimals: 38.44 appears as 38.4 above and as 38 here.
    out += fmt::format("\n  The 2B model at {:.0f} tok/s makes a fast, reliable helper.\n", TPS2B);
    out += "  Helper nodes handle quick completions and tool-calling tasks.\n";
  } else if (worker && helper) {
    out += fmt::format("  9B model: {:.1f} tok/s — handles complex reasoning tasks\n", TPS9B);
    out += fmt::format("  2B model: {:.1f} tok/s — handles quick completions\n", TPS2B);
    out += "\n  Your node can serve the full range of requests on the network.\n";
  } else if (worker) {
    out += fmt::format("  9B model: {:.1f} tok/s — handles complex reasoning tasks\n", TPS9B);
    out += "\n  Your node handles the most demanding inference tasks on the network.\n";
  } else {
    out += "  You can still use Vornami as a client — your requests\n";
    out += "  are processed by the network.\n";
    out += "\n  No local models needed. Connect and start coding.\n";
  }
  if (worker || helper) out += "\n  The network assigns your role when you connect.\n";
  return out;
}

// Name is more than a label: handleEnter stores it and RunModeSelect returns it, so renaming a
// mode changes what callers receive. The first entry is the one selected at the start. Line breaks
// in the descriptions are placed by hand, and Render adds the indent.
std::vector<ModeOption> ModeOptionsFor(bool client_only) {
  return {
      {.Name = "Open Network",
       .Tag = "(recommended)",
       .Description = "Routes to the full network. Your content may be processed\nby anyone's node while in transit. "
                      "Your machine helps others;\nyou get priority access in return."},
      {.Name = "Group Network",
       .Tag = "",
       .Description = "Routes to your own nodes plus nodes shared by groups you\nbelong to. Requests fail if none "
                      "are available — no fallback to\nthe public pool. Your node also serves your group's "
                      "requests."},
      {.Name = "Private",
       .Tag = "",
       .Description =
           client_only
               ? "Routes only to nodes you own. This machine can't serve, so\nrequests run entirely on your other "
                 "machines — at least one must\nbe online, or requests fail. The relay sees content in transit\n"
                 "but does not persist it."
               : "Routes only to nodes you own. Requests fail if none of your\nmachines are available — no "
                 "fallback to group or public nodes.\nThe relay sees content in transit but does not persist it."},
  };
}

// As with the modes, the chosen Name is what RunAccountSelect returns.
AccountScreen NewAccountScreen() {
  return {.Options = {{.Name = "Sign in with GitHub",
                       .Description = "Opens your browser to authenticate. Links your contributions to your GitHub "
                                      "identity."},
                      {.Name = "Create anonymous account",
                       .Description = "No sign-in needed. You can link GitHub later from the dashboard."}},
          .Selected = 0};
}

OnboardModel OnboardModel::ForModeSelect(bool client_only) {
  OnboardModel m;
  m.screen_ = Screen::kModeSelect;
  // The screen is held by shared_ptr, so copies of a model share its selection and moving one
  // moves the others. confirmYes_, chosen_, done_ and err_ belong to each copy.
  m.mode_ = std::make_shared<ModeSelectScreen>(ModeSelectScreen{.Options = ModeOptionsFor(client_only)});
  return m;
}

OnboardModel OnboardModel::ForAccount() {
  OnboardModel m;
  m.screen_ = Screen::kAccount;
  m.account_ = std::make_shared<AccountScreen>(NewAccountScreen());
  return m;
}

// Expects kConfirmPlan or kAutoStart. With another screen the question would not be shown, since
// View would look for screen data that isn't set. "Yes" is selected at first, so Enter alone
// agrees.
OnboardModel OnboardModel::ForConfirm(Screen screen, std::string question) {
  OnboardModel m;
  m.screen_ = screen;
  m.confirmLabel_ = std::move(question);
  m.confirmYes_ = true;
  return m;
}

OnboardModel OnboardModel::ForBenchmark(BenchmarkScreen screen) {
  OnboardModel m;
  m.screen_ = Screen::kBenchmark;
  m.benchmark_ = std::make_shared<BenchmarkScreen>(std::move(screen));
  return m;
}

OnboardModel OnboardModel::ForReveal(ClassificationReveal reveal) {
  OnboardModel m;
  m.screen_ = Screen::kReveal;
  m.reveal_ = std::make_shared<ClassificationReveal>(std::move(reveal));
  return m;
}

termui::Cmd OnboardModel::Init() { return termui::Cmd::None(); }

// Changes this model in place; the returned command only says whether to quit. Messages other than
// keys leave everything as it is.
termui::Cmd OnboardModel::Update(const termui::Msg& msg) {
  const auto* key = std::get_if<termui::KeyMsg>(&msg);
  if (key == nullptr) return termui::Cmd::None();
  const std::string& k = key->key;
  const bool question = screen_ == Screen::kConfirmPlan || screen_ == Screen::kAutoStart;
  if (k == "up" || k == "k" || k == "down" || k == "j") {
    bool up = k == "up" || k == "k";
    if (screen_ == Screen::kModeSelect && mode_) {
      up ? mode_->MoveUp() : mode_->MoveDown();
    } else if (screen_ == Screen::kAccount && account_) {
      up ? account_->MoveUp() : account_->MoveDown();
    } else if (question) {
      // With two choices, up and down do the same thing: each flips the answer, so pressing down
      // twice returns to the first one.
      confirmYes_ = !confirmYes_;
    }
    return termui::Cmd::None();
  }
  if (k == "enter") return handleEnter();
  if (k == "ctrl+c") {
    // chosen_ stays empty here, so err_ is what tells an interrupt apart from an answer.
    err_ = base::Error("interrupted");
    done_ = true;
    return termui::Cmd::Quit();
  }
  // q closes only the result screens. On a question it falls through and does nothing, so it can't
  // be taken for an answer.
  if (k == "q" && (screen_ == Screen::kBenchmark || screen_ == Screen::kReveal)) {
    done_ = true;
    return termui::Cmd::Quit();
  }
  return termui::Cmd::None();
}

termui::Cmd OnboardModel::handleEnter() {
  switch (screen_) {
    case Screen::kModeSelect:
      // Covers an empty option list or a Selected set from outside. Enter still ends the program
      // in that case, with chosen_ left empty.
      if (mode_ && mode_->Selected >= 0 && mode_->Selected < static_cast<int>(mode_->Options.size())) {
        chosen_ = mode_->Options[static_cast<size_t>(mode_->Selected)].Name;
      }
      break;
    case Screen::kAccount:
      if (account_ && account_->Selected >= 0 && account_->Selected < static_cast<int>(account_->Options.size())) {
        chosen_ = account_->Options[static_cast<size_t>(account_->Selected)].Name;
      }
      break;
    case Screen::kConfirmPlan:
    case Screen::kAutoStart:
      chosen_ = confirmYes_ ? "yes" : "no";
      break;
    // There is nothing to choose on a result screen, so Enter just ends it.
    case Screen::kBenchmark:
    case Screen::kReveal:
      break;
    // A value outside the enum ignores Enter; Ctrl+C still ends the program.
    default:
      return termui::Cmd::None();
  }
  done_ = true;
  return termui::Cmd::Quit();
}

// The two markers take opposite values, so exactly one line is selected. The question may span
// several lines and should not end in a newline, as the blank line after it is added here.
std::string OnboardModel::renderConfirm() const {
  return fmt::format("{}\n\n{} Yes\n{} No\n\n  [Up/Down] Navigate   [Enter] Select\n", confirmLabel_,
                     marker(confirmYes_), marker(!confirmYes_));
}

std::string OnboardModel::View() const {
  switch (screen_) {
    case Screen::kBenchmark:
      // The result screens' own Render has no footer, so it is added here, while the mode and
      // account screens bring theirs. A default model is on this screen with no data and shows
      // nothing.
      return benchmark_ ? benchmark_->Render() + "\n  [Enter] Continue\n" : "";
    case Screen::kReveal:
      return reveal_ ? reveal_->Render() + "\n  [Enter] Continue\n" : "";
    case Screen::kModeSelect:
      return mode_ ? mode_->Render() : "";
    case Screen::kAccount:
      return account_ ? account_->Render() : "";
    case Screen::kConfirmPlan:
    case Screen::kAutoStart:
      return renderConfirm();
  }
  return "";
}

}  // namespace vornami::onboardtui
