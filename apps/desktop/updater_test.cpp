// The update check's pieces that need no server, the package cache's names
// and clean-up, and the signature check against packages signed by the real
// minisign tool.

#include "apps/desktop/updater.h"

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "apps/desktop/testing/minisign_signer_test.h"
#include "apps/desktop/updater_download.h"
#include "core/base64.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/wait.h"

namespace zanthera::desktop {
namespace {

namespace fs = std::filesystem;
using ::zanthera::testsupport::ReadAll;
using ::zanthera::testsupport::WriteAll;

// Each bound of the range has its own row. The last byte must lie below the length, so 4999/5000
// passes and 5000/5000 does not, and it may not come before the first, which rules out 10-5. A
// plus sign before a number is accepted, while other case, stray spaces and hex are not.
// 18446744073709551616 is one more than 64 bits can hold, so it is refused even with "*" as the
// length.
TEST(ContentRange, ParsesOnlyTheExactForm) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> first;
    std::optional<std::uint64_t> length;  // with first set: nullopt means "*"
  } cases[] = {
      {"bytes 1000-4999/5000", 1000, 5000},
      {"bytes 1000-4999/*", 1000, std::nullopt},
      {"bytes +0-+1/+2", 0, 2},
      {"bytes 0-0/1", 0, 1},
      {"bytes 0-18446744073709551614/18446744073709551615", 0, 18446744073709551615ull},
      {"bytes 1000-5000/5000", std::nullopt, std::nullopt},
      {"bytes 10-5/50", std::nullopt, std::nullopt},
      {"bytes -5/50", std::nullopt, std::nullopt},
      {"bytes 1+-5/50", std::nullopt, std::nullopt},
      {"Bytes 0-1/2", std::nullopt, std::nullopt},
      {" bytes 0-1/2", std::nullopt, std::nullopt},
      {"bytes 0-1/2 ", std::nullopt, std::nullopt},
      {"bytes  0-1/2", std::nullopt, std::nullopt},
      {"bytes 0-1", std::nullopt, std::nullopt},
      {"bytes */1000", std::nullopt, std::nullopt},
      {"bytes 0-18446744073709551616/*", std::nullopt, std::nullopt},
      {"bytes 0-1/", std::nullopt, std::nullopt},
      {"bytes 0x1-2/3", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parse_content_range(c.value);
    // A refused row has no first value, so this one comparison covers both outcomes. It has to be
    // an ASSERT, because the lines below dereference both optionals.
    ASSERT_EQ(r.has_value(), c.first.has_value());
    if (!r) continue;
    EXPECT_EQ(r->first, *c.first);
    // Compares optional with optional, so the "*" row passes only if the length is reported as
    // absent, not as zero.
    EXPECT_EQ(r->length, c.length);
  }
}

// The percentage is downloaded * 100 / total in whole numbers, cut off and not rounded: 499900 /
// 5000 is 99.98 and shows as 99. More bytes than announced are held at 100, and a total of 0 gives
// null because there is nothing to divide by. In the last row the product stops at UINT64_MAX, and
// dividing that by the same total gives 1.
TEST(UpdateProgress, PercentOnlyWithAKnownLength) {
  struct Case {
    std::uint64_t downloaded;
    std::optional<std::uint64_t> total;
    const char* json;
  } cases[] = {
      {1000, 5000, R"({"downloaded":1000,"total":5000,"percent":20})"},
      {4999, 5000, R"({"downloaded":4999,"total":5000,"percent":99})"},
      {6000, 5000, R"({"downloaded":6000,"total":5000,"percent":100})"},
      {1000, std::nullopt, R"({"downloaded":1000,"total":null,"percent":null})"},
      {0, 0, R"({"downloaded":0,"total":0,"percent":null})"},
      // The product saturates instead of wrapping round to a small number.
      {UINT64_MAX / 10, UINT64_MAX, R"({"downloaded":1844674407370955161,"total":18446744073709551615,"percent":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    // The comparison is on the dumped text, so the order of the members is fixed here too, as is
    // null being written out and not left off.
    EXPECT_EQ(update_progress_json(update_progress(c.downloaded, c.total)).dump(), c.json);
  }
}

// The plus and the slash of the version both turn into underscores. A slash left in place would
// make the name point into a subdirectory of the cache.
TEST(UpdateCache, NameOfAVersionWithBuildMetadata) {
  const std::string name = desktop_update_cache_name("1.2.3+build/7", "signature text");
  const std::string head = "desktop-1.2.3_build_7-linux-x86_64-";
  ASSERT_EQ(name.substr(0, head.size()), head);
  // 64 hex digits of SHA-256 plus the 5 characters of ".part". Checking the size first keeps the
  // substr calls below in range, since substr throws when it starts past the end.
  ASSERT_EQ(name.size(), head.size() + 64 + 5);
  EXPECT_EQ(name.substr(head.size() + 64), ".part");
  // printf 'signature text' | sha256sum
  EXPECT_EQ(name.substr(head.size(), 64), "71f885bbb004c2d9b3505a8fc5b6430393f0771cebfb6b0ccbefda51c2bb1710");
  // The digest is taken over the signature text, so the same version with a new signature gets a
  // file of its own and never picks up bytes cached for the old one.
  EXPECT_NE(desktop_update_cache_name("1.2.3+build/7", "another signature"), name);
}

// An empty or relative XDG_CACHE_HOME counts as unset and the directory falls back to .cache under
// HOME. With neither variable there is no directory at all, only an error.
TEST(UpdateCache, DirectoryFollowsTheCacheHome) {
  struct Case {
    std::optional<std::string> cache_home, home;
    std::optional<std::string> want;
  } cases[] = {
      {"/c", "/h", "/c/com.zanthera.desktop/updates"},
      {"", "/h", "/h/.cache/com.zanthera.desktop/updates"},
      {"relative", "/h", "/h/.cache/com.zanthera.desktop/updates"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ::zanthera::testsupport::ScopedEnv env({{"XDG_CACHE_HOME", c.cache_home}, {"HOME", c.home}});
    auto dir = desktop_update_cache_dir();
    if (c.want) {
      EXPECT_EQ(dir, *c.want);
    } else {
      EXPECT_EQ(dir, std::unexpected(std::string("Zanthera could not locate its update cache")));
    }
  }
}

// The limit is seven days since the last modification, and the name must end in .part:
// old.part.bak stays however old it is. A time in the future gives a negative age, so that file
// stays too.
TEST(UpdateCache, PruneDeletesOnlyStalePartFiles) {
  ::zanthera::testsupport::TempDir dir;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    std::chrono::seconds age;  // negative: in the future
    bool kept;
  } cases[] = {
      {"eight-days.part", std::chrono::hours(24 * 8), false},
      {"six-days.part", std::chrono::hours(24 * 6), true},
      {"future.part", -std::chrono::hours(24), true},
      {"old.json", std::chrono::hours(24 * 30), true},
      {"old.part.bak", std::chrono::hours(24 * 30), true},
      {"seven-days-and-a-minute.part", std::chrono::hours(24 * 7) + std::chrono::minutes(1), false},
  };
  for (const auto& c : cases) {
    const std::string path = dir / c.name;
    WriteAll(path, "x");
    // utime stores whole seconds, so a file aged exactly seven days would sit on the edge of the
    // limit. The row just past it therefore has a full minute to spare.
    const auto when = std::chrono::system_clock::to_time_t(now - c.age);
    struct utimbuf times {
      when, when
    };
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
  }
  // Gets the same now that the ages were counted from, so a slow run cannot push a file over the
  // limit.
  prune_cache(dir.Path(), now);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fs::exists(dir / c.name), c.kept);
  }
  prune_cache(dir / "missing", now);  // a directory that is not there ends it quietly
}

TEST(UpdateCache, TheStartUpCleanupRunsOnItsOwnThread) {
  ::zanthera::testsupport::TempDir home;
  ::zanthera::testsupport::ScopedEnv env({{"XDG_CACHE_HOME", home.Path()}});
  const std::string dir = home / "com.zanthera.desktop/updates";
  fs::create_directories(dir);
  // Only the modification time tells these two apart for the cleanup: stale is set back nine days
  // below, fresh keeps the time of its writing.
  const std::string stale = dir + "/desktop-0.1.0-linux-x86_64-00.part", fresh = dir + "/desktop-0.3.0.part";
  WriteAll(stale, "x");
  WriteAll(fresh, "x");
  const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - std::chrono::hours(24 * 9));
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(stale.c_str(), &times), 0);
  schedule_update_download_cache_cleanup();
  // The deletion happens on another thread, so the test polls for it. The environment override and
  // the temporary directory stay alive through the wait. Only once stale is gone does it mean
  // something that fresh is still there.
  EXPECT_TRUE(::zanthera::testsupport::WaitFor([&] { return !fs::exists(stale); }));
  EXPECT_TRUE(fs::exists(fresh));
}

TEST(UpdateCache, FailuresOfThePathAndTheCachedFile) {
  ::zanthera::testsupport::TempDir home;
  // A plain file in the place of the cache home: no directory can be created below it, which
  // brings out the "Not a directory" error.
  WriteAll(home / "file", "not a directory");
  {
    ::zanthera::testsupport::ScopedEnv env({{"XDG_CACHE_HOME", home / "file"}});
    auto path = desktop_update_cache_path("0.3.0", "sig");
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error(), "update cache failed: Not a directory");
  }
  struct Case {
    const char* name;
    std::string path;
    std::string want;  // the error text
  } cases[] = {
      {"missing", home / "missing.part",
       "update cache failed: read " + (home / "missing.part") + ": No such file or directory"},
      {"a directory", home.Path(), "update cache failed: read " + home.Path() + ": Is a directory"},
      {"above the cap", home / "huge.part", "update package exceeds 512 MiB"},
  };
  WriteAll(home / "huge.part", "");
  // truncate only works on an existing file, hence the empty write before it. It extends the file
  // to one byte over the cap without writing the content, so the size check is reached without
  // producing 512 MiB of data.
  ASSERT_EQ(::truncate((home / "huge.part").c_str(), static_cast<off_t>(kMaxUpdatePackageBytes + 1)), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_cached(c.path);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Text(), c.want);
  }
  WriteAll(home / "whole.part", "whole package");
  EXPECT_EQ(read_cached(home / "whole.part"), std::string("whole package"));
}

// The output does not pad the hour, trims trailing zeros of the fraction but keeps at least one
// digit, and writes the offset with seconds. The time stays in its own offset and is not converted
// to UTC: 00:00:07-05:30 comes out as 0:00:07.0 -05:30:00. On input, the offset is required, and a
// decimal point needs digits after it.
TEST(UpdateDate, TextForm) {
  struct Case {
    const char* in;
    const char* want;  // null: refused
  } cases[] = {
      {"2025-03-01T09:05:00Z", "2025-03-01 9:05:00.0 +00:00:00"},
      {"2025-03-01T12:00:00.25Z", "2025-03-01 12:00:00.25 +00:00:00"},
      {"2025-03-01T12:00:00.250000000+00:00", "2025-03-01 12:00:00.25 +00:00:00"},
      {"2025-03-01T00:00:07.000-05:30", "2025-03-01 0:00:07.0 -05:30:00"},
      {"2024-02-29T23:59:59+14:00", "2024-02-29 23:59:59.0 +14:00:00"},
      {"2025-02-29T00:00:00Z", nullptr},
      {"2025-03-01T24:00:00Z", nullptr},
      {"2025-03-01T09:05:00", nullptr},
      {"2025-03-01T09:05:00.Z", nullptr},
      {"2025-3-01T09:05:00Z", nullptr},
      {"2025-03-01T09:05:00+0500", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = parse_update_date(c.in);
    ASSERT_EQ(d.has_value(), c.want != nullptr);
    if (d) {
      EXPECT_EQ(format_update_date(*d), c.want);
    }
  }
}

// The running version is 0.2.193 in each row. Versions compare by number, so 0.2.9 is older
// although it would sort later as text; a pre-release comes before its release, and build metadata
// does not count. For an AppImage the key with the -appimage suffix wins over the plain one, and a
// .deb install ignores it.
TEST(UpdateMetadata, DecodesOffersAndRefusesBadDocuments) {
  struct Case {
    const char* name;
    const char* json;
    InstallKind kind;
    const char* want;  // "none", "error", or the offer's url
  } cases[] = {
      {"platform entry", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/p","signature":"s"}}})",
       InstallKind::kDeb, "https://a/p"},
      {"specialised by kind",
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"s"},
           "linux-x86_64-appimage":{"url":"https://a/image","signature":"s"}}})",
       InstallKind::kAppImage, "https://a/image"},
      {"plain key for the other kind",
       R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":"https://a/plain","signature":"s"},
           "linux-x86_64-appimage":{"url":"https://a/image","signature":"s"}}})",
       InstallKind::kDeb, "https://a/plain"},
      {"top level", R"({"version":"0.3.0","url":"https://a/top","signature":"s"})", InstallKind::kDeb, "https://a/top"},
      {"equal is not newer", R"({"version":"0.2.193","url":"https://a/top","signature":"s"})", InstallKind::kDeb,
       "none"},
      {"older", R"({"version":"0.2.9","url":"https://a/top","signature":"s"})", InstallKind::kDeb, "none"},
      {"pre-release of the running one", R"({"version":"0.2.193-rc.1","url":"u","signature":"s"})", InstallKind::kDeb,
       "none"},
      {"build metadata only", R"({"version":"0.2.193+7","url":"u","signature":"s"})", InstallKind::kDeb, "none"},
      {"other platform only", R"({"version":"0.3.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
       InstallKind::kDeb, "error"},
      {"no signature", R"({"version":"0.3.0","url":"u"})", InstallKind::kDeb, "error"},
      {"not strict semver", R"({"version":"v0.3.0","url":"u","signature":"s"})", InstallKind::kDeb, "error"},
      {"bad date", R"({"version":"0.3.0","url":"u","signature":"s","pub_date":"yesterday"})", InstallKind::kDeb,
       "error"},
      {"notes not text", R"({"version":"0.3.0","url":"u","signature":"s","notes":7})", InstallKind::kDeb, "error"},
      {"not json", "<html>", InstallKind::kDeb, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_update_metadata(c.json, "0.2.193", c.kind);
    // want is a plain char pointer, so it is wrapped in a string_view; a bare == would compare
    // addresses and not text.
    if (std::string_view(c.want) == "error") {
      // Whatever is wrong with the document, the caller gets this one text, so a new kind of
      // refusal needs no message of its own.
      EXPECT_EQ(r, std::unexpected(std::string("the download server did not return usable update metadata")));
    } else if (std::string_view(c.want) == "none") {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_TRUE(std::holds_alternative<NoUpdate>(*r));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error();
      // std::get throws when the variant holds the other type, so this has to stop the test before
      // the url is read.
      ASSERT_TRUE(std::holds_alternative<UpdateOffer>(*r));
      EXPECT_EQ(std::get<UpdateOffer>(*r).url, c.want);
    }
  }
}

// The file name is the host with its dots turned into dashes: dl.zanthera.com gives
// latest-dl-zanthera-com.json. An address added to the list has to go into the embedded
// configuration at the same position, or the last comparison fails.
TEST(UpdateEndpoints, FourHTTPSAddressesNamedAfterTheirHosts) {
  const auto endpoints = default_update_endpoints();
  ASSERT_EQ(endpoints.size(), 4u);
  EXPECT_EQ(endpoints[0], "https://dl.zanthera.com/desktop/latest-dl-zanthera-com.json");
  EXPECT_EQ(endpoints[3], "https://us.dl.zanthera.net/desktop/latest-us-dl-zanthera-net.json");
  // The configuration lists the same four, in the same order.
  const Json config = Json::parse(embedded_updater_configuration());
  EXPECT_EQ(config["plugins"]["updater"]["endpoints"].get<std::vector<std::string>>(), endpoints);
}

TEST(UpdateEndpoints, DevelopmentBuildsTakeThemFromTheEnvironment) {
  ::zanthera::testsupport::TempDir dir;
  // The content only has to come back word for word, so the key in it need not be a real one.
  WriteAll(dir / "config.json", R"({"plugins":{"updater":{"pubkey":"x"}}})");
  ::zanthera::testsupport::ScopedEnv env(
      {{"ZANTHERA_DESKTOP_DEV_UPDATE_ENDPOINTS", "https://127.0.0.1:1/a.json,,https://b/c.json"},
       {"ZANTHERA_DESKTOP_DEV_UPDATE_CA_FILE", dir / "ca.pem"},
       {"ZANTHERA_DESKTOP_DEV_UPDATER_CONFIG", dir / "config.json"}});
  // Whether the variables count is decided at compile time, and the test holds for both kinds of
  // build. With overrides, the list is split at commas and the empty entry between two of them is
  // dropped. Without them, the same variables must change nothing.
  if (update_dev_overrides_compiled()) {
    EXPECT_EQ(update_endpoints(), (std::vector<std::string>{"https://127.0.0.1:1/a.json", "https://b/c.json"}));
    EXPECT_EQ(update_ca_file(), dir / "ca.pem");
    EXPECT_EQ(updater_configuration(), R"({"plugins":{"updater":{"pubkey":"x"}}})");
  } else {
    EXPECT_EQ(update_endpoints(), default_update_endpoints());
    EXPECT_EQ(update_ca_file(), "");
    EXPECT_EQ(updater_configuration(), embedded_updater_configuration());
  }
  ::zanthera::testsupport::ScopedEnv unset({{"ZANTHERA_DESKTOP_DEV_UPDATE_ENDPOINTS", std::nullopt},
                                            {"ZANTHERA_DESKTOP_DEV_UPDATE_CA_FILE", std::nullopt},
                                            {"ZANTHERA_DESKTOP_DEV_UPDATER_CONFIG", std::nullopt}});
  // With the variables unset, both kinds of build must give the built-in values, so nothing read
  // above may be remembered between calls.
  EXPECT_EQ(update_endpoints(), default_update_endpoints());
  EXPECT_EQ(updater_configuration(), embedded_updater_configuration());
}

// Two different errors: a URL that parses but has another scheme is refused, and text that is no
// URL is invalid. The loopback address does not earn plain http an exception.
TEST(UpdateCheck, EndpointsOtherThanHTTPSAreRefusedBeforeAnyRequest) {
  struct Case {
    const char* endpoint;
    const char* want;
  } cases[] = {
      {"http://127.0.0.1:9/desktop/latest.json", "the desktop updater endpoint was refused"},
      {"ftp://127.0.0.1/latest.json", "the desktop updater endpoint was refused"},
      {"not a url at all", "the desktop updater endpoint is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    EXPECT_EQ(check_update_at(c.endpoint, "0.2.193"), std::unexpected(std::string(c.want)));
  }
}

// Gives each test a signer with its own key, a package on disk to sign and the same bytes in
// memory to verify. The updater configuration is replaced by the signer's, so verify_signature
// checks against the test key.
class Signatures : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!signer_.Start(dir_.Path(), why)) ZA_SKIP_MISSING() << why;
    WriteAll(dir_ / "package", package_);
    // Set only after the signer has started, because the lambda asks it for its configuration. The
    // lambda holds this, so the override may not outlive the fixture.
    key_.emplace(UpdaterConfiguration, [this] { return signer_.Config(); });
  }

  ::zanthera::testsupport::TempDir dir_;
  updatertest::Signer signer_;
  // Optional so that it can be built in SetUp and dropped in mid-test. Declared after signer_, it
  // is destroyed before it, and the override never refers to a signer that is gone.
  std::optional<core::ScopedOverride<std::string()>> key_;
  const std::string package_ = "the package bytes\n" + std::string(4096, 'p');
};

TEST_F(Signatures, VerifyTable) {
  // Makes a second key. Its configuration is never installed, so what it signs is well formed but
  // comes from a key the updater does not expect.
  updatertest::Signer other;
  std::string why;
  ASSERT_TRUE(other.Start(dir_ / "other", why)) << why;
  // The flag picks the minisign format: false signs a BLAKE2b hash of the file, true signs the
  // file itself. The unpadded row further down cuts this text at its first '=', so the encoded
  // signature has to end in padding for that row to differ from the valid one.
  const std::string prehashed = signer_.Sign(dir_ / "package", false, "timestamp:1 file:package");
  const std::string legacy = signer_.Sign(dir_ / "package", true, "timestamp:1 file:package");
  const std::string foreign = other.Sign(dir_ / "package", false, "timestamp:1 file:package");
  ASSERT_FALSE(prehashed.empty());
  ASSERT_FALSE(legacy.empty());

  // There are two layers of base64: the updater's signature is the whole minisign file encoded
  // once, and the signature lines inside are base64 themselves. The result is dereferenced
  // unchecked, so pass only text known to decode.
  auto text = [](const std::string& b64) { return *core::Base64DecodeStrict(b64); };
  auto wrap = [](const std::string& t) { return core::Base64Encode(t); };
  // Returns where line n starts and ends, counting from 0 and leaving out the newline. The offsets
  // refer to the decoded text, so they fit any unchanged copy of it.
  auto line = [&](const std::string& b64, size_t n) {
    std::string t = text(b64);
    size_t at = 0;
    for (size_t i = 0; i < n; ++i) at = t.find('\n', at) + 1;
    return std::pair{at, t.find('\n', at)};
  };
  // The trusted comment changed after signing.
  std::string changed_comment = text(prehashed);
  // Both strings have 12 characters, so only the content changes and not the layout. The signature
  // over the package still matches; the row fails because minisign's second signature covers the
  // trusted comment.
  changed_comment.replace(changed_comment.find("file:package"), 12, "file:other!!");
  // The key id of the signature line replaced by another.
  std::string other_id = text(prehashed);
  {
    auto [at, end] = line(prehashed, 1);
    std::string raw = *core::Base64DecodeStrict(other_id.substr(at, end - at));
    // The decoded line is two bytes of algorithm, eight of key id, then the signature. Byte 3 is
    // in the key id, so the signature bytes stay as they were and only the id no longer matches.
    raw[3] ^= 1;
    other_id.replace(at, end - at, core::Base64Encode(raw));
  }
  std::string flipped = package_;
  // The first line of the package takes 18 bytes, so byte 100 is in the run of 'p' and becomes
  // 'q'. The length stays the same.
  flipped[100] ^= 0x01;

  // Malformed means the text could not be read as a signature; bad means it was read and then
  // failed against the key or the package.
  const std::string ok, bad = "the downloaded update signature did not verify",
                        malformed = "the update signature is malformed";
  struct Case {
    const char* name;
    std::string signature;
    std::string package;
    std::string want;  // empty: verifies
  } cases[] = {
      {"prehashed", prehashed, package_, ok},
      {"legacy", legacy, package_, ok},
      {"another key", foreign, package_, bad},
      {"another key id", wrap(other_id), package_, bad},
      {"changed trusted comment", wrap(changed_comment), package_, bad},
      {"one flipped byte, prehashed", prehashed, flipped, bad},
      {"one flipped byte, legacy", legacy, flipped, bad},
      {"not base64", "not base64 at all!", package_, malformed},
      {"unpadded base64", prehashed.substr(0, prehashed.find('=')), package_, malformed},
      {"base64 of something else", wrap("hello\n"), package_, malformed},
      {"the bare signature file", text(prehashed), package_, malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verify_signature(c.package, c.signature);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      EXPECT_EQ(r, std::unexpected(c.want));
    }
  }
}

TEST_F(Signatures, TheEmbeddedKeyIsReadEveryTime) {
  // This signature fits the package and the fixture's key, so each error in the table can come
  // only from the configuration.
  const std::string sig = signer_.Sign(dir_ / "package", false, "t");
  struct Case {
    const char* name;
    std::string config;
    const char* want;
  } cases[] = {
      {"not json", "{", "the embedded updater configuration is invalid"},
      {"no key", R"({"plugins":{"updater":{}}})", "the embedded updater public key is missing"},
      {"key not text", R"({"plugins":{"updater":{"pubkey":1}}})", "the embedded updater public key is missing"},
      {"key not base64", R"({"plugins":{"updater":{"pubkey":"%%%"}}})", "the embedded updater public key is invalid"},
      {"key of another form", R"({"plugins":{"updater":{"pubkey":"aGVsbG8K"}}})",
       "the embedded updater public key is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Lies on top of the fixture's override for one round of the loop and captures c by reference,
    // so it must end with that round.
    core::ScopedOverride config(UpdaterConfiguration, [&] { return c.config; });
    EXPECT_EQ(verify_signature(package_, sig), std::unexpected(std::string(c.want)));
  }
  // The program's own key did not sign the test package.
  key_.reset();
  // Resetting key_ took the fixture's override away, so the configuration is the program's own
  // again. The error is about the signature and not the key, which also shows that the built-in
  // key can be read.
  EXPECT_EQ(verify_signature(package_, sig),
            std::unexpected(std::string("the downloaded update signature did not verify")));
}

}  // namespace
}  // namespace zanthera::desktop
