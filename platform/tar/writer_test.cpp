// The tar writer read back by the readers that unpack its streams: GNU tar,
// busybox tar and python3's tarfile, over a table of awkward entries; the
// encoding of values past the ustar fields; and aborted streams that every
// reader must refuse.

#include "platform/tar/writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "testing/support/temp_dir.h"

namespace zanthera::tar {
namespace {

namespace fs = std::filesystem;

struct Entry {
  Header header;
  std::string body;
};

std::string Archive(const std::vector<Entry>& entries) {
  std::string out;
  Writer w(core::StringOutput(&out));
  for (const auto& e : entries) {
    EXPECT_TRUE(w.WriteHeader(e.header).has_value()) << e.header.name;
    EXPECT_TRUE(w.Write(e.body).has_value()) << e.header.name;
  }
  EXPECT_TRUE(w.Close().has_value());
  return out;
}

core::Result<std::string> RunTool(std::vector<std::string> argv) {
  auto ctx = core::Background();
  return core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv)});
}

std::vector<std::vector<std::string>> Unpackers(const std::string& archive, const std::string& dir) {
  return {{"tar", "-xf", archive, "-C", dir}, {"busybox", "tar", "-xf", archive, "-C", dir}};
}

// The awkward entries: long names past both ustar limits, UTF-8, modes,
// times, an empty directory, an empty file and symbolic links.
std::vector<Entry> AwkwardEntries() {
  const std::string d100(120, 'd');
  const std::string long_dir = "deep/" + d100;
  const std::string f300 = long_dir + "/" + std::string(180, 'f') + ".txt";
  const std::string link_target = "../" + std::string(150, 't');
  auto dir = [](std::string name, uint32_t mode) {
    return Entry{Header{.name = std::move(name), .kind = Kind::kDirectory, .mode = mode, .mtime = 1'600'000'000}};
  };
  auto file = [](std::string name, uint32_t mode, int64_t mtime, std::string body) {
    Header h{.name = std::move(name), .mode = mode, .mtime = mtime, .size = static_cast<int64_t>(body.size())};
    return Entry{h, std::move(body)};
  };
  std::vector<Entry> v;
  v.push_back(dir("deep", 0755));
  v.push_back(dir(long_dir, 0700));
  v.push_back(file(f300, 0600, 1'234'567'890, "past 255 bytes\n"));
  v.push_back(file("deep/" + std::string(101, 'n'), 0644, 1'500'000'000, std::string(513, 'x')));
  v.push_back(file("ünïcödé-日本.txt", 0755, 1'700'000'000, "utf-8\n"));
  v.push_back(file("empty", 0600, 1'000'000'000, ""));
  v.push_back(dir("empty-dir", 0750));
  v.push_back(file("block", 0644, 1'600'000'000, std::string(512, 'b')));
  Header link{.name = "link", .kind = Kind::kSymlink, .mode = 0777, .mtime = 1'600'000'000, .linkname = "block"};
  v.push_back(Entry{link, ""});
  Header long_link{
      .name = "long-link", .kind = Kind::kSymlink, .mode = 0777, .mtime = 1'600'000'000, .linkname = link_target};
  v.push_back(Entry{long_link, ""});
  Header owner{
      .name = "owned", .mode = 0644, .uname = std::string(40, 'u'), .gname = "root", .mtime = 1'600'000'000, .size = 3};
  v.push_back(Entry{owner, "abc"});
  return v;
}

TEST(TarWriter, AwkwardEntriesComeBackThroughGnuAndBusyboxTar) {
  const auto entries = AwkwardEntries();
  testsupport::TempDir t;
  testsupport::WriteAll(t / "a.tar", Archive(entries));
  ASSERT_EQ(::umask(022), 022) << "the test expects the default umask";
  for (const auto& argv : Unpackers(t / "a.tar", "")) {
    SCOPED_TRACE(argv[0]);
    const std::string out = t / ("out-" + argv[0]);
    fs::create_directory(out);
    auto cmd = argv;
    cmd.back() = out;
    auto r = RunTool(cmd);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Directories first set their times, then their entries touch them:
    // compare directory times only where nothing was unpacked after.
    for (const auto& e : entries) {
      SCOPED_TRACE(e.header.name);
      const std::string p = out + "/" + e.header.name;
      struct stat st {};
      ASSERT_EQ(::lstat(p.c_str(), &st), 0);
      switch (e.header.kind) {
        case Kind::kRegular:
          ASSERT_TRUE(S_ISREG(st.st_mode));
          EXPECT_EQ(testsupport::ReadAll(p), e.body);
          EXPECT_EQ(st.st_mode & 07777, e.header.mode);
          EXPECT_EQ(st.st_mtime, e.header.mtime);
          break;
        case Kind::kDirectory:
          ASSERT_TRUE(S_ISDIR(st.st_mode));
          EXPECT_EQ(st.st_mode & 07777, e.header.mode);
          break;
        case Kind::kSymlink:
          ASSERT_TRUE(S_ISLNK(st.st_mode));
          EXPECT_EQ(fs::read_symlink(p).string(), e.header.linkname);
          break;
      }
    }
    EXPECT_TRUE(fs::is_empty(out + "/empty-dir"));
    // Nothing beyond the entries (no stray extended-header files).
    size_t n = 0;
    for (auto it = fs::recursive_directory_iterator(out); it != fs::recursive_directory_iterator(); ++it) ++n;
    EXPECT_EQ(n, entries.size());
  }
}

// python3's tarfile, and GNU tar's listing, of the same stream: names,
// kinds, sizes, modes, times, link targets and owner names.
TEST(TarWriter, AwkwardEntriesListedByPythonAndGnuTar) {
  const auto entries = AwkwardEntries();
  testsupport::TempDir t;
  testsupport::WriteAll(t / "a.tar", Archive(entries));
  auto r = RunTool({"python3", "-c",
                    "import sys, tarfile\n"
                    "for m in tarfile.open(sys.argv[1], encoding='utf-8'):\n"
                    "  print(m.name, m.type.decode(), m.size, oct(m.mode), m.mtime, m.linkname, m.uname, sep='|')\n",
                    t / "a.tar"});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string want;
  for (const auto& e : entries) {
    const auto& h = e.header;
    const char* type = h.kind == Kind::kDirectory ? "5" : h.kind == Kind::kSymlink ? "2" : "0";
    want += h.name + "|" + type + "|" + std::to_string(h.kind == Kind::kRegular ? h.size : 0) + "|0o" +
            (std::ostringstream() << std::oct << h.mode).str() + "|" + std::to_string(h.mtime) + "|" + h.linkname +
            "|" + h.uname + "\n";
  }
  EXPECT_EQ(*r, want);

  auto listed = RunTool({"tar", "-tf", t / "a.tar"});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::string names;
  for (const auto& e : entries) names += e.header.name + "\n";  // as stored: no "/"
  EXPECT_EQ(*listed, names);
}

// A size past the 11 octal digits of ustar (over 8 GiB): the header alone,
// followed by a hole for the body, read by python3's tarfile and GNU tar.
TEST(TarWriter, SizePastTheUstarFieldIsReadBack) {
  const int64_t size = (int64_t{9} << 30) + 7;
  const int64_t mtime = int64_t{1} << 34;  // also past its 11 digits
  EncodedHeader e = EncodeHeader({.name = "big.bin", .uid = 1 << 22, .mtime = mtime, .size = size});
  EXPECT_NE(e.pax_records.find(" size=" + std::to_string(size) + "\n"), std::string::npos);
  EXPECT_NE(e.pax_records.find(" mtime=" + std::to_string(mtime) + "\n"), std::string::npos);
  EXPECT_NE(e.pax_records.find(" uid=4194304\n"), std::string::npos);
  EXPECT_EQ(static_cast<unsigned char>(e.block[124]), 0x80) << "base-256 size";

  testsupport::TempDir t;
  std::string head;
  Writer w(core::StringOutput(&head));
  ASSERT_TRUE(w.WriteHeader({.name = "big.bin", .uid = 1 << 22, .mtime = mtime, .size = size}).has_value());
  ASSERT_TRUE(w.Flush().has_value());
  ASSERT_GT(head.size(), 0u);
  ASSERT_EQ(head.size() % 512, 0u);
  const std::string path = t / "big.tar";
  testsupport::WriteAll(path, head);
  const int64_t body_end = static_cast<int64_t>(head.size()) + (size + 511) / 512 * 512;
  ASSERT_EQ(::truncate(path.c_str(), body_end + 1024), 0);

  auto r = RunTool({"python3", "-c",
                    "import sys, tarfile\n"
                    "for m in tarfile.open(sys.argv[1]):\n"
                    "  print(m.name, m.size, int(m.mtime), m.uid)\n",
                    path});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(*r, "big.bin " + std::to_string(size) + " " + std::to_string(mtime) + " 4194304\n");
  auto listed = RunTool({"tar", "-tvf", path});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  EXPECT_NE(listed->find(std::to_string(size) + " "), std::string::npos) << *listed;
}

// An aborted stream is refused by both unpacking tars, wherever the cut is:
// between entries, inside a body of more than one block, inside a short one.
TEST(TarWriter, AbortedStreamsFailEveryReader) {
  struct Case {
    const char* what;
    int64_t size;     // the size of the file being written at the cut
    int64_t written;  // its bytes written before the cut (-1: cut after it)
  };
  const Case cases[] = {
      {"between entries", 100, -1},
      {"inside a long body", 5000, 1000},
      {"inside a short body", 300, 10},
      {"at a block boundary inside a body", 1024, 512},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    Writer w(core::StringOutput(&out));
    ASSERT_TRUE(w.WriteHeader({.name = "dir", .kind = Kind::kDirectory, .mode = 0755}).has_value());
    ASSERT_TRUE(w.WriteHeader({.name = "dir/a", .size = 3}).has_value());
    ASSERT_TRUE(w.Write("abc").has_value());
    ASSERT_TRUE(w.WriteHeader({.name = "dir/b", .size = c.size}).has_value());
    const int64_t n = c.written < 0 ? c.size : c.written;
    ASSERT_TRUE(w.Write(std::string(static_cast<size_t>(n), 'z')).has_value());
    ASSERT_TRUE(w.Abort().has_value());
    EXPECT_FALSE(w.WriteHeader({.name = "late"}).has_value());
    EXPECT_FALSE(w.Close().has_value());

    testsupport::TempDir t;
    testsupport::WriteAll(t / "cut.tar", out);
    for (auto argv : Unpackers(t / "cut.tar", t / "x")) {
      SCOPED_TRACE(argv[0]);
      fs::remove_all(t / "x");
      fs::create_directory(t / "x");
      auto r = RunTool(argv);
      ASSERT_FALSE(r.has_value()) << "the reader accepted an aborted stream";
      ASSERT_NE(r.error().template Find<core::ProcessFailure>(), nullptr) << r.error().Message();
      EXPECT_GT(r.error().template Find<core::ProcessFailure>()->exit_code, 0);
    }
  }
}

TEST(TarWriter, RefusesMisuse) {
  struct Case {
    const char* what;
    std::function<core::Result<void>(Writer&)> step;
  };
  const Case cases[] = {
      {"empty name", [](Writer& w) { return w.WriteHeader({.name = ""}); }},
      {"NUL in name", [](Writer& w) { return w.WriteHeader({.name = std::string("a\0b", 3)}); }},
      {"negative size", [](Writer& w) { return w.WriteHeader({.name = "a", .size = -1}); }},
      {"body past its size",
       [](Writer& w) -> core::Result<void> {
         ZA_RETURN_IF_ERROR(w.WriteHeader({.name = "a", .size = 2}));
         return w.Write("abc");
       }},
      {"header before the body ends",
       [](Writer& w) -> core::Result<void> {
         ZA_RETURN_IF_ERROR(w.WriteHeader({.name = "a", .size = 2}));
         ZA_RETURN_IF_ERROR(w.Write("a"));
         return w.WriteHeader({.name = "b"});
       }},
      {"close before the body ends",
       [](Writer& w) -> core::Result<void> {
         ZA_RETURN_IF_ERROR(w.WriteHeader({.name = "a", .size = 2}));
         return w.Close();
       }},
      {"write after close",
       [](Writer& w) -> core::Result<void> {
         ZA_RETURN_IF_ERROR(w.Close());
         return w.WriteHeader({.name = "a"});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    Writer w(core::StringOutput(&out));
    EXPECT_FALSE(c.step(w).has_value());
  }

  // A failed output ends the writer: nothing more is attempted. The header
  // waits in the buffer; the close hands it on and meets the failure.
  int calls = 0;
  Writer w([&](std::string_view) -> core::Result<void> {
    ++calls;
    return core::Fail("write: broken pipe");
  });
  ASSERT_TRUE(w.WriteHeader({.name = "a"}).has_value());
  auto r = w.Close();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "write: broken pipe");
  EXPECT_FALSE(w.Abort().has_value());
  EXPECT_FALSE(w.WriteHeader({.name = "b"}).has_value());
  EXPECT_FALSE(w.Flush().has_value());
  EXPECT_EQ(calls, 1);
}

// Headers, small bodies and padding reach the output in kFlushSize pieces
// (the last one shorter), a large body as it was given, and the pieces make
// the same stream as one write of each part would.
TEST(TarWriter, WritesGatherIntoFlushSizedPieces) {
  std::vector<Entry> entries;
  for (int i = 0; i < 300; ++i) {
    const std::string body(static_cast<size_t>(i * 7 % 900), static_cast<char>('a' + i % 26));
    entries.push_back({Header{.name = "f" + std::to_string(i), .size = static_cast<int64_t>(body.size())}, body});
  }
  entries.push_back(
      {Header{.name = "large", .size = 3 * int64_t{kFlushSize} + 5}, std::string(3 * kFlushSize + 5, 'L')});
  entries.push_back({Header{.name = "after", .size = 1}, "x"});

  std::vector<size_t> sizes;
  std::string joined;
  Writer w([&](std::string_view bytes) -> core::Result<void> {
    sizes.push_back(bytes.size());
    joined.append(bytes);
    return {};
  });
  for (const auto& e : entries) {
    ASSERT_TRUE(w.WriteHeader(e.header).has_value());
    ASSERT_TRUE(w.Write(e.body).has_value());
    // Nothing smaller than a piece has gone out yet.
    for (size_t n : sizes) ASSERT_GE(n, kFlushSize);
  }
  ASSERT_TRUE(w.Close().has_value());
  ASSERT_GE(sizes.size(), 3u);
  for (size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_GE(sizes[i], kFlushSize) << i;
  EXPECT_LE(sizes.back(), kFlushSize);
  // The large body's rest, once the buffer was full, went out in one write.
  EXPECT_NE(std::find_if(sizes.begin(), sizes.end(), [](size_t n) { return n > 2 * kFlushSize; }), sizes.end());
  EXPECT_EQ(joined, Archive(entries));
  EXPECT_EQ(joined.size() % 512, 0u);
}

}  // namespace
}  // namespace zanthera::tar
