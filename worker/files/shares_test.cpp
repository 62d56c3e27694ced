/*
 * Runs the store's public shares through their whole life: creation from selected paths, PIN
 * login, sessions, revocation, deletion and the cleanup of copies that were never finished. A test
 * acts through store_ and then checks the outcome from outside, in the copies beneath
 * state_/snapshots and in the database rows that Sql returns as text. Tests about time put a
 * FakeClock in place before they make a share or a reservation, so that expiry and the later
 * checks are measured on one clock. PINs and digests are also held against python3 and sha256sum,
 * which must be installed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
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
using wftest::Exists;
using wftest::ModeOf;

// The tree mixes visible files, dot files at two depths and an empty folder, and the contents have
// known lengths: the visible files hold 5, 5 and 3 bytes, so a dot file that slipped into a copy
// would show in the byte total.
class ShareTest : public wftest::StoreTest {
 public:
  void SetUp() override {
    wftest::StoreTest::SetUp();
    fs::create_directories(H("docs/sub/empty"));
    fs::create_directories(H("docs/.git"));
    testsupport::WriteAll(H("docs/a.txt"), "alpha");
    testsupport::WriteAll(H("docs/.secret"), "s");
    testsupport::WriteAll(H("docs/.git/config"), "c");
    testsupport::WriteAll(H("docs/sub/b.txt"), "beta!");
    testsupport::WriteAll(H("one.txt"), "one");
    testsupport::WriteAll(H(".hidden"), "h");
  }
  // The defaults are valid, so a test names just what it varies. The share's name is independent
  // of the paths: "docs" is also the name when one.txt alone is shared.
  core::Result<CreatedShare> Create(std::vector<std::string> paths, std::string name = "docs", int64_t days = 7) {
    return store_->CreateShare(core::Background(), paths, name, days);
  }
  // Nothing of a failed creation stays behind: no copy, reservation or row.
  void ExpectNothingLeft() {
    EXPECT_EQ(Sql("SELECT count(*) FROM publications"), "0");
    EXPECT_EQ(Sql("SELECT count(*) FROM shares"), "0");
    EXPECT_TRUE(fs::is_empty(state_ + "/snapshots")) << "a copy was left in snapshots";
  }
};

TEST_F(ShareTest, Limits) {
  // The same path 101 times: were the count not checked before copying, the second one would fail
  // with EEXIST, as two equal final elements do below, and not with the message expected here.
  std::vector<std::string> many(101, "one.txt");
  // Bounds are tried one step outside: 101 paths, a name of 201 bytes, 0 and 31 days. The three
  // last refusals by path differ in their reason, which is why the wanted message is part of the
  // case.
  struct Case {
    std::string name;
    std::vector<std::string> paths;
    std::string share_name;
    int64_t days;
    std::string want;
  } cases[] = {
      {"no paths", {}, "x", 7, "invalid file request"},
      {"101 paths", many, "x", 7, "invalid file request"},
      {"201-byte name", {"one.txt"}, std::string(201, 'n'), 7, "invalid file request"},
      {"blank name", {"one.txt"}, " \t ", 7, "invalid file request"},
      {"empty name", {"one.txt"}, "", 7, "invalid file request"},
      {"0 days", {"one.txt"}, "x", 0, "invalid file request"},
      {"31 days", {"one.txt"}, "x", 31, "invalid file request"},
      {"Home itself", {"."}, "x", 7, "invalid file request"},
      {"refused path", {"../etc"}, "x", 7, "invalid file request"},
      {"a dot file alone", {".hidden"}, "x", 7, "hidden files cannot be published"},
      {"inside a dot folder", {"docs/.git/config"}, "x", 7, "hidden files cannot be published"},
      {"a path through ..", {"docs/a.txt", "docs/sub/../a.txt"}, "x", 7, "invalid file request"},
      {"missing file", {"nope"}, "x", 7, "lstat nope: no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Create(c.paths, c.share_name, c.days);
    ASSERT_FALSE(r);
    // The whole text is compared, so the error for a missing file must name the path as it was
    // selected, "nope", and not where the home folder lies.
    EXPECT_EQ(r.error().Message(), c.want);
    ExpectNothingLeft();
  }
  // Two selections with one final element: the second finds its place taken.
  fs::create_directory(H("other"));
  testsupport::WriteAll(H("other/a.txt"), "x");
  auto twice = Create({"docs/a.txt", "other/a.txt"});
  ASSERT_FALSE(twice);
  EXPECT_TRUE(core::IsErrno(twice.error(), EEXIST)) << twice.error().Message();
  ExpectNothingLeft();

  // 200 bytes with blanks around it is stored trimmed.
  const std::string name200 = "  " + std::string(196, 'n') + "  ";
  // 30 days is the longest life accepted, since 31 was refused above. The length is taken from the
  // share's own times, 30 * 86400 = 2592000 seconds, and so doesn't depend on when the test runs.
  auto ok = Create({"one.txt"}, name200, 30);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Share.Name, std::string(196, 'n'));
  EXPECT_EQ(ok->Share.Expires - ok->Share.Created, 30 * 86400);
}

TEST_F(ShareTest, EntryAndSizeBounds) {
  fs::create_directory(H("big"));
  // 2147483649 is 2 GiB plus one byte, the smallest size that must be refused. truncate makes the
  // file sparse, so it takes next to no disk space.
  ASSERT_EQ(wftest::RunProgram({"truncate", "-s", "2147483649", H("big/huge")}), "");
  auto huge = Create({"big/huge"});
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().Message(), "share exceeds 2 GiB");
  ExpectNothingLeft();

  fs::create_directory(H("many"));
  // Folders, which copy without a sync each; the selected one is the 10001st entry.
  for (int i = 0; i < 10000; ++i) fs::create_directory(H("many/" + std::to_string(i)));
  auto many = Create({"many"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "share exceeds 10000 entries");
  ExpectNothingLeft();
}

TEST_F(ShareTest, CopyLeavesDotFilesOutKeepsEmptyFolders) {
  auto r = Create({"docs", "one.txt"});
  ASSERT_TRUE(r) << r.error().Message();
  // The finished copy is named by the share's ID, and a selected path appears in it under its
  // final element.
  const std::string copy = state_ + "/snapshots/" + r->Share.ID;
  EXPECT_EQ(testsupport::ReadAll(copy + "/docs/a.txt"), "alpha");
  EXPECT_EQ(testsupport::ReadAll(copy + "/docs/sub/b.txt"), "beta!");
  EXPECT_EQ(testsupport::ReadAll(copy + "/one.txt"), "one");
  EXPECT_TRUE(fs::is_directory(copy + "/docs/sub/empty"));
  EXPECT_FALSE(Exists(copy + "/docs/.secret"));
  EXPECT_FALSE(Exists(copy + "/docs/.git"));
  // The copy is private to its owner: folders get 0700 and files 0600.
  EXPECT_EQ(ModeOf(copy + "/docs"), 0700u);
  EXPECT_EQ(ModeOf(copy + "/one.txt"), 0600u);
  // "alpha" 5 + "beta!" 5 + "one" 3 = 13; .secret and .git/config would have made it 15.
  EXPECT_EQ(r->Share.Bytes, 13);
  // Success must clear up as well: the reservation row is gone and nothing is left under the
  // .building- name that is used while a copy is unfinished.
  EXPECT_EQ(Sql("SELECT count(*) FROM publications"), "0");
  EXPECT_FALSE(Exists(state_ + "/snapshots/.building-" + r->Share.ID));

  auto listed = store_->Shares();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  // Comparing encoded text fixes the order of the keys too, and shows that no further field, such
  // as the PIN, is given out in a listing.
  EXPECT_EQ(core::EncodeJSONCompact(ToJSON((*listed)[0])),
            core::EncodeJSONCompact(core::ordered_json{{"id", r->Share.ID},
                                                       {"name", "docs"},
                                                       {"expires", r->Share.Expires},
                                                       {"created", r->Share.Created},
                                                       {"bytes", 13},
                                                       {"version", 1},
                                                       {"revoked", false}}));

  // Deleting takes both halves away, the copied files and the row; a later lookup reports that no
  // row was found.
  ASSERT_TRUE(store_->DeleteShare(r->Share.ID));
  EXPECT_FALSE(Exists(copy));
  EXPECT_TRUE(store_->Share(r->Share.ID).error().Is(sqlite::NoRow()));
}

// A child name that the share site could never serve fails the share.
TEST_F(ShareTest, ChildNamesTakeTheStoreRules) {
  // Linux allows both names in a folder, so they can turn up beneath a selected folder although
  // nobody typed them as a path.
  for (const char* bad : {"back\\slash", "co:lon"}) {
    SCOPED_TRACE(bad);
    fs::create_directories(H("odd"));
    testsupport::WriteAll(H(std::string("odd/") + bad), "x");
    auto r = Create({"odd"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid file request");
    ExpectNothingLeft();
    // Without this the first bad name would still be there in the second round and would fail the
    // share in place of the second.
    fs::remove_all(H("odd"));
  }
  fs::create_directories(H("linked"));
  // A symbolic link inside a selected folder fails the whole share, whereas a dot file there is
  // silently left out.
  fs::create_symlink("/etc/hostname", H("linked/l"));
  auto r = Create({"linked"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "invalid file request");
  ExpectNothingLeft();
}

TEST_F(ShareTest, FileGrowingDuringTheCopyLeavesNothing) {
  const std::string path = H("growing.bin");
  // 64 MiB keeps the copy busy long enough for the writer to append while it runs.
  testsupport::WriteAll(path, std::string(64 << 20, 'g'));
  std::atomic<bool> stop{false};
  std::atomic<int> appended{0};
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    // Until the share is done, at most 30 s.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!stop && std::chrono::steady_clock::now() < until) {
      if (::write(fd, "more", 4) == 4) ++appended;
    }
    ::close(fd);
  });
  while (appended == 0) std::this_thread::sleep_for(1ms);
  // The wait above makes sure that the writer has opened the file and appended at least once
  // before the copy starts.
  auto r = Create({"growing.bin"});
  // The writer is stopped and joined before the first assertion: a failing ASSERT returns at once,
  // and destroying a thread that is still joinable ends the program.
  stop = true;
  writer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file changed; refresh before retrying");
  ExpectNothingLeft();
}

TEST_F(ShareTest, PinIsSixDigitsFromAnUnbiasedDraw) {
  // 4294967295 lies past the last whole million and is drawn again.
  std::vector<std::array<unsigned char, 4>> draws = {{0xff, 0xff, 0xff, 0xff}, {0, 0, 0, 42}};
  size_t next = 0;
  {
    // The override lives as long as the inner block. It hands out the prepared draws in turn and
    // repeats the last one if more are asked for, so a wrong count fails below and doesn't read
    // past the end.
    core::ScopedOverride fixed(detail::PinRandom, [&](unsigned char* out, size_t n) -> core::Result<void> {
      EXPECT_EQ(n, 4u);
      std::memcpy(out, draws[std::min(next++, draws.size() - 1)].data(), 4);
      return core::Ok();
    });
    auto r = Create({"one.txt"});
    ASSERT_TRUE(r) << r.error().Message();
    // 2^32 is 4294967296, so whole millions end at 4294000000 and the first draw is thrown away;
    // keeping it would favour low PINs. The second draw is read with its last byte lowest, giving
    // 42, which is padded to six digits.
    EXPECT_EQ(r->PIN, "000042");
    EXPECT_EQ(next, 2u);
    auto token = store_->Authenticate(r->Share.ID, "000042", "192.0.2.1");
    EXPECT_TRUE(token) << token.error().Message();
    // The PIN is compared as text, so its leading zeros must be typed.
    EXPECT_EQ(store_->Authenticate(r->Share.ID, "42", "192.0.2.1").error().Message(), "permission denied");
  }
  for (int i = 0; i < 3; ++i) {
    auto pin = detail::newPIN();
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->PIN.size(), 6u);
    EXPECT_EQ(pin->PIN.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_EQ(pin->Salt.size(), 48u);
    EXPECT_EQ(pin->Verifier.size(), 64u);
  }
}

// The stored verifier is scrypt as python3's hashlib computes it, and the
// session row holds the SHA-256 of the token as sha256sum prints it.
TEST_F(ShareTest, VerifierAndSessionHashMatchIndependentTools) {
  auto r = Create({"one.txt"});
  ASSERT_TRUE(r);
  const std::string salt = Sql("SELECT salt FROM shares");
  const std::string verifier = Sql("SELECT verifier FROM shares");
  ASSERT_EQ(salt.size(), 48u);
  // The salt goes in as the 48 characters stored, not decoded first. With n=32768 and r=8 scrypt
  // needs 128 * n * r = 32 MiB and a little more, which is above OpenSSL's default limit, hence
  // maxmem.
  std::string py = wftest::RunProgram(
      {"python3", "-c",
       "import hashlib,sys; print(hashlib.scrypt(sys.argv[1].encode(), salt=sys.argv[2].encode(), n=32768, r=8, "
       "p=1, maxmem=64*1024*1024, dklen=32).hex())",
       r->PIN, salt});
  EXPECT_EQ(py, verifier + "\n");

  auto token = store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.1");
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(validID(*token));
  // sha256sum prints the digest, blanks and a file name; the first 64 characters are the digest.
  // The row thus never holds the token that the client presents.
  std::string sum = wftest::RunProgram({"sha256sum"}, *token);
  EXPECT_EQ(Sql("SELECT token FROM sessions"), sum.substr(0, 64));
  EXPECT_TRUE(store_->Authorized(r->Share.ID, *token));
  EXPECT_FALSE(store_->Authorized(r->Share.ID, randomID()));
}

TEST_F(ShareTest, RotatePinEndsOldSessions) {
  auto r = Create({"one.txt"});
  ASSERT_TRUE(r);
  auto token = store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.1");
  ASSERT_TRUE(token);
  auto pin = store_->RotatePIN(r->Share.ID);
  ASSERT_TRUE(pin) << pin.error().Message();
  EXPECT_FALSE(store_->Authorized(r->Share.ID, *token));
  // A new draw can give the same PIN again, about once in a million; the old PIN would then
  // rightly work. The old session must have ended in either case.
  if (*pin != r->PIN) {
    EXPECT_EQ(store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.1").error().Message(), "permission denied");
  }
  auto fresh = store_->Authenticate(r->Share.ID, *pin, "192.0.2.1");
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(store_->Authorized(r->Share.ID, *fresh));

  ASSERT_TRUE(store_->Revoke(r->Share.ID));
  EXPECT_FALSE(store_->Authorized(r->Share.ID, *fresh));
  auto revoked = store_->RotatePIN(r->Share.ID);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().Message(), "file does not exist");
  EXPECT_TRUE(core::IsErrno(revoked.error(), ENOENT));
  // A revoked share answers the right PIN just as a live one answers a wrong PIN.
  EXPECT_EQ(store_->Authenticate(r->Share.ID, *pin, "192.0.2.2").error().Message(), "permission denied");
  EXPECT_TRUE(store_->Revoke(randomID()));  // no row: no error
  EXPECT_EQ(store_->Revoke("nope").error().Message(), "invalid file request");
}

TEST_F(ShareTest, AttemptLimitPerAddress) {
  core::FakeClock clock(core::WallNow());
  auto r = Create({"one.txt"});
  ASSERT_TRUE(r);
  // Picks a PIN that surely differs from the share's, whichever was drawn.
  const std::string wrong = r->PIN == "000000" ? "000001" : "000000";
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(store_->Authenticate(r->Share.ID, wrong, "192.0.2.7").error().Message(), "permission denied") << i;
  }
  // The 21st attempt has the right PIN and is refused all the same. The counts read next are still
  // 20, so a refused attempt isn't added to them.
  auto refused = store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.7");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "too many attempts; try again later");
  EXPECT_EQ(Sql("SELECT count FROM attempts WHERE key = 'ip:192.0.2.7'"), "20");
  EXPECT_EQ(Sql("SELECT count FROM attempts WHERE key = 'share:" + r->Share.ID + "'"), "20");
  EXPECT_EQ(Sql("SELECT count FROM attempts WHERE key = 'global'"), "20");
  // Another address still may try.
  EXPECT_TRUE(store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.8"));
  EXPECT_EQ(store_->Authenticate("zz", r->PIN, "192.0.2.9").error().Message(), "too many attempts; try again later");
  // Ten minutes later the same address may try again.
  clock.Advance(600s);
  EXPECT_TRUE(store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.7"));
}

TEST_F(ShareTest, SessionsEndAtAnHourOrTheShareExpiry) {
  core::FakeClock clock(core::WallNow());
  auto r = Create({"one.txt"}, "docs", 1);
  ASSERT_TRUE(r);
  auto t1 = store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.1");
  ASSERT_TRUE(t1);
  clock.Advance(3599s);
  EXPECT_TRUE(store_->Authorized(r->Share.ID, *t1));
  clock.Advance(1s);
  EXPECT_FALSE(store_->Authorized(r->Share.ID, *t1));

  // 3600 s have passed; 81000 more make 84600 of the share's 86400, so 1800 s remain. The new
  // session must end with the share after those, not after its own hour.
  clock.Advance(86400s - 3600s - 1800s);  // half an hour of the share left
  auto t2 = store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.1");
  ASSERT_TRUE(t2);
  clock.Advance(1799s);
  EXPECT_TRUE(store_->Authorized(r->Share.ID, *t2));
  clock.Advance(1s);
  EXPECT_FALSE(store_->Authorized(r->Share.ID, *t2));
  EXPECT_EQ(store_->Authenticate(r->Share.ID, r->PIN, "192.0.2.1").error().Message(), "permission denied");
  EXPECT_EQ(store_->RotatePIN(r->Share.ID).error().Message(), "file does not exist");
}

TEST_F(ShareTest, DownloadBudgetPerUtcDay) {
  // 23:00 UTC.
  core::FakeClock clock(core::FromUnixSeconds(1'700'000'000 - 1'700'000'000 % 86400 + 23 * 3600));
  constexpr int64_t kGiB = int64_t{1} << 30;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_->ReserveDownload(2 * kGiB));
  ASSERT_TRUE(store_->ReserveDownload(kGiB + kGiB / 2));  // 9.5 GiB
  // 9.5 + 1 GiB would pass the day's 10 GiB. The refusal uses nothing up, since the half GiB that
  // follows still fits exactly, after which a single byte is too much.
  EXPECT_FALSE(store_->ReserveDownload(kGiB));
  EXPECT_TRUE(store_->ReserveDownload(kGiB / 2));
  EXPECT_FALSE(store_->ReserveDownload(1));
  EXPECT_FALSE(store_->ReserveDownload(2 * kGiB + 1));
  EXPECT_FALSE(store_->ReserveDownload(-1));
  clock.Advance(1h);  // 00:00 UTC
  EXPECT_TRUE(store_->ReserveDownload(2 * kGiB));
  // Usage is kept in one row for each UTC day, so the new day starts from zero while the old row
  // stays.
  EXPECT_EQ(Sql("SELECT count(*) FROM usage"), "2");
}

TEST_F(ShareTest, Hostname) {
  EXPECT_EQ(store_->Hostname(), "");
  struct Case {
    std::string h;
    bool ok;
  } cases[] = {
      {"files-", true},
      {"files-abc.example", true},
      {"web-abc.example", false},
      {"files-a b", false},
      {"files-a/b", false},
      {"files-a:1", false},
      {"files-" + std::string(248, 'x'), false},
      {"files-" + std::string(247, 'x'), true},
  };
  // "files-" is 6 bytes, so 247 more reach the longest name accepted, 253, and 248 go one over.
  // The accepted long name must stay last in the table, as the check after the loop expects it to
  // be the one stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.h);
    EXPECT_EQ(static_cast<bool>(store_->SetHostname(c.h)), c.ok);
  }
  EXPECT_EQ(store_->Hostname(), "files-" + std::string(247, 'x'));
}

TEST_F(ShareTest, CleanupRemovesAbandonedCopies) {
  core::FakeClock clock(core::WallNow());
  const std::string id = randomID();
  // Imitates a creation that was cut off: a reservation good for 600 s and a half-made folder
  // under the same ID.
  ASSERT_EQ(Sql("INSERT INTO publications (id, expires) VALUES ('" + id + "', " +
                std::to_string(core::UnixSeconds(core::WallNow()) + 600) + ")"),
            "");
  fs::create_directories(state_ + "/snapshots/.building-" + id + "/x");
  clock.Advance(599s);
  // Opening the store is what cleans up. At 599 s the reservation still holds and the folder must
  // stay, as a copy might be under way; at 601 s both go.
  Reopen();
  EXPECT_TRUE(Exists(state_ + "/snapshots/.building-" + id));
  clock.Advance(2s);
  Reopen();
  EXPECT_FALSE(Exists(state_ + "/snapshots/.building-" + id));
  EXPECT_EQ(Sql("SELECT count(*) FROM publications"), "0");
}

}  // namespace
}  // namespace zanthera::workerfiles
