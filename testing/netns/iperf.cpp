/*
 * Measures bulk TCP throughput between two namespaces by running iperf3 on both sides and reading
 * the client's JSON report. The server process is held by a local of RunIperf, so returning from
 * the function stops it through its destructor. A failed step sets the error text and returns
 * early.
 */
#include "testing/netns/iperf.h"

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

namespace zanthera::netns {

using namespace std::chrono_literals;

IperfResult RunIperf(const Namespace& server, const std::string& addr, const Namespace& client, int seconds,
                     const std::string& log_path) {
  IperfResult r;
  auto srv = server.Start({"iperf3", "-s", "-1", "-B", addr}, log_path);
  if (!srv) {
    r.error = "iperf3 server: " + srv.error().Message();
    return r;
  }
  // A client started before the server listens is refused. The wait rules
  // out a server that never listens, not a slow start on a loaded machine.
  const auto until = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto listening = server.Run({"ss", "-ltnH"});
    if (listening && listening->find(addr + ":5201 ") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > until) {
      r.error = "the iperf3 server never listened on " + addr + ":5201";
      return r;
    }
    std::this_thread::sleep_for(50ms);
  }
  // The 60 s limit covers the whole client run, so seconds has to stay well below it.
  auto out = client.Run({"iperf3", "-c", addr, "-t", std::to_string(seconds), "-J"}, 60s);
  if (!out) {
    r.error = "iperf3 client: " + out.error().Message();
    return r;
  }
  // With exceptions off, text that is not JSON gives a discarded value, which fails is_object
  // below and ends in the error return.
  const auto report = nlohmann::json::parse(*out, nullptr, false);
  const nlohmann::json* received = nullptr;
  if (report.is_object() && report.contains("end") && report["end"].is_object() &&
      report["end"].contains("sum_received")) {
    received = &report["end"]["sum_received"];
  }
  if (received == nullptr || !received->is_object() || !received->contains("bytes") ||
      !(*received)["bytes"].is_number() || !received->contains("bits_per_second") ||
      !(*received)["bits_per_second"].is_number()) {
    r.error = "no received bytes in the iperf3 report: " + *out;
    return r;
  }
  r.bytes = (*received)["bytes"].get<int64_t>();
  r.bits_per_second = (*received)["bits_per_second"].get<double>();
  if (report.contains("intervals") && report["intervals"].is_array()) {
    for (const auto& iv : report["intervals"]) {
      const bool has = iv.is_object() && iv.contains("sum") && iv["sum"].is_object() && iv["sum"].contains("bytes") &&
                       iv["sum"]["bytes"].is_number();
      // A malformed interval becomes -1 instead of being dropped, so index i stays the i-th
      // interval of the report.
      r.interval_bytes.push_back(has ? iv["sum"]["bytes"].get<int64_t>() : -1);
    }
  }
  return r;
}

}  // namespace zanthera::netns
