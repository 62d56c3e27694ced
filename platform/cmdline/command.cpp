/*
 * Builds command trees and runs one on a process's arguments. Execute walks the words from the
 * root down to a command and gives the remaining tokens to that command's ParseFlags, which stores
 * values in the Flag objects and collects the plain arguments; Run then does the checks, the
 * pre-run steps and the action. Lookups of flags, outputs and the flag-error function climb the
 * parent pointers, so a child sees inherited settings only once it is attached. Built-in flags
 * must be added to a command before its flags are looked up, and children added for later are
 * built on first need, even from const methods.
 */
#include "platform/cmdline/command.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include <fmt/format.h>

#include "core/format.h"

namespace zanthera::cmdline {

namespace {

// Pairs the readable text with a ParseError payload, so a caller can tell the kind of failure
// without matching the text.
core::Err ParserErr(ParseError::Kind kind, std::string text) {
  return core::Err::WithPayload(std::move(text), ParseError{kind});
}

std::string UnknownCommandText(std::string_view arg, const Command& cmd) {
  return fmt::format("unknown command {} for {}", core::Quote(arg), core::Quote(cmd.CommandPath()));
}

// A lone "-" is too short to count and stays an ordinary word. "--" does count, so both parsing
// loops test for it before they call this.
bool IsFlagToken(std::string_view t) { return t.size() > 1 && t[0] == '-'; }

// "-1", "-20": a negative number, which is an argument unless a flag has its
// first digit as shorthand.
bool IsNegativeNumber(std::string_view t) {
  // The length check matters because all_of is true for an empty range, which would make "-" a
  // number. "-1.5" does not qualify, as only digits are accepted.
  return t.size() > 1 && t[0] == '-' &&
         std::all_of(t.begin() + 1, t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// ---- validators ----

ArgsValidator NoArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> core::Result<void> {
    if (!args.empty()) return core::Fail(ParserErr(ParseError::UnknownCommand, UnknownCommandText(args[0], cmd)));
    return core::Ok();
  };
}

// Not the same as setting no validator: with none, Run refuses arguments to a root that has
// subcommands, while this one lets them through.
ArgsValidator ArbitraryArgs() {
  return [](const Command&, const std::vector<std::string>&) -> core::Result<void> { return core::Ok(); };
}

ArgsValidator ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> core::Result<void> {
    if (static_cast<int>(args.size()) != n) {
      return core::Fail(ParserErr(ParseError::Args, fmt::format("accepts {} arg(s), received {}", n, args.size())));
    }
    return core::Ok();
  };
}

ArgsValidator MaximumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> core::Result<void> {
    // The cast keeps the comparison signed. Compared as unsigned, a negative n would turn into a
    // huge limit instead of refusing everything.
    if (static_cast<int>(args.size()) > n) {
      return core::Fail(
          ParserErr(ParseError::Args, fmt::format("accepts at most {} arg(s), received {}", n, args.size())));
    }
    return core::Ok();
  };
}

ArgsValidator MinimumNArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> core::Result<void> {
    if (static_cast<int>(args.size()) < n) {
      return core::Fail(
          ParserErr(ParseError::Args, fmt::format("requires at least {} arg(s), only received {}", n, args.size())));
    }
    return core::Ok();
  };
}

ArgsValidator RangeArgs(int min, int max) {
  return [min, max](const Command&, const std::vector<std::string>& args) -> core::Result<void> {
    int got = static_cast<int>(args.size());
    // Both ends are inclusive: with min 1 and max 2, one or two arguments pass while zero or three
    // fail.
    if (got < min || got > max) {
      return core::Fail(
          ParserErr(ParseError::Args, fmt::format("accepts between {} and {} arg(s), received {}", min, max, got)));
    }
    return core::Ok();
  };
}

// ---- invocation ----

namespace {
// Shared lookup behind the typed getters. The type is used only inside the assert, so the cast to
// void avoids an unused-parameter warning where asserts are compiled out.
const Flag& Need(const Command& cmd, std::string_view name, FlagType type) {
  const Flag* f = cmd.LookupFlag(name);
  assert(f != nullptr && f->Type() == type);
  (void)type;
  return *f;
}
}  // namespace

bool Invocation::Bool(std::string_view name) const { return Need(cmd, name, FlagType::Bool).BoolValue(); }
const std::string& Invocation::String(std::string_view name) const {
  return Need(cmd, name, FlagType::String).StringValue();
}
int64_t Invocation::Int64(std::string_view name) const { return Need(cmd, name, FlagType::Int64).Int64Value(); }
uint16_t Invocation::Uint16(std::string_view name) const { return Need(cmd, name, FlagType::Uint16).Uint16Value(); }
uint64_t Invocation::Uint64(std::string_view name) const { return Need(cmd, name, FlagType::Uint64).Uint64Value(); }
std::chrono::nanoseconds Invocation::Duration(std::string_view name) const {
  return Need(cmd, name, FlagType::Duration).DurationValue();
}
const std::vector<std::string>& Invocation::StringList(std::string_view name) const {
  return Need(cmd, name, FlagType::StringList).StringListValue();
}
uint32_t Invocation::Uint32(std::string_view name) const { return Need(cmd, name, FlagType::Uint32).Uint32Value(); }
// Reads through the same accessor as StringList, but the type check differs, so a flag must be
// asked for by the getter that matches its declared type.
const std::vector<std::string>& Invocation::StringArray(std::string_view name) const {
  return Need(cmd, name, FlagType::StringArray).StringListValue();
}
// Unlike the typed getters, this accepts a name the command does not have and answers false, so a
// step shared by several commands can ask about a flag only some of them declare.
bool Invocation::Changed(std::string_view name) const {
  const Flag* f = cmd.LookupFlag(name);
  return f != nullptr && f->Changed();
}

// ---- command ----

Command::Command(std::string use) : use_(std::move(use)) {}

Command& Command::SetShort(std::string text) {
  short_ = std::move(text);
  return *this;
}
Command& Command::SetLong(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::SetExample(std::string text) {
  example_ = std::move(text);
  return *this;
}
Command& Command::SetGroup(std::string id) {
  group_ = std::move(id);
  return *this;
}
Command& Command::SetHidden(bool hidden) {
  hidden_ = hidden;
  return *this;
}
Command& Command::SetDeprecated(std::string notice) {
  deprecated_ = std::move(notice);
  return *this;
}
Command& Command::SetVersion(std::string version) {
  version_ = std::move(version);
  return *this;
}
Command& Command::SetArgs(ArgsValidator validator) {
  args_ = std::move(validator);
  return *this;
}
Command& Command::SetPersistentPreRun(Action step) {
  persistent_pre_run_ = std::move(step);
  return *this;
}
Command& Command::SetPreRun(Action step) {
  pre_run_ = std::move(step);
  return *this;
}
Command& Command::SetRun(Action action) {
  run_ = std::move(action);
  return *this;
}
Command& Command::SetFlagErrorFunc(FlagErrorFunc fn) {
  flag_error_ = std::move(fn);
  return *this;
}
Command& Command::SetOut(core::Output out) {
  out_ = std::move(out);
  return *this;
}
Command& Command::SetErr(core::Output err) {
  err_ = std::move(err);
  return *this;
}

// The returned reference stays valid when more children are added: the vector may move its
// pointers, but not the commands they own.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  // Once later_ is in use it must stay as long as children_, since both are read with the same
  // index; a child that is already built gets a blank entry.
  if (!later_.empty()) later_.emplace_back();
  return *children_.back();
}

Command& Command::AddCommandLater(std::string name, CommandBuilder build) {
  // Pads later_ with blank entries for the children added before the first deferred one. With two
  // ordinary children it grows to 2, and the new entry lands at index 2, the same as its empty
  // slot in children_.
  later_.resize(children_.size());
  later_.push_back({std::move(name), std::move(build)});
  children_.push_back(nullptr);
  ++unbuilt_;
  return *this;
}

std::string_view Command::ChildName(size_t i) const {
  if (children_[i]) return children_[i]->NameView();
  // An empty slot exists only if AddCommandLater made it, so later_ has an entry at this index.
  return later_[i].name;
}

void Command::BuildChild(size_t i) const {
  if (children_[i]) return;
  // Taking the builder out of the slot means whatever it captured is released when this method
  // returns, not kept for the life of the tree.
  CommandBuilder build = std::move(later_[i].build);
  later_[i].build = nullptr;
  std::unique_ptr<Command> built = build();
  // ChildName answered with the registered name before the build, so a different name afterwards
  // would change which words find this child.
  assert(built && built->Name() == later_[i].name && built->Aliases().empty());
  // The lookups that lead here are const, yet the child needs a mutable parent pointer. Without
  // the link it would see no inherited flags or outputs.
  built->parent_ = const_cast<Command*>(this);
  children_[i] = std::move(built);
  --unbuilt_;
}

const std::vector<std::unique_ptr<Command>>& Command::Commands() const {
  // The count of empty slots ends the loop early, and skips it altogether when nothing is left to
  // build.
  for (size_t i = 0; unbuilt_ > 0 && i < children_.size(); ++i) BuildChild(i);
  return children_;
}

Command& Command::AddGroup(std::string id, std::string title) {
  groups_.push_back({std::move(id), std::move(title)});
  return *this;
}

Command& Command::MarkFlagsExclusive(std::vector<std::string> names) {
  exclusive_.push_back({std::move(names)});
  return *this;
}

Command& Command::SetAliases(std::vector<std::string> aliases) {
  aliases_ = std::move(aliases);
  return *this;
}

std::string Command::Name() const { return std::string(NameView()); }

std::string_view Command::NameView() const {
  std::string_view use = use_;
  // Without a space find returns npos and substr keeps the whole string; "exit [worker|REGION]"
  // gives "exit". The view points into use_ and must not outlive this command.
  return use.substr(0, use.find(' '));
}

const Command& Command::Root() const {
  const Command* c = this;
  while (c->parent_) c = c->parent_;
  return *c;
}

bool Command::Available() const { return !hidden_ && deprecated_.empty(); }

// Recurses to the root first, so the names come out top down.
std::string Command::CommandPath() const {
  if (!parent_) return Name();
  return parent_->CommandPath() + " " + Name();
}

Command* Command::Find(std::string_view name) const {
  // Names are tried across all children before any alias, so a child's name wins over the same
  // word used as an alias by a sibling added earlier. Only the matching slot is built.
  for (size_t i = 0; i < children_.size(); ++i) {
    if (ChildName(i) == name) {
      BuildChild(i);
      return children_[i].get();
    }
  }
  // A child not built yet has no aliases, as the command built in its place.
  for (const auto& c : children_) {
    if (!c) continue;
    if (std::find(c->aliases_.begin(), c->aliases_.end(), name) != c->aliases_.end()) return c.get();
  }
  return nullptr;
}

Flag* Command::LookupFlag(std::string_view name) const {
  // The order decides which flag wins when names repeat: the command's own flag hides a persistent
  // one, and a nearer ancestor's hides one further up.
  if (Flag* f = flags_.Lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShortFlag(char ch) const {
  if (Flag* f = flags_.LookupShort(ch)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = c->persistent_.LookupShort(ch)) return f;
  }
  return nullptr;
}

std::vector<Flag*> Command::EffectiveFlags() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_.All()) out.push_back(f.get());
  for (const Command* c = this; c; c = c->parent_) {
    for (const auto& f : c->persistent_.All()) {
      // Skips a name already collected from a nearer level. The list thus holds the same flag
      // LookupFlag would return for that name, and the required-flag check does not look at a
      // hidden one.
      if (std::find_if(out.begin(), out.end(), [&](Flag* g) { return g->Name() == f->Name(); }) == out.end()) {
        out.push_back(f.get());
      }
    }
  }
  return out;
}

core::Output Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return c->out_;
  }
  return core::StdoutOutput();
}

core::Output Command::Err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return c->err_;
  }
  return core::StderrOutput();
}

core::Err Command::FlagErr(const core::Err& err) const {
  for (const Command* c = this; c; c = c->parent_) {
    // The function may belong to an ancestor, but it is handed the command whose flags failed, so
    // its message can name the right one.
    if (c->flag_error_) return c->flag_error_(*this, err);
  }
  return err;
}

// Adds -h/--help to this command, --version to a versioned root and the
// `help` command to a root with subcommands, each unless the program
// declared one of that name itself. Only the commands a run reaches get
// them (the one that runs and those above it, or the one `help` shows),
// not every command of the tree: a program with hundreds of commands would
// build thousands of flags at every start for the one it runs.
void Command::EnsureBuiltins() {
  // The lookup also covers inherited persistent flags, so one declared on an ancestor suppresses
  // the built-in. It also makes a second call harmless, which matters because the help action may
  // revisit a command Execute has already prepared.
  if (!LookupFlag("help")) {
    auto& h = flags_.Bool("help", false, "help for " + Name());
    // The shorthand is optional: if the program already uses the letter, only the long form is
    // added.
    if (!LookupShortFlag('h')) h.Short('h');
  }
  if (!parent_ && !version_.empty() && !LookupFlag("version")) {
    auto& v = flags_.Bool("version", false, "version for " + Name());
    if (!LookupShortFlag('v')) v.Short('v');
  }
  // Find matches aliases too, so a child with the alias "help" also keeps the built-in command
  // out.
  if (!parent_ && !children_.empty() && !Find("help")) {
    auto help = std::make_unique<Command>("help [command]");
    help->SetShort("Help about any command");
    help->SetLong("Help provides help for any command in the application.\nSimply type " + Name() +
                  " help [path to command] for full details.");
    help->builtin_help_ = true;
    // The raw pointer held by the action stays good because the root owns the help command and a
    // Command can be neither copied nor moved.
    Command* root = this;
    help->SetRun([root](const Invocation& inv) -> core::Result<void> {
      Command* target = root;
      for (const auto& word : inv.args) {
        Command* next = target->Find(word);
        if (!next) {
          (void)inv.cmd.Err()(fmt::format("Unknown help topic {}\n", core::Quote(word)));
          // One unknown word discards the path walked so far: "help exit bogus" shows the root's
          // help, not that of exit, and still succeeds.
          target = root;
          break;
        }
        target = next;
      }
      // Execute prepared only the root and the help command itself, so the target and its
      // ancestors need their built-in flags before the text is made.
      target->EnsureBuiltinsAlong();
      (void)inv.cmd.Out()(target->HelpText());
      return core::Ok();
    });
    AddCommand(std::move(help));
  }
}

void Command::EnsureBuiltinsAlong() {
  std::vector<Command*> chain;
  for (Command* c = this; c; c = c->parent_) chain.push_back(c);
  // From the root down, as a flag shorthand an ancestor's persistent flag
  // already takes is not given again.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) (*it)->EnsureBuiltins();
}

core::Result<void> Command::ParseFlags(const std::vector<std::string>& tokens, std::vector<std::string>& args,
                                       bool& help, bool& version) {
  // The first failure is kept but parsing goes on, so that flags later on
  // the line (--json above all) still take effect for the error report.
  std::optional<core::Err> first;
  // Only the first failure goes through the flag-error function; later ones are dropped, so that
  // function runs at most once per parse.
  auto fail = [&](std::string text) {
    if (!first) first = FlagErr(ParserErr(ParseError::Flag, std::move(text)));
  };
  auto set = [&](Flag& f, std::string_view value, std::string_view shown) {
    auto r = f.Set(value);
    if (!r) {
      fail(fmt::format("invalid argument {} for {} flag: {}", core::Quote(value), core::Quote(shown),
                       r.error().Message()));
      return;
    }
    if (!f.Deprecated().empty()) {
      (void)Err()(fmt::format("Flag --{} has been deprecated, {}\n", f.Name(), f.Deprecated()));
    }
    // The pointer comparison limits this to a help flag in the command's own set. A persistent
    // "help" declared by the program is set like any other flag and left to the program to act on.
    if (f.Name() == "help" && f.BoolValue() && flags_.Lookup("help") == &f) help = true;
    if (f.Name() == "version" && f.BoolValue() && !parent_ && flags_.Lookup("version") == &f) version = true;
  };
  // Gives "-h, --help" for a flag with a shorthand and "--json" for one without, for use in the
  // invalid-argument text.
  auto shown_name = [](const Flag& f) {
    return f.Shorthand() ? fmt::format("-{}, --{}", f.Shorthand(), f.Name()) : "--" + f.Name();
  };

  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t == "--") {
      // Everything after the separator is copied unread, so words that look like flags become
      // arguments; the separator itself is dropped.
      args.insert(args.end(), tokens.begin() + static_cast<long>(i) + 1, tokens.end());
      break;
    }
    if (!IsFlagToken(t) || (IsNegativeNumber(t) && LookupShortFlag(t[1]) == nullptr)) {
      args.push_back(t);
      continue;
    }
    if (t.starts_with("--")) {
      std::string_view body = std::string_view(t).substr(2);
      auto eq = body.find('=');
      // Splits at the first "=", so "--f=a=b" sets f to "a=b". Without one, eq is npos and the
      // name is the whole body.
      std::string_view name = body.substr(0, eq);
      if (name.empty() || name[0] == '-' || name[0] == '=') {
        fail(fmt::format("bad flag syntax: {}", t));
        continue;
      }
      Flag* f = LookupFlag(name);
      if (!f) {
        fail(fmt::format("unknown flag: --{}", name));
        continue;
      }
      // An attached value is used for flags of every type, which is how "--b=false" works.
      // Otherwise a flag that takes no value is set to "true", and one that does consumes the next
      // token, advancing i so it is not parsed again.
      if (eq != std::string_view::npos) {
        set(*f, body.substr(eq + 1), shown_name(*f));
      } else if (!f->TakesValue()) {
        set(*f, "true", shown_name(*f));
      } else if (i + 1 < tokens.size()) {
        set(*f, tokens[++i], shown_name(*f));
      } else {
        fail(fmt::format("flag needs an argument: --{}", name));
      }
      continue;
    }
    // One or more shorthands: -abc, -fvalue, -f value, -f=value.
    std::string_view shorts = std::string_view(t).substr(1);
    // Letters are read until one takes a value. With a and b as switches and p taking a value,
    // "-abp80" sets a and b to "true" and p to "80".
    for (size_t j = 0; j < shorts.size(); ++j) {
      char c = shorts[j];
      // Reached only when "=" directly follows the dash, as in "-=x"; after a valid letter the
      // check on rest below handles it.
      if (c == '=') {
        fail(fmt::format("bad flag syntax: {}", t));
        break;
      }
      Flag* f = LookupShortFlag(c);
      if (!f) {
        fail(fmt::format("unknown shorthand flag: '{}' in {}", c, t));
        break;
      }
      std::string_view rest = shorts.substr(j + 1);
      // Comes before the TakesValue test so that a switch can be given a value too, as in
      // "-a=false".
      if (!rest.empty() && rest[0] == '=') {
        set(*f, rest.substr(1), shown_name(*f));
        break;
      }
      if (!f->TakesValue()) {
        set(*f, "true", shown_name(*f));
        continue;
      }
      if (!rest.empty()) {
        set(*f, rest, shown_name(*f));
      } else if (i + 1 < tokens.size()) {
        set(*f, tokens[++i], shown_name(*f));
      } else {
        fail(fmt::format("flag needs an argument: '{}' in {}", c, t));
      }
      // The flag has used up the rest of the token or the next one, so no letters remain to be
      // read.
      break;
    }
  }
  if (first) return core::Fail(*first);
  return core::Ok();
}

core::Result<void> Command::Execute(const core::Context& ctx, const std::vector<std::string>& argv) {
  assert(parent_ == nullptr);
  EnsureBuiltins();

  // Find the command. A flag that takes a value hides the next word from the
  // search; which flags do is known from the command reached so far.
  Command* cmd = this;
  std::vector<std::string> rest;
  // Turns false at the first word that names no child, so a later word that happens to match a
  // subcommand stays an argument.
  bool descending = true;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (t == "--") {
      // Keeps the "--" itself, unlike ParseFlags, which still has to see it to know where flag
      // parsing stops.
      rest.insert(rest.end(), argv.begin() + static_cast<long>(i), argv.end());
      break;
    }
    if (IsFlagToken(t)) {
      rest.push_back(t);
      bool takes_next = false;
      if (t.starts_with("--")) {
        // With "=" the value is part of the token, so the next word remains a candidate for a
        // command name.
        if (t.find('=') == std::string::npos) {
          const Flag* f = cmd->LookupFlag(std::string_view(t).substr(2));
          takes_next = f && f->TakesValue();
        }
      } else {
        std::string_view shorts = std::string_view(t).substr(1);
        for (size_t j = 0; j < shorts.size(); ++j) {
          const Flag* f = cmd->LookupShortFlag(shorts[j]);
          if (!f) break;
          if (f->TakesValue()) {
            // Only a value flag at the end of the cluster needs the next word. For "-abp" p is at
            // index 2 of 3 and takes it; in "-p80" the value is already attached.
            takes_next = j + 1 == shorts.size();
            break;
          }
        }
      }
      // Moves the value along with its flag. If the root has a string flag "region", "--region us
      // exit" keeps "us" out of the search and still descends into exit.
      if (takes_next && i + 1 < argv.size()) rest.push_back(argv[++i]);
      continue;
    }
    if (descending) {
      if (Command* child = cmd->Find(t)) {
        cmd = child;
        cmd->EnsureBuiltins();  // before its flags are looked up
        continue;
      }
      descending = false;
    }
    rest.push_back(t);
  }
  // Recorded before the flags are parsed, so Executed() names the command even when parsing or a
  // later step fails.
  executed_ = cmd;

  std::vector<std::string> args;
  bool help = false, version = false;
  ZA_RETURN_IF_ERROR(cmd->ParseFlags(rest, args, help, version));
  // Help and version return before Run, so they work without the required arguments or flags and
  // trigger no pre-run step. A flag error on the same line still comes first.
  if (help) {
    (void)cmd->Out()(cmd->HelpText());
    return core::Ok();
  }
  if (version) {
    (void)cmd->Out()(fmt::format("{} version {}\n", Name(), version_));
    return core::Ok();
  }
  return cmd->Run(ctx, std::move(args));
}

core::Result<void> Command::Run(const core::Context& ctx, std::vector<std::string> args) {
  if (!deprecated_.empty()) {
    (void)Err()(fmt::format("Command {} is deprecated, {}\n", core::Quote(Name()), deprecated_));
  }
  // A validator replaces the default check entirely. Without one, a childless command accepts any
  // arguments, and so does a subcommand that has both children and an action.
  if (args_) {
    ZA_RETURN_IF_ERROR(args_(*this, args));
  } else if (!children_.empty() && (!parent_ || !run_) && !args.empty()) {
    return core::Fail(ParserErr(ParseError::UnknownCommand, UnknownCommandText(args[0], *this)));
  }
  // The arguments are moved only after validation, as the checks and their messages still read
  // them.
  Invocation inv{ctx, *this, std::move(args)};

  std::vector<Command*> chain;
  for (Command* c = this; c; c = c->parent_) chain.push_back(c);
  // The chain was collected from the command upwards, so walking it backwards runs the root's step
  // first and lets a deeper step rely on what the ones above it set up.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if ((*it)->persistent_pre_run_) ZA_RETURN_IF_ERROR((*it)->persistent_pre_run_(inv));
  }
  if (pre_run_) ZA_RETURN_IF_ERROR(pre_run_(inv));

  std::vector<std::string> missing;
  for (Flag* f : EffectiveFlags()) {
    if (f->Required() && !f->Changed()) missing.push_back(f->Name());
  }
  if (!missing.empty()) {
    // Sorting makes the message independent of declaration order: missing b and a are reported as
    // "a", "b".
    std::sort(missing.begin(), missing.end());
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + core::Quote(m);
    return core::Fail(ParserErr(ParseError::RequiredFlag, fmt::format("required flag(s) {} not set", list)));
  }
  // Groups declared on ancestors apply as well, which lets a parent restrict its persistent flags
  // for the whole branch.
  for (const Command* c = this; c; c = c->parent_) {
    for (const auto& group : c->exclusive_) {
      std::vector<std::string> set;
      for (const auto& name : group.names) {
        // Names are resolved from the command being run, so a group member it does not have is
        // ignored.
        const Flag* f = LookupFlag(name);
        if (f && f->Changed()) set.push_back(name);
      }
      // Both lists follow the group's order, not the command line's: for the group json, yaml,
      // table, giving --table --json reports [json yaml table] and then [json table].
      if (set.size() > 1) {
        std::string all, given;
        for (const auto& n : group.names) all += (all.empty() ? "" : " ") + n;
        for (const auto& n : set) given += (given.empty() ? "" : " ") + n;
        return core::Fail(
            ParserErr(ParseError::ExclusiveFlags,
                      fmt::format("if any flags in the group [{}] are set none of the others can be; [{}] were all set",
                                  all, given)));
      }
    }
  }

  // Comes after all the checks, so a command without an action can still fail on its arguments, a
  // pre-run step or its flags before its help is printed.
  if (!run_) {
    (void)Out()(HelpText());
    return core::Ok();
  }
  return run_(inv);
}

}  // namespace zanthera::cmdline
