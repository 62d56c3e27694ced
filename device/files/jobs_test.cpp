#include "device/files/jobs.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/process.h"
#include "platform/httpserver/router.h"
#include "platform/net/stream.h"
#include "platform/sqlite/database.h"
#include "worker/files/stdio.h"
#include "worker/files/store_test.h"

namespace zanthera::clientfiles {
namespace {

using namespace std::chrono_literals;
using workerfiles::Store;
namespace asio = boost::asio;

// What a client did on its connections: for each PATCH head it wrote, the
// head's Upload-Offset and how many replies it had read by then.
struct Tap {
  std::mutex mu;
  int replies = 0;                               // status lines read so far; guarded by mu
  std::string tail;                              // the last bytes read, for a line read in two; guarded by mu
  std::vector<std::pair<int64_t, int>> patches;  // guarded by mu
};

class TapConn final : public httpclient::Conn {
 public:
  TapConn(std::unique_ptr<httpclient::Conn> inner, Tap& tap) : inner_(std::move(inner)), tap_(tap) {}
  core::Result<size_t> Read(const core::Context& ctx, std::span<char> buf) override {
    auto n = inner_->Read(ctx, buf);
    if (n && *n > 0) {
      std::lock_guard lock(tap_.mu);
      // The tail is shorter than the line's start, so no start is counted twice.
      const std::string seen = tap_.tail + std::string(buf.data(), *n);
      for (size_t at = seen.find("HTTP/1.1 "); at != std::string::npos; at = seen.find("HTTP/1.1 ", at + 1)) {
        ++tap_.replies;
      }
      tap_.tail = seen.substr(seen.size() - std::min<size_t>(8, seen.size()));
    }
    return n;
  }
  core::Result<void> Write(const core::Context& ctx, std::span<const char> data) override {
    const std::string_view head(data.data(), data.size());
    if (head.starts_with("PATCH ")) {
      const size_t at = head.find("Upload-Offset: ");
      std::lock_guard lock(tap_.mu);
      tap_.patches.emplace_back(at == std::string_view::npos ? -1 : std::atoll(head.data() + at + 15), tap_.replies);
    }
    return inner_->Write(ctx, data);
  }
  core::Result<void> Close() override { return inner_->Close(); }

 private:
  std::unique_ptr<httpclient::Conn> inner_;
  Tap& tap_;
};

// A client whose connections `handler` serves (a destination or source
// that misbehaves on purpose), seen by `tap` when one is given.
std::unique_ptr<Client> HandlerClient(httpserver::Handler handler, Tap* tap = nullptr) {
  return OverDialer(
      [handler, tap](const core::Context&) -> core::Result<std::unique_ptr<httpclient::Conn>> {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return core::Fail("socketpair");
        auto far = std::make_shared<core::UniqueFd>(sv[1]);
        boost::asio::co_spawn(net::Runtime::Process().Executor(),
                              workerfiles::ServeStdioAsync(core::Background(), far->fd, far->fd, handler),
                              [far](std::exception_ptr, core::Result<void>) { far->Close(); });
        auto conn = httpclient::FdConn(core::UniqueFd(sv[0]));
        if (tap == nullptr) return conn;
        return std::unique_ptr<httpclient::Conn>(new TapConn(std::move(conn), *tap));
      },
      false);
}

// Two homes, each with its store, and the jobs database of the device.
class JobsTest : public ::testing::Test {
 public:
  void SetUp() override {
    for (auto* h : {&a_, &b_}) {
      *h = dir_ / (h == &a_ ? "a" : "b");
      ASSERT_EQ(::mkdir(h->c_str(), 0755), 0);
    }
    auto sa = Store::Open(a_, a_ + "/.zanthera/files");
    auto sb = Store::Open(b_, b_ + "/.zanthera/files");
    ASSERT_TRUE(sa && sb);
    store_a_ = std::move(*sa);
    store_b_ = std::move(*sb);
    src_ = Local(core::Background(), *store_a_);
    dst_ = Local(core::Background(), *store_b_);
    auto j = OpenJobs(dir_ / "state/files");
    ASSERT_TRUE(j) << j.error().Message();
    jobs_ = std::move(*j);
  }
  void TearDown() override {
    src_->Close();
    dst_->Close();
  }
  void Write(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  core::Result<Job> Create(std::vector<std::string> sources, std::string dest, std::string policy = "keep",
                           std::string dir = "upload") {
    return jobs_->Create(core::Background(), *src_, "wkr_1", dir, sources, dest, policy);
  }
  core::Result<void> Run(const std::string& id, Client* dst = nullptr) {
    return jobs_->Run(core::Background(), id, "wkr_1", *src_, dst ? *dst : *dst_);
  }
  std::string Sql(const std::string& q) {
    std::string out = workerfiles::wftest::RunProgram({"sqlite3", dir_ / "state/files/transfers.db", q});
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  testsupport::TempDir dir_;
  std::string a_, b_;
  std::unique_ptr<Store> store_a_, store_b_;
  std::unique_ptr<Client> src_, dst_;
  std::unique_ptr<Jobs> jobs_;
};

TEST_F(JobsTest, CreateChecksInOrder) {
  Write(a_ + "/f", "x");
  std::vector<std::string> many(101, "f");
  struct Case {
    std::string direction, policy;
    std::vector<std::string> sources;
    std::string err;
  } cases[] = {
      {"sideways", "bogus", {}, "invalid transfer direction"},
      {"upload", "bogus", {}, "choose a file conflict policy"},
      {"upload", "keep", {}, "select 1–100 files or folders"},
      {"download", "skip", many, "select 1–100 files or folders"},
      {"upload", "keep", {"missing"}, "source no longer exists"},
      {"upload", "keep", {"../f"}, "invalid file request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    auto j = jobs_->Create(core::Background(), *src_, "wkr_1", c.direction, c.sources, "in", c.policy);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Message(), c.err);
  }
  auto none = jobs_->List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(JobsTest, CreateVisitsFoldersAndLimitsSizes) {
  ASSERT_EQ(::mkdir((a_ + "/docs").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a_ + "/docs/sub").c_str(), 0755), 0);
  Write(a_ + "/docs/.hidden", "h");
  Write(a_ + "/docs/sub/x.txt", "xx");
  Write(a_ + "/solo", "s");
  auto j = Create({"docs", "solo"}, "in");
  ASSERT_TRUE(j) << j.error().Message();
  EXPECT_EQ(j->Name, "docs + 1");
  EXPECT_EQ(j->Directories, (std::vector<std::string>{"in/docs", "in/docs/sub"}));
  ASSERT_EQ(j->Files.size(), 3u);
  // Folders come first in a listing.
  EXPECT_EQ(j->Files[0].Target, "in/docs/sub/x.txt");
  EXPECT_EQ(j->Files[1].Target, "in/docs/.hidden");
  EXPECT_EQ(j->Files[2].Source, "solo");
  EXPECT_EQ(j->Total, 4);
  EXPECT_EQ(Sql("select desired,lease,json_extract(body,'$.status') from jobs"), "run|0|queued");

  // Exactly 2 GiB is accepted, one byte more is not (sparse files).
  for (auto [name, size] : {std::pair{"max", kMaxFileSize}, std::pair{"over", kMaxFileSize + 1}}) {
    Write(a_ + "/" + name, "");
    ASSERT_EQ(::truncate((a_ + "/" + name).c_str(), size), 0);
  }
  EXPECT_TRUE(Create({"max"}, "in"));
  auto over = Create({"over"}, "in");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "files are limited to 2 GiB");
}

TEST_F(JobsTest, TheVisitAfterTenThousandFails) {
  ASSERT_EQ(::mkdir((a_ + "/many").c_str(), 0755), 0);
  for (int i = 0; i < 10000; ++i) Write(a_ + "/many/" + std::to_string(i), "");
  auto j = Create({"many"}, "in");  // the folder and its 10000 files
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().Message(), "transfer contains too many entries");
}

// A listing of "docs" (at the top) whose one file is called `name`.
core::Result<core::ordered_json> HostileListing(const std::string& path, const std::string& name) {
  core::ordered_json entries = core::ordered_json::array();
  if (path == ".") {
    entries.push_back(
        {{"name", "docs"}, {"path", "docs"}, {"directory", true}, {"size", 0}, {"modified", 0}, {"version", "1-0"}});
  } else {
    entries.push_back(
        {{"name", name}, {"path", "docs/x"}, {"directory", false}, {"size", 1}, {"modified", 0}, {"version", "1-1"}});
  }
  return core::ordered_json{{"path", path}, {"entries", entries}};
}

TEST_F(JobsTest, HostileListingsAreRefused) {
  // A source side that lists names of its own making.
  for (std::string name :
       std::vector<std::string>{"../../.bashrc", "..", ".", "", "a/b", "a\\b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    httpserver::Router router;
    router.Handle("GET", "/v1/list", [name](httpserver::Request& r, httpserver::ResponseWriter& w) {
      return workerfiles::respond(w, HostileListing(r.Query("path").value_or("."), name));
    });
    auto hostile = HandlerClient(router.Handler());
    auto j = jobs_->Create(core::Background(), *hostile, "wkr_1", "download", {"docs"}, "inbox", "keep");
    hostile->Close();
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().Message(), "invalid file request");
  }
  auto none = jobs_->List();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(JobsTest, DisplayedStatusesAndLeases) {
  core::FakeClock clock;
  Write(a_ + "/f", "x");
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto j = Create({"f"}, ".");
    ASSERT_TRUE(j);
    ids.push_back(j->ID);
  }
  auto status = [&](const std::string& id) {
    auto l = jobs_->List();
    for (const auto& j : *l) {
      if (j.ID == id) return j.Status;
    }
    return std::string("absent");
  };
  EXPECT_EQ(status(ids[0]), "interrupted");  // no runner yet: lease 0
  ASSERT_TRUE(jobs_->claim(ids[0]));
  ASSERT_TRUE(jobs_->claim(ids[1]));
  EXPECT_EQ(status(ids[0]), "queued");
  auto third = jobs_->claim(ids[2]);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "two transfers are already running");
  clock.Advance(359s);
  EXPECT_EQ(status(ids[0]), "queued");
  clock.Advance(2s);
  EXPECT_EQ(status(ids[0]), "interrupted");
  ASSERT_TRUE(jobs_->Control(ids[0], "pause"));
  EXPECT_EQ(status(ids[0]), "paused");
  ASSERT_TRUE(jobs_->Control(ids[0], "cancel"));
  EXPECT_EQ(status(ids[0]), "cancelled");
  auto paused = jobs_->claim(ids[0]);
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Message(), "transfer is active or paused");
  EXPECT_EQ(jobs_->Control(ids[0], "stop").error().Message(), "invalid transfer action");
  EXPECT_EQ(jobs_->Control(std::string(48, 'f'), "run").error().Message(), "transfer not found");
  auto c = jobs_->check(ids[0]);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), "transfer cancel requested");

  // A check renews the lease from its own time, a second one in the same
  // second as well; the lease then runs 360 s from the last of them.
  ASSERT_TRUE(jobs_->claim(ids[2]));
  clock.Advance(300s);
  ASSERT_TRUE(jobs_->check(ids[2]));
  ASSERT_TRUE(jobs_->check(ids[2]));
  clock.Advance(359s);
  EXPECT_EQ(status(ids[2]), "queued");
  clock.Advance(2s);
  EXPECT_EQ(status(ids[2]), "interrupted");
}

// A lease names its holder by process id and start time: while that
// process runs nobody else takes the job; once it is gone (a zombie too),
// or the id belongs to another process now, the next claim takes the job
// at once, without waiting out the 360 s.
TEST_F(JobsTest, LeaseTakeoverFromAHolderThatIsGone) {
  Write(a_ + "/f", "x");
  auto j = Create({"f"}, ".");
  ASSERT_TRUE(j);
  const std::string id = j->ID;
  auto status = [&] {
    auto l = jobs_->List();
    return l && !l->empty() ? l->front().Status : std::string("absent");
  };
  auto child = core::SpawnProcess(core::SpawnSpec{.path = core::LookPath("sleep"), .argv = {"sleep", "600"}});
  ASSERT_TRUE(child) << child.error().Message();
  const pid_t pid = *child;
  const std::string start = detail::ProcessIdentity(pid);
  ASSERT_FALSE(start.empty());
  EXPECT_NE(start, detail::ProcessIdentity(::getpid()));
  auto hold = [&](int64_t holder, const std::string& holder_start) {
    const std::string until = std::to_string(core::UnixSeconds(core::WallNow()) + kLeaseSeconds);
    return Sql("UPDATE jobs SET lease=" + until + ", holder_pid=" + std::to_string(holder) + ", holder_start='" +
               holder_start + "'");
  };

  struct Case {
    std::string name;
    int64_t pid;
    std::string start;
    bool held;
  } cases[] = {
      {"a live holder", pid, start, true},
      {"a runner from before holders were named", 0, "", true},
      {"the id now of another process", pid, start + "0", false},
      {"an id nobody has", 999999999, start, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold(c.pid, c.start);
    EXPECT_EQ(jobs_->Held(id), c.held);
    EXPECT_EQ(status(), c.held ? "queued" : "interrupted");
    auto claimed = jobs_->claim(id);
    if (c.held) {
      ASSERT_FALSE(claimed);
      EXPECT_TRUE(claimed.error().Is(AnotherRunner()));
      EXPECT_EQ(claimed.error().Message(), "another runner is working on this transfer");
    } else {
      EXPECT_TRUE(claimed) << claimed.error().Message();
      EXPECT_EQ(Sql("SELECT holder_pid FROM jobs"), std::to_string(::getpid()));
      EXPECT_TRUE(jobs_->Held(id).value_or(false));  // this process, which runs
    }
  }

  // The holder killed: gone while still a zombie, and once reaped.
  hold(pid, start);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (int i = 0; i < 500 && !detail::ProcessIdentity(pid).empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(detail::ProcessIdentity(pid), "");
  EXPECT_EQ(status(), "interrupted");
  ASSERT_TRUE(jobs_->claim(id));
  ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);

  // The dead count toward no limit either: two of them leave room for a third.
  std::vector<std::string> more;
  for (int i = 0; i < 2; ++i) {
    auto k = Create({"f"}, ".");
    ASSERT_TRUE(k);
    more.push_back(k->ID);
  }
  hold(pid, start);
  ASSERT_TRUE(jobs_->claim(more[0]));

  // A run resets its own lease when it ends.
  ASSERT_TRUE(Run(more[1]));
  EXPECT_EQ(Sql("SELECT lease, holder_pid, holder_start FROM jobs WHERE id='" + more[1] + "'"), "0|0|");
}

TEST_F(JobsTest, LocalToLocalWithConflictPolicies) {
  ASSERT_EQ(::mkdir((a_ + "/src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((a_ + "/src/empty").c_str(), 0755), 0);
  for (const char* n : {"report.pdf", "notes", ".env", "zero"})
    Write(a_ + "/src/" + n, std::string(n) == "zero" ? "" : "new " + std::string(n));
  ASSERT_EQ(::mkdir((b_ + "/in").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((b_ + "/in/src").c_str(), 0755), 0);
  for (const char* n : {"report.pdf", "report (2).pdf", "notes", ".env"}) Write(b_ + "/in/src/" + n, "old");

  auto keep = Create({"src"}, "in", "keep");
  ASSERT_TRUE(keep) << keep.error().Message();
  auto r = Run(keep->ID);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadFile(b_ + "/in/src/report (3).pdf"), "new report.pdf");
  EXPECT_EQ(ReadFile(b_ + "/in/src/notes (2)"), "new notes");
  EXPECT_EQ(ReadFile(b_ + "/in/src/ (2).env"), "new .env");
  EXPECT_EQ(ReadFile(b_ + "/in/src/report.pdf"), "old");
  EXPECT_TRUE(workerfiles::wftest::Exists(b_ + "/in/src/zero"));
  EXPECT_TRUE(workerfiles::wftest::Exists(b_ + "/in/src/empty"));
  EXPECT_EQ(Sql("select desired,lease,json_extract(body,'$.status') from jobs where id='" + keep->ID + "'"),
            "run|0|completed");

  auto skip = Create({"src/notes"}, "in/src", "skip");
  ASSERT_TRUE(skip && Run(skip->ID));
  EXPECT_EQ(ReadFile(b_ + "/in/src/notes"), "old");
  auto skipped = jobs_->Get(skip->ID);
  EXPECT_EQ(skipped->Bytes, skipped->Total);

  auto replace = Create({"src/notes"}, "in/src", "replace");
  ASSERT_TRUE(replace);
  ASSERT_TRUE(Run(replace->ID));
  EXPECT_EQ(ReadFile(b_ + "/in/src/notes"), "new notes");
  // Running a completed job ends at once.
  EXPECT_TRUE(Run(replace->ID));
}

TEST_F(JobsTest, AnEmptyFolderAloneAndAMissingDestination) {
  ASSERT_EQ(::mkdir((a_ + "/empty").c_str(), 0755), 0);
  auto j = Create({"empty"}, ".");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->Total, 0);
  ASSERT_TRUE(Run(j->ID));
  EXPECT_TRUE(workerfiles::wftest::Exists(b_ + "/empty"));

  Write(a_ + "/f", "x");
  auto lost = Create({"f"}, "nowhere");
  ASSERT_TRUE(lost);
  auto r = Run(lost->ID);
  ASSERT_FALSE(r);
  EXPECT_EQ(StatusOf(r.error()), 404);
  Write(b_ + "/clash", "file");
  ASSERT_EQ(::mkdir((a_ + "/clash").c_str(), 0755), 0);
  auto clash = Create({"clash"}, ".");
  ASSERT_TRUE(clash);
  EXPECT_EQ(Run(clash->ID).error().Message(), "destination folder conflicts with a file");
}

TEST_F(JobsTest, AChangedSourceFailsEveryRun) {
  Write(a_ + "/f", "first");
  auto j = Create({"f"}, ".");
  ASSERT_TRUE(j);
  Write(a_ + "/f", "second version");
  for (int i = 0; i < 2; ++i) {
    auto r = Run(j->ID);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "file changed; refresh before retrying");
    EXPECT_EQ(Sql("select lease,json_extract(body,'$.status'),json_extract(body,'$.error') from jobs"),
              "0|failed|file changed; refresh before retrying");
  }
}

// A destination that serves the real store but can fail PATCH requests and
// run a hook before each.
struct Flaky {
  explicit Flaky(Store& s) : inner(workerfiles::PrivateHandler(s)) {}
  httpserver::Handler Handler() {
    return [this](httpserver::Request& r, httpserver::ResponseWriter& w) -> asio::awaitable<void> {
      if (r.method == "PATCH") {
        const int index = patches++;
        if (fail_patches > 0) {
          --fail_patches;
          co_await httpserver::Error(w, "temporarily out of order", 503);
          co_return;
        }
        if (index == fail_after_body) {
          // As a full disk does: the body taken, the piece not.
          std::array<char, 65536> buf;
          for (;;) {
            auto n = co_await r.body->Read(buf);
            if (!n || *n == 0) break;
          }
          co_await httpserver::Error(w, "temporarily out of order", 503);
          co_return;
        }
        if (on_patch) on_patch();
      }
      co_await inner(r, w);
    };
  }
  httpserver::Handler inner;
  std::atomic<int> patches{0};  // PATCH requests seen
  std::atomic<int> fail_patches{0};
  std::atomic<int> fail_after_body{-1};  // the index of a PATCH refused after its body was read
  std::function<void()> on_patch;
};

// A file of four pieces. The first goes alone; each one after it goes out
// while the reply to the one before is outstanding, never a third at once,
// each at the end of the one before. A piece refused while the next is out
// ends the run there: the destination keeps what it acknowledged, refuses
// the piece sent ahead as stale, and the next run goes on from its offset.
TEST_F(JobsTest, APieceGoesOutWhileTheReplyBeforeIsOutstanding) {
  std::string data((12 << 20) + 5, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i / 4093) % 26);
  Write(a_ + "/big", data);
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    std::string name;
    int fail_after_body;
    std::string err;
    int64_t offset;              // the job's and the destination's after the run
    std::vector<int64_t> heads;  // the offsets of the PATCH heads written
    int patches;                 // the PATCH requests the destination saw
  } cases[] = {
      {"every piece taken", -1, "", int64_t(data.size()), {0, 4 * kMiB, 8 * kMiB, 12 * kMiB}, 4},
      {"the second refused while the third is out", 1, "503 Service Unavailable", 4 * kMiB, {0, 4 * kMiB, 8 * kMiB}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Flaky flaky(*store_b_);
    flaky.fail_after_body = c.fail_after_body;
    Tap tap;
    auto dst = HandlerClient(flaky.Handler(), &tap);
    auto j = Create({"big"}, ".", "replace");
    ASSERT_TRUE(j);
    auto r = Run(j->ID, dst.get());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
    }
    auto after = jobs_->Get(j->ID);
    EXPECT_EQ(after->Files[0].Offset, c.offset);
    EXPECT_EQ(after->Bytes, c.offset);
    EXPECT_EQ(flaky.patches.load(), c.patches);
    {
      std::lock_guard lock(tap.mu);
      ASSERT_EQ(tap.patches.size(), c.heads.size());
      const int before = tap.patches[0].second;  // the replies of the exchanges before the pieces
      for (size_t k = 0; k < c.heads.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(tap.patches[k].first, c.heads[k]);
        const int read = tap.patches[k].second - before;  // replies to pieces read when piece k went out
        EXPECT_GE(read, static_cast<int>(k) - 1);         // two outstanding at the most
        EXPECT_LE(read, static_cast<int>(k));
      }
      EXPECT_EQ(tap.patches[1].second - before, 1);  // the first went alone
      EXPECT_EQ(tap.patches[2].second - before, 1);  // the third went before the second's reply was read
    }
    if (!c.err.empty()) {
      EXPECT_EQ(store_b_->Upload(after->Files[0].UploadID)->Offset, c.offset);
      flaky.fail_after_body = -1;
      auto again = Run(j->ID, dst.get());
      ASSERT_TRUE(again) << again.error().Message();
    }
    EXPECT_EQ(ReadFile(b_ + "/big"), data);
    EXPECT_EQ(jobs_->Get(j->ID)->Bytes, static_cast<int64_t>(data.size()));
    dst->Close();
  }
}

TEST_F(JobsTest, StopsAndResumes) {
  const std::string data(5 << 20, 'd');  // two pieces
  Write(a_ + "/big", data);
  struct Case {
    std::string action;
    bool upload_kept;
  } cases[] = {{"pause", true}, {"cancel", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    Flaky flaky(*store_b_);
    auto dst = HandlerClient(flaky.Handler());
    auto j = Create({"big"}, ".", "replace");
    ASSERT_TRUE(j);
    // The first run stops after the upload began.
    flaky.fail_patches = 1;
    auto first = Run(j->ID, dst.get());
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().Message(), "503 Service Unavailable");  // a plain-text body: the status line
    std::string id = jobs_->Get(j->ID)->Files[0].UploadID;
    ASSERT_FALSE(id.empty());
    // The second is stopped by the user after its first piece.
    flaky.on_patch = [&] { (void)jobs_->Control(j->ID, c.action); };
    auto second = Run(j->ID, dst.get());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().Message(), "transfer " + c.action + " requested");
    auto after = jobs_->Get(j->ID);
    EXPECT_EQ(store_b_->Upload(id).has_value(), c.upload_kept);
    EXPECT_EQ(after->Files[0].UploadID.empty(), !c.upload_kept);
    EXPECT_EQ(after->Files[0].Offset, c.upload_kept ? int64_t{4 << 20} : 0);
    // Run again: a paused job goes on with its upload, a cancelled one begins anew.
    flaky.on_patch = nullptr;
    ASSERT_TRUE(jobs_->Control(j->ID, "run"));
    auto third = Run(j->ID, dst.get());
    ASSERT_TRUE(third) << third.error().Message();
    EXPECT_EQ(ReadFile(b_ + "/big"), data);
    EXPECT_EQ(jobs_->Get(j->ID)->Bytes, static_cast<int64_t>(data.size()));
    dst->Close();
  }
}

// A source that answers the resumed read with the whole file (200, its
// Range dropped): the job fails and sends nothing, so the file's start is
// never written at the upload's offset; an honest source then finishes it.
TEST_F(JobsTest, ASourceIgnoringTheResumeOffsetSendsNothing) {
  const std::string data = std::string(4 << 20, 'a') + std::string(1 << 20, 'b');  // two pieces
  Write(a_ + "/big", data);
  httpserver::Handler honest = workerfiles::PrivateHandler(*store_a_);
  auto ignoring = HandlerClient([honest](httpserver::Request& r, httpserver::ResponseWriter& w) {
    r.header.Del("Range");
    return honest(r, w);
  });
  Flaky flaky(*store_b_);
  auto dst = HandlerClient(flaky.Handler());
  auto j = Create({"big"}, ".", "replace");
  ASSERT_TRUE(j);
  // The first run is paused after its first piece.
  std::atomic<int> patches{0};
  flaky.on_patch = [&] {
    if (patches++ == 0) (void)jobs_->Control(j->ID, "pause");
  };
  ASSERT_FALSE(Run(j->ID, dst.get()));
  const std::string id = jobs_->Get(j->ID)->Files[0].UploadID;
  ASSERT_EQ(store_b_->Upload(id)->Offset, int64_t{4 << 20});

  ASSERT_TRUE(jobs_->Control(j->ID, "run"));
  patches = 0;
  flaky.on_patch = [&] { ++patches; };
  auto resumed = jobs_->Run(core::Background(), j->ID, "wkr_1", *ignoring, *dst);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().Message(), "server did not honor resume offset");
  EXPECT_EQ(patches.load(), 0);
  EXPECT_EQ(store_b_->Upload(id)->Offset, int64_t{4 << 20});
  EXPECT_FALSE(std::filesystem::exists(b_ + "/big"));
  EXPECT_EQ(Sql("select json_extract(body,'$.status'),json_extract(body,'$.error') from jobs"),
            "failed|server did not honor resume offset");

  ASSERT_TRUE(jobs_->Control(j->ID, "run"));
  auto finished = Run(j->ID, dst.get());
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(patches.load(), 1);  // only the missing piece
  EXPECT_EQ(ReadFile(b_ + "/big"), data);
  ignoring->Close();
  dst->Close();
}

// A destination that keeps only the first half of the first piece and says
// so in its reply: the job records that offset and stops, rather than send
// the next piece (the bytes after the whole first one) at it; a new run
// reads from the destination's offset and the file arrives whole.
TEST_F(JobsTest, AnOffsetShortOfThePieceStopsTheJob) {
  std::string data(5 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i / 4096) % 26);
  Write(a_ + "/big", data);
  httpserver::Handler honest = workerfiles::PrivateHandler(*store_b_);
  std::atomic<int> patches{0};
  Store& store = *store_b_;
  auto halving = HandlerClient([&](httpserver::Request& r, httpserver::ResponseWriter& w) -> asio::awaitable<void> {
    if (r.method != "PATCH" || patches++ > 0) {
      co_await honest(r, w);
      co_return;
    }
    std::string body;
    char buf[65536];
    for (;;) {
      auto k = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (!k || *k == 0) break;
      body.append(buf, *k);
    }
    body.resize(body.size() / 2);
    size_t at = 0;
    const std::string id = r.path.substr(r.path.rfind('/') + 1);
    auto u = store.WriteUpload(r.ctx, id, 0, [&](char* p, size_t n) -> core::Result<size_t> {
      const size_t k = std::min(n, body.size() - at);
      std::copy_n(body.data() + at, k, p);
      at += k;
      return k;
    });
    if (!u) {
      co_await httpserver::Error(w, u.error().Message(), 500);
      co_return;
    }
    const std::string reply = core::EncodeJSONCompact(workerfiles::ToJSON(*u));
    w.Head().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    (void)co_await w.Write(std::span<const char>(reply.data(), reply.size()));
  });
  auto j = Create({"big"}, ".", "replace");
  ASSERT_TRUE(j);
  auto r = Run(j->ID, halving.get());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "the destination's offset moved by other than the piece sent");
  EXPECT_EQ(patches.load(), 1);
  auto stopped = jobs_->Get(j->ID);
  EXPECT_EQ(stopped->Files[0].Offset, int64_t{2 << 20});
  EXPECT_EQ(stopped->Bytes, int64_t{2 << 20});
  EXPECT_EQ(store_b_->Upload(stopped->Files[0].UploadID)->Offset, int64_t{2 << 20});

  ASSERT_TRUE(jobs_->Control(j->ID, "run"));
  auto finished = Run(j->ID, halving.get());
  ASSERT_TRUE(finished) << finished.error().Message();
  EXPECT_EQ(ReadFile(b_ + "/big"), data);
  EXPECT_EQ(jobs_->Get(j->ID)->Bytes, static_cast<int64_t>(data.size()));
  halving->Close();
}

TEST_F(JobsTest, APurgedUploadBeginsAnew) {
  Write(a_ + "/f", std::string(1000, 'p'));
  Flaky flaky(*store_b_);
  auto dst = HandlerClient(flaky.Handler());
  auto j = Create({"f"}, ".");
  ASSERT_TRUE(j);
  flaky.fail_patches = 1;
  ASSERT_FALSE(Run(j->ID, dst.get()));
  std::string id = jobs_->Get(j->ID)->Files[0].UploadID;
  ASSERT_TRUE(store_b_->CancelUpload(id));  // as the week-old purge does
  auto r = Run(j->ID, dst.get());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(jobs_->Get(j->ID)->Files[0].UploadID, id);
  EXPECT_EQ(ReadFile(b_ + "/f"), std::string(1000, 'p'));
  dst->Close();
}

TEST(JobNames, NumberedAndJoined) {
  struct Case {
    std::string base, want;
  } cases[] = {
      {"report.pdf", "report (2).pdf"}, {"notes", "notes (2)"}, {".env", " (2).env"}, {"a.tar.gz", "a.tar (2).gz"}};
  for (const auto& c : cases) EXPECT_EQ(detail::Numbered(c.base, 2), c.want);
  EXPECT_EQ(detail::Join("in", "a"), "in/a");
  EXPECT_EQ(detail::Join(".", "a"), "a");
  EXPECT_EQ(detail::Join("in", "../../x"), "../x");
  EXPECT_EQ(detail::Base("a/b/"), "b");
  EXPECT_EQ(detail::Base(""), ".");
  EXPECT_EQ(detail::Base("///"), "/");
}

}  // namespace
}  // namespace zanthera::clientfiles
