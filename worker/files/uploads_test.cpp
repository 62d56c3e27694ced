/*
 * Drives the store's resumable uploads against a real temporary Home and database, and checks both
 * the answers and what is left on disk. A test begins an upload, feeds it bodies at chosen offsets
 * and commits or cancels it. Between those steps it may alter the staging file, the target, the
 * database or the clock, to stand in for crashes and other processes. Errors are told apart by
 * exact message or by identity, since a stale offset, a changed file and a wrong digest must each
 * get their own answer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "platform/sqlite/database.h"
#include "worker/files/ids.h"
#include "worker/files/store.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wftest::Body;
using wftest::Exists;
using wftest::kEmptySha;
using wftest::ModeOf;
using wftest::Sha256Hex;
using wftest::Void;

// The helpers are public because the cases in Lifecycle reach them through an UploadTest&. A test
// class derived from this one could not use protected members through a reference to its base.
class UploadTest : public wftest::StoreTest {
 public:
  // The token comes from an lstat of the file, as in TargetMatches, so it matches at begin and
  // commit for as long as the file stays as it is. For a missing file the expectation fails, and
  // the token is then made from a zeroed stat.
  std::string VersionOf(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat(H(rel).c_str(), &st), 0) << rel;
    return version(st);
  }
  // Must spell the name as StagingPath in the store does, beside the target. For a path without a
  // parent, such as "m.txt", the result is ".za-upload-<id>" directly in the Home.
  std::string Staging(const Upload& u) {
    fs::path p(u.Path);
    return H((p.parent_path() / (".za-upload-" + u.ID)).string());
  }
  // Begin, write everything in one chunk, commit.
  core::Result<Upload> Put(const std::string& path, const std::string& data, const std::string& version = "") {
    // With an empty version the target must not exist yet; to replace a file, the caller passes
    // the token from VersionOf.
    ZA_ASSIGN_OR_RETURN(Upload u,
                        store_->BeginUpload(path, static_cast<int64_t>(data.size()), version, Sha256Hex(data)));
    // One write takes at most kMaxChunk bytes, so longer data would fail here with the invalid
    // request error. Empty data passes: the write records offset 0, which equals the size.
    ZA_RETURN_IF_ERROR(store_->WriteUpload(core::Background(), u.ID, 0, Body(data)));
    return store_->CommitUpload(u.ID);
  }
};

// Each case drives one upload and names the failure it must end with ("" for
// success); `check` then looks at what it left behind.
TEST_F(UploadTest, Lifecycle) {
  // The cases run in order on one store and one Home. Each uses target names of its own, and
  // uploads it leaves uncommitted go on counting towards the staging limits for the cases after
  // it.
  struct Case {
    std::string name;
    std::function<core::Result<void>(UploadTest&)> run;
    std::string want;
  };
  // 13 bytes, the size that the cases below declare by number.
  const std::string data = "hello, worker";
  std::vector<Case> cases = {
      {"new file",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_RETURN_IF_ERROR(t.Put("new.txt", data));
         EXPECT_EQ(testsupport::ReadAll(t.H("new.txt")), data);
         // The mode is that of the staging file, which the rename carries over to the target.
         EXPECT_EQ(ModeOf(t.H("new.txt")), 0600u);
         return core::Ok();
       },
       ""},
      {"new file but the target exists",
       [&](UploadTest& t) -> core::Result<void> {
         testsupport::WriteAll(t.H("there.txt"), "old");
         return Void(t.Put("there.txt", data));
       },
       "file changed; refresh before retrying"},
      {"matching version replaces, 0644 becomes 0600",
       [&](UploadTest& t) -> core::Result<void> {
         testsupport::WriteAll(t.H("r.txt"), "old");
         ::chmod(t.H("r.txt").c_str(), 0644);
         // The token is taken after the chmod, so it describes the file as the upload finds it.
         // The rename puts another inode in place, which is why the old 0644 does not survive.
         ZA_RETURN_IF_ERROR(t.Put("r.txt", data, t.VersionOf("r.txt")));
         EXPECT_EQ(testsupport::ReadAll(t.H("r.txt")), data);
         EXPECT_EQ(ModeOf(t.H("r.txt")), 0600u);
         return core::Ok();
       },
       ""},
      {"stale version at begin",
       [&](UploadTest& t) -> core::Result<void> {
         testsupport::WriteAll(t.H("s.txt"), "old");
         // BeginUpload compares the token before it creates a staging file or a row, so this
         // refusal leaves nothing behind.
         return Void(t.Put("s.txt", data, "1-3"));
       },
       "file changed; refresh before retrying"},
      {"version given for a missing target",
       [&](UploadTest& t) -> core::Result<void> { return Void(t.Put("nothing.txt", data, "1-3")); },
       "file changed; refresh before retrying"},
      {"target changed between begin and commit",
       [&](UploadTest& t) -> core::Result<void> {
         testsupport::WriteAll(t.H("c.txt"), "old");
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("c.txt", 13, t.VersionOf("c.txt"), Sha256Hex(data)));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body(data)));
         // The token matched at begin, so the refusal has to come from the second TargetMatches,
         // which the commit runs just before its rename. The user's newer bytes must survive it.
         testsupport::WriteAll(t.H("c.txt"), "newer content");
         auto r = t.store_->CommitUpload(u.ID);
         EXPECT_EQ(testsupport::ReadAll(t.H("c.txt")), "newer content");
         return Void(r);
       },
       "file changed; refresh before retrying"},
      {"wrong offset",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("o.txt", 13, "", Sha256Hex(data)));
         // The recorded offset is 0, so a write at 1 is refused before the staging file is opened
         // or the body is read.
         return Void(t.store_->WriteUpload(core::Background(), u.ID, 1, Body(data.substr(1))));
       },
       "file changed; refresh before retrying"},
      {"one byte too many is truncated back",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("m.txt", 13, "", Sha256Hex(data)));
         ZA_ASSIGN_OR_RETURN(Upload w, t.store_->WriteUpload(core::Background(), u.ID, 0, Body("hello")));
         EXPECT_EQ(w.Offset, 5);
         // At offset 5 there is room for 13 - 5 = 8 bytes, and the write reads at most one more.
         // The body has 10, handed out by threes: after 9 the excess is known and the tenth is
         // never asked for. The 8 that fit may already be in the file, so it must be cut back to 5
         // bytes.
         auto r = t.store_->WriteUpload(core::Background(), u.ID, 5, Body(", worker!!", 3));
         EXPECT_EQ(fs::file_size(t.Staging(u)), 5u);
         auto again = t.store_->Upload(u.ID);
         EXPECT_TRUE(again && again->Offset == 5);
         return Void(r);
       },
       "invalid file request"},
      // A power cut took the record of the offset 10 back to 5 after the
      // chunk's bytes were synced: the staging file holds 10 bytes. The
      // client's next chunk at 10 is stale; sent again from 5, shorter than
      // before, it leaves exactly the recorded bytes, and the rest follows.
      {"an offset lost after its bytes were synced",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("lost.txt", 13, "", Sha256Hex(data)));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body("hello")));
         { std::ofstream(t.Staging(u), std::ios::binary | std::ios::app) << ", wor"; }
         auto stale = t.store_->WriteUpload(core::Background(), u.ID, 10, Body("ker"));
         EXPECT_TRUE(!stale && stale.error().Is(FileChanged()));
         // The file has 10 bytes, and writing 3 at offset 5 covers 5 to 7. The "or" left at 8 and
         // 9 must be truncated away, giving the size of 8 checked below.
         ZA_ASSIGN_OR_RETURN(Upload again, t.store_->WriteUpload(core::Background(), u.ID, 5, Body(", w")));
         EXPECT_EQ(again.Offset, 8);
         EXPECT_EQ(fs::file_size(t.Staging(u)), 8u);
         // The append made the running digest unusable, and one is begun anew only at offset 0.
         // These last writes therefore keep none, and the commit has to hash the whole file by
         // reading it.
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 8, Body("orker")));
         ZA_ASSIGN_OR_RETURN(Upload c, t.store_->CommitUpload(u.ID));
         EXPECT_TRUE(c.Committed);
         EXPECT_EQ(testsupport::ReadAll(t.H("lost.txt")), data);
         return core::Ok();
       },
       ""},
      // Bytes changed in place after the last write, the modification time
      // put back: only the change time tells, and the commit reads the file.
      {"staging file changed after its last write",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("tamper.txt", 13, "", Sha256Hex(data)));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body(data)));
         struct stat was {};
         EXPECT_EQ(::stat(t.Staging(u).c_str(), &was), 0);
         // Were the change time still the recorded one, the commit would take the digest of the
         // original bytes and accept the altered file.
         std::this_thread::sleep_for(20ms);  // past a coarse clock's tick
         { std::fstream(t.Staging(u), std::ios::binary | std::ios::in | std::ios::out) << "HELLO"; }
         const struct timespec times[2] = {was.st_atim, was.st_mtim};
         // Inode and size are unchanged by the overwrite, and this restores the modification time,
         // so SameFile alone would see no difference. Setting the times itself moves the change
         // time, which Untouched compares.
         EXPECT_EQ(::utimensat(AT_FDCWD, t.Staging(u).c_str(), times, 0), 0);
         return Void(t.store_->CommitUpload(u.ID));
       },
       "checksum mismatch"},
      {"zero-byte write keeps the offset",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("z.txt", 13, "", Sha256Hex(data)));
         // A body that ends at once is no error: the write goes through its transaction and
         // records offset 0 again.
         ZA_ASSIGN_OR_RETURN(Upload w, t.store_->WriteUpload(core::Background(), u.ID, 0, Body("")));
         EXPECT_EQ(w.Offset, 0);
         return core::Ok();
       },
       ""},
      {"size 0 commits at once",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("empty", 0, "", kEmptySha));
         // Offset 0 already equals size 0, so no write is needed. No digest was kept either, so
         // the commit reads the empty staging file and gets the hash of no bytes.
         ZA_ASSIGN_OR_RETURN(Upload c, t.store_->CommitUpload(u.ID));
         EXPECT_TRUE(c.Committed);
         EXPECT_EQ(fs::file_size(t.H("empty")), 0u);
         return core::Ok();
       },
       ""},
      {"commit before the last byte",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("e.txt", 13, "", Sha256Hex(data)));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body("hello")));
         // Offset 5 against size 13 is refused before anything is hashed.
         return Void(t.store_->CommitUpload(u.ID));
       },
       "file changed; refresh before retrying"},
      {"commit twice answers the committed record",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.Put("twice.txt", data));
         ZA_ASSIGN_OR_RETURN(Upload again, t.store_->CommitUpload(u.ID));
         EXPECT_TRUE(again.Committed);
         EXPECT_EQ(again.Offset, 13);
         // The offset 13 is the recorded one and the body is empty, so it is the committed flag
         // alone that refuses this write.
         return Void(t.store_->WriteUpload(core::Background(), u.ID, 13, Body("")));
       },
       "file changed; refresh before retrying"},
      {"upper-case digest is stored lower-case and commits",
       [&](UploadTest& t) -> core::Result<void> {
         std::string upper = Sha256Hex(data);
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("up.txt", 13, "", upper));
         // BeginUpload decodes the digest and encodes it again. Without that, the commit's plain
         // string comparison with lower-case hex would fail.
         EXPECT_EQ(u.SHA256, Sha256Hex(data));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body(data)));
         return Void(t.store_->CommitUpload(u.ID));
       },
       ""},
      {"mismatch keeps staging file and row",
       [&](UploadTest& t) -> core::Result<void> {
         // "other content" also has 13 bytes, so size and offset agree and the digest is the one
         // thing that differs.
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("bad.txt", 13, "", Sha256Hex("other content")));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body(data)));
         auto r = t.store_->CommitUpload(u.ID);
         // The digest is compared before the rename, so a mismatch leaves the target uncreated and
         // the upload open, still to be cancelled or purged.
         EXPECT_TRUE(Exists(t.Staging(u)));
         EXPECT_FALSE(Exists(t.H("bad.txt")));
         auto row = t.store_->Upload(u.ID);
         EXPECT_TRUE(row && !row->Committed);
         return Void(r);
       },
       "checksum mismatch"},
      {"recovery after a rename without its record",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("rec.txt", 13, "", Sha256Hex(data)));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body(data)));
         fs::rename(t.Staging(u), t.H("rec.txt"));  // the process died after its rename
         // With the staging file gone, the commit hashes the target instead. Its size and digest
         // match the row, so what remains is to record the commit.
         ZA_ASSIGN_OR_RETURN(Upload c, t.store_->CommitUpload(u.ID));
         EXPECT_TRUE(c.Committed);
         return core::Ok();
       },
       ""},
      {"recovery that finds other content",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("rec2.txt", 13, "", Sha256Hex(data)));
         ZA_RETURN_IF_ERROR(t.store_->WriteUpload(core::Background(), u.ID, 0, Body(data)));
         fs::remove(t.Staging(u));
         // The same 13 bytes in length, so the size check passes and the digest decides. In
         // recovery a wrong digest answers that the file changed, not that the checksum is wrong,
         // since the file there may be somebody else's.
         testsupport::WriteAll(t.H("rec2.txt"), "HELLO, WORKER");
         return Void(t.store_->CommitUpload(u.ID));
       },
       "file changed; refresh before retrying"},
      {"2 GiB is accepted",
       [&](UploadTest& t) -> core::Result<void> {
         // The size is merely declared; the staging file starts empty, so no 2 GiB are written.
         // Cancelling takes the size out of the staged total again.
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("big", kMaxUploadSize, "", kEmptySha));
         return t.store_->CancelUpload(u.ID);
       },
       ""},
      {"2 GiB + 1 is refused",
       [&](UploadTest& t) -> core::Result<void> {
         return Void(t.store_->BeginUpload("big", kMaxUploadSize + 1, "", kEmptySha));
       },
       "invalid file request"},
      {"digest of 31 bytes",
       [&](UploadTest& t) -> core::Result<void> {
         // 62 hex digits make 31 bytes, one short of the 32 that the digest must decode to.
         return Void(t.store_->BeginUpload("d", 0, "", std::string(62, 'a')));
       },
       "invalid file request"},
      {"missing parent",
       [&](UploadTest& t) -> core::Result<void> {
         // The parent is checked before the target and the staging file, so the error names "no"
         // and keeps its errno.
         auto r = t.store_->BeginUpload("no/such", 0, "", kEmptySha);
         EXPECT_TRUE(!r && core::IsErrno(r.error(), ENOENT));
         return Void(r);
       },
       "lstat no: no such file or directory"},
      {"cancel removes staging file and row",
       [&](UploadTest& t) -> core::Result<void> {
         ZA_ASSIGN_OR_RETURN(Upload u, t.store_->BeginUpload("x.txt", 13, "", Sha256Hex(data)));
         EXPECT_TRUE(Exists(t.Staging(u)));
         ZA_RETURN_IF_ERROR(t.store_->CancelUpload(u.ID));
         EXPECT_FALSE(Exists(t.Staging(u)));
         auto gone = t.store_->Upload(u.ID);
         EXPECT_TRUE(!gone && gone.error().Is(sqlite::NoRow()));
         return core::Ok();
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run(*this);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Fatal, unlike the check for success: the next line reads the error, which a successful
      // result does not have. It ends the test, so later cases do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST_F(UploadTest, StagingLimits) {
  // Four GiB of uncommitted sizes, the new one included.
  ASSERT_TRUE(store_->BeginUpload("a", kMaxUploadSize, "", kEmptySha));
  // The limit is inclusive: with 2 GiB staged, another 2 GiB still fits exactly. After that even
  // one byte is too much. The digest does not fit these sizes, which does not matter before a
  // commit.
  ASSERT_TRUE(store_->BeginUpload("b", kMaxUploadSize, "", kEmptySha));
  auto over = store_->BeginUpload("c", 1, "", kEmptySha);
  ASSERT_FALSE(over);
  // What holds the limits is listed, and cancelling one makes room.
  auto held = store_->UnfinishedUploads();
  ASSERT_TRUE(held) << held.error().Message();
  ASSERT_EQ(held->size(), 2u);
  // The list is ordered by creation time and then by rowid, so "a" comes first even when both were
  // created within the same second.
  EXPECT_EQ((*held)[0].Path, "a");
  EXPECT_EQ((*held)[1].Size, kMaxUploadSize);
  EXPECT_GT((*held)[0].Created, 0);
  ASSERT_TRUE(store_->CancelUpload((*held)[0].ID));
  ASSERT_TRUE(store_->BeginUpload("c", 1, "", kEmptySha));
  // "b" and "c" now hold 2 GiB + 1 byte, which leaves one byte too little for another 2 GiB.
  ASSERT_FALSE(store_->BeginUpload("d", kMaxUploadSize, "", kEmptySha));
  EXPECT_EQ(over.error().Message(),
            "transfer staging limit reached; finish or cancel unfinished uploads (Worker Home lists them, as does "
            "zanthera files uploads)");
  // Clears the rows behind the store's back, so the count below starts from none. The staging
  // files of "b" and "c" stay in the Home, which is why the files are compared before and after
  // and not with a fixed number.
  ASSERT_EQ(Sql("DELETE FROM uploads"), "");

  // A hundred open uploads.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(store_->BeginUpload("f" + std::to_string(i), 0, "", kEmptySha)) << i;
  const size_t files = std::distance(fs::directory_iterator(home_), fs::directory_iterator());
  auto more = store_->BeginUpload("f100", 0, "", kEmptySha);
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().Message(),
            "transfer staging limit reached; finish or cancel unfinished uploads (Worker Home lists them, as does "
            "zanthera files uploads)");
  // The limits are checked before the staging file is created, so a refused upload must not add
  // one. Size 0 keeps the byte limit out of this part: the count of open uploads is what refuses.
  EXPECT_EQ(static_cast<size_t>(std::distance(fs::directory_iterator(home_), fs::directory_iterator())), files);
  // A committed upload no longer counts.
  auto id = Sql("SELECT id FROM uploads LIMIT 1");
  // Whichever row comes first will do, as each of these uploads has size 0 and can be committed
  // without a write.
  ASSERT_TRUE(store_->CommitUpload(id));
  EXPECT_TRUE(store_->BeginUpload("f100", 0, "", kEmptySha));
}

// Picks the number out of a line such as "VmRSS:    5120 kB": substr(6) drops the label, and stol
// skips the blanks and stops at the unit, giving 5120. Without such a line the result is -1.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Store calls run on many threads (the API's offload pool): a full chunk
// written from each of 16 of them, all alive together, leaves no chunk-sized
// memory behind in any of them.
TEST_F(UploadTest, ChunksFromManyThreadsLeaveNoMemoryBehind) {
  constexpr int kThreads = 16;
  const std::string chunk(kMaxChunk, 'c');
  // One write first: the allocator's first large free changes where later
  // ones come from.
  ASSERT_TRUE(Put("warm", chunk));
  std::vector<Upload> ups;
  std::vector<BodyReader> bodies;  // made here: each holds its own copy of the chunk
  for (int i = 0; i < kThreads; ++i) {
    bodies.push_back(Body(chunk));
    auto u = store_->BeginUpload("f" + std::to_string(i), static_cast<int64_t>(chunk.size()), "", Sha256Hex(chunk));
    ASSERT_TRUE(u) << u.error().Message();
    ups.push_back(*u);
  }
  // Measured once the bodies exist, so their 16 copies of the chunk are part of the starting value
  // and not of the growth.
  const long before = ResidentKiB();
  std::mutex turn;
  std::latch done(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      {
        // Writes take turns, so the growth measured is what the threads keep and not what
        // concurrent writes use at the same moment.
        std::lock_guard lock(turn);
        // A failure is counted, not asserted: a fatal assertion would return from the lambda
        // before the latch, and the other threads would wait for ever.
        if (!store_->WriteUpload(core::Background(), ups[i].ID, 0, bodies[i])) ++failures;
      }
      done.arrive_and_wait();  // every thread stays alive until all have written
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const long grown = ResidentKiB() - before;
  // The bound is 16 MiB. A 4 MiB chunk left behind in each of 16 threads would be 64 MiB, while
  // the spare buffers kept for the next writes come to at most 2 of 2 MiB.
  EXPECT_LT(grown, 16 * 1024) << grown << " KiB resident after " << kThreads << " chunks of 4 MiB";
}

// A chunk is written into the staging file as it arrives: a second write at
// the same offset meanwhile is refused and leaves the first one's bytes.
TEST_F(UploadTest, SecondWriterAtTheSameOffsetIsRefused) {
  const std::string data(2 << 20, 'a');
  auto u = store_->BeginUpload("two.bin", static_cast<int64_t>(data.size()), "", Sha256Hex(data));
  ASSERT_TRUE(u) << u.error().Message();
  std::latch halfway(1), go_on(1);
  size_t sent = 0;
  BodyReader first = [&](char* buf, size_t n) -> core::Result<size_t> {
    // Reached after 1 MiB, which is exactly one write piece. The first writer then holds the
    // file's lock, has handed that piece to the file and is asking for the next. The condition
    // holds once, as `sent` moves on afterwards.
    if (sent == data.size() / 2) {
      halfway.count_down();
      go_on.wait();
    }
    const size_t k = std::min({n, data.size() - sent, size_t{64} << 10});
    std::memcpy(buf, data.data() + sent, k);
    sent += k;
    return k;
  };
  core::Result<Upload> w1 = core::Fail("not run");
  std::thread t([&] { w1 = store_->WriteUpload(core::Background(), u->ID, 0, first); });
  halfway.wait();
  // The recorded offset is still 0, so the offset check lets this write through and the file lock
  // has to refuse it. The lock belongs to an open of the file, so it also keeps out a second write
  // from the same process.
  auto w2 = store_->WriteUpload(core::Background(), u->ID, 0, Body(std::string(data.size(), 'b')));
  go_on.count_down();
  t.join();
  // Assertions wait until the thread is joined: a fatal one returns from the test, and destroying
  // a thread that is still joinable ends the process.
  ASSERT_FALSE(w2);
  EXPECT_TRUE(w2.error().Is(FileChanged())) << w2.error().Message();
  ASSERT_TRUE(w1) << w1.error().Message();
  EXPECT_EQ(w1->Offset, static_cast<int64_t>(data.size()));
  auto c = store_->CommitUpload(u->ID);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(testsupport::ReadAll(H("two.bin")), data);
}

// A body that fails after its first pieces went to the file: the write
// fails with the body's error, records nothing, and the chunk sent again
// from the recorded offset puts the right bytes in place.
TEST_F(UploadTest, ABodyFailingMidChunkRecordsNothing) {
  std::string data(3 << 20, '\0');
  // The letters run from 'a' to 'w', so an 'x' left by the failed write would show. 1 MiB leaves a
  // remainder of 6 when divided by 23, so a piece written at another piece's place would show as
  // well.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 23);
  auto u = store_->BeginUpload("mid.bin", static_cast<int64_t>(data.size()), "", Sha256Hex(data));
  ASSERT_TRUE(u) << u.error().Message();
  size_t sent = 0;
  BodyReader failing = [&](char* buf, size_t n) -> core::Result<size_t> {
    // Fails after six calls of 256 KiB. Four of them fill the first 1 MiB piece, which goes to the
    // file; the other two sit in the second buffer and are dropped.
    if (sent >= (3 << 20) / 2) return core::Fail("connection reset");
    const size_t k = std::min(n, size_t{256} << 10);
    std::memset(buf, 'x', k);
    sent += k;
    return k;
  };
  auto w = store_->WriteUpload(core::Background(), u->ID, 0, failing);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "connection reset");
  auto row = store_->Upload(u->ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Offset, 0);
  // The offset is still 0, so this write overwrites the x bytes in the file and begins a digest of
  // its own.
  auto again = store_->WriteUpload(core::Background(), u->ID, 0, Body(data));
  ASSERT_TRUE(again) << again.error().Message();
  auto c = store_->CommitUpload(u->ID);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(testsupport::ReadAll(H("mid.bin")), data);
}

// A commit of a new file never replaces a file that appeared between its
// check and its rename.
TEST_F(UploadTest, NewFileCommitKeepsATargetMadeMeanwhile) {
  const std::string data = "content";
  auto u = store_->BeginUpload("t.txt", 7, "", Sha256Hex(data));
  ASSERT_TRUE(u);
  ASSERT_TRUE(store_->WriteUpload(core::Background(), u->ID, 0, Body(data)));
  const std::string target = H("t.txt");
  // Runs in place of the rename call, after the commit has found no target. The real call then
  // gets the flags it was given, so the no-replace flag is what keeps the new file. The result is
  // 0 or a negated errno.
  core::ScopedOverride race(detail::RenameAt2, [&](int od, const char* on, int nd, const char* nn, unsigned fl) {
    testsupport::WriteAll(target, "made meanwhile");
    return ::renameat2(od, on, nd, nn, fl) == 0 ? 0 : -errno;
  });
  auto c = store_->CommitUpload(u->ID);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(FileChanged())) << c.error().Message();
  EXPECT_EQ(testsupport::ReadAll(target), "made meanwhile");
  auto row = store_->Upload(u->ID);
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Committed);
}

// The staging file changed after it was hashed: the commit must notice.
TEST_F(UploadTest, CommitRefusesAStagingFileChangedAfterHashing) {
  const std::string data = "content";
  auto u = store_->BeginUpload("h.txt", 7, "", Sha256Hex(data));
  ASSERT_TRUE(u);
  ASSERT_TRUE(store_->WriteUpload(core::Background(), u->ID, 0, Body(data)));
  // sqlite3 holds the write lock for a second; the commit hashes at once,
  // then waits for the lock, and meanwhile the staging file is replaced by
  // one of the same size.
  ASSERT_EQ(wftest::RunProgram({"sh", "-c",
                                "(echo 'BEGIN IMMEDIATE;'; sleep 1; echo 'COMMIT;') | sqlite3 \"$0\" >/dev/null 2>&1 &"
                                " sleep 0.2",
                                state_ + "/files.db"}),
            "");
  const std::string staging = Staging(*u);
  // The shell returns about 0.2 s into the one-second lock, so the swap falls near 0.6 s, while
  // the commit waits. Swapped before the commit looked at the file, the answer would be a checksum
  // mismatch; after the lock is released, the commit could succeed.
  std::thread swapper([&] {
    std::this_thread::sleep_for(400ms);
    testsupport::WriteAll(staging + ".new", "CONTENT");
    // The rename brings in another inode in one step. The digest the commit holds is the right one
    // for the old bytes, so the comparison of the two stats has to refuse.
    fs::rename(staging + ".new", staging);
  });
  auto c = store_->CommitUpload(u->ID);
  swapper.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(FileChanged())) << c.error().Message();
  EXPECT_FALSE(wftest::Exists(H("h.txt")));
}

TEST_F(UploadTest, CleanupPurgesWeekOldUploadsAtTheNextOpen) {
  // Set up before the first upload, so that the creation times and the later purge follow the same
  // clock.
  core::FakeClock clock(core::WallNow());
  auto old_one = store_->BeginUpload("old.txt", 3, "", kEmptySha);
  ASSERT_TRUE(old_one);
  clock.Advance(24h);
  auto young = store_->BeginUpload("young.txt", 3, "", kEmptySha);
  ASSERT_TRUE(young);
  // The first upload is now 7 days and 1 second old, the second 6 days and 1 second. The extra
  // second matters because Cleanup purges rows created strictly before its cutoff.
  clock.Advance(6 * 24h + 1s);
  Reopen();
  EXPECT_FALSE(Exists(Staging(*old_one)));
  EXPECT_TRUE(store_->Upload(old_one->ID).error().Is(sqlite::NoRow()));
  EXPECT_TRUE(Exists(Staging(*young)));
  EXPECT_TRUE(store_->Upload(young->ID));
}

}  // namespace
}  // namespace zanthera::workerfiles
