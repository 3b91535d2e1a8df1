/*
 * Checks the screens and the model without a terminal. The screen tests compare Render with the
 * full expected text, so a changed space or line break fails them. The model tests feed key
 * messages to Update through Press and read the outcome from chosen(), done(), err() and View().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "onboard/tui/screens.h"

namespace vornami::onboardtui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Spelled out again because the one in screens.cpp is local to that file; a change to the rule's
// length there shows up as a failure here.
const std::string kRule = std::string(50, '-');

// Pins the order of the modes, the tag shown only on the first one, and the indent on each
// description line. Neighbouring string literals are joined before + applies, which is why most
// lines need no operator.
TEST(ModeSelectScreen, RenderIsExact) {
  ModeSelectScreen s{.Options = ModeOptionsFor(false)};
  EXPECT_EQ(s.Render(),
            "Select Your Mode\n" + kRule + "\n\n"
            "  (*) Open Network (recommended)\n"
            "       Routes to the full network. Your content may be processed\n"
            "       by anyone's node while in transit. Your machine helps others;\n"
            "       you get priority access in return.\n"
            "\n"
            "  ( ) Group Network\n"
            "       Routes to your own nodes plus nodes shared by groups you\n"
            "       belong to. Requests fail if none are available — no fallback to\n"
            "       the public pool. Your node also serves your group's requests.\n"
            "\n"
            "  ( ) Private\n"
            "       Routes only to nodes you own. Requests fail if none of your\n"
            "       machines are available — no fallback to group or public nodes.\n"
            "       The relay sees content in transit but does not persist it.\n"
            "\n"
            "  You can change this anytime from the tray icon or dashboard.\n\n"
            "  [Up/Down] Navigate   [Enter] Select\n");

  // Selected is set directly to 2, which moves the marker to Private without any key. Only this
  // option's text is checked, as it is the one that depends on client_only.
  ModeSelectScreen client{.Options = ModeOptionsFor(true), .Selected = 2};
  EXPECT_THAT(client.Render(),
              HasSubstr("  (*) Private\n"
                        "       Routes only to nodes you own. This machine can't serve, so\n"
                        "       requests run entirely on your other machines — at least one must\n"
                        "       be online, or requests fail. The relay sees content in transit\n"
                        "       but does not persist it.\n\n"));
}

TEST(AccountScreen, RenderIsExact) {
  AccountScreen s = NewAccountScreen();
  // Moves off the default so that the marker is seen on the second option and gone from the first.
  s.MoveDown();
  EXPECT_EQ(s.Render(),
            "Account Creation\n" + kRule + "\n\n"
            "  Your machine helps others in return for priority access.\n\n"
            "  ( ) Sign in with GitHub\n"
            "       Opens your browser to authenticate. Links your contributions to your GitHub identity.\n\n"
            "  (*) Create anonymous account\n"
            "       No sign-in needed. You can link GitHub later from the dashboard.\n\n"
            "  [Up/Down] Navigate   [Enter] Select\n");
}

// The bars go through each limit: 5 of 10 fills half of 40, 20 of 10 is capped at full, and -3 is
// raised to empty. A width or maximum of 0 gives no brackets at all, which differs from an empty
// bar.
TEST(ResultTexts, ProgressBarAndResultLine) {
  struct Bar {
    int width;
    double value, max;
    std::string want;
  } bars[] = {
      {40, 5, 10, "[" + std::string(20, '=') + std::string(20, ' ') + "]"},
      {40, 20, 10, "[" + std::string(40, '=') + "]"},
      {10, -3, 10, "[" + std::string(10, ' ') + "]"},
      {4, 2.9, 4, "[==  ]"},  // cut, not rounded
      {0, 5, 10, ""},
      {10, 5, 0, ""},
  };
  for (const auto& b : bars) EXPECT_EQ(ProgressBar(b.width, b.value, b.max), b.want) << b.value << "/" << b.max;

  // 41.26 is rounded to one decimal and the floor to none. In the last case the error text takes
  // the place of both numbers.
  EXPECT_EQ(ResultLine("qwen3.5:4b", true, "", 41.26, 30), "[ok] qwen3.5:4b: 41.3 tok/s (need 30+)");
  EXPECT_EQ(ResultLine("qwen3.5:9b", false, "", 6.5, 10), "[x] qwen3.5:9b: 6.5 tok/s (need 10+)");
  EXPECT_EQ(ResultLine("qwen3.5:9b", false, "out of memory", 0, 10), "[x] qwen3.5:9b: error — out of memory");
}

TEST(BenchmarkScreen, RenderIsExact) {
  // The figures are picked to show rounding: 31.6 GB becomes 32 and 402.4 becomes 402. The first
  // result fills 45/90 of 40 cells, which is 20; the second has an error, so its line is followed
  // by a blank one with no bar.
  BenchmarkScreen s{.Hardware = classify::HardwareInfo{.GPUName = "RTX 4070", .VRAMGB = 12, .SystemRAMGB = 31.6,
                                                       .CPUCores = 16, .DiskFreeGB = 402.4},
                    .Results = {{.Model = "qwen3.5:4b", .TokPerSec = 45, .Threshold = 30, .Passed = true, .MaxRef = 90},
                                {.Model = "qwen3.5:9b", .Threshold = 10, .Error = "timeout"}},
                    .Classification = "Worker + Helper",
                    .ShowResult = true};
  const std::string line = "  Eligible to serve: Worker + Helper  ";
  // The frame is computed from the line's length so that it stays right if the label in this test
  // changes.
  const std::string bar(line.size(), '=');
  EXPECT_EQ(s.Render(), "Hardware Detected\n" + kRule + "\n"
                        "  GPU:    RTX 4070 (12.0 GB VRAM)\n"
                        "  RAM:    32 GB\n"
                        "  CPU:    16 cores\n"
                        "  Disk:   402 GB free\n"
                        "\nBenchmark Results\n" + kRule + "\n"
                        "  [ok] qwen3.5:4b: 45.0 tok/s (need 30+)\n"
                        "  [" + std::string(20, '=') + std::string(20, ' ') + "]\n"
                        "\n"
                        "  [x] qwen3.5:9b: error — timeout\n"
                        "\n" +
                        bar + "\n" + line + "\n" + bar + "\n"
                        "  The network assigns your role when you connect.\n");

  // GPUName is left empty, which is what lets the Apple Silicon line appear. ClientOnly swaps the
  // banner for the client message.
  BenchmarkScreen apple{.Hardware = classify::HardwareInfo{.SystemRAMGB = 16, .CPUCores = 8, .IsAppleSilicon = true,
                                                           .UnifiedMemGB = 16},
                        .ShowResult = true,
                        .ClientOnly = true};
  EXPECT_THAT(apple.Render(), HasSubstr("  SoC:    Apple Silicon (16 GB unified)\n  RAM:    16 GB\n"));
  EXPECT_THAT(apple.Render(),
              HasSubstr("\n  This machine is below the serving floor — it'll use the network as a client.\n"));
  EXPECT_THAT(apple.Render(), Not(HasSubstr("Eligible")));

  // With no data both headings still appear, each with its rule, and nothing about the machine or
  // its role.
  BenchmarkScreen bare;
  EXPECT_EQ(bare.Render(), "Hardware Detected\n" + kRule + "\n\nBenchmark Results\n" + kRule + "\n");
}

TEST(ClassificationReveal, TextPerRoleSet) {
  // Rebuilds the banner with the blank line before and after it that the reveal adds, so the cases
  // below list only the text that differs by role.
  auto framed = [](const std::string& label) {
    std::string line = "  Eligible to serve: " + label + "  ";
    std::string bar(line.size(), '=');
    return "\n" + bar + "\n" + line + "\n" + bar + "\n\n";
  };
  // One case per branch of Render, plus a helper without a 9B speed, whose line must vanish
  // instead of reading 0.0. The "planner" role checks that unknown names change nothing: next to
  // "worker" it leaves the label "Worker", and alone it gives "Client". Listing "helper" before
  // "worker" checks that the label has a fixed order.
  struct Case {
    const char* name;
    ClassificationReveal reveal;
    std::string want;
  } cases[] = {
      {"helper with a slow 9B",
       {.Roles = {"helper"}, .TPS2B = 38.44, .TPS9B = 6.5},
       framed("Helper") +
           "  9B model: 6.5 tok/s (below 10 threshold)\n"
           "  2B model: 38.4 tok/s — fast and reliable\n"
           "\n  The 2B model at 38 tok/s makes a fast, reliable helper.\n"
           "  Helper nodes handle quick completions and tool-calling tasks.\n"
           "\n  The network assigns your role when you connect.\n"},
      {"helper without a 9B figure",
       {.Roles = {"helper"}, .TPS2B = 38, .TPS9B = 0},
       framed("Helper") +
           "  2B model: 38.0 tok/s — fast and reliable\n"
           "\n  The 2B model at 38 tok/s makes a fast, reliable helper.\n"
           "  Helper nodes handle quick completions and tool-calling tasks.\n"
           "\n  The network assigns your role when you connect.\n"},
      {"worker and helper",
       {.Roles = {"helper", "worker"}, .TPS2B = 50, .TPS9B = 14.31},
       framed("Worker + Helper") +
           "  9B model: 14.3 tok/s — handles complex reasoning tasks\n"
           "  2B model: 50.0 tok/s — handles quick completions\n"
           "\n  Your node can serve the full range of requests on the network.\n"
           "\n  The network assigns your role when you connect.\n"},
      {"worker only",
       {.Roles = {"worker", "planner"}, .TPS2B = 0, .TPS9B = 12},
       framed("Worker") +
           "  9B model: 12.0 tok/s — handles complex reasoning tasks\n"
           "\n  Your node handles the most demanding inference tasks on the network.\n"
           "\n  The network assigns your role when you connect.\n"},
      {"client",
       {.Roles = {"planner"}, .TPS2B = 0, .TPS9B = 0},
       framed("Client") +
           "  You can still use Vornami as a client — your requests\n"
           "  are processed by the network.\n"
           "\n  No local models needed. Connect and start coding.\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.reveal.Render(), c.want) << c.name;
}

termui::Msg Key(std::string k) { return termui::KeyMsg{std::move(k)}; }

// Takes the model by value, but the copy shares its mode or account screen with the original, so
// the caller's selection moves as well. Use a fresh model for each run. The returned commands are
// dropped, and keys after a quit would still be applied.
OnboardModel Press(OnboardModel m, std::initializer_list<const char*> keys) {
  for (const char* k : keys) (void)m.Update(Key(k));
  return m;
}

// Starts each case from its own factory call, so no selection carries over. Three downs go 0, 1, 2
// and stay at 2, which is Private; "j", "j", "k" ends at 1, Group Network. The result screens end
// with an empty chosen(), which is why done is checked separately.
TEST(OnboardModel, KeysPerScreen) {
  struct Case {
    const char* name;
    OnboardModel start;
    std::initializer_list<const char*> keys;
    std::string chosen;
    bool done;
  } cases[] = {
      {"down three times stops at Private", OnboardModel::ForModeSelect(false), {"down", "down", "down", "enter"},
       "Private", true},
      {"up on the first option stays", OnboardModel::ForModeSelect(false), {"up", "enter"}, "Open Network", true},
      {"j and k move too", OnboardModel::ForModeSelect(false), {"j", "j", "k", "enter"}, "Group Network", true},
      {"account down", OnboardModel::ForAccount(), {"j", "enter"}, "Create anonymous account", true},
      {"plan: down then Enter is no", OnboardModel::ForConfirm(Screen::kConfirmPlan, "Plan?"), {"down", "enter"},
       "no", true},
      {"plan: j twice then Enter is yes", OnboardModel::ForConfirm(Screen::kConfirmPlan, "Plan?"),
       {"j", "j", "enter"}, "yes", true},
      {"auto start: k flips", OnboardModel::ForConfirm(Screen::kAutoStart, "Start?"), {"k", "enter"}, "no", true},
      {"q does not end a question", OnboardModel::ForConfirm(Screen::kAutoStart, "Start?"), {"q", "x"}, "", false},
      {"q ends a result screen", OnboardModel::ForBenchmark({}), {"q"}, "", true},
      {"Enter on a result screen chooses nothing", OnboardModel::ForReveal({}), {"enter"}, "", true},
  };
  for (const auto& c : cases) {
    OnboardModel m = Press(c.start, c.keys);
    EXPECT_EQ(m.chosen(), c.chosen) << c.name;
    EXPECT_EQ(m.done(), c.done) << c.name;
    // None of these cases presses Ctrl+C, the one key that sets an error, so an error here means a
    // key was misread.
    EXPECT_FALSE(m.err().has_value()) << c.name;
  }
}

TEST(OnboardModel, CtrlCInterruptsAndOtherMessagesAreIgnored) {
  OnboardModel m = OnboardModel::ForModeSelect(false);
  std::string before = m.View();
  // Size and tick messages must neither quit nor alter the view; the text taken before them is
  // compared afterwards.
  EXPECT_FALSE(m.Update(termui::WindowSizeMsg{80, 24}).quit);
  EXPECT_FALSE(m.Update(termui::TickMsg{}).quit);
  EXPECT_EQ(m.View(), before);
  EXPECT_TRUE(m.Update(Key("ctrl+c")).quit);
  ASSERT_TRUE(m.err().has_value());
  EXPECT_EQ(m.err()->message(), "interrupted");
  EXPECT_TRUE(m.done());
  // An interrupted question must not leave an answer behind, even though an option was highlighted
  // at the time.
  EXPECT_EQ(m.chosen(), "");
}

TEST(OnboardModel, ViewsAddTheirFooters) {
  OnboardModel confirm = OnboardModel::ForConfirm(Screen::kConfirmPlan, "Vornami Install Plan\nTotal download: 12 MB");
  // The question's own line feed is kept as it is, and one blank line separates it from the
  // choices.
  EXPECT_EQ(confirm.View(),
            "Vornami Install Plan\nTotal download: 12 MB\n\n  (*) Yes\n  ( ) No\n\n  [Up/Down] Navigate   [Enter] Select\n");
  ClassificationReveal reveal{.Roles = {}};
  // Compares with the reveal's own Render, so this checks only the footer that View adds; the text
  // itself is covered by the reveal test above.
  EXPECT_EQ(OnboardModel::ForReveal(reveal).View(), reveal.Render() + "\n  [Enter] Continue\n");
  EXPECT_EQ(OnboardModel().View(), "");  // a screen without content shows nothing
}

}  // namespace
}  // namespace vornami::onboardtui
