/*
 * Checks the key functions against published vectors and command-line tools, and the identity file
 * against real temporary directories. The file tests mostly save or plant an identity.json, load
 * it, and then compare keys, error text, permission bits or log lines. The lane tests work in
 * memory on an Identity and hand-built protobuf messages. Small helpers turn hex into bytes, read
 * modes, capture the log and run tools; the tests that need an outside program skip themselves
 * when it is not installed.
 */
#include "device/tunnel/control/identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/log.h"
#include "core/process.h"
#include "core/random.h"
#include "platform/wireguard/testing/test_util.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::zantheraclient {
namespace {

using testsupport::TempDir;

// Gives the bytes as a string, the type that the signing functions and the file helpers take.
std::string Unhex(std::string_view hex) {
  auto b = platform::wireguard::testutil::Hex(hex);
  return std::string(b.begin(), b.end());
}

template <class C>
std::string Hex(const C& c) {
  return platform::wireguard::testutil::ToHex(c);
}

// Copies at most N bytes: longer input is cut and shorter input leaves zeros at the end. A
// mistyped vector therefore shows up as a wrong key and not as an overrun.
template <size_t N>
std::array<uint8_t, N> Array(std::string_view hex) {
  auto b = platform::wireguard::testutil::Hex(hex);
  std::array<uint8_t, N> out{};
  std::copy_n(b.begin(), std::min(N, b.size()), out.begin());
  return out;
}

mode_t ModeOf(const std::string& path) {
  // Uses lstat, so a symbolic link would report its own mode and not that of its target. The 07777
  // mask keeps the setuid, setgid and sticky bits, so a stray one fails the comparison too.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Captures what the process logs while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds a pointer to this object, so it must be replaced before the members go away.
    // The destructor body does that, as it runs before they are destroyed.
    saved_ = core::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Puts back the sink found at construction, so nested captures must end in reverse order.
  ~LogCapture() { core::SetLogSink(saved_); }
  std::vector<std::string> Lines() {
    // Returns a copy made under the lock, so a caller can compare it while logging goes on.
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  core::LogSink saved_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// A failed run is recorded but does not stop the test. The empty string returned then makes the
// caller's comparison fail as well.
std::string RunTool(std::vector<std::string> argv, std::optional<std::string> in = std::nullopt) {
  auto out = core::RunCombinedOutput(core::Background(), core::Command{.argv = std::move(argv), .stdin_data = in});
  EXPECT_TRUE(out) << out.error().Message();
  return out.value_or("");
}

// RFC 8032, section 7.1, tests 1 and 2.
TEST(Ed25519, PublishedVectors) {
  struct Case {
    const char* seed;
    const char* pub;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe"
       "24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302a"
       "eeb00d291612bb0c00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seed);
    auto key = Ed25519FromSeed(Array<32>(c.seed));
    ASSERT_TRUE(key);
    Identity id;
    // Only the API key is filled in, which is enough to test APIPublic on the derived half.
    id.APIPrivate = *key;
    EXPECT_EQ(Hex(id.APIPublic()), c.pub);
    auto sig = SignEd25519(*key, Unhex(c.message));
    ASSERT_TRUE(sig);
    // Ed25519 signatures are deterministic, so the exact bytes can be compared.
    EXPECT_EQ(Hex(*sig), c.signature);
    EXPECT_TRUE(VerifyEd25519(id.APIPublic(), Unhex(c.message), *sig));
    // One added byte must break the signature. In the first case this turns the empty message into
    // "x".
    EXPECT_FALSE(VerifyEd25519(id.APIPublic(), Unhex(c.message) + "x", *sig));
  }
}

// openssl is an independent verifier of what the device sends the control
// plane: a signature over a random nonce.
TEST(Ed25519, OpenSSLVerifiesASignedNonce) {
  if (core::LookPath("openssl").empty()) ZA_SKIP_MISSING() << "openssl is not installed";
  TempDir dir;
  auto id = newIdentity();
  ASSERT_TRUE(id);
  std::string nonce(32, '\0');
  // A random nonce can hold zero bytes, so this also shows that signing goes by the length and
  // does not stop at a terminator.
  ASSERT_TRUE(core::FillRandom(nonce.data(), nonce.size()));
  auto sig = SignEd25519(id->APIPrivate, nonce);
  ASSERT_TRUE(sig);
  // SubjectPublicKeyInfo of an Ed25519 key (RFC 8410): a fixed prefix and the key.
  auto pub = id->APIPublic();
  // The 12 prefix bytes and the 32 key bytes make a 44-byte file.
  testsupport::WriteAll(dir / "pub.der", Unhex("302a300506032b6570032100") + std::string(pub.begin(), pub.end()));
  testsupport::WriteAll(dir / "sig", std::string(sig->begin(), sig->end()));
  testsupport::WriteAll(dir / "nonce", nonce);
  std::string tampered = nonce;
  // Flips a single bit and keeps the length, so only the content can make the check fail.
  tampered[0] ^= 1;
  testsupport::WriteAll(dir / "tampered", tampered);
  // With -rawin the tool takes the input as the message itself and not as a digest made
  // beforehand, which matches what SignEd25519 signs.
  auto verify = [&](const std::string& in) {
    return core::RunCombinedOutput(
        core::Background(), core::Command{.argv = {"openssl", "pkeyutl", "-verify", "-pubin", "-inkey", dir / "pub.der",
                                                   "-keyform", "DER", "-rawin", "-in", in, "-sigfile", dir / "sig"}});
  };
  auto ok = verify(dir / "nonce");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_NE(ok->find("Signature Verified Successfully"), std::string::npos) << *ok;
  // openssl exits with an error when the signature does not match, and the run is expected to
  // report that as a failure.
  EXPECT_FALSE(verify(dir / "tampered"));
}

// RFC 7748, section 6.1.
TEST(WireGuardKeys, Curve25519Vector) {
  Identity alice;
  // This scalar is not clamped: its first byte, 0x77, has all three low bits set. The expected
  // public key comes out only if the derivation clamps by itself.
  alice.WGPrivate = Array<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(Hex(alice.WGPublic()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  Identity bob;
  bob.WGPrivate = Array<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(Hex(bob.WGPublic()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
}

TEST(WireGuardKeys, FreshKeysAreClamped) {
  // Random bytes would pass both checks by chance once in 32 keys (1/8 for the low bits, 1/4 for
  // the top two), so one round would prove little. Sixteen rounds leave practically no room for
  // luck.
  for (int i = 0; i < 16; ++i) {
    auto k = GenerateWGKey();
    ASSERT_TRUE(k);
    EXPECT_EQ((*k)[0] & 7, 0);
    // 0xc0 selects the top two bits; 0x40 means the upper one is clear and the lower one set.
    EXPECT_EQ((*k)[31] & 0xc0, 0x40);
  }
}

// wg(8) derives the same public keys from what identity.json stores.
TEST(WireGuardKeys, WgAgreesWithTheStoredKeys) {
  // Both tools are needed: jq takes the key text out of the file, and wg derives the public key
  // from it.
  if (core::LookPath("wg").empty() || core::LookPath("jq").empty()) ZA_SKIP_MISSING() << "wg or jq is not installed";
  TempDir dir;
  auto id = LoadOrCreate(dir.Path());
  ASSERT_TRUE(id);
  // Demands the value true and not just success: the identity is new, so lane 1 must be created by
  // this call.
  ASSERT_TRUE(id->EnsurePrivateLane1().value_or(false));
  ASSERT_TRUE(id->Save(dir.Path()));
  std::string file = dir / "identity.json";
  struct Case {
    const char* filter;
    // The lane key sits at index 0 of the JSON array but under id 1 in the map.
    WGKey priv;
  } cases[] = {{".wg_private_key", id->WGPrivate}, {".private_lanes[0].wg_private_key", id->PrivateLanes[1].WGPrivate}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filter);
    std::string priv = RunTool({"jq", "-r", c.filter, file});
    // The private key goes in on standard input, in the text form that the file stores.
    std::string pub = RunTool({"wg", "pubkey"}, priv);
    // wg ends its output with a newline, which KeyToBase64 does not add.
    EXPECT_EQ(pub, platform::wireguard::KeyToBase64(platform::wireguard::PublicKeyOf(c.priv)) + "\n");
  }
}

TEST(IdentityFile, FreshIdentityShape) {
  auto id = newIdentity();
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->Registered());
  auto text = EncodeIdentity(&*id);
  ASSERT_TRUE(text);
  EXPECT_NE(text->back(), '\n');
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  // Compares the order as well as the names. account_id and private_lanes are missing because a
  // fresh identity has neither.
  EXPECT_EQ(keys, (std::vector<std::string>{"worker_id", "overlay_ip", "api_private_key", "wg_private_key"}));
  EXPECT_EQ(j["worker_id"], "");
  EXPECT_EQ(j["overlay_ip"], "");
  // Base64 turns each started group of 3 bytes into 4 characters: 64 bytes make 22 groups and 88
  // characters, and 32 bytes make 11 groups and 44.
  EXPECT_EQ(j["api_private_key"].get<std::string>().size(), 88u);
  EXPECT_EQ(j["wg_private_key"].get<std::string>().size(), 44u);
  // Two-space indentation.
  EXPECT_TRUE(text->starts_with("{\n  \"worker_id\": \"\",\n")) << *text;
  EXPECT_FALSE(EncodeIdentity(nullptr));
  EXPECT_EQ(EncodeIdentity(nullptr).error().Message(), "zantheraclient: encode a nil identity");
}

// Fills in every optional field, so that the encoder leaves nothing out and the decoder has each
// one to restore.
TEST(IdentityFile, RoundTripKeepsEveryField) {
  auto id = newIdentity();
  ASSERT_TRUE(id);
  id->WorkerID = "node_01J";
  id->AccountID = "acct_01J";
  id->OverlayIP = "100.64.0.7";
  ASSERT_TRUE(id->EnsurePrivateLane1());
  id->PrivateLanes[1].NodeRef = "lane-ref";
  id->PrivateLanes[1].OverlayIP = "100.65.0.7";
  auto text = EncodeIdentity(&*id);
  ASSERT_TRUE(text);
  auto j = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"worker_id", "account_id", "overlay_ip", "api_private_key",
                                            "wg_private_key", "private_lanes"}));
  std::vector<std::string> lane_keys;
  for (auto& [k, v] : j["private_lanes"][0].items()) lane_keys.push_back(k);
  // The optional lane fields must stand between the id and the key, which fixes the order of the
  // assignments in EncodeIdentity.
  EXPECT_EQ(lane_keys, (std::vector<std::string>{"lane_id", "node_ref", "overlay_ip", "wg_private_key"}));
  auto back = DecodeIdentity(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->WorkerID, "node_01J");
  EXPECT_EQ(back->AccountID, "acct_01J");
  EXPECT_EQ(back->OverlayIP, "100.64.0.7");
  EXPECT_EQ(back->APIPrivate, id->APIPrivate);
  EXPECT_EQ(back->WGPrivate, id->WGPrivate);
  // Checked before the lookups below, since operator[] on a map would add a default lane if none
  // had been decoded.
  ASSERT_EQ(back->PrivateLanes.size(), 1u);
  EXPECT_EQ(back->PrivateLanes[1].NodeRef, "lane-ref");
  EXPECT_EQ(back->PrivateLanes[1].OverlayIP, "100.65.0.7");
  EXPECT_EQ(back->PrivateLanes[1].WGPrivate, id->PrivateLanes[1].WGPrivate);
  // Encoding the decoded identity must give the same bytes, so formatting and key order are
  // covered along with the values.
  EXPECT_EQ(*EncodeIdentity(&*back), *text);
}

TEST(IdentityFile, DecodeFailures) {
  auto id = newIdentity();
  ASSERT_TRUE(id);
  auto good = nlohmann::ordered_json::parse(*EncodeIdentity(&*id));
  std::string wg = good["wg_private_key"];
  // Each call edits its own copy of a good file, so a case has only the fault it names and the
  // cases do not affect each other.
  auto with = [&](auto edit) {
    auto j = good;
    edit(j);
    return j.dump();
  };
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  } cases[] = {
      {"not json", "{", "zantheraclient: identity is not valid JSON: "},
      {"short auth key", with([](auto& j) { j["api_private_key"] = core::Base64Encode(std::string(32, 'a')); }),
       "zantheraclient: identity file has a malformed auth key"},
      {"missing auth key", with([](auto& j) { j.erase("api_private_key"); }),
       "zantheraclient: identity file has a malformed auth key"},
      {"bad wg key", with([](auto& j) { j["wg_private_key"] = "abc"; }),
       "zantheraclient: identity file has a malformed wg key: "},
      {"lane 2", with([&](auto& j) {
         // The key is a valid one, so the error can only come from the lane id.
         j["private_lanes"] = {{{"lane_id", 2}, {"wg_private_key", wg}}};
       }),
       "zantheraclient: identity file has an invalid private lane id"},
      {"lane 1 twice", with([&](auto& j) {
         // Either entry would be accepted alone; it is the repetition that must be refused.
         j["private_lanes"] = {{{"lane_id", 1}, {"wg_private_key", wg}}, {{"lane_id", 1}, {"wg_private_key", wg}}};
       }),
       "zantheraclient: identity file has an invalid private lane id"},
      {"worker id of the wrong type", with([](auto& j) { j["worker_id"] = 7; }),
       "zantheraclient: identity is not valid JSON: cannot decode worker_id"},
      {"lanes not a list", with([](auto& j) { j["private_lanes"] = "lane 1"; }),
       "zantheraclient: identity is not valid JSON: "},
      {"bad lane key", with([](auto& j) {
         // The id is valid here, so decoding gets past the id check and fails on the key.
         j["private_lanes"] = {{{"lane_id", 1}, {"wg_private_key", "x"}}};
       }),
       "zantheraclient: identity file has a malformed private lane key: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeIdentity(c.text);
    ASSERT_FALSE(r);
    // Compares the start only, because several messages end in text that comes from the JSON or
    // key decoder.
    EXPECT_TRUE(r.error().Message().starts_with(c.message)) << r.error().Message();
  }
  // Unknown keys are ignored; missing text fields read as empty.
  auto extra = with([](auto& j) {
    j["future_field"] = 1;
    // Removes a text field that may be missing, unlike api_private_key, whose absence is an error
    // in the table above.
    j.erase("worker_id");
  });
  auto r = DecodeIdentity(extra);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->WorkerID, "");
}

TEST(IdentityFile, MissingFileGivesAFreshUnwrittenIdentity) {
  TempDir dir;
  auto a = LoadOrCreate(dir.Path());
  auto b = LoadOrCreate(dir.Path());
  ASSERT_TRUE(a && b);
  // Two loads with no Save between them must give different keys; equal ones would mean that the
  // first load had stored something.
  EXPECT_NE(a->APIPrivate, b->APIPrivate);
  EXPECT_NE(a->WGPrivate, b->WGPrivate);
  EXPECT_FALSE(std::filesystem::exists(dir / "identity.json"));
}

TEST(IdentityFile, SaveCreatesPrivateFiles) {
  TempDir dir;
  // Neither level exists yet, so the load takes the branch for a missing directory and Save has to
  // create both.
  std::string state = dir / "home/.zanthera";
  auto id = LoadOrCreate(state);
  ASSERT_TRUE(id);
  id->SetNodeID("node_1");
  ASSERT_TRUE(id->Save(state));
  EXPECT_EQ(ModeOf(state), 0700u);
  // The parent that had to be created along the way gets the same private mode as the state
  // directory itself.
  EXPECT_EQ(ModeOf(dir / "home"), 0700u);
  EXPECT_EQ(ModeOf(state + "/identity.json"), 0600u);
  auto back = LoadOrCreate(state);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->NodeID(), "node_1");
  EXPECT_EQ(back->APIPrivate, id->APIPrivate);
  // No temporary file is left beside it.
  size_t entries = 0;
  // A directory entry always has a name, so this adds one for each entry; identity.json alone
  // gives 1.
  for (const auto& e : std::filesystem::directory_iterator(state)) entries += e.path().filename() != "";
  EXPECT_EQ(entries, 1u);
}

TEST(IdentityFile, SaveFailureKeepsThePreviousFile) {
  TempDir dir;
  auto id = LoadOrCreate(dir.Path());
  // The && stops at a failed load, so Save is not called on an empty result.
  ASSERT_TRUE(id && id->Save(dir.Path()));
  std::string before = testsupport::ReadAll(dir / "identity.json");
  // A state "directory" that is a file cannot be created.
  testsupport::WriteAll(dir / "plain", "x");
  // Save fails while creating the directory, before it encodes or writes anything.
  auto r = id->Save(dir / "plain");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: create state dir: ")) << r.error().Message();
  EXPECT_EQ(testsupport::ReadAll(dir / "identity.json"), before);
}

TEST(IdentityFile, LoadTightensALooseModeOnce) {
  TempDir dir;
  auto id = LoadOrCreate(dir.Path());
  ASSERT_TRUE(id && id->Save(dir.Path()));
  std::string path = dir / "identity.json";
  // Save writes the file with 0600, so the loose mode has to be set afterwards.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Created after the setup, so the lines compared below come from the loads only.
  LogCapture log;
  auto first = LoadOrCreate(dir.Path());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->APIPrivate, id->APIPrivate);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"zantheraclient: identity file " + path + " was -rw-r--r--; tightened to 0600"}));
  ASSERT_TRUE(LoadOrCreate(dir.Path()));
  // The second load finds 0600 and has nothing to tighten, so the count stays at one.
  EXPECT_EQ(log.Lines().size(), 1u);
}

// The file is opened relative to its directory without following links, and
// only a regular file is read: a link planted there is never chmodded or read.
TEST(IdentityFile, LoadRefusesWhatIsNotARegularFile) {
  TempDir dir;
  std::string target = dir / "elsewhere.json";
  auto id = newIdentity();
  ASSERT_TRUE(id);
  // The target holds a valid identity with a loose mode. If the link were followed, the load would
  // succeed and tighten the target, and both checks would notice.
  testsupport::WriteAll(target, *EncodeIdentity(&*id));
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);

  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"symlink", [&](const std::string& p) { std::filesystem::create_symlink(target, p); }},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, because every case plants something under the same name.
    TempDir state;
    c.plant(state / "identity.json");
    auto r = LoadOrCreate(state.Path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: read identity: ")) << r.error().Message();
  }
  // Still 0644: the target was not changed through the planted link.
  EXPECT_EQ(ModeOf(target), 0644u);
}

// A second link makes the file someone else's too: changing its mode would
// change theirs, so such a file is neither tightened nor read.
TEST(IdentityFile, HardLinkedFileIsRefused) {
  TempDir dir;
  auto id = LoadOrCreate(dir.Path());
  ASSERT_TRUE(id && id->Save(dir.Path()));
  std::string path = dir / "identity.json";
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // Added after the save and the chmod, so the link count is the only difference from the
  // loose-mode test, where loading succeeds.
  std::filesystem::create_hard_link(path, dir / "other-name");
  auto r = LoadOrCreate(dir.Path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: read identity: ")) << r.error().Message();
  // Both names share one inode, so a chmod through either would show here.
  EXPECT_EQ(ModeOf(dir / "other-name"), 0644u);
}

TEST(IdentityFile, CorruptFileIsNeverReplaced) {
  TempDir dir;
  std::string path = dir / "identity.json";
  // "AAAA" decodes to 3 bytes where 64 are needed. The auth key is checked before the WireGuard
  // key, so the error names the auth key.
  testsupport::WriteAll(path, R"({"api_private_key": "AAAA", "wg_private_key": ""})");
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  auto r = LoadOrCreate(dir.Path());
  ASSERT_FALSE(r);
  // The prefix appears twice because LoadOrCreate wraps the message that DecodeIdentity already
  // prefixed.
  EXPECT_EQ(r.error().Message(),
            "zantheraclient: identity file is corrupt: zantheraclient: identity file has a malformed auth key");
  // The file must keep its exact bytes, so the keys in a damaged file can still be looked at or
  // recovered by hand.
  EXPECT_EQ(testsupport::ReadAll(path), R"({"api_private_key": "AAAA", "wg_private_key": ""})");
}

TEST(IdentityFile, OversizedFileIsRefused) {
  TempDir dir;
  // 65 << 10 is 66560 bytes, 1024 more than the limit of 65536.
  testsupport::WriteAll(dir / "identity.json", std::string(65 << 10, ' '));
  ASSERT_EQ(::chmod((dir / "identity.json").c_str(), 0600), 0);
  auto r = LoadOrCreate(dir.Path());
  ASSERT_FALSE(r);
  // The text says "read identity" and not "corrupt", which shows that the size stopped the load
  // before any parsing.
  EXPECT_TRUE(r.error().Message().starts_with("zantheraclient: read identity: ")) << r.error().Message();
}

// Builds one lane as the control plane would serve it. The key is set as raw bytes and not as
// base64, since that is the form ApplyPrivateLanes compares.
v1::PrivateOverlayLane Served(uint32_t lane, const WGKey& pub, std::string node_ref, std::string overlay) {
  v1::PrivateOverlayLane s;
  s.set_lane_id(lane);
  s.set_wg_public_key(std::string(pub.begin(), pub.end()));
  s.set_node_ref(std::move(node_ref));
  s.set_overlay_ip(std::move(overlay));
  return s;
}

TEST(PrivateLanes, EnsureCreatesLaneOneOnce) {
  Identity id;
  auto first = id.EnsurePrivateLane1();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // Copied before the second call, so the last check can show that the key was not replaced.
  WGKey key = id.PrivateLanes.at(1).WGPrivate;
  EXPECT_NE(key, WGKey{});
  EXPECT_EQ(id.PrivateLanes.at(1).LaneID, 1u);
  auto second = id.EnsurePrivateLane1();
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(id.PrivateLanes.at(1).WGPrivate, key);
}

TEST(PrivateLanes, ApplyServedLanes) {
  Identity id;
  ASSERT_TRUE(id.EnsurePrivateLane1());
  WGKey pub = platform::wireguard::PublicKeyOf(id.PrivateLanes[1].WGPrivate);
  WGKey other = platform::wireguard::PublicKeyOf(*GenerateWGKey());
  // A copy of the full 32 bytes: a fixed-size array cannot be shorter, so the field is cut later,
  // inside the message.
  WGKey short_key = pub;

  google::protobuf::RepeatedPtrField<v1::PrivateOverlayLane> lanes;
  *lanes.Add() = Served(1, pub, "ref-a", "100.65.0.2");
  auto r = id.ApplyPrivateLanes(lanes);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(id.PrivateLanes[1].NodeRef, "ref-a");
  EXPECT_EQ(id.PrivateLanes[1].OverlayIP, "100.65.0.2");
  // The same again changes nothing, so the daemon need not rewrite the file.
  EXPECT_FALSE(*id.ApplyPrivateLanes(lanes));
  // An empty reply is no error and does not clear the values already held.
  EXPECT_FALSE(*id.ApplyPrivateLanes({}));

  struct Case {
    std::string name;
    v1::PrivateOverlayLane lane;
    std::string message;
  } cases[] = {
      {"other key", Served(1, other, "ref-b", "100.65.0.3"),
       "zantheraclient: control served private lane 1 for another key"},
      {"31-byte key", Served(1, short_key, "ref-b", "100.65.0.3"),
       "zantheraclient: control served private lane 1 for another key"},
      {"lane 2", Served(2, pub, "ref-b", "100.65.0.3"), "zantheraclient: control served an unknown private lane 2"},
  };
  // Drops one byte from the served key, leaving 31. This goes by position, so the "31-byte key"
  // case must stay second in the table.
  cases[1].lane.mutable_wg_public_key()->pop_back();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    google::protobuf::RepeatedPtrField<v1::PrivateOverlayLane> served;
    // A good entry first: a later failure must undo it too.
    *served.Add() = Served(1, pub, "ref-z", "100.65.0.9");
    *served.Add() = c.lane;
    auto f = id.ApplyPrivateLanes(served);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Message(), c.message);
    // "ref-z" from the good entry had reached only the working copy, so the values of the first
    // successful call must still be there.
    EXPECT_EQ(id.PrivateLanes[1].NodeRef, "ref-a");
    EXPECT_EQ(id.PrivateLanes[1].OverlayIP, "100.65.0.2");
  }
  // Without EnsurePrivateLane1 even lane 1 is unknown, and a served entry must not create it.
  Identity none;
  google::protobuf::RepeatedPtrField<v1::PrivateOverlayLane> one;
  *one.Add() = Served(1, pub, "r", "");
  auto u = none.ApplyPrivateLanes(one);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Message(), "zantheraclient: control served an unknown private lane 1");
}

}  // namespace
}  // namespace zanthera::zantheraclient
