/*
 * Checks the update client without a network: manifests are signed on the spot by a ReleaseSigner,
 * servers are lambdas, and the artifact client, the effective user id and the user database are
 * replaced through seams. Most tests walk a table of cases under SCOPED_TRACE, so a failure names
 * its row, and they compare the exact message, code and hint of the domain::Error. The order of
 * the checks is pinned too, because each broken input must fail with the message of the step it
 * was built to reach. Overrides and environment changes are scoped objects, so one row's settings
 * do not leak into the next.
 */
#include "device/update/clientupdate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/hex.h"
#include "device/statefile/file_identity.h"
#include "device/statefile/statefile.h"
#include "device/update/release_signer_test.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientupdate {
namespace {

using testutil::ReleaseSigner;

// Two hex digits make one byte, so an empty text gives an empty string. The check is EXPECT and
// not ASSERT because ASSERT returns without a value, which a function returning a string cannot
// do.
std::string Unhex(std::string_view hex) {
  std::string out(hex.size() / 2, '\0');
  EXPECT_TRUE(core::HexDecode(hex, std::span(reinterpret_cast<uint8_t*>(out.data()), out.size())));
  return out;
}

// On a bad key the failure is recorded with the text that caused it, and a default key is returned
// so that the calling test runs on without reading an absent value.
ReleaseKey KeyOf(const std::string& b64) {
  auto key = PublicKey(b64);
  EXPECT_TRUE(key.has_value()) << b64;
  return key.value_or(ReleaseKey{});
}

// The record's message without its hint, or the failure's text.
std::string Msg(const core::Err& err) {
  // Find gives null for an error that carries no domain record; falling back to the plain text
  // keeps the comparison readable when the wrong kind of error comes back.
  const domain::Error* rec = domain::Find(err);
  return rec ? rec->Msg : err.Message();
}
// An error without a record gives an empty hint, which then fails the comparison with the expected
// sentence.
std::string Hint(const core::Err& err) {
  const domain::Error* rec = domain::Find(err);
  return rec ? rec->Hint : "";
}

// Has the length and alphabet of a lower-case SHA-256, so it passes the digest form check. It must
// stay above kInner, which reads it while the globals of this file are initialised in order.
const std::string kDigest(64, 'a');
// The text is 120 bytes, a multiple of 3, so its base64 is 160 characters without any "=". The
// unpadded row of RefusesEachBrokenLayer depends on that length.
const std::string kInner = R"({"version":"1.2.3","sha256":{"zanthera-linux-amd64":")" + kDigest + R"("}})";

TEST(PublicKey, TakesExactly32BytesOfStandardBase64) {
  const std::string good = core::Base64Encode(std::string(32, '\x07'));
  ASSERT_TRUE(PublicKey(good).has_value());
  // Length alone cannot tell these apart: 31, 32 and 33 bytes all encode to 44 characters and
  // differ in padding ("==", "=" and none). The 43-character text is the good key without its "=",
  // and the 44 asterisks have the right length but lie outside the alphabet.
  for (std::string bad : {std::string(""), core::Base64Encode(std::string(31, 'x')),
                          core::Base64Encode(std::string(33, 'x')), good.substr(0, 43), std::string(44, '*')}) {
    SCOPED_TRACE(bad);
    auto r = PublicKey(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Msg(r.error()), "this build has no usable release signing key, so it cannot verify an update");
    EXPECT_EQ(domain::CodeOf(r.error()), 5);
    EXPECT_EQ(Hint(r.error()), "released builds carry one; for a local build pass --pubkey explicitly");
  }
}

// RFC 8032 section 7.1, tests 1 and 2: a valid signature over bytes that
// are no manifest passes the signature step and fails the inner decode.
TEST(VerifyRelease, RFC8032VectorsVerifyAndThenFailTheInnerDecode) {
  struct Case {
    const char* pub;
    const char* message;
    const char* signature;
  };
  // Keys, messages and signatures are hex here; they go through Unhex and then base64, since that
  // is the form PublicKey and the signed record take.
  const Case cases[] = {
      {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2"
       "4"
       "655141438e7a100b"},
      {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302ae"
       "e"
       "b00d291612bb0c00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pub);
    const ReleaseKey key = KeyOf(core::Base64Encode(Unhex(c.pub)));
    // SignedRecord takes both fields ready-made, so the published signature goes in as it is and
    // no private key is needed.
    const std::string record =
        ReleaseSigner::SignedRecord(core::Base64Encode(Unhex(c.message)), core::Base64Encode(Unhex(c.signature)));
    auto r = VerifyRelease(key, record);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Msg(r.error()).starts_with("signed release manifest is malformed: ")) << Msg(r.error());

    // One flipped bit of the signature and it no longer verifies.
    std::string flipped = Unhex(c.signature);
    // The change is made to the decoded bytes and encoded again, so the base64 stays valid and the
    // refusal has to come from the signature step.
    flipped[10] ^= 1;
    auto bad = VerifyRelease(
        key, ReleaseSigner::SignedRecord(core::Base64Encode(Unhex(c.message)), core::Base64Encode(flipped)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(Msg(bad.error()), "release manifest signature does not verify");
  }
}

TEST(VerifyRelease, RefusesEachBrokenLayer) {
  ReleaseSigner signer;
  const ReleaseKey key = KeyOf(signer.PublicBase64());
  const std::string inner_b64 = core::Base64Encode(kInner);
  const std::string sig_b64 = core::Base64Encode(signer.Sign(kInner));
  // Signs whatever text it is given. A broken inner manifest needs a valid signature, or it would
  // be refused one step earlier and the inner checks would not be reached.
  auto signed_inner = [&](const std::string& inner) { return signer.SignedManifest(inner); };
  struct Case {
    const char* name;
    std::string raw;
    std::string message;  // empty: verifies
  };
  // Each row breaks one layer and leaves those before it intact. "-_" replaces two characters, so
  // the length still fits and just the alphabet is wrong. The unpadded row takes its expectation
  // from the data: with no "=" in the text, find returns npos, substr keeps everything and the row
  // expects success; with padding present it would expect the base64 refusal.
  const Case cases[] = {
      {"valid", signer.SignedManifest(kInner), ""},
      {"not JSON", "<html>", "release manifest is malformed: "},
      {"manifest of the wrong type", R"({"manifest":5,"signature":"x"})", "release manifest is malformed: "},
      {"manifest unpadded", ReleaseSigner::SignedRecord(inner_b64.substr(0, inner_b64.find('=')), sig_b64),
       inner_b64.find('=') == std::string::npos ? "" : "release manifest is not valid base64"},
      {"manifest URL-safe", ReleaseSigner::SignedRecord("-_" + inner_b64.substr(2), sig_b64),
       "release manifest is not valid base64"},
      {"manifest with a line break",
       ReleaseSigner::SignedRecord(inner_b64.substr(0, 4) + "\n" + inner_b64.substr(4), sig_b64),
       "release manifest is not valid base64"},
      {"signature not base64", ReleaseSigner::SignedRecord(inner_b64, "!!!!"), "release signature is not valid base64"},
      {"signature short", ReleaseSigner::SignedRecord(inner_b64, core::Base64Encode("short")),
       "release manifest signature does not verify"},
      {"signed by another key", ReleaseSigner().SignedManifest(kInner), "release manifest signature does not verify"},
      {"inner not an object", signed_inner("[1]"), "signed release manifest is malformed: "},
      {"sha256 of the wrong type", signed_inner(R"({"version":"1","sha256":{"a":1}})"),
       "signed release manifest is malformed: "},
      {"empty version", signed_inner(R"({"version":"","sha256":{"a":"b"}})"), "signed release manifest is incomplete"},
      {"empty sha256", signed_inner(R"({"version":"1.2.3","sha256":{}})"), "signed release manifest is incomplete"},
      {"no sha256", signed_inner(R"({"version":"1.2.3"})"), "signed release manifest is incomplete"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyRelease(key, c.raw);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << Msg(r.error());
      continue;
    }
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, because the malformed messages go on with details that are not
    // pinned here.
    EXPECT_TRUE(Msg(r.error()).starts_with(c.message)) << Msg(r.error());
    EXPECT_EQ(domain::CodeOf(r.error()), 5);
  }
  // The digest "y" is accepted: VerifyRelease asks for a digest to be present and leaves its form
  // to DownloadVerifiedArtifact, which refuses malformed ones in its own test below.
  auto ok = VerifyRelease(key, signer.SignedManifest(R"({"version":"1.2.3","sha256":{"x":"y"},"notes":"fixes"})"));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->version, "1.2.3");
  EXPECT_EQ(ok->notes, "fixes");
  EXPECT_EQ(ok->sha256.at("x"), "y");
}

TEST(FetchManifest, TriesServersInOrderWithThePrecedenceOfBadData) {
  ReleaseSigner signer;
  const ReleaseKey key = KeyOf(signer.PublicBase64());
  const std::string good = signer.SignedManifest(kInner);
  // A fresh ReleaseSigner has another key, so this record is well formed in every layer but its
  // signature does not match `key`.
  const std::string forged = ReleaseSigner().SignedManifest(kInner);
  enum Kind { kGood, kForged, kDown, k404 };
  // Builds a client whose server number i behaves as kinds[i]. The returned lambda copies the
  // kinds and both bodies, but `asked` is a pointer, so the vector behind it must outlive the
  // client.
  auto server = [&](std::vector<Kind> kinds, std::vector<std::string>* asked) {
    return [=](const core::Context&, const http::HttpRequest& req) -> core::Result<http::HttpResponse> {
      asked->push_back(req.url);
      const size_t i = req.url[8] - '0';  // "https://N.example/manifest.json"
      switch (kinds.at(i)) {
        case kGood:
          return http::HttpResponse{.status = 200, .body = good};
        case kForged:
          return http::HttpResponse{.status = 200, .body = forged};
        case k404:
          return http::HttpResponse{.status = 404, .body = "gone"};
        case kDown:
          break;
      }
      // A server that is down gives a failed Result, while a 404 gives a successful Result with a
      // bad status. FetchManifest has to treat both as unreachable.
      return core::Fail(core::Err("get " + req.url + ": dial tcp: connection refused"));
    };
  };
  // The first base ends in "/" on purpose: the results must name it without the slash, and the
  // request must not contain a double one.
  const std::vector<std::string> bases = {"https://0.example/", "https://1.example", "https://2.example"};
  struct Case {
    const char* name;
    std::vector<Kind> kinds;
    std::string base;     // empty: fails
    std::string message;  // the failure, or the warning
  };
  // When nothing verifies and no server sent bad data, the last server's failure is reported: with
  // down, 404, down the message is about server 2, not the 404. Bad data wins over later failures
  // even when it came first. A warning is expected just for bad data that a good server made up
  // for, not for a server that was down.
  const Case cases[] = {
      {"first good", {kGood, kDown, kDown}, "https://0.example", ""},
      {"bad signature then good",
       {kForged, kGood, kDown},
       "https://1.example",
       "warning: a download server supplied invalid release metadata; using a verified backup\n"},
      {"unreachable then good", {kDown, kGood, kDown}, "https://1.example", ""},
      {"all unreachable",
       {kDown, k404, kDown},
       "",
       "could not reach the download server: get https://2.example/manifest.json: dial tcp: connection refused"},
      {"a 404 last",
       {kDown, kDown, k404},
       "",
       "could not reach the download server: GET https://2.example/manifest.json: 404 Not Found"},
      {"bad signature outranks unreachable rest",
       {kForged, kDown, k404},
       "",
       "release manifest signature does not verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    std::string warned;
    auto r = FetchManifest(core::Background(), server(c.kinds, &asked), key, bases, core::StringOutput(&warned));
    if (!c.base.empty()) {
      ASSERT_TRUE(r.has_value()) << Msg(r.error());
      EXPECT_EQ(r->base, c.base);
      EXPECT_EQ(r->manifest.version, "1.2.3");
      EXPECT_EQ(warned, c.message);
      // The supplier is the last server asked, so the search stops at the first manifest that
      // verifies.
      EXPECT_EQ(asked.back(), c.base + "/manifest.json");
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(Msg(r.error()), c.message);
    EXPECT_EQ(domain::CodeOf(r.error()), 5);
    // A failure may be reported only after every base had its turn, also when the first one
    // already sent bad data.
    EXPECT_EQ(asked.size(), 3u);
  }
  // No writer: the warning is dropped, the manifest still returned.
  std::vector<std::string> asked;
  EXPECT_TRUE(FetchManifest(core::Background(), server({kForged, kGood, kGood}, &asked), key, bases, nullptr));
}

TEST(ArtifactURLs, PreferredBaseFirstThenVersionedThenFlat) {
  EXPECT_EQ(detail::artifactURLs("https://b/", {"https://a", "https://b", "", "https://c/"}, "1.2.3+4 x", "zan/thera"),
            (std::vector<std::string>{
                "https://b/cli/1.2.3%2B4%20x/zan%2Fthera",
                "https://a/cli/1.2.3%2B4%20x/zan%2Fthera",
                "https://c/cli/1.2.3%2B4%20x/zan%2Fthera",
                "https://b/zan%2Fthera",
                "https://a/zan%2Fthera",
                "https://c/zan%2Fthera",
            }));
  // Without a preferred base the list is used alone, in its own order.
  EXPECT_EQ(detail::artifactURLs("", {"http://127.0.0.1:8/"}, "1", "z"),
            (std::vector<std::string>{"http://127.0.0.1:8/cli/1/z", "http://127.0.0.1:8/z"}));
  // The slash and the space each become "_", and the "é" becomes two because it is two bytes in
  // UTF-8, which makes the three underscores before the dash.
  EXPECT_EQ(detail::partFileName("zanthera-linux/amd64 é", "ab"), "zanthera-linux_amd64___-ab.part");
}

TEST(ContentRange, ParsesOnlyWellFormedRanges) {
  using detail::ContentRange;
  struct Case {
    const char* value;
    std::optional<ContentRange> want;
  };
  // Offsets are inclusive, so a range ending at 1999 needs a complete length of at least 2000. The
  // 20-digit number is beyond int64_t and must be refused, not wrapped or cut to the maximum.
  const Case cases[] = {
      {"bytes 1000-1999/2000", ContentRange{1000, 1999, 2000}},
      {"bytes 0-0/1", ContentRange{0, 0, 1}},
      {"bytes 5-9/*", ContentRange{5, 9, std::nullopt}},
      {"bytes 1000-1999/1999", std::nullopt},  // complete length not above last
      {"bytes 10-9/20", std::nullopt},
      {"bytes -1-9/20", std::nullopt},
      {"bytes 1-2", std::nullopt},
      {"bits 1-2/3", std::nullopt},
      {"bytes 1 -2/3", std::nullopt},
      {"bytes 1-99999999999999999999/*", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(detail::parseContentRange(c.value), c.want);
  }
  // A complete length of zero is valid here, unlike in a satisfied range, which holds at least one
  // byte.
  EXPECT_EQ(detail::parseUnsatisfiedContentRange("bytes */2000"), 2000);
  EXPECT_EQ(detail::parseUnsatisfiedContentRange("bytes */0"), 0);
  for (const char* bad : {"bytes */", "bytes */-1", "bytes 0-1/2", "bytes */2x"}) {
    EXPECT_EQ(detail::parseUnsatisfiedContentRange(bad), std::nullopt) << bad;
  }
}

TEST(VerifyArtifact, ComparesTheLowerCaseDigest) {
  const std::string bytes = "abc";
  // The well-known SHA-256 of "abc".
  const std::string sha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::string upper = sha;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Manifest m{.version = "1.2.3", .sha256 = {{"z", sha}, {"upper", upper}}};
  EXPECT_TRUE(VerifyArtifact(m, "z", bytes));
  auto flipped = VerifyArtifact(m, "z", "abd");
  ASSERT_FALSE(flipped.has_value());
  EXPECT_EQ(Msg(flipped.error()), "downloaded z does not match the signed manifest");
  EXPECT_EQ(Hint(flipped.error()), "the download server may be compromised; do not retry, report it");
  // The same digest in upper case does not match even though the bytes are right: the comparison
  // is exact and does not fold case.
  EXPECT_FALSE(VerifyArtifact(m, "upper", bytes));
  auto missing = VerifyArtifact(m, "zanthera-linux-amd64", bytes);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Msg(missing.error()), "release 1.2.3 publishes no build for zanthera-linux-amd64");
  // Code 6 lets a caller tell a release without this build from a failed verification, which is
  // code 5.
  EXPECT_EQ(domain::CodeOf(missing.error()), 6);
}

// What is refused before any request: a release without this build, a bad
// digest, and a cache directory that is not this user's own and private.
TEST(DownloadVerifiedArtifact, RefusesBeforeAnyRequest) {
  testsupport::TempDir tmp;
  std::filesystem::create_directories(tmp / "decoy");
  // The link stands in for a parent directory: the case below asks for "linked/updates", so the
  // last component itself is not a link.
  ASSERT_EQ(::symlink((tmp / "decoy").c_str(), (tmp / "linked").c_str()), 0);
  std::filesystem::create_directories(tmp / "shared");
  // Set with chmod because the mode given at creation is reduced by the umask.
  ASSERT_EQ(::chmod((tmp / "shared").c_str(), 0777), 0);
  int requests = 0;
  // Replaces the client factory for the rest of the test. The stream counts its calls and fails,
  // so a request that slips through shows up in `requests` instead of reaching a network.
  core::ScopedOverride client(NewArtifactClient, [&]() -> http::StreamGet {
    return [&](const core::Context&, const http::StreamRequest&,
               const http::HeadHandler&) -> core::Result<http::StreamResult> {
      ++requests;
      return core::Fail(core::Err("no network in this test"));
    };
  });
  struct Case {
    const char* name;
    std::string cache;
    std::string digest;
    std::string artifact;
    std::string message;
    int code;
  };
  // Dropping one character of kDigest leaves 63; adding "g" brings it back to 64, so that row
  // fails on the alphabet and not on the length.
  const Case cases[] = {
      {"no build", tmp / "cache", kDigest, "zanthera-linux-arm64",
       "release 1.2.3 publishes no build for zanthera-linux-arm64", 6},
      {"63 digits", tmp / "cache", kDigest.substr(1), "zanthera-linux-amd64",
       "signed release manifest has an invalid artifact digest", 5},
      {"not hex", tmp / "cache", kDigest.substr(1) + "g", "zanthera-linux-amd64",
       "signed release manifest has an invalid artifact digest", 5},
      {"cache behind a link", tmp / "linked/updates", kDigest, "zanthera-linux-amd64",
       "could not create the update cache: ", 5},
      {"cache writable by others", tmp / "shared", kDigest, "zanthera-linux-amd64",
       "could not use the update cache: ", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScopedEnv env({{"ZANTHERA_UPDATE_CACHE_DIR", c.cache}});
    Manifest m{.version = "1.2.3", .sha256 = {{"zanthera-linux-amd64", c.digest}}};
    auto r = DownloadVerifiedArtifact(core::Background(), m, c.artifact, "https://a", nullptr, {"https://a"});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Msg(r.error()).starts_with(c.message)) << Msg(r.error());
    EXPECT_EQ(domain::CodeOf(r.error()), c.code);
  }
  // The cache was to be created below the link, so an empty target shows that no directory was
  // made through it.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "decoy"));

  // A part file planted as a link (or a hard link) is never opened, so
  // root's truncate and write cannot reach what it names.
  std::filesystem::create_directories(tmp / "cache");
  // The directory has to pass its own privacy check; otherwise the call would stop there and the
  // part file would not be tried.
  ASSERT_EQ(::chmod((tmp / "cache").c_str(), 0700), 0);
  testsupport::WriteAll(tmp / "victim", "keep me");
  // Must equal what partFileName gives for this artifact and digest, or the link would sit beside
  // the file the download opens and prove nothing.
  const std::string part = tmp / ("cache/zanthera-linux-amd64-" + kDigest + ".part");
  for (bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "hard link" : "symbolic link");
    // Removes the link of the previous round, not the file it names; in the first round there is
    // nothing to remove, which is no error.
    std::filesystem::remove(part);
    ASSERT_EQ(hard ? ::link((tmp / "victim").c_str(), part.c_str()) : ::symlink((tmp / "victim").c_str(), part.c_str()),
              0);
    testsupport::ScopedEnv env({{"ZANTHERA_UPDATE_CACHE_DIR", tmp / "cache"}});
    Manifest m{.version = "1.2.3", .sha256 = {{"zanthera-linux-amd64", kDigest}}};
    // The list of bases is empty, so the preferred base alone supplies the candidate URLs.
    auto r = DownloadVerifiedArtifact(core::Background(), m, "zanthera-linux-amd64", "https://a", nullptr, {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(testsupport::ReadAll(tmp / "victim"), "keep me");
  }
  // Counts over both the table and the link rounds: each refusal came before the first request.
  EXPECT_EQ(requests, 0);
}

// Root for another user keeps its cache in its own home, whatever the
// environment it was started with says; everyone else follows it.
TEST(CacheDirectory, RootForAnotherUserUsesItsOwnHome) {
  testsupport::TempDir tmp;
  const std::string user_home = tmp / "home/u", root_home = tmp / "root";
  // The user database knows uid 0 and nobody else, so root's home can be found only by looking up
  // the effective user, not the one named by SUDO_UID or PKEXEC_UID.
  core::ScopedOverride<std::optional<clientstatefile::UserEntry>(uid_t)> users(
      clientstatefile::LookupUser, [&](uid_t uid) -> std::optional<clientstatefile::UserEntry> {
        if (uid != 0) return std::nullopt;
        return clientstatefile::UserEntry{.name = "root", .home = root_home};
      });
  struct Case {
    const char* name;
    uid_t euid;
    std::optional<std::string> sudo_uid, pkexec_uid;
    // Root counts as working for another user when either variable names a uid other than 0.
    // SUDO_UID "0" names root itself, so that row follows the environment, as does a user who is
    // not root even with SUDO_UID set.
    std::string want;
  } cases[] = {
      {"sudo keeping HOME", 0, "64123", std::nullopt, root_home + "/.cache/zanthera/updates"},
      {"pkexec", 0, std::nullopt, "64123", root_home + "/.cache/zanthera/updates"},
      {"a root session of its own", 0, std::nullopt, std::nullopt, tmp / "override"},
      {"sudo naming root", 0, "0", std::nullopt, tmp / "override"},
      {"the user", 64123, "64123", std::nullopt, tmp / "override"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fakes the effective uid for one row, so the root cases run without being root.
    core::ScopedOverride<uid_t()> euid(clientstatefile::EffectiveUID, [&] { return c.euid; });
    // Each variable points somewhere other than root's home, so a wrong source shows in the
    // result. The rows that follow the environment expect the override, which must win over
    // XDG_CACHE_HOME.
    testsupport::ScopedEnv env({{"HOME", user_home},
                                {"XDG_CACHE_HOME", user_home + "/.cache"},
                                {"ZANTHERA_UPDATE_CACHE_DIR", tmp / "override"},
                                {"SUDO_UID", c.sudo_uid},
                                {"SUDO_GID", c.sudo_uid},
                                {"PKEXEC_UID", c.pkexec_uid}});
    auto dir = detail::cacheDirectory();
    ASSERT_TRUE(dir) << dir.error().Message();
    EXPECT_EQ(*dir, c.want);
  }
}

TEST(ParseZantheraVersionOutput, AcceptsOneVersionLine) {
  struct Case {
    const char* output;
    std::string want;  // empty: fails with `message`
    std::string message;
  };
  // Outer white space is trimmed before the prefix is compared. That is why "zanthera version " is
  // reported as unexpected output and not as an empty version: without its last space it no longer
  // has the prefix. Everything after the prefix is taken as the version, so extra words or a
  // second line make it invalid, and the message quotes it with the line break escaped.
  const Case cases[] = {
      {"zanthera version 1.2.3\n", "1.2.3", ""},
      {"  zanthera version 0.2.176+50697214  ", "0.2.176+50697214", ""},
      {"zanthera version 1.2.3 extra", "", R"(invalid zanthera version "1.2.3 extra")"},
      {"zanthera version 1.2.3\nmore", "", "invalid zanthera version \"1.2.3\\nmore\""},
      {"zanthera 1.2.3", "", R"(unexpected zanthera --version output "zanthera 1.2.3")"},
      {"zanthera version ", "", R"(unexpected zanthera --version output "zanthera version")"},
      {"zanthera version not-a-version!", "", R"(invalid zanthera version "not-a-version!")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    auto r = ParseZantheraVersionOutput(c.output);
    if (!c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << Msg(r.error());
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(Msg(r.error()), c.message);
    }
  }
}

}  // namespace
}  // namespace zanthera::clientupdate
