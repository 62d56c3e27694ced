// The zip writer read back by two independent readers, unzip and python3's
// zipfile (which checks every CRC as it reads), over a table of awkward
// entries; the ZIP64 forms, by entry count and by an entry past 4 GiB; and
// the writer's own refusals.

#include "platform/zip/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/context.h"
#include "core/process.h"
#include "core/unique_fd.h"
#include "testing/support/temp_dir.h"

namespace zanthera::zip {
namespace {

// One entry to archive. With size_known false, Archive passes -1 to Begin, which picks the ZIP64
// local header however small the body is.
struct Item {
  std::string name;
  std::string body;
  bool size_known = true;
};

core::Result<std::string> RunTool(std::vector<std::string> argv) {
  auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::minutes(5));
  auto out = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv)});
  cancel();
  return out;
}

std::string Archive(const std::vector<Item>& items) {
  std::string out;
  Writer w(core::StringOutput(&out));
  for (const auto& it : items) {
    EXPECT_TRUE(w.Begin(it.name, it.size_known ? static_cast<int64_t>(it.body.size()) : -1).has_value()) << it.name;
    // Written in uneven pieces, so the CRC runs over several calls.
    for (size_t off = 0; off < it.body.size(); off += 1000) {
      // substr stops at the end of the body: 4097 bytes go out as four pieces of 1000 and one of
      // 97. An empty body makes no Write call at all.
      EXPECT_TRUE(w.Write(std::string_view(it.body).substr(off, 1000)).has_value()) << it.name;
    }
  }
  EXPECT_TRUE(w.Close().has_value());
  // Holds only after Close, whose final flush empties the buffer.
  EXPECT_EQ(w.Flushed(), static_cast<int64_t>(out.size()));
  return out;
}

// Prints "name<TAB>length<TAB>sha256" of every entry as python reads it.
constexpr const char* kPythonList = R"(
import hashlib, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        data = z.read(i)
        assert i.date_time == (1980, 0, 0, 0, 0, 0), i.date_time
        assert i.compress_type == zipfile.ZIP_STORED
        print(i.filename, len(data), hashlib.sha256(data).hexdigest(), sep="\t")
)";

TEST(ZipWriter, AwkwardEntriesPassUnzipAndPythonZipfile) {
  std::string binary;
  // Covers every byte value, NUL and line ends included, so a text conversion anywhere would show.
  for (int i = 0; i < 256; ++i) binary.push_back(static_cast<char>(i));
  // Archive's 1000-byte pieces are smaller than the writer's buffer, so they all pass through it;
  // the test with the 4 GiB entry covers the direct path. The last two entries declare no size,
  // one of them with no bytes either.
  const std::vector<Item> items = {
      {"empty", ""},
      {"a.txt", "hello\n"},
      {"dir/sub/ünïcödé 日本.txt", "utf-8 name\n"},
      {"buffer-sized", std::string(4096, 'b')},
      {"one-past-buffer", std::string(4097, 'c')},
      {"binary.bin", binary + binary},
      {"big", std::string(300000, 'z') + "end"},
      {"unknown-size", "the caller did not know\n", false},
      {"unknown-empty", "", false},
  };
  testsupport::TempDir t;
  testsupport::WriteAll(t / "a.zip", Archive(items));

  auto u = RunTool({"unzip", "-t", t / "a.zip"});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_NE(u->find("No errors detected"), std::string::npos) << *u;
  auto p = RunTool({"python3", "-m", "zipfile", "-t", t / "a.zip"});
  ASSERT_TRUE(p.has_value()) << p.error().Message();

  // Each entry's bytes back, by python's reading (which verifies the CRC).
  for (size_t i = 0; i < items.size(); ++i) testsupport::WriteAll(t / ("body" + std::to_string(i)), items[i].body);
  auto listed = RunTool({"python3", "-c", kPythonList, t / "a.zip"});
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  std::string want;
  for (size_t i = 0; i < items.size(); ++i) {
    // sha256sum prints the digest first; its 64 hex digits are cut from the file name that
    // follows.
    auto sum = RunTool({"sha256sum", t / ("body" + std::to_string(i))});
    ASSERT_TRUE(sum.has_value());
    want += items[i].name + "\t" + std::to_string(items[i].body.size()) + "\t" + sum->substr(0, 64) + "\n";
  }
  EXPECT_EQ(*listed, want);

  // unzip unpacks the same bytes.
  auto x = RunTool({"unzip", "-q", t / "a.zip", "-d", t / "out"});
  ASSERT_TRUE(x.has_value()) << x.error().Message();
  for (const auto& it : items) EXPECT_EQ(testsupport::ReadAll(t / ("out/" + it.name)), it.body) << it.name;
}

TEST(ZipWriter, SixtyFiveThousandEntriesUseTheZip64EndRecords) {
  std::vector<Item> items;
  // 65536 does not fit the 16-bit count, so the end record holds 0xffff and the ZIP64 record the
  // real number. Only 66 entries (0, 1000, up to 65000) have a byte, so sizes and offsets stay far
  // below 4 GiB and the count alone triggers the ZIP64 records.
  for (int i = 0; i < 65536; ++i) items.push_back({"f" + std::to_string(i), i % 1000 == 0 ? "x" : ""});
  testsupport::TempDir t;
  testsupport::WriteAll(t / "many.zip", Archive(items));
  auto count = RunTool({"python3", "-c",
                        "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None; "
                        "print(len(z.infolist()))",
                        t / "many.zip"});
  ASSERT_TRUE(count.has_value()) << count.error().Message();
  EXPECT_EQ(*count, "65536\n");
  auto u = RunTool({"unzip", "-tq", t / "many.zip"});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
}

// An entry of 4 GiB + 1 zero bytes: written as a sparse file (zero pieces
// become holes), so the test costs the readers' CRC, not the disk.
TEST(ZipWriter, EntryPastFourGiBUsesZip64Sizes) {
  testsupport::TempDir t;
  const std::string path = t / "large.zip";
  core::UniqueFd fd(::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_GE(fd.fd, 0);
  int64_t pos = 0;
  // Writer takes its Output by value, so the position is captured by reference: the test still
  // reads pos after Close.
  core::Output sparse = [&](std::string_view bytes) -> core::Result<void> {
    static const std::string kZeros(1 << 20, '\0');
    if (bytes.size() <= kZeros.size() && std::memcmp(bytes.data(), kZeros.data(), bytes.size()) == 0) {
      // Skipped bytes still move pos, so the next pwrite lands at its true archive offset and the
      // gap reads as zeros.
      pos += static_cast<int64_t>(bytes.size());
      return {};
    }
    if (::pwrite(fd.fd, bytes.data(), bytes.size(), pos) != static_cast<ssize_t>(bytes.size())) {
      return core::Fail("pwrite failed");
    }
    pos += static_cast<int64_t>(bytes.size());
    return {};
  };
  const int64_t large = (int64_t{4} << 30) + 1;
  Writer w(sparse);
  // Puts the next entry at offset 61 instead of 0: 39 header bytes, 6 of data and 16 of
  // descriptor. The entry after that starts at 61 + 55 + 4294967297 + 24 = 4294967437.
  ASSERT_TRUE(w.Begin("first.txt", 6).has_value());
  ASSERT_TRUE(w.Write("first\n").has_value());
  ASSERT_TRUE(w.Begin("zeros", large).has_value());
  const std::string zeros(1 << 20, '\0');
  // Makes 4096 rounds of 1 MiB and a last one of 1 byte. Each full piece exceeds the writer's
  // buffer and reaches the output unsplit, so it compares equal to kZeros as a whole.
  for (int64_t left = large; left > 0;) {
    const auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
    ASSERT_TRUE(w.Write(std::string_view(zeros).substr(0, n)).has_value());
    left -= static_cast<int64_t>(n);
  }
  // This one starts past 4 GiB: its offset needs the ZIP64 field.
  ASSERT_TRUE(w.Begin("after.txt", -1).has_value());
  ASSERT_TRUE(w.Write("after\n").has_value());
  ASSERT_TRUE(w.Close().has_value());
  // A skipped piece does not lengthen the file, so the length is set to the full archive size
  // whatever came last.
  ASSERT_EQ(::ftruncate(fd.fd, pos), 0);

  auto u = RunTool({"unzip", "-t", path});
  ASSERT_TRUE(u.has_value()) << u.error().Message();
  EXPECT_NE(u->find("No errors detected"), std::string::npos) << *u;
  auto sizes = RunTool({"python3", "-c",
                        "import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
                        "print([(i.filename, i.file_size, i.header_offset > 4 << 30) for i in z.infolist()]); "
                        "print(z.read('after.txt'))",
                        path});
  ASSERT_TRUE(sizes.has_value()) << sizes.error().Message();
  EXPECT_EQ(*sizes, "[('first.txt', 6, False), ('zeros', 4294967297, False), ('after.txt', 6, True)]\nb'after\\n'\n");
}

TEST(ZipWriter, Refusals) {
  std::string out;
  Writer w(core::StringOutput(&out));
  EXPECT_FALSE(w.Write("x").has_value()) << "a write before any entry";
  // The explicit length 3 keeps the bytes from the NUL on; a view of the bare literal would end at
  // "a" and be a valid name.
  for (std::string_view bad : {std::string_view(""), std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(w.Begin(bad, 0).has_value());
  }
  EXPECT_FALSE(w.Begin(std::string(65536, 'n'), 0).has_value());
  ASSERT_TRUE(w.Begin("three", 3).has_value());
  auto longer = w.Write("four");
  ASSERT_FALSE(longer.has_value());
  EXPECT_EQ(longer.error().Message(), "zip entry longer than declared");
  // The refused write counted nothing, so two bytes still fit and leave the entry one short for
  // Close.
  ASSERT_TRUE(w.Write("tw").has_value());
  auto shorter = w.Close();
  ASSERT_FALSE(shorter.has_value());
  EXPECT_EQ(shorter.error().Message(), "zip entry shorter than declared");

  // A failed output fails the archive for good.
  int calls = 0;
  Writer broken([&](std::string_view) -> core::Result<void> {
    ++calls;
    return core::Fail("disk full");
  });
  // Succeeds although the output is broken: the 51-byte header (30 fixed, 1 of name, 20 of ZIP64
  // field) only reaches the buffer.
  ASSERT_TRUE(broken.Begin("a", -1).has_value());
  // 8192 bytes do not fit the buffer, so Emit first flushes the header. That is the one call to
  // the output, and its failure sets failed_.
  EXPECT_FALSE(broken.Write(std::string(8192, 'a')).has_value());
  // Begin and Close now return before touching the output, which keeps calls at 1.
  EXPECT_FALSE(broken.Begin("b", 0).has_value());
  EXPECT_FALSE(broken.Close().has_value());
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zanthera::zip
