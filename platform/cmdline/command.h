#pragma once
// Command: one node of a command tree with its flags, checks and action, and
// the parser that executes a tree on a process's arguments.
//
//   auto root = std::make_unique<cmdline::Command>("zanthera");
//   root->SetShort("Manage this device").SetVersion("0.2.1+abc");
//   root->PersistentFlags().Bool("json", false, "machine-readable output");
//   auto& exit = root->AddCommand(std::make_unique<cmdline::Command>("exit [worker|REGION]"));
//   exit.SetArgs(cmdline::MaximumNArgs(1)).SetRun([](const cmdline::Invocation& inv) {
//     return Show(inv.ctx, inv.args, inv.Bool("cancel"));
//   });
//   auto r = root->Execute(ctx, {"exit", "us", "--json"});
//
// Execution, in this order:
//   1. Find the command: leading words that name subcommands descend the
//      tree; the first word that does not (or anything after "--") is an
//      argument, and so is every later word. Flags may stand anywhere.
//   2. Parse the flags against the command's own flags and the persistent
//      flags of it and its ancestors: --f v, --f=v, -f v, -fv, -f=v,
//      clustered short bools (-abc), --b=false; a flag that needs a value
//      takes the next word even when it begins with "-". A flag error goes
//      through the nearest flag-error function (SetFlagErrorFunc).
//      -h/--help prints the help and succeeds; --version (and -v, when free)
//      on a root with a version prints "NAME version VERSION".
//   3. The argument validator (none: anything goes, except that a root, or
//      a command without an action, with subcommands refuses arguments with
//      "unknown command %q for %q").
//   4. The persistent pre-run steps of the root down to the command, then
//      the command's own pre-run step; the first failure ends execution.
//   5. Required flags ("required flag(s) "a", "b" not set"), then exclusive
//      groups.
//   6. The action; a command without one prints its help.
// The parser prints nothing on failure: the caller decides how failures
// look. Parser failures carry a ParseError payload.
//
// Not thread-safe: a tree is built, executed once and thrown away.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "platform/cmdline/flags.h"

namespace zanthera::cmdline {

class Command;

// The payload of every failure the parser itself produces.
struct ParseError {
  enum Kind { Flag, UnknownCommand, Args, RequiredFlag, ExclusiveFlags } kind;
};

// What an action or a check is handed: the Context given to Execute, the
// command that runs, and its arguments.
struct Invocation {
  const core::Context& ctx;
  Command& cmd;
  std::vector<std::string> args;

  // The value of a flag of the command (its own or inherited), by long name.
  // Asking for a flag that does not exist, or with the wrong type, is a
  // mistake in the program (it asserts).
  bool Bool(std::string_view name) const;
  const std::string& String(std::string_view name) const;
  int64_t Int64(std::string_view name) const;
  uint16_t Uint16(std::string_view name) const;
  uint64_t Uint64(std::string_view name) const;
  std::chrono::nanoseconds Duration(std::string_view name) const;
  const std::vector<std::string>& StringList(std::string_view name) const;
  uint32_t Uint32(std::string_view name) const;
  const std::vector<std::string>& StringArray(std::string_view name) const;
  bool Changed(std::string_view name) const;
};

using Action = std::function<core::Result<void>(const Invocation&)>;
using ArgsValidator = std::function<core::Result<void>(const Command&, const std::vector<std::string>&)>;
// Turns a flag parsing failure into the failure Execute returns.
using FlagErrorFunc = std::function<core::Err(const Command&, const core::Err&)>;
// Makes a child command with everything below it.
using CommandBuilder = std::function<std::unique_ptr<Command>()>;

// Validators with the texts scripts branch on.
ArgsValidator NoArgs();                     // "unknown command %q for %q"
ArgsValidator ArbitraryArgs();              // anything
ArgsValidator ExactArgs(int n);             // "accepts %d arg(s), received %d"
ArgsValidator MaximumNArgs(int n);          // "accepts at most %d arg(s), received %d"
ArgsValidator MinimumNArgs(int n);          // "requires at least %d arg(s), only received %d"
ArgsValidator RangeArgs(int min, int max);  // "accepts between %d and %d arg(s), received %d"

struct Group {
  std::string id;
  std::string title;
};

class Command {
 public:
  // `use`: the name, then the argument synopsis ("exit [worker|REGION]").
  explicit Command(std::string use);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  Command& SetShort(std::string text);
  Command& SetLong(std::string text);
  Command& SetExample(std::string text);
  Command& SetGroup(std::string id);
  Command& SetHidden(bool hidden);
  // Running it prints "Command %q is deprecated, NOTICE" on the error output.
  Command& SetDeprecated(std::string notice);
  Command& SetVersion(std::string version);
  // Other names the command is found by; help lists them after the usage.
  Command& SetAliases(std::vector<std::string> aliases);
  Command& SetArgs(ArgsValidator validator);
  Command& SetPersistentPreRun(Action step);
  Command& SetPreRun(Action step);
  Command& SetRun(Action action);
  Command& SetFlagErrorFunc(FlagErrorFunc fn);
  // Text output (help, version) and notices; defaults: standard output and
  // standard error. Subcommands use the nearest setting.
  Command& SetOut(core::Output out);
  Command& SetErr(core::Output err);

  // Adds a child and returns it.
  Command& AddCommand(std::unique_ptr<Command> child);
  // Adds a child that is known by its name alone until something needs more
  // of it: Find builds it when its name is asked for, Commands() builds every
  // child still unbuilt (help, listings). A run builds only the branch it
  // descends. The built command must have that name and no aliases. Returns
  // this command.
  Command& AddCommandLater(std::string name, CommandBuilder build);
  Command& AddGroup(std::string id, std::string title);
  // At most one of these flags may be given.
  Command& MarkFlagsExclusive(std::vector<std::string> names);

  FlagSet& Flags() { return flags_; }
  FlagSet& PersistentFlags() { return persistent_; }
  const FlagSet& Flags() const { return flags_; }
  const FlagSet& PersistentFlags() const { return persistent_; }

  // Introspection.
  const std::string& Use() const { return use_; }
  std::string Name() const;
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }
  const std::string& Example() const { return example_; }
  const std::string& GroupID() const { return group_; }
  bool Hidden() const { return hidden_; }
  const std::string& Deprecated() const { return deprecated_; }
  const std::string& Version() const { return version_; }
  const std::vector<std::string>& Aliases() const { return aliases_; }
  const ArgsValidator& Args() const { return args_; }
  const Action& PersistentPreRun() const { return persistent_pre_run_; }
  bool Runnable() const { return static_cast<bool>(run_); }
  const std::vector<Group>& Groups() const { return groups_; }
  Command* Parent() const { return parent_; }
  const Command& Root() const;
  // Every child, in the order they were added (built first, if added later).
  const std::vector<std::unique_ptr<Command>>& Commands() const;
  // Not hidden and not deprecated (the built-in help command counts).
  bool Available() const;
  // The names from the root down: "zanthera devices revoke".
  std::string CommandPath() const;
  // The child with that name or alias, or null.
  Command* Find(std::string_view name) const;
  // A flag of this command: its own, its persistent ones, then its
  // ancestors' persistent ones. Null when none.
  Flag* LookupFlag(std::string_view name) const;
  Flag* LookupShortFlag(char c) const;
  // Every flag the command accepts, own first, then inherited.
  std::vector<Flag*> EffectiveFlags() const;

  // The help text: description, usage, examples, grouped commands, flags.
  std::string HelpText() const;

  // Executes the tree (this must be the root) on `args` (without the
  // program name). The command that was found (or the root) is remembered
  // in Executed().
  [[nodiscard]] core::Result<void> Execute(const core::Context& ctx, const std::vector<std::string>& args);
  const Command* Executed() const { return executed_; }

  core::Output Out() const;
  core::Output Err() const;

 private:
  struct Exclusive {
    std::vector<std::string> names;
  };
  void EnsureBuiltins();
  // EnsureBuiltins on this command and every one above it.
  void EnsureBuiltinsAlong();
  [[nodiscard]] core::Result<void> ParseFlags(const std::vector<std::string>& tokens, std::vector<std::string>& args,
                                              bool& help, bool& version);
  [[nodiscard]] core::Result<void> Run(const core::Context& ctx, std::vector<std::string> args);
  core::Err FlagErr(const core::Err& err) const;
  // Builds children_[i] if it was added for later.
  void BuildChild(size_t i) const;
  // The name of children_[i], built or not.
  std::string_view ChildName(size_t i) const;
  // Name() without a copy.
  std::string_view NameView() const;

  std::string use_, short_, long_, example_, group_, deprecated_, version_;
  std::vector<std::string> aliases_;
  bool hidden_ = false;
  ArgsValidator args_;
  Action persistent_pre_run_, pre_run_, run_;
  FlagErrorFunc flag_error_;
  core::Output out_, err_;
  FlagSet flags_, persistent_;
  std::vector<Group> groups_;
  std::vector<Exclusive> exclusive_;
  // A child added for later is an empty slot of children_ with its name and
  // builder at the same index of later_ until it is built in its place:
  // building is not a change of the tree a caller can see, hence mutable.
  struct Later {
    std::string name;
    CommandBuilder build;
  };
  mutable std::vector<std::unique_ptr<Command>> children_;
  mutable std::vector<Later> later_;  // empty, or one per child
  mutable size_t unbuilt_ = 0;        // empty slots of children_
  Command* parent_ = nullptr;
  const Command* executed_ = nullptr;
  bool builtin_help_ = false;  // the generated `help` command
};

}  // namespace zanthera::cmdline
