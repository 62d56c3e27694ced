/*
 * Exercises the SRS rule set format from both ends: sets built in memory go through Write and Read
 * and must come back equal, while hand-built bytes must be refused with a given message. A file is
 * the letters SRS, a version byte and a zlib stream of the body; EncodeBody yields that body
 * alone, and File wraps arbitrary body bytes so that malformed ones reach the decoder. Python
 * scripts act as a second implementation in both directions, so python3 must be on the path. The
 * memory tests decode in a forked child, whose address space limit ends with it.
 */
#include "platform/srs/srs.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/support/temp_dir.h"

namespace zanthera::srs {
namespace {

using core::IPAddr;
using core::IPPrefix;

// Dereferences the parse result unchecked, so the literals passed here and to A must be well
// formed.
IPPrefix P(std::string_view s) { return *IPPrefix::Parse(s); }
IPAddr A(std::string_view s) { return *IPAddr::Parse(s); }

AddressSet Addresses(std::initializer_list<std::string_view> prefixes) {
  AddressSet::Builder b;
  for (auto p : prefixes) b.Add(P(p));
  return b.Build();
}

// A name may stand in both lists; the builder then keeps one entry that carries both flags.
DomainSet Domains(std::initializer_list<std::string_view> exact, std::initializer_list<std::string_view> suffix) {
  DomainSet::Builder b;
  for (auto n : exact) b.AddExact(n);
  for (auto n : suffix) b.AddSuffix(n);
  return b.Build();
}

std::string Compress(std::string_view body, int level = 9) {
  // compress2 uses n both ways: it goes in as the room available, here zlib's worst case for this
  // input, and comes back as the bytes written, to which the string is then cut.
  uLongf n = compressBound(body.size());
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                      body.size(), level),
            Z_OK);
  out.resize(n);
  return out;
}

// The explicit length 4 keeps the header independent of where a literal would end at a NUL byte;
// the version 0 case below needs the same form.
std::string File(std::string_view body) { return std::string("SRS\x01", 4) + Compress(body); }

// Runs a Python program with the given files as arguments and returns its
// standard output; the test fails when it exits non-zero.
std::string Python(const std::string& program, const std::vector<std::string>& args = {}) {
  // The directory lives until this function returns, so the script is still there while the child
  // interpreter runs.
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / "p.py", program);
  // The slash binds tighter than the plus, so the path is joined first and then appended to the
  // command.
  std::string cmd = "python3 " + dir / "p.py";
  // Single quotes keep the shell from splitting a path at spaces; an argument must not contain a
  // single quote itself.
  for (const auto& a : args) cmd += " '" + a + "'";
  FILE* f = popen(cmd.c_str(), "r");
  // EXPECT is used because the ASSERT macros return without a value and cannot stand in a function
  // that returns a string. The code below therefore has to cope with a null f.
  EXPECT_NE(f, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // pclose gives the wait status, which is 0 only for a normal exit with code 0, so a failed
  // Python assert shows up here. Its traceback goes to standard error, which popen does not
  // capture.
  int rc = f != nullptr ? pclose(f) : -1;
  EXPECT_EQ(rc, 0) << out;
  return out;
}

// Fills every list of a default rule and nests a logical rule in another, so that a field lost or
// swapped in coding changes the result. The round trip, damage and Python tests all start from it.
RuleSet Sample() {
  DefaultRule d;
  // The empty string is deliberate data: it is coded as a zero length with no bytes after it, and
  // must survive as an element of the list.
  d.domains = {"exact.example", ""};
  d.domain_suffixes = {".suffix.example", "plain.example"};
  d.domain_keywords = {"kw"};
  d.domain_regexes = {"^ab+c\\.example$"};
  d.ip_prefixes = {"10.0.0.0/8", "2001:db8::/32"};
  d.domain_set = Domains({"a.example", "cn"}, {"cn", "b.example"});
  // These reach the first and last address of both families, where range arithmetic is most likely
  // to wrap.
  d.address_set = Addresses({"0.0.0.0/32", "255.255.255.255/32", "1.0.0.0/24", "::/128", "ffff::/16"});
  d.invert = true;
  DefaultRule ip;
  ip.address_set = Addresses({"::/0", "0.0.0.0/0"});
  // The inner rule holds one empty default rule, so the sample has a logical rule inside a logical
  // rule as well as a rule with nothing in it.
  LogicalRule inner{.mode = LogicalMode::kAnd, .invert = true, .rules = {Rule{DefaultRule{}}}};
  LogicalRule outer{.mode = LogicalMode::kOr, .invert = false, .rules = {Rule{ip}, Rule{inner}}};
  return RuleSet{{Rule{d}, Rule{outer}, Rule{DefaultRule{}}}};
}

TEST(SrsTest, RoundTrips) {
  struct Case {
    const char* name;
    RuleSet set;
  } cases[] = {
      {"empty set", RuleSet{}},
      {"one empty default rule", RuleSet{{Rule{DefaultRule{}}}}},
      {"everything", Sample()},
      {"all addresses", RuleSet{{Rule{DefaultRule{.address_set = Addresses({"::/0", "0.0.0.0/0"})}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = Write(c.set);
    ASSERT_TRUE(file) << file.error().Message();
    EXPECT_EQ(file->substr(0, 4), std::string("SRS\x01", 4));
    auto back = Read(*file);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(*back, c.set);
    // Encoding the decoded set again must give the same bytes, so the coding of a set does not
    // depend on whether it was built or read.
    EXPECT_EQ(EncodeBody(*back), EncodeBody(c.set));
  }
}

TEST(SrsTest, DocumentedExampleBody) {
  DefaultRule d;
  d.domains = {"a.b"};
  // Byte by byte: one rule, kind 0 (default), one domain of length 3, its text, then eight zeros
  // for the suffixes, keywords, regexes, prefixes, domain set, IPv4 ranges, IPv6 ranges and invert
  // flag, which makes 15. The literal is split because a hex escape would swallow the following
  // "a" as another digit, and the length is given because of the NUL bytes.
  EXPECT_EQ(EncodeBody(RuleSet{{Rule{d}}}), std::string("\x01\x00\x01\x03"
                                                        "a.b"
                                                        "\x00\x00\x00\x00\x00\x00\x00\x00",
                                                        15));
}

TEST(SrsTest, DomainSetMatchesNamesAndDotBoundarySuffixes) {
  // A suffix matches the name itself and anything ending in a dot plus the name: "cn" takes "cn",
  // "baidu.cn" and ".cn" but not "cnn". An exact name takes itself alone, and case counts. Five
  // names are given but four are distinct, hence the size checked below.
  DomainSet set = Domains({"exact.example", "both.example"}, {"cn", "suffix.example", "both.example"});
  struct Case {
    std::string_view host;
    bool want;
  } cases[] = {
      {"exact.example", true},
      {"www.exact.example", false},
      {"suffix.example", true},
      {"a.suffix.example", true},
      {"a.b.suffix.example", true},
      {"badsuffix.example", false},
      {"suffix.example.org", false},
      {"cn", true},
      {"baidu.cn", true},
      {"cnn", false},
      {"example", false},
      {"both.example", true},
      {"x.both.example", true},
      {"", false},
      {".cn", true},
      {"EXACT.example", false},
  };
  for (const auto& c : cases) EXPECT_EQ(set.Match(c.host), c.want) << c.host;
  EXPECT_FALSE(DomainSet{}.Match("cn"));
  // The same name added as exact and as suffix is one entry with both flags.
  ASSERT_EQ(set.size(), 4u);
  // Flag 1 means exact and 2 means suffix, so 3 is both. Entries are ordered by their reversed
  // names: "elpmaxe.htob" sorts before "elpmaxe.tcaxe", "elpmaxe.xiffus" and "nc", which puts
  // both.example first.
  EXPECT_EQ(set.Entries()[0], (std::pair<std::string, uint8_t>{"both.example", 3}));
}

TEST(SrsTest, AddressSetMergesAndContains) {
  AddressSet set = Addresses({"10.0.0.0/9", "10.128.0.0/9", "10.1.2.3/8", "192.168.1.0/24", "192.168.2.0/24",
                              "255.255.255.255/32", "2001:db8::/33", "2001:db8:8000::/33", "::/128", "ffff::/16"});
  EXPECT_EQ(set.Ranges4(), (std::vector<AddressSet::Range4>{
                               {0x0a000000, 0x0affffff}, {0xc0a80100, 0xc0a802ff}, {0xffffffff, 0xffffffff}}));
  // Four IPv6 prefixes give three ranges, because the two /33 halves of 2001:db8::/32 touch.
  EXPECT_EQ(set.Ranges6().size(), 3u);
  struct Case {
    std::string_view addr;
    bool want;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"9.255.255.255", false},
      {"192.168.2.255", true},
      {"192.168.3.0", false},
      {"255.255.255.255", true},
      {"255.255.255.254", false},
      {"0.0.0.0", false},
      {"2001:db8::", true},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:db9::", false},
      {"::", true},
      {"::1", false},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"fffe::", false},
      {"::ffff:10.0.0.1", false},  // mapped addresses are IPv6
  };
  for (const auto& c : cases) EXPECT_EQ(set.Contains(A(c.addr)), c.want) << c.addr;
  // A default-constructed address matches nothing, although this set does hold the all-zero IPv6
  // address.
  EXPECT_FALSE(set.Contains(IPAddr{}));

  AddressSet all = Addresses({"::/0", "0.0.0.0/0", "1.2.3.0/24"});
  EXPECT_EQ(all.Ranges4(), (std::vector<AddressSet::Range4>{{0, 0xffffffff}}));
  ASSERT_EQ(all.Ranges6().size(), 1u);
  EXPECT_TRUE(all.Contains(A("::")));
  EXPECT_TRUE(all.Contains(A("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_TRUE(all.Contains(A("255.255.255.255")));
}

TEST(SrsTest, DamagedFilesGiveClearErrors) {
  std::string good = *Write(Sample());
  std::string body = EncodeBody(Sample());
  std::string deep;
  // Each four bytes are a logical rule: kind 1, mode 0, not inverted, one child. The innermost one
  // promises a child that the body does not hold, and the nesting error is the one expected for
  // it.
  for (int i = 0; i < kMaxDepth; ++i) deep += std::string("\x01\x00\x00\x01", 4);
  // Most bodies begin with one rule of kind 0 and then break a single field. For "range count
  // beyond body", seven bytes after the rule count give a default rule with five empty lists and
  // no domain set, then a count of 2 follows; two IPv4 ranges need 16 bytes and only 10 are left.
  // In "unmerged ranges", 0 to 5 and 6 to 7 do not overlap but touch, so the format demands the
  // single range 0 to 7.
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"empty file", "", "bad magic"},
      {"wrong magic", "SRT\x01" + good.substr(4), "bad magic"},
      {"magic only", "SRS", "bad magic"},
      {"version 2", std::string("SRS\x02", 4) + good.substr(4), "unsupported format version 2"},
      {"version 0", std::string("SRS\x00", 4) + good.substr(4), "unsupported format version 0"},
      {"no stream", std::string("SRS\x01", 4), "truncated compressed stream"},
      {"truncated stream", good.substr(0, good.size() - 5), "truncated compressed stream"},
      {"trailing bytes after stream", good + "x", "1 trailing bytes after the compressed stream"},
      {"corrupt stream", std::string("SRS\x01", 4) + "\x78\xda\xff\xff\xff\xff", "corrupt compressed stream"},
      {"trailing bytes in body", File(body + '\0'), "1 trailing bytes after the last rule"},
      {"truncated body", File(body.substr(0, body.size() - 3)), "truncated"},
      {"rule count beyond body", File("\xff\xff\x03"), "rules count 65535 exceeds the 0 bytes left"},
      {"string count beyond body", File(std::string("\x01\x00\x7f", 3)), "domains count 127 exceeds the 0 bytes left"},
      {"string length beyond body",
       File(std::string("\x01\x00\x01\x09"
                        "ab",
                        6)),
       "domains length 9 exceeds the 2 bytes left"},
      {"range count beyond body",
       File(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x02", 9) + std::string(8, '\0') + std::string("\x00\x00", 2)),
       "IPv4 ranges count 2 exceeds the 10 bytes left"},
      {"unknown rule kind", File(std::string("\x01\x02", 2)), "unknown rule kind 2"},
      {"bad invert flag", File(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x07", 11)), "bad invert flag 7"},
      {"unknown logical mode", File(std::string("\x01\x01\x05\x00\x00", 5)), "unknown logical mode 5"},
      {"overlong varint", File(std::string(10, '\xff') + "\x01"), "varint too long"},
      {"nested too deep", File("\x01" + deep), "nested deeper than 8"},
      {"domain set out of order",
       File(std::string("\x01\x00\x00\x00\x00\x00\x00\x02\x01\x00\x01"
                        "b"
                        "\x01\x00\x01"
                        "a"
                        "\x00\x00\x00",
                        19)),
       "domain set entry 1 is out of order"},
      {"domain set bad flags",
       File(std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x04\x00\x01"
                        "b"
                        "\x00\x00\x00",
                        15)),
       "bad domain set flags 4"},
      {"domain set shares too much",
       File(std::string("\x01\x00\x00\x00\x00\x00\x00\x01\x01\x02\x01"
                        "b"
                        "\x00\x00\x00",
                        15)),
       "shares more"},
      {"unmerged ranges",
       File(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x02", 9) +
            std::string("\x00\x00\x00\x00\x00\x00\x00\x05", 8) + std::string("\x00\x00\x00\x06\x00\x00\x00\x07", 8) +
            std::string("\x00\x00", 2)),
       "IPv4 range 1 is out of order or not merged"},
      {"inverted range",
       File(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x01", 9) +
            std::string("\x00\x00\x00\x05\x00\x00\x00\x04", 8) + std::string("\x00\x00", 2)),
       "IPv4 range 0 is out of order or not merged"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Read(c.file);
    // A wrongly accepted file ends the whole test here, since reading error() from a successful
    // result would be meaningless.
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
  }
}

TEST(SrsTest, BodyPastTheCapIsRefused) {
  // Zero bytes compress to a tiny file, so the cap has to be enforced on the inflated size, not on
  // the size of the input.
  std::string at_cap(kMaxBodyBytes, '\0');
  // A body of exactly the cap inflates (and then fails to decode as rules).
  auto exact = Inflate(File(at_cap));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), kMaxBodyBytes);
  // One byte more than the cap must be refused while inflating, before any rule is decoded.
  auto r = Read(File(at_cap + '\0'));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("body exceeds the 16777216 byte limit"), std::string::npos) << r.error().Message();
}

// Writes seven bits per byte, lowest first, with the high bit set on all but the last byte. 80000
// becomes 80 f1 04, since 0 + 113 * 128 + 4 * 16384 = 80000; zero still takes one byte.
std::string Varint(uint64_t v) {
  std::string out;
  for (; v >= 0x80; v >>= 7) out.push_back(static_cast<char>((v & 0x7f) | 0x80));
  out.push_back(static_cast<char>(v));
  return out;
}

// Reads `file` in a child process whose address space may grow by at most
// `budget` bytes, and returns what Read said: "ok", the error, or "out of
// memory" when the budget ran out first.
std::string ReadWithinBudget(const std::string& file, uint64_t budget) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  // The limit is set in a child because a lowered hard limit cannot be raised again by an ordinary
  // process. The child leaves through _exit, so it neither runs the remaining tests nor flushes
  // output buffers inherited from the parent.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // (A sanitizer's own mappings and quarantine would not fit a budget.)
    uint64_t pages = 0;
    // The first field of statm is the total virtual size in pages, the same quantity that
    // RLIMIT_AS bounds. The child inherits the parent's mappings, test data included, so the
    // budget has to be added on top of them.
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t cap = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + budget;
    rlimit lim{cap, cap};
    ::setrlimit(RLIMIT_AS, &lim);
#else
    (void)budget;
#endif
    std::string said;
    try {
      // Only the decode runs under the limit; the file was built and compressed before the fork.
      auto r = Read(file);
      said = r ? "ok" : r.error().Message();
    } catch (const std::bad_alloc&) {
      said = "out of memory";
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buf[512];
  // The parent has closed its own write end by now; otherwise read would never report end of file
  // and this loop would hang after the child exits.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal may have written nothing, so the suffix tells that apart from an
  // empty answer.
  if (!WIFEXITED(status)) said += " (the reader died)";
  return said;
}

// Files whose few bytes stand for far more memory are refused before that
// memory is taken: each read stays within the body plus twice what
// DecodeLimit allows (a growing buffer may double), plus zlib's own.
TEST(SrsTest, HostileFilesAreRefusedWithinAMemoryBudget) {
  const std::string no_lists(5, '\0');        // empty string lists of a default rule
  const std::string tail("\x00\x00\x00", 3);  // no ranges, not inverted
  // Ten zero bytes in all: the kind, five lists, the domain set count and the three bytes of the
  // tail.
  const std::string empty_rule = std::string(1, '\0') + no_lists + '\0' + tail;

  std::string front_coded = "\x01" + std::string(1, '\0') + no_lists + Varint(80000);
  // Entry i has flag 1, shares i bytes with the name before it and adds one "a", so it is i + 1
  // bytes long. At no more than six bytes per entry the body stays below half a megabyte, yet the
  // names add up to 80000 * 80001 / 2, about 3.2 billion bytes.
  for (uint64_t i = 0; i < 80000; ++i)
    front_coded += "\x01" + Varint(i) +
                   "\x01"
                   "a";  // "a", "aa", ...
  front_coded += tail;

  // Each empty string costs one byte here but a whole string object once decoded. The 32 bytes
  // held back leave room for the counts and the rest of the rule, so the body stays within the
  // cap.
  const uint64_t n_empty = kMaxBodyBytes - 32;
  std::string empty_strings = std::string("\x01\x00", 2) + Varint(n_empty) + std::string(n_empty, '\0');
  empty_strings += std::string(4, '\0') + '\0' + tail;

  const uint64_t n_rules = (kMaxBodyBytes - 16) / empty_rule.size();
  std::string many_rules = Varint(n_rules);
  for (uint64_t i = 0; i < n_rules; ++i) many_rules += empty_rule;

  // Four bytes make an empty logical rule: kind 1, mode 0, not inverted, no children. About 4.19
  // million of them fit under a single parent.
  const uint64_t n_children = (kMaxBodyBytes - 16) / 4;
  std::string many_children = std::string("\x01\x01\x00\x00", 4) + Varint(n_children);
  for (uint64_t i = 0; i < n_children; ++i) many_children += std::string("\x01\x00\x00\x00", 4);

  // Each rule alone is small; together they would be hundreds of MB.
  const std::string hundred_empty =
      std::string("\x00", 1) + Varint(100) + std::string(100, '\0') + std::string(4, '\0') + '\0' + tail;
  // A rule of this kind takes 110 bytes, so 152520 of them fit, holding about 15 million strings
  // between them. This catches a limit that is counted afresh for each rule instead of over the
  // whole body.
  const uint64_t n_small = (kMaxBodyBytes - 16) / hundred_empty.size();
  std::string many_small = Varint(n_small);
  for (uint64_t i = 0; i < n_small; ++i) many_small += hundred_empty;

  // Every entry shares all of one long first name and adds a byte of its own.
  const uint64_t n_long = 64 << 10;
  std::string long_prefix = "\x01" + std::string(1, '\0') + no_lists + Varint(4096) + "\x01" + Varint(0) +
                            Varint(n_long) + std::string(n_long, 'x');
  // The two added bytes are i with its high byte first, so the names rise strictly and the order
  // check cannot be what refuses them. Seven bytes per entry stand for a name of over 64 KiB, 256
  // MiB in total.
  for (int i = 1; i < 4096; ++i)
    long_prefix += "\x01" + Varint(n_long) + "\x02" + static_cast<char>(i >> 8) + static_cast<char>(i);
  long_prefix += tail;

  // Counts far beyond what the body holds, each for one kind of list.
  const std::string huge_rules = Varint(uint64_t{1} << 62);
  const std::string huge_strings = std::string("\x01\x00", 2) + Varint(uint64_t{1} << 62);
  const std::string huge_names = "\x01" + std::string(1, '\0') + no_lists + Varint(uint64_t{1} << 40);
  const std::string huge_ranges =
      "\x01" + std::string(1, '\0') + no_lists + '\0' + Varint(0) + Varint(uint64_t{1} << 58);

  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"front-coded names growing by one byte", front_coded, "domain set names expand the rule set past"},
      {"front-coded names sharing one long name", long_prefix, "domain set names expand the rule set past"},
      {"a rule count beyond the body", huge_rules, "rules count 4611686018427387904 exceeds the 0 bytes left"},
      {"a string count beyond the body", huge_strings, "domains count 4611686018427387904 exceeds the 0 bytes left"},
      {"a domain set count beyond the body", huge_names,
       "domain set entries count 1099511627776 exceeds the 0 bytes left"},
      {"an IPv6 range count beyond the body", huge_ranges,
       "IPv6 ranges count 288230376151711744 exceeds the 0 bytes left"},
      {"a body of empty strings", empty_strings, "domains expand the rule set past"},
      {"a body of empty rules", many_rules, "rules expand the rule set past"},
      {"a logical rule of empty logical rules", many_children, "logical rules expand the rule set past"},
      {"many rules of a hundred empty strings", many_small, "domains expand the rule set past"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A body above the cap would be refused during inflation, and the limit on the decoded size
    // would go unexercised.
    ASSERT_LE(c.body.size(), kMaxBodyBytes);
    const std::string file = File(c.body);
    const uint64_t budget = c.body.size() + 2 * DecodeLimit(c.body.size()) + (uint64_t{16} << 20);
    const std::string said = ReadWithinBudget(file, budget);
    // Running out of budget yields "out of memory", which contains none of the wanted texts, so a
    // refusal that comes too late fails here.
    EXPECT_NE(said.find(c.want), std::string::npos) << said;
  }
}

// A large set of ordinary names decodes within the same budget.
TEST(SrsTest, LargeOrdinarySetIsRead) {
  DomainSet::Builder names;
  DefaultRule d;
  for (int i = 0; i < 200000; ++i) {
    names.AddSuffix(fmt::format("host{}.zone{}.example.com", i, i % 97));
    if (i % 4 == 0) d.domains.push_back(fmt::format("www{}.example.org", i));
  }
  d.domain_set = names.Build();
  auto file = Write(RuleSet{{Rule{d}}});
  ASSERT_TRUE(file) << file.error().Message();
  // The budget follows the uncompressed body, so the set is encoded again to learn its size; the
  // file itself is much smaller.
  const uint64_t body = EncodeBody(RuleSet{{Rule{d}}}).size();
  // Compared for equality rather than searched, so an "ok" followed by the death of the child does
  // not pass.
  EXPECT_EQ(ReadWithinBudget(*file, body + 2 * DecodeLimit(body) + (uint64_t{16} << 20)), "ok");
}

TEST(SrsTest, PythonZlibInflatesOurFiles) {
  testsupport::TempDir dir;
  std::string file = *Write(Sample());
  testsupport::WriteAll(dir / "s.srs", file);
  // eof shows that the zlib stream is complete, and empty unused_data that nothing follows it. The
  // body is printed as hex because sys.stdout takes text, and without a newline because the output
  // is compared whole.
  std::string out = Python(R"(
import sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:4] == b'SRS\x01', data[:4]
d = zlib.decompressobj()
body = d.decompress(data[4:])
assert d.eof and d.unused_data == b''
sys.stdout.write(body.hex())
)",
                           {dir / "s.srs"});
  std::string body = EncodeBody(Sample());
  std::string hex;
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and would not
  // format as two digits.
  for (unsigned char c : body) hex += fmt::format("{:02x}", c);
  EXPECT_EQ(out, hex);
}

TEST(SrsTest, ReadsWhatPythonWrote) {
  testsupport::TempDir dir;
  // An encoder written from the format description alone, compressed by
  // Python's zlib at level 9.
  Python(R"(
import sys, zlib, ipaddress
def uv(n):
    out = b''
    while n >= 0x80:
        out += bytes([(n & 0x7f) | 0x80]); n >>= 7
    return out + bytes([n])
def s(x): return uv(len(x)) + x
def strs(xs): return uv(len(xs)) + b''.join(s(x) for x in xs)
names = sorted([(b'moc.elpmaxe', 2), (b'nc', 3), (b'tset.a', 1)])
dset, prev = uv(len(names)), b''
for n, f in names:
    k = 0
    while k < min(len(n), len(prev)) and n[k] == prev[k]: k += 1
    dset += bytes([f]) + uv(k) + s(n[k:]); prev = n
def rng(net):
    net = ipaddress.ip_network(net)
    w = 4 if net.version == 4 else 16
    return int(net.network_address).to_bytes(w, 'big') + int(net.broadcast_address).to_bytes(w, 'big')
aset = uv(2) + rng('1.0.1.0/24') + rng('36.0.0.0/8') + uv(1) + rng('2400:3200::/32')
rule = b'\x00' + strs([b'full.test']) + strs([b'.sfx.test']) + strs([b'kw']) + strs([b'^re$']) + strs([b'10.0.0.0/8']) + dset + aset + b'\x00'
logical = b'\x01\x01\x01' + uv(1) + b'\x00' + b'\x00' * 7 + b'\x00\x00'
open(sys.argv[1], 'wb').write(b'SRS\x01' + zlib.compress(uv(2) + rule + logical, 9))
)",
         {dir / "p.srs"});
  auto set = Read(testsupport::ReadAll(dir / "p.srs"));
  ASSERT_TRUE(set) << set.error().Message();
  // Must hold before the two rules are indexed below. std::get then throws if a rule came back as
  // the other kind.
  ASSERT_EQ(set->rules.size(), 2u);
  const auto& d = std::get<DefaultRule>(set->rules[0].value);
  EXPECT_EQ(d.domains, std::vector<std::string>{"full.test"});
  EXPECT_EQ(d.domain_suffixes, std::vector<std::string>{".sfx.test"});
  EXPECT_EQ(d.domain_keywords, std::vector<std::string>{"kw"});
  EXPECT_EQ(d.domain_regexes, std::vector<std::string>{"^re$"});
  EXPECT_EQ(d.ip_prefixes, std::vector<std::string>{"10.0.0.0/8"});
  // The script stores names reversed and sorted, so "moc.elpmaxe" with flag 2 is the suffix
  // example.com, and "nc" with flag 3 is cn in both lists.
  EXPECT_EQ(d.domain_set, Domains({"a.test", "cn"}, {"cn", "example.com"}));
  EXPECT_EQ(d.address_set, Addresses({"1.0.1.0/24", "36.0.0.0/8", "2400:3200::/32"}));
  EXPECT_TRUE(d.domain_set.Match("www.example.com"));
  // a.test was stored with flag 1, exact only, so a name below it does not match.
  EXPECT_FALSE(d.domain_set.Match("www.a.test"));
  EXPECT_TRUE(d.address_set.Contains(A("36.255.255.255")));
  EXPECT_TRUE(d.address_set.Contains(A("2400:3200:ffff::1")));
  // The first address after 2400:3200::/32, just outside the range.
  EXPECT_FALSE(d.address_set.Contains(A("2400:3201::")));
  const auto& l = std::get<LogicalRule>(set->rules[1].value);
  // The script writes mode 1 and invert 1; its single child is a default rule of ten zero bytes,
  // which must equal an empty DefaultRule.
  EXPECT_EQ(l.mode, LogicalMode::kOr);
  EXPECT_TRUE(l.invert);
  EXPECT_EQ(l.rules, std::vector<Rule>{Rule{DefaultRule{}}});
}

}  // namespace
}  // namespace zanthera::srs
