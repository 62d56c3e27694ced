/*
 * Fills the command table with entries that each name a command, its kind and its arguments. A
 * handler reads its arguments from the call by name, hands them to one operation and turns the
 * outcome into a CommandReply, mostly through Reply or Done. Required arguments are dereferenced
 * without a test, so a call must already hold them when its handler runs. The handlers outlive the
 * set-up call, and so keep their own copies of the pool pointer and the version text.
 */
#include "apps/desktop/operations.h"

#include "apps/desktop/elevation.h"
#include "apps/desktop/handoff.h"
#include "apps/desktop/session_items.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/sidecar.h"
#include "apps/desktop/tunnel_at_boot.h"
#include "apps/desktop/updater.h"

namespace zanthera::desktop {

namespace {

// T and E are deduced from the result, and to_json must take that same T. An error leaves as plain
// text, whichever error type the operation uses.
template <class T, class E>
CommandReply Reply(const std::expected<T, E>& r, Json (*to_json)(const T&)) {
  if (!r) {
    // The choice must be made at compile time: std::string has no Message(), so an ordinary if
    // would not compile for that error type.
    if constexpr (std::is_same_v<E, std::string>) {
      return std::unexpected(r.error());
    } else {
      return std::unexpected(r.error().Message());
    }
  }
  return to_json(*r);
}

// For operations with nothing to report: success is an empty Json, failure the error's message.
CommandReply Done(const core::Result<void>& r) {
  if (!r) return std::unexpected(r.error().Message());
  return Json();
}

Json LaunchJson(const LaunchAtLoginStatus& s) { return Json{{"enabled", s.enabled}}; }
Json RemovalJson(const AppRemoval& r) { return Json{{"removed", r.removed}, {"detail", r.detail}}; }
Json PreferencesJson(const ShellPreferencesStatus& s) {
  return Json{
      {"tray_available", s.tray_available}, {"plain_terminal", s.plain_terminal}, {"show_in_dock", s.show_in_dock}};
}

}  // namespace

// The pool is held as a bare pointer in the handlers, so it must live as long as the table can run
// them.
void AddOperationCommands(CommandTable& t, TaskPool* blocking, std::string version) {
  using enum ArgType;
  constexpr auto kSync = CommandKind::kSync;
  constexpr auto kAsync = CommandKind::kAsync;
  // The trailing true marks an argument that may be absent: timeoutMs is passed on without being
  // dereferenced, while args must be there.
  t.Add({"run_cli", kAsync, {{"args", kList}, {"timeoutMs", kU64, true}}, [blocking](CommandCall& c) -> CommandReply {
           return Reply(run_cli(*c.List("args"), c.U64("timeoutMs"), blocking), cli_output_json);
         }});
  t.Add({"submit_feedback",
         kAsync,
         {{"content", kText}, {"diagnosticReportId", kText}},
         [blocking](CommandCall& c) -> CommandReply {
           return Reply(submit_feedback(*c.Text("content"), *c.Text("diagnosticReportId"), blocking), cli_output_json);
         }});
  t.Add({"run_elevated", kAsync, {{"args", kList}}, [blocking](CommandCall& c) -> CommandReply {
           // The outcome is converted whole, failures included, so a refusal reaches the page as a
           // normal answer with a status of "error" and not as a command error.
           return elevate_outcome_json(run_elevated(*c.List("args"), blocking));
         }});
  // The status child is bounded, and waited for off the loop thread.
  t.Add({"get_tunnel_at_boot", kAsync, {}, [](CommandCall&) -> CommandReply {
           return Reply(linux_tunnel_status(), tunnel_at_boot_json);
         }});
  t.Add({"set_tunnel_at_boot",
         kAsync,
         {{"enabled", kBool}, {"force", kBool, true}},
         [blocking](CommandCall& c) -> CommandReply {
           // A missing force counts as false.
           return Reply(set_tunnel_at_boot(*c.Bool("enabled"), c.Bool("force").value_or(false), blocking),
                        tunnel_at_boot_json);
         }});
  t.Add({"get_launch_at_login", kSync, {}, [](CommandCall&) -> CommandReply {
           return Reply(get_launch_at_login(), LaunchJson);
         }});
  t.Add({"set_launch_at_login", kSync, {{"enabled", kBool}}, [](CommandCall& c) -> CommandReply {
           return Reply(set_launch_at_login(*c.Bool("enabled")), LaunchJson);
         }});
  t.Add(
      {"open_worker_terminal", kAsync, {}, [](CommandCall&) -> CommandReply { return Done(open_worker_terminal()); }});
  t.Add({"set_plain_terminal", kAsync, {{"plain", kBool}}, [](CommandCall& c) -> CommandReply {
           return Reply(set_plain_terminal(*c.Bool("plain")), PreferencesJson);
         }});
  t.Add({"remove_desktop_app", kSync, {}, [](CommandCall&) -> CommandReply {
           return Reply(remove_desktop_app(), RemovalJson);
         }});
  t.Add({"open_worker_guide", kSync, {}, [](CommandCall& c) -> CommandReply {
           return Done(open_worker_guide(c.Window()));
         }});
  t.Add({"desktop_update_check", kAsync, {}, [version](CommandCall&) -> CommandReply {
           return desktop_update_check(version);
         }});
  t.Add({"desktop_update_install",
         kAsync,
         {{"version", kText}, {"restoreTunnel", kBool}, {"onProgress", kChannel}},
         [version](CommandCall& c) -> CommandReply {
           // The progress callback shares ownership of the channel, so the channel lasts as long
           // as any copy of the callback. Without a channel, progress is dropped and the install
           // still runs.
           std::shared_ptr<Channel> channel = c.ChannelArg("onProgress");
           auto progress = [channel](const DesktopUpdateProgress& p) {
             if (channel) channel->Send(update_progress_json(p));
           };
           // The first version is the one given at set-up, the second the one the page asks for.
           auto done = desktop_update_install(version, *c.Text("version"), *c.Bool("restoreTunnel"), progress);
           if (!done) return std::unexpected(done.error());
           return Json();
         }});
  t.Add({"desktop_update_handoff", kSync, {}, [version](CommandCall&) -> CommandReply {
           // The clock is read on each call, not once at set-up.
           DesktopUpdateHandoffStatus s = desktop_update_handoff(version, unix_seconds());
           return Json{{"recovering", s.recovering}, {"target_version", s.target_version}};
         }});
  t.Add({"desktop_update_handoff_complete", kSync, {{"outcome", kText}}, [](CommandCall& c) -> CommandReply {
           // The outcome goes on as raw text; an unknown word comes back as the operation's error.
           return Done(desktop_update_handoff_complete(*c.Text("outcome")));
         }});
}

}  // namespace zanthera::desktop
