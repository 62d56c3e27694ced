// zanthera-testbed-edge CONFIG: the test edge as a program, for the testbed
// and for tests that run it inside a network namespace.
//
// CONFIG is the edge's JSON configuration (ParseEdgeConfig) with, besides,
// the files this program writes:
//   "addresses_file":   {"anytls-v2": "ip:port", ...} once every server listens
//   "ca_file":          the test CA's PEM
//   "certificate_file": the certificate the carriers present
//   "control_socket":   a unix socket taking "stop <carrier>" and "carriers"
// The addresses file is written last (atomically), so a caller that sees it
// may dial. Runs until SIGTERM or SIGINT and then exits 0.

#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/json.h"
#include "testing/testbed/edge.h"

namespace {

bool WriteFile(const std::string& path, const std::string& data) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << data;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CONFIG\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any thread starts
  std::signal(SIGPIPE, SIG_IGN);

  std::stringstream text;
  text << std::ifstream(argv[1]).rdbuf();
  auto cfg = zanthera::testbed::ParseEdgeConfig(text.str());
  if (!cfg) {
    std::fprintf(stderr, "testbed-edge: %s\n", cfg.error().Message().c_str());
    return 2;
  }
  auto files = nlohmann::json::parse(text.str());
  auto file = [&](const char* key) { return files.value(key, std::string()); };

  auto edge = zanthera::testbed::Edge::Start(*cfg);
  if (!edge) {
    std::fprintf(stderr, "testbed-edge: %s\n", edge.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<zanthera::testbed::ControlSocket> control;
  if (!file("control_socket").empty()) {
    auto c = zanthera::testbed::ControlSocket::Start(file("control_socket"), edge->get());
    if (!c) {
      std::fprintf(stderr, "testbed-edge: %s\n", c.error().Message().c_str());
      return 1;
    }
    control = std::move(*c);
  }
  if ((!file("ca_file").empty() && !WriteFile(file("ca_file"), (*edge)->CACertificatePEM())) ||
      (!file("certificate_file").empty() && !WriteFile(file("certificate_file"), (*edge)->CertificatePEM()))) {
    std::fprintf(stderr, "testbed-edge: cannot write the certificate files\n");
    return 1;
  }
  const std::string addrs = zanthera::core::EncodeJSONCompact(zanthera::core::ordered_json((*edge)->Addrs()));
  if (!file("addresses_file").empty() && !WriteFile(file("addresses_file"), addrs)) {
    std::fprintf(stderr, "testbed-edge: cannot write %s\n", file("addresses_file").c_str());
    return 1;
  }
  std::printf("%s\n", addrs.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  control.reset();
  (*edge)->Stop();
  return 0;
}
