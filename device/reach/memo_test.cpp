/*
 * Tests the memo's expiry, order, eviction, saving and loading, and the line fingerprint on
 * listings made by hand. Memo tests that depend on time use a TestClock, so hours pass by adding
 * to a field, and those that need no file give an empty path. Where a file matters, it lies in a
 * temporary directory and is read back as text, because the exact bytes and the moment of writing
 * are part of what is checked. The fingerprint tests build their Links with L or replace the
 * SystemLinks seam.
 */
#include "device/reach/memo.h"

#include <net/if.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "device/reach/links.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientreach {
namespace {

using namespace std::chrono_literals;

// A wall clock the test moves by hand.
struct TestClock {
  core::WallTime t = core::WallTime(std::chrono::seconds(1'760'000'000));
  Memo::Clock Fn() {
    // Captures this, so the clock must outlive the memo and must not be moved.
    return [this] { return t; };
  }
  int64_t Unix() const { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }
};

// Runs the argument as a shell command line and returns its standard output; a failed popen or a
// silent command gives an empty string.
std::string Python(const std::string& script_file_arg) {
  std::string out;
  FILE* p = ::popen(script_file_arg.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The boundary is at six hours exactly: one second less is still live. Each case gets a fresh
// memo, so an erased host cannot affect the next one.
TEST(MemoTest, LifetimeIsSixHoursCountedInSeconds) {
  struct Case {
    std::chrono::seconds age;
    bool live;
  } cases[] = {{0s, true}, {5h + 59min, true}, {6h - 1s, true}, {6h, false}, {7h, false}};
  for (const Case& c : cases) {
    TestClock clock;
    auto memo = Memo::OpenWithClock("", "line", clock.Fn());
    memo->Learn("example.com");
    clock.t += c.age;
    EXPECT_EQ(memo->Unreachable("example.com"), c.live) << c.age.count();
    EXPECT_EQ(memo->Entries().size(), c.live ? 1u : 0u) << c.age.count();
    // An expired host left the map: going back in time does not revive it.
    clock.t -= c.age;
    EXPECT_EQ(memo->Unreachable("example.com"), c.live) << c.age.count();
  }
}

// Learn refuses the empty host as Unreachable does, so it leaves no entry behind.
TEST(MemoTest, EmptyHostsAndUnknownHostsAreNeverUnreachable) {
  auto memo = Memo::Open("", "line");
  memo->Learn("");
  EXPECT_FALSE(memo->Unreachable(""));
  EXPECT_FALSE(memo->Unreachable("never.learned"));
  EXPECT_TRUE(memo->Entries().empty());
  memo->Learn("a");
  memo->Forget("a");
  EXPECT_FALSE(memo->Unreachable("a"));
}

TEST(MemoTest, EntriesAreNewestFirstThenByHost) {
  TestClock clock;
  auto memo = Memo::OpenWithClock("", "line", clock.Fn());
  memo->Learn("old");
  clock.t += 5s;
  memo->Learn("zeta");
  memo->Learn("alpha");
  int64_t t = clock.Unix();
  // alpha and zeta share a second, so their names decide the order, though zeta was learned first.
  EXPECT_EQ(memo->Entries(), (std::vector<Entry>{{"alpha", t}, {"zeta", t}, {"old", t - 5}}));
}

// One host per second makes the ages distinct, and 513 s is far below six hours, so h0 can be
// missing through eviction alone.
TEST(MemoTest, The513thHostEvictsTheOldest) {
  TestClock clock;
  auto memo = Memo::OpenWithClock("", "line", clock.Fn());
  for (int i = 0; i < 513; ++i) {
    memo->Learn("h" + std::to_string(i));
    clock.t += 1s;
  }
  EXPECT_EQ(memo->Entries().size(), 512u);
  EXPECT_FALSE(memo->Unreachable("h0"));
  EXPECT_TRUE(memo->Unreachable("h1"));
  EXPECT_TRUE(memo->Unreachable("h512"));
}

TEST(MemoTest, SavesAreRateLimitedToOnePerTenSeconds) {
  testsupport::TempDir dir;
  const std::string path = dir / "state/direct-fallback.json";
  TestClock clock;
  auto memo = Memo::OpenWithClock(path, "line", clock.Fn());
  // Reads the file afresh at each call and reports whether first and second are in it.
  auto hosts_in_file = [&] {
    auto doc = testsupport::ReadAll(path);
    return std::make_pair(doc.find("\"first\"") != std::string::npos, doc.find("\"second\"") != std::string::npos);
  };
  memo->Learn("first");  // never saved before: written at once
  EXPECT_EQ(hosts_in_file(), std::make_pair(true, false));
  clock.t += 3s;
  memo->Learn("second");  // 3 s after the save: only dirty
  EXPECT_EQ(hosts_in_file(), std::make_pair(true, false));
  // 3 s + 7 s is exactly the interval, and the memo holds back a save only below it, so this one
  // is due.
  clock.t += 7s;
  memo->Learn("third");  // 10 s after the first save: both written
  EXPECT_EQ(hosts_in_file(), std::make_pair(true, true));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state").c_str(), &st), 0);
  // The directory did not exist before; the first save made it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(MemoTest, FlushWritesPendingChangesAndReportsFailures) {
  testsupport::TempDir dir;
  TestClock clock;
  auto memo = Memo::OpenWithClock(dir / "m.json", "line", clock.Fn());
  memo->Learn("a");
  memo->Learn("b");  // same second: dirty
  // The first Learn was saved at once, which leaves b for Flush to write.
  ASSERT_TRUE(memo->Flush());
  EXPECT_NE(testsupport::ReadAll(dir / "m.json").find("\"b\""), std::string::npos);

  testsupport::WriteAll(dir / "file", "x");
  // The parent is a regular file, so no directory can be made below it. Learn drops that error,
  // and the entry stays dirty for Flush to try again and report.
  auto blocked = Memo::OpenWithClock(dir / "file/sub/m.json", "line", clock.Fn());
  blocked->Learn("a");
  auto r = blocked->Flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("clientreach: create state dir: ")) << r.error().Message();
}

// The engine may run as root on a user's state directory: a missing
// directory behind a link in its path is not made, nothing is written there.
TEST(MemoTest, RootFollowsNoLinkToCreateItsDirectory) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "the link rule is root's";
  testsupport::TempDir dir;
  std::filesystem::create_directory(dir / "real");
  std::filesystem::create_directory_symlink(dir / "real", dir / "link");
  TestClock clock;
  auto memo = Memo::OpenWithClock(dir / "link/state/m.json", "line", clock.Fn());
  memo->Learn("a");
  auto r = memo->Flush();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("clientreach: create state dir: ")) << r.error().Message();
  // Checked through the real path, where a followed link would have put the directory.
  EXPECT_FALSE(std::filesystem::exists(dir / "real/state"));
}

TEST(MemoTest, AnEmptyPathNeverWrites) {
  testsupport::TempDir dir;
  auto memo = Memo::Open("", "line");
  memo->Learn("a");
  // The memo is dirty, yet Flush succeeds without writing because there is no path.
  EXPECT_TRUE(memo->Flush());
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(MemoTest, FileIsPythonsSortedIndentedJSONOfItself) {
  testsupport::TempDir dir;
  const std::string path = dir / "direct-fallback.json";
  TestClock clock;
  auto memo = Memo::OpenWithClock(path, "0123456789abcdef", clock.Fn());
  ASSERT_TRUE(memo->Flush());  // clean: nothing written
  EXPECT_FALSE(std::filesystem::exists(path));
  // The hosts cover sorting and escaping: one has a non-ASCII letter, one a quotation mark. The
  // first Learn saves at once, the others wait for Flush.
  for (const char* h : {"b.example", "203.0.113.5", "a.example", "caf\xc3\xa9.example", "q\"uote"}) memo->Learn(h);
  ASSERT_TRUE(memo->Flush());
  std::string file = testsupport::ReadAll(path);
  std::string python = Python(
      "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), indent=2, "
      "sort_keys=True))' " +
      path);
  ASSERT_FALSE(python.empty()) << "python3 is needed";
  // The final newline takes part in the comparison: print adds one, and so does the memo.
  EXPECT_EQ(file, python);
  EXPECT_NE(file.find("\"schema\": 1\n"), std::string::npos);

  auto empty = Memo::OpenWithClock(dir / "empty.json", "line", clock.Fn());
  empty->Learn("x");
  // Learn wrote x at once; Forget falls within the 10 s, so it is Flush that replaces x with an
  // empty object.
  empty->Forget("x");
  ASSERT_TRUE(empty->Flush());
  EXPECT_EQ(testsupport::ReadAll(dir / "empty.json"),
            "{\n  \"hosts\": {},\n  \"line\": \"line\",\n  \"schema\": 1\n}\n");
}

// Each text is opened as line L at the same clock time. The expired host is exactly six hours old,
// the first age that no longer counts.
TEST(MemoTest, OpeningKeepsOnlyLiveHostsOfTheSameLineAndSchema) {
  testsupport::TempDir dir;
  const std::string path = dir / "direct-fallback.json";
  TestClock clock;
  const int64_t now = clock.Unix();
  auto doc = [&](int schema, const std::string& line) {
    return "{\"schema\": " + std::to_string(schema) + ", \"line\": \"" + line +
           "\", \"hosts\": {\"live\": " + std::to_string(now - 3600) +
           ", \"expired\": " + std::to_string(now - 6 * 3600) + "}}";
  };
  struct Case {
    std::string name, text;
    std::vector<Entry> want;
  } cases[] = {
      {"same line", doc(1, "L"), {{"live", now - 3600}}},
      {"another line", doc(1, "other"), {}},
      {"schema 2", doc(2, "L"), {}},
      {"not json", "{", {}},
      {"hosts not an object", "{\"schema\":1,\"line\":\"L\",\"hosts\":[]}", {}},
  };
  for (const Case& c : cases) {
    testsupport::WriteAll(path, c.text);
    auto memo = Memo::OpenWithClock(path, "L", clock.Fn());
    EXPECT_EQ(memo->Entries(), c.want) << c.name;
    EXPECT_EQ(testsupport::ReadAll(path), c.text) << c.name << ": opening writes nothing";
  }
  // The next save replaces another line's file with the current line.
  testsupport::WriteAll(path, doc(1, "other"));
  auto memo = Memo::OpenWithClock(path, "L", clock.Fn());
  // The other line's hosts were not loaded, so saving the map drops them from the file.
  memo->Learn("new");
  std::string file = testsupport::ReadAll(path);
  EXPECT_NE(file.find("\"line\": \"L\""), std::string::npos) << file;
  EXPECT_EQ(file.find("\"live\""), std::string::npos) << file;
}

// Builds a Link with the fields the fingerprint reads; index, MTU and hardware address stay at
// their defaults. Each prefix text must parse, since the result is dereferenced directly.
Link L(std::string name, unsigned flags, std::vector<std::string> prefixes) {
  Link l;
  l.name = std::move(name);
  l.flags = flags;
  for (const auto& p : prefixes) l.addresses.push_back(*core::IPPrefix::Parse(p));
  return l;
}

TEST(LineFingerprintTest, ListingTable) {
  const unsigned up = IFF_UP;
  // The reference value for the rows that differ from this listing only in order or in parts the
  // fingerprint ignores.
  const std::string eth = LineFingerprintOf({L("eth0", up, {"192.0.2.10/24", "2001:db8::5/64"})});
  struct Case {
    std::string name;
    std::vector<Link> links;
    std::string want;
  } cases[] = {
      {"nothing", {}, "offline"},
      {"loopback and a tunnel only",
       {L("lo", up | IFF_LOOPBACK, {"127.0.0.1/8"}), L("tun0", up | IFF_POINTOPOINT, {"10.8.0.2/32"})},
       "offline"},
      {"link-local only", {L("eth0", up, {"fe80::1/64", "169.254.3.4/16"})}, "offline"},
      {"down", {L("eth0", 0, {"192.0.2.10/24"})}, "offline"},
      {"addresses in another order", {L("eth0", up, {"2001:db8::5/64", "192.0.2.10/24"})}, eth},
      {"link-local beside", {L("eth0", up, {"fe80::1/64", "2001:db8::5/64", "192.0.2.10/24"})}, eth},
      {"a tunnel beside",
       {L("tun0", up | IFF_POINTOPOINT, {"10.8.0.2/32"}), L("eth0", up, {"192.0.2.10/24", "2001:db8::5/64"})},
       eth},
  };
  for (const Case& c : cases) EXPECT_EQ(LineFingerprintOf(c.links), c.want) << c.name;
  EXPECT_EQ(eth.size(), 16u);
  EXPECT_EQ(eth.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Interfaces listed in any order give one fingerprint; another address
  // or name gives another.
  auto a = L("eth0", up, {"192.0.2.10/24"});
  auto b = L("wlan0", up, {"198.51.100.7/24"});
  EXPECT_EQ(LineFingerprintOf({a, b}), LineFingerprintOf({b, a}));
  // The second interface adds an entry of its own, and a new name changes the text before the
  // equals sign, so both alter the hash.
  EXPECT_NE(LineFingerprintOf({a, b}), LineFingerprintOf({a}));
  EXPECT_NE(LineFingerprintOf({L("eth1", up, {"192.0.2.10/24"})}), LineFingerprintOf({a}));
}

TEST(LineFingerprintTest, AListingFailureIsUnknown) {
  // Replaces the listing while the override is in scope, so the failure branch runs without a real
  // getifaddrs error.
  core::ScopedOverride fail(SystemLinks, []() -> core::Result<std::vector<Link>> { return core::Fail("no"); });
  EXPECT_EQ(LineFingerprint(), "unknown");
}

}  // namespace
}  // namespace zanthera::clientreach
