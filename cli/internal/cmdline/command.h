// The command tree of the program: commands with usage, help, flags,
// positional-argument rules and runners, executed from the process
// arguments with the program's fixed error, help and exit-status rules:
//
//   auto& mock = root.AddCommand({
//       .use = "mock-ollama",
//       .short_help = "Start a mock Ollama server for testing",
//       .hidden = true,
//       .run = [](cmdline::Command& c, const cmdline::Args&) -> base::Status {
//         return Serve(c.GetInt("port"));
//       },
//   });
//   mock.Flags().Int("port", 11434, "Port for mock Ollama");
//   mock.Flags().Bool("verbose", false, "Verbose logging").Short('v');
//
// A runner's error is printed as "Error: <message>" plus the command's usage
// on the error stream and Execute returns 1. A command without a runner
// prints its help. Every command gets -h/--help; the root gets `help` and
// `completion` (a bash script that asks the hidden `__complete` command;
// any other shell is an error). Output that cannot be written fails the run.
//
// Flags follow pflag's rules: "--name=value", "--name value", "-n value",
// "-nvalue", "-n=value", grouped switches "-vq", "--" ends the flags, and
// flags may stand anywhere among the arguments.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vornami::cmdline {

class Command;
using Args = std::vector<std::string>;

// Runs a command (or a pre-run hook) with its positional arguments.
using RunFunc = std::function<base::Status(Command& cmd, const Args& args)>;
// Checks the positional arguments; its error is the command's error.
using ArgsRule = std::function<base::Status(const Command& cmd, const Args& args)>;

// Positional-argument rules.
ArgsRule NoArgs();                     // "unknown command %q for %q"
ArgsRule ArbitraryArgs();
ArgsRule ExactArgs(int n);             // "accepts %d arg(s), received %d"
ArgsRule MinimumNArgs(int n);          // "requires at least %d arg(s), only received %d"
ArgsRule MaximumNArgs(int n);          // "accepts at most %d arg(s), received %d"
ArgsRule RangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

enum class FlagType {
  kBool,
  kInt,
  kFloat,
  kString,
  kDuration,     // Go duration syntax: "30s", "1m30s"
  kStringSlice,  // repeatable and comma-separated
  kStringArray,  // repeatable, values kept whole
};

using FlagValue = std::variant<bool, int64_t, double, std::string, std::chrono::nanoseconds,
                               std::vector<std::string>>;

class Flag {
 public:
  Flag(std::string name, FlagType type, FlagValue def, std::string usage);

  // Builder-style settings.
  Flag& Short(char shorthand);
  Flag& Hidden(bool hidden = true);

  const std::string& name() const { return name_; }
  char shorthand() const { return shorthand_; }
  FlagType type() const { return type_; }
  const std::string& usage() const { return usage_; }
  bool hidden() const { return hidden_; }
  const FlagValue& value() const { return value_; }
  const FlagValue& default_value() const { return default_; }
  // True when the user gave the flag on the command line.
  bool changed() const { return changed_; }

  // Parses one command-line value (repeatable lists append after the first).
  base::Status Set(std::string_view text);
  void Reset();

 private:
  std::string name_;
  char shorthand_ = 0;
  FlagType type_;
  FlagValue default_;
  FlagValue value_;
  std::string usage_;
  bool hidden_ = false;
  bool changed_ = false;
};

// The flags declared on one command; declaration order is kept, help lists
// them sorted by name.
class FlagSet {
 public:
  Flag& Bool(std::string name, bool def, std::string usage);
  Flag& Int(std::string name, int64_t def, std::string usage);
  Flag& Float(std::string name, double def, std::string usage);
  Flag& String(std::string name, std::string def, std::string usage);
  Flag& Duration(std::string name, std::chrono::nanoseconds def, std::string usage);
  Flag& StringSlice(std::string name, std::vector<std::string> def, std::string usage);
  Flag& StringArray(std::string name, std::vector<std::string> def, std::string usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  const Flag* LookupShort(char shorthand) const;
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool empty() const { return flags_.empty(); }

 private:
  Flag& Add(std::string name, FlagType type, FlagValue def, std::string usage);
  std::vector<std::unique_ptr<Flag>> flags_;
};

// Everything a command is declared with. Designated initializers read well:
// {.use = "get <key>", .short_help = "...", .args = ExactArgs(1), .run = ...}.
struct CommandSpec {
  // (Default initializers keep designated initializers free of warnings.)
  std::string use = {};  // name, then argument placeholders: "get <key>"
  std::string short_help = {};
  std::string long_help = {};
  std::vector<std::string> aliases = {};
  // Unset: any arguments, except that a root with subcommands takes only
  // their names.
  ArgsRule args = {};
  // Unset: the command prints its help.
  RunFunc run = {};
  // Runs before the runner of this command and of every command below it
  // that does not have its own; the nearest one wins.
  RunFunc persistent_pre_run = {};
  bool hidden = false;
  // Hands every word after the command to the runner untouched, flags
  // included (-h and --version too).
  bool disable_flag_parsing = false;
};

class Command {
 public:
  explicit Command(CommandSpec def);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a subcommand and returns it.
  Command& AddCommand(CommandSpec def);
  Command& AddCommand(std::unique_ptr<Command> child);
  // The direct subcommand with this name or alias; nullptr when absent.
  Command* Child(std::string_view name) const;
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* parent() const { return parent_; }
  Command& Root();

  // Declaration, settable after construction (a later step may complete a
  // command built elsewhere).
  CommandSpec& def() { return def_; }
  const CommandSpec& def() const { return def_; }
  // Flags of this command only, and flags inherited by every command below.
  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_flags_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_flags_; }

  // The first word of the usage line.
  std::string Name() const;
  // Names from the root down: "vornami debug webfetch".
  std::string CommandPath() const;
  bool Runnable() const { return static_cast<bool>(def_.run); }
  bool Hidden() const { return def_.hidden; }

  // A flag of this command: its own, then persistent ones up to the root.
  const Flag* LookupFlag(std::string_view name) const;
  bool HasFlag(std::string_view name) const { return LookupFlag(name) != nullptr; }
  // Typed reads of a declared flag; asking for an undeclared flag or the
  // wrong type is a programming error and aborts.
  bool GetBool(std::string_view name) const;
  int GetInt(std::string_view name) const;
  int64_t GetInt64(std::string_view name) const;
  double GetFloat(std::string_view name) const;
  const std::string& GetString(std::string_view name) const;
  std::chrono::nanoseconds GetDuration(std::string_view name) const;
  const std::vector<std::string>& GetStringList(std::string_view name) const;
  // True when the user gave the flag on the command line.
  bool Changed(std::string_view name) const;

  // Where the command prints (standard output) and where errors and usage
  // go (standard error). Set on the root; children use the root's.
  std::ostream& Out() const;
  std::ostream& Err() const;
  void SetOut(std::ostream& out);
  void SetErr(std::ostream& err);

  // Ends the program with `code` once the runner returns; from a pre-run
  // hook the runner is skipped.
  void RequestExit(int code);

  std::string UsageString() const;
  std::string HelpString() const;
  // Prints the help to Out().
  void PrintHelp() const;

  // Runs the command line (program name dropped) from this root; returns
  // the process exit status.
  int Execute(const Args& args);

 private:
  struct Found;
  Found Find(const Args& args);
  int ExecuteFound(Command& cmd, const Args& args);
  base::Result<Args> ParseFlags(const Args& args);
  void ResetFlags();
  void EnsureDefaultCommands();
  std::vector<std::string> CompletionCandidates(const Args& words);
  void EnsureHelpFlag();
  std::vector<const Flag*> LocalFlagsForHelp() const;
  std::vector<const Flag*> InheritedFlags() const;
  std::vector<Flag*> AllFlagsMutable();
  bool IsAvailable() const;
  bool HasAvailableSubCommands() const;
  std::string UseLine() const;
  const Flag& FlagOrDie(std::string_view name, FlagType a, FlagType b) const;

  CommandSpec def_;
  FlagSet flags_;
  FlagSet persistent_flags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::ostream* out_ = nullptr;
  std::ostream* err_ = nullptr;
  std::optional<int> exit_request_;
};

}  // namespace vornami::cmdline
