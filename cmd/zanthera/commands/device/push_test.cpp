// push: the scan of a project (exclusions, order, warnings), destination
// names, and the archive unpacked by the Worker's own command run locally
// under /bin/sh with GNU tar and with busybox tar, including projects that
// change under it and cut streams that must leave nothing behind.

#include "cmd/zanthera/commands/device/push.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/in_process_run_test.h"
#include "core/process.h"
#include "foundations/domain/error.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteAll;

std::vector<std::string> Rels(const projectScan& s) {
  std::vector<std::string> out;
  for (const auto& e : s.entries) out.push_back(e.rel);
  return out;
}

TEST(PushScan, ExclusionsOrderAndWarnings) {
  TempDir t;
  const std::string p = t / "proj";
  for (const char* d : {"node_modules/x", ".git", "Node_Modules", "src", ".env/inner", "empty"}) {
    fs::create_directories(p + "/" + d);
  }
  for (const char* f :
       {"Node_Modules/kept.js", "src/b", "src/B", "src/a", ".env/inner/notes", ".ENV", ".env.local", "server.KEY",
        "cert.pem", "id_ed25519", ".envrc", "id_rsa.pub", "key.txt", "zero", ".env/config.yaml", "node_modules/x/y"}) {
    WriteAll(p + "/" + f, f);
  }
  fs::create_symlink("src", p + "/link");
  ASSERT_EQ(::mkfifo((p + "/fifo").c_str(), 0600), 0);
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string sock = p + "/sock";
  std::copy(sock.begin(), sock.end(), a.sun_path);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(s);

  auto plain = scanProject(p, "proj", false);
  ASSERT_TRUE(plain.has_value()) << plain.error().Message();
  // A directory named .env counts once, as sensitive, with nothing inside it.
  const std::vector<std::string> want = {
      ".envrc", "Node_Modules", "Node_Modules/kept.js", "empty", "id_rsa.pub", "key.txt", "src", "src/B", "src/a",
      "src/b",  "zero"};
  EXPECT_EQ(Rels(*plain), want);
  EXPECT_TRUE(std::is_sorted(want.begin(), want.end()));
  EXPECT_EQ(plain->plan.Files, 8);
  EXPECT_EQ(plain->plan.ExcludedDirectories, 2);
  EXPECT_EQ(plain->plan.ExcludedSensitive, 6);  // .ENV .env .env.local cert.pem id_ed25519 server.KEY
  EXPECT_EQ(plain->plan.ExcludedSymlinks, 1);
  ASSERT_EQ(plain->plan.Warnings.size(), 1u);
  EXPECT_NE(plain->plan.Warnings[0].find("Symlinks are excluded"), std::string::npos);
  EXPECT_EQ(plain->plan.Destination, "~/workspace/proj");

  auto all = scanProject(p, "proj", true);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->plan.ExcludedSensitive, 0);
  for (const char* r : {".env", ".env/inner/notes", ".ENV", ".env.local", "server.KEY", "cert.pem", "id_ed25519"}) {
    const auto rels = Rels(*all);
    EXPECT_NE(std::find(rels.begin(), rels.end(), r), rels.end()) << r;
  }
  ASSERT_EQ(all->plan.Warnings.size(), 2u);
  EXPECT_NE(all->plan.Warnings[1].find("Sensitive-file exclusion was disabled"), std::string::npos);

  // The include warning stands even when nothing sensitive was found.
  fs::create_directory(t / "clean");
  auto clean = scanProject(t / "clean", "clean", true);
  ASSERT_TRUE(clean.has_value());
  EXPECT_EQ(clean->plan.Warnings.size(), 1u);
}

TEST(PushScan, SensitiveNames) {
  for (const char* n :
       {".env", ".ENV", ".env.local", "server.KEY", "cert.pem", "id_ed25519", "ID_RSA", "a.p12", "b.PFX"}) {
    EXPECT_TRUE(sensitiveProjectFile(n)) << n;
  }
  for (const char* n : {".envrc", "id_rsa.pub", "key.txt", "env", "pem", "id_ed25519.pub"}) {
    EXPECT_FALSE(sensitiveProjectFile(n)) << n;
  }
}

TEST(PushNames, Pattern) {
  for (const std::string& n : std::vector<std::string>{"my.site", "a", "A_b-c.9", std::string(64, 'x')})
    EXPECT_TRUE(validProjectName(n)) << n;
  for (const std::string& n :
       std::vector<std::string>{"-site", " ", "", std::string(65, 'x'), ".", "..", "a b", "a/b", "a;b", "é"}) {
    EXPECT_FALSE(validProjectName(n)) << n;
  }
}

// The Worker's command run here, with HOME in the temporary directory and
// either tar first on PATH.
struct Unpacker {
  const char* what;
  bool busybox;
};
const Unpacker kUnpackers[] = {{"GNU tar", false}, {"busybox tar", true}};
constexpr char kUploadID[] = "0123456789abcdef";

std::vector<std::string> WorkerArgv(const TempDir& t, bool busybox, const std::string& name) {
  std::string path = "/usr/bin:/bin";
  if (busybox) {
    fs::create_directories(t / "bb");
    std::error_code ec;
    fs::create_symlink("/usr/bin/busybox", t / "bb/tar", ec);
    path = t / "bb" + ":" + path;
  }
  fs::create_directories(t / "home");
  return {"env", "HOME=" + t / "home", "PATH=" + path, "sh", "-c", pushRemoteCommand(name, kUploadID)};
}

void MakeProject(const std::string& p) {
  fs::create_directories(p + "/" + std::string(120, 'd') + "/empty");
  WriteAll(p + "/" + std::string(120, 'd') + "/" + std::string(200, 'f'), "deep\n");
  WriteAll(p + "/ünï日本.txt", "utf-8\n");
  WriteAll(p + "/zero", "");
  WriteAll(p + "/run.sh", "#!/bin/sh\n");
  WriteAll(p + "/secret-ish", std::string(70000, 's'));
  ::chmod((p + "/run.sh").c_str(), 0755);
  ::chmod((p + "/secret-ish").c_str(), 0600);
}

bool NoUploadLeft(const TempDir& t) {
  if (!fs::exists(t / "home/workspace")) return true;
  for (const auto& e : fs::directory_iterator(t / "home/workspace")) {
    if (e.path().filename().string().rfind(".zanthera-upload-", 0) == 0) return false;
  }
  return true;
}

TEST(PushTransfer, UnpacksAsItWasAndRefusesAnExistingDestination) {
  for (const auto& u : kUnpackers) {
    SCOPED_TRACE(u.what);
    TempDir t;
    MakeProject(t / "proj");
    auto scan = scanProject(t / "proj", "proj", false);
    ASSERT_TRUE(scan.has_value());
    auto argv = WorkerArgv(t, u.busybox, "proj");
    auto r = streamProjectInto(core::Background(), argv, scan->entries, kUploadID);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto diff = core::RunCombinedOutput(core::Background(),
                                        core::Command{.argv = {"diff", "-r", t / "proj", t / "home/workspace/proj"}});
    EXPECT_TRUE(diff.has_value()) << (diff ? "" : diff.error().Message());
    for (const auto& e : scan->entries) {
      struct stat st {};
      ASSERT_EQ(::lstat((t / "home/workspace/proj/" + e.rel).c_str(), &st), 0) << e.rel;
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, e.info.st_mode & 07777) << e.rel;
        EXPECT_EQ(st.st_mtime, e.info.st_mtime) << e.rel;
      }
    }

    auto again = streamProjectInto(core::Background(), argv, scan->entries, kUploadID);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(domain::CodeOf(again.error()), domain::kCodePlatform);
    EXPECT_EQ(again.error().Message().rfind("transfer project over the trusted SSH alias: exit status 2", 0), 0u)
        << again.error().Message();
    EXPECT_TRUE(NoUploadLeft(t));
  }
}

// A project that changes after its scan: the archive fails with our error,
// and the Worker keeps neither a destination nor a temporary directory,
// whether the cut falls between entries or inside a file.
TEST(PushTransfer, ChangedProjectFailsAndLeavesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
    const char* want;
  };
  const Case cases[] = {
      {"size changed (between entries)", [](const std::string& p) { WriteAll(p + "/zero", "now longer"); },
       "archive project: project changed after preview (zero): file size changed"},
      {"file became a directory",
       [](const std::string& p) {
         fs::remove(p + "/zero");
         fs::create_directory(p + "/zero");
       },
       "archive project: project changed after preview (zero)"},
      {"file became a symlink",
       [](const std::string& p) {
         fs::remove(p + "/zero");
         fs::create_symlink("run.sh", p + "/zero");
       },
       "archive project: project changed after preview (zero)"},
      {"removed", [](const std::string& p) { fs::remove(p + "/zero"); },
       "archive project: project changed after preview (zero): lstat "},
  };
  for (const auto& c : cases) {
    for (const auto& u : kUnpackers) {
      SCOPED_TRACE(std::string(c.what) + ", " + u.what);
      TempDir t;
      MakeProject(t / "proj");
      auto scan = scanProject(t / "proj", "proj", false);
      ASSERT_TRUE(scan.has_value());
      c.change(t / "proj");
      auto r = streamProjectInto(core::Background(), WorkerArgv(t, u.busybox, "proj"), scan->entries, kUploadID);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(domain::CodeOf(r.error()), domain::kCodePlatform);
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
      EXPECT_FALSE(fs::exists(t / "home/workspace/proj"));
      EXPECT_TRUE(NoUploadLeft(t));
    }
  }
}

// The offsets where each entry's first header block starts (a PAX header
// counts as one of its own) in a ustar stream, and where the last entry ends.
std::vector<size_t> EntryBoundaries(const std::string& archive) {
  std::vector<size_t> out;
  size_t at = 0;
  while (at + 512 <= archive.size() && archive.compare(at, 512, std::string(512, '\0')) != 0) {
    out.push_back(at);
    const size_t size = std::stoull(archive.substr(at + 124, 11), nullptr, 8);
    at += 512 + (size + 511) / 512 * 512;
  }
  out.push_back(at);
  return out;
}

// A stream cut as a dropped connection cuts it, at every entry boundary of
// a small project and inside blocks: GNU tar takes a cut at a boundary for
// a whole stream, so only the completion entry, the last one, lets the
// Worker's command move the project into place. Every cut before its end
// leaves neither the destination nor a temporary directory; a cut after it
// (only the end-of-archive blocks lost) still delivers the whole project.
TEST(PushTransfer, StreamCutBeforeItsLastEntryLeavesNothing) {
  TempDir src;
  MakeProject(src / "proj");
  auto scan = scanProject(src / "proj", "proj", false);
  ASSERT_TRUE(scan.has_value());
  std::string archive;
  ASSERT_TRUE(writeProjectArchive(core::StringOutput(&archive), scan->entries, kUploadID));
  const std::vector<size_t> boundaries = EntryBoundaries(archive);
  ASSERT_GE(boundaries.size(), scan->entries.size() + 2);
  const size_t whole = boundaries.back();  // just past the completion entry
  const std::string last_name = archive.substr(boundaries[boundaries.size() - 2], 100);
  ASSERT_EQ(last_name.substr(0, last_name.find('\0')), pushCompletionName(kUploadID));
  std::vector<size_t> cuts = boundaries;
  for (size_t b : boundaries) {
    if (b > 0) cuts.push_back(b - 200);  // inside the block before
  }
  cuts.push_back(archive.size());
  for (const auto& u : kUnpackers) {
    for (size_t cut : cuts) {
      SCOPED_TRACE(fmt::format("{}, cut at {} of {}", u.what, cut, archive.size()));
      TempDir t;
      auto argv = WorkerArgv(t, u.busybox, "proj");
      auto r = core::RunCombinedOutput(core::Background(),
                                       core::Command{.argv = argv, .stdin_data = archive.substr(0, cut)});
      if (cut >= whole) {
        EXPECT_TRUE(r.has_value()) << r.error().Message();
        auto diff = core::RunCombinedOutput(
            core::Background(), core::Command{.argv = {"diff", "-r", src / "proj", t / "home/workspace/proj"}});
        EXPECT_TRUE(diff.has_value()) << (diff ? "" : diff.error().Message());
      } else {
        EXPECT_FALSE(r.has_value());
        EXPECT_FALSE(fs::exists(t / "home/workspace/proj"));
      }
      EXPECT_TRUE(NoUploadLeft(t));
    }
  }
}

// The same size under a new inode is caught after its header went out: the
// cut falls inside the file's entry.
TEST(PushTransfer, ReplacedFileCutsInsideItsEntry) {
  for (const auto& u : kUnpackers) {
    SCOPED_TRACE(u.what);
    TempDir t;
    MakeProject(t / "proj");
    auto scan = scanProject(t / "proj", "proj", false);
    ASSERT_TRUE(scan.has_value());
    const std::string f = t / "proj/secret-ish";
    WriteAll(t / "other", std::string(70000, 'o'));
    fs::rename(t / "other", f);
    ::chmod(f.c_str(), 0600);
    auto r = streamProjectInto(core::Background(), WorkerArgv(t, u.busybox, "proj"), scan->entries, kUploadID);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "archive project: project changed while archiving (secret-ish)");
    EXPECT_FALSE(fs::exists(t / "home/workspace/proj"));
    EXPECT_TRUE(NoUploadLeft(t));
  }
}

// A file that shrinks while its body is being copied: the header already
// promised its size, so the copy fails with the read error and the stream is
// cut where it stands.
TEST(PushTransfer, FileShrinkingDuringItsCopyFailsWithTheReadError) {
  TempDir t;
  const std::string p = t / "proj";
  fs::create_directories(p);
  const std::string f = p + "/big";
  WriteAll(f, std::string(1 << 20, 'b'));
  auto scan = scanProject(p, "proj", false);
  ASSERT_TRUE(scan.has_value());
  size_t written = 0;
  bool truncated = false;
  auto out = [&](std::string_view bytes) -> core::Result<void> {
    written += bytes.size();
    // Past the header block and into the body: the file loses its tail.
    if (!truncated && written > 4096) {
      truncated = true;
      if (::truncate(f.c_str(), 100) != 0) return core::Fail("truncate");
    }
    return core::Ok();
  };
  auto r = writeProjectArchive(out, scan->entries, kUploadID);
  ASSERT_TRUE(truncated);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "read " + f + ": unexpected end of file");
  // Fewer bytes than the header promised, and no end-of-archive blocks.
  EXPECT_LT(written, 512u + (1u << 20));
}

// Every file and directory below `root` with its size and mtime, to show
// that a run wrote nothing.
std::vector<std::string> TreeListing(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    out.push_back(e.path().string() + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtime));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The command as a user runs it: a SOURCE given as a link to the project,
// the names it refuses, and a preview that leaves every file as it was.
TEST(PushCommand, PreviewOfALinkedSourceAndItsRefusals) {
  TempDir t;
  fs::create_directories(t / "real/src");
  WriteAll(t / "real/src/index.html", "<p>hi</p>");
  WriteAll(t / "real/.env", "TOKEN=x");
  fs::create_symlink(t / "real", t / "site");
  fs::create_directories(t / "home");
  fs::create_directories(t / "state");
  testsupport::ScopedEnv home({{"HOME", t / "home"}});
  const auto before = TreeListing(t.Path());

  auto preview = testutil::RunInProcess({"push", t / "site", "--json", "--state", t / "state"});
  ASSERT_EQ(preview.status, 0) << preview.err << preview.out;
  auto j = nlohmann::json::parse(preview.out);
  // The link is scanned where it leads; the default name is the link's own.
  EXPECT_EQ(j["data"]["source"], t / "real");
  EXPECT_EQ(j["data"]["destination"], "~/workspace/site");
  EXPECT_EQ(j["data"]["files"], 1);
  EXPECT_EQ(j["data"]["excluded_sensitive"], 1);
  EXPECT_EQ(j["data"]["transferred"], false);

  auto all = testutil::RunInProcess({"push", t / "site", "--json", "--include-sensitive", "--state", t / "state"});
  ASSERT_EQ(all.status, 0) << all.err;
  j = nlohmann::json::parse(all.out);
  EXPECT_EQ(j["data"]["files"], 2);
  EXPECT_EQ(j["data"]["excluded_sensitive"], 0);
  ASSERT_EQ(j["data"]["warnings"].size(), 1u) << all.out;
  EXPECT_NE(j["data"]["warnings"][0].get<std::string>().find("Sensitive-file exclusion was disabled"),
            std::string::npos);

  for (const std::string& name : std::vector<std::string>{"-site", " ", std::string(65, 'x'), ".", ".."}) {
    auto r = testutil::RunInProcess({"push", t / "site", "--name", name, "--state", t / "state"});
    EXPECT_EQ(r.status, 2) << name;
    EXPECT_NE(r.err.find("project name must be 1-64 letters, digits, dots, dashes, or underscores"), std::string::npos)
        << name << ": " << r.err;
  }
  auto not_dir = testutil::RunInProcess({"push", t / "real/src/index.html", "--state", t / "state"});
  EXPECT_EQ(not_dir.status, 2);
  EXPECT_NE(not_dir.err.find("SOURCE must be a project directory"), std::string::npos) << not_dir.err;

  EXPECT_EQ(TreeListing(t.Path()), before);
}

}  // namespace
}  // namespace zanthera::cmd
