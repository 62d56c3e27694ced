// `portal` and `app-compat`, run as the program itself against a state
// directory whose snapshot the test writes; the browser is a recording
// xdg-open first on PATH.

#include "cmd/zanthera/commands/device/portal.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/shared/program_run_test.h"
#include "core/clock.h"
#include "core/process.h"
#include "device/state/snapshot.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ProgramRun;

// Each row pairs an address with the host expected from it. The rows cover a dropped port,
// stripped IPv6 brackets, shell characters kept as plain path text, a wrong scheme, user
// information, and a space in the host, which stays refused even after escaping.
TEST(PortalAddress, UsableSignInAddresses) {
  struct Case {
    const char* text;
    bool usable;
    const char* host;
  } cases[] = {
      {"http://portal.test/login?a=1", true, "portal.test"},
      {"https://portal.test:8443/a", true, "portal.test"},
      {"http://[fe80::1]:8080/", true, "fe80::1"},
      {"http://portal.test/a;$(touch pwn)", true, "portal.test"},
      {"ftp://portal.test/", false, ""},
      {"http://user@portal.test/", false, ""},
      {"http://user:pw@portal.test/", false, ""},
      {"http://por tal.test/", false, ""},
      {"", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parsePortalAddress(c.text);
    ASSERT_EQ(a.has_value(), c.usable);
    if (a) {
      EXPECT_EQ(a->Host, c.host);
    }
  }
  // The URL keeps the port that Host drops, and a space in the path comes back as %20.
  EXPECT_EQ(parsePortalAddress("https://portal.test:8443/a")->URL, "https://portal.test:8443/a");
  EXPECT_EQ(parsePortalAddress("http://portal.test/a b")->URL, "http://portal.test/a%20b");
}

// A second request while the marker exists must succeed too, since a user may repeat the command
// before the daemon looks. Consuming reports true once and false afterwards, and a request in a
// directory that does not exist fails instead of creating it.
TEST(PortalResume, MarkerIsCreatedOnceAndConsumedOnce) {
  testsupport::TempDir tmp;
  ASSERT_TRUE(requestPortalResume(tmp.Path()));
  ASSERT_TRUE(requestPortalResume(tmp.Path()));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / kPortalResumeFile).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_TRUE(consumePortalResume(tmp.Path()));
  EXPECT_FALSE(consumePortalResume(tmp.Path()));
  EXPECT_FALSE(requestPortalResume(tmp / "missing"));
}

// The address is checked before xdg-open is looked up, so these cases need no browser on PATH and
// give the same message on a machine without one.
TEST(OpenHTTPURL, RefusesWhatIsNoSignInAddress) {
  for (const char* url : {"ftp://portal.test/", "http://u@portal.test/", "file:///etc/passwd", "-x"}) {
    auto r = openHTTPURL(url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().Message(), "invalid browser URL");
  }
}

// Gives each test a fresh tree with a state directory, a bin directory holding the fake browser,
// and an empty working directory. A test writes a snapshot, calls Run, then inspects the exit
// status, the output and the files left behind.
class PortalCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(state_);
    ::chmod(state_.c_str(), 0700);
    fs::create_directory(bin_);
    fs::create_directory(work_);
    // Records its arguments, one per line after their count; never
    // evaluates them.
    testsupport::WriteAll(bin_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record_ +
                                                  ".tmp\"\nmv \"" + record_ + ".tmp\" \"" + record_ + "\"\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
  }

  // The program with `args`, PATH starting with the recording browser,
  // working in its own directory. Root searches only its own fixed path, so
  // under root the program runs as an ordinary user owning the tree.
  // PATH is `path_head` (else the test's bin directory) before the system's
  // directories, or alone when `system_dirs` is false.
  ProgramRun Run(std::vector<std::string> args, const std::string& path_head = "", bool system_dirs = true) {
    // The state flag goes after the subcommand words, which also exercises its inheritance by open
    // and resume.
    args.insert(args.end(), {"--state", state_});
    std::string program = ZANTHERA_BINARY;
    // Ownership is handed over on every run, because files written since the last one, such as a
    // new snapshot, belong to root again. lchown changes a link itself rather than its target.
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(tmp_.Path())) {
        EXPECT_EQ(::lchown(e.path().c_str(), kUser, kUser), 0) << e.path();
      }
      EXPECT_EQ(::chown(tmp_.Path().c_str(), kUser, kUser), 0);
      args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", "--", ZANTHERA_BINARY});
      program = "/usr/bin/setpriv";
    }
    // Just these two variables are passed, so the tester's own environment cannot decide which
    // browser is found.
    std::vector<std::string> env = {
        "PATH=" + (path_head.empty() ? bin_ : path_head) + (system_dirs ? ":/usr/bin:/bin" : ""),
        "HOME=" + tmp_.Path()};
    // The shell a careless opener would start runs in the working directory.
    const fs::path cwd = fs::current_path();
    // The working directory belongs to the whole process, so it is put back as soon as the program
    // has returned.
    fs::current_path(work_);
    auto r = testutil::RunProgram(program, args, "", env);
    fs::current_path(cwd);
    return r;
  }

  static constexpr uid_t kUser = 65534;

  // The timestamp is the current time because the command accepts fresh snapshots only; a fixed
  // old time would read as no daemon at all.
  void WriteSnapshot(const std::string& access, const std::string& url) {
    clientstate::Snapshot s;
    s.pid = 1;
    s.written_at_unix = core::UnixSeconds(core::WallNow());
    s.network_access = access;
    s.captive_portal_url = url;
    testsupport::WriteAll(state_ + "/daemon-status.json", clientstate::MarshalSnapshot(s));
  }

  // Parsing runs with exceptions off, so malformed output becomes a discarded value and a test
  // failure showing the text, not an abort of the test.
  nlohmann::ordered_json Data(const ProgramRun& r) {
    auto j = nlohmann::ordered_json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    if (j.is_discarded()) return {};
    EXPECT_EQ(j["schema"], "zanthera.cli.portal/v1");
    return j["data"];
  }

  // Must stay the first member: the paths below are built from it, and members are initialised in
  // the order they are declared.
  testsupport::TempDir tmp_;
  std::string state_ = tmp_ / "state";
  std::string bin_ = tmp_ / "bin";
  std::string work_ = tmp_ / "work";
  std::string record_ = tmp_ / "xdg-open.args";
};

// Each row runs twice, once for the text line and once for JSON. The two captive rows with refused
// addresses show status and availability parting ways, and the recovering row shows that its line
// wins although an address is available.
TEST_F(PortalCommand, ShowsTheSnapshotsSignInPage) {
  struct Case {
    const char* name;
    const char* access;  // nullptr: no snapshot
    const char* url;
    const char* line;
    const char* json;
  } cases[] = {
      {"no daemon", nullptr, "", "no Wi-Fi sign-in page detected\n", R"({"status":"online","available":false})"},
      {"online", "online", "", "no Wi-Fi sign-in page detected\n", R"({"status":"online","available":false})"},
      {"empty access", "", "", "no Wi-Fi sign-in page detected\n", R"({"status":"online","available":false})"},
      {"captive with port", "captive", "https://portal.test:8443/login",
       "Wi-Fi sign-in required at portal.test; `zanthera portal open` opens it\n",
       R"({"status":"captive","available":true,"host":"portal.test","url":"https://portal.test:8443/login"})"},
      {"captive, user info", "captive", "http://user@portal.test/", "no Wi-Fi sign-in page detected\n",
       R"({"status":"captive","available":false})"},
      {"captive, ftp", "captive", "ftp://portal.test/", "no Wi-Fi sign-in page detected\n",
       R"({"status":"captive","available":false})"},
      {"recovering", "recovering", "http://portal.test/", "Wi-Fi sign-in completed — restoring Zanthera\n",
       R"({"status":"recovering","available":true,"host":"portal.test","url":"http://portal.test/"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous row's snapshot, so a row with a null access really runs without one.
    fs::remove(state_ + "/daemon-status.json");
    if (c.access != nullptr) WriteSnapshot(c.access, c.url);
    auto human = Run({"portal"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.line);
    auto json = Run({"--json", "portal"});
    EXPECT_EQ(json.status, 0) << json.err;
    // The comparison is on dumped text, so it pins the key order and the absence of empty host and
    // url as well as the values.
    EXPECT_EQ(Data(json).dump(), c.json);
  }
}

TEST_F(PortalCommand, OpenGivesTheBrowserTheAddressAsOneArgument) {
  const std::string url = "http://portal.test/a;$(touch pwn)";
  WriteSnapshot("captive", url);
  auto r = Run({"portal", "open"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // The browser runs on after the command returned.
  for (int i = 0; i < 500 && !fs::exists(record_); ++i) std::this_thread::sleep_for(10ms);
  // The wait above allows up to 500 × 10 ms, or 5 seconds. The script writes a temporary file and
  // renames it, so a record that exists is complete. The leading 1 is the argument count, proving
  // that the address was not split at the space.
  EXPECT_EQ(testsupport::ReadAll(record_), "1\n" + url + "\n");
  // A shell would run the substitution just after the browser returned.
  std::this_thread::sleep_for(300ms);
  for (const auto& dir : {work_, state_, tmp_.Path(), bin_}) EXPECT_FALSE(fs::exists(dir + "/pwn")) << dir;
}

// PATH is a single directory that was not created, so the lookup finds nothing. The program
// itself, and setpriv under root, are started by path and do not depend on it.
TEST_F(PortalCommand, OpenWithoutABrowserIsAPlatformFailure) {
  WriteSnapshot("captive", "http://portal.test/");
  // Nothing on PATH at all: the machine's own xdg-open is out of reach.
  auto r = Run({"portal", "open"}, tmp_ / "empty", false);
  EXPECT_EQ(r.status, 5);
  EXPECT_NE(r.err.find("open the Wi-Fi sign-in page: exec: \"xdg-open\": executable file not found in $PATH"),
            std::string::npos)
      << r.err;
}

// Every row must end as a user error with status 2, unlike the platform failure with status 5 for
// a missing browser.
TEST_F(PortalCommand, OpenWithoutAUsablePageFails) {
  struct Case {
    const char* name;
    const char* access;  // nullptr: no snapshot
    const char* url;
  } cases[] = {
      {"no daemon", nullptr, ""},
      {"ftp", "captive", "ftp://portal.test/"},
      {"user info", "captive", "http://user:pw@portal.test/"},
      {"no address", "captive", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(state_ + "/daemon-status.json");
    if (c.access != nullptr) WriteSnapshot(c.access, c.url);
    auto r = Run({"portal", "open"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no Wi-Fi sign-in page is available"), std::string::npos) << r.err;
  }
  // RunPortalOpen returns before openHTTPURL in these rows, so the recording script is not
  // started.
  EXPECT_FALSE(fs::exists(record_));
}

// All rows that have a snapshot use the same usable address, which leaves the access word as the
// thing that decides.
TEST_F(PortalCommand, ResumeLeavesOneMarkerOnlyInSignInMode) {
  struct Case {
    const char* access;  // nullptr: no snapshot
    int status;
  } cases[] = {{"captive", 0}, {"recovering", 0}, {"online", 2}, {nullptr, 2}};
  const std::string marker = state_ + "/" + kPortalResumeFile;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.access == nullptr ? "no daemon" : c.access);
    fs::remove(marker);
    fs::remove(state_ + "/daemon-status.json");
    if (c.access != nullptr) WriteSnapshot(c.access, "http://portal.test/");
    // The second pass finds the marker of the first one still there, as no daemon runs here to
    // consume it, and must give the same result.
    for (int i = 0; i < 2; ++i) {
      auto r = Run({"portal", "resume"});
      EXPECT_EQ(r.status, c.status) << r.err;
      if (c.status == 0) {
        EXPECT_EQ(r.out,
                  "Wi-Fi sign-in mode will end on the daemon's next check; the saved capture mode will be "
                  "restored\n");
      } else {
        EXPECT_NE(r.err.find("Wi-Fi sign-in mode is not active"), std::string::npos) << r.err;
      }
    }
    EXPECT_EQ(fs::exists(marker), c.status == 0);
  }
}

// Status 0, 6 and 2 stand for done, not available on this platform, and wrong usage. The last row
// has both words wrong and pins that the target is reported first.
TEST_F(PortalCommand, AppCompatChangesNothingHere) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // on standard output when 0, else in standard error
  } cases[] = {
      {{"microsoft-store", "restore"}, 0, "Zanthera did not add Microsoft Store loopback access; nothing changed\n"},
      {{"microsoft-store", "allow"}, 6, "AppContainer compatibility is available only on Windows"},
      {{"microsoft-store", "status"}, 6, "AppContainer compatibility is available only on Windows"},
      {{"microsoft-store", "remove"}, 2, "app-compat action must be status, allow or restore"},
      {{"other-store", "restore"}, 2, "app-compat target must be microsoft-store"},
      {{"other-store", "bogus"}, 2, "app-compat target must be microsoft-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::vector<std::string> args = {"app-compat"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = Run(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out, c.text);
    } else {
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace zanthera::cmd
