#pragma once
// Bytes from the system's cryptographic random source.
//
//   unsigned char nonce[12];
//   ZA_RETURN_IF_ERROR(core::FillRandom(nonce, sizeof nonce));

#include <cstddef>

#include "core/err.h"

namespace zanthera::core {

// Fills `n` bytes at `out`; blocks only until the kernel's pool is ready.
// Failure: "getrandom: <errno text>".
[[nodiscard]] Result<void> FillRandom(void* out, size_t n);

}  // namespace zanthera::core
