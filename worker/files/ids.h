#pragma once
// The file store's identifiers, version tokens and token hashes.
//
//   std::string id = randomID();           // 48 lower-case hex characters
//   if (!validID(request_id)) return Fail(InvalidRequest());
//   std::string v = version(st);           // "17a668b730013206-4d2"
//
// Pure functions (randomID reads the system's random source); thread-safe.

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace zanthera::workerfiles {

// 24 bytes of the system's cryptographic random source as 48 lower-case
// hexadecimal characters. A failing random source ends the process.
std::string randomID();

// True when `id` is hexadecimal (either case) of exactly 24 bytes.
bool validID(std::string_view id);

// "%x-%x" of the modification time in nanoseconds since the epoch and the
// size, lower-case, a negative time with a leading "-".
std::string version(const struct stat& st);

// SHA-256 of the token's text as 64 lower-case hexadecimal characters.
std::string tokenHash(std::string_view token);

}  // namespace zanthera::workerfiles
