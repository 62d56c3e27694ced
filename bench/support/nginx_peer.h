#pragma once
// What the benchmarks that set Worker Home against nginx share: running a
// tool with a bound, the test certificate both servers present, and nginx
// started on a configuration template of their own.
//
//   if (!benchsupport::RunTool("home_bench", {"zip", ...}, 10min)) return 1;
//   if (!benchsupport::MakeCertificate("home_bench", dir)) return 1;   // dir/cert.pem, dir/key.pem
//   auto pid = benchsupport::StartNginx(dir, kConf, {{"@PLAIN@", "8080"}});  // @DIR@ is dir

#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/process.h"

namespace zanthera::benchsupport {

// `s` with every `from` replaced by `to`.
inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

// Runs `argv` within `limit`; its combined output goes to `out`. A failure
// is printed, prefixed with `who`.
inline bool RunTool(const char* who, std::vector<std::string> argv, std::chrono::seconds limit,
                    std::string* out = nullptr) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), limit);
  auto r = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  if (out != nullptr) *out = r ? *r : "";
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", who, r.error().Message().c_str());
    if (auto* f = r.error().Find<core::ProcessFailure>()) std::fprintf(stderr, "%s\n", f->output.c_str());
  }
  return static_cast<bool>(r);
}

// A P-256 certificate for home.test: dir/cert.pem and dir/key.pem.
inline bool MakeCertificate(const char* who, const std::string& dir) {
  return RunTool(who,
                 {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days", "2", "-subj", "/CN=home.test",
                  "-addext", "subjectAltName=DNS:home.test"},
                 std::chrono::minutes(2));
}

// nginx in the foreground on `conf` (its @DIR@ and each of `values`
// replaced), written to dir/nginx.conf; given a second to listen.
inline std::optional<pid_t> StartNginx(const std::string& dir, std::string conf,
                                       const std::vector<std::pair<std::string, std::string>>& values) {
  conf = Replace(std::move(conf), "@DIR@", dir);
  for (const auto& [from, to] : values) conf = Replace(std::move(conf), from, to);
  std::ofstream(dir + "/nginx.conf") << conf;
  auto pid = core::SpawnProcess(
      core::SpawnSpec{.path = "/usr/sbin/nginx", .argv = {"nginx", "-c", dir + "/nginx.conf", "-g", "daemon off;"}});
  if (!pid) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return *pid;
}

}  // namespace zanthera::benchsupport
