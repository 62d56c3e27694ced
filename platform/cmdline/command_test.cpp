/*
 * Runs whole argument lists through small command trees and checks what ran, what was printed and
 * which error came back. Tree and LaterTree own a root command, send its output into strings and
 * register actions that note what they were called with; the tests compare those notes with the
 * expected text. LaterTree can attach the same children at once or on demand, so that the two ways
 * can be held against each other. Flag values and captured output live in the tree and outlast a
 * run, so table rows each start from a fresh one.
 */
#include "platform/cmdline/command.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/format.h"

namespace zanthera::cmdline {
namespace {

using namespace std::chrono_literals;

// What an action saw: the command path, its arguments and the flag values.
struct Seen {
  std::string path;
  std::vector<std::string> args;
  // One name=value; piece for each flag that was set. A flag left at its default does not appear,
  // so a run without flags leaves this empty.
  std::string values;
};

// A small tree with every feature the parser has:
//   prog [--json] [--state S]                           version 1.2.3
//     status                       (Anywhere)
//     service                      (On your Worker, guarded) / list
//     exit [worker|REGION]         (On this device, at most 1, --cancel)
//     revoke <id>                  (exactly 1)
//     push SOURCE                  (at least 1, --device required, typed flags)
//     acct (inherited --account)   / forget
//     secret                       (hidden)
//     old                          (deprecated)
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("prog");
  std::vector<std::string> trace;  // what ran, in order
  // The sinks append, so a second run on the same tree adds to what is already here.
  std::string out, err;
  Seen seen;
  // Read when the service guard runs, not when the tree is built, so a test can set it between
  // construction and Run.
  bool guard_fails = false;

  // The sinks, the guard and the recording action capture this, so a Tree has to stay where it was
  // constructed; after a move they would still write to the old object.
  Tree() {
    root->SetShort("A test program").SetVersion("1.2.3");
    root->SetOut([this](std::string_view b) {
      out.append(b);
      return core::Ok();
    });
    root->SetErr([this](std::string_view b) {
      err.append(b);
      return core::Ok();
    });
    root->PersistentFlags().Bool("json", false, "machine-readable output");
    root->PersistentFlags().String("state", "", "state directory");
    // Help prints its sections in the order the groups are added here, while the commands inside a
    // section are sorted by name.
    root->AddGroup("anywhere", "Anywhere:")
        .AddGroup("workspace", "On your Worker:")
        .AddGroup("device", "On this device:");

    // The one action behind each runnable command of this tree. It captures only this, so the
    // copies given to the commands write to the same trace and seen.
    auto record = [this](const Invocation& inv) -> core::Result<void> {
      trace.push_back("run");
      seen.path = inv.cmd.CommandPath();
      seen.args = inv.args;
      std::string v;
      // A command's own flags come first, in the order they were declared, then the inherited
      // ones, nearest parent first. So --json push --device d src gives device=d;json=true;
      // although --json was typed first.
      for (Flag* f : inv.cmd.EffectiveFlags()) {
        // A flag set to its default value still counts as changed, which is why --all=false shows
        // up as all=false; in the expected values.
        if (!f->Changed()) continue;
        v += f->Name() + "=";
        // There is no default branch, so a compiler that warns about unhandled enumerators points
        // here when a FlagType is added.
        switch (f->Type()) {
          case FlagType::Bool:
            v += f->BoolValue() ? "true" : "false";
            break;
          case FlagType::String:
            v += f->StringValue();
            break;
          case FlagType::Int64:
            v += std::to_string(f->Int64Value());
            break;
          case FlagType::Uint16:
            v += std::to_string(f->Uint16Value());
            break;
          case FlagType::Uint64:
            v += std::to_string(f->Uint64Value());
            break;
          case FlagType::Duration:
            v += core::FormatDuration(f->DurationValue());
            break;
          // Both list types store a vector of strings, so one getter serves them; the items a, b
          // and c come out as [a b c].
          case FlagType::StringList:
          case FlagType::StringArray:
            v += core::FormatList(f->StringListValue());
            break;
          case FlagType::Uint32:
            v += std::to_string(f->Uint32Value());
            break;
        }
        v += ";";
      }
      seen.values = v;
      return core::Ok();
    };

    root->AddCommand(std::make_unique<Command>("status")).SetShort("Show status").SetGroup("anywhere").SetRun(record);

    auto& service = root->AddCommand(std::make_unique<Command>("service"));
    service.SetShort("Manage services").SetGroup("workspace");
    // The guard sits on service but also runs for list below it. It notes itself before it can
    // fail, so the trace tells a guard that refused from one that was never reached.
    service.SetPersistentPreRun([this](const Invocation&) -> core::Result<void> {
      trace.push_back("guard");
      if (guard_fails) return core::Fail("`prog service` is a Worker command");
      return core::Ok();
    });
    auto& list = service.AddCommand(std::make_unique<Command>("list"));
    list.SetShort("List services").SetArgs(NoArgs()).SetRun(record);
    // Required so that a plain service list has two things that can stop it, the guard and the
    // missing flag, and a test can see which comes first.
    list.Flags().Bool("all", false, "include stopped").Require();

    auto& exit = root->AddCommand(std::make_unique<Command>("exit [worker|REGION]"));
    // There is an upper limit but no lower one: exit alone is valid, exit us is valid, and exit us
    // eu is refused.
    exit.SetShort("Show or select the exit").SetGroup("device").SetArgs(MaximumNArgs(1)).SetRun(record);
    exit.Flags().Bool("cancel", false, "cancel the switch");

    root->AddCommand(std::make_unique<Command>("revoke <id>"))
        .SetShort("Revoke a device")
        .SetGroup("device")
        .SetArgs(ExactArgs(1))
        .SetRun(record);

    auto& push = root->AddCommand(std::make_unique<Command>("push SOURCE"));
    push.SetShort("Push files").SetGroup("device").SetArgs(MinimumNArgs(1)).SetRun(record);
    // Required, so a push that parses well still fails without it. Rows that expect an earlier
    // failure, such as an unknown flag, can leave it out.
    push.Flags().String("device", "", "target device").Require();
    push.Flags().String("name", "", "project name").Short('n');
    push.Flags().Int64("count", 0, "how many").Short('c');
    push.Flags().Uint16("port", 0, "port");
    push.Flags().Uint64("size", 0, "size");
    push.Flags().Duration("wait", 0s, "wait");
    push.Flags().StringList("tag", {}, "tags");
    push.Flags().Bool("all", false, "all").Short('a');
    push.Flags().Bool("bare", false, "bare").Short('b');
    push.Flags().Bool("quiet", false, "quiet").Short('q');
    // A deprecated flag is still parsed and the command still runs; using it adds a notice to the
    // error sink.
    push.Flags().String("invite", "", "old").Deprecate("register on the Web");
    // Either flag may be given alone; -a and -b together fail with an error that names the whole
    // group.
    push.MarkFlagsExclusive({"all", "bare"});

    auto& acct = root->AddCommand(std::make_unique<Command>("acct"));
    acct.SetShort("Account").SetGroup("device");
    // Persistent on acct rather than on the root, so forget inherits it while a sibling such as
    // status reports it as unknown.
    acct.PersistentFlags().String("account", "", "account file");
    acct.AddCommand(std::make_unique<Command>("forget")).SetShort("Forget it").SetRun(record);

    // Hidden only from listings: it is absent from the root's help but runs when named.
    root->AddCommand(std::make_unique<Command>("secret")).SetShort("Hidden").SetHidden(true).SetRun(record);
    // Deprecation also takes a command out of the root's help, even though this one belongs to a
    // group that is shown.
    root->AddCommand(std::make_unique<Command>("old"))
        .SetShort("Old")
        .SetGroup("device")
        .SetDeprecated("use status")
        .SetRun(record);
  }

  // The arguments start after the program name, so an empty list means that prog was called with
  // nothing.
  core::Result<void> Run(std::vector<std::string> args) { return root->Execute(core::Context(), args); }
};

// Each row is a spelling the parser must accept, with the path, the positional arguments and the
// changed flags the action should see.
TEST(Command, FlagForms) {
  struct Case {
    std::vector<std::string> args;
    std::string path;
    std::vector<std::string> positional;
    std::string values;
  };
  // A short flag that needs a value takes the rest of its word, so -np and -n=p both give name=p,
  // while booleans can be bundled, as in -aq. A word after -- is an argument even if it starts
  // with a dash. In -c -5 the -5 is the value of -c, but where no flag is waiting for a value, as
  // in revoke -1, it is an argument.
  const Case cases[] = {
      {{"push", "--device", "d1", "src"}, "prog push", {"src"}, "device=d1;"},
      {{"push", "--device=d1", "src"}, "prog push", {"src"}, "device=d1;"},
      {{"push", "src", "--device", "d1", "-n", "p"}, "prog push", {"src"}, "device=d1;name=p;"},
      {{"push", "-np", "--device", "d1", "src"}, "prog push", {"src"}, "device=d1;name=p;"},
      {{"push", "-n=p", "--device", "d1", "src"}, "prog push", {"src"}, "device=d1;name=p;"},
      // A value that looks like a flag is taken by a flag that needs one.
      {{"push", "--device", "-x", "src"}, "prog push", {"src"}, "device=-x;"},
      {{"push", "--device", "d", "-aq", "src"}, "prog push", {"src"}, "device=d;all=true;quiet=true;"},
      {{"--json", "push", "--device", "d", "src"}, "prog push", {"src"}, "device=d;json=true;"},
      {{"--state", "/s", "push", "--device", "d", "src"}, "prog push", {"src"}, "device=d;state=/s;"},
      {{"push", "--device", "d", "--all=false", "src"}, "prog push", {"src"}, "device=d;all=false;"},
      {{"push", "--device", "d", "--", "-n", "src"}, "prog push", {"-n", "src"}, "device=d;"},
      {{"push", "--device", "d", "-c", "-5", "--port", "443", "--size", "7", "--wait", "1m30s", "x"},
       "prog push",
       {"x"},
       "device=d;count=-5;port=443;size=7;wait=1m30s;"},
      {{"push", "--device", "d", "--tag", "a,b", "--tag", "c", "x"}, "prog push", {"x"}, "device=d;tag=[a b c];"},
      // Words after the first argument are arguments, even command names.
      {{"exit", "status"}, "prog exit", {"status"}, ""},
      {{"exit", "--cancel"}, "prog exit", {}, "cancel=true;"},
      // A negative number is an argument, before or after flags.
      {{"revoke", "-1"}, "prog revoke", {"-1"}, ""},
      {{"exit", "--cancel", "-20"}, "prog exit", {"-20"}, "cancel=true;"},
      {{"push", "-7", "--device", "d", "-q"}, "prog push", {"-7"}, "device=d;quiet=true;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatList(c.args));
    // A new tree for each row, because a set flag stays set and a list flag such as --tag appends
    // to its earlier items.
    Tree t;
    auto r = t.Run(c.args);
    // Stops the test here on failure, since seen would hold nothing to compare if the action had
    // not run.
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(t.seen.path, c.path);
    EXPECT_EQ(t.seen.args, c.positional);
    EXPECT_EQ(t.seen.values, c.values);
  }
}

// Pins the exact wording and the kind of each parse failure, and that the action does not run
// after one.
TEST(Command, FailureTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    ParseError::Kind kind;
  };
  // Some rows break several rules at once and so fix which one is reported. For example, push
  // --nosuch also lacks a source and --device, yet the unknown flag is named; push x --port 70000
  // also lacks --device, but 70000 is above 65535, the largest uint16, and that is the error. The
  // row -1a shows that a dash and a digit make an argument only when the whole word is a number.
  const Case cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"prog\"", ParseError::UnknownCommand},
      {{"--json", "nosuch", "x"}, "unknown command \"nosuch\" for \"prog\"", ParseError::UnknownCommand},
      {{"acct", "nosuch"}, "unknown command \"nosuch\" for \"prog acct\"", ParseError::UnknownCommand},
      {{"service", "list", "extra", "--all"},
       "unknown command \"extra\" for \"prog service list\"",
       ParseError::UnknownCommand},
      {{"push", "src"}, "required flag(s) \"device\" not set", ParseError::RequiredFlag},
      {{"revoke"}, "accepts 1 arg(s), received 0", ParseError::Args},
      {{"revoke", "a", "b"}, "accepts 1 arg(s), received 2", ParseError::Args},
      {{"exit", "us", "eu"}, "accepts at most 1 arg(s), received 2", ParseError::Args},
      {{"push", "--device", "d"}, "requires at least 1 arg(s), only received 0", ParseError::Args},
      {{"push", "--nosuch"}, "unknown flag: --nosuch", ParseError::Flag},
      {{"push", "-az", "x"}, "unknown shorthand flag: 'z' in -az", ParseError::Flag},
      {{"push", "-1a", "x"}, "unknown shorthand flag: '1' in -1a", ParseError::Flag},
      {{"push", "x", "--device"}, "flag needs an argument: --device", ParseError::Flag},
      {{"push", "x", "-n"}, "flag needs an argument: 'n' in -n", ParseError::Flag},
      {{"push", "x", "--port", "70000"},
       "invalid argument \"70000\" for \"--port\" flag: value out of range",
       ParseError::Flag},
      {{"push", "x", "-c", "z"},
       "invalid argument \"z\" for \"-c, --count\" flag: not a whole number",
       ParseError::Flag},
      {{"status", "--json=maybe"},
       "invalid argument \"maybe\" for \"--json\" flag: not a boolean (true or false)",
       ParseError::Flag},
      {{"push", "--device", "d", "-a", "-b", "x"},
       "if any flags in the group [all bare] are set none of the others can be; [all bare] were all set",
       ParseError::ExclusiveFlags},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatList(c.args));
    Tree t;
    auto r = t.Run(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.text);
    // The kind is read through this pointer on the next line, so a missing ParseError has to end
    // the test here.
    ASSERT_NE(r.error().Find<ParseError>(), nullptr);
    EXPECT_EQ(r.error().Find<ParseError>()->kind, c.kind);
    // Only run entries are counted, so a guard entry alone would not fail a row.
    EXPECT_EQ(std::count(t.trace.begin(), t.trace.end(), "run"), 0);
    // The failure travels in the returned result; nothing may have been printed to the normal
    // output on the way.
    EXPECT_TRUE(t.out.empty()) << t.out;
  }
}

// status never calls SetArgs, so extra words are not refused; they are handed to the action as its
// arguments.
TEST(Command, StrayArgumentsWithoutValidatorAreIgnored) {
  Tree t;
  ASSERT_TRUE(t.Run({"status", "stray", "words"}));
  EXPECT_EQ(t.seen.args, (std::vector<std::string>{"stray", "words"}));
}

TEST(Command, ValidatorThenGuardThenRequiredFlagThenRun) {
  struct Case {
    std::vector<std::string> args;
    bool guard_fails;
    std::vector<std::string> trace;
    std::string error;
  };
  // Each row gets one stage further than the one before. The first sets guard_fails yet expects an
  // empty trace, which proves that the validator runs before the guard. The second lacks --all as
  // well, but the guard's error wins. The third passes the guard and stops at the missing flag,
  // and the fourth reaches the action.
  const Case cases[] = {
      {{"service", "list", "x"}, true, {}, "unknown command \"x\" for \"prog service list\""},
      {{"service", "list"}, true, {"guard"}, "`prog service` is a Worker command"},
      {{"service", "list"}, false, {"guard"}, "required flag(s) \"all\" not set"},
      {{"service", "list", "--all"}, false, {"guard", "run"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(core::FormatList(c.args));
    Tree t;
    t.guard_fails = c.guard_fails;
    auto r = t.Run(c.args);
    // Both outcomes are valid here, so the trace is compared without first requiring success; a
    // successful run counts as an empty error text.
    EXPECT_EQ(t.trace, c.trace);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.error);
  }
}

TEST(Command, InheritedFlag) {
  Tree t;
  // Given before or after the subcommand name, at the root or the group.
  ASSERT_TRUE(t.Run({"acct", "--account", "/a", "forget", "--state", "/s"}));
  EXPECT_EQ(t.seen.path, "prog acct forget");
  EXPECT_EQ(t.seen.values, "account=/a;state=/s;");
  Tree u;
  // status is not below acct, so the flag declared there does not exist for it.
  auto r = u.Run({"status", "--account", "/a"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "unknown flag: --account");
}

TEST(Command, FlagErrorFunctionIsInherited) {
  Tree t;
  // Set on the root only, yet it is called with the command whose flags failed, here forget two
  // levels down. The text it adds comes before the original error.
  t.root->SetFlagErrorFunc(
      [](const Command& cmd, const core::Err& e) { return core::Wrap(e, "usage of " + cmd.CommandPath()); });
  auto r = t.Run({"acct", "forget", "--bogus", "--json"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "usage of prog acct forget: unknown flag: --bogus");
  // Flags after the bad one still took effect.
  EXPECT_TRUE(t.root->PersistentFlags().Lookup("json")->BoolValue());
  // The command that was reached is still reported although its action never ran.
  EXPECT_EQ(t.root->Executed()->CommandPath(), "prog acct forget");
}

TEST(Command, HelpListsVisibleCommandsByGroupSorted) {
  Tree t;
  ASSERT_TRUE(t.Run({}));  // a root without an action prints its help
  // The whole text is compared, so spacing counts: the name column is as wide as the longest name,
  // service, plus three spaces. The tree adds exit, revoke, push and acct in that order, but they
  // are listed by name. The built-in help command has no group and falls under Additional
  // Commands, and secret and old must not appear.
  const std::string want =
      "A test program\n"
      "\n"
      "Usage:\n"
      "  prog [command]\n"
      "\n"
      "Anywhere:\n"
      "  status    Show status\n"
      "\n"
      "On your Worker:\n"
      "  service   Manage services\n"
      "\n"
      "On this device:\n"
      "  acct      Account\n"
      "  exit      Show or select the exit\n"
      "  push      Push files\n"
      "  revoke    Revoke a device\n"
      "\n"
      "Additional Commands:\n"
      "  help      Help about any command\n"
      "\n"
      "Flags:\n"
      "  -h, --help           help for prog\n"
      "      --json           machine-readable output\n"
      "      --state string   state directory\n"
      "  -v, --version        version for prog\n"
      "\n"
      "Use \"prog [command] --help\" for more information about a command.\n";
  EXPECT_EQ(t.out, want);
}

TEST(Command, HelpOfSubcommand) {
  // Three ways of asking must give the same text. The second passes four words to a command that
  // takes at most one, so it shows that a help request wins over the argument check.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"exit", "--help"}, std::vector<std::string>{"exit", "-h", "too", "many", "args"},
        std::vector<std::string>{"help", "exit"}}) {
    SCOPED_TRACE(core::FormatList(args));
    Tree t;
    ASSERT_TRUE(t.Run(args));
    EXPECT_TRUE(t.trace.empty());
    // Flags inherited from the root are listed apart under Global Flags, and --version does not
    // appear because it belongs to the root.
    EXPECT_EQ(t.out,
              "Show or select the exit\n"
              "\n"
              "Usage:\n"
              "  prog exit [worker|REGION] [flags]\n"
              "\n"
              "Flags:\n"
              "      --cancel   cancel the switch\n"
              "  -h, --help     help for exit\n"
              "\n"
              "Global Flags:\n"
              "      --json           machine-readable output\n"
              "      --state string   state directory\n");
  }
}

// A command two levels down has its help flag whichever way its help is
// asked for, with the flags it inherits.
TEST(Command, HelpOfANestedSubcommand) {
  std::vector<std::string> texts;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"acct", "forget", "--help"}, std::vector<std::string>{"help", "acct", "forget"}}) {
    SCOPED_TRACE(core::FormatList(args));
    Tree t;
    ASSERT_TRUE(t.Run(args));
    EXPECT_TRUE(t.trace.empty());
    EXPECT_NE(t.out.find("-h, --help"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("help for forget"), std::string::npos) << t.out;
    EXPECT_NE(t.out.find("--account"), std::string::npos) << t.out;
    texts.push_back(t.out);
  }
  // Asking through the flag and through the help command must give identical text, not merely the
  // same lines of interest.
  EXPECT_EQ(texts[0], texts[1]);
}

TEST(Command, AliasFindsTheCommandAndHelpListsIt) {
  Tree t;
  // Aliases may be set after the command has joined the tree; lookups by the new names work from
  // then on.
  t.root->Find("acct")->Find("forget")->SetAliases({"drop", "rm"});
  for (const char* name : {"forget", "drop", "rm"}) {
    SCOPED_TRACE(name);
    t.trace.clear();
    ASSERT_TRUE(t.Run({"acct", name}));
    // The path uses the command's own name, whichever alias was typed.
    EXPECT_EQ(t.seen.path, "prog acct forget");
  }
  EXPECT_EQ(t.root->Find("acct")->Find("gone"), nullptr);
  // Drops output of the earlier runs, so that the search below sees only this help text.
  t.out.clear();
  ASSERT_TRUE(t.Run({"acct", "rm", "--help"}));
  // The pieces are matched as one string, so the Aliases section must sit directly between Usage
  // and Flags, with the main name listed first.
  EXPECT_NE(t.out.find("Usage:\n  prog acct forget [flags]\n\nAliases:\n  forget, drop, rm\n\nFlags:"),
            std::string::npos)
      << t.out;
}

TEST(Command, VersionAndDeprecationNotices) {
  Tree t;
  ASSERT_TRUE(t.Run({"--version"}));
  EXPECT_EQ(t.out, "prog version 1.2.3\n");
  Tree u;
  ASSERT_TRUE(u.Run({"old"}));
  // The notice goes to the error sink, and the run still succeeds.
  EXPECT_EQ(u.err, "Command \"old\" is deprecated, use status\n");
  Tree w;
  ASSERT_TRUE(w.Run({"push", "--device", "d", "--invite", "x", "s"}));
  EXPECT_EQ(w.err, "Flag --invite has been deprecated, register on the Web\n");
  // A hidden command still runs.
  Tree h;
  ASSERT_TRUE(h.Run({"secret"}));
  EXPECT_EQ(h.seen.path, "prog secret");
}

// Children added for later: built only when a run reaches one, and then the
// same tree as one built at once.
struct LaterTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("prog");
  std::vector<std::string> built;  // the children built, in order
  std::string out, ran;

  // Both ways of building go through this one function, so a difference between two trees can only
  // come from when the child is attached. The actions write through ran, which must outlive the
  // command.
  static std::unique_ptr<Command> Child(const std::string& name, std::string* ran) {
    auto c = std::make_unique<Command>(name + " [ARG]");
    c->SetShort("The " + name + " command").SetGroup(name == "alpha" ? "one" : "two");
    // The default differs from the value used in the tests, so level=high proves that the flag was
    // parsed on a child built during the run.
    c->Flags().String("level", "low", "how much");
    c->SetArgs(MaximumNArgs(1)).SetRun([ran](const Invocation& inv) -> core::Result<void> {
      *ran = inv.cmd.CommandPath() + " level=" + inv.String("level") + " args=" + core::FormatList(inv.args);
      return core::Ok();
    });
    // A grandchild, which shows that building a child late brings its own subcommands with it in
    // time to be matched.
    auto& sub = c->AddCommand(std::make_unique<Command>("deep"));
    sub.SetShort("Below " + name).SetRun([ran](const Invocation& inv) -> core::Result<void> {
      *ran = inv.cmd.CommandPath();
      return core::Ok();
    });
    return c;
  }

  explicit LaterTree(bool later) {
    root->SetShort("A test program").SetVersion("1.2.3");
    root->SetOut([this](std::string_view b) {
      out.append(b);
      return core::Ok();
    });
    root->PersistentFlags().Bool("json", false, "machine-readable output");
    root->AddGroup("one", "One:").AddGroup("two", "Two:");
    // One child added at once among those added for later.
    for (const std::string name : {"alpha", "omega", "beta", "gamma"}) {
      // omega is attached at once in both modes, so it never shows up in built.
      if (!later || name == "omega") {
        root->AddCommand(Child(name, &ran));
        continue;
      }
      // The name is passed apart from the factory so that it can be matched without building
      // anything. The factory runs after this loop is over, so it holds its own copy of name.
      root->AddCommandLater(name, [this, name] {
        built.push_back(name);
        return Child(name, &ran);
      });
    }
  }

  core::Result<void> Run(std::vector<std::string> args) { return root->Execute(core::Context(), args); }
};

TEST(Command, ChildAddedLaterIsBuiltOnlyWhenReached) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> built;  // the children the run builds
    std::string ran;                 // what ran, empty when nothing did
  };
  // Asking for the version builds nothing, and asking for help on one child builds that child
  // alone, by flag or by the help command. A row that reaches omega builds none of the others.
  const Case cases[] = {
      {{"beta", "--level", "high", "x"}, {"beta"}, "prog beta level=high args=[x]"},
      {{"--json", "gamma", "deep"}, {"gamma"}, "prog gamma deep"},
      {{"--version"}, {}, ""},
      {{"alpha", "--help"}, {"alpha"}, ""},
      {{"help", "beta", "deep"}, {"beta"}, ""},
      {{"omega", "deep"}, {}, "prog omega deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(core::FormatList(c.args));
    // Both trees get the same arguments, and their output must match to the byte; only the late
    // one fills built.
    LaterTree lazy(true), eager(false);
    ASSERT_TRUE(lazy.Run(c.args));
    ASSERT_TRUE(eager.Run(c.args));
    EXPECT_EQ(lazy.built, c.built);
    EXPECT_EQ(lazy.ran, c.ran);
    EXPECT_EQ(eager.ran, c.ran);
    EXPECT_EQ(lazy.out, eager.out);
  }
}

TEST(Command, ChildrenAddedLaterAreWholeWhereTheTreeIsListed) {
  // An unknown word builds nothing and fails as in a tree built at once.
  LaterTree lazy(true), eager(false);
  auto r = lazy.Run({"delta"});
  auto e = eager.Run({"delta"});
  ASSERT_FALSE(r);
  ASSERT_FALSE(e);
  EXPECT_EQ(r.error().Message(), e.error().Message());
  EXPECT_TRUE(lazy.built.empty());
  // The root's help lists every child, in its group, as the eager tree does.
  ASSERT_TRUE(lazy.Run({}));
  ASSERT_TRUE(eager.Run({}));
  EXPECT_NE(lazy.out.find("One:\n  alpha   The alpha command\n"), std::string::npos) << lazy.out;
  EXPECT_EQ(lazy.out, eager.out);
  // Listing the root needs each child's short text and group, so it builds those still
  // outstanding, in the order they were added. omega is missing because it was there from the
  // start.
  EXPECT_EQ(lazy.built, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // Built once, in place: the same command is found again, under the root.
  Command* beta = lazy.root->Find("beta");
  ASSERT_NE(beta, nullptr);
  EXPECT_EQ(beta->Parent(), lazy.root.get());
  EXPECT_EQ(beta->Short(), "The beta command");
  // A child built late takes the place it was added in: alpha, omega, then beta.
  EXPECT_EQ(lazy.root->Commands()[2].get(), beta);
  // Still three, so the lookup of beta above returned the built command and did not call its
  // factory again.
  EXPECT_EQ(lazy.built.size(), 3u);
}

}  // namespace
}  // namespace zanthera::cmdline
