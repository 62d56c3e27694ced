// The records of the private file API as the client reads them, the relayed
// request's decoder and the endpoints that may be relayed.

#include <istream>
#include <sstream>

#include "core/json_fold.h"
#include "core/json_record.h"
#include "device/files/client.h"

namespace zanthera::clientfiles {

namespace {

using core::ordered_json;
using core::Result;

// The error object is built on first use and never destroyed, so the reference stays valid even
// while other statics are torn down at exit.
const core::Err& NotRecord() {
  static const core::Err& e = *new core::Err("json: cannot decode the reply into a record");
  return e;
}

// The reads report nothing here: the caller must check the record's Result() before it uses the
// returned entry.
workerfiles::Entry ReadEntry(core::JSONRecord& r) {
  workerfiles::Entry e;
  r.String("name", e.Name);
  r.String("path", e.Path);
  r.Bool("directory", e.Directory);
  r.Int("size", e.Size);
  r.Int("modified", e.Modified);
  r.String("version", e.Version);
  return e;
}

}  // namespace

Result<workerfiles::Listing> DecodeListing(const ordered_json& j) {
  if (!j.is_object()) return core::Fail(NotRecord());
  core::JSONRecord r(j);
  workerfiles::Listing l;
  r.String("path", l.Path);
  for (auto& e : r.ObjectList("entries")) {
    l.Entries.push_back(ReadEntry(e));
    // Checked inside the loop, so the first bad entry fails the whole listing and no partial list
    // is returned.
    ZA_RETURN_IF_ERROR(e.Result());
  }
  ZA_RETURN_IF_ERROR(r.Result());
  return l;
}

Result<workerfiles::Upload> DecodeUpload(const ordered_json& j) {
  if (!j.is_object()) return core::Fail(NotRecord());
  core::JSONRecord r(j);
  workerfiles::Upload u;
  r.String("id", u.ID);
  r.String("path", u.Path);
  r.Int("size", u.Size);
  r.Int("offset", u.Offset);
  r.String("version", u.Version);
  r.String("sha256", u.SHA256);
  r.Bool("committed", u.Committed);
  ZA_RETURN_IF_ERROR(r.Result());
  return u;
}

Result<void> DecodeRequest(const httpclient::BodySource& read, workerfiles::RequestRecord& dest) {
  constexpr size_t kLimit = 65537;
  std::string text;
  char buf[4096];
  while (text.size() < kLimit) {
    // Asks for no more than the room left below kLimit. After sixteen full reads of 4096 bytes
    // text holds 65536, so the next read asks for one byte.
    auto n = read(std::span(buf, std::min(sizeof buf, kLimit - text.size())));
    if (!n) return core::Fail(n.error());
    if (*n == 0) break;
    text.append(buf, *n);
  }
  // One value, then only white space.
  std::istringstream in(text);
  ordered_json value;
  try {
    in >> value;
  } catch (const std::exception& e) {
    // Empty input ends up here too, since the parser throws when it finds no value.
    return core::Fail(std::string("invalid json: ") + e.what());
  }
  // The extraction stops after one value, so the remainder is checked by hand: "{} \n" passes, "{}
  // {}" is refused.
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return core::Fail("unexpected request data");
  }
  ZA_ASSIGN_OR_RETURN(ordered_json folded, core::FoldKeys(value, dest.Keys(), core::UnknownKeys::kRefuse));
  return dest.Read(folded);
}

bool ValidEndpoint(std::string_view e) {
  if (e.size() > 8192 || e.empty() || e.front() != '/') return false;
  for (unsigned char c : e) {
    // The loop variable is unsigned because a signed char would make bytes from 0x80 up negative,
    // and this test would refuse them.
    if (c < 0x20 || c == 0x7f) return false;  // CR, LF, NUL and the other controls
  }
  // The query plays no part in the match: "/v1/list?x=1" is compared as "/v1/list". Without a '?',
  // find gives npos and substr keeps the whole string.
  std::string_view raw = e.substr(0, e.find('?'));
  auto path = httpserver::Unescape(raw, false);
  if (!path) return false;
  static const char* const kFixed[] = {"/v1/list",   "/v1/mkdir",   "/v1/rename",
                                       "/v1/shares", "/v1/publish", "/v1/uploads"};
  for (const char* p : kFixed) {
    if (*path == p) return true;
  }
  std::string_view rest = *path;
  // An unfinished upload, to look at or cancel; its chunks and commit are
  // the transfer job's.
  if (rest.starts_with("/v1/uploads/")) {
    rest.remove_prefix(12);
    // Exactly 48 characters must follow the prefix, so an ID with "/commit" after it fails on
    // length.
    return rest.size() == 48 && rest.find('/') == std::string_view::npos;
  }
  if (!rest.starts_with("/v1/shares/")) return false;
  rest.remove_prefix(11);
  // The length is tested first because remove_prefix(48) on a shorter view is undefined. What
  // follows the 48 characters must be nothing or one of the two actions below.
  if (rest.size() < 48 || rest.substr(0, 48).find('/') != std::string_view::npos) return false;
  rest.remove_prefix(48);
  return rest.empty() || rest == "/revoke" || rest == "/pin";
}

}  // namespace zanthera::clientfiles
