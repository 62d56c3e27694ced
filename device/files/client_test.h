#pragma once
// Helpers of this package's tests.

#include <string>

#include "core/err.h"
#include "device/files/client.h"

namespace zanthera::clientfiles::cftest {

// A reply's whole body (in small reads, so that it arrives in several), the
// reply closed; the first read failure instead.
inline core::Result<std::string> ReadBody(Reply& r) {
  std::string out;
  char buf[61];
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      r.Close();
      return core::Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  r.Close();
  return out;
}

}  // namespace zanthera::clientfiles::cftest
