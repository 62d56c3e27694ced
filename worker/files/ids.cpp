/*
 * Makes the 24-byte hex ids, checks their form, and derives version tokens from a stat result and
 * hashes from token text, sharing no state between calls.
 */
#include "worker/files/ids.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/hex.h"
#include "core/random.h"

namespace zanthera::workerfiles {

std::string randomID() {
  std::array<uint8_t, 24> b{};
  if (auto r = core::FillRandom(b.data(), b.size()); !r) {
    // Ids guard uploads, shares and sessions: never make a guessable one.
    std::fprintf(stderr, "workerfiles: %s\n", r.error().Message().c_str());
    std::abort();
  }
  return core::HexEncode(b);
}

bool validID(std::string_view id) {
  // The fixed buffer sets the length: 48 hex characters fill it, while 47 or 49 fail.
  std::array<uint8_t, 24> b{};
  return core::HexDecode(id, b);
}

std::string version(const struct stat& st) {
  // Widened to 64 bits before multiplying; -1 s becomes -1000000000 ns, printed as "-3b9aca00".
  const int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("{:x}-{:x}", ns, static_cast<int64_t>(st.st_size));  // a negative time as "-…"
}

std::string tokenHash(std::string_view token) {
  std::array<uint8_t, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  return core::HexEncode(d);
}

}  // namespace zanthera::workerfiles
