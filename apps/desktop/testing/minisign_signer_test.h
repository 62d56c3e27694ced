#pragma once

// A minisign key pair made by the real minisign tool for one test, the
// updater configuration that carries its public key, and signatures of files
// in the form update metadata publishes them (base64 of the signature file).
//
//   updatertest::Signer signer;
//   if (!signer.Start(dir.Path(), why)) ZA_SKIP_MISSING() << why;
//   core::ScopedOverride key(UpdaterConfiguration, [&] { return signer.Config(); });
//   std::string sig = signer.Sign(path, /*legacy=*/false, "timestamp:1");

#include <filesystem>
#include <string>

#include "core/base64.h"
#include "core/process.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop::updatertest {

class Signer {
 public:
  bool Start(const std::string& dir, std::string& why) {
    if (core::LookPath("minisign").empty()) {
      why = "minisign is not installed";
      return false;
    }
    dir_ = dir;
    std::filesystem::create_directories(dir_);
    auto made = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = {"minisign", "-G", "-W", "-f", "-p", dir_ + "/key.pub", "-s", dir_ + "/key.sec"}});
    if (!made) {
      why = made.error().Message();
      return false;
    }
    public_key_ = zanthera::testsupport::ReadAll(dir_ + "/key.pub");
    return true;
  }

  // The embedded configuration with this key.
  std::string Config() const {
    return R"({"plugins":{"updater":{"pubkey":")" + core::Base64Encode(public_key_) + R"("}}})";
  }

  // Empty when minisign failed.
  std::string Sign(const std::string& file, bool legacy, const std::string& trusted_comment) const {
    const std::string out = dir_ + "/last.minisig";
    core::Command cmd{
        .argv = {"minisign", "-S", "-s", dir_ + "/key.sec", "-m", file, "-x", out, "-t", trusted_comment}};
    if (legacy) cmd.argv.push_back("-l");
    if (!core::RunCombinedOutput(core::Background(), cmd)) return "";
    return core::Base64Encode(zanthera::testsupport::ReadAll(out));
  }

 private:
  std::string dir_;
  std::string public_key_;
};

}  // namespace zanthera::desktop::updatertest
