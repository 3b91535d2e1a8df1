/*
 * Runs a tree of commands from a list of words: the root finds the command meant, parses its
 * flags, checks its arguments, runs it and turns the outcome into an exit code. Flags hold a typed
 * value beside its default; a command has flags of its own and persistent ones that its
 * descendants also accept. Execute first completes the tree with the help flag and default
 * commands and resets the flags, and only then calls Find and ExecuteFound. Output streams and a
 * requested exit code are kept on the root. The same tree also produces the usage text and the
 * completion candidates.
 */
#include "cmdline/command.h"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "base/text.h"

namespace vornami::cmdline {

namespace {

// The minimum width of the name column in "Available Commands".
constexpr size_t kMinNamePadding = 11;

// A text shorter than the prefix needs no length check: substr stops at the end, and the shorter
// piece then compares unequal.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Lets the usage sections control their own spacing: a block loses its final newline here and the
// next section brings its own blank line.
std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t' ||
                        s.back() == '\r')) {
    s.pop_back();
  }
  return s;
}

// For mistakes in the program's own declarations, not in what the user typed, which is reported
// through a Status. Callers rely on it not returning: FlagOrDie uses its pointer right after the
// null check.
[[noreturn]] void Die(const std::string& what) {
  std::fputs(("vornami: internal error: " + what + "\n").c_str(), stderr);
  std::abort();
}

// The word shown after a flag's name in help. A switch gives an empty one, which FlagUsages takes
// as a sign to add nothing, since a switch needs no value.
std::string TypeName(FlagType type) {
  switch (type) {
    case FlagType::kBool: return "";
    case FlagType::kInt: return "int";
    case FlagType::kFloat: return "float";
    case FlagType::kString: return "string";
    case FlagType::kDuration: return "duration";
    case FlagType::kStringSlice: return "strings";
    case FlagType::kStringArray: return "stringArray";
  }
  return "";
}

// The default as help shows it; empty when it is the type's zero value.
std::string DefaultForHelp(const Flag& f) {
  // The std::get calls below throw if the variant holds another type than type() says. The typed
  // declaration methods of FlagSet keep the two in step.
  const FlagValue& v = f.default_value();
  switch (f.type()) {
    case FlagType::kBool:
      return std::get<bool>(v) ? "true" : "";
    case FlagType::kInt: {
      int64_t n = std::get<int64_t>(v);
      return n == 0 ? "" : std::to_string(n);
    }
    case FlagType::kFloat: {
      double d = std::get<double>(v);
      return d == 0 ? "" : base::FormatG(d);
    }
    case FlagType::kString: {
      const auto& s = std::get<std::string>(v);
      return s.empty() ? "" : base::Quote(s);
    }
    case FlagType::kDuration: {
      auto d = std::get<std::chrono::nanoseconds>(v);
      return d.count() == 0 ? "" : base::FormatDuration(d);
    }
    case FlagType::kStringSlice:
    case FlagType::kStringArray: {
      const auto& list = std::get<std::vector<std::string>>(v);
      if (list.empty()) return "";
      // Items are joined without quotes, so a default of a and b reads [a,b].
      std::string out = "[";
      for (size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ",";
        out += list[i];
      }
      return out + "]";
    }
  }
  return "";
}

// Names a flag in parse errors, with the shorthand first when there is one, as in "-p, --port".
std::string FlagDisplayName(const Flag& f) {
  if (f.shorthand() != 0) return fmt::format("-{}, --{}", f.shorthand(), f.name());
  return "--" + f.name();
}

// The "Flags:" block: names, type, usage and default in aligned columns.
std::string FlagUsages(std::vector<const Flag*> flags) {
  // The list is taken by value, so sorting it leaves the caller's order alone.
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name() < b->name(); });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden()) continue;
    // Six characters stand before the long name in both forms, "  -p, " or six blanks, so the
    // double dashes line up whether or not a flag has a shorthand.
    std::string left = f->shorthand() != 0
                           ? fmt::format("  -{}, --{}", f->shorthand(), f->name())
                           : fmt::format("      --{}", f->name());
    std::string type = TypeName(f->type());
    if (!type.empty()) left += " " + type;
    // The width is known only after the last flag, so the lines are kept as pairs and joined in a
    // second pass.
    width = std::max(width, left.size());
    std::string right = f->usage();
    std::string def = DefaultForHelp(*f);
    if (!def.empty()) right += " (default " + def + ")";
    lines.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [left, right] : lines) {
    // The widest left part gets three blanks after it and the others get more. With a width of 20,
    // "  -p, --port int" has 16 characters and is followed by 20 - 16 + 3 = 7 blanks.
    out += left + std::string(width - left.size() + 3, ' ') + right + "\n";
  }
  return out;
}

// Exact spellings only: "yes" or "tRUE" gives nullopt, which Flag::Set reports as not a boolean.
std::optional<bool> ParseGoBool(std::string_view s) {
  static const std::map<std::string_view, bool> kValues = {
      {"1", true},     {"t", true},      {"T", true},     {"TRUE", true},
      {"true", true},  {"True", true},   {"0", false},    {"f", false},
      {"F", false},    {"FALSE", false}, {"false", false}, {"False", false}};
  auto it = kValues.find(s);
  if (it == kValues.end()) return std::nullopt;
  return it->second;
}

// Empty text gives no items, but empty items between or after commas are kept: "a,,b" gives three
// items and "a," gives two, the last one empty.
std::vector<std::string> SplitComma(std::string_view s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    // When no comma is left the count is npos, so the last item runs to the end of the text.
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

// ---- Argument rules ---------------------------------------------------------

ArgsRule NoArgs() {
  return [](const Command& cmd, const Args& args) -> base::Status {
    if (!args.empty()) {
      // Only the first extra word is named, worded as an unknown command because a stray word is
      // often a mistyped subcommand.
      return base::Fail(fmt::format("unknown command {} for {}", base::Quote(args[0]),
                                    base::Quote(cmd.CommandPath())));
    }
    return {};
  };
}

// Not the same as leaving the rule unset: Find rejects unknown words at a root that has
// subcommands and no rule, while a root with this rule accepts them.
ArgsRule ArbitraryArgs() {
  return [](const Command&, const Args&) -> base::Status { return {}; };
}

ArgsRule ExactArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    // The size is cast to int so that the comparison is between signed numbers; against an
    // unsigned size a negative n would turn into a huge one.
    if (static_cast<int>(args.size()) != n) {
      return base::Fail(fmt::format("accepts {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

ArgsRule MinimumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) < n) {
      return base::Fail(
          fmt::format("requires at least {} arg(s), only received {}", n, args.size()));
    }
    return {};
  };
}

ArgsRule MaximumNArgs(int n) {
  return [n](const Command&, const Args& args) -> base::Status {
    if (static_cast<int>(args.size()) > n) {
      return base::Fail(fmt::format("accepts at most {} arg(s), received {}", n, args.size()));
    }
    return {};
  };
}

// Both bounds are included: RangeArgs(1, 2) accepts one or two arguments and rejects none or
// three.
ArgsRule RangeArgs(int min, int max) {
  return [min, max](const Command&, const Args& args) -> base::Status {
    int got = static_cast<int>(args.size());
    if (got < min || got > max) {
      return base::Fail(
          fmt::format("accepts between {} and {} arg(s), received {}", min, max, got));
    }
    return {};
  };
}

// ---- Flags ------------------------------------------------------------------

Flag::Flag(std::string name, FlagType type, FlagValue def, std::string usage)
    : name_(std::move(name)),
      type_(type),
      default_(def),
      value_(std::move(def)),
      usage_(std::move(usage)) {}

// Returns the flag itself so that settings can be chained onto its declaration. A shorthand of 0
// means there is none, and the lookups skip it.
Flag& Flag::Short(char shorthand) {
  shorthand_ = shorthand;
  return *this;
}

Flag& Flag::Hidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}

// Both members must go back together. If changed_ stayed true, the next value given to a list flag
// would be added to the default instead of replacing it.
void Flag::Reset() {
  value_ = default_;
  changed_ = false;
}

// Parses the text according to the flag's type and stores the matching variant alternative. On
// failure it returns before touching value_ or changed_, so the flag keeps what it had. The
// messages are short because ParseFlags puts the flag and the rejected text in front of them.
base::Status Flag::Set(std::string_view text) {
  std::string s(text);
  switch (type_) {
    case FlagType::kBool: {
      auto b = ParseGoBool(s);
      if (!b) return base::Fail("not a boolean");
      value_ = *b;
      break;
    }
    case FlagType::kInt: {
      // Plain decimal with an optional sign: no blanks around it, and a
      // leading zero is not octal ("011434" is a port, not 4892).
      std::string_view digits = s;
      // from_chars accepts a leading minus but not a plus, so the plus is dropped by hand. The
      // next check then refuses "+-5", which would otherwise pass as -5.
      if (digits.starts_with('+')) digits.remove_prefix(1);
      if (digits.starts_with('-') && s.starts_with('+')) return base::Fail("not an integer");
      int64_t n = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole text must be used: "12x" stops at the x and is refused. A number too long for
      // int64 still has its digits consumed, so it passes here and is reported as out of range
      // below.
      if (digits.empty() || end != digits.data() + digits.size() ||
          ec == std::errc::invalid_argument) {
        return base::Fail("not an integer");
      }
      // Values are stored as int64_t but held to the range of int, so that GetInt can narrow a
      // parsed value without loss. For example 3000000000 fits the variable but is refused where
      // int has 32 bits.
      if (ec == std::errc::result_out_of_range || n < std::numeric_limits<int>::min() ||
          n > std::numeric_limits<int>::max()) {
        return base::Fail("value out of range");
      }
      value_ = n;
      break;
    }
    case FlagType::kFloat: {
      // strtod sets errno on a range error but does not clear it on success, so a stale ERANGE has
      // to be removed first.
      errno = 0;
      char* end = nullptr;
      double d = std::strtod(s.c_str(), &end);
      // Empty text is tested separately because strtod would leave end on the terminating zero,
      // just as after a complete number.
      if (s.empty() || *end != '\0') return base::Fail("not a number");
      // ERANGE is also possible for numbers too close to zero; those are accepted, and only an
      // overflow to infinity is an error. A typed "inf" sets no ERANGE and passes.
      if (errno == ERANGE && std::isinf(d)) return base::Fail("value out of range");
      value_ = d;
      break;
    }
    case FlagType::kString:
      value_ = std::move(s);
      break;
    case FlagType::kDuration: {
      auto d = base::ParseDuration(s);
      if (!d) return base::Fail("not a duration");
      value_ = *d;
      break;
    }
    case FlagType::kStringSlice:
    case FlagType::kStringArray: {
      // The first value given replaces the default; later ones add to it.
      auto& list = std::get<std::vector<std::string>>(value_);
      if (!changed_) list.clear();
      // A slice splits at commas, so "a,b" and then "c" gives three items; an array keeps "a,b" as
      // one. Empty text adds nothing to a slice but one empty item to an array.
      if (type_ == FlagType::kStringSlice) {
        for (auto& part : SplitComma(s)) list.push_back(std::move(part));
      } else {
        list.push_back(std::move(s));
      }
      break;
    }
  }
  // Reached only after a successful parse, and set even when the given value equals the default,
  // so Changed tells whether the flag was given.
  changed_ = true;
  return {};
}

// All typed declarations end here. The duplicate check covers this set alone, so a command may
// reuse the name of a persistent flag further up and shadow it. Flags are held by pointer, so the
// returned reference stays valid as more are added.
Flag& FlagSet::Add(std::string name, FlagType type, FlagValue def, std::string usage) {
  if (Lookup(name) != nullptr) Die("flag --" + name + " declared twice");
  flags_.push_back(std::make_unique<Flag>(std::move(name), type, std::move(def), std::move(usage)));
  return *flags_.back();
}

// This and the typed methods below fix the FlagType and the variant alternative together, which
// the later std::get calls depend on.
Flag& FlagSet::Bool(std::string name, bool def, std::string usage) {
  return Add(std::move(name), FlagType::kBool, def, std::move(usage));
}
Flag& FlagSet::Int(std::string name, int64_t def, std::string usage) {
  return Add(std::move(name), FlagType::kInt, def, std::move(usage));
}
Flag& FlagSet::Float(std::string name, double def, std::string usage) {
  return Add(std::move(name), FlagType::kFloat, def, std::move(usage));
}
Flag& FlagSet::String(std::string name, std::string def, std::string usage) {
  return Add(std::move(name), FlagType::kString, std::move(def), std::move(usage));
}
Flag& FlagSet::Duration(std::string name, std::chrono::nanoseconds def, std::string usage) {
  return Add(std::move(name), FlagType::kDuration, def, std::move(usage));
}
Flag& FlagSet::StringSlice(std::string name, std::vector<std::string> def, std::string usage) {
  return Add(std::move(name), FlagType::kStringSlice, std::move(def), std::move(usage));
}
Flag& FlagSet::StringArray(std::string name, std::vector<std::string> def, std::string usage) {
  return Add(std::move(name), FlagType::kStringArray, std::move(def), std::move(usage));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name() == name) return f.get();
  }
  return nullptr;
}

// Casting const away only shares the search with the other overload; nothing is modified, and the
// result is const again.
const Flag* FlagSet::Lookup(std::string_view name) const {
  return const_cast<FlagSet*>(this)->Lookup(name);
}

const Flag* FlagSet::LookupShort(char shorthand) const {
  for (const auto& f : flags_) {
    // A shorthand of 0 marks a flag without one, so a search for 0 must not match it.
    if (f->shorthand() != 0 && f->shorthand() == shorthand) return f.get();
  }
  return nullptr;
}

// ---- Command ----------------------------------------------------------------

struct Command::Found {
  // The outcome of Find: cmd is the deepest command matched, args are the words left for it with
  // the command names removed, and a non-empty error means the first leftover word is no command
  // of the root.
  Command* cmd = nullptr;
  Args args;
  std::string error;
};

Command::Command(CommandSpec def) : def_(std::move(def)) {}
Command::~Command() = default;

Command& Command::AddCommand(CommandSpec def) {
  return AddCommand(std::make_unique<Command>(std::move(def)));
}

// Takes ownership and links the child back through a plain pointer. Children are held by pointer,
// so the returned reference stays valid as siblings are added.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  // A command that is its own parent would make the walks up to the root loop forever.
  if (child.get() == this) Die("command added to itself");
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Searches direct children in the order they were added, checking the name and aliases of one
// before moving to the next. An earlier child's alias therefore wins over a later child's name.
Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
    for (const auto& alias : c->def_.aliases) {
      if (alias == name) return c.get();
    }
  }
  return nullptr;
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

// The name is the first word of the use text: "help [command]" gives "help". Without a blank, find
// returns npos and substr takes the whole text.
std::string Command::Name() const {
  auto blank = def_.use.find(' ');
  return def_.use.substr(0, blank);
}

std::string Command::CommandPath() const {
  if (parent_ == nullptr) return Name();
  return parent_->CommandPath() + " " + Name();
}

// The command's own flags come first, then persistent flags from this command upward, so the
// nearest declaration wins. AllFlagsMutable uses the same order, so the getters read the very flag
// that ParseFlags set.
const Flag* Command::LookupFlag(std::string_view name) const {
  if (const Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c != nullptr; c = c->parent_) {
    if (const Flag* f = c->persistent_flags_.Lookup(name)) return f;
  }
  return nullptr;
}

// Two types are accepted because GetStringList serves both list kinds; the other getters pass the
// same type twice. An unknown name or a wrong type is a programming mistake and ends the process.
const Flag& Command::FlagOrDie(std::string_view name, FlagType a, FlagType b) const {
  const Flag* f = LookupFlag(name);
  if (f == nullptr) Die(fmt::format("{}: no flag --{}", CommandPath(), name));
  if (f->type() != a && f->type() != b) {
    Die(fmt::format("{}: flag --{} read as the wrong type", CommandPath(), name));
  }
  return *f;
}

bool Command::GetBool(std::string_view name) const {
  return std::get<bool>(FlagOrDie(name, FlagType::kBool, FlagType::kBool).value());
}

int Command::GetInt(std::string_view name) const {
  return static_cast<int>(
      std::get<int64_t>(FlagOrDie(name, FlagType::kInt, FlagType::kInt).value()));
}

int64_t Command::GetInt64(std::string_view name) const {
  return std::get<int64_t>(FlagOrDie(name, FlagType::kInt, FlagType::kInt).value());
}

double Command::GetFloat(std::string_view name) const {
  return std::get<double>(FlagOrDie(name, FlagType::kFloat, FlagType::kFloat).value());
}

const std::string& Command::GetString(std::string_view name) const {
  return std::get<std::string>(FlagOrDie(name, FlagType::kString, FlagType::kString).value());
}

std::chrono::nanoseconds Command::GetDuration(std::string_view name) const {
  return std::get<std::chrono::nanoseconds>(
      FlagOrDie(name, FlagType::kDuration, FlagType::kDuration).value());
}

const std::vector<std::string>& Command::GetStringList(std::string_view name) const {
  return std::get<std::vector<std::string>>(
      FlagOrDie(name, FlagType::kStringSlice, FlagType::kStringArray).value());
}

bool Command::Changed(std::string_view name) const {
  const Flag* f = LookupFlag(name);
  if (f == nullptr) Die(fmt::format("{}: no flag --{}", CommandPath(), name));
  return f->changed();
}

// Only the stream of the topmost command counts, so one set on a child is not used while it has a
// parent. Standard output is the fallback.
std::ostream& Command::Out() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c->out_ != nullptr ? *c->out_ : std::cout;
}

std::ostream& Command::Err() const {
  const Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return c->err_ != nullptr ? *c->err_ : std::cerr;
}

// The address is kept, not a copy, so the stream must outlive its use by the command.
void Command::SetOut(std::ostream& out) { out_ = &out; }
void Command::SetErr(std::ostream& err) { err_ = &err; }

// Stored on the root, where ExecuteFound reads it. It does not interrupt the caller: the code
// takes effect once the runner or pre-run hook returns.
void Command::RequestExit(int code) { Root().exit_request_ = code; }

// ---- Help and usage -----------------------------------------------------------

bool Command::IsAvailable() const {
  if (def_.hidden) return false;
  // The root's help command does not count as available, so it cannot by itself make the root
  // appear to have subcommands. UsageString and CompletionCandidates let it back in by name.
  if (parent_ != nullptr && Name() == "help" && parent_->parent_ == nullptr) return false;
  // A command that only groups others is available as long as some descendant is; the two methods
  // call each other down the tree.
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(),
                     [](const auto& c) { return c->IsAvailable(); });
}

std::string Command::UseLine() const {
  std::string line = parent_ != nullptr ? parent_->CommandPath() + " " + def_.use : def_.use;
  bool has_flags = !LocalFlagsForHelp().empty() || !InheritedFlags().empty();
  // Skipped when the use text already places "[flags]" itself.
  if (has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

std::vector<const Flag*> Command::LocalFlagsForHelp() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_.all()) {
    if (!f->hidden()) out.push_back(f.get());
  }
  for (const auto& f : persistent_flags_.all()) {
    // A persistent flag with the name of a local one is shadowed by it in LookupFlag, so help
    // leaves it out too.
    if (!f->hidden() && flags_.Lookup(f->name()) == nullptr) out.push_back(f.get());
  }
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.all()) {
      // Flags redeclared on this command are left out, since the inherited ones cannot be reached
      // from here. The lookup ignores hiding, so a hidden flag of its own still masks an inherited
      // one.
      if (f->hidden() || flags_.Lookup(f->name()) != nullptr ||
          persistent_flags_.Lookup(f->name()) != nullptr) {
        continue;
      }
      // Ancestors are visited from nearest to farthest, so the first flag kept under a name is the
      // one LookupFlag would find.
      bool seen = std::any_of(out.begin(), out.end(),
                              [&](const Flag* g) { return g->name() == f->name(); });
      if (!seen) out.push_back(f.get());
    }
  }
  return out;
}

// Sections appear only when they have content. Each starts with its own blank line, which is why
// the flag blocks are trimmed at the end before the next section follows.
std::string Command::UsageString() const {
  std::string s = "Usage:";
  bool subs = HasAvailableSubCommands();
  if (Runnable()) s += "\n  " + UseLine();
  if (subs) s += "\n  " + CommandPath() + " [command]";
  if (!def_.aliases.empty()) {
    s += "\n\nAliases:\n  " + Name();
    for (const auto& a : def_.aliases) s += ", " + a;
  }
  if (subs) {
    std::vector<const Command*> listed;
    for (const auto& c : children_) {
      if (c->IsAvailable() || (c->Name() == "help" && !c->Hidden())) listed.push_back(c.get());
    }
    std::sort(listed.begin(), listed.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    size_t pad = kMinNamePadding;
    for (const Command* c : listed) pad = std::max(pad, c->Name().size());
    s += "\n\nAvailable Commands:";
    for (const Command* c : listed) {
      // Names are padded to the common width and one more blank follows: with the minimum of 11,
      // "help" gets seven blanks of padding plus the separator.
      s += fmt::format("\n  {:<{}} {}", c->Name(), pad, c->def_.short_help);
    }
  }
  if (auto local = LocalFlagsForHelp(); !local.empty()) {
    s += "\n\nFlags:\n" + TrimRight(FlagUsages(local));
  }
  if (auto inherited = InheritedFlags(); !inherited.empty()) {
    s += "\n\nGlobal Flags:\n" + TrimRight(FlagUsages(inherited));
  }
  if (subs) {
    s += fmt::format("\n\nUse \"{} [command] --help\" for more information about a command.",
                     CommandPath());
  }
  return s + "\n";
}

std::string Command::HelpString() const {
  std::string out;
  // The long text falls back to the short one. Trimming it first ensures exactly one blank line
  // before the usage, however the text ended.
  std::string desc = TrimRight(def_.long_help.empty() ? def_.short_help : def_.long_help);
  if (!desc.empty()) out = desc + "\n\n";
  if (Runnable() || !children_.empty()) out += UsageString();
  return out;
}

void Command::PrintHelp() const { Out() << HelpString() << std::flush; }

// ---- Execution --------------------------------------------------------------

namespace {

// Whether `arg` (a "--name" or "-x" without "=") takes the next word as its
// value, judged by the flags known to `cmd`. Unknown flags are assumed to.
bool TakesValue(const Command& cmd, std::string_view arg) {
  if (StartsWith(arg, "--")) {
    const Flag* f = cmd.LookupFlag(arg.substr(2));
    return f == nullptr || f->type() != FlagType::kBool;
  }
  // Needs at least two characters, which IsValueTakingFlag checks before calling.
  char c = arg[1];
  const Flag* f = cmd.Flags().LookupShort(c);
  // The walk begins at the command itself, since its own persistent flags were not covered by the
  // lookup above, and stops at the first match.
  for (const Command* p = &cmd; f == nullptr && p != nullptr; p = p->parent()) {
    f = p->PersistentFlags().LookupShort(c);
  }
  return f == nullptr || f->type() != FlagType::kBool;
}

// Tells whether the following word belongs to this one. With "=" the value is already inside, and
// a longer word such as "-p5" is not taken to use the next word.
bool IsValueTakingFlag(const Command& cmd, std::string_view s) {
  if (s.find('=') != std::string_view::npos) return false;
  if (StartsWith(s, "--")) return TakesValue(cmd, s);
  return s.size() == 2 && s[0] == '-' && TakesValue(cmd, s);
}

// The words of `args` that are not flags or flag values, up to "--".
Args StripFlags(const Command& cmd, const Args& args) {
  Args words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (IsValueTakingFlag(cmd, s)) {
      // Steps over the flag's value, so the 5 in "--port 5 serve" is not mistaken for a command
      // name.
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-') words.push_back(s);
  }
  return words;
}

// `args` without the first occurrence of the word `x` (flag values skipped).
Args ArgsMinusFirst(const Command& cmd, const Args& args, const std::string& x) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    if (s == "--") break;
    if (IsValueTakingFlag(cmd, s)) {
      ++i;
      continue;
    }
    if (!s.empty() && s[0] != '-' && s == x) {
      // Skipping flag values matters when a value equals the command name: in "--name build build"
      // the first build belongs to the flag, and the second is removed.
      Args out(args.begin(), args.begin() + static_cast<long>(i));
      out.insert(out.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      return out;
    }
  }
  return args;
}

void PrintError(const Command& cmd, const std::string& message) {
  cmd.Err() << "Error: " << message << "\n" << cmd.UsageString() << "\n" << std::flush;
}

}  // namespace

// Walks down from this command, one child per round, judging flags by those the current command
// knows. With a persistent integer flag --port, the words "--port 5 serve x" first yield serve,
// leaving "--port 5 x"; if serve has no child x, the walk ends there. Flags placed before a
// command name thus reach the command found.
Command::Found Command::Find(const Args& args) {
  Found found;
  Command* c = this;
  Args rest = args;
  while (true) {
    Args words = StripFlags(*c, rest);
    if (words.empty()) break;
    Command* next = c->Child(words[0]);
    if (next == nullptr) break;
    rest = ArgsMinusFirst(*c, rest, words[0]);
    c = next;
  }
  found.cmd = c;
  found.args = rest;
  // Without a rule of its own, a root with subcommands takes only their names.
  if (!c->def_.args && c->parent_ == nullptr && !c->children_.empty()) {
    // The first word left cannot be a child, or the walk would have entered it. Below the root,
    // leftover words are judged by the command's own rule in ExecuteFound.
    Args words = StripFlags(*c, rest);
    if (!words.empty()) {
      found.error = fmt::format("unknown command {} for {}", base::Quote(words[0]),
                                base::Quote(c->CommandPath()));
    }
  }
  return found;
}

// Collects what the command accepts, its own flags first and then persistent ones upward. The
// first flag of a name is kept, so a nearer one shadows those above it.
std::vector<Flag*> Command::AllFlagsMutable() {
  std::vector<Flag*> out;
  auto add = [&](Flag* f) {
    for (Flag* g : out) {
      if (g->name() == f->name()) return;
    }
    out.push_back(f);
  };
  for (const auto& f : flags_.all()) add(f.get());
  for (Command* c = this; c != nullptr; c = c->parent_) {
    for (const auto& f : c->persistent_flags_.all()) add(f.get());
  }
  return out;
}

// Splits the words into flags and positional arguments the way pflag does:
// "--name=value", "--name value" ("--name" alone for a switch), shorthands
// "-p 5", "-p5", "-p=5" and grouped switches "-vx"; "--" ends the flags and
// a lone "-" is an argument. Flags may stand before, between and after the
// arguments.
base::Result<Args> Command::ParseFlags(const Args& args) {
  const std::vector<Flag*> flags = AllFlagsMutable();
  auto by_name = [&](std::string_view name) -> Flag* {
    for (Flag* f : flags) {
      if (f->name() == name) return f;
    }
    return nullptr;
  };
  auto by_shorthand = [&](char c) -> Flag* {
    for (Flag* f : flags) {
      if (f->shorthand() != 0 && f->shorthand() == c) return f;
    }
    return nullptr;
  };
  auto set = [](Flag& f, std::string_view value) -> base::Status {
    // Adds the flag and the rejected text to the short reason from Flag::Set, so its callers can
    // pass the error on unchanged.
    if (auto st = f.Set(value); !st) {
      return base::Fail(fmt::format("invalid argument {} for {} flag: {}", base::Quote(value),
                                    base::Quote(FlagDisplayName(f)), st.error().message()));
    }
    return {};
  };

  Args positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (word == "--") {
      // Everything after "--" is taken as it stands, even words with dashes, and the "--" itself
      // is dropped.
      positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (word.size() < 2 || word[0] != '-') {
      positional.push_back(word);
      continue;
    }
    const bool has_next = i + 1 < args.size();
    base::Status st;
    if (word[1] == '-') {
      const std::string_view body = std::string_view(word).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      Flag* f = by_name(name);
      if (f == nullptr) return base::Fail(fmt::format("unknown flag: --{}", name));
      // A switch takes a value only through "=": "--verbose=false" turns it off, whereas in
      // "--verbose false" the second word is an argument.
      if (eq != std::string_view::npos) {
        st = set(*f, body.substr(eq + 1));
      } else if (f->type() == FlagType::kBool) {
        st = set(*f, "true");
      } else if (has_next) {
        // The next word is consumed whatever it looks like, so in "--name -x" the value is "-x".
        st = set(*f, args[++i]);
      } else {
        return base::Fail(fmt::format("flag needs an argument: --{}", name));
      }
      if (!st) return base::Fail(st.error());
      continue;
    }
    // One or more shorthands: switches may be grouped; a value-taking flag
    // takes the rest of the word, or else the next word.
    std::string_view shorts = std::string_view(word).substr(1);
    // A fresh Status counts as success, so the loop begins, and it stops at the first failed
    // value. For "-vp5" with a switch v, the first round sets v and leaves "p5"; the second gives
    // p the value 5 and empties the rest.
    while (!shorts.empty() && st) {
      const char c = shorts[0];
      Flag* f = by_shorthand(c);
      if (f == nullptr) return base::Fail(fmt::format("unknown shorthand flag: '{}' in {}", c, word));
      // Tested before the flag's type, so that "-v=false" works for a switch and "-p=5" gives 5
      // rather than "=5".
      if (shorts.size() >= 2 && shorts[1] == '=') {
        st = set(*f, shorts.substr(2));
        shorts = {};
      } else if (f->type() == FlagType::kBool) {
        st = set(*f, "true");
        shorts.remove_prefix(1);
      } else if (shorts.size() > 1) {
        st = set(*f, shorts.substr(1));
        shorts = {};
      } else if (has_next) {
        st = set(*f, args[++i]);
        shorts = {};
      } else {
        return base::Fail(fmt::format("flag needs an argument: '{}' in {}", c, word));
      }
    }
    if (!st) return base::Fail(st.error());
  }
  return positional;
}

// Covers the whole subtree, so a second Execute on the same tree starts from the defaults and not
// from the previous run's values.
void Command::ResetFlags() {
  for (const auto& f : flags_.all()) f->Reset();
  for (const auto& f : persistent_flags_.all()) f->Reset();
  for (const auto& c : children_) c->ResetFlags();
}

// Gives every command in the subtree a local help flag, which ExecuteFound reads without checking
// that it exists. Commands that already have one are left alone, so repeated calls change nothing.
void Command::EnsureHelpFlag() {
  if (flags_.Lookup("help") == nullptr) {
    // The shorthand is left out when the command or an ancestor's persistent flag already uses -h;
    // otherwise the local help flag would hide that one here.
    bool h_taken = flags_.LookupShort('h') != nullptr;
    for (const Command* c = this; !h_taken && c != nullptr; c = c->parent_) {
      h_taken = c->persistent_flags_.LookupShort('h') != nullptr;
    }
    Flag& f = flags_.Bool("help", false, "help for " + Name());
    if (!h_taken) f.Short('h');
  }
  for (const auto& c : children_) c->EnsureHelpFlag();
}

namespace {

// Completes the word being typed by asking the program itself, so the
// script never goes stale as commands are added.
constexpr std::string_view kBashCompletion = R"(# bash completion for {0}

__{1}_complete()
{{
    local cur="${{COMP_WORDS[COMP_CWORD]}}"
    local IFS=$'\n'
    COMPREPLY=($("${{COMP_WORDS[0]}}" __complete "${{COMP_WORDS[@]:1:$((COMP_CWORD-1))}}" "$cur" 2>/dev/null))
}}

complete -o default -F __{1}_complete {0}
)";

}  // namespace

// The last word is the one being typed and may be empty, in which case it matches every listed
// child. The words before it choose the command: for "serve --po" the flags of serve beginning
// with "--po" are offered.
std::vector<std::string> Command::CompletionCandidates(const Args& words) {
  std::vector<std::string> out;
  if (words.empty()) return out;
  const std::string& typed = words.back();
  Found found = Find(Args(words.begin(), words.end() - 1));
  // After an unknown command there is no sensible set of names to offer.
  if (!found.error.empty()) return out;
  Command* c = found.cmd;
  if (StartsWith(typed, "-")) {
    for (const Flag* f : c->AllFlagsMutable()) {
      std::string name = "--" + f->name();
      if (!f->hidden() && StartsWith(name, typed)) out.push_back(name);
    }
  } else {
    for (const auto& child : c->children_) {
      if ((child->IsAvailable() || child->Name() == "help") && StartsWith(child->Name(), typed)) {
        out.push_back(child->Name());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Adds only what is absent, so a program can supply commands of its own under these names, and
// later Execute calls add nothing twice. A command without children stays as it is. The runners
// keep a pointer to the root, which owns them.
void Command::EnsureDefaultCommands() {
  if (children_.empty()) return;
  Command* root = this;
  if (Child("help") == nullptr) {
    AddCommand({
        .use = "help [command]",
        .short_help = "Help about any command",
        .long_help = "Help provides help for any command in the application.\nSimply type " +
                     Name() + " help [path to command] for full details.",
        .run = [root](Command& self, const Args& args) -> base::Status {
          // The words after help are resolved from the root as on a real command line. Below the
          // root Find reports no error, so an unknown deeper word shows help for the deepest
          // command that matched.
          Found found = root->Find(args);
          if (!found.error.empty()) {
            self.Out() << "Unknown help topic [";
            for (size_t i = 0; i < args.size(); ++i) {
              self.Out() << (i > 0 ? " " : "") << "`" << args[i] << "`";
            }
            self.Out() << "]\n" << root->UsageString() << std::flush;
            return {};
          }
          found.cmd->PrintHelp();
          return {};
        },
    });
  }
  if (Child("completion") == nullptr) {
    Command& completion = AddCommand({
        .use = "completion",
        .short_help = "Generate the autocompletion script for the specified shell",
        .long_help = "Generate the autocompletion script for " + Name() +
                     " for the specified shell.\nSee each sub-command's help for details on how "
                     "to use the generated script.",
        // A shell without a script of its own is an error, not this help.
        .args = NoArgs(),
        .run = [](Command& self, const Args&) -> base::Status {
          self.PrintHelp();
          return {};
        },
    });
    completion.AddCommand({
        .use = "bash",
        .short_help = "Generate the autocompletion script for bash",
        .long_help = "Generate the autocompletion script for the bash shell.\n\nTo load "
                     "completions in your current shell session:\n\n\tsource <(" + Name() +
                     " completion bash)\n",
        .args = NoArgs(),
        .run = [root](Command& self, const Args&) -> base::Status {
          std::string fn = root->Name();
          // The name becomes part of a shell function name, so "my-tool" turns into "my_tool"
          // there, while the command itself is still registered under its real name.
          std::replace(fn.begin(), fn.end(), '-', '_');
          self.Out() << fmt::format(kBashCompletion, root->Name(), fn) << std::flush;
          return {};
        },
    });
  }
  if (Child("__complete") == nullptr) {
    AddCommand({
        .use = "__complete",
        .short_help = "Complete the last word of a command line",
        .run = [root](Command& self, const Args& args) -> base::Status {
          // One candidate per line, because the bash script splits the reply at newlines. Flag
          // parsing is off for this command so that half-typed flags arrive as plain words.
          for (const auto& word : root->CompletionCandidates(args)) self.Out() << word << "\n";
          self.Out() << std::flush;
          return {};
        },
        .hidden = true,
        .disable_flag_parsing = true,
    });
  }
}

int Command::Execute(const Args& args) {
  // Whichever command it is called on, the run begins at the root, where the streams and the exit
  // request are kept.
  if (parent_ != nullptr) return Root().Execute(args);
  exit_request_.reset();
  // The order matters: the default commands must exist before the help flags are handed out, or
  // they would lack the one ExecuteFound reads, and the reset then covers all of them.
  EnsureDefaultCommands();
  EnsureHelpFlag();
  ResetFlags();

  Found found = Find(args);
  // Stays 1 when no command was found; otherwise ExecuteFound replaces it.
  int code = 1;
  if (!found.error.empty()) {
    PrintError(*found.cmd, found.error);
  } else {
    code = ExecuteFound(*found.cmd, found.args);
  }
  // Output that never arrived (a full disk, a closed pipe) fails the command
  // even when its runner succeeded.
  std::ostream& out = Out();
  // Buffered text may fail only when it is written out, so the stream's state is checked after the
  // flush.
  out.flush();
  if (!out.good()) {
    // Clears the failure bits, which would otherwise make later writes to the same stream fail at
    // once.
    out.clear();
    Err() << "Error: failed to write to standard output\n" << std::flush;
    // A code that already reports a failure is kept.
    if (code == 0) code = 1;
  }
  return code;
}

// Steps run in a fixed order: flags, help, argument rule, pre-run hook, runner. A failure in any
// of them prints the error with the usage and gives 1, unless a hook or runner has requested
// another code.
int Command::ExecuteFound(Command& cmd, const Args& args) {
  Args positional;
  if (cmd.def_.disable_flag_parsing) {
    positional = args;
  } else if (auto parsed = cmd.ParseFlags(args); parsed) {
    positional = std::move(*parsed);
  } else {
    PrintError(cmd, parsed.error().message());
    return 1;
  }
  // Comes before the argument rule so that --help works without the required arguments. A command
  // with no runner shows its help too, and that counts as success.
  if (cmd.GetBool("help") || !cmd.Runnable()) {
    cmd.PrintHelp();
    return 0;
  }
  if (cmd.def_.args) {
    if (auto st = cmd.def_.args(cmd, positional); !st) {
      PrintError(cmd, st.error().message());
      return 1;
    }
  }
  // Only the nearest hook runs, starting with the command itself, so a hook on a subcommand
  // replaces those of its ancestors. It receives the command being run, not the one that declared
  // it.
  for (Command* c = &cmd; c != nullptr; c = c->parent_) {
    if (!c->def_.persistent_pre_run) continue;
    auto st = c->def_.persistent_pre_run(cmd, positional);
    // Checked before the status, so a requested code wins and no error is printed, even when the
    // hook also returned a failure. The same holds after the runner.
    if (exit_request_) return *exit_request_;
    if (!st) {
      PrintError(cmd, st.error().message());
      return 1;
    }
    break;
  }
  auto st = cmd.def_.run(cmd, positional);
  if (exit_request_) return *exit_request_;
  if (!st) {
    PrintError(cmd, st.error().message());
    return 1;
  }
  return 0;
}

}  // namespace vornami::cmdline
