/*
 * Exercises the securefile calls on a real file system. Each test gets a fresh directory under
 * /tmp, sets up entries with plain POSIX and std::filesystem calls, runs the call under test and
 * then checks the outcome mostly with helpers that do not go through securefile. Error texts and
 * errno values are compared literally in many places, so rewording a message in the library breaks
 * tests here.
 */
#include "packages/securefile/securefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "packages/core/os_error.h"

namespace zanthera::securefile {
namespace {

namespace fs = std::filesystem;

class SecureFileTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so it is pinned to 022 to make the mode checks
  // predictable and the old value is kept for TearDown. mkdtemp rewrites the X's in place, which
  // is why the template is a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/za-sf-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(dir_);
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // Follows links and gives an empty string for a file that cannot be opened, so a missing file
  // and an empty one look alike here.
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is destroyed at the end of the statement, so the data has reached the
  // file before the caller's next line.
  static void Put(const std::string& p, const std::string& data) { std::ofstream(p) << data; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
    // Directory order is unspecified: tests compare this list directly only when one entry is
    // expected, and otherwise compare its size.
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    return out;
  }
  std::string dir_;
  mode_t old_mask_ = 0;
};

// A symbolic link as the target: nothing goes through it, and the atomic
// write replaces the link itself.
TEST_F(SecureFileTest, SymlinkedTargetIsNeverFollowed) {
  std::string decoy = Path("decoy");
  Put(decoy, "decoy content\n");
  std::string target = Path("session.json");
  fs::create_symlink(decoy, target);

  auto read = ReadFile(target);
  ASSERT_FALSE(read.has_value());
  // The errno has to survive next to the text, so that callers can test for ELOOP without parsing
  // the message.
  EXPECT_TRUE(core::IsErrno(read.error(), ELOOP)) << read.error().Message();
  EXPECT_EQ(read.error().Message(), "open " + target + ": too many levels of symbolic links");
  EXPECT_FALSE(WriteFile(target, "x", 0600).has_value());
  EXPECT_FALSE(Truncate(target, 0).has_value());
  EXPECT_FALSE(Open(target, O_RDONLY, 0).has_value());
  EXPECT_EQ(Slurp(decoy), "decoy content\n");

  ASSERT_TRUE(AtomicWriteFile(target, "new", 0600).has_value());
  // is_symlink looks at the entry itself while Slurp follows links, so both checks are needed to
  // show that the target is now a file of its own.
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Slurp(target), "new");
  EXPECT_EQ(Slurp(decoy), "decoy content\n");
}

// Here the link is the directory that directly holds the file. The atomic write fails too, unlike
// with a linked target, as its temporary is made in that same directory.
TEST_F(SecureFileTest, SymlinkedDirectoryElementFailsEveryCall) {
  fs::create_directory(Path("real"));
  Put(Path("real/f"), "data");
  fs::create_directory_symlink(Path("real"), Path("link"));
  std::string target = Path("link/f");
  EXPECT_FALSE(ReadFile(target).has_value());
  EXPECT_FALSE(WriteFile(target, "x", 0600).has_value());
  EXPECT_FALSE(Truncate(target, 0).has_value());
  EXPECT_FALSE(AtomicWriteFile(target, "x", 0600).has_value());
  EXPECT_FALSE(Open(target, O_RDONLY, 0).has_value());
  EXPECT_EQ(Slurp(Path("real/f")), "data");
  // An earlier element that is a link is followed.
  fs::create_directory(Path("real/sub"));
  // In link/sub/g the directory holding the file is sub, which is real; the link sits one step
  // earlier.
  EXPECT_TRUE(AtomicWriteFile(Path("link/sub/g"), "ok", 0600).has_value());
  EXPECT_EQ(Slurp(Path("real/sub/g")), "ok");
}

TEST_F(SecureFileTest, WriteFileInPlace) {
  std::string target = Path("wg.pid");
  // The old content is longer than the new: 11 bytes against 3. A write that did not cut the file
  // would leave "42", a newline and then the old tail "4567890".
  Put(target, "1234567890\n");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(WriteFile(target, "42\n", 0600).has_value());
  EXPECT_EQ(Slurp(target), "42\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));  // existing mode kept

  Prepare failing = [](File&) -> core::Result<void> { return core::Fail("hook failed"); };
  // The hook's error comes back unchanged and the old content survives, so WriteFile must not
  // empty the file before the hook has succeeded.
  auto r = WriteFile(target, "lost", 0600, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "hook failed");
  EXPECT_EQ(Slurp(target), "42\n");

  // The hook sees the open file before any data.
  bool saw_empty = false;
  Prepare check = [&](File& f) -> core::Result<void> {
    auto st = f.Stat();
    // A failed Stat leaves the flag false, so it fails the test just as data already in the file
    // would.
    saw_empty = st && st->st_size == 0;
    return core::Ok();
  };
  ASSERT_TRUE(WriteFile(Path("fresh"), "abc", 0600, check).has_value());
  EXPECT_TRUE(saw_empty);
  EXPECT_EQ(Slurp(Path("fresh")), "abc");
}

// The set-user-ID and set-group-ID bits (04000, 02000) are dropped. Umask 022 takes nothing from
// 0755, so the first check does not tell whether the atomic write applies the umask; the second
// shows that WriteFile does.
TEST_F(SecureFileTest, ModesAreCutToPermissionBits) {
  ASSERT_TRUE(AtomicWriteFile(Path("a"), "x", 04755).has_value());
  ASSERT_TRUE(WriteFile(Path("b"), "x", 06777).has_value());
  EXPECT_EQ(fs::status(Path("a")).permissions(), fs::perms(0755));
  EXPECT_EQ(fs::status(Path("b")).permissions(), fs::perms(0755));  // 0777 less umask 022
}

TEST_F(SecureFileTest, FailedAtomicWriteLeavesTargetAndNoTemporary) {
  std::string target = Path("session.json");
  Put(target, "old");
  Prepare failing = [](File&) -> core::Result<void> { return core::Fail("hook failed"); };
  ASSERT_FALSE(AtomicWriteFile(target, "new", 0600, failing).has_value());
  EXPECT_EQ(Slurp(target), "old");
  // The temporary already exists when the hook runs, so a single entry here means that it was
  // removed after the failure.
  EXPECT_EQ(Entries(), std::vector<std::string>{"session.json"});

  // A rename onto a directory fails with the wrapped text, and cleans up too.
  fs::create_directory(Path("adir"));
  auto r = AtomicWriteFile(Path("adir"), "x", 0600);
  ASSERT_FALSE(r.has_value());
  // rfind with position 0 is a starts-with test. The temporary's suffix is not known in advance,
  // so the message is checked in two pieces around it.
  EXPECT_EQ(r.error().Message().rfind("replace " + Path("adir") + ": rename " + Path(".adir.tmp-"), 0), 0u)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find(" " + Path("adir") + ": is a directory"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(core::IsErrno(r.error(), EISDIR));
  // The two entries are session.json and adir; a third would be a leftover temporary.
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(SecureFileTest, TemporaryNameForm) {
  std::string seen;
  Prepare record = [&](File& f) -> core::Result<void> {
    // The hook is the one place to see this name, since the rename takes it away before
    // AtomicWriteFile returns.
    seen = f.Name();
    return core::Ok();
  };
  ASSERT_TRUE(AtomicWriteFile(Path("session.json"), "x", 0600, record).has_value());
  std::string prefix = Path(".session.json.tmp-");
  ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
  std::string hex = seen.substr(prefix.size());
  // 24 hex digits stand for 12 bytes.
  EXPECT_EQ(hex.size(), 24u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SecureFileTest, BareNameResolvesAgainstWorkingDirectory) {
  auto cwd = fs::current_path();
  // The working directory is process-wide. It is restored before the first ASSERT, because a
  // failing ASSERT leaves the test at once and later tests would run inside a removed directory.
  fs::current_path(dir_);
  auto r = AtomicWriteFile("session.json", "here", 0600);
  // The trailing slash must be dropped by the library; a plain open of a regular file with one
  // fails with ENOTDIR.
  auto back = ReadFile("session.json/");
  fs::current_path(cwd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(Slurp(Path("session.json")), "here");
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, "here");
}

// In-place writes refuse what a planted entry could redirect: a FIFO (which
// must not block the caller), a device and a file with a second hard link.
TEST_F(SecureFileTest, InPlaceWritesRefuseNonRegularAndLinkedFiles) {
  std::string fifo = Path("connect.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader the open itself fails at once instead of blocking.
  auto lonely = WriteFile(fifo, "x", 0600);
  ASSERT_FALSE(lonely.has_value());
  EXPECT_TRUE(core::IsErrno(lonely.error(), ENXIO)) << lonely.error().Message();
  // With a reader the open succeeds and the kind check refuses it.
  int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto w = WriteFile(fifo, "x", 0600);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "open " + fifo + ": not a regular file");
  EXPECT_FALSE(Truncate(fifo, 0).has_value());
  char buf[4];
  // Zero means end of file, which a FIFO reports only when no writer holds it. The refused calls
  // have therefore closed their descriptors too.
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing was written
  ::close(reader);

  std::string victim = Path("victim");
  Put(victim, "precious");
  std::string linked = Path("wg.iface");
  // Both names now share one inode with a link count of 2, the number in the message below.
  ASSERT_EQ(::link(victim.c_str(), linked.c_str()), 0);
  auto t = Truncate(linked, 0);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "open " + linked + ": file has 2 hard links");
  EXPECT_FALSE(WriteFile(linked, "x", 0600).has_value());
  EXPECT_FALSE(Open(linked, O_WRONLY | O_APPEND, 0).has_value());
  EXPECT_EQ(Slurp(victim), "precious");
  // Reading is harmless and allowed; the atomic write replaces the link.
  EXPECT_EQ(ReadFile(linked).value(), "precious");
  ASSERT_TRUE(AtomicWriteFile(linked, "new", 0600).has_value());
  // Replacing wg.iface only detaches that name from the shared inode, so victim keeps its content.
  EXPECT_EQ(Slurp(victim), "precious");
}

TEST_F(SecureFileTest, MissingParentFails) {
  auto r = AtomicWriteFile(Path("nope/x"), "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), ENOENT));
}

TEST_F(SecureFileTest, ReadRegularFileIsBoundedAndRefusesOtherKinds) {
  ASSERT_TRUE(AtomicWriteFile(Path("small"), "12345", 0600));
  // The limit is inclusive: 5 bytes pass with a limit of 5, while a limit of 4 gives an error and
  // not a shortened content.
  EXPECT_EQ(*ReadRegularFile(Path("small"), 5), "12345");
  auto over = ReadRegularFile(Path("small"), 4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "read " + Path("small") + ": file exceeds 4 bytes");
  // A FIFO with no writer would block an ordinary open; a directory or a
  // link is not read at all.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(Path("dir"));
  std::filesystem::create_symlink(Path("small"), Path("link"));
  for (const char* name : {"fifo", "dir", "link"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ReadRegularFile(Path(name), 1024));
  }
  EXPECT_TRUE(core::IsErrno(ReadRegularFile(Path("missing"), 1).error(), ENOENT));
}

TEST_F(SecureFileTest, MakeDirsCreatesMissingAncestors) {
  ASSERT_TRUE(MakeDirs(Path("a/b/c"), 0700));
  for (const char* d : {"a", "a/b", "a/b/c"}) {
    struct stat st {};
    ASSERT_EQ(::stat(Path(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
  // Existing directories are no error, and neither is a trailing slash.
  ASSERT_TRUE(MakeDirs(Path("a/b/c/"), 0700));
  ASSERT_TRUE(AtomicWriteFile(Path("file"), "x", 0600));
  auto r = MakeDirs(Path("file/sub"), 0700);
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::IsErrno(r.error(), ENOTDIR));
}

// Two processes replacing one file: each write succeeds, the target holds
// one complete content, and no temporary file is left.
TEST_F(SecureFileTest, ConcurrentAtomicWritersLeaveOneWholeContent) {
  std::string target = Path("daemon-status.json");
  // Different letters and different lengths make a mixed or cut result unequal to both strings.
  std::string a(200000, 'a'), b(300000, 'b');
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
    // The child must leave through _exit: returning would run the rest of the test and TearDown in
    // it, deleting the directory that the other process still uses.
    if (pids[i] == 0) {
      const std::string& mine = i ? b : a;
      for (int k = 0; k < 50; ++k) {
        if (!AtomicWriteFile(target, mine, 0600)) ::_exit(1);
      }
      ::_exit(0);
    }
  }
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::string got = Slurp(target);
  EXPECT_TRUE(got == a || got == b) << "size " << got.size();
  EXPECT_EQ(Entries(), std::vector<std::string>{"daemon-status.json"});
}

}  // namespace
}  // namespace zanthera::securefile
