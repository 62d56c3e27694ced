#pragma once
// Test helpers of the file store: a Home in a temporary directory with the
// store opened on it, digests, request bodies and the sqlite3 program.

#include <sys/stat.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "core/context.h"
#include "core/hex.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/temp_dir.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles::wftest {

// The SHA-256 of no bytes.
inline constexpr const char* kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

inline std::string Sha256Hex(std::string_view data) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return core::HexEncode(d);
}

// The outcome of a call without its value.
template <class T>
core::Result<void> Void(const core::Result<T>& r) {
  if (!r) return core::Fail(r.error());
  return core::Ok();
}

// A body that hands out `data` in pieces of at most `piece` bytes.
inline BodyReader Body(std::string data, size_t piece = SIZE_MAX) {
  auto rest = std::make_shared<std::string>(std::move(data));
  auto at = std::make_shared<size_t>(0);
  return [rest, at, piece](char* buf, size_t n) -> core::Result<size_t> {
    size_t k = std::min({n, piece, rest->size() - *at});
    std::memcpy(buf, rest->data() + *at, k);
    *at += k;
    return k;
  };
}

// Runs a program; its combined output, or the failure's text prefixed "FAILED: ".
inline std::string RunProgram(std::vector<std::string> argv, std::optional<std::string> input = std::nullopt) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(60));
  auto out = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv), .stdin_data = std::move(input)});
  cancel();
  if (!out) {
    std::string text = "FAILED: " + out.error().Message();
    if (auto* f = out.error().Find<core::ProcessFailure>()) text += ": " + f->output;
    return text;
  }
  return *out;
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A Home under a temporary directory with a store opened on it.
class StoreTest : public ::testing::Test {
 public:
  void SetUp() override {
    home_ = dir_ / "home";
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    state_ = home_ + "/.zanthera/files";
    Reopen();
  }

  void Reopen() {
    store_.reset();
    auto s = Store::Open(home_, state_);
    ASSERT_TRUE(s) << s.error().Message();
    store_ = std::move(*s);
  }

  // Home-relative path of the test's files.
  std::string H(const std::string& rel) const { return home_ + "/" + rel; }

  // One value of the store's database, read by the sqlite3 program.
  std::string Sql(const std::string& query) const {
    if (core::LookPath("sqlite3").empty()) {
      ADD_FAILURE() << "sqlite3 is not installed (scripts/bootstrap installs it)";
      return {};
    }
    std::string out = RunProgram({"sqlite3", state_ + "/files.db", query});
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }

  testsupport::TempDir dir_;
  std::string home_;
  std::string state_;
  std::unique_ptr<Store> store_;
};

}  // namespace zanthera::workerfiles::wftest
