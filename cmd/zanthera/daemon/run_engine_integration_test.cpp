// `zanthera __run-engine` as a child process in a namespace of the test's
// own: a framed configuration on its input, "OK", and the proxy it runs
// serving curl towards nginx-light until the input ends.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/netns/netns.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::cmd {
namespace {

using namespace std::chrono_literals;

std::string Binary() { return ZANTHERA_BINARY; }

// The doubled braces are fmt escapes for literal JSON braces; the single {} takes `outbound_type`.
// An unsupported type therefore gives a well-formed document that fails only once the engine reads
// it.
std::string Config(const std::string& outbound_type) {
  return fmt::format(R"({{
  "log": {{"level": "warn"}},
  "inbounds": [{{"type": "zanthera-mixed", "tag": "proxy-in", "listen": "127.0.0.1", "listen_port": 19918}}],
  "outbounds": [{{"type": "{}", "tag": "direct"}}],
  "route": {{"rules": [], "final": "direct"}}
}})",
                     outbound_type);
}

// A failed process yields what it printed, so a test can compare its "ERR: ..." line; a failure of
// another kind yields its message.
std::string Output(const core::Result<std::string>& r) {
  if (r) return *r;
  const auto* f = r.error().Find<core::ProcessFailure>();
  return f ? f->output : r.error().Message();
}

// -1 stands for a failure that carries no exit status, which keeps it apart from the status 1 the
// refusal cases expect.
int ExitCode(const core::Result<std::string>& r) {
  if (r) return 0;
  const auto* f = r.error().Find<core::ProcessFailure>();
  return f ? f->exit_code : -1;
}

TEST(RunEngine, ServesWhileItsInputStaysOpen) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace";
  ASSERT_TRUE(std::filesystem::exists(Binary())) << Binary();
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  testsupport::TempDir dir;
  std::filesystem::create_directories(dir / "www");
  testsupport::WriteAll(dir / "www/hello", "hello from nginx\n");
  // With the daemon and master process off, nginx stays the one process that Start launched, and
  // its writable paths all lie in the temporary directory.
  testsupport::WriteAll(dir / "nginx.conf", fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/t1; proxy_temp_path {0}/t2; fastcgi_temp_path {0}/t3;
  uwsgi_temp_path {0}/t4; scgi_temp_path {0}/t5;
  server {{ listen 127.0.0.1:18080; location / {{ root {0}/www; }} }}
}}
)",
                                                        dir.Path()));
  testsupport::WriteAll(dir / "c.json", Config("direct"));
  auto nginx = (*ns)->Start({"nginx", "-p", dir.Path(), "-c", dir / "nginx.conf"}, dir / "nginx.out");
  ASSERT_TRUE(nginx.has_value()) << nginx.error().Message();

  // Perl writes the file's size as the 4-byte big-endian length and cat sends the JSON after it.
  // The sleep holds the pipe open for three more seconds, which is the time curl has to get its
  // answer; then the input ends and the engine should stop.
  const std::string script = fmt::format(
      "{{ perl -e 'print pack(\"N\",-s shift)' {0}; cat {0}; sleep 3; }} | {1} __run-engine", dir / "c.json", Binary());
  auto child = (*ns)->Start({"sh", "-c", script}, dir / "child.out");
  ASSERT_TRUE(child.has_value()) << child.error().Message();
  // "OK" is answered only once the engine runs, so curl can't reach the proxy port too early.
  ASSERT_TRUE(testsupport::WaitFor([&] { return (*child)->Output().starts_with("OK\n"); })) << (*child)->Output();
  auto curl = (*ns)->Run(
      {"curl", "-sS", "--max-time", "5", "--socks5-hostname", "127.0.0.1:19918", "http://127.0.0.1:18080/hello"});
  EXPECT_EQ(Output(curl), "hello from nginx\n");
  // The shell reports the status of the pipeline's last command, which is the engine. Eight
  // seconds leave room for the three-second sleep and the shutdown.
  EXPECT_EQ((*child)->Wait(8s), 0) << (*child)->Output();
  EXPECT_EQ((*child)->Output(), "OK\n");
}

TEST(RunEngine, RefusedInputsAnswerOneErrorLine) {
  if (!netns::HaveRoot()) ZA_SKIP_MISSING() << "needs root for a network namespace";
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns.has_value()) << ns.error().Message();
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / "unknown.json", Config("zanthera-overlay"));
  struct Case {
    std::string name, producer, want_prefix;
  };
  // The first two cases end inside the frame: two of four header bytes, then 2 bytes where 100
  // were announced. In the third, 1 << 25 is 33554432, twice the 16777216 limit, and no body
  // follows, so the length alone must cause the refusal. The last frame is whole and fails on its
  // content.
  const Case cases[] = {
      {"short frame", "printf '\\000\\000'", "ERR: read config: unexpected EOF\n"},
      {"length beyond the bytes", "perl -e 'print pack(\"N\", 100), \"{}\"'", "ERR: read config: unexpected EOF\n"},
      {"oversize length", "perl -e 'print pack(\"N\", 1 << 25)'",
       "ERR: read config: frame of 33554432 bytes exceeds the limit of 16777216 bytes\n"},
      {"unknown type", fmt::format("{{ perl -e 'print pack(\"N\",-s shift)' {0}; cat {0}; }}", dir / "unknown.json"),
       "ERR: the compiled config is not valid engine input: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = (*ns)->Run({"sh", "-c", c.producer + " | " + Binary() + " __run-engine"}, 10s);
    EXPECT_EQ(ExitCode(r), 1);
    // Only the start is compared, because the unknown-type message goes on with a detail that the
    // case doesn't fix.
    EXPECT_TRUE(Output(r).starts_with(c.want_prefix)) << Output(r);
  }
}

}  // namespace
}  // namespace zanthera::cmd
