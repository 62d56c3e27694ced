// Worker Home's request path:
//
//   headers ─ origin gate (421) ─ cross-site gates (403) ─ static files
//     ─ JSON body read ahead (64 KiB, 10 s) ─ slot of 8 (429) ─ login ─ session (401) and CSRF (401, 403)
//     ─ session API, download, archive, private API under /home/api/v1/
//
// Static files take no slot and need no session. A slot is held until the
// reply is complete, downloads included.
//
// The session cookie alone opens nothing: every request past the login also
// carries the session's CSRF token in "X-Zanthera-CSRF", reads included.
// Browsers send the cookie to every port of the Worker's address, so any
// other server the owner visits there receives it; the token is an HMAC
// under a key that stays in the store, and the page keeps it out of cookies.
// Downloads, which the page starts by navigation without headers, carry a
// grant the page asked for with the token instead (Store::homeGrant).

#include "worker/files/home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include <openssl/crypto.h>

#include "core/os_error.h"
#include "platform/httpserver/blocking.h"
#include "platform/httpserver/content.h"
#include "platform/zip/writer.h"
#include "worker/files/api.h"
#include "worker/files/home_files.h"
#include "worker/files/home_origin.h"
#include "worker/files/ids.h"
#include "worker/files/path_match.h"
#include "worker/files/paths.h"
#include "worker/files/preview.h"
#include "worker/files/public.h"

namespace zanthera::workerfiles {

namespace {

using core::ordered_json;
using core::Result;
using httpserver::Offload;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr int kHomeSlots = 8;
// A JSON call's body is read ahead of the slot up to this size (the API's
// own limit) and within this time.
constexpr int64_t kHomeBodyAhead = 64 << 10;
constexpr auto kHomeBodyDeadline = std::chrono::seconds(10);
constexpr size_t kMaxArchivePaths = 100;
constexpr int64_t kMaxArchiveBytes = int64_t{2} << 30;
constexpr int64_t kSessionMaxAge = 28800;
constexpr std::string_view kHomeCSP =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' blob:; "
    "form-action 'self'; frame-ancestors 'none'; base-uri 'none'";

struct StaticFile {
  std::string_view path, name;
};
constexpr StaticFile kStatic[] = {
    {"/", "index.html"},
    {"/home", "index.html"},
    {"/home/files", "index.html"},
    {"/home/links", "index.html"},
    {"/home/app.js", "app.js"},
    {"/home/hash.js", "hash.js"},
    {"/home/i18n.js", "i18n.js"},
    {"/home/zh-CN.json", "zh-CN.json"},
    {"/home/style.css", "style.css"},
    {"/home/brand.svg", "brand.svg"},
    {"/home/worker.svg", "worker.svg"},
};

std::string_view StaticType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".json")) return "application/json; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

// A one-member object (built outside the coroutines: g++ 12 mishandles
// brace-initialised JSON in their frames).
ordered_json Member(std::string_view key, ordered_json value) {
  ordered_json out = ordered_json::object();
  out[std::string(key)] = std::move(value);
  return out;
}

// Every value of query parameter `name`, in order, unescaped ("+" as a
// space); malformed escapes are skipped.
std::vector<std::string> QueryValues(std::string_view query, std::string_view name) {
  std::vector<std::string> out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto key = httpserver::Unescape(pair.substr(0, eq), true);
    if (!key || *key != name) continue;
    auto value = httpserver::Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) out.push_back(std::move(*value));
  }
  return out;
}

bool Safe(const std::string& method) { return method == "GET" || method == "HEAD"; }

// The value of the first cookie called `name` in the request's Cookie
// fields, "" when there is none.
std::string FirstCookie(const httpserver::Header& h, std::string_view name) {
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The page's request for a download URL (Store::homeGrant).
struct GrantRequest final : RequestRecord {
  std::string URL;
  std::span<const std::string_view> Keys() const override {
    static constexpr std::string_view kKeys[] = {"url"};
    return kKeys;
  }
  Result<void> Read(const ordered_json& folded) override {
    core::JSONRecord r(folded);
    r.String("url", URL);
    return r.Result();
  }
};

// The URLs a grant may open: the downloads (which a navigation starts),
// spelled as plain request targets of this origin.
bool Grantable(std::string_view url) {
  if (url.size() > 8192) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '#') return false;
  }
  const std::string_view path = url.substr(0, url.find('?'));
  return path == "/home/api/v1/read" || path == "/home/api/archive";
}

struct LoginRequest final : RequestRecord {
  std::string Ticket;
  std::span<const std::string_view> Keys() const override {
    static constexpr std::string_view kKeys[] = {"ticket"};
    return kKeys;
  }
  Result<void> Read(const ordered_json& folded) override {
    core::JSONRecord r(folded);
    r.String("ticket", Ticket);
    return r.Result();
  }
};

class Home : public std::enable_shared_from_this<Home> {
 public:
  Home(Store& s, HomeOrigin o, PublishOperation p)
      : s_(s),
        origin_(std::move(o)),
        cookie_(origin_.HTTPS ? "__Host-zanthera-home" : "zanthera-home"),
        publish_(std::move(p)),
        api_(PrivateHandler(s)) {}

  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) {
    auto& h = w.Head();
    // The share site's headers, with Home's own content policy in place of its.
    securityHeaders(w);
    h.Set("Content-Security-Policy", kHomeCSP);

    if (!OriginGate(r)) {
      co_await httpserver::Error(w, "invalid private origin", 421);
      co_return;
    }
    if (r.header.Get("Sec-Fetch-Site") == "cross-site" || (!Safe(r.method) && r.header.Get("Origin") != origin_.Text)) {
      co_await httpserver::Error(w, "cross-site request denied", 403);
      co_return;
    }
    if (Safe(r.method)) {
      // An index loop: g++ 12 cannot range over an array inside a coroutine.
      const std::span<const StaticFile> files(kStatic);
      for (size_t i = 0; i < files.size(); ++i) {
        const StaticFile& f = files[i];
        if (r.path != f.path) continue;
        auto bytes = HomeFile(f.name);
        if (!bytes) {
          co_await httpserver::Error(w, "404 page not found", 404);
          co_return;
        }
        h.Set("Content-Type", StaticType(f.name));
        h.Set("Content-Length", std::to_string(bytes->size()));
        w.WriteHeader(200);
        if (r.method == "GET") (void)co_await w.WriteText(*bytes);
        co_return;
      }
    }

    // Bodies of the JSON calls, login included, are read before a slot is
    // taken, within a short deadline: a client that has not finished its
    // request holds no slot. Only an upload's chunks (PATCH, after the
    // session check) are read while a slot is held.
    httpserver::BufferedBody ahead;
    if (!Safe(r.method) && r.method != "PATCH") {
      co_await httpserver::ReadAhead(r, ahead, kHomeBodyAhead, std::chrono::steady_clock::now() + kHomeBodyDeadline);
    }

    Slot slot(busy_);
    if (!slot.held) {
      co_await httpserver::Error(w, "Worker busy; retry shortly", 429);
      co_return;
    }

    if (r.method == "POST" && r.path == "/home/api/login") {
      co_await Login(r, w);
      co_return;
    }

    const std::string token = FirstCookie(r.header, cookie_);
    const std::optional<std::string> csrf = co_await Offload([&] { return s_.homeSession(origin_.Text, token); });
    if (!csrf) {
      co_await httpserver::Error(w, kHomeLoginAgain, 401);
      co_return;
    }
    if (!ConstantTimeEqual(r.header.Get("X-Zanthera-CSRF"), *csrf) &&
        !(Safe(r.method) && s_.homeGranted(*csrf, r.target))) {
      // A read without the token is a browser that has the cookie but not
      // the page's half of the session: it signs in again.
      if (Safe(r.method)) {
        co_await httpserver::Error(w, kHomeLoginAgain, 401);
      } else {
        co_await httpserver::Error(w, "invalid CSRF token", 403);
      }
      co_return;
    }

    if (r.method == "POST" && r.path == "/home/api/grant") {
      GrantRequest in;
      if (auto d = co_await decode(w, r, in); !d) {
        co_await respond(w, core::Fail(d.error()));
        co_return;
      }
      if (!Grantable(in.URL)) {
        co_await respond(w, core::Fail(InvalidRequest()));
        co_return;
      }
      {
        co_await respond(w, Member("url", s_.homeGrant(*csrf, in.URL)));
        co_return;
      }
    }
    if (r.method == "GET" && r.path == "/home/api/session") {
      std::string host = co_await Offload([&] { return s_.Hostname(); });
      ordered_json out = ordered_json::object();
      out["csrf"] = *csrf;
      out["hostname"] = host;
      out["max_file_size"] = kMaxUploadSize;
      {
        co_await respond(w, out);
        co_return;
      }
    }
    if (r.method == "POST" && r.path == "/home/api/logout") {
      auto gone = co_await Offload([&] { return s_.homeLogout(token); });
      SetCookie(w, "", 0);
      if (!gone) {
        co_await respond(w, core::Fail(gone.error()));
        co_return;
      }
      {
        co_await respond(w, Member("ok", true));
        co_return;
      }
    }
    if (r.method == "POST" && r.path == "/home/api/publish") {
      if (!publish_) {
        co_await httpserver::Error(w, "File sharing is not configured", 503);
        co_return;
      }
      auto host = co_await Offload([&] { return publish_(r.ctx); });
      if (!host) {
        co_await respond(w, core::Fail(host.error()));
        co_return;
      }
      {
        co_await respond(w, Member("hostname", *host));
        co_return;
      }
    }
    if (r.method == "GET" && r.path == "/home/api/preview") {
      co_await homePreview(s_, w, r);
      co_return;
    }
    if (r.method == "GET" && r.path == "/home/api/archive") {
      co_await Archive(r, w, token);
      co_return;
    }
    if (r.path.starts_with("/home/api/v1/")) {
      Request sub = r;
      sub.path = r.path.substr(std::string_view("/home/api").size());
      sub.target = r.target.substr(std::string_view("/home/api").size());
      if (privateRouteIs(sub.path, "/v1/read")) {
        co_await Download(r, w, token);
        co_return;
      }
      {
        co_await api_(sub, w);
        co_return;
      }
    }
    co_await httpserver::Error(w, "404 page not found", 404);
  }

 private:
  // Counts the requests past the static files; never waits.
  struct Slot {
    explicit Slot(std::atomic<int>& n) : busy(n) {
      int cur = busy.load();
      while (cur < kHomeSlots) {
        if (busy.compare_exchange_weak(cur, cur + 1)) {
          held = true;
          return;
        }
      }
    }
    ~Slot() {
      if (held) busy.fetch_sub(1);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    std::atomic<int>& busy;
    bool held = false;
  };

  bool OriginGate(const Request& r) const {
    if (r.header.Get("Host") != origin_.HostPort) return false;
    if (origin_.HTTPS) return r.tls;
    return !r.tls && privateHomePeer(origin_, r.remote_addr);
  }

  void SetCookie(ResponseWriter& w, const std::string& value, int64_t max_age) const {
    std::string c = cookie_ + "=" + value + "; Path=/; Max-Age=" + std::to_string(max_age) + "; HttpOnly";
    if (origin_.HTTPS) c += "; Secure";
    c += "; SameSite=Strict";
    w.Head().Add("Set-Cookie", c);
  }

  asio::awaitable<void> Login(Request& r, ResponseWriter& w) {
    LoginRequest in;
    if (auto d = co_await decode(w, r, in); !d) {
      co_await respond(w, core::Fail(d.error()));
      co_return;
    }
    const std::string cookie = FirstCookie(r.header, cookie_);
    auto token = co_await Offload([&] { return s_.homeLoginForBrowser(origin_.Text, in.Ticket, cookie); });
    if (!token) {
      co_await respond(w, core::Fail(token.error()));
      co_return;
    }
    auto csrf = co_await Offload([&] { return s_.homeCSRFOf(*token); });
    if (!csrf) {
      co_await respond(w, core::Fail(csrf.error()));
      co_return;
    }
    SetCookie(w, *token, kSessionMaxAge);
    co_await respond(w, Member("csrf", *csrf));
  }

  asio::awaitable<void> Download(Request& r, ResponseWriter& w, const std::string& token) {
    if (!Safe(r.method)) {
      co_await httpserver::Error(w, "method not allowed", 405);
      co_return;
    }
    const std::string path = r.Query("path").value_or("");
    const std::string version = r.Query("version").value_or("");
    w.Head().Set("Content-Type", "application/octet-stream");
    w.Head().Set("Content-Disposition", "attachment; filename*=UTF-8''" + homeAttachmentName(path));
    auto f = co_await Offload([&] { return s_.Read(path, version); });
    if (!f) {
      co_await respond(w, core::Fail(f.error()));
      co_return;
    }
    const struct stat st = f->Stat;
    auto self = shared_from_this();
    core::Context ctx = r.ctx;
    const securefile::File file = std::move(f->File);
    w.Head().Set("ETag", "\"" + workerfiles::version(st) + "\"");
    // Named, as every argument with a destructor in this co_await.
    httpserver::FileBody body{
        .fd = file.Fd(),
        .allowed = [self, ctx, token] { return !ctx.Done() && self->s_.homeAuthorized(self->origin_.Text, token); },
        .pieces_per_check = kPiecesPerCheck};
    co_await httpserver::ServeFile(w, r, path, st.st_mtime, st.st_size, std::move(body));
  }

  // The entries of an archive of `paths`, walked in the order given; a
  // folder brings its listing (no hidden or store names, links or special
  // files), each path at most once.
  Result<std::vector<Entry>> CollectArchive(const std::vector<std::string>& paths, const core::Context& ctx) {
    std::vector<Entry> out;
    std::set<std::string> seen;
    int64_t total = 0;
    std::function<Result<void>(const std::string&)> walk = [&](const std::string& raw) -> Result<void> {
      if (auto e = ctx.Err()) return core::Fail(*e);
      ZA_ASSIGN_OR_RETURN(std::string p, clean(raw));
      if (p == ".") return core::Fail(InvalidRequest());
      if (!seen.insert(p).second) return core::Ok();
      struct stat st {};
      {
        ZA_ASSIGN_OR_RETURN(securefile::File f, safeOpenFlags(s_.RootFd(), p, O_RDONLY));
        if (::fstat(f.Fd(), &st) != 0) return core::Fail(core::ErrnoErr(errno, "stat", p));
      }
      if (out.size() >= kMaxDirEntries) return core::Fail(InvalidRequest());
      out.push_back(entry(p, st));
      if (S_ISDIR(st.st_mode)) {
        ZA_ASSIGN_OR_RETURN(Listing l, s_.List(p, false));
        for (const auto& e : l.Entries) ZA_RETURN_IF_ERROR(walk(e.Path));
        return core::Ok();
      }
      if (!S_ISREG(st.st_mode)) return core::Fail(InvalidRequest());
      total += st.st_size;
      if (total > kMaxArchiveBytes) return core::Fail("archive exceeds 2 GiB");
      return core::Ok();
    };
    for (const auto& p : paths) ZA_RETURN_IF_ERROR(walk(p));
    return out;
  }

  asio::awaitable<void> Archive(Request& r, ResponseWriter& w, const std::string& token) {
    std::vector<std::string> paths = QueryValues(r.query, "path");
    if (paths.empty() || paths.size() > kMaxArchivePaths) {
      co_await respond(w, core::Fail(InvalidRequest()));
      co_return;
    }
    core::Context ctx = r.ctx;
    auto entries = co_await Offload([&] { return CollectArchive(paths, ctx); });
    if (!entries) {
      co_await respond(w, core::Fail(entries.error()));
      co_return;
    }
    w.Head().Set("Content-Type", "application/zip");
    w.Head().Set("Content-Disposition", "attachment; filename=worker-files.zip");
    checkedItems check([this, token] { return s_.homeAuthorized(origin_.Text, token); });
    httpserver::GatheredWrite out(httpserver::BlockingWrite(r, w));
    auto streamed = co_await Offload([&]() -> Result<void> {
      zip::Writer z(out.AsOutput());
      std::vector<char> buf(64 << 10);
      for (const Entry& e : *entries) {
        if (auto err = ctx.Err()) return core::Fail(*err);
        if (!check.Pass()) return core::Fail(PermissionDenied());
        ZA_RETURN_IF_ERROR(z.Begin(e.Directory ? e.Path + "/" : e.Path, e.Directory ? 0 : e.Size, e.Modified));
        if (e.Directory) continue;
        ZA_ASSIGN_OR_RETURN(OpenFile f, s_.Read(e.Path, e.Version));
        homeReader reader(std::move(f.File), check);
        for (;;) {
          ZA_ASSIGN_OR_RETURN(size_t n, reader.Read(buf));
          if (n == 0) break;
          ZA_RETURN_IF_ERROR(z.Write(std::string_view(buf.data(), n)));
        }
      }
      ZA_RETURN_IF_ERROR(z.Close());
      return out.Flush();
    });
    // Once the head went out a failure can only cut the reply short.
    if (!streamed) w.Abort();
  }

  Store& s_;
  const HomeOrigin origin_;
  const std::string cookie_;
  const PublishOperation publish_;
  const httpserver::Handler api_;
  std::atomic<int> busy_{0};
};

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

}  // namespace

bool checkedItems::Due() const {
  return !denied_ && (!asked_ || passes_ >= kItemsPerCheck || bytes_ >= kBytesPerCheck);
}

void checkedItems::Settle(bool answer) {
  asked_ = true;
  passes_ = 0;
  bytes_ = 0;
  denied_ = denied_ || !answer;
}

bool checkedItems::Pass() {
  if (Due()) Settle(allowed_());
  if (denied_) return false;
  ++passes_;
  return true;
}

Result<size_t> homeReader::Read(std::span<char> buf) {
  if (!check_->Pass()) return core::Fail(PermissionDenied());
  for (;;) {
    ssize_t n = ::read(file_.Fd(), buf.data(), buf.size());
    if (n >= 0) {
      check_->Count(n);
      return static_cast<size_t>(n);
    }
    if (errno != EINTR) return core::Fail(core::ErrnoErr(errno, "read"));
  }
}

std::string homeAttachmentName(std::string_view path) {
  std::string_view base;
  if (path.empty()) {
    base = ".";
  } else {
    size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos) {
      base = "/";
    } else {
      path = path.substr(0, end + 1);
      size_t slash = path.rfind('/');
      base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    }
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : base) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

Result<httpserver::Handler> HomeHandler(Store& store, const std::string& origin, PublishOperation publish) {
  ZA_ASSIGN_OR_RETURN(HomeOrigin o, ParseHomeOrigin(origin));
  auto home = std::make_shared<Home>(store, std::move(o), std::move(publish));
  return httpserver::Handler([home](Request& r, ResponseWriter& w) { return home->Serve(r, w); });
}

}  // namespace zanthera::workerfiles
