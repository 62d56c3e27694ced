/*
 * Exercises the port publishing rules from a single record up to the file on disk, comparing
 * refusals by their exact message text. The tables take a valid value from Rule or Authorized,
 * apply one edit and expect either success or one particular message, so the starting value must
 * itself pass for a case to prove anything. Expiry tests run on a fake clock that moves when told
 * to, which makes end times exact. File tests give Load and Update a temporary directory and
 * compare what is stored before and after a call. The last test feeds one network document and
 * varying WireGuard peers to NewAuthority, then asks Source for a Worker's address.
 */
#include "device/share/config.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/format.h"
#include "core/json.h"
#include "core/os_error.h"
#include "device/networkpolicy/wireguard.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/network.pb.h"

namespace zanthera::clientshare {
namespace {

using namespace std::chrono_literals;

const std::string kKey32 = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";  // 32 zero bytes

// A disabled, persistent rule that passes Validate as it stands; persistent needs neither a
// session nor an end time. Two unedited copies clash on both name and Worker port, so tests that
// want several rules must change the name and either the port or the Worker.
Service Rule(std::string name = "web") {
  return Service{.Name = std::move(name),
                 .Target = "127.0.0.1:3000",
                 .WorkerID = "wkr_a",
                 .Access = "private",
                 .Port = 18080,
                 .Enabled = false,
                 .Expiry = "persistent"};
}

// Default limits plus the two ids that an enabled rule and Authority::Source depend on. The ids
// equal those given to NewAuthority in the last test, so changing them here breaks its matching
// cases.
Config Authorized() {
  Config c;
  c.DeviceID = "dev_1";
  c.WorkspaceID = "wsp_1";
  return c;
}

std::string ReadText(const std::string& path) { return testsupport::ReadAll(path); }

// Boundaries are tested from both sides: names of 64 and 65 characters, ports 1023 and 1024,
// durations of 720h and 721h. Access is compared with regard to case, unlike the JSON keys.
TEST(Service, ValidateTable) {
  struct Case {
    const char* what;
    std::function<void(Service&)> edit;
    std::string want;  // "" passes
  } cases[] = {
      {"valid", [](Service&) {}, ""},
      {"one-character name", [](Service& s) { s.Name = "a"; }, ""},
      {"64-character name", [](Service& s) { s.Name = std::string(64, 'n'); }, ""},
      {"65-character name", [](Service& s) { s.Name = std::string(65, 'n'); },
       "name: use 1–64 letters, digits, underscores or hyphens"},
      {"leading hyphen", [](Service& s) { s.Name = "-web"; }, "name: use 1–64 letters, digits, underscores or hyphens"},
      {"dot in name", [](Service& s) { s.Name = "w.b"; }, "name: use 1–64 letters, digits, underscores or hyphens"},
      {"private target", [](Service& s) { s.Target = "192.168.1.20:80"; }, ""},
      {"ten-net target", [](Service& s) { s.Target = "10.0.0.5:5432"; }, ""},
      {"host name", [](Service& s) { s.Target = "localhost:80"; },
       "target must be a loopback or private IPv4 address and TCP port"},
      {"public address", [](Service& s) { s.Target = "8.8.8.8:53"; },
       "target must be a loopback or private IPv4 address and TCP port"},
      {"port zero", [](Service& s) { s.Target = "127.0.0.1:0"; },
       "target must be a loopback or private IPv4 address and TCP port"},
      {"IPv6 loopback", [](Service& s) { s.Target = "[::1]:80"; },
       "target must be a loopback or private IPv4 address and TCP port"},
      {"mapped IPv4", [](Service& s) { s.Target = "[::ffff:127.0.0.1]:80"; },
       "target must be a loopback or private IPv4 address and TCP port"},
      {"no port", [](Service& s) { s.Target = "127.0.0.1"; },
       "target must be a loopback or private IPv4 address and TCP port"},
      {"no Worker", [](Service& s) { s.WorkerID = ""; }, "choose a Worker for this rule"},
      {"port 1023", [](Service& s) { s.Port = 1023; },
       "Worker port must be in 1024–65535; automatic allocation is not supported"},
      {"port 1024", [](Service& s) { s.Port = 1024; }, ""},
      {"access worker", [](Service& s) { s.Access = "worker"; }, ""},
      {"access in capitals", [](Service& s) { s.Access = "Private"; }, "access must be private or worker"},
      {"enabled session without id",
       [](Service& s) {
         // Enabling is what makes the empty SessionID an error; the same session rule left
         // disabled passes in the next case.
         s.Enabled = true;
         s.Expiry = "session";
       },
       "connect this Device before choosing session expiry"},
      {"disabled session without id", [](Service& s) { s.Expiry = "session"; }, ""},
      {"enabled deadline without end",
       [](Service& s) {
         // The 1h duration is acceptable by itself, so the refusal comes from ExpiresAt being
         // unset on an enabled rule. A disabled deadline rule may lack its end, as the 720h case
         // shows.
         s.Enabled = true;
         s.Expiry = "deadline";
         s.Duration = "1h";
       },
       "invalid expiry deadline"},
      {"disabled deadline 721h",
       [](Service& s) {
         // The rule stays disabled, which shows that the duration limit holds even before a rule
         // is started.
         s.Expiry = "deadline";
         s.Duration = "721h";
       },
       "invalid expiry deadline"},
      {"disabled deadline 720h",
       [](Service& s) {
         s.Expiry = "deadline";
         s.Duration = "720h";
       },
       ""},
      {"unknown expiry", [](Service& s) { s.Expiry = "forever"; }, "invalid service expiry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Service s = Rule();
    // Every case edits its own fresh copy, so no edit leaks into the next one.
    c.edit(s);
    auto r = s.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Config, ValidateTable) {
  struct Case {
    const char* what;
    std::function<void(Config&)> edit;
    std::string want;
  } cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"schema 1", [](Config& c) { c.SchemaVersion = 1; }, "unsupported port publishing configuration format"},
      {"upload 10001", [](Config& c) { c.UploadMbps = 10001; },
       "limits: 0–10000 Mbps (0 unlimited), 1–256 connections"},
      {"upload 0", [](Config& c) { c.UploadMbps = 0; }, ""},
      {"connections 0", [](Config& c) { c.MaxConnections = 0; },
       "limits: 0–10000 Mbps (0 unlimited), 1–256 connections"},
      {"connections 257", [](Config& c) { c.MaxConnections = 257; },
       "limits: 0–10000 Mbps (0 unlimited), 1–256 connections"},
      {"eleven rules",
       [](Config& c) {
         // Names r0 to r10 and ports 2000 to 2010 are all distinct, leaving the count of eleven as
         // the single thing wrong.
         for (int i = 0; i < 11; ++i) {
           Service s = Rule("r" + std::to_string(i));
           s.Port = static_cast<uint16_t>(2000 + i);
           c.Services.push_back(s);
         }
       },
       "at most 10 published ports"},
      {"duplicate names",
       [](Config& c) {
         // These copies share the name and also the Worker port; the expected text shows that the
         // name clash is the one reported.
         c.Services = {Rule(), Rule()};
       },
       "port names must be valid and unique"},
      {"one Worker port twice",
       [](Config& c) {
         // Different names but the same endpoint, wkr_a:18080 for both.
         c.Services = {Rule("a"), Rule("b")};
       },
       "Worker port is already used by another rule on this Device"},
      {"one port on two Workers",
       [](Config& c) {
         // A port is taken per Worker, not per Device: wkr_a:18080 and wkr_b:18080 can stand side
         // by side.
         Service b = Rule("b");
         b.WorkerID = "wkr_b";
         c.Services = {Rule("a"), b};
       },
       ""},
      {"rule failure carries its name",
       [](Config& c) {
         // A failure inside a rule comes back with the rule's name and a colon in front, so the
         // user can tell which of several rules is wrong.
         Service s = Rule();
         s.Port = 80;
         c.Services = {s};
       },
       "web: Worker port must be in 1024–65535; automatic allocation is not supported"},
      {"enabled rule without device",
       [](Config& c) {
         // An empty device id is tolerated while no rule is enabled, which is how a default Config
         // passes; one enabled rule makes it an error.
         c.DeviceID.clear();
         Service s = Rule();
         s.Enabled = true;
         c.Services = {s};
       },
       "authorize this Device before publishing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config cfg = Authorized();
    c.edit(cfg);
    auto r = cfg.Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(Service, SetExpiryDurations) {
  core::FakeClock clock;
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {{"90m", true}, {"2h30m", true}, {"720h", true}, {"721h", false},
               {"0s", false}, {"-1h", false},  {"1.5h", true}, {"soon", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Service s = Rule();
    // An enabled rule is started within SetExpiry itself; that is why ExpiresAt and PublishedAt
    // can be checked right after the call.
    s.Enabled = true;
    auto r = SetExpiry(s, c.text, "", clock.Wall());
    if (!c.ok) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "expiry must be session, persistent or a duration up to 720h");
      EXPECT_EQ(s.Expiry, "persistent");  // unchanged
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(s.Expiry, "deadline");
    EXPECT_EQ(s.Duration, c.text);
    ASSERT_TRUE(s.ExpiresAt.IsSet());
    // Exact equality works because the fake clock stands still between the two readings: for 90m
    // the end lies exactly 90 minutes after now.
    EXPECT_EQ(*s.ExpiresAt.At - clock.Wall(), *core::ParseDuration(c.text));
    EXPECT_TRUE(s.PublishedAt.IsSet());
  }
}

TEST(Service, StartExpiryRefusals) {
  core::FakeClock clock;
  Service s = Rule();
  s.Expiry = "session";
  // The rule is already bound to session 1-1. An empty session then means not connected, and a
  // different one means the bound connection is over; neither refusal may alter the binding or
  // record a publication time.
  s.SessionID = "1-1";
  EXPECT_EQ(s.StartExpiry("", clock.Wall()).error().Message(), "connect this Device before choosing session expiry");
  EXPECT_EQ(s.StartExpiry("2-2", clock.Wall()).error().Message(),
            "connection session ended; explicitly renew --expires");
  EXPECT_EQ(s.SessionID, "1-1");
  EXPECT_FALSE(s.PublishedAt.IsSet());
  // A fresh expiry clears the old binding first.
  s.Enabled = true;
  // StartExpiry refused this same session 2-2 a moment ago; going through SetExpiry is the
  // explicit renewal that allows it.
  ASSERT_TRUE(SetExpiry(s, "session", "2-2", clock.Wall()));
  EXPECT_EQ(s.SessionID, "2-2");

  Service d = Rule();
  d.Enabled = true;
  ASSERT_TRUE(SetExpiry(d, "1h", "", clock.Wall()));
  // Moves to exactly the stored end, not past it. The end is exclusive, so now equal to ExpiresAt
  // already counts as expired, and StartExpiry does not quietly grant another hour.
  clock.Advance(1h);
  EXPECT_EQ(d.StartExpiry("", clock.Wall()).error().Message(), "authorization expired; explicitly renew --expires");
}

TEST(Config, MixedCaseKeysAndZeroTimes) {
  auto j = core::ParseJSON(R"({"Schema_Version": 2, "REVISION": 7, "Device_ID": "dev_1", "workspace_id": "wsp_1",
    "extra": {"ignored": true}, "Services": [{"NAME": "web", "Target": "127.0.0.1:3000", "worker_ID": "wkr_a",
    "access": "worker", "Port": 2048, "published_at": "0001-01-01T00:00:00Z",
    "Expires_At": "2026-03-01T10:00:00.5+08:00", "expiry": "deadline", "Unknown": 1}]})");
  ASSERT_TRUE(j);
  auto c = DecodeConfig(*j);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Version, 7u);
  EXPECT_EQ(c->DeviceID, "dev_1");
  EXPECT_EQ(c->UploadMbps, 10);  // absent: the default stays
  ASSERT_EQ(c->Services.size(), 1u);
  const Service& s = c->Services[0];
  EXPECT_EQ(s.Name, "web");
  EXPECT_EQ(s.Port, 2048);
  EXPECT_FALSE(s.PublishedAt.IsSet());
  ASSERT_TRUE(s.ExpiresAt.IsSet());
  EXPECT_EQ(s.ExpiresAt.OffsetSeconds, 8 * 3600);
  // Written back: the zero time as the zero time, the offset kept.
  auto out = EncodeService(s);
  EXPECT_EQ(out["published_at"], "0001-01-01T00:00:00Z");
  // The half second comes back as .5 without padding, and the time is not converted to UTC.
  EXPECT_EQ(out["expires_at"], "2026-03-01T10:00:00.5+08:00");
  // An empty session id is left out of the output, whereas an unset time is still written.
  EXPECT_FALSE(out.contains("session_id"));
  // No rules must give an empty array, not null.
  EXPECT_EQ(EncodeConfig(Config{})["services"].dump(), "[]");

  // In order: an object where an array belongs, a negative number for the unsigned revision, a
  // port above the 16-bit maximum of 65535, and a text that is not RFC 3339.
  for (const char* bad : {R"({"services": {}})", R"({"revision": -1})", R"({"services": [{"port": 70000}]})",
                          R"({"services": [{"expires_at": "yesterday"}]})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeConfig(*core::ParseJSON(bad)));
  }
}

TEST(Load, DefaultsWithoutFilesWriteNothing) {
  testsupport::TempDir dir;
  auto c = Load(dir.Path());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, Config{});
  EXPECT_FALSE(std::filesystem::exists(dir / kConfigFile));
  // An edit that changes nothing still counts as an update: the revision goes from 0 to 1 and the
  // file comes into being.
  auto u = Update(core::Background(), dir.Path(), [](Config&) { return core::Ok(); });
  ASSERT_FALSE(u.error) << u.error->Message();
  EXPECT_EQ(u.config.Version, 1u);
  const std::string text = ReadText(dir / kConfigFile);
  EXPECT_EQ(text.back(), '}');  // no final line break
  EXPECT_NE(text.find("\n  \"revision\": 1,"), std::string::npos) << text;
}

TEST(Load, LegacyMigration) {
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / kLegacyFile, R"({"version": 4, "enabled": true, "rules": [1]})");
  ASSERT_TRUE(Load(dir.Path()));
  auto legacy = core::ParseJSON(ReadText(dir / kLegacyFile));
  ASSERT_TRUE(legacy);
  // Migration switches the old file off and raises its version from 4 to 5, but keeps its rules.
  EXPECT_EQ(legacy->dump(), R"({"enabled":false,"rules":[1],"version":5})");
  auto stored = DecodeConfig(*core::ParseJSON(ReadText(dir / kConfigFile)));
  ASSERT_TRUE(stored);
  // The old rule is not carried over, and the new file starts at revision 0, since migration does
  // not count as an update.
  EXPECT_EQ(*stored, Config{});
  // Once migrated, both files stay as they are.
  ASSERT_TRUE(Load(dir.Path()));
  // A second migration would have raised the old version to 6.
  EXPECT_EQ(core::ParseJSON(ReadText(dir / kLegacyFile))->dump(), legacy->dump());

  testsupport::TempDir null_dir;
  // Valid JSON, but not an object. The migration has to fail before touching either file, so the
  // old content survives and no defaults appear beside it.
  testsupport::WriteAll(null_dir / kLegacyFile, "null");
  auto n = Load(null_dir.Path());
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "invalid old sharing configuration");
  EXPECT_FALSE(std::filesystem::exists(null_dir / kConfigFile));
  EXPECT_EQ(ReadText(null_dir / kLegacyFile), "null");
}

TEST(Update, FailedEditWritesNothing) {
  testsupport::TempDir dir;
  ASSERT_FALSE(Update(core::Background(), dir.Path(), [](Config&) { return core::Ok(); }).error);
  // Taken at revision 1; comparing the whole text later also catches a rewrite that altered
  // nothing but the revision.
  const std::string before = ReadText(dir / kConfigFile);
  auto edit_fails = Update(core::Background(), dir.Path(),
                           [](Config&) -> core::Result<void> { return core::Fail("port not found"); });
  ASSERT_TRUE(edit_fails.error);
  EXPECT_EQ(edit_fails.error->Message(), "port not found");
  // Here the edit succeeds and the check after it fails, the second way an Update can be
  // abandoned. The returned revision must still be 1, not 2.
  auto invalid = Update(core::Background(), dir.Path(), [](Config& c) {
    c.MaxConnections = 0;
    return core::Ok();
  });
  ASSERT_TRUE(invalid.error);
  EXPECT_EQ(invalid.error->Message(), "limits: 0–10000 Mbps (0 unlimited), 1–256 connections");
  EXPECT_EQ(ReadText(dir / kConfigFile), before);
  EXPECT_EQ(invalid.config.Version, 1u);
}

// Two processes make 20 updates apiece on one file, testing that the lock spans the whole read,
// edit and write. A lost update would leave both final numbers too low.
TEST(Update, RacingProcessesEachCount) {
  testsupport::TempDir dir;
  ASSERT_FALSE(Update(core::Background(), dir.Path(), [](Config&) { return core::Ok(); }).error);
  pid_t kids[2];
  for (pid_t& pid : kids) {
    pid = ::fork();
    if (pid == 0) {
      // The child reports through its exit status, because test assertions made in it would not
      // reach the parent. It leaves with _exit so that it neither runs the remaining tests nor
      // destroys its copy of dir, which would delete the directory still in use.
      int failures = 0;
      for (int i = 0; i < 20; ++i) {
        auto u = Update(core::Background(), dir.Path(), [](Config& c) {
          c.UploadMbps = (c.UploadMbps + 1) % 10000;
          return core::Ok();
        });
        if (u.error) ++failures;
      }
      ::_exit(failures == 0 ? 0 : 1);
    }
  }
  // Both children must have ended before the file is read for the final totals.
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto c = Load(dir.Path());
  ASSERT_TRUE(c);
  // One initial update plus 2 × 20 gives 41; the upload limit goes from its default of 10 up by 40
  // to 50.
  EXPECT_EQ(c->Version, 41u);
  EXPECT_EQ(c->UploadMbps, 50);
}

// A compiled configuration with the given peers.
std::shared_ptr<networkpolicy::WGConfig> WG(std::vector<networkpolicy::WGPeer> peers) {
  auto wg = std::make_shared<networkpolicy::WGConfig>();
  // NewAuthority reports this address without its prefix length, as 100.96.0.7.
  wg->Interface.Address = *core::IPPrefix::Parse("100.96.0.7/32");
  wg->Peers = std::move(peers);
  return wg;
}

// The prefixes are dereferenced without a check, so callers must pass text that parses.
networkpolicy::WGPeer Peer(std::string ref, std::vector<std::string> prefixes, std::string key = kKey32) {
  networkpolicy::WGPeer p;
  p.NodeRef = std::move(ref);
  p.PublicKey = std::move(key);
  for (const auto& s : prefixes) p.AllowedIPs.push_back(*core::IPPrefix::Parse(s));
  return p;
}

TEST(Authority, NewAuthorityAndSource) {
  v1::NetworkConfig doc;
  doc.set_workspace_id("wsp_1");
  auto* w = doc.add_peers();
  w->set_node_ref("wkr_a");
  w->set_overlay_ip("100.96.0.2");
  auto* e = doc.add_peers();
  e->set_node_ref("edg_1");
  e->set_overlay_ip("100.96.0.3");
  auto* x = doc.add_peers();
  // Has the letters of a Worker reference but no underscore, so neither this peer nor edg_1 may
  // turn up in the Workers list.
  x->set_node_ref("wkr");
  x->set_overlay_ip("100.96.0.9");
  Config cfg = Authorized();

  struct Case {
    const char* what;
    std::vector<networkpolicy::WGPeer> peers;
    std::string want;  // "" succeeds
  } cases[] = {
      {"own /32 beside a /24 of another peer",
       {Peer("wkr_a", {"100.96.0.2/32"}), Peer("edg_1", {"100.96.0.0/24"})},
       ""},
      {"two peers tie at the same length",
       {Peer("wkr_a", {"100.96.0.2/32"}), Peer("edg_1", {"100.96.0.2/32"})},
       "Worker source is not bound to a unique authenticated WireGuard peer"},
      {"only a /24",
       {Peer("wkr_a", {"100.96.0.0/24"})},
       "Worker source is not bound to a unique authenticated WireGuard peer"},
      {"the /32 on another peer",
       {Peer("edg_1", {"100.96.0.2/32"})},
       "Worker source is not bound to a unique authenticated WireGuard peer"},
      {"key of 31 bytes",
       {Peer("wkr_a", {"100.96.0.2/32"}, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==")},
       "Worker source is not bound to a unique authenticated WireGuard peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Authority a = NewAuthority("dev_1", "za0", &doc, WG(c.peers));
    // The list comes from the document, so wkr_a appears even where its peer is wrong or absent;
    // the binding is judged later, in Source.
    ASSERT_EQ(a.Workers, (std::vector<Worker>{{"wkr_a", "100.96.0.2"}}));
    EXPECT_EQ(a.Address, "100.96.0.7");
    EXPECT_TRUE(a.FreshAt.has_value());
    auto ip = a.Source(cfg, "wkr_a");
    if (c.want.empty()) {
      ASSERT_TRUE(ip) << ip.error().Message();
      EXPECT_EQ(ip->String(), "100.96.0.2");
    } else {
      ASSERT_FALSE(ip);
      EXPECT_EQ(ip.error().Message(), c.want);
    }
  }

  Authority a = NewAuthority("dev_1", "za0", &doc, WG({Peer("wkr_a", {"100.96.0.2/32"})}));
  EXPECT_EQ(a.Source(cfg, "wkr_b").error().Message(), "authorized Worker is absent from current configuration");
  Config other = cfg;
  other.WorkspaceID = "wsp_2";
  EXPECT_EQ(a.Source(other, "wkr_a").error().Message(), "device or workspace changed; authorize sharing again");
  // Without a WireGuard configuration the document's Workers and workspace id are not taken over,
  // even though a document is given.
  Authority bare = NewAuthority("dev_1", "za0", &doc, nullptr);
  EXPECT_TRUE(bare.Workers.empty());
  EXPECT_EQ(bare.WorkspaceID, "");
  // Leaves the workspace id empty to match bare. With cfg, the id comparison would fail first and
  // the WireGuard message would not be reached.
  Config unbound;
  unbound.DeviceID = "dev_1";
  EXPECT_EQ(bare.Source(unbound, "wkr_a").error().Message(), "WireGuard is not configured");
}

}  // namespace
}  // namespace zanthera::clientshare
