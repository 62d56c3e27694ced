#include "device/files/jobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "core/clock.h"
#include "core/hex.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "platform/sqlite/database.h"

namespace zanthera::clientfiles {

namespace {

using core::ordered_json;
using core::Result;

constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS jobs (id TEXT PRIMARY KEY, body TEXT NOT NULL, "
    "desired TEXT NOT NULL DEFAULT 'run', lease INTEGER NOT NULL DEFAULT 0, "
    "holder_pid INTEGER NOT NULL DEFAULT 0, holder_start TEXT NOT NULL DEFAULT '')";

Result<bool> HaveHolderColumns(sqlite::Conn& c) {
  ZA_ASSIGN_OR_RETURN(auto st, c.Prepare("SELECT count(*) FROM pragma_table_info('jobs') WHERE name='holder_pid'"));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  return row && st.Int64(0) == 1;
}

// A database from before leases named their holder gains the columns. Only
// then is the write lock taken: a runner may hold it for a while.
Result<void> AddHolderColumns(sqlite::Database& db) {
  {
    sqlite::Conn c = db.Hold();
    ZA_ASSIGN_OR_RETURN(bool have, HaveHolderColumns(c));
    if (have) return core::Ok();
  }
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db.Begin(core::Background()));
  ZA_ASSIGN_OR_RETURN(bool have, HaveHolderColumns(tx));
  if (!have) {
    ZA_RETURN_IF_ERROR(
        tx.Exec("ALTER TABLE jobs ADD COLUMN holder_pid INTEGER NOT NULL DEFAULT 0;"
                "ALTER TABLE jobs ADD COLUMN holder_start TEXT NOT NULL DEFAULT ''"));
  }
  return tx.Commit();
}

// Whether the holder a lease names still runs. A lease of a runner from
// before holders were named (pid 0) holds until it lapses.
bool HolderRuns(int64_t pid, const std::string& start) {
  if (pid <= 0) return true;
  return !start.empty() && detail::ProcessIdentity(pid) == start;
}

// A small file's text (of /proc), nothing when it cannot be read.
std::optional<std::string> ReadSmall(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return out;
}

struct Holder {
  int64_t pid;
  std::string start;
};

Holder Self() {
  const int64_t pid = ::getpid();
  return Holder{pid, detail::ProcessIdentity(pid)};
}

int64_t Now() { return core::UnixSeconds(core::WallNow()); }

Result<void> MkdirAll(const std::string& dir) {
  std::string at;
  for (size_t i = 0; i <= dir.size(); ++i) {
    if (i == dir.size() || (dir[i] == '/' && i > 0)) {
      at = dir.substr(0, i);
      if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(core::ErrnoErr(errno, "mkdir", at));
    }
  }
  return core::Ok();
}

std::string Parent(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// A name a listing gave: one plain element.
bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

// Whether the cleaned `target` lies at or below the cleaned `dest`.
bool Beneath(const std::string& dest, const std::string& target) {
  if (target == ".." || target.starts_with("../") || target.starts_with("/")) return false;
  if (dest == ".") return true;
  return target == dest || target.starts_with(dest + "/");
}

const core::Err& Invalid() {
  static const core::Err& e = *new core::Err("invalid file request");
  return e;
}

// A SHA-256 over what passes through.
struct Digest {
  Digest() : ctx(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void Add(const char* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string Hex() {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, out, &n);
    return core::HexEncode(std::span<const uint8_t>(out, n));
  }
  EVP_MD_CTX* ctx;
};

// Reads a source stream one block ahead of its user: while the caller works
// on one block (hashes it, or has it on the wire), a thread fills the other
// from the stream, so the source's reading and the caller's work overlap.
// The stream is only ever read in order, one block at a time; a read's
// error comes out of the Wait that would have done the read. The pending
// read is waited for before the reader goes, so the stream can be closed
// after it.
class ReadAhead {
 public:
  ReadAhead(Reply& r, size_t block) : r_(r), bufs_{std::vector<char>(block), std::vector<char>(block)} {}
  ~ReadAhead() {
    if (pending_.valid()) pending_.wait();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // Starts reading the next block: exactly `n` bytes when `exact` (a stream
  // that ends first fails), else up to a whole block, fewer only at the end.
  void Start(size_t n, bool exact) {
    next_ ^= 1;
    std::vector<char>& buf = bufs_[next_];
    Reply& r = r_;
    n = std::min(n, buf.size());
    auto read = [&r, &buf, n, exact]() -> Result<size_t> {
      size_t got = 0;
      while (got < n) {
        ZA_ASSIGN_OR_RETURN(size_t k, r.Read(std::span(buf.data() + got, n - got)));
        if (k == 0) {
          if (exact) return core::Fail("unexpected EOF");
          break;
        }
        got += k;
      }
      return got;
    };
    // Without a thread to spare the block is read by the Wait that needs it.
    try {
      pending_ = std::async(std::launch::async, read);
    } catch (const std::system_error&) {
      pending_ = std::async(std::launch::deferred, read);
    }
  }
  // The block started last (empty at the end of the stream), or its error.
  Result<std::span<const char>> Wait() {
    Result<size_t> n = pending_.get();
    if (!n) return core::Fail(n.error());
    return std::span<const char>(bufs_[next_].data(), *n);
  }

 private:
  Reply& r_;
  std::vector<char> bufs_[2];
  int next_ = 1;
  std::future<Result<size_t>> pending_;
};

const core::Err& OffsetMoved() {
  static const core::Err& e = *new core::Err("the destination's offset moved by other than the piece sent");
  return e;
}

Result<workerfiles::Upload> UploadCall(Client& c, const core::Context& ctx, const std::string& method,
                                       const std::string& path, const ordered_json* in) {
  ordered_json out;
  ZA_RETURN_IF_ERROR(c.JSON(ctx, method, path, in, &out));
  return DecodeUpload(out);
}

// Requests outstanding at once while a file's pieces go out.
constexpr size_t kPiecesInFlight = 2;

// A request body of `block`, which must stay as it is until the request
// was written.
Body PieceBody(std::span<const char> block) {
  auto sent = std::make_shared<size_t>(0);
  return Body{.read = [block, sent](std::span<char> out) -> Result<size_t> {
                size_t k = std::min(out.size(), block.size() - *sent);
                std::copy_n(block.data() + *sent, k, out.data());
                *sent += k;
                return k;
              },
              .length = static_cast<int64_t>(block.size())};
}

// The upload record a PATCH reply's body holds (at most kMaxJSONReply
// bytes); the reply closed.
Result<workerfiles::Upload> UploadReply(Reply& reply) {
  std::string text;
  char rbuf[4096];
  for (;;) {
    auto k = reply.Read(rbuf);
    if (!k) return core::Fail(k.error());
    if (*k == 0) break;
    text.append(rbuf, *k);
    if (text.size() > kMaxJSONReply) return core::Fail("upload reply too long");
  }
  reply.Close();
  ZA_ASSIGN_OR_RETURN(ordered_json j, core::ParseJSON(text));
  return DecodeUpload(j);
}

}  // namespace

const core::Err& AnotherRunner() {
  static const core::Err& e = *new core::Err("another runner is working on this transfer");
  return e;
}

namespace detail {

core::Seam<std::string(int64_t)> ProcessIdentity{[](int64_t pid) -> std::string {
  auto stat = ReadSmall("/proc/" + std::to_string(pid) + "/stat");
  auto boot = ReadSmall("/proc/sys/kernel/random/boot_id");
  if (!stat || !boot) return {};
  // "pid (comm) state ppid ...": the name may hold anything, so the fields
  // are counted from its closing parenthesis; the start time is field 22.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return {};
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const size_t sp = rest.find(' ');
    fields.push_back(rest.substr(0, sp));
    rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp);
  }
  // fields[0] is field 3 (the state), fields[19] field 22 (the start time).
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return {};
  std::string b = *boot;
  while (!b.empty() && (b.back() == '\n' || b.back() == ' ')) b.pop_back();
  return b + " " + std::string(fields[19]);
}};

core::Seam<Result<void>(unsigned char*, size_t)> JobRandom{[](unsigned char* out, size_t n) -> Result<void> {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return core::Fail("read random bytes: the random source failed");
  return core::Ok();
}};

std::string Base(const std::string& p) {
  if (p.empty()) return ".";
  std::string s = p;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string Join(const std::string& dir, const std::string& name) {
  std::string all = dir.empty() ? name : name.empty() ? dir : dir + "/" + name;
  const bool rooted = all.starts_with("/");
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= all.size()) {
    size_t j = all.find('/', i);
    if (j == std::string::npos) j = all.size();
    std::string e = all.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
    } else {
      out.push_back(e);
    }
    i = j + 1;
  }
  std::string r = rooted ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) r += (k ? "/" : "") + out[k];
  return r.empty() ? "." : r;
}

std::string Numbered(const std::string& base, int n) {
  size_t dot = base.rfind('.');
  std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr(dot);
  return fmt::format("{} ({}){}", stem, n, ext);
}

}  // namespace detail

ordered_json ToJSON(const Job& job) {
  ordered_json files = ordered_json::array();
  for (const auto& f : job.Files) {
    ordered_json j = {{"source", f.Source}, {"target", f.Target}, {"version", f.Version}, {"size", f.Size}};
    if (!f.UploadID.empty()) j["upload_id"] = f.UploadID;
    j["offset"] = f.Offset;
    j["done"] = f.Done;
    files.push_back(std::move(j));
  }
  ordered_json j = {{"id", job.ID},     {"worker_id", job.WorkerID}, {"direction", job.Direction},
                    {"name", job.Name}, {"policy", job.Policy},      {"status", job.Status}};
  if (!job.Error.empty()) j["error"] = job.Error;
  j["files"] = std::move(files);
  j["directories"] = job.Directories;
  j["bytes"] = job.Bytes;
  j["total"] = job.Total;
  j["updated"] = job.Updated;
  return j;
}

Result<Job> DecodeJob(const ordered_json& j) {
  if (!j.is_object()) return core::Fail("cannot decode job");
  core::JSONRecord r(j);
  Job job;
  r.String("id", job.ID);
  r.String("worker_id", job.WorkerID);
  r.String("direction", job.Direction);
  r.String("name", job.Name);
  r.String("policy", job.Policy);
  r.String("status", job.Status);
  r.String("error", job.Error);
  for (auto& fr : r.ObjectList("files")) {
    TransferFile f;
    fr.String("source", f.Source);
    fr.String("target", f.Target);
    fr.String("version", f.Version);
    fr.Int("size", f.Size);
    fr.String("upload_id", f.UploadID);
    fr.Int("offset", f.Offset);
    fr.Bool("done", f.Done);
    ZA_RETURN_IF_ERROR(fr.Result());
    job.Files.push_back(std::move(f));
  }
  r.Int("bytes", job.Bytes);
  r.Int("total", job.Total);
  r.Int("updated", job.Updated);
  ZA_RETURN_IF_ERROR(r.Result());
  if (auto it = j.find("directories"); it != j.end() && !it->is_null()) {
    ZA_ASSIGN_OR_RETURN(job.Directories, core::StringList(*it));
  }
  return job;
}

Result<std::unique_ptr<Jobs>> OpenJobs(const std::string& dir) {
  ZA_RETURN_IF_ERROR(MkdirAll(dir));
  std::unique_ptr<Jobs> jobs(new Jobs());
  ZA_ASSIGN_OR_RETURN(jobs->db_, sqlite::Database::Open(dir + "/transfers.db", {.busy_timeout_ms = 5000, .wal = true}));
  ZA_RETURN_IF_ERROR(jobs->db_->Hold().Exec(kSchema));
  ZA_RETURN_IF_ERROR(AddHolderColumns(*jobs->db_));
  return jobs;
}

Jobs::~Jobs() { (void)Close(); }

Result<void> Jobs::Close() {
  if (!db_) return core::Ok();
  auto r = db_->Close();
  db_.reset();
  return r;
}

Result<void> Jobs::Put(Job& job) { return Save(job, /*synced=*/true); }

Result<void> Jobs::PutProgress(Job& job) { return Save(job, /*synced=*/false); }

Result<void> Jobs::Save(Job& job, bool synced) {
  job.Updated = Now();
  constexpr std::string_view kSave =
      "INSERT INTO jobs(id,body) VALUES(?,?) ON CONFLICT(id) DO UPDATE SET body=excluded.body";
  const std::string body = core::EncodeJSONCompact(ToJSON(job));
  if (synced) return db_->Hold().Run(kSave, job.ID, body);
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background(), {.synced_commit = false}));
  ZA_RETURN_IF_ERROR(tx.Run(kSave, job.ID, body));
  return tx.Commit();
}

Result<Job> Jobs::Get(const std::string& id) {
  sqlite::Conn c = db_->Hold();
  ZA_ASSIGN_OR_RETURN(auto st, c.Prepare("SELECT body FROM jobs WHERE id=?"));
  ZA_RETURN_IF_ERROR(st.BindAll(id));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return core::Fail(sqlite::NoRow());
  ZA_ASSIGN_OR_RETURN(ordered_json j, core::ParseJSON(st.Text(0)));
  return DecodeJob(j);
}

Result<std::vector<Job>> Jobs::List() {
  sqlite::Conn c = db_->Hold();
  ZA_ASSIGN_OR_RETURN(
      auto st, c.Prepare("SELECT body,desired,lease,holder_pid,holder_start FROM jobs ORDER BY rowid DESC LIMIT 100"));
  std::vector<Job> out;
  const int64_t now = Now();
  for (;;) {
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    ZA_ASSIGN_OR_RETURN(ordered_json j, core::ParseJSON(st.Text(0)));
    ZA_ASSIGN_OR_RETURN(Job job, DecodeJob(j));
    const std::string desired = st.Text(1);
    const bool leased = st.Int64(2) >= now && HolderRuns(st.Int64(3), st.Text(4));
    if (desired == "pause" && job.Status != "completed") {
      job.Status = "paused";
    } else if (desired == "cancel" && job.Status != "completed") {
      job.Status = "cancelled";
    } else if (!leased && (job.Status == "transferring" || job.Status == "verifying" || job.Status == "queued")) {
      job.Status = "interrupted";
    }
    out.push_back(std::move(job));
  }
  return out;
}

Result<void> Jobs::Control(const std::string& id, const std::string& action) {
  if (action != "run" && action != "pause" && action != "cancel") return core::Fail("invalid transfer action");
  sqlite::Conn c = db_->Hold();
  ZA_RETURN_IF_ERROR(c.Run("UPDATE jobs SET desired=? WHERE id=?", action, id));
  if (c.Changes() != 1) return core::Fail("transfer not found");
  return core::Ok();
}

Result<bool> Jobs::Held(const std::string& id) {
  sqlite::Conn c = db_->Hold();
  ZA_ASSIGN_OR_RETURN(auto st, c.Prepare("SELECT lease,holder_pid,holder_start FROM jobs WHERE id=?"));
  ZA_RETURN_IF_ERROR(st.BindAll(id));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  return row && st.Int64(0) >= Now() && HolderRuns(st.Int64(1), st.Text(2));
}

Result<void> Jobs::claim(const std::string& id) {
  const Holder self = Self();
  // The immediate transaction takes the write lock first, so two runners
  // cannot both pass the count.
  ZA_ASSIGN_OR_RETURN(sqlite::Tx tx, db_->Begin(core::Background()));
  const int64_t now = Now();
  ZA_ASSIGN_OR_RETURN(auto st, tx.Prepare("SELECT id,holder_pid,holder_start FROM jobs WHERE lease>=?"));
  ZA_RETURN_IF_ERROR(st.BindAll(now));
  int running = 0;
  for (;;) {
    ZA_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    if (!HolderRuns(st.Int64(1), st.Text(2))) continue;  // a lease of the dead is free
    if (st.Text(0) == id) return core::Fail(AnotherRunner());
    ++running;
  }
  st = sqlite::Statement();
  if (running >= 2) return core::Fail("two transfers are already running");
  ZA_RETURN_IF_ERROR(tx.Run("UPDATE jobs SET lease=?, holder_pid=?, holder_start=? WHERE id=? AND desired='run'",
                            now + kLeaseSeconds, self.pid, self.start, id));
  if (tx.Changes() != 1) return core::Fail("transfer is active or paused");
  return tx.Commit();
}

Result<void> Jobs::check(const std::string& id) {
  sqlite::Conn c = db_->Hold();
  ZA_ASSIGN_OR_RETURN(auto st, c.Prepare("SELECT desired FROM jobs WHERE id=?"));
  ZA_RETURN_IF_ERROR(st.BindAll(id));
  ZA_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return core::Fail(sqlite::NoRow());
  std::string desired = st.Text(0);
  st = sqlite::Statement();
  if (desired != "run") {
    return core::Fail(core::Err::WithPayload(fmt::format("transfer {} requested", desired), StopRequested{desired}));
  }
  // A lease that already ends then is left as it is: the same second's
  // checks (one per piece) write nothing, and sync nothing, after the first.
  const int64_t until = Now() + kLeaseSeconds;
  return c.Run("UPDATE jobs SET lease=? WHERE id=? AND lease<>?", until, id, until);
}

Result<Job> Jobs::Create(const core::Context& ctx, Client& source, const std::string& worker_id,
                         const std::string& direction, const std::vector<std::string>& sources,
                         const std::string& destination, const std::string& policy) {
  unsigned char raw[24];
  ZA_RETURN_IF_ERROR(detail::JobRandom(raw, sizeof raw));
  Job job;
  job.ID = core::HexEncode(std::span<const uint8_t>(raw, sizeof raw));
  job.WorkerID = worker_id;
  job.Direction = direction;
  job.Policy = policy;
  job.Status = "queued";
  if (direction != "upload" && direction != "download") return core::Fail("invalid transfer direction");
  if (policy != "keep" && policy != "replace" && policy != "skip") return core::Fail("choose a file conflict policy");
  if (sources.empty() || sources.size() > 100) return core::Fail("select 1–100 files or folders");
  job.Name = detail::Base(sources.front());
  if (sources.size() > 1) job.Name = fmt::format("{} + {}", job.Name, sources.size() - 1);

  const std::string dest = detail::Join(destination, "");
  size_t visits = 0;
  // Each folder is listed once per creation: its entries are visited
  // against the listing they came from.
  std::map<std::string, workerfiles::Listing> listings;
  auto listed = [&](const std::string& dir) -> Result<const workerfiles::Listing*> {
    auto it = listings.find(dir);
    if (it == listings.end()) {
      ZA_ASSIGN_OR_RETURN(workerfiles::Listing l, source.List(ctx, dir, /*hidden=*/true));
      it = listings.emplace(dir, std::move(l)).first;
    }
    return &it->second;
  };
  // Visits `path` (as the source lists it) into `target`.
  std::function<Result<void>(const std::string&, const std::string&)> visit =
      [&](const std::string& path, const std::string& target) -> Result<void> {
    if (++visits > kMaxVisits) return core::Fail("transfer contains too many entries");
    // A target outside the destination (a listed ".." or a name with a
    // slash) would write wherever the other side says.
    if (!Beneath(dest, target) || target == dest) return core::Fail(Invalid());
    ZA_ASSIGN_OR_RETURN(const workerfiles::Listing* parent_ptr, listed(Parent(path)));
    const workerfiles::Listing& parent = *parent_ptr;
    auto it = std::find_if(parent.Entries.begin(), parent.Entries.end(),
                           [&](const workerfiles::Entry& e) { return e.Path == path; });
    if (it == parent.Entries.end()) return core::Fail("source no longer exists");
    if (it->Directory) {
      job.Directories.push_back(target);
      ZA_ASSIGN_OR_RETURN(const workerfiles::Listing* inner, listed(path));
      for (const auto& e : inner->Entries) {
        if (!PlainName(e.Name)) return core::Fail(Invalid());
        ZA_RETURN_IF_ERROR(visit(e.Path, detail::Join(target, e.Name)));
      }
      return core::Ok();
    }
    if (it->Size > kMaxFileSize) return core::Fail("files are limited to 2 GiB");
    job.Files.push_back(TransferFile{.Source = path, .Target = target, .Version = it->Version, .Size = it->Size});
    job.Total += it->Size;
    return core::Ok();
  };
  for (const auto& s : sources) ZA_RETURN_IF_ERROR(visit(s, detail::Join(destination, detail::Base(s))));
  ZA_RETURN_IF_ERROR(Put(job));
  return job;
}

Result<void> Jobs::Run(const core::Context& ctx, const std::string& id, const std::string& worker_id, Client& source,
                       Client& destination) {
  ZA_RETURN_IF_ERROR(claim(id));
  struct ResetLease {
    Jobs* jobs;
    std::string id;
    ~ResetLease() {  // best effort
      (void)jobs->db_->Hold().Run("UPDATE jobs SET lease=0, holder_pid=0, holder_start='' WHERE id=? AND holder_pid=?",
                                  id, static_cast<int64_t>(::getpid()));
    }
  } reset{this, id};
  ZA_ASSIGN_OR_RETURN(Job job, Get(id));
  if (job.WorkerID != worker_id) return core::Fail("this transfer belongs to a different Worker");
  if (job.Status == "completed") return core::Ok();
  auto r = RunClaimed(ctx, job, source, destination);
  if (!r) {
    const StopRequested* stop = r.error().Find<StopRequested>();
    if (stop != nullptr && stop->desired == "cancel") Withdraw(job, destination);
    job.Status = "failed";
    job.Error = r.error().Message();
    (void)Put(job);  // the failure is what the caller gets either way
  }
  return r;
}

void Jobs::Withdraw(Job& job, Client& dest) {
  // A cancelled job gives back what it staged: uploads hold the
  // destination's staging limits for days otherwise.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), kExchangeTimeout);
  for (auto& f : job.Files) {
    if (f.Done || f.UploadID.empty()) continue;
    ordered_json ignored;
    (void)dest.JSON(ctx, "DELETE", "/v1/uploads/" + f.UploadID, nullptr, &ignored);  // gone already is as good
    job.Bytes -= f.Offset;
    f.UploadID.clear();
    f.Offset = 0;
  }
  cancel();
}

Result<void> Jobs::RunClaimed(const core::Context& ctx, Job& job, Client& source, Client& dest) {
  job.Error.clear();
  job.Status = "transferring";
  ZA_RETURN_IF_ERROR(Put(job));
  for (const auto& dir : job.Directories) {
    ZA_ASSIGN_OR_RETURN(workerfiles::Listing parent, dest.List(ctx, Parent(dir), /*hidden=*/true));
    auto it = std::find_if(parent.Entries.begin(), parent.Entries.end(),
                           [&](const workerfiles::Entry& e) { return e.Path == dir; });
    if (it != parent.Entries.end()) {
      if (!it->Directory) return core::Fail("destination folder conflicts with a file");
      continue;
    }
    ordered_json body = {{"Path", dir}};
    ZA_RETURN_IF_ERROR(dest.JSON(ctx, "POST", "/v1/mkdir", &body, nullptr));
  }
  for (auto& f : job.Files) {
    if (f.Done) continue;
    ZA_RETURN_IF_ERROR(SendFile(ctx, job, f, source, dest));
  }
  job.Status = "completed";
  return Put(job);
}

Result<void> Jobs::SendFile(const core::Context& ctx, Job& job, TransferFile& f, Client& source, Client& dest) {
  ZA_RETURN_IF_ERROR(check(job.ID));
  for (;;) {
    if (f.UploadID.empty()) {
      job.Status = "verifying";
      (void)PutProgress(job);
      // The whole source, hashed and counted.
      Digest digest;
      int64_t count = 0;
      {
        ZA_ASSIGN_OR_RETURN(auto body, source.Read(ctx, f.Source, f.Version, 0));
        {
          ReadAhead ahead(*body, kPiece);
          ahead.Start(kPiece, /*exact=*/false);
          for (;;) {
            ZA_ASSIGN_OR_RETURN(std::span<const char> block, ahead.Wait());
            if (block.empty()) break;
            ahead.Start(kPiece, /*exact=*/false);
            digest.Add(block.data(), block.size());
            count += static_cast<int64_t>(block.size());
          }
        }
        body->Close();
      }
      if (count != f.Size) return core::Fail(workerfiles::FileChanged());
      ZA_ASSIGN_OR_RETURN(workerfiles::Listing parent, dest.List(ctx, Parent(f.Target), /*hidden=*/true));
      std::set<std::string> names;
      std::string existing;
      for (const auto& e : parent.Entries) {
        names.insert(e.Name);
        if (e.Path == f.Target) existing = e.Version;
      }
      if (!existing.empty()) {
        if (job.Policy == "keep") {
          const std::string base = detail::Base(f.Target);
          std::string name;
          for (int n = 2;; ++n) {
            name = detail::Numbered(base, n);
            if (!names.contains(name)) break;
          }
          f.Target = detail::Join(Parent(f.Target), name);
          existing.clear();
        } else if (job.Policy == "skip") {
          f.Done = true;
          f.Offset = f.Size;
          job.Bytes += f.Size;
          (void)Put(job);  // the next run sees the file done or skips it again
          return core::Ok();
        }
      }
      ordered_json begin = {{"Path", f.Target}, {"Size", f.Size}, {"Version", existing}, {"SHA256", digest.Hex()}};
      ZA_ASSIGN_OR_RETURN(workerfiles::Upload up, UploadCall(dest, ctx, "POST", "/v1/uploads", &begin));
      f.UploadID = up.ID;
      ZA_RETURN_IF_ERROR(Put(job));
    }
    auto up = UploadCall(dest, ctx, "GET", "/v1/uploads/" + f.UploadID, nullptr);
    if (!up && StatusOf(up.error()) == 404) {
      // The destination purged the upload (a week untouched): begin anew.
      job.Bytes -= f.Offset;
      f.Offset = 0;
      f.UploadID.clear();
      continue;
    }
    if (!up) return core::Fail(up.error());
    job.Bytes += up->Offset - f.Offset;
    f.Offset = up->Offset;
    if (!up->Committed && f.Offset < f.Size) {
      ZA_ASSIGN_OR_RETURN(auto body, source.Read(ctx, f.Source, f.Version, f.Offset));
      job.Status = "transferring";
      ZA_RETURN_IF_ERROR(SendPieces(ctx, job, f, *body, dest));
      body->Close();
    }
    ZA_RETURN_IF_ERROR(check(job.ID));
    job.Status = "verifying";
    (void)PutProgress(job);
    ZA_ASSIGN_OR_RETURN(workerfiles::Upload done,
                        UploadCall(dest, ctx, "POST", "/v1/uploads/" + f.UploadID + "/commit", nullptr));
    (void)done;
    f.Done = true;
    return Put(job);
  }
}

Result<void> Jobs::SendPieces(const core::Context& ctx, Job& job, TransferFile& f, Reply& body, Client& dest) {
  auto piece_at = [&f](int64_t at) {
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(kPiece), f.Size - at));
  };
  // Each piece is read while the one before it is on the wire; a piece
  // was written whole before the read into its buffer starts again.
  ReadAhead ahead(body, kPiece);
  ahead.Start(piece_at(f.Offset), /*exact=*/true);
  ZA_ASSIGN_OR_RETURN(auto pipe, dest.Pipelined(ctx));
  std::deque<int64_t> ends;       // of the pieces sent and not answered, oldest first
  int64_t next = f.Offset;        // where the next piece begins: the end of the one before
  std::optional<core::Err> stop;  // why no more pieces go out
  // The first piece goes alone: a destination that keeps less than a
  // piece says so before any piece was sent after it.
  bool whole = false;
  for (;;) {
    while (!stop && next < f.Size && ends.size() < (whole ? kPiecesInFlight : 1)) {
      if (auto c = check(job.ID); !c) {
        stop = c.error();
        break;
      }
      auto block = ahead.Wait();
      if (!block) {
        stop = block.error();
        break;
      }
      const int64_t end = next + static_cast<int64_t>(block->size());
      if (end < f.Size) ahead.Start(piece_at(end), /*exact=*/true);
      if (auto sent = pipe->Send("PATCH", "/v1/uploads/" + f.UploadID, PieceBody(*block),
                                 {{"Upload-Offset", std::to_string(next)}});
          !sent) {
        stop = sent.error();
        break;
      }
      ends.push_back(end);
      next = end;
    }
    if (ends.empty()) break;
    // The replies in order, each handled as it comes: the first that is
    // not its piece's success ends the run, and a reply still outstanding
    // goes with the connection.
    ZA_ASSIGN_OR_RETURN(auto reply, pipe->Receive());
    ZA_ASSIGN_OR_RETURN(workerfiles::Upload after, UploadReply(*reply));
    const int64_t end = ends.front();
    ends.pop_front();
    job.Bytes += after.Offset - f.Offset;
    f.Offset = after.Offset;
    ZA_RETURN_IF_ERROR(PutProgress(job));
    // The stream reads on from the piece's end: from any other offset the
    // next piece would carry the wrong bytes, and one sent already is
    // refused there as stale. A new run reads from the offset the
    // destination holds.
    if (f.Offset != end) return core::Fail(OffsetMoved());
    whole = true;
  }
  pipe->Close();
  if (stop) return core::Fail(*stop);
  return core::Ok();
}

}  // namespace zanthera::clientfiles
