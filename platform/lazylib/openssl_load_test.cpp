// The stubs against the installed OpenSSL, in a program linked with the
// stubs instead of libssl and libcrypto: neither is mapped before the first
// call, the first calls of several threads at once all get the real
// results, a first call with arguments on the stack passes them unchanged,
// and the program itself starts without either library.

#include "platform/lazylib/openssl_load.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "core/hex.h"
#include "platform/lazylib/mapped_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

std::string Hex(const unsigned char* p, size_t n) { return core::HexEncode(std::span<const uint8_t>(p, n)); }

bool Mapped() { return LibraryMapped("/libssl.so") || LibraryMapped("/libcrypto.so"); }

// Runs `body` in a child process and returns its exit status (-1 when it
// did not exit).
template <class F>
int InChild(F body) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(body());
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// RFC 4231 test case 2, through a function of seven arguments: six in
// registers and one on the stack when this first call goes through the
// binder. The digest it needs comes from libcrypto itself, not a stub.
TEST(OpenSSLLoad, FirstCallWithStackArgumentsBindsAndPassesThemOn) {
  if (Mapped()) ZA_SKIP_MACHINE() << "OpenSSL was loaded by an earlier test of this process";
  const int status = InChild([] {
    if (Mapped() || OpenSSLBound()) return 1;
    void* crypto = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (crypto == nullptr) return 5;
    auto sha256 = reinterpret_cast<const EVP_MD* (*)()>(::dlsym(crypto, "EVP_sha256"));
    if (sha256 == nullptr) return 5;
    const EVP_MD* digest = sha256();
    const std::string key = "Jefe", data = "what do ya want for nothing?";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (OpenSSLBound()) return 1;
    if (HMAC(digest, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
             data.size(), md, &len) != md)
      return 2;
    if (Hex(md, len) != "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843") return 3;
    return OpenSSLBound() ? 0 : 4;
  });
  EXPECT_EQ(status, 0)
      << "1: mapped or bound before any call, 2: HMAC failed, 3: wrong digest, 4: not bound after, 5: no libcrypto";
}

// Eight threads make their first call at the same moment.
TEST(OpenSSLLoad, ConcurrentFirstCallsLoadOnce) {
  if (Mapped()) ZA_SKIP_MACHINE() << "OpenSSL was loaded by an earlier test of this process";
  const int status = InChild([] {
    std::atomic<int> ready{0}, wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 8) {
        }
        const std::string msg = "abc";
        unsigned char md[SHA256_DIGEST_LENGTH];
        unsigned int len = 0;
        // Different functions first, so threads enter through different stubs.
        if (t % 2 == 0) {
          if (EVP_Digest(msg.data(), msg.size(), md, &len, EVP_sha256(), nullptr) != 1) ++wrong;
        } else {
          SHA256(reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md);
          len = SHA256_DIGEST_LENGTH;
        }
        if (Hex(md, len) != "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad") ++wrong;
      });
    }
    for (auto& th : threads) th.join();
    return wrong.load() == 0 && Mapped() ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

TEST(OpenSSLLoad, ProbeNamesWhatIsMissing) {
  EXPECT_EQ(ProbeOpenSSL(kOpenSSLLibrary), "");
  const std::string missing = ProbeOpenSSL("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeOpenSSL("libz.so.1"), "libz.so.1 has no BIO_ctrl");
}

// The program's start: the dynamic loader lists what it would map. None of
// the libraries loaded at their first call may be among them: one package
// linking the real library (or a function the loaders do not define) would
// bring it and what it needs back into every command's start. Nor may the
// shared C++ runtime and the C++ libraries the program links statically: one
// of them would bring that runtime back; nor the C libraries it links in.
TEST(OpenSSLLoad, ProgramMapsNoLazyLibraryAtStart) {
  const std::string cmd = std::string("LD_TRACE_LOADED_OBJECTS=1 ") + ZANTHERA_BINARY;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ASSERT_EQ(::pclose(p), 0) << out;
  ASSERT_NE(out.find("libc.so"), std::string::npos) << out;
  for (const char* lib :
       {"libssl",     "libcrypto", "libcurl", "libnftables",  "libicuuc", "libldns",    "liblwip",    "libngtcp2",
        "libnghttp3", "libgnutls", "libssh",  "libcmark-gfm", "libstb",   "libgumbo",   "libsqlite3", "libdate-tz",
        "libstdc++",  "libgcc_s",  "libfmt",  "libre2",       "libz",     "libnghttp2", "libsodium",  "libmnl"}) {
    SCOPED_TRACE(lib);
    EXPECT_EQ(out.find(std::string(lib) + ".so"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace zanthera::lazylib
