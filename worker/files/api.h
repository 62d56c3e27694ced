#pragma once
// The private file API: the owner's HTTP interface to the file store, with
// no authentication of its own (whoever reaches it acts as the owner). It
// is served over the standard streams of `files transport` (ServeStdio),
// in process by the local file client, and inside Worker Home.
//
//   httpserver::Handler h = workerfiles::PrivateHandler(*store);
//   ZA_RETURN_IF_ERROR(workerfiles::ServeStdio(ctx, STDIN_FILENO, STDOUT_FILENO, h));
//
// Routes (GET ones answer HEAD too; bodies are JSON):
//   GET /v1/list?path=&hidden=true      Listing
//   GET /v1/read?path=&version=         the file's bytes (ranges, conditions)
//   POST /v1/mkdir {Path}  POST /v1/rename {From,To,Version}       {"ok":true}
//   GET /v1/uploads        the unfinished uploads, oldest first: Upload and "created"
//   POST /v1/uploads {Path,Size,Version,SHA256}                    Upload
//   GET|DELETE /v1/uploads/{id}  PATCH /v1/uploads/{id} (Upload-Offset, raw bytes)
//   POST /v1/uploads/{id}/commit
//   GET|POST /v1/shares  POST /v1/shares/{id}/revoke|pin  DELETE /v1/shares/{id}
//
// Failures answer {"error": text} with 403 (permission denied), 404 (no
// such file, or no such upload or share row), 409 ("file changed; refresh
// before retrying") or 400 (everything else, "invalid file request" for a
// bad body).
//
// Thread-safety: the handler holds nothing but the store (which must
// outlive it) and may serve many requests at once.

#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/err.h"
#include "core/json.h"
#include "core/json_record.h"
#include "platform/httpserver/handler.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles {

namespace asio = boost::asio;

// A JSON request body's record: the member names it has (matched without
// regard to case) and how to read them from the object whose members carry
// exactly those names; a value of the wrong type fails.
struct RequestRecord {
  virtual ~RequestRecord() = default;
  virtual std::span<const std::string_view> Keys() const = 0;
  [[nodiscard]] virtual core::Result<void> Read(const core::ordered_json& folded) = 0;
};

struct MkdirRequest final : RequestRecord {
  std::string Path;
  std::span<const std::string_view> Keys() const override;
  [[nodiscard]] core::Result<void> Read(const core::ordered_json& folded) override;
};
struct RenameRequest final : RequestRecord {
  std::string From, To, Version;
  std::span<const std::string_view> Keys() const override;
  [[nodiscard]] core::Result<void> Read(const core::ordered_json& folded) override;
};
struct BeginUploadRequest final : RequestRecord {
  std::string Path;
  int64_t Size = 0;
  std::string Version, SHA256;
  std::span<const std::string_view> Keys() const override;
  [[nodiscard]] core::Result<void> Read(const core::ordered_json& folded) override;
};
struct CreateShareRequest final : RequestRecord {
  std::vector<std::string> Paths;
  std::string Name;
  int64_t Days = 0;
  std::span<const std::string_view> Keys() const override;
  [[nodiscard]] core::Result<void> Read(const core::ordered_json& folded) override;
};

// Reads one JSON body (at most 65536 bytes; a longer one also closes the
// connection after the reply) into `dest`. One value, an object whose
// members each match a key; the later of two members for one key wins.
// Anything else (empty, a second value, a type mismatch, an unknown member,
// too long) fails with InvalidRequest().
asio::awaitable<core::Result<void>> decode(httpserver::ResponseWriter& w, httpserver::Request& r, RequestRecord& dest);

// The status that answers `err` (403, 404, 409 or 400).
int StatusOf(const core::Err& err);

// One JSON reply: the value and 200, or {"error": text} with StatusOf.
// "<", ">" and "&" are escaped; invalid UTF-8 becomes U+FFFD.
asio::awaitable<void> respond(httpserver::ResponseWriter& w, core::Result<core::ordered_json> value);

// The handler of the routes above over `store`.
httpserver::Handler PrivateHandler(Store& store);

}  // namespace zanthera::workerfiles
