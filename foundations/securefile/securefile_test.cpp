#include "foundations/securefile/securefile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/os_error.h"
#include "core/path.h"

namespace zanthera::securefile {
namespace {

namespace fs = std::filesystem;

class SecureFileTest : public ::testing::Test {
 protected:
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
  static std::string Slurp(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void Put(const std::string& p, const std::string& data) { std::ofstream(p) << data; }
  std::vector<std::string> Entries() const {
    std::vector<std::string> out;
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
  EXPECT_TRUE(core::IsErrno(read.error(), ELOOP)) << read.error().Message();
  EXPECT_EQ(read.error().Message(), "open " + target + ": too many levels of symbolic links");
  EXPECT_FALSE(WriteFile(target, "x", 0600).has_value());
  EXPECT_FALSE(Truncate(target, 0).has_value());
  EXPECT_FALSE(Open(target, O_RDONLY, 0).has_value());
  EXPECT_EQ(Slurp(decoy), "decoy content\n");

  ASSERT_TRUE(AtomicWriteFile(target, "new", 0600).has_value());
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(Slurp(target), "new");
  EXPECT_EQ(Slurp(decoy), "decoy content\n");
}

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
  // An earlier element that is a link is followed by an ordinary user (its
  // own links steer only itself), never by root.
  fs::create_directory(Path("real/sub"));
  auto earlier = AtomicWriteFile(Path("link/sub/g"), "ok", 0600);
  if (::geteuid() == 0) {
    ASSERT_FALSE(earlier);
    EXPECT_TRUE(core::IsErrno(earlier.error(), ELOOP)) << earlier.error().Message();
    EXPECT_FALSE(fs::exists(Path("real/sub/g")));
  } else {
    ASSERT_TRUE(earlier);
    EXPECT_EQ(Slurp(Path("real/sub/g")), "ok");
  }
}

// An anchored directory is the one its path stands for from then on: a
// directory or link swapped in under the name is never used, paths below
// the anchor resolve from it without following links, and a removed anchor
// gives way to the name again.
TEST_F(SecureFileTest, AnchoredDirectoryOutlivesASwap) {
  const std::string state = Path("state"), moved = Path("state.real"), other = Path("other");
  fs::create_directories(state + "/sub");
  fs::create_directory(other);
  auto fd = OpenDirectory(state, true);
  ASSERT_TRUE(fd);
  AnchorDirectory(state, fd->fd);
  fs::rename(state, moved);
  fs::create_directory_symlink(other, state);

  ASSERT_TRUE(AtomicWriteFile(state + "/intent.json", "{}", 0600));
  ASSERT_TRUE(WriteFile(state + "/sub/x", "1", 0600));
  EXPECT_EQ(Slurp(moved + "/intent.json"), "{}");
  EXPECT_EQ(Slurp(moved + "/sub/x"), "1");
  EXPECT_TRUE(fs::is_empty(other));
  // Below the anchor a link is refused.
  fs::create_directory_symlink(other, moved + "/lnk");
  auto through = ReadFile(state + "/lnk/x");
  ASSERT_FALSE(through);
  EXPECT_TRUE(core::IsErrno(through.error(), ELOOP)) << through.error().Message();

  fs::remove(state);
  fs::remove_all(moved);
  fs::create_directory(state);
  ASSERT_TRUE(AtomicWriteFile(state + "/intent.json", "new", 0600));
  EXPECT_EQ(Slurp(state + "/intent.json"), "new");
  ReleaseAnchors();
}

// The anchored directory itself is handed out as the anchor's descriptor
// with the status its check read, not copied and stated again; a path below
// it, or one no anchor covers, gets a descriptor of its own and no status.
TEST_F(SecureFileTest, AnchoredDirectoryIsSharedWithItsStatus) {
  const std::string state = Path("state");
  fs::create_directories(state + "/sub");
  auto ino = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_ino;
  };
  auto fd_ino = [](int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return st.st_ino;
  };
  auto before = OpenDirectoryShared(state, true);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->st);
  EXPECT_EQ(fd_ino(before->fd), ino(state));

  AnchorDirectory(state, before->fd);
  auto first = OpenDirectoryShared(state, true);
  auto second = OpenDirectoryShared(state + "/./", true);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->fd, second->fd);
  EXPECT_NE(first->fd, before->fd);  // the anchor's own copy
  ASSERT_TRUE(first->st);
  EXPECT_EQ(first->st->st_ino, ino(state));
  EXPECT_TRUE(S_ISDIR(first->st->st_mode));
  auto copy = OpenDirectory(state, true);
  ASSERT_TRUE(copy);
  EXPECT_NE(copy->fd, first->fd);
  EXPECT_EQ(fd_ino(copy->fd), ino(state));
  auto sub = OpenDirectoryShared(state + "/sub", true);
  ASSERT_TRUE(sub);
  EXPECT_FALSE(sub->st);
  EXPECT_NE(sub->fd, first->fd);
  EXPECT_EQ(fd_ino(sub->fd), ino(state + "/sub"));

  // What was handed out stays open after the anchors go; a directory made
  // anew under the name is opened afresh.
  ReleaseAnchors();
  EXPECT_EQ(fd_ino(first->fd), ino(state));
  AnchorDirectory(state, first->fd);
  fs::remove_all(state);
  fs::create_directory(state);
  auto fresh = OpenDirectoryShared(state, true);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->st);
  EXPECT_EQ(fd_ino(fresh->fd), ino(state));
  ReleaseAnchors();
}

TEST_F(SecureFileTest, WriteFileInPlace) {
  std::string target = Path("wg.pid");
  Put(target, "1234567890\n");
  ::chmod(target.c_str(), 0640);
  ASSERT_TRUE(WriteFile(target, "42\n", 0600).has_value());
  EXPECT_EQ(Slurp(target), "42\n");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms(0640));  // existing mode kept

  Prepare failing = [](File&) -> core::Result<void> { return core::Fail("hook failed"); };
  auto r = WriteFile(target, "lost", 0600, failing);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "hook failed");
  EXPECT_EQ(Slurp(target), "42\n");

  // The hook sees the open file before any data.
  bool saw_empty = false;
  Prepare check = [&](File& f) -> core::Result<void> {
    auto st = f.Stat();
    saw_empty = st && st->st_size == 0;
    return core::Ok();
  };
  ASSERT_TRUE(WriteFile(Path("fresh"), "abc", 0600, check).has_value());
  EXPECT_TRUE(saw_empty);
  EXPECT_EQ(Slurp(Path("fresh")), "abc");
}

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
  EXPECT_EQ(Entries(), std::vector<std::string>{"session.json"});

  // A rename onto a directory fails with the wrapped text, and cleans up too.
  fs::create_directory(Path("adir"));
  auto r = AtomicWriteFile(Path("adir"), "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("replace " + Path("adir") + ": rename " + Path(".adir.tmp-"), 0), 0u)
      << r.error().Message();
  EXPECT_NE(r.error().Message().find(" " + Path("adir") + ": is a directory"), std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(core::IsErrno(r.error(), EISDIR));
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(SecureFileTest, TemporaryNameForm) {
  std::string seen;
  Prepare record = [&](File& f) -> core::Result<void> {
    seen = f.Name();
    return core::Ok();
  };
  ASSERT_TRUE(AtomicWriteFile(Path("session.json"), "x", 0600, record).has_value());
  std::string prefix = Path(".session.json.tmp-");
  ASSERT_EQ(seen.rfind(prefix, 0), 0u) << seen;
  std::string hex = seen.substr(prefix.size());
  EXPECT_EQ(hex.size(), 24u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(SecureFileTest, BareNameResolvesAgainstWorkingDirectory) {
  auto cwd = fs::current_path();
  fs::current_path(dir_);
  auto r = AtomicWriteFile("session.json", "here", 0600);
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
  EXPECT_EQ(::read(reader, buf, sizeof buf), 0);  // nothing was written
  ::close(reader);

  std::string victim = Path("victim");
  Put(victim, "precious");
  std::string linked = Path("wg.iface");
  ASSERT_EQ(::link(victim.c_str(), linked.c_str()), 0);
  auto t = Truncate(linked, 0);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "open " + linked + ": file has 2 hard links");
  EXPECT_FALSE(WriteFile(linked, "x", 0600).has_value());
  EXPECT_FALSE(Open(linked, O_WRONLY | O_APPEND, 0).has_value());
  EXPECT_EQ(Slurp(victim), "precious");
  // O_TRUNC waits for the check, so the linked file is not emptied on the way.
  EXPECT_FALSE(Open(linked, O_WRONLY | O_TRUNC, 0).has_value());
  EXPECT_EQ(Slurp(victim), "precious");
  // Reading through the link would hand another file's content to whoever
  // planted it; the atomic write replaces the link itself.
  auto r = ReadFile(linked);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "open " + linked + ": file has 2 hard links");
  ASSERT_TRUE(AtomicWriteFile(linked, "new", 0600).has_value());
  EXPECT_EQ(Slurp(victim), "precious");
}

// Reads never wait on a planted FIFO and never take in more than their
// bound: both are refused at once with an error naming the file.
TEST_F(SecureFileTest, ReadsAreBoundedAndRefuseNonRegularFiles) {
  std::string fifo = Path("intent.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = ReadFile(fifo);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Message(), "open " + fifo + ": not a regular file");

  ASSERT_EQ(::mkdir(Path("adir").c_str(), 0700), 0);
  EXPECT_FALSE(ReadFile(Path("adir")).has_value());

  // A sparse file of 4 GiB is refused from its size, before any read.
  std::string sparse = Path("wg.pid");
  int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
  ::close(fd);
  auto big = ReadFile(sparse);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "read " + sparse + ": file is larger than 65536 bytes");
  EXPECT_TRUE(core::IsErrno(big.error(), EFBIG));

  struct Case {
    size_t size, limit;
    bool ok;
  } cases[] = {{0, 16, true}, {16, 16, true}, {17, 16, false}, {kRecordLimit, kRecordLimit, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    Put(Path("rec"), std::string(c.size, 'r'));
    auto got = ReadFile(Path("rec"), c.limit);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(got->size(), c.size);
    }
  }
}

TEST_F(SecureFileTest, OpenDirectoryWithoutSymlinks) {
  ASSERT_EQ(::mkdir(Path("real").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(Path("real/state").c_str(), 0700), 0);
  ASSERT_EQ(::symlink("real", Path("link").c_str()), 0);
  ASSERT_EQ(::symlink("state", Path("real/last").c_str()), 0);
  Put(Path("real/file"), "x");
  struct Case {
    std::string path;
    int want_errno;  // 0: opens
    int follow_errno;
  } cases[] = {
      {Path("real/state"), 0, 0},
      {Path("real/state/"), 0, 0},
      {Path("link/state"), ELOOP, 0},      // a link in a middle element
      {Path("real/last"), ELOOP, 0},       // a link as the last element
      {Path("link/x/.."), ELOOP, 0},       // cleaned to ".../link" first
      {Path("real/nope/../state"), 0, 0},  // cleaned lexically, never resolved
      {Path("real/file"), ENOTDIR, ENOTDIR},
      {Path("real/missing"), ENOENT, ENOENT},
  };
  auto check = [](const core::Result<core::UniqueFd>& r, int want) {
    if (want == 0) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(core::IsErrno(r.error(), want)) << r.error().Message();
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    check(OpenDirectory(c.path, true), c.want_errno);
    check(detail::WalkNoSymlinks(core::CleanPath(c.path)), c.want_errno);
    check(OpenDirectory(c.path, false), c.follow_errno);
  }
  // The descriptor is the directory the cleaned path names.
  auto fd = OpenDirectory(Path("real/x/../state"), true);
  ASSERT_TRUE(fd);
  struct stat a {
  }, b{};
  ASSERT_EQ(::fstat(fd->fd, &a), 0);
  ASSERT_EQ(::stat(Path("real/state").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST(SecureFileNames, TemporaryNameTable) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {".intent.json.tmp-0123456789abcdef01234567", true},
      {".x.tmp-aaaaaaaaaaaaaaaaaaaaaaaa", true},
      {"..tmp-0123456789abcdef01234567", false},              // empty base
      {".intent.json.tmp-0123456789ABCDEF01234567", false},   // upper case
      {".intent.json.tmp-0123456789abcdef0123456", false},    // 23 digits
      {".intent.json.tmp-0123456789abcdef012345678", false},  // 25 digits
      {"intent.json.tmp-0123456789abcdef01234567", false},    // no dot
      {".intent.json.tmq-0123456789abcdef01234567", false},
      {"intent.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsTemporaryName(c.name), c.want);
  }
}

TEST_F(SecureFileTest, RemoveStaleTemporaries) {
  const auto now = std::chrono::system_clock::now();
  auto age = [&](const std::string& name, std::chrono::seconds ago) {
    struct timespec times[2];
    auto t = std::chrono::duration_cast<std::chrono::seconds>((now - ago).time_since_epoch()).count();
    times[0] = times[1] = {static_cast<time_t>(t), 0};
    ASSERT_EQ(::utimensat(AT_FDCWD, Path(name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::string old_tmp = ".intent.json.tmp-0123456789abcdef01234567";
  const std::string fresh_tmp = ".intent.json.tmp-aaaaaaaaaaaaaaaaaaaaaaaa";
  const std::string old_dir = ".x.tmp-bbbbbbbbbbbbbbbbbbbbbbbb";
  const std::string old_link = ".y.tmp-cccccccccccccccccccccccc";
  Put(Path(old_tmp), "half");
  age(old_tmp, std::chrono::seconds(120));
  Put(Path(fresh_tmp), "in flight");
  age(fresh_tmp, std::chrono::seconds(10));
  Put(Path("intent.json"), "{}");
  age("intent.json", std::chrono::seconds(3600));
  ASSERT_EQ(::mkdir(Path(old_dir).c_str(), 0700), 0);
  age(old_dir, std::chrono::seconds(120));
  ASSERT_EQ(::symlink("intent.json", Path(old_link).c_str()), 0);
  age(old_link, std::chrono::seconds(120));

  auto dir = OpenDirectory(dir_, true);
  ASSERT_TRUE(dir);
  EXPECT_EQ(RemoveStaleTemporaries(dir->fd, now, std::chrono::minutes(1)), 1);
  auto entries = Entries();
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{fresh_tmp, old_dir, old_link, "intent.json"}));
}

TEST_F(SecureFileTest, MissingParentFails) {
  auto r = AtomicWriteFile(Path("nope/x"), "x", 0600);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), ENOENT));
}

// Two processes replacing one file: each write succeeds, the target holds
// one complete content, and no temporary file is left.
TEST_F(SecureFileTest, ConcurrentAtomicWritersLeaveOneWholeContent) {
  std::string target = Path("daemon-status.json");
  std::string a(200000, 'a'), b(300000, 'b');
  pid_t pids[2];
  for (int i = 0; i < 2; ++i) {
    pids[i] = ::fork();
    ASSERT_GE(pids[i], 0);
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
