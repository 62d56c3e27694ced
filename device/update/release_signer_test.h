#pragma once
// A release signing key for tests, made and used by openssl: the key pair
// from `openssl genpkey -algorithm ed25519`, signatures from
// `openssl pkeyutl -sign -rawin`, so the verifier is checked against an
// independent signer.
//
//   ReleaseSigner signer;                       // fails the test when openssl cannot
//   std::string json = signer.SignedManifest(R"({"version":"1.2.3","sha256":{...}})");
//   auto key = clientupdate::PublicKey(signer.PublicBase64());

#include <string>

#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/context.h"
#include "core/json.h"
#include "core/process.h"
#include "testing/support/temp_dir.h"

namespace zanthera::clientupdate::testutil {

class ReleaseSigner {
 public:
  ReleaseSigner() {
    Openssl({"genpkey", "-algorithm", "ed25519", "-out", dir_ / "key.pem"});
    Openssl({"pkey", "-in", dir_ / "key.pem", "-pubout", "-outform", "DER", "-out", dir_ / "pub.der"});
    std::string der = testsupport::ReadAll(dir_ / "pub.der");
    // The SubjectPublicKeyInfo of an Ed25519 key ends with the 32 raw bytes.
    if (der.size() >= 32) public_ = core::Base64Encode(der.substr(der.size() - 32));
  }

  const std::string& PublicBase64() const { return public_; }

  // The 64-byte signature of `message`.
  std::string Sign(const std::string& message) const {
    testsupport::WriteAll(dir_ / "msg", message);
    Openssl({"pkeyutl", "-sign", "-rawin", "-inkey", dir_ / "key.pem", "-in", dir_ / "msg", "-out", dir_ / "sig"});
    return testsupport::ReadAll(dir_ / "sig");
  }

  // manifest.json for `inner` signed by this key.
  std::string SignedManifest(const std::string& inner) const {
    return SignedRecord(core::Base64Encode(inner), core::Base64Encode(Sign(inner)));
  }

  static std::string SignedRecord(const std::string& manifest_b64, const std::string& signature_b64) {
    return core::EncodeJSON(core::ordered_json{{"manifest", manifest_b64}, {"signature", signature_b64}});
  }

 private:
  void Openssl(std::vector<std::string> args) const {
    args.insert(args.begin(), "openssl");
    auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = args});
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  testsupport::TempDir dir_;
  std::string public_;
};

}  // namespace zanthera::clientupdate::testutil
