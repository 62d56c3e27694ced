/*
 * Implements the `share` commands on top of files in the state directory. Reads load a status view
 * and print it as text or JSON. Changes go through one routine that reads the daemon's last
 * status, edits the configuration in a callback under the update, then polls the status file until
 * the daemon reports the new version. Enabling a rule also needs a fresh status that lists its
 * Worker, so the status has to be read before the update. A change that is saved but not yet
 * published is still printed, and the command then fails.
 */
#include "cmd/zanthera/commands/device/share.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "device/share/config.h"
#include "foundations/domain/error.h"

namespace zanthera::cmd {

using clientshare::Config;
using clientshare::Service;
using clientshare::Status;
using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Ok;
using core::Result;

namespace {

// The schema names and the contract version appear in the JSON output, so scripts that check them
// depend on these exact strings.
constexpr char kSchema[] = "zanthera.cli.sharing/v2";
constexpr char kEventsSchema[] = "zanthera.cli.sharing-events/v2";
constexpr char kShareContract[] = "2";

// Marks an error as the user's, which ends the command with status 2. A plain `Fail` from a read,
// such as `status nope`, ends it with 5.
core::Err Usage(std::string msg) { return domain::New(domain::kCodeUser, std::move(msg)); }

clientcli::Runtime shareRuntime(const Invocation& inv) {
  clientcli::Runtime rt = commandRuntime(inv);
  rt.contractVersion = kShareContract;
  return rt;
}

// The list is cut down to the named rule before anything is rendered, so text and JSON agree. That
// is why `shareText` gets an empty name.
Result<void> printShares(const Invocation& inv, const std::string& name, Status st) {
  if (!name.empty()) {
    auto it = std::find_if(st.Services.begin(), st.Services.end(),
                           [&](const clientshare::ServiceStatus& s) { return s.Rule.Name == name; });
    if (it == st.Services.end()) return Fail("port not found");
    // The braces copy the rule into a temporary list before the assignment discards the element
    // `it` points to.
    st.Services = {*it};
  }
  // Built before `EmitJSON`, because a failure can be returned from here but not from the printing
  // callback.
  ZA_ASSIGN_OR_RETURN(std::string text, shareText(st, ""));
  return shareRuntime(inv).EmitJSON(kSchema, clientshare::EncodeStatus(st), [&] { (void)inv.cmd.Out()(text); });
}

Result<void> showShares(const Invocation& inv, const std::string& name) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(Status st, clientshare::View(dir));
  return printShares(inv, name, std::move(st));
}

// Binds the configuration to this device and workspace before a rule is
// enabled.
Result<void> authorizeShare(Config& c, const std::string& worker, const Status& st) {
  // A stale status may describe a daemon that is gone, so its device and Workers are not used to
  // approve a rule.
  if (!clientshare::Fresh(st) || st.Authority.DeviceID.empty()) {
    return Fail("connect this Device before authorizing publication; use --disabled to save a draft");
  }
  const auto& workers = st.Authority.Workers;
  if (std::none_of(workers.begin(), workers.end(), [&](const clientshare::Worker& w) { return w.ID == worker; })) {
    return Fail("Worker is absent from this Device's workspace");
  }
  // A configuration that already holds rules stays with its device and workspace. With rules bound
  // to dev_1 and a status from dev_2 this fails; once the rules are removed, the same call binds
  // the configuration to dev_2.
  if (!c.Services.empty() && !c.DeviceID.empty() &&
      (c.DeviceID != st.Authority.DeviceID || c.WorkspaceID != st.Authority.WorkspaceID)) {
    return Fail("Device or workspace changed; remove old rules before authorizing publication");
  }
  // Written only after all checks have passed. When several rules are authorized in a row, the
  // later calls find the same IDs and pass the check above.
  c.DeviceID = st.Authority.DeviceID;
  c.WorkspaceID = st.Authority.WorkspaceID;
  return Ok();
}

using Mutation = std::function<Result<void>(Config&, const Status&)>;

// Runs `mutate` inside the update, then waits for the daemon. `name` narrows which enabled rules
// must be published, with empty meaning all of them; `wait` false means none, though the command
// still gives a running daemon a short time to apply the version.
Result<void> mutateShares(const Invocation& inv, const std::string& name, bool wait, const Mutation& mutate) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  // An unreadable status counts as an empty one, so drafts, pauses and removals work without a
  // daemon.
  Status before = clientshare::ReadStatus(dir).value_or(Status{});
  const bool fresh = clientshare::Fresh(before);
  // Without a fresh status the session may have ended, so a rule's expiry must not be tied to its
  // ID.
  if (!fresh) before.SessionID.clear();
  auto updated = clientshare::Update(inv.ctx, dir, [&](Config& c) { return mutate(c, before); });
  // Only the message is kept, so every failed change ends as a usage error, including the plain
  // `Fail` texts from the callbacks.
  if (updated.error) return Fail(Usage(updated.error->Message()));
  const Config& cfg = updated.config;

  std::set<std::string> waiting;
  // While everything is paused no rule is expected to be published, so waiting for one would
  // always run into the deadline.
  if (wait && !cfg.AllPaused) {
    for (const auto& s : cfg.Services) {
      if (s.Enabled && (name.empty() || s.Name == name)) waiting.insert(s.Name);
    }
  }
  bool ready = false;
  // With no running daemon nobody would apply the version, so the wait is skipped and `ready`
  // stays false.
  if (fresh) {
    const core::MonoTime until =
        core::Later(core::MonoNow(), waiting.empty() ? std::chrono::nanoseconds(kShareWaitNone) : kShareWaitRules);
    core::Ticker tick(kShareWaitTick);
    for (;;) {
      // The version must be equal. After saving version 4, a status at 3 may still list the rule
      // as published with its old port, so it does not count.
      if (auto st = clientshare::ReadStatus(dir); st && clientshare::Fresh(*st) && st->AppliedVersion == cfg.Version) {
        std::set<std::string> published;
        for (const auto& s : st->Services) {
          if (s.State == "published") published.insert(s.Rule.Name);
        }
        // `std::includes` needs sorted ranges, which the sets provide. An empty `waiting` is
        // included in anything, so a change without rules to wait for is ready as soon as its
        // version is applied.
        if (std::includes(published.begin(), published.end(), waiting.begin(), waiting.end())) {
          ready = true;
          break;
        }
      }
      // Tested after the status, so there is at least one look at the file and a last one once the
      // deadline has come.
      if (core::MonoNow() >= until) break;
      // An ended context stops the waiting, not the report: the change is already saved and is
      // still shown below.
      if (tick.Wait(inv.ctx) == core::Woke::kDone) break;
    }
  }
  ZA_ASSIGN_OR_RETURN(Status shown, clientshare::View(dir));
  shown.RuleSaved = true;
  // Printed before the failure is returned, so JSON readers get `rule_saved` even when the command
  // ends with an error. The list shows all rules, not just the changed one.
  ZA_RETURN_IF_ERROR(printShares(inv, "", std::move(shown)));
  // A daemon that is slow to apply a pause or a new limit is no failure; only rules expected to be
  // published can cause one.
  if (!ready && !waiting.empty()) {
    return Fail(
        Usage("rule_saved=true; publication is not ready. Fixed-port retries may continue; inspect share status, or "
              "pause/remove to cancel"));
  }
  return Ok();
}

// The pointer leads into `c.Services`, so adding or erasing a rule makes it invalid. Returns null
// when no rule has the name.
Service* FindRule(Config& c, const std::string& name) {
  for (auto& s : c.Services) {
    if (s.Name == name) return &s;
  }
  return nullptr;
}

Result<void> RunAddOrUpdate(const Invocation& inv, bool add) {
  const std::string name = inv.args.at(0);
  // Comparing the two flags rejects both "neither" and "both". `update` skips this check, as it
  // may change a single field.
  if (add && (!inv.Changed("port") || !inv.Changed("worker") || inv.Changed("local-port") == inv.Changed("target"))) {
    return Fail(Usage("add requires --port, --worker and exactly one of --local-port or --target"));
  }
  // 0 fits the flag's type, so parsing does not refuse it.
  if (inv.Changed("local-port") && inv.Uint16("local-port") == 0) {
    return Fail(Usage("service port must be in 1–65535"));
  }
  return mutateShares(inv, name, true, [&](Config& c, const Status& st) -> Result<void> {
    Service* existing = FindRule(c, name);
    if (add && existing != nullptr) return Fail("port name already exists");
    if (!add && existing == nullptr) return Fail("port not found");
    // Edits go to a copy, which replaces the stored rule only after validation.
    Service rule;
    if (add) {
      rule.Name = name;
      rule.Access = inv.String("access");
      rule.Enabled = !inv.Bool("disabled");
    } else {
      rule = *existing;
    }
    // `add` takes the flag defaults, while `update` touches only flags that were given. Without
    // the `Changed` test, updating a port would reset the access to "private".
    if (add || inv.Changed("worker")) rule.WorkerID = inv.String("worker");
    if (add || inv.Changed("access")) rule.Access = inv.String("access");
    if (add || inv.Changed("port")) rule.Port = inv.Uint16("port");
    if (inv.Changed("local-port")) {
      rule.Target = fmt::format("127.0.0.1:{}", inv.Uint16("local-port"));
    } else if (inv.Changed("target")) {
      std::string t = inv.String("target");
      if (const size_t at = t.find("localhost:"); at != std::string::npos) t.replace(at, 10, "127.0.0.1:");
      rule.Target = t;
    }
    if (rule.Enabled) {
      // While all publishing is paused, an enabled rule can be updated but not added. The update
      // skips authorization here, since `resume --all` authorizes every enabled rule.
      if (c.AllPaused) {
        if (add) return Fail("all publishing is paused; use share resume --all first, or save with --disabled");
      } else {
        ZA_RETURN_IF_ERROR(authorizeShare(c, rule.WorkerID, st));
      }
    }
    const core::WallTime now = core::WallNow();
    if (add || inv.Changed("expires"))
      ZA_RETURN_IF_ERROR(clientshare::SetExpiry(rule, inv.String("expires"), st.SessionID, now));
    // A draft skips this step; `RunToggle` takes it when the rule is resumed.
    if (rule.Enabled) ZA_RETURN_IF_ERROR(rule.StartExpiry(st.SessionID, now));
    ZA_RETURN_IF_ERROR(rule.Validate());
    if (add) {
      c.Services.push_back(std::move(rule));
    } else {
      *existing = std::move(rule);
    }
    return Ok();
  });
}

enum class Toggle { kPause, kResume, kRemove };

Result<void> RunToggle(const Invocation& inv, Toggle what) {
  const std::string name = inv.args.empty() ? "" : inv.args[0];
  // `remove` has no `--all` flag, so the first test keeps it from being asked for.
  const bool all = what != Toggle::kRemove && inv.Bool("all");
  // Rejects neither and both: with no name and no `--all` the sides are true and true, with a name
  // and `--all` they are false and false.
  if (name.empty() == !all) return Fail(Usage("specify one port name or --all"));
  return mutateShares(inv, name, what == Toggle::kResume, [&](Config& c, const Status& st) -> Result<void> {
    if (all) {
      if (what == Toggle::kResume) {
        // Every enabled rule must pass before the pause is lifted; one failure drops the whole
        // change. Drafts are not checked, as they stay off.
        for (const auto& s : c.Services) {
          if (s.Enabled) ZA_RETURN_IF_ERROR(authorizeShare(c, s.WorkerID, st));
        }
      }
      // Only the common switch moves. Each rule keeps its own `Enabled`, so resuming brings back
      // just those that were on.
      c.AllPaused = what == Toggle::kPause;
      return Ok();
    }
    Service* rule = FindRule(c, name);
    if (rule == nullptr) return Fail("port not found");
    if (what == Toggle::kRemove) {
      // The pointer's distance from the start of the array is the rule's index.
      c.Services.erase(c.Services.begin() + (rule - c.Services.data()));
      return Ok();
    }
    if (what == Toggle::kResume) {
      // Checked first, because enabling one rule would publish nothing while the common pause
      // holds.
      if (c.AllPaused) return Fail("all publishing is paused; use share resume --all first");
      ZA_RETURN_IF_ERROR(rule->Validate());
      ZA_RETURN_IF_ERROR(authorizeShare(c, rule->WorkerID, st));
      ZA_RETURN_IF_ERROR(rule->StartExpiry(st.SessionID, core::WallNow()));
    }
    rule->Enabled = what == Toggle::kResume;
    return Ok();
  });
}

// Without flags this only shows the status. A given 0 counts as changed, so it can be stored as
// "unlimited" for the rates.
Result<void> RunLimits(const Invocation& inv) {
  if (!inv.Changed("upload-mbps") && !inv.Changed("download-mbps") && !inv.Changed("max-connections")) {
    return showShares(inv, "");
  }
  return mutateShares(inv, "", false, [&](Config& c, const Status&) -> Result<void> {
    if (inv.Changed("upload-mbps")) c.UploadMbps = inv.Int64("upload-mbps");
    if (inv.Changed("download-mbps")) c.DownloadMbps = inv.Int64("download-mbps");
    if (inv.Changed("max-connections")) c.MaxConnections = inv.Int64("max-connections");
    return Ok();
  });
}

Result<void> RunEvents(const Invocation& inv) {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDirFor(inv));
  ZA_ASSIGN_OR_RETURN(auto events, clientshare::ReadEvents(dir));
  return shareRuntime(inv).EmitJSON(kEventsSchema, clientshare::EncodeEvents(events), [&] {
    std::string text;
    for (const auto& e : events) {
      // Empty fields keep their spaces, so an event without Worker and service has three spaces
      // between time and kind.
      text += fmt::format("{} {} {} {}\n", e.At.TextSeconds(), e.WorkerID, e.Service, e.Kind);
    }
    (void)inv.cmd.Out()(text);
  });
}

// `add` and `update` share these defaults, but `update` reads only flags that were given.
// `--disabled` exists for `add` alone.
void AddRuleFlags(Command& c, bool add) {
  auto& f = c.Flags();
  f.String("target", "", "source loopback or private IPv4:port");
  f.Uint16("local-port", 0, "source TCP port on this Device (1–65535)");
  f.Uint16("port", 0, "explicit Worker port (1024–65535)");
  f.String("worker", "", "Worker ID for this rule");
  f.String("access", "private", "private: Worker localhost and private IP; worker: localhost only");
  f.String("expires", "persistent", "persistent, session or duration up to 720h");
  if (add) f.Bool("disabled", false, "save a draft without publishing");
  c.MarkFlagsExclusive({"target", "local-port"});
}

}  // namespace

Result<std::string> shareText(const Status& st, const std::string& name) {
  std::string text = fmt::format("Port publishing: {} ({})\n", st.State, st.Reason);
  for (const auto& w : st.Authority.Workers) text += fmt::format("Available Worker: {} ({})\n", w.ID, w.IP);
  // Starts true without a name, so an empty list of rules is not reported as a missing port.
  bool found = name.empty();
  for (const auto& s : st.Services) {
    if (!name.empty() && s.Rule.Name != name) continue;
    found = true;
    text += fmt::format("{}\t{}\t{} → {}:{}\t{}\n", s.Rule.Name, s.State, s.Rule.Target, s.Rule.WorkerID, s.Rule.Port,
                        s.Reason);
    if (s.WorkerLocal.Ready) text += fmt::format("  On Worker: {}\n", s.WorkerLocal.Address);
    if (s.WorkerPrivate.Ready) text += fmt::format("  Other authorized devices: {}\n", s.WorkerPrivate.Address);
  }
  if (!found) return Fail("port not found");
  return text;
}

std::unique_ptr<Command> shareCmd() {
  auto root = std::make_unique<Command>("share");
  root->SetShort("Publish Device TCP services on fixed Worker ports");
  root->SetArgs(cmdline::NoArgs());
  // Persistent, so it is accepted after every subcommand too.
  root->PersistentFlags().String("state", "", "state directory");
  root->SetRun([](const Invocation& inv) { return showShares(inv, ""); });

  auto list = std::make_unique<Command>("list");
  list->SetArgs(cmdline::NoArgs());
  list->SetRun([](const Invocation& inv) { return showShares(inv, ""); });
  root->AddCommand(std::move(list));

  auto status = std::make_unique<Command>("status [name]");
  status->SetArgs(cmdline::MaximumNArgs(1));
  status->SetRun([](const Invocation& inv) { return showShares(inv, inv.args.empty() ? "" : inv.args[0]); });
  root->AddCommand(std::move(status));

  auto events = std::make_unique<Command>("events");
  events->SetShort("Show recent local publication events");
  events->SetArgs(cmdline::NoArgs());
  events->SetRun(RunEvents);
  root->AddCommand(std::move(events));

  for (bool add : {true, false}) {
    auto c = std::make_unique<Command>(add ? "add <name>" : "update <name>");
    c->SetShort("Save and publish a fixed Worker port");
    c->SetArgs(cmdline::ExactArgs(1));
    AddRuleFlags(*c, add);
    // `add` is captured by value because the command runs after this loop has ended.
    c->SetRun([add](const Invocation& inv) { return RunAddOrUpdate(inv, add); });
    root->AddCommand(std::move(c));
  }

  struct Toggled {
    const char* use;
    Toggle what;
  } toggles[] = {{"pause <name> | --all", Toggle::kPause},
                 {"resume <name> | --all", Toggle::kResume},
                 {"remove <name>", Toggle::kRemove}};
  for (const auto& t : toggles) {
    auto c = std::make_unique<Command>(t.use);
    c->SetArgs(cmdline::MaximumNArgs(1));
    if (t.what != Toggle::kRemove) {
      c->Flags().Bool("all", false, "pause or resume all publishing while preserving individual rule intent");
    }
    // Copies the value, as `toggles` is gone by the time the command runs.
    c->SetRun([what = t.what](const Invocation& inv) { return RunToggle(inv, what); });
    root->AddCommand(std::move(c));
  }

  auto limits = std::make_unique<Command>("limits");
  limits->SetArgs(cmdline::NoArgs());
  // These defaults are seen in the help only: `RunLimits` stores just the flags that were given.
  limits->Flags().Int64("upload-mbps", 10, "aggregate Device upload Mbps; 0 unlimited");
  limits->Flags().Int64("download-mbps", 10, "aggregate Device download Mbps; 0 unlimited");
  limits->Flags().Int64("max-connections", 32, "aggregate active and pending connections (1–256)");
  limits->SetRun(RunLimits);
  root->AddCommand(std::move(limits));
  return root;
}

}  // namespace zanthera::cmd
