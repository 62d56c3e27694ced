/*
 * Compares each status text with its exact expected wording. Every test fills protobuf records
 * through a small helper, runs them through a table, and then checks the null pointer on its own,
 * since the tables hold records by value.
 */
#include "worker/statusview/statusview.h"

#include <string>

#include <gtest/gtest.h>

#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::statusview {
namespace {

namespace agentv1 = zanthera::agent::v1;

// Sets just the three fields that Control reads; the rest keep their protobuf defaults.
agentv1::GetStatusResponse Status(bool reported, int64_t age, std::string error) {
  agentv1::GetStatusResponse s;
  s.set_control_contact_reported(reported);
  s.set_last_control_contact_age_seconds(age);
  s.set_control_error(std::move(error));
  return s;
}

TEST(Control, Table) {
  struct Case {
    const char* name;
    agentv1::GetStatusResponse status;
    const char* want;
  };
  // The first case carries an age of 12 and an error on purpose: neither may show when contact is
  // not reported. Ages 0 and -1 sit on both sides of the boundary between a contact and none.
  const Case cases[] = {
      {"not reported", Status(false, 12, "boom"), "not reported by this agent version"},
      {"just now", Status(true, 0, ""), "last contact 0s ago"},
      {"a while ago", Status(true, 42, ""), "last contact 42s ago"},
      {"never", Status(true, -1, ""), "no successful contact since agent start"},
      {"with a failure", Status(true, 30, "dial tcp: i/o timeout"),
       "last contact 30s ago; last attempt failed: dial tcp: i/o timeout"},
      {"never, with a failure", Status(true, -1, "401"),
       "no successful contact since agent start; last attempt failed: 401"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Control(&c.status), c.want);
  }
  EXPECT_EQ(Control(nullptr), "not reported by this agent version");
}

TEST(Network, Table) {
  // Arguments are the interface flag, the peer count and the handshake age in seconds, where a
  // negative age means no handshake yet.
  auto net = [](bool up, int32_t peers, int64_t age) {
    agentv1::GetStatusResponse s;
    s.set_network_up(up);
    s.set_peers(peers);
    s.set_last_handshake_age_seconds(age);
    return s;
  };
  struct Case {
    const char* name;
    agentv1::GetStatusResponse status;
    const char* want;
  };
  // The first two cases set values that must be ignored: 3 peers behind a downed interface, and a
  // handshake age of 5 with no peers.
  const Case cases[] = {
      {"down", net(false, 3, 5), "interface down"},
      {"no peers", net(true, 0, 5), "up, no peers yet"},
      {"no handshake yet", net(true, 3, -1), "up, 3 peer(s), none connected yet"},
      {"handshake", net(true, 1, 17), "up, 1 peer(s), last handshake 17s ago"},
      {"handshake just now", net(true, 2, 0), "up, 2 peer(s), last handshake 0s ago"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Network(&c.status), c.want);
  }
  EXPECT_EQ(Network(nullptr), "interface down");
}

TEST(Resources, Table) {
  // Takes used before limit for both memory and disk, so res(0, 100, 512, 0, 0, 0) is 100 MB used
  // of 512.
  auto res = [](double cpu, uint64_t mem_used, uint64_t mem_limit, uint64_t disk_used, uint64_t disk_limit,
                uint64_t procs) {
    agentv1::ResourceLimits r;
    r.set_cpu_cores(cpu);
    r.set_mem_used_mb(mem_used);
    r.set_mem_limit_mb(mem_limit);
    r.set_disk_used_mb(disk_used);
    r.set_disk_limit_mb(disk_limit);
    r.set_proc_limit(procs);
    return r;
  };
  struct Case {
    const char* name;
    agentv1::ResourceLimits limits;
    const char* want;
  };
  // The value 0.125 is exact in binary and lies halfway between 0.12 and 0.13; formatting rounds
  // such a tie to the even digit, hence "0.12". The negative cpu case also sets a process limit,
  // showing that one skipped part leaves no stray separator.
  const Case cases[] = {
      {"nothing set", res(0, 0, 0, 0, 0, 0), "unknown"},
      {"memory alone", res(0, 100, 512, 0, 0, 0), "mem 100/512 MB"},
      {"used without a limit is not shown", res(0, 100, 0, 7, 0, 0), "unknown"},
      {"everything", res(1.5, 100, 512, 2048, 10240, 256),
       "1.50 cpu, mem 100/512 MB, disk 2048/10240 MB, max 256 processes"},
      {"fractional cpu", res(0.125, 0, 0, 0, 0, 0), "0.12 cpu"},
      {"negative cpu is not shown", res(-1, 0, 0, 0, 0, 64), "max 64 processes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Resources(&c.limits), c.want);
  }
  EXPECT_EQ(Resources(nullptr), "unknown");
}

}  // namespace
}  // namespace zanthera::statusview
