#pragma once
// When the SOCKS outbound opens once more: a failure that looks like a
// momentary break of the local SOCKS link (end of stream, reset, abort,
// refusal, broken or closed pipe), never a refusal by the SOCKS server, a
// time-out or a cancellation.

#include "core/context.h"
#include "core/err.h"

namespace zanthera::clientengine {

bool RetryableSOCKSOpen(const core::Context& ctx, const core::Err* err);

}  // namespace zanthera::clientengine
