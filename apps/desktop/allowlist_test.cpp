/*
 * Checks the allowlist through its public functions, with tables of inputs and expected answers.
 * The first test takes argument lists around the edges of the rules and also compares the refusal
 * text. The second calls validate_share_args directly with well-formed and malformed addresses.
 * The last splits sample command lines at blanks and expects each to be allowed, so a row that no
 * list can satisfy shows up. The tests share no state and can run in any order.
 */
#include "apps/desktop/allowlist.h"

#include <gtest/gtest.h>

namespace zanthera::desktop {
namespace {

using Args = std::vector<std::string>;

// Builds the 14-argument `share add` list with an expiry. The name, worker and expiry are valid,
// so only the three parameters can decide the outcome.
Args ShareAdd(const std::string& target, const std::string& port, const std::string& access) {
  return {"share",  "add", "web",      "--target", target,      "--worker", "w1",
          "--port", port,  "--access", access,     "--expires", "1h",       "--json"};
}

// Many cases stand in pairs one step either side of a limit, such as 128 and 129 characters, ten
// and eleven digits, or 256 and 257 connections, so a limit that moves by one fails a case. Others
// change the order, number or case of the words, because a row matches position by position. A new
// rule should get a pair of its own here.
TEST(RendererAllowlist, EdgeCases) {
  struct Case {
    const char* name;
    Args args;
    bool allowed;
  };
  // The longest device token that `devices revoke` takes; one more letter makes the refused case.
  const std::string token128(128, 'a');
  const Case cases[] = {
      {"empty list", {}, false},
      {"status local", {"status", "--local", "--json"}, true},
      {"flags in another order", {"status", "--json", "--local"}, false},
      {"upper case", {"STATUS", "--json"}, false},
      {"exit cancel has its own row", {"exit", "--cancel", "--json"}, true},
      {"exit another flag", {"exit", "--force", "--json"}, false},
      {"exit a token", {"exit", "tokyo-1", "--json"}, true},
      {"revoke 128", {"devices", "revoke", token128}, true},
      {"revoke 129", {"devices", "revoke", token128 + "a"}, false},
      {"revoke with --json", {"devices", "revoke", "d1", "--json"}, false},
      {"rename with blanks and non-ASCII", {"devices", "rename", "d1", "Büro Laptop 2"}, true},
      {"rename leading dash", {"devices", "rename", "d1", "-x"}, false},
      {"rename line feed", {"devices", "rename", "d1", "a\nb"}, false},
      {"rename C1 control", {"devices", "rename", "d1", "a\xc2\x85"}, false},
      {"login one at sign", {"login", "--email", "a@b", "--send-code", "--json"}, true},
      {"login without at sign", {"login", "--email", "ab", "--send-code", "--json"}, false},
      {"login code", {"login", "--email", "a@b", "--code", "123456", "--json"}, true},
      {"delete five digits", {"delete-account", "--confirm", "DELETE", "--code", "12345"}, false},
      {"delete five digits and a letter", {"delete-account", "--confirm", "DELETE", "--code", "12345a"}, false},
      {"delete six digits", {"delete-account", "--confirm", "DELETE", "--code", "123456"}, true},
      {"rule rm ten digits", {"routing", "rule", "rm", "0000000001", "--wait", "45s"}, true},
      {"rule rm eleven digits", {"routing", "rule", "rm", "00000000001", "--wait", "45s"}, false},
      {"limits low",
       {"share", "limits", "--upload-mbps", "0", "--download-mbps", "0", "--max-connections", "1", "--json"},
       true},
      {"limits high",
       {"share", "limits", "--upload-mbps", "+10000", "--download-mbps", "10000", "--max-connections", "256", "--json"},
       true},
      {"rate 10001",
       {"share", "limits", "--upload-mbps", "10001", "--download-mbps", "0", "--max-connections", "1", "--json"},
       false},
      {"connections 0",
       {"share", "limits", "--upload-mbps", "1", "--download-mbps", "1", "--max-connections", "0", "--json"},
       false},
      {"connections 257",
       {"share", "limits", "--upload-mbps", "1", "--download-mbps", "1", "--max-connections", "257", "--json"},
       false},
      {"share add private", ShareAdd("192.168.1.20:8080", "1024", "private"), true},
      {"share add public target", ShareAdd("203.0.113.5:53", "1024", "private"), false},
      {"share add 172.32", ShareAdd("172.32.0.1:80", "1024", "private"), false},
      {"share add 172.31", ShareAdd("172.31.0.1:80", "2000", "worker"), true},
      {"share add port 0 target", ShareAdd("10.0.0.1:0", "1024", "private"), false},
      {"share add port 1023", ShareAdd("10.0.0.1:80", "1023", "private"), false},
      {"share add other access", ShareAdd("10.0.0.1:80", "1024", "public"), false},
      {"share update 12",
       {"share", "update", "web", "--target", "127.0.0.1:80", "--worker", "w1", "--port", "2000", "--access", "worker",
        "--json"},
       true},
      {"share add 12",
       {"share", "add", "web", "--target", "127.0.0.1:80", "--worker", "w1", "--port", "2000", "--access", "worker",
        "--json"},
       false},
      {"share add disabled",
       {"share", "add", "web", "--target", "127.0.0.1:80", "--worker", "w1", "--port", "2000", "--access", "worker",
        "--expires", "session", "--disabled", "--json"},
       true},
      {"share update disabled",
       {"share", "update", "web", "--target", "127.0.0.1:80", "--worker", "w1", "--port", "2000", "--access", "worker",
        "--expires", "session", "--disabled", "--json"},
       false},
      {"handoff", {"desktop-service", "handoff", "--json"}, true},
      {"handoff with state", {"desktop-service", "handoff", "--json", "--state", "/s"}, false},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, which would otherwise show only the loop's line.
    SCOPED_TRACE(c.name);
    auto refused = validate_cli_args(c.args);
    // An empty optional means allowed, hence the negation. On an unexpected refusal the message is
    // printed.
    EXPECT_EQ(!refused.has_value(), c.allowed) << refused.value_or("");
    if (refused) {
      // The expected text is built with join_args too, so this checks the wording around the list
      // and not the joining itself.
      EXPECT_EQ(*refused, "renderer is not allowed to run `" + join_args(c.args) + "`");
    }
  }
  // Written out in full, without join_args: an empty list leaves nothing between the two
  // backquotes. value_or turns a wrongly allowed list into a plain mismatch instead of reading an
  // empty optional.
  EXPECT_EQ(validate_cli_args({}).value_or(""), "renderer is not allowed to run ``");
}

TEST(RendererAllowlist, ShareTargets) {
  struct Case {
    const char* target;
    bool ok;
  } cases[] = {
      {"10.1.2.3:1", true},     {"127.0.0.1:65535", true}, {"127.0.0.1:65536", false}, {"192.169.0.1:80", false},
      {"10.0.0.01:80", false},  {"10.0.0.1", false},       {"10.0.0:80", false},       {"10.0.0.1.5:80", false},
      {"10.0.0.256:80", false}, {"[::1]:80", false},       {"10.0.0.1:+80", false},    {"10.0.0.1:", false},
  };
  for (const Case& c : cases) EXPECT_EQ(validate_share_args(c.target), c.ok) << c.target;
}

// One list for every row of the table, each allowed.
TEST(RendererAllowlist, EveryRowIsReachable) {
  // The 12-argument `share update` list, the form without an expiry. Port 65535 is also the
  // highest the port rule accepts.
  const std::string s12 = "share update web --target 10.0.0.2:22 --worker w-1 --port 65535 --access private --json";
  // Kept by hand beside the table in allowlist.cpp: a row added there is not tested until a line
  // is added here. The lines are split at blanks, so no sample value may contain one.
  const std::vector<std::string> rows = {
      "logout",
      "connect --json",
      "disconnect --json",
      "exit --json",
      "status --json",
      "doctor --json",
      "routing --json",
      "devices --json",
      "shell-proxy --json",
      "remembered-account --json",
      "remembered-account forget",
      "ssh --json",
      "ssh setup",
      "portal --json",
      "portal resume",
      "autostart on",
      "autostart off",
      "delete-account --send-code",
      "status --local --json",
      "doctor --report --json",
      "doctor --enhanced --json",
      "autostart status --json",
      "shell-proxy on --json",
      "shell-proxy off --json",
      "desktop-cli-link status --json",
      "desktop-service handoff --json",
      "network proxy --json",
      "network off --json",
      "network tun --json",
      "exit --cancel --json",
      "exit us_east-2 --json",
      "devices revoke dev_01H",
      "share list --json",
      "share status --json",
      "worker home --open --json",
      "devices rename dev_01H Laptop",
      "share pause --all --json",
      "share resume --all --json",
      "share pause web --json",
      "share resume web --json",
      "share remove web --json",
      "routing smart --wait 45s --json",
      "routing direct --wait 45s --json",
      "routing global --wait 45s --json",
      "delete-account --confirm DELETE --code 000000",
      "login --email a@example.com --send-code --json",
      "routing test example.com --wait 45s --json",
      "routing rule add domain:example.com,direct --wait 45s",
      "routing rule rm 3 --wait 45s",
      "login --email a@example.com --code 123456 --json",
      "share limits --upload-mbps 5 --download-mbps 6 --max-connections 7 --json",
      s12,
      "share add web --target 172.16.0.1:80 --worker w1 --port 1024 --access worker --expires persistent --json",
      "share update web --target 172.16.0.1:80 --worker w1 --port 1024 --access worker --expires 1h --json",
      "share add web --target 127.0.0.1:80 --worker w1 --port 8080 --access private --expires session --disabled "
      "--json",
  };
  for (const std::string& row : rows) {
    std::vector<std::string> args;
    // The last word ends at row.size(), which sets `at` to size + 1 and stops the loop. For "ssh
    // setup", of 9 characters, `at` goes 0, 4, 10. With `<=`, a trailing blank would yield an
    // empty last argument and so a refusal, not go unnoticed.
    for (size_t at = 0; at <= row.size();) {
      size_t end = row.find(' ', at);
      if (end == row.npos) end = row.size();
      args.push_back(row.substr(at, end - at));
      at = end + 1;
    }
    // EXPECT lets the loop go on, so one run reports every refused line.
    EXPECT_EQ(validate_cli_args(args), std::nullopt) << row;
  }
}

}  // namespace
}  // namespace zanthera::desktop
