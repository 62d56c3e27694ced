/*
 * Checks the parsers on literal text, and the file-reading functions on real files in a temporary
 * directory. The table-driven tests name the failing row through SCOPED_TRACE. Addresses are
 * compared as text, so a mismatch prints readably and a zone or an IPv4-mapped form would show.
 * The LocalNameservers tests write a pair of files per row and compare the whole list, order
 * included.
 */
#include "platform/dns/local_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::dns {
namespace {

// Keeps the order of the addresses, since that order is part of what the tests check.
std::vector<std::string> Texts(const std::vector<core::IPAddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.String());
  return out;
}

// Covers the line forms in one text: tab and space separators, a trailing comment, mixed case with
// a final dot, aliases, a repeated entry, a zone, and a last line without a newline.
TEST(LocalConfig, ParseHosts) {
  auto table = ParseHosts(
      "# comment line\n"
      "127.0.0.1\tlocalhost\n"
      "::1 localhost ip6-localhost  # trailing comment\n"
      "192.0.2.7 Printer.LAN. printer\n"
      "192.0.2.8 printer\n"
      "192.0.2.7 printer\n"  // repeated: kept once
      "fe80::1%eth0 router.lan\n"
      "not-an-address broken.lan\n"  // skipped
      "192.0.2.9\n"                  // no name
      "10.0.0.1 last.lan");          // no final newline
  struct Case {
    const char* name;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"localhost", {"127.0.0.1", "::1"}},     {"ip6-localhost", {"::1"}},       {"printer.lan", {"192.0.2.7"}},
      {"printer", {"192.0.2.7", "192.0.2.8"}}, {"router.lan", {"fe80::1%eth0"}}, {"last.lan", {"10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = table.find(c.name);
    // ASSERT rather than EXPECT, because the next line dereferences the iterator.
    ASSERT_NE(it, table.end());
    EXPECT_EQ(Texts(it->second), c.want);
  }
  EXPECT_EQ(table.count("broken.lan"), 0u);
  // The lookups above find only missing names; the size also catches extra ones, such as an entry
  // made from the line with an address and no name.
  EXPECT_EQ(table.size(), std::size(cases));
}

TEST(LocalConfig, ParseNameserversKeepsTheFirstThreeAddresses) {
  EXPECT_EQ(Texts(ParseNameservers("search lan\n"
                                   "nameserver 192.0.2.53\n"
                                   "nameserver   resolver.example\n"  // not an address
                                   "#nameserver 192.0.2.99\n"
                                   "options ndots:2\n"
                                   "nameserver 2001:db8::53\n"
                                   "nameserver 192.0.2.54\n"
                                   "nameserver 192.0.2.55\n")),
            (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "192.0.2.54"}));
}

TEST(LocalConfig, LocalNameserversSeeThroughTheResolvedStub) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    const char* resolv;    // null: no file
    const char* resolved;  // null: no file
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"plain", "nameserver 192.0.2.1\n", "nameserver 192.0.2.9\n", {"192.0.2.1"}},
      {"stub with uplinks",
       "nameserver 127.0.0.53\noptions edns0\n",
       "nameserver 192.0.2.9\nnameserver 2001:db8::9\n",
       {"192.0.2.9", "2001:db8::9"}},
      {"stub without uplinks yet", "nameserver 127.0.0.53\n", "nameserver 127.0.0.53\n", {"127.0.0.53"}},
      {"stub and no resolved file", "nameserver 127.0.0.53\n", nullptr, {"127.0.0.53"}},
      {"stub beside another server",
       "nameserver 127.0.0.53\nnameserver 192.0.2.2\n",
       "nameserver 192.0.2.9\n",
       {"127.0.0.53", "192.0.2.2"}},
      {"no nameserver", "search lan\n", nullptr, {"127.0.0.1"}},
      {"no resolv.conf", nullptr, nullptr, {"127.0.0.1"}},
  };
  // Numbered names keep the rows apart in the shared directory; with one name, a row that wants no
  // file would find the one written by an earlier row.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServerOptions o;
    o.resolv_conf_path = dir / ("resolv" + std::to_string(n));
    o.resolved_conf_path = dir / ("resolved" + std::to_string(n));
    ++n;
    if (c.resolv) testsupport::WriteAll(o.resolv_conf_path, c.resolv);
    if (c.resolved) testsupport::WriteAll(o.resolved_conf_path, c.resolved);
    EXPECT_EQ(Texts(LocalNameservers(o)), c.want);
  }
}

// The filter runs on the final list, so it must also catch addresses that came from the resolved
// file, as the second row shows.
TEST(LocalConfig, LocalNameserversNeverNameAnAddressInsideTheTun) {
  testsupport::TempDir dir;
  struct Case {
    const char* what;
    const char* resolv;
    const char* resolved;  // null: no file
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"mixed", "nameserver 172.19.0.2\nnameserver 192.0.2.1\nnameserver fd00:6e0d::2\n", nullptr, {"192.0.2.1"}},
      {"a resolved uplink inside",
       "nameserver 127.0.0.53\n",
       "nameserver 172.19.0.1\nnameserver 192.0.2.9\n",
       {"192.0.2.9"}},
      {"an IPv4-mapped form inside", "nameserver ::ffff:172.19.0.2\nnameserver 192.0.2.1\n", nullptr, {"192.0.2.1"}},
      {"only addresses inside: none", "nameserver 172.19.0.2\n", nullptr, {}},
      {"outside the prefix", "nameserver 172.19.0.5\n", nullptr, {"172.19.0.5"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LocalServerOptions o;
    o.never_ask = {*core::IPPrefix::Parse("172.19.0.0/30"), *core::IPPrefix::Parse("fd00:6e0d::/126")};
    o.resolv_conf_path = dir / ("resolv" + std::to_string(n));
    o.resolved_conf_path = dir / ("resolved" + std::to_string(n));
    ++n;
    testsupport::WriteAll(o.resolv_conf_path, c.resolv);
    if (c.resolved) testsupport::WriteAll(o.resolved_conf_path, c.resolved);
    EXPECT_EQ(Texts(LocalNameservers(o)), c.want);
  }
}

TEST(LocalConfig, ReadConfigFileFollowsLinksAndRefusesWhatIsNotAFile) {
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / "real", "nameserver 192.0.2.1\n");
  ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "link").c_str()), 0);
  // Nobody opens the write end, so a blocking open of this FIFO would hang the test instead of
  // failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // One byte over the limit of 100 used in the table below, and exactly at the limit of 101 used
  // for the success case.
  testsupport::WriteAll(dir / "big", std::string(101, 'x'));

  auto linked = ReadConfigFile(dir / "link", 100);
  ASSERT_TRUE(linked.has_value());
  EXPECT_EQ(*linked, "nameserver 192.0.2.1\n");
  EXPECT_TRUE(ReadConfigFile(dir / "big", 101).has_value());

  struct Case {
    std::string path;
    std::string want;
  };
  // The messages are compared whole, so the path and the operation that failed are part of the
  // contract. The missing file fails in open, the other two only after it succeeded.
  const Case cases[] = {
      {dir / "fifo", "read " + dir / "fifo" + ": not a regular file"},
      {dir / "big", "read " + dir / "big" + ": file is larger than 100 bytes"},
      {dir / "missing", "open " + dir / "missing" + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = ReadConfigFile(c.path, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace zanthera::dns
