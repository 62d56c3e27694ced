// The public share site. One request, in this order:
//
//   security headers ─ /favicon.svg, /healthz ─ /links/{id}[/action] or 404
//   ─ the public hostname or 404 ─ language ─ [unlock: read the form, 10 s]
//   ─ gate slot or 429 ─ unlock | GET/HEAD ─ session or 401/locked page
//   ─ share, snapshot root ─ listing | download | archive
//
// Store calls run through Offload; a download's bytes are read (or sent
// by the kernel) by the connection's own task, its session checked on the
// pool every few pieces. The archive is built and sent by the connection's
// task too, its session asked on the pool every few files or MiB.

#include "worker/files/public.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/format.h"
#include "core/ip.h"
#include "core/os_error.h"
#include "platform/httpserver/blocking.h"
#include "platform/httpserver/content.h"
#include "platform/zip/writer.h"
#include "worker/files/home_files.h"
#include "worker/files/ids.h"
#include "worker/files/share_page.h"

namespace zanthera::workerfiles {

namespace {

using core::Result;
using httpserver::Offload;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr int kSlots = 8;
constexpr int64_t kMaxUnlockForm = 1024;
// An archive reads its files 256 KiB at a time, into one buffer for all.
constexpr size_t kCopyBuffer = 256 << 10;
constexpr size_t kWalkEntries = 100000;
constexpr const char* kLanguageCookie = "zanthera-files-language";
constexpr const char* kSessionCookiePrefix = "__Host-zaf-";

constexpr const char* kBusy = "Service busy. Please try again shortly.";
constexpr const char* kCrossSite = "Cross-site submissions are not allowed";
constexpr const char* kBadCode = "Invalid access code format";
constexpr const char* kRefused =
    "The code is incorrect, the link has expired, or there have been too many attempts. Try again later.";
constexpr const char* kAgain = "Please enter the access code again";
constexpr const char* kUnavailable = "Files are temporarily unavailable";
constexpr const char* kQuota = "Today's download limit has been reached";

bool ValidLanguage(std::string_view v) { return v == "system" || v == "en" || v == "zh-CN"; }

// The value of the first cookie called `name`, "" without one.
std::string CookieValue(const httpserver::Header& h, std::string_view name) {
  for (const auto& line : h.Values("Cookie")) {
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = core::TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    }
  }
  return {};
}

void SetCookie(ResponseWriter& w, const std::string& name, const std::string& value, int64_t max_age) {
  w.Head().Add("Set-Cookie",
               fmt::format("{}={}; Path=/; Max-Age={}; HttpOnly; Secure; SameSite=Strict", name, value, max_age));
}

// "a=1&b=2" into pairs; nothing for a malformed escape.
std::optional<std::vector<std::pair<std::string, std::string>>> ParseForm(std::string_view s) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!s.empty()) {
    const size_t amp = s.find('&');
    std::string_view part = s.substr(0, amp);
    s = amp == std::string_view::npos ? std::string_view() : s.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    auto k = httpserver::Unescape(part.substr(0, eq), true);
    auto v = httpserver::Unescape(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1), true);
    if (!k || !v) return std::nullopt;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string LocalDate(int64_t unix) {
  const time_t t = static_cast<time_t>(unix);
  struct tm local {};
  ::localtime_r(&t, &local);
  return fmt::format("{:04d}-{:02d}-{:02d}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
}

// The form of an unlock request, read before the gate.
struct UnlockForm {
  bool ok = false;
  std::string pin;
};

class Site : public std::enable_shared_from_this<Site> {
 public:
  Site(Store& s, PublicOptions o) : s_(s), options_(o) {}

  asio::awaitable<void> Serve(Request& r, ResponseWriter& w) {
    securityHeaders(w);
    if (r.path == "/favicon.svg" && (r.method == "GET" || r.method == "HEAD")) {
      w.Head().Set("Content-Type", "image/svg+xml");
      (void)co_await w.WriteText(brandMarkup());
      co_return;
    }
    if (r.path == "/healthz") {
      w.WriteHeader(204);
      co_return;
    }
    std::string_view trimmed = r.path;
    while (trimmed.starts_with("/")) trimmed.remove_prefix(1);
    while (trimmed.ends_with("/")) trimmed.remove_suffix(1);
    std::vector<std::string> segs;
    for (std::string_view rest = trimmed;;) {
      const size_t slash = rest.find('/');
      segs.emplace_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (segs.size() < 2 || segs[0] != "links" || !validID(segs[1])) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    const std::string id = segs[1];
    const std::string hostname = co_await Offload([&] { return s_.Hostname(); });
    if (!hostname.empty() && r.header.Get("Host") != hostname) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    const Language lang = publicLanguage(w, r);
    const std::string action = segs.size() == 3 ? segs[2] : "";
    const bool unlock = segs.size() == 3 && action == "unlock" && r.method == "POST";
    UnlockForm form;
    if (unlock) form = co_await ReadForm(r);

    if (busy_.fetch_add(1) >= kSlots) {
      busy_.fetch_sub(1);
      w.Head().Set("Retry-After", "10");
      co_await Plain(w, lang, kBusy, 429);
      co_return;
    }
    struct Release {
      std::atomic<int>& n;
      ~Release() { n.fetch_sub(1); }
    } release{busy_};

    const std::string token = CookieValue(r.header, kSessionCookiePrefix + id);
    if (segs.size() > 3) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    if (unlock) {
      co_await Unlock(r, w, lang, id, form);
      co_return;
    }
    if (r.method != "GET" && r.method != "HEAD") {
      co_await httpserver::Error(w, "method not allowed", 405);
      co_return;
    }
    // The session, the share, its snapshot and (for an archive's GET) the
    // reservation of its bytes in one trip to the pool: each trip costs two
    // thread hand-offs before the first byte.
    struct Opened {
      bool authorized = false;
      Result<workerfiles::Share> share = core::Fail("not asked");
      Result<securefile::File> root = core::Fail("not asked");
      bool reserved = false;
    };
    const bool archive_get = action == "archive" && r.method == "GET";
    Opened opened = co_await Offload([&] {
      Opened o;
      o.authorized = s_.Authorized(id, token);
      if (!o.authorized) return o;
      o.share = s_.Share(id);
      if (o.share) o.root = s_.OpenSnapshot(id);
      if (o.root && archive_get) o.reserved = s_.ReserveDownload(o.share->Bytes);
      return o;
    });
    if (!opened.authorized) {
      if (!action.empty()) {
        co_await Plain(w, lang, kAgain, 401);
      } else {
        // Named, not a temporary in the co_await: g++ 12 destroys such
        // temporaries twice.
        const sharePage locked{
            .Locale = lang.Locale, .Preference = lang.Preference, .Locked = true, .Base = "/links/" + id};
        co_await Page(w, locked);
      }
      co_return;
    }
    auto& share = opened.share;
    if (!share) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    auto& root = opened.root;
    if (!root) {
      co_await Plain(w, lang, kUnavailable, 503);
      co_return;
    }
    if (action.empty()) {
      co_await Listing(r, w, lang, *share, root->Fd());
    } else if (action == "download") {
      co_await Download(r, w, lang, id, token, root->Fd());
    } else if (action == "archive") {
      co_await Archive(r, w, lang, *share, token, root->Fd(), opened.reserved);
    } else {
      co_await httpserver::Error(w, "404 page not found", 404);
    }
  }

 private:
  static asio::awaitable<void> Plain(ResponseWriter& w, const Language& lang, std::string_view msg, int status) {
    co_await httpserver::Error(w, localizedMessage(lang.Locale, msg), status);
  }

  static asio::awaitable<void> Page(ResponseWriter& w, const sharePage& page) {
    w.Head().Set("Content-Type", "text/html; charset=utf-8");
    w.WriteHeader(200);
    (void)co_await w.WriteText(renderSharePage(page));  // a broken connection ends the exchange
  }

  // At most 1 KiB of body within the deadline, then the form of body and
  // query; anything else leaves the form unusable.
  asio::awaitable<UnlockForm> ReadForm(Request& r) {
    UnlockForm form;
    r.body->SetLimit(kMaxUnlockForm);
    r.body->SetDeadline(std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.unlock_read_deadline));
    std::string body;
    std::array<char, 1100> buf;
    for (;;) {
      auto n = co_await r.body->Read(buf);
      if (!n) co_return form;
      if (*n == 0) break;
      body.append(buf.data(), *n);
    }
    const std::string content_type = r.header.Get("Content-Type");
    const std::string_view type = core::TrimSpace(std::string_view(content_type).substr(0, content_type.find(';')));
    std::vector<std::pair<std::string, std::string>> values;
    if (httpserver::EqualFold(type, "application/x-www-form-urlencoded")) {
      auto b = ParseForm(body);
      if (!b) co_return form;
      values = std::move(*b);
    }
    auto q = ParseForm(r.query);
    if (!q) co_return form;
    values.insert(values.end(), q->begin(), q->end());
    for (const auto& [k, v] : values) {
      if (k == "pin") {
        form.pin = v;
        break;
      }
    }
    form.ok = true;
    co_return form;
  }

  asio::awaitable<void> Unlock(Request& r, ResponseWriter& w, const Language& lang, const std::string& id,
                               const UnlockForm& form) {
    if (r.header.Has("Origin") && r.header.Get("Origin") != "https://" + r.header.Get("Host")) {
      co_await Plain(w, lang, kCrossSite, 403);
      co_return;
    }
    if (!form.ok) {
      co_await Plain(w, lang, kBadCode, 400);
      co_return;
    }
    const std::string client = publicClientAddress(r, options_.front_proxy);
    auto token = co_await Offload([&] { return s_.Authenticate(id, form.pin, client); });
    if (!token) {
      const sharePage locked{.Locale = lang.Locale,
                             .Preference = lang.Preference,
                             .Locked = true,
                             .Error = localizedMessage(lang.Locale, kRefused),
                             .Base = "/links/" + id};
      co_await Page(w, locked);
      co_return;
    }
    SetCookie(w, kSessionCookiePrefix + id, *token, 3600);
    w.Head().Set("Location", "/links/" + id + "/");
    w.WriteHeader(303);
  }

  asio::awaitable<void> Listing(Request& r, ResponseWriter& w, const Language& lang, const workerfiles::Share& share,
                                int root) {
    auto cleaned = clean(r.Query("path").value_or(""));
    if (!cleaned) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    const std::string& p = *cleaned;
    auto entries = co_await Offload([&]() -> Result<std::vector<Entry>> {
      std::optional<securefile::File> dir;
      int fd = root;
      if (p != ".") {
        ZA_ASSIGN_OR_RETURN(securefile::File d, safeOpenFlags(root, p, O_RDONLY | O_DIRECTORY));
        dir = std::move(d);
        fd = dir->Fd();
      }
      ZA_ASSIGN_OR_RETURN(std::vector<DirEntry> names, ReadDirectory(fd, p, kMaxDirEntries + 1));
      std::vector<Entry> out;
      for (const auto& n : names) {
        const std::string joined = JoinPath(p, n.name);
        auto st = LstatBeneath(root, joined);
        if (!st || S_ISLNK(st->st_mode)) continue;
        out.push_back(entry(joined, *st));
      }
      return out;
    });
    if (!entries) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    const sharePage open{.Locale = lang.Locale,
                         .Preference = lang.Preference,
                         .Locked = false,
                         .Name = share.Name,
                         .Base = "/links/" + share.ID,
                         .Current = p == "." ? "" : p,
                         .Parent = ParentPath(p),
                         .Entries = std::move(*entries),
                         .Bytes = share.Bytes,
                         .Expires = LocalDate(share.Expires)};
    co_await Page(w, open);
  }

  asio::awaitable<void> Download(Request& r, ResponseWriter& w, const Language& lang, const std::string& id,
                                 const std::string& token, int root) {
    auto cleaned = clean(r.Query("path").value_or(""));
    if (!cleaned) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    const std::string& p = *cleaned;
    auto file = co_await Offload([&]() -> Result<OpenFile> {
      ZA_ASSIGN_OR_RETURN(securefile::File f, safeOpen(root, p));
      struct stat st {};
      if (::fstat(f.Fd(), &st) != 0) return core::Fail(core::ErrnoErr(errno, "stat", p));
      if (!S_ISREG(st.st_mode)) return core::Fail(InvalidRequest());
      return OpenFile{.File = std::move(f), .Stat = st};
    });
    if (!file) {
      co_await httpserver::Error(w, "404 page not found", 404);
      co_return;
    }
    const struct stat st = file->Stat;
    // Charged before ranges and conditions: every GET costs the whole file.
    if (r.method == "GET" && !co_await Offload([&] { return s_.ReserveDownload(st.st_size); })) {
      co_await Plain(w, lang, kQuota, 429);
      co_return;
    }
    w.Head().Set("Content-Disposition", "attachment; filename*=UTF-8''" + homeAttachmentName(p));
    w.Head().Set("Content-Type", "application/octet-stream");
    w.Head().Set("ETag", core::Quote(id + ":" + p));
    const securefile::File f = std::move(file->File);
    // Named, as every argument with a destructor in this co_await.
    httpserver::FileBody body{.fd = f.Fd(),
                              .allowed = [this, id, token] { return s_.Authorized(id, token); },
                              .pieces_per_check = kPiecesPerCheck};
    const std::string name = BaseName(p);
    co_await httpserver::ServeFile(w, r, name, st.st_mtime, st.st_size, std::move(body));
  }

  // `reserved`: the share's bytes were reserved for this GET.
  asio::awaitable<void> Archive(Request& r, ResponseWriter& w, const Language& lang, const workerfiles::Share& share,
                                const std::string& token, int root, bool reserved) {
    if (r.method == "HEAD") {
      w.WriteHeader(200);
      co_return;
    }
    if (!reserved) {
      co_await Plain(w, lang, kQuota, 429);
      co_return;
    }
    w.Head().Set("Content-Type", "application/zip");
    w.Head().Set("Content-Disposition", "attachment; filename=files.zip");
    // Built on this task: the snapshot's small files are read where they
    // are sent, and the zip's bytes gather in `out` until a piece of them
    // goes to the reply; only the session's asks go to the blocking pool.
    ArchiveRun run{.r = r,
                   .w = w,
                   .root = root,
                   .check = checkedItems([this, id = share.ID, token] { return s_.Authorized(id, token); }),
                   .buf = std::vector<char>(kCopyBuffer)};
    auto done = co_await Walk(run, ".");
    // The last ask ends before the archive does, and its no cuts it too.
    if (run.ask) run.Settle(co_await std::exchange(run.ask, std::nullopt)->Answer());
    if (done && !run.check.Pass()) done = core::Fail(PermissionDenied());
    if (done) done = run.zip.Close();
    if (done) done = co_await run.Send(0);
    // The head is out: a failed archive can only be cut, never finished.
    if (!done) w.Abort();
  }

  // One archive being built: the zip writes into `out`, which Send hands
  // to the reply.
  struct ArchiveRun {
    Request& r;
    ResponseWriter& w;
    int root;
    checkedItems check;
    std::vector<char> buf;  // a file's bytes on their way into the zip
    std::string out;
    zip::Writer zip{[this](std::string_view b) {
      out.append(b);
      return core::Ok();
    }};
    // Sends what the zip wrote once it holds `at_least` bytes (0: any).
    asio::awaitable<Result<void>> Send(size_t at_least) {
      if (out.empty() || out.size() < at_least) co_return core::Ok();
      auto wr = co_await w.Write(std::span<const char>(out.data(), out.size()));
      out.clear();
      co_return wr;
    }
    // The ask under way on the pool, if any.
    std::optional<httpserver::PendingAnswer> ask;
    void Settle(bool answer) {
      if (!answer) check.Settle(false);
    }
    // Readies the session check's next pass without waiting for the store:
    // a due ask goes to the pool while the archive goes on (the check
    // counting from it), and its answer counts once it came. Only an ask
    // still out when the next one is due is waited for.
    asio::awaitable<void> Ready() {
      if (ask && ask->Ready()) Settle(co_await std::exchange(ask, std::nullopt)->Answer());
      if (!check.Due()) co_return;
      if (ask) Settle(co_await std::exchange(ask, std::nullopt)->Answer());
      if (!check.Due()) co_return;  // a no came
      ask = httpserver::PendingAnswer::Start(check.Allowed());
      check.Settle(true);
    }
    asio::awaitable<bool> Pass() {
      co_await Ready();
      co_return check.Pass();
    }
  };

  // Adds every regular file below `dir` (lexical order, folders walked into
  // without entries of their own), passing the session check before each
  // item and each read.
  asio::awaitable<Result<void>> Walk(ArchiveRun& run, const std::string& dir) {
    std::optional<securefile::File> opened;
    int fd = run.root;
    if (dir != ".") {
      auto d = safeOpenFlags(run.root, dir, O_RDONLY | O_DIRECTORY);
      if (!d) co_return core::Fail(d.error());
      opened = std::move(*d);
      fd = opened->Fd();
    }
    auto names = ReadDirectory(fd, dir, kWalkEntries);
    if (!names) co_return core::Fail(names.error());
    std::sort(names->begin(), names->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const auto& n : *names) {
      if (run.r.ctx.Done()) co_return core::Fail(run.r.ctx.Err().value_or(core::Err("context canceled")));
      if (!co_await run.Pass()) co_return core::Fail(PermissionDenied());
      const std::string joined = JoinPath(dir, n.name);
      auto st = LstatBeneath(run.root, joined);
      if (!st) co_return core::Fail(st.error());
      if (S_ISDIR(st->st_mode)) {
        auto sub = co_await Walk(run, joined);
        if (!sub) co_return sub;
        continue;
      }
      if (!S_ISREG(st->st_mode)) co_return core::Fail(InvalidRequest());
      auto f = safeOpen(run.root, joined);
      if (!f) co_return core::Fail(f.error());
      authorizedReader reader(std::move(*f), run.check);
      if (auto b = run.zip.Begin(joined, st->st_size); !b) co_return b;
      for (;;) {
        // The ask a read would make goes to the pool instead.
        co_await run.Ready();
        auto k = reader.Read(run.buf);
        if (!k) co_return core::Fail(k.error());
        if (*k == 0) break;
        if (auto z = run.zip.Write(std::string_view(run.buf.data(), *k)); !z) co_return z;
        if (auto sent = co_await run.Send(kCopyBuffer); !sent) co_return sent;
      }
    }
    co_return core::Ok();
  }

  Store& s_;
  const PublicOptions options_;
  std::atomic<int> busy_{0};
};

}  // namespace

void securityHeaders(ResponseWriter& w) {
  auto& h = w.Head();
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Referrer-Policy", "same-origin");
  h.Set("X-Robots-Tag", "noindex, nofollow");
  h.Set("Content-Security-Policy",
        "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'; "
        "base-uri 'none'");
}

std::string preferredLocale(std::string_view header) {
  struct Tag {
    std::string base;
    double q = 1;
  };
  std::vector<Tag> tags;
  for (std::string_view rest = header; !rest.empty();) {
    const size_t comma = rest.find(',');
    std::string_view item = core::TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (item.empty()) continue;
    Tag t;
    const size_t semi = item.find(';');
    std::string_view tag = core::TrimSpace(item.substr(0, semi));
    if (semi != std::string_view::npos) {
      std::string_view param = core::TrimSpace(item.substr(semi + 1));
      if (!param.starts_with("q=") && !param.starts_with("Q=")) return "en";
      const std::string num(param.substr(2));
      char* end = nullptr;
      t.q = std::strtod(num.c_str(), &end);
      if (num.empty() || end != num.c_str() + num.size() || t.q < 0 || t.q > 1) return "en";
    }
    if (tag.empty() || tag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-*") !=
                           std::string_view::npos) {
      return "en";
    }
    t.base = core::ToLowerASCII(tag.substr(0, tag.find('-')));
    tags.push_back(std::move(t));
  }
  std::stable_sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.q > b.q; });
  for (const auto& t : tags) {
    if (t.base == "en") return "en";
    if (t.base == "zh") return "zh-CN";
  }
  return "en";
}

Language publicLanguage(ResponseWriter& w, const Request& r) {
  Language out;
  const std::string cookie = CookieValue(r.header, kLanguageCookie);
  out.Preference = ValidLanguage(cookie) ? cookie : "system";
  if (r.method == "GET") {
    if (auto q = r.Query("lang"); q && ValidLanguage(*q)) {
      SetCookie(w, kLanguageCookie, *q, 31536000);
      out.Preference = *q;
    }
  }
  out.Locale = out.Preference == "system" ? preferredLocale(r.header.Get("Accept-Language")) : out.Preference;
  w.Head().Set("Content-Language", out.Locale);
  w.Head().Add("Vary", "Accept-Language, Cookie");
  return out;
}

std::string publicClientAddress(const Request& r, std::optional<uid_t> front_proxy) {
  std::string host = r.remote_addr;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  auto peer = core::IPAddr::Parse(host);
  if (front_proxy && peer && peer->Unmap().IsLoopback() && detail::LoopbackSocketOwner(r.remote_addr) == front_proxy) {
    const std::string fwd(core::TrimSpace(r.header.Get("X-Forwarded-For")));
    if (auto a = core::IPAddr::Parse(fwd); a) return fwd;
  }
  return host;
}

namespace detail {

namespace {

// The address of `peer` as /proc/net/tcp (IPv4) or tcp6 writes a local
// address: each 32-bit word of the address in the machine's byte order,
// in upper-case hex, then ":" and the port in hex.
std::optional<std::pair<std::string, std::string>> ProcAddress(const std::string& peer) {
  std::string host = peer, port;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    if (close == std::string::npos || host.size() < close + 2 || host[close + 1] != ':') return std::nullopt;
    port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else {
    const size_t colon = host.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  auto ip = core::IPAddr::Parse(host);
  if (!ip || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int p = std::stoi(port);
  // An IPv4-mapped peer came to an IPv6 socket: it is in tcp6.
  const bool v4 = ip->Is4();
  std::string hex;
  for (size_t w = 0; w + 4 <= ip->size(); w += 4) {
    uint32_t word = 0;
    std::memcpy(&word, ip->data() + w, 4);
    hex += fmt::format("{:08X}", word);
  }
  return std::pair{v4 ? std::string("/proc/net/tcp") : std::string("/proc/net/tcp6"), fmt::format("{}:{:04X}", hex, p)};
}

std::optional<uid_t> RealLoopbackSocketOwner(const std::string& peer) {
  auto want = ProcAddress(peer);
  if (!want) return std::nullopt;
  std::ifstream table(want->first);
  std::string line;
  std::optional<uid_t> owner;
  std::getline(table, line);  // the column heads
  while (std::getline(table, line)) {
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::istringstream fields(line);
    std::string sl, local, rem, st, queues, timer, retr;
    long uid = -1;
    if (!(fields >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid)) continue;
    if (local != want->second) continue;
    if (owner && *owner != static_cast<uid_t>(uid)) return std::nullopt;
    owner = static_cast<uid_t>(uid);
  }
  return owner;
}

}  // namespace

core::Seam<std::optional<uid_t>(const std::string&)> LoopbackSocketOwner{RealLoopbackSocketOwner};

}  // namespace detail

std::string localizedMessage(std::string_view locale, std::string_view message) {
  const std::string_view m = core::TrimSpace(message);
  for (const auto& [en, zh] : publicDictionary()) {
    if (en == m || zh == m) return locale == "zh-CN" ? zh : en;
  }
  return std::string(message);
}

authorizedReader::authorizedReader(securefile::File file, checkedItems& check) : reader_(std::move(file), check) {}

Result<size_t> authorizedReader::Read(std::span<char> buf) { return reader_.Read(buf); }

Result<int64_t> authorizedReader::WriteTo(const core::Output& dest, std::span<char> buf) {
  int64_t total = 0;
  for (;;) {
    ZA_ASSIGN_OR_RETURN(size_t n, Read(buf));
    if (n == 0) return total;
    ZA_RETURN_IF_ERROR(dest(std::string_view(buf.data(), n)));
    total += static_cast<int64_t>(n);
  }
}

httpserver::Handler PublicHandler(Store& store, PublicOptions options) {
  auto site = std::make_shared<Site>(store, options);
  return [site](Request& r, ResponseWriter& w) { return site->Serve(r, w); };
}

}  // namespace zanthera::workerfiles
