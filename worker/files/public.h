#pragma once
// The public share site: the page a share link leads to, behind the
// Worker's public web publishing on loopback. A visitor opens
// /links/{id}, unlocks it with the share's access code, browses the
// snapshot, downloads single files and the whole snapshot as one zip
// archive. English and Simplified Chinese.
//
//   httpserver::Handler h = workerfiles::PublicHandler(*store);
//   httpserver::Server server(ex, std::move(listener), h, opts);
//
// Every answer carries securityHeaders. Eight requests are handled at once
// per handler; the ninth is refused with 429 at once. An unlock form (at
// most 1 KiB) is read under a 10 s deadline before a slot is taken, so
// slow senders cannot hold the slots. The site never writes files; it
// reads the store through the share operations and the safe path
// functions.
//
// Thread-safety: the handler holds the store (which must outlive it) and
// its gate; it serves many requests at once.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "foundations/securefile/securefile.h"
#include "platform/httpserver/handler.h"
#include "worker/files/home.h"
#include "worker/files/store.h"

namespace zanthera::workerfiles {

// Sets, replacing earlier values, Cache-Control, X-Content-Type-Options,
// Referrer-Policy, X-Robots-Tag and the site's Content-Security-Policy.
void securityHeaders(httpserver::ResponseWriter& w);

// "en" or "zh-CN" for an Accept-Language value: the first tag by weight
// whose base language is English or Chinese; "en" otherwise.
std::string preferredLocale(std::string_view accept_language);

struct Language {
  std::string Locale;      // "en" or "zh-CN"
  std::string Preference;  // "system", "en" or "zh-CN"
};
// The language of the request (cookie, and for GET the query `lang`, which
// sets the cookie), with Content-Language and Vary set on the reply.
Language publicLanguage(httpserver::ResponseWriter& w, const httpserver::Request& r);

// `message` (trimmed) in `locale`'s language when the dictionary knows it
// in either column, else unchanged.
std::string localizedMessage(std::string_view locale, std::string_view message);

// The visitor's address for the attempt limits: the host part of the
// connection's peer; from the front proxy (the public web publishing in
// front of the site: a loopback peer whose socket belongs to the user
// `front_proxy`), X-Forwarded-For instead when the whole value is one IP
// address. Any other loopback process could write that field, and with
// made-up addresses use up a share's attempts for its recipient, so
// without `front_proxy` the field is never read.
std::string publicClientAddress(const httpserver::Request& r, std::optional<uid_t> front_proxy);

namespace detail {
// The user owning the loopback TCP socket whose address is `peer`
// ("127.0.0.1:5000", "[::1]:5000"), from /proc/net/tcp and tcp6; nothing
// when no socket or sockets of several users have that address.
extern core::Seam<std::optional<uid_t>(const std::string& peer)> LoopbackSocketOwner;
}  // namespace detail

// A snapshot file whose reads first pass the archive's session check
// (`check`, over the store's Authorized for the share and session); when it
// says no, the read fails with PermissionDenied(). No copy path moves its
// bytes without that check.
class authorizedReader {
 public:
  authorizedReader(securefile::File file, checkedItems& check);
  [[nodiscard]] core::Result<size_t> Read(std::span<char> buf);
  // Copies the rest of the file to `dest` through Read, `buf` at a time;
  // the bytes copied or the first failure.
  [[nodiscard]] core::Result<int64_t> WriteTo(const core::Output& dest, std::span<char> buf);

 private:
  homeReader reader_;
};

struct PublicOptions {
  // How long an unlock form may take to arrive.
  std::chrono::nanoseconds unlock_read_deadline = std::chrono::seconds(10);
  // The user whose loopback connections are the front proxy's, whose
  // X-Forwarded-For names the visitor (publicClientAddress); nothing: none.
  std::optional<uid_t> front_proxy;
};

// The site's handler over `store`.
httpserver::Handler PublicHandler(Store& store, PublicOptions options = {});

}  // namespace zanthera::workerfiles
