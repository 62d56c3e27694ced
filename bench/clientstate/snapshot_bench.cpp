// snapshot_bench: what the daemon pays per pass for its status snapshot.
//
//   snapshot_bench [--passes 2000] [--dir /var/tmp]
//
// Two figures, each against a peer measured in the same run:
//   marshal  a full record (every key set, four carriers) through the state
//            encoder, against nlohmann's own compact dump of the same object
//            (the floor: the encoder adds the \u003c-style escapes);
//   publish  one PublishObserved (build, stamp, marshal, temporary file,
//            write, fsync, rename), against the bare system calls of the same
//            replace (open, write, fsync, close, rename) of the same bytes.
// It prints the median and 99th percentile of each and the ratios.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "device/state/snapshot.h"
#include "device/state/snapshot_publisher.h"
#include "device/state/snapshot_store.h"

namespace {

using namespace zanthera;
using Clock = std::chrono::steady_clock;

clientstate::Snapshot FullRecord(uint64_t i) {
  clientstate::Snapshot s;
  s.instance_id = "1700000000123456789-4242";
  s.pid = 4242;
  s.interface = "za0";
  s.lifecycle_state = "running";
  s.peers = 3;
  s.last_handshake_unix = 1700000090;
  s.network_up = true;
  s.tunnel_rx_bytes = 123456789 + i;
  s.tunnel_tx_bytes = 98765432 + i;
  s.public_exit_rx_bytes = 5555 + i;
  s.public_exit_tx_bytes = 6666 + i;
  s.proxy_flows.WindowSeconds = 300;
  s.proxy_flows.Attempts = 900;
  s.proxy_flows.Successes = 880;
  s.proxy_flows.Failures = 20;
  s.proxy_flows.ConnectionTimeout = 12;
  s.proxy_flows.HostUnreachable = 8;
  s.proxy_flows.LastSuccessUnix = 1700000095;
  s.proxy_flows.LastFailure = "connection_timeout";
  s.transport = "wg_tls";
  s.endpoint_host = "edge-fra.example.net";
  s.endpoint_port = 443;
  s.edge_region = "eu-central";
  s.connection_state = "connected";
  s.connection_since_unix = 1700000010;
  s.initial_connection_duration_ms = 2500;
  s.config_applied_unix = 1700000011;
  s.config_refresh_last_success_unix = 1700000040;
  s.policy_refresh_last_success_unix = 1700000041;
  s.route_engine_state = "normal";
  s.route_profile_revision = "rev-7";
  s.route_runtime_revision = std::string(64, 'a');
  s.route_smart_policy_id = "sp_01";
  s.route_smart_policy_revision = 3;
  s.route_smart_policy_strategy = "balanced";
  s.route_applied_unix = 1700000012;
  s.network_access = "online";
  s.capture_mode = "tun";
  s.capture_ok = true;
  s.last_link_success_unix = 1700000099;
  s.last_data_success_unix = 1700000098;
  s.egress_health = "healthy";
  s.egress_observed_unix = 1700000097;
  s.internet_exit = {.desired_region = "worker",
                     .actual_region = "worker",
                     .via = "worker",
                     .status = "ready",
                     .message = "public traffic <via> Worker & edge",
                     .observed_unix = 1700000096};
  s.owner_product = "cli";
  s.owner_version = "0.2.176+50697214";
  s.owner_program = "/usr/local/bin/zanthera";
  s.run_config_digest = "0123456789abcdef0123456789abcdef";
  for (int c = 0; c < 4; ++c) {
    s.carriers.push_back({.route = "edge-fra/route-" + std::to_string(c),
                          .carrier = c % 2 ? "wg_quic" : "wg_tls",
                          .connected = c == 0,
                          .failures = c,
                          .last_error = c ? "dial tcp 192.0.2.1:443: i/o timeout" : "",
                          .last_attempt_unix = c ? 1700000080 : 0});
  }
  return s;
}

struct Stats {
  double median_ns = 0;
  double p99_ns = 0;
};

Stats Summarise(std::vector<double>& ns) {
  std::sort(ns.begin(), ns.end());
  return {ns[ns.size() / 2], ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]};
}

// Runs ours and the peer alternately, so drift of a shared machine (other
// writers on the disk) falls on both alike.
template <class F, class G>
std::pair<Stats, Stats> MeasurePair(int passes, F&& ours, G&& peer) {
  std::vector<double> a, b;
  a.reserve(passes);
  b.reserve(passes);
  for (int i = 0; i < passes; ++i) {
    auto t0 = Clock::now();
    ours(i);
    auto t1 = Clock::now();
    peer(i);
    auto t2 = Clock::now();
    a.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
  }
  return {Summarise(a), Summarise(b)};
}

// The bare replace: what any atomic replace of the same bytes must cost.
void RawReplace(const std::string& dir, const std::string& data) {
  const std::string tmp = dir + "/.raw.tmp", dst = dir + "/raw.json";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0 || ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || ::fsync(fd) != 0) {
    std::perror("raw replace");
    std::exit(1);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) {
    std::perror("rename");
    std::exit(1);
  }
}

void Print(const char* what, const Stats& ours, const Stats& peer, const char* peer_name) {
  std::printf("%-8s ours   median %10.0f ns  p99 %10.0f ns\n", what, ours.median_ns, ours.p99_ns);
  std::printf("%-8s %-6s median %10.0f ns  p99 %10.0f ns\n", what, peer_name, peer.median_ns, peer.p99_ns);
  std::printf("%-8s ratio  median %10.2f x   p99 %10.2f x\n", what, ours.median_ns / peer.median_ns,
              ours.p99_ns / peer.p99_ns);
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 2000;
  std::string base = "/var/tmp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--passes") == 0) passes = std::max(10, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--dir") == 0) base = argv[i + 1];
  }
  std::string tmpl = base + "/snapshot-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = tmpl;

  const clientstate::Snapshot record = FullRecord(0);
  const std::string text = clientstate::MarshalSnapshot(record);
  std::printf("record: %zu bytes, %d passes, files in %s\n", text.size(), passes, dir.c_str());

  size_t sink = 0;
  auto [marshal, dump] = MeasurePair(
      passes * 10, [&](int i) { sink += clientstate::MarshalSnapshot(FullRecord(i)).size(); },
      [&](int i) { sink += clientstate::EncodeSnapshot(FullRecord(i)).dump().size(); });
  Print("marshal", marshal, dump, "dump");

  clientstate::SnapshotPublisher pub(clientstate::NewSnapshotStore(dir, std::chrono::seconds(45)),
                                     clientstate::kDaemonHeartbeatPolicy);
  auto [publish, raw] = MeasurePair(
      passes, [&](int i) { pub.PublishObserved([i] { return FullRecord(i); }); }, [&](int) { RawReplace(dir, text); });
  Print("publish", publish, raw, "raw");

  std::filesystem::remove_all(dir);
  return sink == 0;
}
