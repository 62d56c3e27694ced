/*
 * Exercises opening, listing, reading, creating and renaming against real directories and a real
 * database. Most tests use the StoreTest fixture, which supplies an open store_ and paths below
 * its home through H(); the test of a failing Open builds its own directories instead. Refusals
 * are checked by error and also by what they leave behind: file contents, names and the number of
 * open descriptors.
 */
#include "worker/files/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "worker/files/ids.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

namespace fs = std::filesystem;
using wftest::ModeOf;
using wftest::StoreTest;

// The iteration's own descriptor is counted too, but in every call alike, so two results can be
// compared although neither is the exact number.
int OpenFds() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Keeps the listing's order, so a comparison with a vector checks sorting and filtering at once.
std::vector<std::string> Names(const Listing& l) {
  std::vector<std::string> out;
  for (const Entry& e : l.Entries) out.push_back(e.Name);
  return out;
}

TEST_F(StoreTest, LayoutDatabaseAndModes) {
  EXPECT_EQ(Sql("PRAGMA journal_mode"), "wal");
  // Indexes have another type in sqlite_master, so the ones SQLite makes for the text primary keys
  // do not count.
  EXPECT_EQ(Sql("SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "9");
  std::string tables = wftest::RunProgram({"sqlite3", state_ + "/files.db", ".tables"});
  for (const char* t : {"uploads", "shares", "sessions", "attempts", "usage", "settings", "publications",
                        "home_tickets", "home_sessions"}) {
    // This is a substring search: "sessions" would also be found inside "home_sessions". The exact
    // count above covers that gap.
    EXPECT_NE(tables.find(t), std::string::npos) << t << " missing from: " << tables;
  }
  // The parent .zanthera is in the list because Open creates missing parents with the same mode.
  for (const std::string& d :
       {home_ + "/.zanthera", state_, state_ + "/uploads", state_ + "/snapshots", state_ + "/trash"}) {
    EXPECT_EQ(ModeOf(d), 0700u) << d;
  }
  // A second open leaves the tables as they are.
  ASSERT_TRUE(store_->SetHostname("files-abc"));
  // The hostname set before must survive the schema running a second time.
  Reopen();
  EXPECT_EQ(store_->Hostname(), "files-abc");
  EXPECT_TRUE(store_->Close());
}

TEST_F(StoreTest, ListOrderHiddenNamesAndEmptyFolder) {
  // The names cover mixed case, letters outside ASCII, a dot file and a staging name, which stays
  // hidden even when dot files are shown.
  for (const char* f : {"B", "a", "ä", "Äpfel", ".dot", ".za-upload-x"}) testsupport::WriteAll(H(f), "x");
  for (const char* d : {"zdir", "Adir", "empty"}) fs::create_directory(H(d));
  fs::create_symlink("a", H("link"));
  // A fifo is neither a file nor a directory. Listing only reads its metadata and never opens it,
  // so the test cannot block on it.
  ASSERT_EQ(::mkfifo(H("fifo").c_str(), 0600), 0);

  auto l = store_->List("", false);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Path, ".");
  // Directories first; then by Unicode lower case, which puts "ä" after "b".
  EXPECT_EQ(Names(*l), (std::vector<std::string>{"Adir", "empty", "zdir", "a", "B", "ä", "Äpfel"}));
  // An entry directly in Home has a bare path, without a leading "./".
  EXPECT_EQ(l->Entries[0].Path, "Adir");
  EXPECT_TRUE(l->Entries[0].Directory);

  auto hidden = store_->List(".", true);
  ASSERT_TRUE(hidden);
  // The dot is 0x2E, below every letter, so ".dot" leads the files but still follows the
  // directories.
  EXPECT_EQ(Names(*hidden), (std::vector<std::string>{"Adir", "empty", "zdir", ".dot", "a", "B", "ä", "Äpfel"}));

  auto empty = store_->List("empty", true);
  ASSERT_TRUE(empty);
  EXPECT_EQ(core::EncodeJSONCompact(ToJSON(*empty)), R"({"path":"empty","entries":[]})");

  auto file = store_->List("a", false);
  ASSERT_FALSE(file);
  // The path is opened with O_DIRECTORY, and the system's own error reaches the caller.
  EXPECT_TRUE(core::IsErrno(file.error(), ENOTDIR)) << file.error().Message();
  EXPECT_FALSE(store_->List("link", false));
  // Showing dot files does not open up the store's own directory.
  EXPECT_FALSE(store_->List(".zanthera", true));
}

TEST_F(StoreTest, ListBoundIsTenThousandEntries) {
  fs::create_directory(H("big"));
  for (int i = 0; i < 10000; ++i) {
    // Most are dot files, which still count against the bound.
    testsupport::WriteAll(H("big/" + std::string(i < 9990 ? "." : "") + std::to_string(i)), "");
  }
  auto l = store_->List("big", false);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ(l->Entries.size(), 10u);
  // The 10001st entry would not be listed itself, yet it makes the whole call fail.
  testsupport::WriteAll(H("big/.one-more"), "");
  auto over = store_->List("big", false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "directory exceeds 10000 entries");
}

TEST_F(StoreTest, ReadChecksKindAndVersionAndClosesOnRefusal) {
  testsupport::WriteAll(H("f.txt"), "hello");
  fs::create_directory(H("d"));
  auto l = store_->List(".", false);
  ASSERT_TRUE(l);
  // Directories sort first and .zanthera is hidden, so the last entry is f.txt.
  const std::string v = l->Entries.back().Version;

  auto ok = store_->Read("f.txt", v);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Stat.st_size, 5);
  char buf[8] = {};
  EXPECT_EQ(::read(ok->File.Fd(), buf, sizeof buf), 5);

  fs::create_symlink("f.txt", H("link"));
  // No version is given, so the link itself is what gets refused, although its target is a
  // readable file.
  EXPECT_TRUE(store_->Read("link", "").error().Is(InvalidRequest()));

  // Counted while `ok` still holds its file open; it lives to the end of the test, so it is part
  // of both counts.
  const int before = OpenFds();
  auto dir = store_->Read("d", "");
  ASSERT_FALSE(dir);
  EXPECT_TRUE(dir.error().Is(InvalidRequest()));
  auto stale = store_->Read("f.txt", "1-5");
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().Message(), "file changed; refresh before retrying");
  EXPECT_EQ(OpenFds(), before);  // nothing left open by the refusals
}

TEST(StoreOpen, FailureLeavesNothingOpen) {
  testsupport::TempDir dir;
  testsupport::WriteAll(dir / "file", "");
  // A directory in the place of the database file makes the last stage of Open fail.
  fs::create_directories(dir / "home/.zanthera/files/files.db");  // the database cannot be opened
  const int before = OpenFds();
  // The first path leads through a regular file, so creating the state directory fails before
  // anything is opened. The second fails at the database, when Home and the state directory are
  // already open and must be closed again.
  for (const std::string& state : {dir / "file/files", dir / "home/.zanthera/files"}) {
    SCOPED_TRACE(state);
    auto s = Store::Open(dir / "home", state);
    EXPECT_FALSE(s);
    EXPECT_EQ(OpenFds(), before);
  }
}

TEST_F(StoreTest, MkdirAndRename) {
  ASSERT_TRUE(store_->Mkdir("d"));
  auto again = store_->Mkdir("d");
  ASSERT_FALSE(again);
  EXPECT_TRUE(core::IsErrno(again.error(), EEXIST));
  // Mkdir creates one level only; a missing parent is an error.
  auto orphan = store_->Mkdir("missing/d");
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(core::IsErrno(orphan.error(), ENOENT));
  EXPECT_FALSE(store_->Mkdir("."));

  testsupport::WriteAll(H("a"), "A");
  testsupport::WriteAll(H("b"), "B");
  struct stat st {};
  ASSERT_EQ(::stat(H("a").c_str(), &st), 0);
  const std::string va = version(st);

  // The target exists too, but the missing token is refused first.
  EXPECT_TRUE(store_->Rename("a", "b", "").error().Is(InvalidRequest()));
  auto onto = store_->Rename("a", "b", va);
  ASSERT_FALSE(onto);
  EXPECT_TRUE(onto.error().Is(FileChanged()));
  EXPECT_EQ(testsupport::ReadAll(H("a")), "A");
  EXPECT_EQ(testsupport::ReadAll(H("b")), "B");
  // The target is free here, so the wrong token alone causes the refusal.
  EXPECT_TRUE(store_->Rename("a", "d/a", "0-0").error().Is(FileChanged()));

  ASSERT_TRUE(store_->Rename("a", "d/a", va));
  EXPECT_EQ(testsupport::ReadAll(H("d/a")), "A");
  // The token is read after the move into "d", because adding an entry changes a directory's
  // metadata.
  ASSERT_EQ(::stat(H("d").c_str(), &st), 0);
  EXPECT_TRUE(store_->Rename("d", "e", version(st)));  // directories alike
  EXPECT_TRUE(wftest::Exists(H("e/a")));

  // A name longer than the file system holds is that, not a changed file.
  const std::string long_name(300, 'n');
  ASSERT_EQ(::stat(H("e/a").c_str(), &st), 0);
  auto renamed = store_->Rename("e/a", "e/" + long_name, version(st));
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().Message(), "name is too long; use at most 255 bytes");
  auto made = store_->Mkdir(long_name);
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().Is(NameTooLong()));
  // Size and digest have a valid form, which leaves the name as the reason for the refusal.
  auto begun = store_->BeginUpload(long_name, 0, "", std::string(64, '0'));
  ASSERT_FALSE(begun);
  EXPECT_TRUE(begun.error().Is(NameTooLong()));
  EXPECT_TRUE(wftest::Exists(H("e/a")));
}

// Another process makes the target between the store's check and its rename:
// the rename must not replace that file.
TEST_F(StoreTest, RenameNeverReplacesATargetMadeMeanwhile) {
  testsupport::WriteAll(H("a"), "A");
  struct stat st {};
  ASSERT_EQ(::stat(H("a").c_str(), &st), 0);
  const std::string target = H("b");
  // The override stands in for the system call, which Rename reaches only after it has found the
  // target missing. It creates the file at that moment, then makes the real call and returns a
  // negative errno on failure, so the kernel's no-replace flag is what is tested.
  core::ScopedOverride race(detail::RenameAt2, [&](int od, const char* on, int nd, const char* nn, unsigned fl) {
    testsupport::WriteAll(target, "made meanwhile");
    return ::renameat2(od, on, nd, nn, fl) == 0 ? 0 : -errno;
  });
  auto r = store_->Rename("a", "b", version(st));
  ASSERT_FALSE(r);
  // The late collision gives the same error as a target found by the earlier check, so callers
  // handle one case.
  EXPECT_TRUE(r.error().Is(FileChanged())) << r.error().Message();
  EXPECT_EQ(testsupport::ReadAll(H("b")), "made meanwhile");
  EXPECT_EQ(testsupport::ReadAll(H("a")), "A");
}

}  // namespace
}  // namespace zanthera::workerfiles
