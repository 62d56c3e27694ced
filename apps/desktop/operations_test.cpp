/*
 * Builds the shell's command table, adds the operations to it and checks each listed command's
 * kind. Cases that expect an error or an answer are also run, with arguments that lead to a
 * refusal or with no update server to ask. The remaining cases stop after the kind check.
 */
#include "apps/desktop/operations.h"

#include <gtest/gtest.h>

#include "apps/desktop/commands.h"
#include "apps/desktop/updater.h"

namespace zanthera::desktop {
namespace {

// The page's calls reach the operations, not the placeholders, and are
// refused before anything runs when their arguments are not allowed.
TEST(OperationCommands, ReplaceThePlaceholders) {
  CommandTable table = ShellCommandTable();
  // The pool is null, so the pool-taking commands are run only with arguments they are expected to
  // refuse.
  AddOperationCommands(table, nullptr, "0.2.193");
  EXPECT_EQ(table.Names().size(), 33u);
  // No download servers to ask: the update commands answer at once.
  core::ScopedOverride no_servers(UpdateEndpoints, [] { return std::vector<std::string>{}; });
  struct Case {
    const char* name;
    const char* args;
    CommandKind kind;
    // When both strings are set, only the error is compared.
    std::string error;  // empty: `answer` is the result
    std::string answer;
  } cases[] = {
      {"run_cli", R"({"args":["rm","-rf"]})", CommandKind::kAsync, "renderer is not allowed to run `rm -rf`", ""},
      {"run_cli", R"({"args":["status","--json"],"timeoutMs":5})", CommandKind::kAsync,
       "a Desktop action deadline is valid only for Disconnect", ""},
      {"run_elevated", R"({"args":["rm"]})", CommandKind::kAsync, "",
       R"({"status":"error","detail":"refusing to elevate `rm`"})"},
      {"submit_feedback", R"({"content":" ","diagnosticReportId":""})", CommandKind::kAsync,
       "feedback must be between 1 and 4096 bytes", ""},
      {"desktop_update_handoff_complete", R"({"outcome":"Restored"})", CommandKind::kSync,
       "invalid desktop update handoff outcome", ""},
      // Waits for a child (bounded), so never on the loop thread.
      {"get_tunnel_at_boot", "{}", CommandKind::kAsync, "", ""},
      {"set_tunnel_at_boot", "{}", CommandKind::kAsync, "", ""},
      {"open_worker_terminal", "{}", CommandKind::kAsync, "", ""},
      {"set_plain_terminal", "{}", CommandKind::kAsync, "", ""},
      {"get_launch_at_login", "{}", CommandKind::kSync, "", ""},
      {"set_launch_at_login", "{}", CommandKind::kSync, "", ""},
      {"open_worker_guide", "{}", CommandKind::kSync, "", ""},
      {"remove_desktop_app", "{}", CommandKind::kSync, "", ""},
      {"desktop_update_handoff", "{}", CommandKind::kSync, "", ""},
      {"desktop_update_check", "{}", CommandKind::kAsync, "could not check any download server for updates", ""},
      {"desktop_update_install", R"({"version":"0.3.0","restoreTunnel":false})", CommandKind::kAsync,
       "no download server supplied usable metadata for this update", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Command* cmd = table.Find(c.name);
    ASSERT_NE(cmd, nullptr);
    EXPECT_EQ(cmd->kind, c.kind);
    // This must come before the run: some of these commands would change the real session, and the
    // setters' empty arguments lack the values their handlers dereference.
    if (c.error.empty() && c.answer.empty()) continue;
    CommandCall call(c.name, Json::parse(c.args), {});
    // The handler is called directly, so even a kAsync command runs on the test's own thread.
    CommandReply r = cmd->run(call);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      // The dumped text is compared, so key order counts: "status" has to precede "detail".
      EXPECT_EQ(r->dump(), c.answer);
    }
  }
}

}  // namespace
}  // namespace zanthera::desktop
