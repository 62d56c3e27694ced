/*
 * Runs InstallBundledRulesets in temporary directories and checks the files, the record and what a
 * second run leaves alone. The usual pattern is a first install to get a valid directory, a change
 * made by hand to a file, the record or a link, and another install whose result is compared with
 * the built-in bytes. Expected hashes of files on disk come from the sha256sum command, so the
 * installer's own hashing is checked against a separate implementation.
 */
#include "device/networkpolicy/ruleset_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "device/rulesets/bundled.h"
#include "testing/support/temp_dir.h"

namespace zanthera::networkpolicy {
namespace {

using testsupport::ReadAll;
using testsupport::TempDir;
using testsupport::WriteAll;

struct stat Lstat(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// "name hash" lines of sha256sum over every .srs file, sorted by name.
std::map<std::string, std::string> Sha256sum(const std::string& dir) {
  std::map<std::string, std::string> out;
  // The && makes a failed cd end the command with a non-zero status, which the pclose check
  // reports.
  std::string cmd = "cd '" + dir + "' && sha256sum *.srs";
  FILE* f = ::popen(cmd.c_str(), "r");
  EXPECT_NE(f, nullptr);
  // Sized for the field widths below: 64 hex digits or 255 name characters, and one byte for the
  // terminator.
  char hash[65], name[256];
  while (f != nullptr && std::fscanf(f, "%64s %255s", hash, name) == 2) out[name] = hash;
  if (f != nullptr) {
    EXPECT_EQ(::pclose(f), 0);
  }
  return out;
}

core::ordered_json Record(const std::string& dir) {
  auto j = core::ParseJSON(ReadAll(dir + "/version.json"));
  EXPECT_TRUE(j) << ReadAll(dir + "/version.json");
  // Falls back to a null value after a failed parse, so the test goes on instead of dereferencing
  // an error.
  return j ? *j : core::ordered_json();
}

std::string BundledSha(const std::string& name) {
  for (const auto& f : rulesets::BundledFiles())
    if (f.name == name) return std::string(f.sha256);
  return {};
}

std::string BundledBytes(const std::string& name) {
  for (const auto& f : rulesets::BundledFiles())
    if (f.name == name) return std::string(reinterpret_cast<const char*>(f.data.data()), f.data.size());
  return {};
}

TEST(InstallBundledRulesets, FreshDirectoryGetsEveryFileAndItsRecord) {
  TempDir state;
  const std::string dir = state / "rulesets";
  ASSERT_TRUE(InstallBundledRulesets(dir));

  EXPECT_EQ(Lstat(dir).st_mode & 07777, 0755u);
  auto sums = Sha256sum(dir);
  ASSERT_EQ(sums.size(), 13u);
  auto rec = Record(dir);
  EXPECT_EQ(rec["schema"], 1);
  ASSERT_EQ(rec["files"].size(), 13u);
  for (const auto& [name, sum] : sums) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Lstat(dir + "/" + name).st_mode & 07777, 0644u);
    const auto& r = rec["files"][name];
    EXPECT_EQ(r["source"], "bundled");
    EXPECT_EQ(r["version"], 20260731);
    EXPECT_EQ(r["sha256"], sum);
  }
  EXPECT_EQ(Lstat(dir + "/version.json").st_mode & 07777, 0644u);
  // Keys in the documented order, two-space indentation, a final newline.
  std::string text = ReadAll(dir + "/version.json");
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins with
  // this prefix. geoip-cn.srs comes first because Encode writes the names sorted.
  EXPECT_EQ(
      text.rfind("{\n  \"schema\": 1,\n  \"files\": {\n    \"geoip-cn.srs\": {\n      \"source\": \"bundled\",\n", 0),
      0u)
      << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(InstallBundledRulesets, SecondRunChangesNothing) {
  TempDir state;
  const std::string dir = state / "rulesets";
  ASSERT_TRUE(InstallBundledRulesets(dir));
  // An atomic replace gives a file a new inode, so comparing inode and modification time shows a
  // rewrite even when the bytes are equal.
  std::map<std::string, std::pair<ino_t, struct timespec>> before;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    auto st = Lstat(e.path());
    before[e.path().filename()] = {st.st_ino, st.st_mtim};
  }
  ASSERT_EQ(before.size(), 14u);
  ASSERT_TRUE(InstallBundledRulesets(dir));
  for (const auto& [name, was] : before) {
    SCOPED_TRACE(name);
    auto st = Lstat(dir + "/" + name);
    EXPECT_EQ(st.st_ino, was.first);
    EXPECT_EQ(st.st_mtim.tv_sec, was.second.tv_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, was.second.tv_nsec);
  }
}

// A copy survives only when the source is verified, the version is above the built-in one and the
// hash matches. The rows break these conditions in turn: the last has 20260731 against a built-in
// 20260731, and since equal is not greater, the file is replaced.
TEST(InstallBundledRulesets, RecordDecidesWhatIsKept) {
  const std::string file = "geosite-openai.srs";
  const std::string edited = "SRS\x01 edited by hand";
  struct Case {
    std::string name;
    std::string source;
    uint64_t version;
    bool record_matches_file;
    bool kept;
  } cases[] = {
      {"hand edit under a bundled record", "bundled", 20260731, true, false},
      {"verified newer copy with its hash", "verified", 20260801, true, true},
      {"verified newer copy, hash does not match", "verified", 20260801, false, false},
      {"verified copy of the built-in version", "verified", 20260731, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    const std::string dir = state / "rulesets";
    ASSERT_TRUE(InstallBundledRulesets(dir));
    WriteAll(dir + "/" + file, edited);
    // Hashed after the edit, so that a matching row describes the edited bytes; the row that must
    // not match stores 64 zeros instead.
    std::string sum = Sha256sum(dir)[file];
    auto rec = Record(dir);
    rec["files"][file] = {
        {"source", c.source}, {"version", c.version}, {"sha256", c.record_matches_file ? sum : std::string(64, '0')}};
    WriteAll(dir + "/version.json", core::EncodeJSON(rec) + "\n");

    ASSERT_TRUE(InstallBundledRulesets(dir));
    auto after = Record(dir)["files"][file];
    if (c.kept) {
      EXPECT_EQ(ReadAll(dir + "/" + file), edited);
      EXPECT_EQ(after["source"], "verified");
      EXPECT_EQ(after["sha256"], sum);
    } else {
      EXPECT_EQ(ReadAll(dir + "/" + file), BundledBytes(file));
      EXPECT_EQ(after["source"], "bundled");
      EXPECT_EQ(after["version"], 20260731);
      EXPECT_EQ(after["sha256"], BundledSha(file));
    }
  }
}

TEST(InstallBundledRulesets, UnusableRecordIsReplaced) {
  // The inputs fail different checks in LoadRecord: the schema number, the parse, the missing
  // files member, and a top level that is not an object. The rule sets are intact, so the second
  // run has just the record to rebuild.
  for (std::string bad : {"{\"schema\": 2, \"files\": {}}\n", "not json", "{\"schema\": 1}", "[]"}) {
    SCOPED_TRACE(bad);
    TempDir state;
    const std::string dir = state / "rulesets";
    ASSERT_TRUE(InstallBundledRulesets(dir));
    WriteAll(dir + "/version.json", bad);
    ASSERT_TRUE(InstallBundledRulesets(dir));
    auto rec = Record(dir);
    EXPECT_EQ(rec["schema"], 1);
    EXPECT_EQ(rec["files"].size(), 13u);
  }
}

// geosite-netflix.srs is not in the bundled list, so the install loop does not visit it and its
// stored hash ab is never compared with the file.
TEST(InstallBundledRulesets, OtherFilesAndTheirRecordsAreLeftAlone) {
  TempDir state;
  const std::string dir = state / "rulesets";
  ASSERT_TRUE(InstallBundledRulesets(dir));
  WriteAll(dir + "/geosite-netflix.srs", "verified elsewhere");
  auto rec = Record(dir);
  rec["files"]["geosite-netflix.srs"] = {{"source", "verified"}, {"version", 20270101}, {"sha256", "ab"}};
  WriteAll(dir + "/version.json", core::EncodeJSON(rec) + "\n");
  std::filesystem::remove(dir + "/geosite-cn.srs");  // forces a rewrite of the record

  ASSERT_TRUE(InstallBundledRulesets(dir));
  EXPECT_EQ(ReadAll(dir + "/geosite-netflix.srs"), "verified elsewhere");
  EXPECT_EQ(ReadAll(dir + "/geosite-cn.srs"), BundledBytes("geosite-cn.srs"));
  EXPECT_EQ(Record(dir)["files"]["geosite-netflix.srs"]["version"], 20270101);
}

TEST(InstallBundledRulesets, LinksAreRefused) {
  TempDir state, elsewhere;
  const std::string dir = state / "rulesets";
  ASSERT_TRUE(InstallBundledRulesets(dir));
  // create_symlink fails on an existing path, so the installed file has to go first.
  std::filesystem::remove(dir + "/geosite-cn.srs");
  WriteAll(elsewhere / "target", "someone else's");
  std::filesystem::create_symlink(elsewhere / "target", dir + "/geosite-cn.srs");
  auto r = InstallBundledRulesets(dir);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "networkpolicy: refusing symlinked ruleset geosite-cn.srs");
  EXPECT_EQ(ReadAll(elsewhere / "target"), "someone else's");

  // The directory itself as a link to another directory.
  TempDir state2;
  std::filesystem::create_symlink(elsewhere.Path(), state2 / "rulesets");
  r = InstallBundledRulesets(state2 / "rulesets");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "networkpolicy: refusing symlinked ruleset directory " + state2 / "rulesets");
  // These are files an install would have created inside the link's target.
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "geoip-cn.srs"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "version.json"));
}

// The parent directory is made with 0700 by OpenRulesetDir, while the rule-set directory inside it
// gets 0755.
TEST(InstallBundledRulesets, MissingStateDirectoryIsCreatedPrivate) {
  TempDir tmp;
  const std::string state = tmp / "state";
  ASSERT_TRUE(InstallBundledRulesets(state + "/rulesets"));
  EXPECT_EQ(Lstat(state).st_mode & 07777, 0700u);
  EXPECT_EQ(Sha256sum(state + "/rulesets").size(), 13u);
}

}  // namespace
}  // namespace zanthera::networkpolicy
