/*
 * Builds the menu's lists from the current state and turns a chosen row into a command run. The
 * main loop fetches the list and the header, shows them, then either enters a submenu's own loop
 * or runs the row's arguments on a newly built command tree, and starts over, so that a change
 * made by one command shows in the next list. While a command runs, a guard object takes over
 * SIGINT through a process-wide pipe descriptor, so only one such guard may exist at a time.
 */
#include "cmd/zanthera/commands/shared/menu.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cmd/zanthera/commands/device/shell_proxy.h"
#include "cmd/zanthera/daemon/route_profile.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/services.h"
#include "cmd/zanthera/host/state_dir.h"
#include "common/menu/menu.h"
#include "core/output.h"
#include "device/daemon/process_runtime.h"
#include "device/routing/summary.h"
#include "device/smartpolicy/smart_policy.h"
#include "device/statefile/state_dir.h"
#include "foundations/domain/error.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::cmd {

namespace {

using core::Fail;
using core::Ok;
using core::Result;

constexpr char kCurrent[] = " (current)";
// Moves the cursor to the top left, then erases the screen, so that a command's output starts on
// an empty page.
constexpr char kClearScreen[] = "\033[H\033[2J";

// A row that runs a command. With a prompt, the answer is appended to `args`, so the arguments
// must be ordered to take it last.
item Run(std::string label, std::vector<std::string> args, bool root = false, std::string prompt = {}) {
  return item{.label = std::move(label), .args = std::move(args), .prompt = std::move(prompt), .needsRoot = root};
}
// A row that opens a list. It keeps the builder rather than the rows, so a state-dependent list is
// computed each time it is opened.
item Sub(std::string label, std::function<std::vector<item>()> sub) {
  return item{.label = std::move(label), .sub = std::move(sub)};
}
item Back() { return item{.label = "Back", .back = true}; }
item Quit() { return item{.label = "Quit", .quit = true}; }

std::string Marked(std::string label, bool current) { return current ? label + kCurrent : label; }

// The stored routing profile, or none when the state directory or the
// profile cannot be read.
std::unique_ptr<v1::RoutingProfile> StoredProfile() {
  // Callers must test the pointer before use: null stands for every failure here, and each caller
  // picks its own default.
  auto dir = stateDir("");
  if (!dir) return nullptr;
  auto profile = routeProfileStore(*dir).Load();
  if (!profile) return nullptr;
  return std::move(*profile);
}

std::vector<item> DevicesMenu() {
  // The typed id becomes the last argument: the answer `abc` runs `devices revoke abc`.
  return {Run("List devices", {"devices"}), Run("Revoke a device", {"devices", "revoke"}, false, "device id to revoke"),
          Back()};
}

std::vector<item> BootMenu() {
  return {Run("Is it set to start at boot?", {"autostart", "status"}), Run("Turn it on", {"autostart", "on"}, true),
          Run("Turn it off", {"autostart", "off"}, true), Back()};
}

std::vector<item> SubmenuOf(const item& entry) {
  std::vector<item> list = entry.sub();
  return list;
}

// The error's text as the error exit prints it.
std::string ErrorText(const core::Err& e) {
  // A domain error carries its own user-facing text; any other error falls back to its plain
  // message.
  const domain::Error* found = domain::Find(e);
  return found ? found->Text() : e.Message();
}

// The first SIGINT while an entry's command runs cancels that command's
// context instead of the menu; a second one has the default action again,
// so a command that ignores its context can still be stopped.
class itemInterrupt {
 public:
  // Sets up the pipe, the handler and the watcher thread. If the pipe cannot be made, the context
  // is still usable but SIGINT keeps the action it had before, and the destructor has only the
  // context to cancel.
  itemInterrupt() {
    auto [ctx, cancel] = core::WithCancel(core::Background());
    ctx_ = ctx;
    cancel_ = cancel;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    rd_ = fds[0];
    wr_ = fds[1];
    // Set before the handler is installed: a SIGINT that found -1 here would be lost, and would
    // have used up the one-shot handler as well.
    pipe_ = wr_;
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND makes the handler one-shot, which gives the second SIGINT its default action.
    // SA_RESTART resumes restartable system calls, so the command learns of the interrupt from its
    // context and not from a failed call.
    sa.sa_flags = SA_RESETHAND | SA_RESTART;
    hooked_ = ::sigaction(SIGINT, &sa, &previous_) == 0;
    // Cancelling is not something a signal handler may safely do, so the handler only writes a
    // byte and this thread makes the call. It captures copies and never touches the object itself.
    watcher_ = std::thread([rd = rd_, cancel = cancel_] {  // owned here; joined by the destructor
      char b = 0;
      for (;;) {
        ssize_t n = ::read(rd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        break;
      }
      // Byte 1 comes from the handler and cancels; byte 0 comes from the destructor and only ends
      // the thread. A closed pipe or a read error leaves b at 0, so neither cancels.
      if (b != 0) cancel();
    });
  }
  // The order matters: the old action comes back first, then the pipe is withdrawn from the
  // handler, then the watcher is woken and joined, and only then are the descriptors closed.
  // Closing earlier could let the handler or the watcher use a descriptor number that has been
  // reused.
  ~itemInterrupt() {
    if (hooked_) ::sigaction(SIGINT, &previous_, nullptr);
    if (wr_ >= 0) {
      pipe_ = -1;
      // If a SIGINT already ended the watcher, this byte stays unread and the join returns at
      // once; otherwise it is what unblocks the read.
      char zero = 0;
      (void)!::write(wr_, &zero, 1);
      if (watcher_.joinable()) watcher_.join();
      ::close(wr_);
      ::close(rd_);
    }
    // Runs on every path, so the context is cancelled once the guard is gone and must not be used
    // for later work.
    cancel_();
  }
  itemInterrupt(const itemInterrupt&) = delete;
  itemInterrupt& operator=(const itemInterrupt&) = delete;

  const core::Context& Context() const { return ctx_; }

 private:
  // Restricted to what is allowed in a signal handler: it reads a sig_atomic_t and calls write.
  static void OnInterrupt(int) {
    int fd = pipe_;
    if (fd >= 0) {
      char b = 1;
      (void)!::write(fd, &b, 1);
    }
  }

  // Static because a signal handler gets no object pointer; -1 means that no guard is listening.
  static inline volatile sig_atomic_t pipe_ = -1;
  core::Context ctx_;
  std::function<void()> cancel_;
  int rd_ = -1, wr_ = -1;
  bool hooked_ = false;
  struct sigaction previous_ {};
  std::thread watcher_;
};

}  // namespace

// An empty result covers both a failed read and a session without an e-mail; the callers treat
// both as not logged in.
std::string sessionEmail(const std::string& state_dir) {
  auto session = sessionStore(state_dir).Read();
  return session ? session->Email : "";
}

std::vector<item> rootMenu() { return onWorker() ? workerMenu() : deviceMenu(); }

// Three shapes: logged out, logged in without a tunnel daemon, and logged in with one. Update
// check and Quit close the list in all of them.
std::vector<item> deviceMenu() {
  std::vector<item> list;
  auto dir = stateDir("");
  const std::string email = dir ? sessionEmail(*dir) : "";
  if (email.empty()) {
    list.push_back(Run("Log in", {"login"}));
  } else {
    // Dereferencing `dir` is fine here because a non-empty e-mail can only come from a directory
    // that was found.
    auto opened = clientstatefile::StateDir::Open(*dir);
    // A state directory that cannot be opened is replaced by a default-constructed one, so the
    // presence check still gives an answer and the list is still built.
    const auto presence =
        residentRuntime().Presence(core::Background(), opened ? *opened : clientstatefile::StateDir());
    if (presence.present) {
      // With a daemon present, Connect is offered only when it is stray; for an ordinary one the
      // list has Disconnect and no Connect.
      if (presence.stray) list.push_back(Run("Connect — re-adopt the stray tunnel daemon", {"connect"}, true));
      list.push_back(Run("Status", {"status"}));
      list.push_back(Run("SSH into my worker — show the command", {"ssh"}));
      list.push_back(
          Run("Move a local project to my worker — preview first", {"push"}, false, "local project directory"));
      list.push_back(Sub("Network — how traffic is captured", networkMenu));
      list.push_back(Sub("Routing — where traffic goes", routingMenu));
      list.push_back(Run("Disconnect", {"disconnect"}, true));
    } else {
      list.push_back(Run("Connect — bring up the tunnel to your worker", {"connect"}, true));
      list.push_back(Run("Status", {"status"}));
    }
    list.push_back(Run("Diagnose problems", {"doctor"}));
    list.push_back(Run("Collect a support bundle — one shareable file, secrets redacted", {"doctor", "--bundle"}));
    list.push_back(Run("My worker", {"worker"}));
    list.push_back(Sub("Devices", DevicesMenu));
    list.push_back(Sub("Start at boot", BootMenu));
    list.push_back(Run("Log out", {"logout"}));
  }
  list.push_back(Run("Check for updates", {"update", "--check"}));
  list.push_back(Quit());
  return list;
}

// Marks the stored takeover mode as current, with system proxy assumed when no profile can be
// read. The terminal tools row is marked from the shell hook instead, so two rows can carry the
// mark at once.
std::vector<item> networkMenu() {
  auto profile = StoredProfile();
  const v1::TakeoverMode takeover = profile ? profile->takeover() : v1::TAKEOVER_MODE_SYSTEM_PROXY;
  const bool off = takeover == v1::TAKEOVER_MODE_OFF;
  const bool tun = takeover == v1::TAKEOVER_MODE_TUN;
  const bool hook = shellProxyHookInstalled();
  return {
      Run(Marked("Off — no auto capture; manual proxy stays on 127.0.0.1:9918", off), {"network", "off"}),
      Run(Marked("System proxy — apps that follow it (HTTP/HTTPS); services & CLI tools bypass; no admin rights",
                 !off && !tun),
          {"network", "proxy"}),
      Run(Marked("TUN — full capture, UDP + protected DNS; needs admin/root", tun), {"network", "tun"}),
      Sub(Marked("Terminal tools — send codex, npm, git through Zanthera", hook), shellProxyMenu),
      Back(),
  };
}

// Only the On row is ever marked; without the hook, no row is.
std::vector<item> shellProxyMenu() {
  return {Run("Show what a new terminal gets", {"shell-proxy"}),
          Run(Marked("On — set up this shell's startup file", shellProxyHookInstalled()), {"shell-proxy", "on"}),
          Run("Off — remove it", {"shell-proxy", "off"}), Back()};
}

std::vector<item> routingMenu() {
  auto profile = StoredProfile();
  // Unreadable: the default profile's mode is the one shown as current.
  const v1::RoutingMode mode = profile ? profile->mode() : v1::ROUTING_MODE_REGION_SMART;
  // Stays empty when the directory or the cached policy cannot be loaded, which leads to the
  // general wording below.
  std::optional<clientsmartpolicy::State> policy;
  if (auto dir = stateDir("")) {
    if (auto cached = clientsmartpolicy::Load(*dir)) policy = std::move(*cached);
  }
  // Identifier, revision and strategy must all match before the specific wording is used. Revision
  // 3 of the same policy, for example, gets the general text, since the specific one describes
  // this revision alone.
  const bool standard =
      policy && policy->PolicyID == "smart-standard-v1" && policy->Revision == 2 && policy->Strategy == "standard";
  const std::string smart = standard
                                ? "LAN and ordinary Internet direct; managed services and your rules via your worker"
                                : "local networks direct, the rest via your worker";
  // In the rule rows the answer follows the `--via` value: `example.com` under the Worker row runs
  // `routing rule add --via worker example.com`.
  return {
      Run("Show how traffic is split now", {"routing"}),
      Run("Where would a site go? (explains why)", {"routing", "test"}, false, "domain or IP"),
      Run(Marked("Direct — everything direct, your rules are the only exceptions", mode == v1::ROUTING_MODE_DIRECT),
          {"routing", "direct"}),
      Run(Marked("Smart — " + smart, mode == v1::ROUTING_MODE_REGION_SMART), {"routing", "smart"}),
      Run(Marked("Global — everything through the worker", mode == v1::ROUTING_MODE_GLOBAL), {"routing", "global"}),
      Run("Send a site through the Worker", {"routing", "rule", "add", "--via", "worker"}, false,
          "domain or IP, e.g. example.com"),
      Run("Keep a site direct", {"routing", "rule", "add", "--via", "direct"}, false, "domain or IP"),
      Run("Block a site", {"routing", "rule", "add", "--via", "block"}, false, "domain"),
      Run("Remove one of your rules", {"routing", "rule", "rm"}, false,
          "rule number (see \"Show how traffic is split now\")"),
      Back(),
  };
}

std::vector<item> workerMenu() {
  // Appends Back and moves the finished rows into the builder, which hands out a copy on each
  // opening. Unlike the device's submenus, these lists are fixed and do not depend on state.
  auto sub = [](std::string label, std::vector<item> rows) {
    rows.push_back(Back());
    return Sub(std::move(label), [rows = std::move(rows)] { return rows; });
  };
  return {
      sub("Connect your own website domain",
          {Run("Domain availability, status and next step", {"web", "domain", "status"}),
           Run("Show domain setup guide", {"web", "domain"}),
           Run("Add a domain and get DNS records", {"web", "domain", "add"}, false, "subdomain (e.g. blog)"),
           Run("Verify DNS and activate the domain", {"web", "domain", "verify"}, false, "subdomain"),
           Run("Remove a domain binding", {"web", "domain", "remove"}, false, "subdomain to unbind")}),
      sub("Build and publish a website",
          {Run("Public website status", {"web", "status"}),
           Run("Check a managed Service before publishing", {"web", "check", "--service"}, false, "service name"),
           Run("Show website publishing commands", {"web"})}),
      sub("Keep an app or agent running",
          {Run("List managed services", {"service", "list"}), Run("Show service commands", {"service"})}),
      sub("Run a cloud scheduled task",
          {Run("List scheduled jobs", {"cron", "list"}), Run("Show cron commands", {"cron"})}),
      sub("Give one workload a secret",
          {Run("List secret names and bindings", {"secrets", "list"}), Run("Show secrets commands", {"secrets"})}),
      sub("Use the built-in AI workbench", {Run("AI tools, versions, accounts, and services", {"ai", "status"}),
                                            Run("Show AI workbench commands", {"ai"})}),
      sub("Understand or diagnose this Worker",
          {Run("Status — is this Worker connected and converged?", {"status"}),
           Run("Capabilities — what is actually available?", {"capabilities"}),
           Run("Environment contract (for AI tools)", {"context"}), Run("Recent outbound traffic", {"traffic"}),
           Run("Diagnose problems", {"doctor"}), Run("Show the welcome guide again", {"welcome"})}),
      Quit(),
  };
}

// The subtitle joins up to three parts: the account, the tunnel and the routing profile. On a
// Worker, or without a state directory, it stays empty.
std::pair<std::string, std::string> menuHeader() {
  if (onWorker()) return {"Zanthera (worker)", ""};
  auto dir = stateDir("");
  if (!dir) return {"Zanthera", ""};
  std::vector<std::string> parts;
  const std::string email = sessionEmail(*dir);
  parts.push_back(email.empty() ? "not logged in — start with Log in" : email);
  auto opened = clientstatefile::StateDir::Open(*dir);
  const auto presence = residentRuntime().Presence(core::Background(), opened ? *opened : clientstatefile::StateDir());
  if (presence.present && presence.stray) {
    parts.push_back("tunnel running (stray — Connect re-adopts it)");
  } else if (presence.present) {
    parts.push_back("tunnel running");
  } else {
    parts.push_back("not connected");
  }
  // Checks both the load result and the pointer inside it; if either is missing, the network and
  // routing part is left out and the rest still shows.
  if (auto profile = routeProfileStore(*dir).Load(); profile && *profile) {
    parts.push_back(fmt::format("network: {} · routing: {}", clientrouting::TakeoverModeWord((*profile)->takeover()),
                                clientrouting::RoutingModeWord((*profile)->mode())));
  }
  return {"Zanthera", fmt::format("{}", fmt::join(parts, "  ·  "))};
}

// Passes on labels and whether each row opens a submenu, then maps the returned index back to the
// row.
Result<std::optional<item>> selectItem(std::string_view title, std::string_view subtitle,
                                       const std::vector<item>& items) {
  std::vector<clientmenu::Entry> entries;
  entries.reserve(items.size());
  for (const auto& i : items) entries.push_back({i.label, static_cast<bool>(i.sub)});
  auto [row, chosen] = clientmenu::Select(title, subtitle, entries);
  // The index is checked against the list before use, so an out-of-range row counts as no choice.
  if (!chosen || row < 0 || static_cast<size_t>(row) >= items.size()) return std::optional<item>();
  // Returns a copy, so the choice outlives the caller's temporary list.
  return std::optional<item>(items[static_cast<size_t>(row)]);
}

// The submenu parameter is unnamed because both loops handle submenu rows before calling this.
void runItem(std::string_view label, const std::vector<std::string>& entry_args,
             const std::function<std::vector<item>()>&, std::string_view prompt, bool needs_root,
             const rootFactory& new_root) {
  const core::Output out = core::StdoutOutput();
  const core::Output err = core::StderrOutput();
  std::vector<std::string> args = entry_args;
  if (!prompt.empty()) {
    auto answer = clientmenu::Prompt(prompt);
    // An empty or failed answer goes straight back to the list, without running anything and
    // without the wait for Enter.
    if (!answer || answer->empty()) return;
    args.push_back(*answer);
  }
  // For display only: the arguments are joined by spaces without quoting, while the command
  // receives the separate strings. An answer with a space in it is thus still one argument.
  const std::string line = canonicalCLIName() + " " + fmt::format("{}", fmt::join(args, " "));
  // Without elevation a root row is not started at all; the user gets a note with the command line
  // instead.
  if (needs_root && !clientdaemon::ProcessRuntime{}.Elevated()) {
    (void)out(clientdaemon::TextFor().MenuElevateNote(label, line));
  } else {
    (void)out(kClearScreen);
    (void)out("$ " + line + "\n\n");
    auto root = new_root();
    Result<void> r = Ok();
    {
      // The inner block ends the guard as soon as the command returns, so SIGINT has its earlier
      // action back before the error is printed and the wait for Enter begins. `r` is declared
      // outside to survive the block.
      itemInterrupt interrupt;
      r = root->Execute(interrupt.Context(), args);
    }
    if (!r) (void)err("\n" + canonicalCLIName() + ": " + ErrorText(r.error()) + "\n");
    (void)out("\n");
  }
  (void)clientmenu::Prompt("press enter to go back");
}

// Each nested submenu is one more level of recursion. Back, quit and no choice all return success,
// which takes the user up one level rather than out of the menu.
Result<void> runSubmenu(const item& entry, const rootFactory& new_root) {
  for (;;) {
    // The builder is called on every turn, so marks such as the current mode follow the command
    // that has just run.
    ZA_ASSIGN_OR_RETURN(auto chosen, selectItem(entry.label, "", SubmenuOf(entry)));
    if (!chosen || chosen->back || chosen->quit) return Ok();
    if (chosen->sub) {
      ZA_RETURN_IF_ERROR(runSubmenu(*chosen, new_root));
      continue;
    }
    runItem(chosen->label, chosen->args, chosen->sub, chosen->prompt, chosen->needsRoot, new_root);
  }
}

// List and header are read again on every turn, so after a login, for instance, the next round
// shows the logged-in rows. Leaving a submenu also lands here.
Result<void> runMenu(const rootFactory& new_root) {
  for (;;) {
    const std::vector<item> list = rootMenu();
    const auto [title, subtitle] = menuHeader();
    ZA_ASSIGN_OR_RETURN(auto chosen, selectItem(title, subtitle, list));
    if (!chosen || chosen->quit) return Ok();
    if (chosen->sub) {
      ZA_RETURN_IF_ERROR(runSubmenu(*chosen, new_root));
      continue;
    }
    runItem(chosen->label, chosen->args, chosen->sub, chosen->prompt, chosen->needsRoot, new_root);
  }
}

// The factory is moved into the run handler, so the command owns it for as long as it lives.
std::unique_ptr<cmdline::Command> menuCmd(rootFactory new_root) {
  auto c = std::make_unique<cmdline::Command>("menu");
  c->SetShort("Pick what to do from a list (the default for the bare CLI in a terminal)");
  c->SetRun([new_root = std::move(new_root)](const cmdline::Invocation&) -> Result<void> {
    // Checked before anything is drawn, so a script gets an error with a hint instead of a menu it
    // cannot answer.
    if (!clientmenu::Interactive()) {
      return Fail(
          domain::New(domain::kCodeUser, "the menu needs a terminal")
              .WithHint("in a script, call the commands directly: `" + canonicalCLIName() + " --help` lists them"));
    }
    return runMenu(new_root);
  });
  return c;
}

}  // namespace zanthera::cmd
