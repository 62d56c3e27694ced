/*
 * Serves the file store over HTTP with JSON replies. A request enters through PrivateHandler's
 * lambda, and the router picks an API member, which takes its input from the query, the path or a
 * decoded body. The store call then runs inside Offload, away from the connection's coroutine, and
 * its result goes to respond, which turns an error into a status through StatusOf. Read departs
 * from this on success: it streams the file with ServeFile. Handlers keep their input in local
 * variables, so requests share only the store and the routes set up in the constructor.
 */
#include "worker/files/api.h"

#include <cerrno>
#include <charconv>
#include <memory>

#include <fmt/format.h>

#include "core/json_fold.h"
#include "core/os_error.h"
#include "platform/httpserver/blocking.h"
#include "platform/httpserver/content.h"
#include "platform/httpserver/router.h"
#include "platform/sqlite/database.h"
#include "worker/files/ids.h"

namespace zanthera::workerfiles {

namespace {

using core::ordered_json;
using core::Result;
using httpserver::Offload;
using httpserver::Request;
using httpserver::ResponseWriter;

constexpr int64_t kMaxJSONBody = 64 << 10;
constexpr int64_t kMaxPatchBody = (4 << 20) + 1;  // one byte over, so the store sees an oversized chunk

ordered_json OK() { return {{"ok", true}}; }

// Gives store calls that return no value the {"ok":true} body, while their error passes on
// unchanged so that StatusOf can still recognise it.
Result<ordered_json> Done(const Result<void>& r) {
  if (!r) return core::Fail(r.error());
  return OK();
}

// Which ToJSON runs is settled by T, so a new result type needs its own overload before a handler
// can pass it here.
template <class T>
Result<ordered_json> AsJSON(const Result<T>& r) {
  if (!r) return core::Fail(r.error());
  return ToJSON(*r);
}

std::string ShareURL(const std::string& host, const std::string& id) { return "https://" + host + "/links/" + id; }

// strconv's wording, which callers of the API know.
Result<int64_t> ParseOffset(const std::string& s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars accepts a minus sign but no plus, so a leading one is stepped over: "+42" reads as
  // 42.
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  // p != e catches trailing characters: "12x" stops at the x. Twenty nines are consumed to the end
  // with result_out_of_range, so they pass this test and get the range message below; followed by
  // an x they count as bad syntax.
  if (s.empty() || ec == std::errc::invalid_argument || p != e) {
    return core::Fail(fmt::format("strconv.ParseInt: parsing \"{}\": invalid syntax", s));
  }
  if (ec == std::errc::result_out_of_range) {
    return core::Fail(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s));
  }
  return v;
}

using R = Request;
using W = ResponseWriter;

// The routes capture `this`, so an instance must stay at one address for as long as its router is
// used. PrivateHandler creates it in place behind a shared_ptr for that.
class API {
 public:
  explicit API(Store& s) : s_(s) {
    // Wraps a member function pointer in a closure of the shape the router takes, so each route
    // below is one line.
    auto route = [this](const char* m, const char* p, asio::awaitable<void> (API::*f)(R&, W&)) {
      router_.Handle(m, p, [this, f](R& r, W& w) { return (this->*f)(r, w); });
    };
    route("GET", "/v1/list", &API::List);
    route("GET", "/v1/read", &API::Read);
    route("POST", "/v1/mkdir", &API::Mkdir);
    route("POST", "/v1/rename", &API::Rename);
    route("GET", "/v1/uploads", &API::ListUploads);
    route("POST", "/v1/uploads", &API::BeginUpload);
    route("GET", "/v1/uploads/{id}", &API::GetUpload);
    route("PATCH", "/v1/uploads/{id}", &API::WriteUpload);
    route("DELETE", "/v1/uploads/{id}", &API::CancelUpload);
    route("POST", "/v1/uploads/{id}/commit", &API::CommitUpload);
    route("GET", "/v1/shares", &API::Shares);
    route("POST", "/v1/shares", &API::CreateShare);
    route("POST", "/v1/shares/{id}/revoke", &API::Revoke);
    route("POST", "/v1/shares/{id}/pin", &API::RotatePIN);
    route("DELETE", "/v1/shares/{id}", &API::DeleteShare);
  }

  asio::awaitable<void> Serve(R& r, W& w) { return router_.Serve(r, w); }

 private:
  asio::awaitable<void> List(R& r, W& w) {
    std::string path = r.Query("path").value_or("");
    // Only the exact text "true" shows hidden entries; "1" or "True" count as false.
    bool hidden = r.Query("hidden").value_or("") == "true";
    // The lambda captures locals by reference. They live in the coroutine frame, which is
    // suspended but not destroyed while the store works, so they must be declared before the
    // co_await and not be temporaries.
    co_await respond(w, AsJSON(co_await Offload([&] { return s_.List(path, hidden); })));
  }

  asio::awaitable<void> Read(R& r, W& w) {
    std::string path = r.Query("path").value_or("");
    std::string version = r.Query("version").value_or("");
    // `f` stays in this frame until ServeFile has finished, and with it the File whose descriptor
    // the body carries. Do not narrow its scope.
    auto f = co_await Offload([&] { return s_.Read(path, version); });
    if (!f) {
      co_await respond(w, core::Fail(f.error()));
      co_return;
    }
    // Set before ServeFile, which sends the head. The namespace is spelled out because the local
    // string `version` hides the function of that name.
    w.Head().Set("ETag", "\"" + workerfiles::version(f->Stat) + "\"");
    // Read (or sent by the kernel) by the connection's own task, in large
    // pieces. Named, not built inside the co_await
    // (scripts/check-awaited-captures).
    httpserver::FileBody body{.fd = f->File.Fd()};
    co_await httpserver::ServeFile(w, r, path, f->Stat.st_mtime, f->Stat.st_size, std::move(body));
  }

  asio::awaitable<void> Mkdir(R& r, W& w) {
    MkdirRequest in;
    // On failure `in` may be partly filled, so the handler answers and leaves before the store
    // sees it. The other handlers with a JSON body follow the same pattern.
    if (auto d = co_await decode(w, r, in); !d) {
      co_await respond(w, core::Fail(d.error()));
      co_return;
    }
    co_await respond(w, Done(co_await Offload([&] { return s_.Mkdir(in.Path); })));
  }

  asio::awaitable<void> Rename(R& r, W& w) {
    RenameRequest in;
    if (auto d = co_await decode(w, r, in); !d) {
      co_await respond(w, core::Fail(d.error()));
      co_return;
    }
    co_await respond(w, Done(co_await Offload([&] { return s_.Rename(in.From, in.To, in.Version); })));
  }

  asio::awaitable<void> BeginUpload(R& r, W& w) {
    BeginUploadRequest in;
    if (auto d = co_await decode(w, r, in); !d) {
      co_await respond(w, core::Fail(d.error()));
      co_return;
    }
    co_await respond(w,
                     AsJSON(co_await Offload([&] { return s_.BeginUpload(in.Path, in.Size, in.Version, in.SHA256); })));
  }

  asio::awaitable<void> ListUploads(R&, W& w) {
    // The rows are turned into JSON within the offloaded call too, so one result, list or error,
    // comes back to be answered.
    auto list = co_await Offload([&]() -> Result<ordered_json> {
      ZA_ASSIGN_OR_RETURN(auto uploads, s_.UnfinishedUploads());
      ordered_json out = ordered_json::array();
      for (const auto& u : uploads) {
        ordered_json j = ToJSON(u);
        // Added for this listing only; the single-upload replies carry just what ToJSON gives.
        j["created"] = u.Created;
        out.push_back(std::move(j));
      }
      return out;
    });
    co_await respond(w, list);
  }

  asio::awaitable<void> GetUpload(R& r, W& w) {
    std::string id = r.PathValue("id");
    co_await respond(w, AsJSON(co_await Offload([&] { return s_.Upload(id); })));
  }

  asio::awaitable<void> WriteUpload(R& r, W& w) {
    std::string id = r.PathValue("id");
    // Parsed before the body is touched, so a bad offset is answered with 400 without reading the
    // chunk.
    auto offset = ParseOffset(r.header.Get("Upload-Offset"));
    if (!offset) {
      co_await respond(w, core::Fail(offset.error()));
      co_return;
    }
    // The limit must be in place before the store starts reading. It is 4 * 1048576 + 1 = 4194305
    // bytes, so a chunk one byte too long still reaches the store.
    r.body->SetLimit(kMaxPatchBody);
    auto body = httpserver::BlockingBody(r);
    co_await respond(w, AsJSON(co_await Offload([&] { return s_.WriteUpload(r.ctx, id, *offset, body); })));
  }

  asio::awaitable<void> CancelUpload(R& r, W& w) {
    std::string id = r.PathValue("id");
    co_await respond(w, Done(co_await Offload([&] { return s_.CancelUpload(id); })));
  }

  asio::awaitable<void> CommitUpload(R& r, W& w) {
    std::string id = r.PathValue("id");
    co_await respond(w, AsJSON(co_await Offload([&] { return s_.CommitUpload(id); })));
  }

  asio::awaitable<void> Shares(R&, W& w) {
    auto list = co_await Offload([&]() -> Result<ordered_json> {
      ZA_ASSIGN_OR_RETURN(auto shares, s_.Shares());
      const std::string host = s_.Hostname();
      ordered_json out = ordered_json::array();
      for (auto& sh : shares) {
        // The URL is composed at reply time from the current hostname; without a hostname the
        // share keeps the URL the store gave it. The name is fetched once, so one listing uses the
        // same host throughout.
        if (!host.empty()) sh.URL = ShareURL(host, sh.ID);
        out.push_back(ToJSON(sh));
      }
      return out;
    });
    co_await respond(w, list);
  }

  asio::awaitable<void> CreateShare(R& r, W& w) {
    CreateShareRequest in;
    if (auto d = co_await decode(w, r, in); !d) {
      co_await respond(w, core::Fail(d.error()));
      co_return;
    }
    auto created = co_await Offload([&]() -> Result<ordered_json> {
      ZA_ASSIGN_OR_RETURN(auto c, s_.CreateShare(r.ctx, in.Paths, in.Name, in.Days));
      const std::string host = s_.Hostname();
      // Must come before ToJSON, which would otherwise write the share without the composed URL.
      if (!host.empty()) c.Share.URL = ShareURL(host, c.Share.ID);
      return ToJSON(c);
    });
    co_await respond(w, created);
  }

  asio::awaitable<void> Revoke(R& r, W& w) {
    std::string id = r.PathValue("id");
    co_await respond(w, Done(co_await Offload([&] { return s_.Revoke(id); })));
  }

  asio::awaitable<void> RotatePIN(R& r, W& w) {
    std::string id = r.PathValue("id");
    auto pin = co_await Offload([&] { return s_.RotatePIN(id); });
    if (!pin) {
      co_await respond(w, core::Fail(pin.error()));
      co_return;
    }
    ordered_json out = ordered_json::object();
    out["pin"] = *pin;
    co_await respond(w, out);
  }

  asio::awaitable<void> DeleteShare(R& r, W& w) {
    std::string id = r.PathValue("id");
    co_await respond(w, Done(co_await Offload([&] { return s_.DeleteShare(id); })));
  }

  // Held by reference: the store has to outlive this object and the requests that run on it.
  Store& s_;
  httpserver::Router router_;
};

// Each table must agree with the Read of its record. decode refuses a member that is not in the
// table, and one listed here but not read would be accepted and silently ignored.
constexpr std::string_view kMkdirKeys[] = {"Path"};
constexpr std::string_view kRenameKeys[] = {"From", "To", "Version"};
constexpr std::string_view kUploadKeys[] = {"Path", "Size", "Version", "SHA256"};
constexpr std::string_view kShareKeys[] = {"Paths", "Name", "Days"};

}  // namespace

std::span<const std::string_view> MkdirRequest::Keys() const { return kMkdirKeys; }
Result<void> MkdirRequest::Read(const ordered_json& folded) {
  core::JSONRecord r(folded);
  r.String("Path", Path);
  return r.Result();
}

std::span<const std::string_view> RenameRequest::Keys() const { return kRenameKeys; }
Result<void> RenameRequest::Read(const ordered_json& folded) {
  core::JSONRecord r(folded);
  r.String("From", From);
  r.String("To", To);
  r.String("Version", Version);
  return r.Result();
}

std::span<const std::string_view> BeginUploadRequest::Keys() const { return kUploadKeys; }
Result<void> BeginUploadRequest::Read(const ordered_json& folded) {
  core::JSONRecord r(folded);
  r.String("Path", Path);
  r.Int("Size", Size);
  r.String("Version", Version);
  r.String("SHA256", SHA256);
  return r.Result();
}

std::span<const std::string_view> CreateShareRequest::Keys() const { return kShareKeys; }
Result<void> CreateShareRequest::Read(const ordered_json& folded) {
  core::JSONRecord r(folded);
  r.String("Name", Name);
  r.Int("Days", Days);
  // The record's errors are reported before Paths is looked at, because the list is read outside
  // `r` and r.Result() would not cover it.
  ZA_RETURN_IF_ERROR(r.Result());
  // An absent or null list leaves Paths empty without an error here, so the store is the one to
  // judge an empty share.
  if (auto it = folded.find("Paths"); it != folded.end() && !it->is_null()) {
    ZA_ASSIGN_OR_RETURN(Paths, core::StringList(*it));
  }
  return core::Ok();
}

// Every failure is flattened to InvalidRequest, so the client gets one text whether the JSON, a
// member name or a type was wrong. `dest` is filled only by the last step, after the whole body
// has been read and parsed.
asio::awaitable<Result<void>> decode(ResponseWriter& w, Request& r, RequestRecord& dest) {
  r.body->SetLimit(kMaxJSONBody);
  std::string body;
  std::array<char, 8192> buf;
  for (;;) {
    auto n = co_await r.body->Read(buf);
    if (!n) {
      // The rest of an oversized body is still unread on the connection and would be taken for the
      // start of the next request, so the connection cannot be reused.
      if (n.error().Is(httpserver::BodyTooLarge())) w.CloseAfter();
      co_return core::Fail(InvalidRequest());
    }
    // A read of zero bytes marks the end of the body; an empty body then fails in ParseJSON.
    if (*n == 0) break;
    body.append(buf.data(), *n);
  }
  auto parsed = core::ParseJSON(body);
  if (!parsed) co_return core::Fail(InvalidRequest());
  if (parsed->is_null()) co_return core::Ok();  // null fills nothing, as for any record
  // Brings member names to the spelling in Keys, so "path" arrives as "Path" and Read can look
  // names up exactly.
  auto folded = core::FoldKeys(*parsed, dest.Keys(), core::UnknownKeys::kRefuse);
  if (!folded) co_return core::Fail(InvalidRequest());
  if (!dest.Read(*folded)) co_return core::Fail(InvalidRequest());
  co_return core::Ok();
}

// Tests for the specific errors come first and everything left is 400, so a store failure such as
// ENOSPC also answers 400. An error needing another status must be recognised above the last line.
int StatusOf(const core::Err& err) {
  if (core::IsErrno(err, EACCES) || core::IsErrno(err, EPERM)) return 403;
  // A row that is not there is a missing resource too: an upload purged
  // after its seven days must read as gone, not as a bad request.
  if (core::IsErrno(err, ENOENT) || err.Is(sqlite::NoRow())) return 404;
  if (err.Is(FileChanged())) return 409;
  return 400;
}

// Headers go in before WriteHeader, and the text is a named local so that it outlives the
// suspension in WriteText. On failure the error's message is sent to the client as it stands, so
// store messages are part of the API.
asio::awaitable<void> respond(ResponseWriter& w, Result<ordered_json> value) {
  w.Head().Set("Content-Type", "application/json");
  if (value) {
    w.WriteHeader(200);
    std::string text = core::EncodeJSONCompact(*value) + "\n";
    (void)co_await w.WriteText(text);  // a broken connection ends the exchange
    co_return;
  }
  w.WriteHeader(StatusOf(value.error()));
  ordered_json body = ordered_json::object();
  body["error"] = value.error().Message();
  std::string text = core::EncodeJSONCompact(body) + "\n";
  (void)co_await w.WriteText(text);
}

httpserver::Handler PrivateHandler(Store& store) {
  // Copies of the handler share this one API. The awaitable from Serve works on that object
  // without owning it, so a copy of the handler must stay alive until its running requests have
  // ended.
  auto api = std::make_shared<API>(store);
  return [api](Request& r, ResponseWriter& w) { return api->Serve(r, w); };
}

}  // namespace zanthera::workerfiles
