/*
 * Drives a command tree from word lists, as a process would pass them, and checks the exit status,
 * the two output streams and what reached the runner. The fixture builds one tree per test. Run
 * empties the captured state and calls Execute on the root, and the runners made by Record store
 * their name, command and arguments for the assertions that follow. Several tests run the same
 * tree repeatedly, so they also show which state Execute resets between runs. The argument rules
 * and the name lookups are tested without the fixture.
 */
#include "cmdline/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

namespace vornami::cmdline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A small tree: app { run, sub <x> (exactly 1), secret (hidden), group { leaf } }
// with a persistent --top on the root and typed flags on `run`.
class TreeTest : public ::testing::Test {
 protected:
  // The root is given no runner, so running it alone prints help. It receives the addresses of
  // out_ and err_, which works although they are declared after root_, because members are already
  // constructed when this body runs.
  TreeTest() {
    root_ = std::make_unique<Command>(CommandSpec{.use = "app", .short_help = "The app"});
    root_->SetOut(out_);
    root_->SetErr(err_);
    root_->PersistentFlags().String("top", "", "Top-level setting");

    // Children are held through unique_ptr, so this reference stays valid while later AddCommand
    // calls grow the root's list.
    Command& run = root_->AddCommand({
        .use = "run [args]",
        .short_help = "Run something",
        .run = Record("run"),
    });
    // The defaults are chosen so help can show both cases: 8080, 0.5, 30s and [a] are printed as
    // defaults, while false, an empty string and an empty list are not.
    run.Flags().Int("port", 8080, "Port to use").Short('p');
    run.Flags().Bool("verbose", false, "Talk more").Short('v');
    run.Flags().String("name", "", "A name");
    run.Flags().Float("ratio", 0.5, "A ratio");
    run.Flags().Duration("wait", std::chrono::seconds(30), "How long to wait");
    run.Flags().StringSlice("tags", {"a"}, "Tags");
    run.Flags().StringArray("item", {}, "Items");

    root_->AddCommand({
        .use = "sub <x>",
        .short_help = "Takes one",
        .args = ExactArgs(1),
        .run = Record("sub"),
    });
    root_->AddCommand({
        .use = "secret",
        .short_help = "Not listed",
        .run = Record("secret"),
        .hidden = true,
    });
    Command& group = root_->AddCommand({.use = "group", .short_help = "A group"});
    group.AddCommand({.use = "leaf", .short_help = "A leaf", .run = Record("leaf")});
  }

  // Builds a runner that copies its name but reaches the fixture through this, so it must not be
  // called after the fixture is gone. It records the call before looking at fail_with_, so a
  // runner that returns an error still shows up in ran_.
  RunFunc Record(std::string name) {
    return [this, name](Command& cmd, const Args& args) -> base::Status {
      ran_ = name;
      ran_cmd_ = &cmd;
      args_ = args;
      if (fail_with_.empty()) return {};
      return base::Fail(fail_with_);
    };
  }

  // Clears what the previous run left, but not ran_cmd_ or fail_with_. After a run that reached no
  // runner, ran_cmd_ still points to the earlier command, so check ran_ or the status before
  // reading flags through it. A value in fail_with_ affects later runs in the same test too.
  int Run(Args args) {
    out_.str("");
    err_.str("");
    ran_.clear();
    args_.clear();
    return root_->Execute(args);
  }

  // Finds direct children of the root only, by name or alias. The name must exist, since Child
  // returns nullptr otherwise and the result is dereferenced unchecked.
  Command& Sub(std::string_view name) { return *root_->Child(name); }

  std::unique_ptr<Command> root_;
  std::ostringstream out_;
  std::ostringstream err_;
  std::string ran_;
  Command* ran_cmd_ = nullptr;
  Args args_;
  std::string fail_with_;
};

// One direct call of a rule. The name only labels failure messages.
struct RuleCase {
  const char* name;
  ArgsRule rule;
  Args args;
  std::string error;  // empty: accepted
};

// Calls the rules directly, without Execute, so the messages carry no "Error: " prefix. Both ends
// of a range are accepted: RangeArgs(1, 2) passes one and two words and rejects none and three.
// NoArgs names just the first surplus word, "x" out of "x", "y".
TEST(ArgsRuleTest, MessagesAndLimits) {
  Command c({.use = "cmd"});
  const std::vector<RuleCase> cases = {
      {"exact ok", ExactArgs(1), {"a"}, ""},
      {"exact few", ExactArgs(1), {}, "accepts 1 arg(s), received 0"},
      {"exact many", ExactArgs(2), {"a", "b", "c"}, "accepts 2 arg(s), received 3"},
      {"min ok", MinimumNArgs(1), {"a", "b"}, ""},
      {"min few", MinimumNArgs(1), {}, "requires at least 1 arg(s), only received 0"},
      {"max ok", MaximumNArgs(1), {}, ""},
      {"max many", MaximumNArgs(1), {"a", "b"}, "accepts at most 1 arg(s), received 2"},
      {"none ok", NoArgs(), {}, ""},
      {"none given", NoArgs(), {"x", "y"}, "unknown command \"x\" for \"cmd\""},
      {"range low edge", RangeArgs(1, 2), {"a"}, ""},
      {"range high edge", RangeArgs(1, 2), {"a", "b"}, ""},
      {"range few", RangeArgs(1, 2), {}, "accepts between 1 and 2 arg(s), received 0"},
      {"range many", RangeArgs(1, 2), {"a", "b", "c"},
       "accepts between 1 and 2 arg(s), received 3"},
      {"arbitrary", ArbitraryArgs(), {"a", "b", "c"}, ""},
  };
  for (const auto& tc : cases) {
    auto st = tc.rule(c, tc.args);
    if (tc.error.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is the only time st
      // holds an error to read.
      EXPECT_TRUE(st.has_value()) << tc.name << ": " << st.error().message();
    } else {
      // ASSERT leaves the test here, because reading error() on a successful status below would be
      // invalid.
      ASSERT_FALSE(st.has_value()) << tc.name;
      EXPECT_EQ(st.error().message(), tc.error) << tc.name;
    }
  }
}

// With no words after "sub" the count is 0 and ExactArgs(1) refuses it, so the error and usage go
// to the error stream and standard output stays empty.
TEST_F(TreeTest, RuleFailurePrintsErrorAndUsageAndSkipsRunner) {
  EXPECT_EQ(Run({"sub"}), 1);
  EXPECT_TRUE(ran_.empty());
  EXPECT_THAT(out_.str(), IsEmpty());
  EXPECT_THAT(err_.str(), StartsWith("Error: accepts 1 arg(s), received 0\nUsage:\n  app sub <x> [flags]\n"));
  EXPECT_EQ(Run({"sub", "x"}), 0);
  EXPECT_EQ(ran_, "sub");
  EXPECT_THAT(args_, ElementsAre("x"));
  // An empty word is an argument too.
  EXPECT_EQ(Run({"sub", ""}), 0) << err_.str();
  EXPECT_THAT(args_, ElementsAre(""));
}

// Compares the whole error stream, so the message, the usage of the failing command and the one
// closing newline are all fixed.
TEST_F(TreeTest, RunnerErrorExitsOneWithUsageOnErrorStream) {
  fail_with_ = "boom: it broke";
  EXPECT_EQ(Run({"run"}), 1);
  EXPECT_EQ(ran_, "run");
  EXPECT_THAT(out_.str(), IsEmpty());
  EXPECT_EQ(err_.str(), "Error: boom: it broke\n" + Sub("run").UsageString() + "\n");
}

// The root sets no argument rule, so as a root with subcommands it accepts only their names. In
// the second run, the search for the command must know that --top takes a value; otherwise "nope"
// would be taken for the command instead of "run".
TEST_F(TreeTest, UnknownWordAfterRootIsAnError) {
  EXPECT_EQ(Run({"nope"}), 1);
  EXPECT_THAT(err_.str(), StartsWith("Error: unknown command \"nope\" for \"app\"\n"));
  EXPECT_TRUE(ran_.empty());
  // Flags and their values are not taken for commands.
  EXPECT_EQ(Run({"--top", "nope", "run"}), 0);
  EXPECT_EQ(ran_, "run");
  EXPECT_EQ(ran_cmd_->GetString("top"), "nope");
}

// "run" has no argument rule and accepts extra words. "group" has none either, and since it is not
// the root, an unmatched word below it is not an unknown command.
TEST_F(TreeTest, ExtraWordsAfterASubcommandGoToItsRunner) {
  EXPECT_EQ(Run({"run", "one", "two"}), 0);
  EXPECT_THAT(args_, ElementsAre("one", "two"));
  // A group without a runner prints its help even with extra words.
  EXPECT_EQ(Run({"group", "whatever"}), 0);
  EXPECT_TRUE(ran_.empty());
  EXPECT_THAT(out_.str(), StartsWith("A group\n\nUsage:\n  app group [command]\n"));
  EXPECT_EQ(Run({"group", "leaf"}), 0);
  EXPECT_EQ(ran_, "leaf");
}

// "completion" and "help" are not declared by the fixture; they come from the library. Commands
// are sorted by name, not by order of declaration, and the usage line has no "[flags]" because the
// root has no runner.
TEST_F(TreeTest, HelpListsVisibleCommandsSortedAndHiddenStillRuns) {
  EXPECT_EQ(Run({}), 0);  // the root has no runner: help
  EXPECT_EQ(out_.str(),
            "The app\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  group       A group\n"
            "  help        Help about any command\n"
            "  run         Run something\n"
            "  sub         Takes one\n"
            "\n"
            "Flags:\n"
            "  -h, --help         help for app\n"
            "      --top string   Top-level setting\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  EXPECT_EQ(Run({"secret"}), 0);
  EXPECT_EQ(ran_, "secret");
}

// Flags declared on the command and those inherited from the root go into separate sections, each
// sorted by name and aligned to its own widest entry. That is why the description of --top starts
// further left than those above it.
TEST_F(TreeTest, CommandHelpShowsLocalAndInheritedFlags) {
  EXPECT_EQ(Run({"run", "--help"}), 0);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(out_.str(),
            "Run something\n"
            "\n"
            "Usage:\n"
            "  app run [args] [flags]\n"
            "\n"
            "Flags:\n"
            "  -h, --help               help for run\n"
            "      --item stringArray   Items\n"
            "      --name string        A name\n"
            "  -p, --port int           Port to use (default 8080)\n"
            "      --ratio float        A ratio (default 0.5)\n"
            "      --tags strings       Tags (default [a])\n"
            "  -v, --verbose            Talk more\n"
            "      --wait duration      How long to wait (default 30s)\n"
            "\n"
            "Global Flags:\n"
            "      --top string   Top-level setting\n");
}

// Help is decided before the argument rule: "-h sub" succeeds although "sub" requires one word.
// The flag also applies to the command named after it. An unknown topic is reported on standard
// output with status 0, unlike an unknown command.
TEST_F(TreeTest, HelpCommandFindsTopics) {
  EXPECT_EQ(Run({"help", "group", "leaf"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("A leaf\n\nUsage:\n  app group leaf [flags]\n"));
  EXPECT_EQ(Run({"-h", "sub"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("Takes one\n"));
  EXPECT_EQ(Run({"help", "nope"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("Unknown help topic [`nope`]\nUsage:"));
}

// The last word is the prefix to complete, and the words before it select the command. For
// "--top", "x", "gr" the flag and its value are skipped, so "gr" is matched against the root's
// children and yields "group". A lone "-" on "run" lists its own and inherited flags in one sorted
// list. An unknown command gives no candidates, yet the status stays 0 and the error stream empty,
// so a shell prompt is not disturbed.
TEST_F(TreeTest, CompletionAsksTheProgramForCandidates) {
  EXPECT_EQ(Run({"completion", "bash"}), 0);
  EXPECT_THAT(out_.str(), HasSubstr("COMPREPLY=($(\"${COMP_WORDS[0]}\" __complete "));
  EXPECT_THAT(out_.str(), HasSubstr("complete -o default -F __app_complete app\n"));

  struct Case {
    Args words;
    std::string candidates;
  };
  const std::vector<Case> cases = {
      {{""}, "completion\ngroup\nhelp\nrun\nsub\n"},  // hidden ones left out
      {{"s"}, "sub\n"},
      {{"group", ""}, "leaf\n"},
      {{"run", "--p"}, "--port\n"},
      {{"run", "-"}, "--help\n--item\n--name\n--port\n--ratio\n--tags\n--top\n--verbose\n"
                     "--wait\n"},
      {{"--top", "x", "gr"}, "group\n"},
      {{"nope", ""}, ""},
  };
  for (const auto& tc : cases) {
    Args args = {"__complete"};
    args.insert(args.end(), tc.words.begin(), tc.words.end());
    EXPECT_EQ(Run(args), 0);
    EXPECT_EQ(out_.str(), tc.candidates) << args.back();
    EXPECT_THAT(err_.str(), IsEmpty());
  }
}

// The words "-p", "1" are present, but port stays unchanged because nothing was parsed, and --help
// does not print help. The setting is changed on the built tree, which works since each test has
// its own.
TEST_F(TreeTest, DisabledFlagParsingHandsEverythingToTheRunner) {
  Sub("run").def().disable_flag_parsing = true;
  EXPECT_EQ(Run({"run", "--nope", "-p", "1", "--help", "x"}), 0);
  EXPECT_EQ(ran_, "run");
  EXPECT_THAT(args_, ElementsAre("--nope", "-p", "1", "--help", "x"));
  EXPECT_FALSE(ran_cmd_->Changed("port"));
}

// "pos" follows -v and still arrives as an argument, because a switch does not consume the next
// word.
TEST_F(TreeTest, TypedFlagsParseInEveryForm) {
  EXPECT_EQ(Run({"run", "-p", "9", "--name=x", "-v", "pos", "--ratio", "2.5", "--wait=1m30s",
                 "--tags", "b,c", "--tags=d", "--item", "e,f", "--item", "g"}),
            0)
      << err_.str();
  const Command& c = *ran_cmd_;
  EXPECT_EQ(c.GetInt("port"), 9);
  EXPECT_EQ(c.GetString("name"), "x");
  EXPECT_TRUE(c.GetBool("verbose"));
  EXPECT_DOUBLE_EQ(c.GetFloat("ratio"), 2.5);
  EXPECT_EQ(c.GetDuration("wait"), std::chrono::seconds(90));
  // The first --tags replaces the default "a" and is split at the comma into "b" and "c"; the
  // second appends "d". A --item value is kept whole, so "e,f" remains one entry.
  EXPECT_THAT(c.GetStringList("tags"), ElementsAre("b", "c", "d"));
  EXPECT_THAT(c.GetStringList("item"), ElementsAre("e,f", "g"));
  EXPECT_THAT(args_, ElementsAre("pos"));
  EXPECT_TRUE(c.Changed("port"));
  EXPECT_FALSE(c.Changed("top"));

  // Attached short values, the last repeat wins, explicit false, "--".
  EXPECT_EQ(Run({"run", "-p5", "--port", "6", "--verbose=false", "--name=", "--", "-v", "x"}), 0)
      << err_.str();
  EXPECT_EQ(ran_cmd_->GetInt("port"), 6);
  EXPECT_FALSE(ran_cmd_->GetBool("verbose"));
  // Changed reports that the flag was given, not that its value differs: false is also the default
  // here.
  EXPECT_TRUE(ran_cmd_->Changed("verbose"));
  EXPECT_TRUE(ran_cmd_->Changed("name"));
  EXPECT_EQ(ran_cmd_->GetString("name"), "");
  EXPECT_THAT(args_, ElementsAre("-v", "x"));

  // Integers are plain decimal: a leading zero is not octal; signs count.
  for (const auto& [text, want] : std::vector<std::pair<std::string, int>>{
           {"011434", 11434}, {"+9", 9}, {"-1", -1}, {"0", 0}}) {
    EXPECT_EQ(Run({"run", "--port", text}), 0) << text << ": " << err_.str();
    EXPECT_EQ(ran_cmd_->GetInt("port"), want) << text;
  }

  // An empty value on its own still counts as given.
  EXPECT_EQ(Run({"run", "--name", ""}), 0) << err_.str();
  EXPECT_TRUE(ran_cmd_->Changed("name"));
  EXPECT_THAT(args_, IsEmpty());

  // Shorthands with "=": the value follows the sign, switches included.
  EXPECT_EQ(Run({"run", "-p=7", "-v=false", "-h=false", "x", "-v=1", "--", "-p=8"}), 0)
      << err_.str();
  EXPECT_EQ(ran_cmd_->GetInt("port"), 7);
  // The switch is given twice, first as false and then as 1, so the last one wins. "-h=false"
  // turns help off, which lets the runner run. "-p=8" comes after "--" and is passed on as an
  // argument.
  EXPECT_TRUE(ran_cmd_->GetBool("verbose"));
  EXPECT_THAT(args_, ElementsAre("x", "-p=8"));
}

// The same tree is executed twice, so values, changed marks and list contents from the first run
// must be reset. Without that, port would still be 1 and tags would still hold "z".
TEST_F(TreeTest, FlagsStartFromDefaultsOnEveryExecution) {
  ASSERT_EQ(Run({"run", "-p", "1", "--tags", "z"}), 0);
  ASSERT_EQ(Run({"run"}), 0);
  EXPECT_EQ(ran_cmd_->GetInt("port"), 8080);
  EXPECT_FALSE(ran_cmd_->Changed("port"));
  EXPECT_THAT(ran_cmd_->GetStringList("tags"), ElementsAre("a"));
}

TEST_F(TreeTest, PersistentFlagsWorkBeforeAndAfterTheCommand) {
  ASSERT_EQ(Run({"group", "leaf", "--top", "v1"}), 0) << err_.str();
  EXPECT_EQ(ran_cmd_->GetString("top"), "v1");
  ASSERT_EQ(Run({"--top=v2", "group", "leaf"}), 0) << err_.str();
  EXPECT_EQ(ran_cmd_->GetString("top"), "v2");
  EXPECT_TRUE(ran_cmd_->Changed("top"));
}

// A command line and the message expected after "Error: ", shared by the two tests of flag errors.
struct FlagErrorCase {
  Args args;
  std::string error;
};

TEST_F(TreeTest, BadFlagsAreCommandErrors) {
  // The number 99999999999 would fit the int64_t that stores the value, yet it is refused as out
  // of range; GetInt returns an int. Messages show the flag as "-p, --port" whichever form was
  // typed, and unknown shorthands quote the whole word, as in "-x=1". A duration needs a unit, so
  // "5" is refused.
  const std::vector<FlagErrorCase> cases = {
      {{"run", "--nope"}, "unknown flag: --nope"},
      {{"run", "--nope=1"}, "unknown flag: --nope"},
      {{"run", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"run", "-x=1"}, "unknown shorthand flag: 'x' in -x=1"},
      {{"run", "-p="}, "invalid argument \"\" for \"-p, --port\" flag: not an integer"},
      {{"run", "--port"}, "flag needs an argument: --port"},
      {{"run", "-p", "abc"}, "invalid argument \"abc\" for \"-p, --port\" flag: not an integer"},
      {{"run", "--port", "99999999999"},
       "invalid argument \"99999999999\" for \"-p, --port\" flag: value out of range"},
      {{"run", "--port", " 18440"},
       "invalid argument \" 18440\" for \"-p, --port\" flag: not an integer"},
      {{"run", "--port", "18440 "},
       "invalid argument \"18440 \" for \"-p, --port\" flag: not an integer"},
      {{"run", "--port", "0x10"}, "invalid argument \"0x10\" for \"-p, --port\" flag: not an integer"},
      {{"run", "--port", "+-1"}, "invalid argument \"+-1\" for \"-p, --port\" flag: not an integer"},
      {{"run", "--ratio", "x"}, "invalid argument \"x\" for \"--ratio\" flag: not a number"},
      {{"run", "--wait", "5"}, "invalid argument \"5\" for \"--wait\" flag: not a duration"},
      {{"run", "--verbose=maybe"},
       "invalid argument \"maybe\" for \"-v, --verbose\" flag: not a boolean"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Run(tc.args), 1) << tc.error;
    EXPECT_TRUE(ran_.empty()) << tc.error;
    // The usage shown is that of "run", so the command has to be found before its flags are
    // parsed.
    EXPECT_THAT(err_.str(), StartsWith("Error: " + tc.error + "\nUsage:\n  app run")) << tc.error;
  }
}

// Hooks are not chained: for "group leaf" the hook of "group" replaces the root's. A hook receives
// the command being run, not the one that declares it, hence "group-hook:leaf" and "root-hook:app
// run".
TEST_F(TreeTest, NearestPersistentPreRunRunsAfterArgsAndBeforeRunner) {
  std::vector<std::string> trace;
  root_->def().persistent_pre_run = [&](Command& cmd, const Args&) -> base::Status {
    trace.push_back("root-hook:" + cmd.CommandPath());
    return {};
  };
  Command& group = Sub("group");
  group.def().persistent_pre_run = [&](Command& cmd, const Args&) -> base::Status {
    trace.push_back("group-hook:" + cmd.Name());
    return {};
  };
  ASSERT_EQ(Run({"group", "leaf"}), 0);
  ASSERT_EQ(Run({"run"}), 0);
  EXPECT_THAT(trace, ElementsAre("group-hook:leaf", "root-hook:app run"));

  trace.clear();
  EXPECT_EQ(Run({"sub"}), 1);  // the rule fails first: no hook
  EXPECT_THAT(trace, IsEmpty());
}

// The hook reads --top through whichever command runs, which works because the root declares it as
// persistent. RequestExit(0) skips the runner even though the hook returns success and the code is
// 0, so a request for 0 must be distinct from no request.
TEST_F(TreeTest, PreRunCanStopTheRunnerWithAnErrorOrAnExitStatus) {
  root_->def().persistent_pre_run = [](Command& cmd, const Args&) -> base::Status {
    if (cmd.GetString("top") == "exit") {
      cmd.Out() << "bye\n";
      cmd.RequestExit(0);
      return {};
    }
    if (cmd.GetString("top") == "fail") return base::Fail("not allowed");
    return {};
  };
  EXPECT_EQ(Run({"run", "--top", "exit"}), 0);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(out_.str(), "bye\n");

  EXPECT_EQ(Run({"run", "--top", "fail"}), 1);
  EXPECT_TRUE(ran_.empty());
  EXPECT_THAT(err_.str(), StartsWith("Error: not allowed\n"));

  // --top is back to its empty default here, so neither branch of the hook applies and the runner
  // is reached.
  EXPECT_EQ(Run({"run"}), 0);
  EXPECT_EQ(ran_, "run");
}

TEST_F(TreeTest, RunnerMayEndWithItsOwnStatus) {
  Sub("run").def().run = [](Command& cmd, const Args&) -> base::Status {
    cmd.RequestExit(3);
    return {};
  };
  EXPECT_EQ(Run({"run"}), 3);
  EXPECT_EQ(Run({"sub", "x"}), 0);  // the request does not outlive its run
}

// Name is the first word of the usage line, so "list [filter]" gives "list". An alias leads to the
// same object, which the address comparison proves.
TEST(CommandTest, NamesPathsAliasesAndLookups) {
  Command root({.use = "app"});
  Command& session = root.AddCommand({.use = "session", .short_help = "Sessions"});
  Command& list = session.AddCommand(
      {.use = "list [filter]", .short_help = "List", .aliases = {"ls"}, .run =
           [](Command&, const Args&) -> base::Status { return {}; }});
  EXPECT_EQ(list.Name(), "list");
  EXPECT_EQ(list.CommandPath(), "app session list");
  EXPECT_EQ(session.Child("ls"), &list);
  EXPECT_EQ(session.Child("nope"), nullptr);
  EXPECT_EQ(&list.Root(), &root);
  root.PersistentFlags().Bool("version", false, "Print version information");
  // The flag is declared on the root after "list" was added and is still found, because the lookup
  // climbs through the parents at the time of the call.
  EXPECT_TRUE(list.HasFlag("version"));
  EXPECT_FALSE(list.HasFlag("port"));
  EXPECT_THAT(list.UsageString(), HasSubstr("Aliases:\n  list, ls\n"));

  std::ostringstream out, err;
  root.SetOut(out);
  root.SetErr(err);
  EXPECT_EQ(root.Execute({"session", "ls", "--version"}), 0);
}

// A stream whose every write fails, like standard output on a full disk.
class FailingBuffer : public std::streambuf {
 protected:
  // Single characters arrive here since the buffer has no put area, and end-of-file signals
  // failure. Longer text goes to xsputn, where zero characters written makes the stream set its
  // error state. Both are needed to cover the ways an ostream writes.
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// In "-vp" the switch v lets the scan continue to p, which takes the next word, "5". In "-vp7" the
// rest of the word is the value, so the "-" after it remains an argument.
TEST_F(TreeTest, ShorthandsGroupAndTakeTheirValueFromTheWordOrTheNext) {
  ASSERT_EQ(Run({"run", "-vp", "5", "a"}), 0) << err_.str();
  EXPECT_TRUE(ran_cmd_->GetBool("verbose"));
  EXPECT_EQ(ran_cmd_->GetInt("port"), 5);
  EXPECT_THAT(args_, ElementsAre("a"));
  ASSERT_EQ(Run({"run", "-vp7", "-"}), 0) << err_.str();
  EXPECT_EQ(ran_cmd_->GetInt("port"), 7);
  EXPECT_THAT(args_, ElementsAre("-"));  // a lone dash is an argument

  // A word such as "-5" is read as a shorthand, not as a negative number. The last case fails on
  // the root, so the check below does not name a command in the usage.
  const std::vector<FlagErrorCase> cases = {
      {{"run", "-p"}, "flag needs an argument: 'p' in -p"},
      {{"run", "-vx"}, "unknown shorthand flag: 'x' in -vx"},
      {{"run", "-5"}, "unknown shorthand flag: '5' in -5"},
      {{"-5"}, "unknown shorthand flag: '5' in -5"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(Run(tc.args), 1) << tc.error;
    EXPECT_TRUE(ran_.empty()) << tc.error;
    EXPECT_THAT(err_.str(), StartsWith("Error: " + tc.error + "\nUsage:\n")) << tc.error;
  }
}

// Each shell is a subcommand of "completion", so one without a script is reported as an unknown
// command, and the usage that follows lists "bash". Without a shell name the command prints its
// help and succeeds.
TEST_F(TreeTest, CompletionForAShellWithoutAScriptIsAnError) {
  for (const char* shell : {"zsh", "fish", "powershell"}) {
    EXPECT_EQ(Run({"completion", shell}), 1) << shell;
    EXPECT_THAT(out_.str(), IsEmpty()) << shell;
    EXPECT_THAT(err_.str(), StartsWith(std::string("Error: unknown command \"") + shell +
                                       "\" for \"app completion\"\n"));
    EXPECT_THAT(err_.str(), HasSubstr("Available Commands:\n  bash"));
  }
  EXPECT_EQ(Run({"completion"}), 0);
  EXPECT_THAT(out_.str(), StartsWith("Generate the autocompletion script for app"));
}

// A failed write turns a successful run into status 1, with a message but no usage. If the runner
// asks for a status itself, here 3, that status is kept.
TEST_F(TreeTest, OutputThatCannotBeWrittenFailsTheRun) {
  FailingBuffer full;
  std::ostream broken(&full);
  root_->SetOut(broken);
  EXPECT_EQ(Run({"completion", "bash"}), 1);
  EXPECT_EQ(err_.str(), "Error: failed to write to standard output\n");
  EXPECT_EQ(Run({"help"}), 1);  // help text too
  // A runner's own failure keeps its status.
  Sub("run").def().run = [](Command& cmd, const Args&) -> base::Status {
    cmd.Out() << "partial\n";
    cmd.RequestExit(3);
    return {};
  };
  EXPECT_EQ(Run({"run"}), 3);
  // The broken stream keeps its error state and ends with this test, so the root is pointed back
  // at out_. The next run then succeeds, which shows the earlier failure is not remembered by the
  // tree.
  root_->SetOut(out_);
  EXPECT_EQ(Run({"completion", "bash"}), 0);
}

}  // namespace
}  // namespace vornami::cmdline
