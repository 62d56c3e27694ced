#pragma once
// Worker Home: the owner's browser interface to the file store, as one HTTP
// handler. Every request passes, in order: the origin gate (Host, TLS or
// not, and for an http origin a client in the origin's /24 or loopback),
// the cross-site gates (Sec-Fetch-Site, Origin of unsafe methods), the
// embedded static files, an 8-slot gate, the login exchange, the session
// and CSRF checks, then the session API, downloads, archives and the
// private file API mounted under "/home/api/v1/".
//
//   auto h = workerfiles::HomeHandler(*store, "http://10.64.0.7:9916", publish);
//   if (!h) return Fail(h.error());    // ValidateHomeOrigin's text
//   httpserver::Server server(ex, std::move(listener), *h, options);
//
// Thread-safety: the handler holds the store (which must outlive it), its
// fixed settings and the gate; it serves many requests at once.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/context.h"
#include "core/err.h"
#include "foundations/securefile/securefile.h"
#include "platform/httpserver/blocking.h"
#include "platform/httpserver/content.h"
#include "platform/httpserver/handler.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles {

// The 401 reply's text; the page knows it by this exact text (its
// dictionary gives it as the Chinese of the English key).
inline constexpr std::string_view kHomeLoginAgain = "请从 Worker 终端运行 za home login，获取新的登录链接";

// Publishes the share site and gives its public hostname; blocks, honours
// the context.
using PublishOperation = std::function<core::Result<std::string>(const core::Context&)>;

// The handler of every path of a Worker Home server on `origin` (which must
// pass ValidateHomeOrigin, whose error is returned). Without `publish`,
// POST /home/api/publish answers 503.
[[nodiscard]] core::Result<httpserver::Handler> HomeHandler(Store& store, const std::string& origin,
                                                            PublishOperation publish);

// Files and bytes of an archive between two asks of a session.
inline constexpr int kItemsPerCheck = 32;
inline constexpr int64_t kBytesPerCheck = int64_t{4} << 20;

// The session check an archive passes before each of its items and reads:
// `allowed`, which may block (a store lookup), asked at the first pass and
// then again once kItemsPerCheck passes or kBytesPerCheck counted bytes
// went by since the last ask, so that an archive of many small files costs
// a few lookups, not several per file, and a revoked session still stops
// it within 32 files or 4 MiB (twice that where, as the share site does,
// the next ask runs while the archive goes on). A "no" is final. Not
// thread-safe.
class checkedItems {
 public:
  explicit checkedItems(std::function<bool()> allowed) : allowed_(std::move(allowed)) {}
  // Whether the archive may go on; asks `allowed` when Due().
  [[nodiscard]] bool Pass();
  // Counts `n` bytes read since the last pass.
  void Count(int64_t n) { bytes_ += n; }
  // For a caller that must not block: when Due(), it asks Allowed()
  // elsewhere (on the blocking pool) and Settles the answer, which then
  // stands for the ask the next Pass would make.
  [[nodiscard]] bool Due() const;
  void Settle(bool answer);
  const std::function<bool()>& Allowed() const { return allowed_; }

 private:
  std::function<bool()> allowed_;
  bool asked_ = false;
  bool denied_ = false;
  int passes_ = 0;     // passes since the last ask
  int64_t bytes_ = 0;  // bytes counted since the last ask
};

// An open file whose reads first pass `check`: when it says no, the read
// gives no data and PermissionDenied(). Archives read only through it, so
// a revoked session stops them within the check's cadence.
class homeReader {
 public:
  homeReader(securefile::File file, checkedItems& check) : file_(std::move(file)), check_(&check) {}
  // Reads at the file's position; 0 at its end.
  [[nodiscard]] core::Result<size_t> Read(std::span<char> buf);
  const securefile::File& File() const { return file_; }

 private:
  securefile::File file_;
  checkedItems* check_;
};

// Pieces (of 1 MiB) of a served file between two asks of the session
// (httpserver::FileBody::pieces_per_check): a revoked right stops a
// download within 8 MiB, while the bytes never wait for the store.
inline constexpr int kPiecesPerCheck = 4;

// The CSRF token of a session token under the store's Home key: lower-case
// hex HMAC-SHA-256 of a fixed label and the token. Without the key (which
// never leaves the server) the cookie does not give it.
std::string homeCSRF(std::string_view key, const std::string& token);

// The reply's Content-Disposition file name: `path`'s base name (after
// trailing "/" are dropped; "" gives ".", only slashes give "/")
// percent-encoded as a URL path segment.
std::string homeAttachmentName(std::string_view path);

}  // namespace zanthera::workerfiles
