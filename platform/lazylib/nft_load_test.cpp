// The loader against the installed libnftables: the process maps it only at
// the first nft call, a command's failure and its error text pass through,
// and a library that is missing or is not libnftables is refused.

#include "platform/lazylib/nft_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nftables/libnftables.h>

#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

bool NftMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libnftables.so") != std::string::npos) return true;
  }
  return false;
}

// First in this file, so no earlier test of the process has loaded it.
TEST(NftLoad, MapsLibnftablesAtTheFirstCall) {
  if (NftMapped()) ZA_SKIP_MACHINE() << "libnftables was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (NftMapped()) ::_exit(1);
    nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
    if (ctx == nullptr) ::_exit(2);
    nft_ctx_free(ctx);
    ::_exit(NftMapped() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: nft_ctx_new failed, 3: not mapped after it";
}

TEST(NftLoad, RefusesWhatIsNotLibnftables) {
  EXPECT_EQ(ProbeNft(kNftLibrary), "");
  EXPECT_EQ(NftLoadError(), "");
  const std::string missing = ProbeNft("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeNft("libz.so.1"), "libnftables has no nft_ctx_new");
}

// A command that does not parse fails before anything reaches the kernel,
// and the error buffer names the fault.
TEST(NftLoad, ForwardsACommandAndItsError) {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(nft_ctx_buffer_output(ctx), 0);
  EXPECT_EQ(nft_ctx_buffer_error(ctx), 0);
  EXPECT_NE(nft_run_cmd_from_buffer(ctx, "frobnicate the tables"), 0);
  const std::string error = nft_ctx_get_error_buffer(ctx);
  EXPECT_NE(error.find("syntax error"), std::string::npos) << error;
  nft_ctx_free(ctx);
}

}  // namespace
}  // namespace zanthera::lazylib
