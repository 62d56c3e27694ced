// The updater against real servers (nginx over TLS, a python3 server that
// breaks a body off, socat that never answers) and packages signed by the
// real minisign: the check over four endpoints, the resumable download, and
// the installation up to the installer, an AppImage replaced for real.

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/commands.h"
#include "apps/desktop/handoff.h"
#include "apps/desktop/ipc.h"
#include "apps/desktop/main_loop.h"
#include "apps/desktop/operations.h"
#include "apps/desktop/testing/minisign_signer_test.h"
#include "apps/desktop/testing/shell_log_capture_test.h"
#include "apps/desktop/testing/update_servers_test.h"
#include "apps/desktop/updater.h"
#include "apps/desktop/updater_download.h"
#include "testing/gtest_main/skip.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop {
namespace {

namespace fs = std::filesystem;
using zanthera::testsupport::ReadAll;
using zanthera::testsupport::WriteAll;
using namespace std::chrono_literals;

// Passed as the running version wherever a test checks or installs; the metadata offers 0.3.x,
// which is newer.
constexpr char kRunning[] = "0.2.193";

std::string Pattern(size_t n, char seed = 0) {
  std::string s(n, '\0');
  // The values repeat only every 251 bytes, so bytes written 1000 or 2000 places off do not
  // compare equal. The seed shifts the sequence, which gives different content at the same length.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed) % 251);
  return s;
}

// The window state is asked of the loop thread; this process has one.
[[maybe_unused]] const bool kLoopStarted = [] {
  std::mutex mu;
  std::condition_variable cv;
  bool bound = false;
  std::thread([&] {
    BindMainLoopThread();
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    {
      std::lock_guard lock(mu);
      bound = true;
    }
    cv.notify_all();
    // Nothing here quits the loop; it serves the process until its end, which is why the thread is
    // detached.
    g_main_loop_run(loop);
  }).detach();
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return bound; });
  return true;
}();

class Updater : public ::testing::Test {
 protected:
  // The servers and the signer start first, because the key override and the client depend on
  // them. If either cannot start, the test is skipped with the reason. client() comes last, since
  // it asks for the certificate authority at the moment it is called.
  void SetUp() override {
    std::string why;
    if (!servers_.Start(why) || !signer_.Start(home_ / "keys", why)) ZA_SKIP_MISSING() << why;
    key_.emplace(UpdaterConfiguration, [this] { return signer_.Config(); });
    auto c = client();
    ASSERT_TRUE(c.has_value());
    client_ = std::move(*c);
  }

  // Publishes `bytes` at `path` of block `i`; its signature text.
  std::string Publish(int i, const std::string& path, const std::string& bytes) {
    const std::string file = servers_.Root(i) + path;
    fs::create_directories(fs::path(file).parent_path());
    WriteAll(file, bytes);
    // Signs the file as it lies on disk, so it must be written first. The trusted comment contains
    // a tab and the file's name, so verification covers a comment with more than plain words in
    // it.
    return signer_.Sign(file, false, "timestamp:1\tfile:" + fs::path(file).filename().string());
  }

  // The metadata document of block `i` at /latest.json.
  void Metadata(int i, const std::string& version, const std::string& url, const std::string& signature,
                const std::string& extra = "") {
    // The doubled braces are literal ones to fmt. extra is spliced in straight after the version,
    // so it has to begin with a comma, as in ,"notes":"Fixes".
    WriteAll(servers_.Root(i) + "/latest.json",
             fmt::format(R"({{"version":"{}"{},"platforms":{{"linux-x86_64":{{"url":"{}","signature":"{}"}}}}}})",
                         version, extra, url, signature));
  }

  std::string CacheDir() const { return home_ / "cache/com.zanthera.desktop/updates"; }
  // Builds the name with the same function the updater uses, so a test looks at the very file an
  // installation would write.
  std::string CachePath(const std::string& version, const std::string& signature) const {
    return CacheDir() + "/" + desktop_update_cache_name(version, signature);
  }

  // The outcome of one download together with its progress reports in the order they came.
  struct Run {
    std::expected<std::string, DownloadError> result;
    std::vector<DesktopUpdateProgress> reports;
  };
  Run Download(const std::string& url, const std::string& path) {
    Run r;
    r.result = download(client_, url, path, [&](const DesktopUpdateProgress& p) { r.reports.push_back(p); });
    return r;
  }

  // Declared first because the environment below is built from its path; members are destroyed in
  // reverse, so the directory also outlives the servers and overrides. The XDG variables point
  // into it, which keeps the caches and handoff files of the tests away from the user's own.
  zanthera::testsupport::TempDir home_;
  zanthera::testsupport::ScopedProcessEnv env_{{{"XDG_CACHE_HOME", home_ / "cache"},
                                                {"XDG_CONFIG_HOME", home_ / "config"},
                                                {"APPDIR", std::nullopt},
                                                {"APPIMAGE", std::nullopt}}};
  updatertest::UpdateServers servers_;
  updatertest::Signer signer_;
  // Optional because it can only be set up in SetUp, after the signer has started.
  std::optional<core::ScopedOverride<std::string()>> key_;
  // Captures this and asks servers_ only when called, so it may be installed before the servers
  // run.
  core::ScopedOverride<std::string()> ca_{UpdateCAFile, [this] { return servers_.CA(); }};
  DownloadClient client_;
};

// Runs the download against one prepared answer after another and compares the result, the
// requests made, the first progress report and what is left on disk.
TEST_F(Updater, DownloadTable) {
  const std::string package = Pattern(5000);
  Publish(0, "/pkg", package);
  Publish(0, "/norange/pkg", package);
  Publish(0, "/small", package.substr(0, 1000));
  const std::string net = "network transfer failed: ", invalid = "download server response was invalid: ";
  // One row is one call of download. The length of log also fixes the number of attempts: one for
  // a success or a final error, five for an error that keeps being retried.
  struct Case {
    const char* name;
    std::string path;
    std::optional<std::string> cached;  // the cache file before
    std::string want;                   // the package, or the error text
    bool ok;
    std::vector<std::string> log;  // "<status> <range>" of each request
    // Without a value, a failing case must have reported nothing, while for a succeeding one the
    // reports are not looked at.
    std::optional<DesktopUpdateProgress> first;
    bool file_kept;
  };
  // The 1000 cached bytes explain the "bytes=1000-" in the expected requests.
  const std::string head = package.substr(0, 1000);
  // The rejected offset shows the deletion at work: the first 416 answers a range request, the
  // file is removed, and the four requests after it carry no range. The part at offset 900 is
  // retried five times with the same range, since nothing was written. The 404 is final after a
  // single request and leaves the cached part in place, and the 503 rows create no file at all.
  const Case cases[] = {
      {"resumed with 206", "/pkg", head, package, true, {"206 bytes=1000-"}, update_progress(1000, 5000), true},
      {"restarted on 200",
       "/norange/pkg",
       std::string(1000, 'z'),
       package,
       true,
       {"200 bytes=1000-"},
       update_progress(0, 5000),
       true},
      {"fresh", "/pkg", std::nullopt, package, true, {"200 -"}, update_progress(0, 5000), true},
      {"unknown length",
       "/crstar/x",
       head,
       head + std::string(updatertest::UpdateServers::kStarBody, 'y'),
       true,
       {"206 bytes=1000-"},
       update_progress(1000, std::nullopt),
       true},
      {"range at another offset", "/cr900/x", head, invalid + "Content-Range starts at 900, expected 1000", false,
       std::vector<std::string>(5, "206 bytes=1000-"), std::nullopt, true},
      {"complete already", "/small", head, head, true, {"416 bytes=1000-"}, std::nullopt, true},
      {"complete offset rejected",
       "/r416/x",
       head,
       invalid + "cached offset is no longer valid",
       false,
       {"416 bytes=1000-", "416 -", "416 -", "416 -", "416 -"},
       std::nullopt,
       false},
      {"busy", "/busy/x", std::nullopt, net + "HTTP 503 Service Unavailable", false,
       std::vector<std::string>(5, "503 -"), std::nullopt, false},
      {"missing", "/missing", head, invalid + "HTTP 404 Not Found", false, {"404 bytes=1000-"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    servers_.ClearLogs();
    const std::string path = home_ / "case.part";
    // The cases share one path, so what the previous one left must go before this one puts its own
    // cached bytes there.
    fs::remove(path);
    if (c.cached) WriteAll(path, *c.cached);
    Run r = Download(servers_.URL(0, c.path), path);
    if (c.ok) {
      ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
      EXPECT_TRUE(*r.result == c.want);
      // The returned bytes and the file are compared separately, because a correct result does not
      // by itself show that the cache holds the same.
      EXPECT_TRUE(ReadAll(path) == c.want);
    } else {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().Text(), c.want);
    }
    std::vector<std::string> log;
    for (const auto& line : servers_.LogOf(0, c.log.size())) {
      // A log line starts with the path and ends with a byte count. Cutting both leaves the
      // middle: "/pkg 206 bytes=1000- <count>" becomes "206 bytes=1000-".
      auto first_blank = line.find(' ');
      auto last_blank = line.rfind(' ');
      log.push_back(line.substr(first_blank + 1, last_blank - first_blank - 1));
    }
    EXPECT_EQ(log, c.log);
    if (c.first) {
      ASSERT_FALSE(r.reports.empty());
      EXPECT_EQ(update_progress_json(r.reports.front()), update_progress_json(*c.first));
      if (c.ok) {
        // Counts the cached bytes too, so a transfer resumed at 1000 still has to end at 5000.
        EXPECT_EQ(r.reports.back().downloaded, c.want.size());
      }
    } else if (!c.ok) {
      // These answers are refused in the head handler, before the cache file is opened and the
      // first report is made.
      EXPECT_TRUE(r.reports.empty());
    }
    EXPECT_EQ(fs::exists(path), c.file_kept);
  }
}

// Covers a transfer that stops in the middle: the first answer is cut off, the file's size becomes
// the new offset, and the next attempt inside the same call of download fetches the rest.
TEST_F(Updater, ABrokenBodyIsResumed) {
  const std::string package = Pattern(5000, 7);
  WriteAll(home_ / "served", package);
  std::string why;
  ASSERT_TRUE(servers_.StartBreakingServer(home_ / "served", why)) << why;
  const std::string path = home_ / "broken.part";
  Run r = Download(fmt::format("http://127.0.0.1:{}/pkg", servers_.breaking_port), path);
  ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
  EXPECT_TRUE(*r.result == package);
  // Exactly two requests: a full one, then one continued from byte 2000, which is what the first
  // had left in the file.
  EXPECT_EQ(servers_.BreakingLog(), (std::vector<std::string>{"200", "206 2000"}));
  // The resumed attempt reports from where the file stood.
  bool resumed_report = false;
  for (const auto& p : r.reports) resumed_report |= p.downloaded == 2000 && p.total == 5000u;
  EXPECT_TRUE(resumed_report);
}

// Tests both sides of the limit: 536870912 bytes pass and 536870913 are refused.
TEST_F(Updater, APackageMayBeExactly512MiB) {
  struct Case {
    std::uint64_t size;
    bool ok;
  } cases[] = {{kMaxUpdatePackageBytes, true}, {kMaxUpdatePackageBytes + 1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Sparse: nothing of it is written to disk.
    const std::string served = servers_.Root(0) + "/big";
    // Empties a file that may be there already; its absence is equally fine, because the next line
    // creates it.
    ASSERT_EQ(::truncate(served.c_str(), 0) == 0 || errno == ENOENT, true);
    WriteAll(served, "");
    // Extends the empty file to the wanted size without writing data; the server then delivers
    // zero bytes for the hole.
    ASSERT_EQ(::truncate(served.c_str(), static_cast<off_t>(c.size)), 0);
    const std::string path = home_ / "big.part";
    Run r = Download(servers_.URL(0, "/big"), path);
    if (c.ok) {
      ASSERT_TRUE(r.result.has_value()) << r.result.error().Text();
      // At exactly the cap, read_cached allots one byte more than the cap and finds the end of the
      // file before using it, so the package is not taken for too large.
      EXPECT_EQ(r.result->size(), c.size);
      EXPECT_TRUE(fs::exists(path));
    } else {
      ASSERT_FALSE(r.result.has_value());
      EXPECT_EQ(r.result.error().Text(), "update package exceeds 512 MiB");
      // The announced length alone is over the cap, so the cache file is not there afterwards.
      EXPECT_FALSE(fs::exists(path));
    }
    // Both files go after each round, so the second size neither resumes from the first download
    // nor meets its served file.
    fs::remove(path);
    fs::remove(served);
  }
}

// The empty server log is the point of this test: the size on disk settles the matter before a
// request goes out.
TEST_F(Updater, ACacheFileAboveTheCapIsDeletedBeforeAnyRequest) {
  const std::string path = home_ / "huge.part";
  WriteAll(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kMaxUpdatePackageBytes + 1)), 0);
  Run r = Download(servers_.URL(0, "/pkg"), path);
  ASSERT_FALSE(r.result.has_value());
  EXPECT_EQ(r.result.error().Text(), "update package exceeds 512 MiB");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(servers_.Log(0).empty());
}

// Goes through the endpoints in order until one gives an answer. That nothing new is available is
// an answer too, and ends the search just like an offer.
TEST_F(Updater, CheckTakesTheFirstAnswer) {
  std::string why;
  ASSERT_TRUE(servers_.StartSilentServer(why)) << why;
  const std::string sig = Publish(1, "/pkg", "package");
  // Carries notes and a date, which the check must hand on as body and as a reformatted date; the
  // document of block 2 has neither and must give null for both.
  Metadata(1, "0.3.0", servers_.URL(1, "/pkg"), sig, R"(,"notes":"Fixes","pub_date":"2025-03-01T09:05:00Z")");
  Metadata(2, "0.3.0", servers_.URL(2, "/pkg"), sig);
  const std::string silent = fmt::format("https://127.0.0.1:{}/latest.json", servers_.silent_port);
  const std::string refused = fmt::format("https://127.0.0.1:{}/latest.json", zanthera::testsupport::SilentPort());
  // In the second case a null result from block 0 ends the check, so block 1 must see no request
  // although it has an offer. The silent and the refusing addresses belong to no block, so they
  // appear only in the number of logged errors.
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::expected<Json, std::string> want;
    size_t logged;           // error entries in the shell log
    std::vector<int> asked;  // blocks that got a request
  } cases[] = {
      {"first times out",
       {silent, servers_.URL(1, "/latest.json")},
       Json::parse(R"({"version":"0.3.0","body":"Fixes","date":"2025-03-01 9:05:00.0 +00:00:00"})"),
       1,
       {1}},
      {"first says current",
       {servers_.URL(0, "/none/latest.json"), servers_.URL(1, "/latest.json")},
       Json(nullptr),
       0,
       {0}},
      {"no notes, no date",
       {servers_.URL(2, "/latest.json")},
       Json::parse(R"({"version":"0.3.0","body":null,"date":null})"),
       0,
       {2}},
      {"all four fail",
       {servers_.URL(0, "/busy/latest.json"), servers_.URL(1, "/missing.json"), servers_.URL(2, "/pkg"), refused},
       std::unexpected(std::string("could not check any download server for updates")),
       4,
       {0, 1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ShellLogCapture log;
    servers_.ClearLogs();
    core::ScopedOverride endpoints(UpdateEndpoints, [&] { return c.endpoints; });
    const auto started = std::chrono::steady_clock::now();
    auto r = desktop_update_check(kRunning);
    // Leaves ample time for the one endpoint that has to run into its time limit.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 40s);
    EXPECT_EQ(r, c.want);
    const auto errors = log.Messages("shell_error");
    EXPECT_EQ(errors.size(), c.logged);
    // The entries must be identical for each kind of failure, whether a timeout, a bad status or a
    // refused connection.
    for (const auto& m : errors) EXPECT_EQ(m, "desktop updater: candidate metadata failed; trying a backup");
    for (int i = 0; i < updatertest::UpdateServers::kBlocks; ++i) {
      const bool asked = std::find(c.asked.begin(), c.asked.end(), i) != c.asked.end();
      // Checked in both directions: a block on the list must have a request in its log, and a
      // block not on it must have none.
      EXPECT_EQ(!servers_.LogOf(i, asked ? 1 : 0).empty(), asked) << "block " << i;
    }
  }
}

// Calls the check of a single endpoint directly, so the time measured is that of one timeout
// without a fallback.
TEST_F(Updater, CheckTimesOutAtTwelveSeconds) {
  std::string why;
  ASSERT_TRUE(servers_.StartSilentServer(why)) << why;
  const auto started = std::chrono::steady_clock::now();
  auto r = check_update_at(fmt::format("https://127.0.0.1:{}/latest.json", servers_.silent_port), kRunning);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(r, std::unexpected(std::string("the download server did not answer the update check within 12 seconds")));
  // The lower bound shows that the call really waited instead of failing at once; the upper one
  // leaves room for a slow machine.
  EXPECT_GE(took, 11s);
  EXPECT_LT(took, 30s);
}

// The installer as the tests see it: records what it was given, or fails,
// or waits to be let go.
class FakeInstaller {
 public:
  std::expected<void, std::string> operator()(std::string_view package) {
    std::unique_lock lock(mu_);
    // Keeps a copy, as the view is only good during the call. The package is recorded before the
    // outcome is decided, so a failing installation leaves an entry as well.
    installed.emplace_back(package);
    entered_ = true;
    cv_.notify_all();
    // Waiting gives up the mutex, so the test can call WaitEntered and Release while the
    // installation stands still here. Without Hold the condition is true at once.
    cv_.wait(lock, [&] { return !hold_; });
    if (fail) return std::unexpected(std::string("dpkg said no"));
    return {};
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // Bounded, so an installation that never reaches the installer fails the test rather than
    // hanging it. entered_ is not reset, so this reports only that some call has come in.
    return cv_.wait_for(lock, 30s, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }

  // Read by the tests without the lock, which is sound only once the installation has returned.
  std::vector<std::string> installed;
  bool fail = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false, entered_ = false;
};

// Adds to the servers an installer that only records, a replaceable list of endpoints and a
// captured shell log, so an installation runs its full course up to the handover of the package.
class Install : public Updater {
 protected:
  std::expected<void, std::string> Go(const std::string& requested, bool restore = false) {
    // Progress is dropped here; the test of the page's command looks at it instead.
    return desktop_update_install(kRunning, requested, restore, [](const DesktopUpdateProgress&) {});
  }
  void Endpoints(std::vector<std::string> e) {
    // emplace destroys the earlier override before it makes the new one, so a test can change its
    // endpoints midway. The list is copied into the function and does not depend on the argument.
    endpoints_.emplace(UpdateEndpoints, [e] { return e; });
  }

  // Must come before installer_, whose function calls it; on destruction the override then goes
  // first.
  FakeInstaller fake_;
  core::ScopedOverride<std::expected<void, std::string>(std::string_view)> installer_{
      InstallUpdatePackage, [this](std::string_view p) { return fake_(p); }};
  std::optional<core::ScopedOverride<std::vector<std::string>()>> endpoints_;
  testsupport::ShellLogCapture log_;
};

// Covers the ways an installation can end (success, an error, an exception) and requires the flag
// to be down after each of them.
TEST_F(Install, OneAtATimeAndTheGuardAlwaysCleared) {
  const std::string sig = Publish(0, "/p031", "package 0.3.1");
  Metadata(0, "0.3.1", servers_.URL(0, "/p031"), sig);
  Endpoints({servers_.URL(0, "/latest.json")});
  fake_.Hold();
  std::expected<void, std::string> first;
  std::thread t([&] { first = Go("0.3.1"); });
  // From here the first installation stands inside the installer with the flag set, so the second
  // call meets it for certain and not by lucky timing.
  ASSERT_TRUE(fake_.WaitEntered());
  EXPECT_EQ(Go("0.3.1"), std::unexpected(std::string("an update is already being installed")));
  fake_.Release();
  t.join();
  EXPECT_TRUE(first.has_value()) << first.error();
  EXPECT_FALSE(UPDATE_INSTALLING.load());
  // Admitted again after it; a failure clears the guard as well.
  Endpoints({servers_.URL(0, "/none/latest.json")});
  // The error comes from the endpoint, not from the flag, which shows that the call was admitted.
  EXPECT_EQ(Go("0.3.1"),
            std::unexpected(std::string("Zanthera is already up to date; check again to refresh the update status")));
  EXPECT_FALSE(UPDATE_INSTALLING.load());
  // An installation abandoned half way (its task unwound) clears it too.
  Endpoints({servers_.URL(0, "/latest.json")});
  // Laid over the fixture's installer until the end of the test, since the fake can only return an
  // error, not throw.
  core::ScopedOverride throwing(InstallUpdatePackage, [](std::string_view) -> std::expected<void, std::string> {
    throw std::runtime_error("task abandoned");
  });
  // The exception must reach the caller, and the flag must have been cleared on the way out.
  EXPECT_THROW((void)Go("0.3.1"), std::runtime_error);
  EXPECT_FALSE(UPDATE_INSTALLING.load());
}

// Block 0 answers first, so its 0.3.1 becomes the target although 0.3.0 was requested and block 1
// has the newer 0.3.2. Its package address only gives 503, so the package comes from block 2, the
// next server offering 0.3.1.
TEST_F(Install, TheOfferOfTheFirstAnsweringEndpointIsTheTarget) {
  const std::string p031 = "package 0.3.1", p032 = "package 0.3.2";
  const std::string sig031 = Publish(2, "/p031", p031), sig032 = Publish(1, "/p032", p032);
  Metadata(0, "0.3.1", servers_.URL(0, "/busy/p031"), sig031);
  Metadata(1, "0.3.2", servers_.URL(1, "/p032"), sig032);
  Metadata(2, "0.3.1", servers_.URL(2, "/p031"), sig031);
  Endpoints({servers_.URL(0, "/latest.json"), servers_.URL(1, "/latest.json"), servers_.URL(2, "/latest.json"),
             servers_.URL(3, "/latest.json")});
  ASSERT_EQ(Go("0.3.0"), (std::expected<void, std::string>{}));
  ASSERT_EQ(fake_.installed, std::vector<std::string>{p031});
  // Two entries, matching the two servers used that offer 0.3.1; the 0.3.2 of block 1 leaves none.
  EXPECT_EQ(log_.Messages("update_target_refreshed"),
            (std::vector<std::string>{"desktop update target refreshed requested=0.3.0 actual=0.3.1",
                                      "desktop update target refreshed requested=0.3.0 actual=0.3.1"}));
  // The five failed attempts of one download make a single entry, written when the server is given
  // up.
  EXPECT_EQ(log_.Messages("shell_error"),
            std::vector<std::string>{"desktop updater: resumable candidate transfer failed (network transfer "
                                     "failed: HTTP 503 Service Unavailable); trying a backup"});
  EXPECT_EQ(servers_.Count(0, "/busy/p031", 6), 5u);
  EXPECT_EQ(servers_.Count(1, "/p032"), 0u);  // another version: skipped
  EXPECT_EQ(servers_.Count(2, "/p031", 2), 1u);
  // Block 2 delivered the package, so even the metadata of block 3 is not requested.
  EXPECT_TRUE(servers_.Log(3).empty());
  // Installed: the cache file is gone; the window handoff names the target.
  EXPECT_FALSE(fs::exists(CachePath("0.3.1", sig031)));
  auto window = decode_window_handoff(ReadAll(*desktop_update_window_handoff_path()));
  ASSERT_TRUE(window.has_value());
  // Names the version really installed, not the 0.3.0 that was requested.
  EXPECT_EQ(window->target_version, "0.3.1");
  EXPECT_FALSE(window->origin.has_value());
}

// A failed check moves on to the next server, but one that says the program is current ends the
// search, so blocks 2 and 3 stay unasked.
TEST_F(Install, AFailedEndpointThenOneThatSaysCurrent) {
  Endpoints({servers_.URL(0, "/busy/latest.json"), servers_.URL(1, "/none/latest.json"),
             servers_.URL(2, "/latest.json"), servers_.URL(3, "/latest.json")});
  EXPECT_EQ(Go("0.3.0"),
            std::unexpected(std::string("Zanthera is already up to date; check again to refresh the update status")));
  EXPECT_TRUE(servers_.Log(2).empty());
  EXPECT_TRUE(servers_.Log(3).empty());
  EXPECT_TRUE(log_.Messages("shell_error").empty());  // a failed check is not logged here
  Endpoints({servers_.URL(0, "/busy/latest.json"), servers_.URL(1, "/missing.json")});
  // With no usable answer from any server the text differs, so a failure is not mistaken for being
  // up to date.
  EXPECT_EQ(Go("0.3.0"), std::unexpected(std::string("no download server supplied usable metadata for this update")));
}

TEST_F(Install, ABadSignatureIsFetchedTwiceThenTheNextEndpoint) {
  const std::string good = "package 0.3.0";
  const std::string sig = Publish(1, "/p030", good);
  // The new signature is dropped on purpose: both metadata documents carry the one made for the
  // good bytes, so only block 1 can pass the check.
  Publish(0, "/p030", good + " but changed");  // served under the same signature
  Metadata(0, "0.3.0", servers_.URL(0, "/p030"), sig);
  Metadata(1, "0.3.0", servers_.URL(1, "/p030"), sig);
  Endpoints({servers_.URL(0, "/latest.json"), servers_.URL(1, "/latest.json")});
  ASSERT_EQ(Go("0.3.0"), (std::expected<void, std::string>{}));
  EXPECT_EQ(fake_.installed, std::vector<std::string>{good});
  // Two whole transfers from the first: the cache was deleted in between.
  std::vector<std::string> first;
  for (const auto& l : servers_.LogOf(0, 3)) {
    // Drops the metadata requests and cuts off the byte count, leaving path, status and range to
    // compare.
    if (l.starts_with("/p030 ")) first.push_back(l.substr(0, l.rfind(' ')));
  }
  // The "-" shows that the second request asked for no range. Had the bad file been kept, it would
  // have asked from the end of that file.
  EXPECT_EQ(first, (std::vector<std::string>{"/p030 200 -", "/p030 200 -"}));
  const std::string discarded =
      "desktop updater: candidate signature failed (the downloaded update signature did "
      "not verify); discarded cache";
  EXPECT_EQ(log_.Messages("shell_error"), (std::vector<std::string>{discarded, discarded}));

  // Nowhere a good package: the signature text.
  Endpoints({servers_.URL(0, "/latest.json")});
  EXPECT_EQ(Go("0.3.0"), std::unexpected(std::string("the update downloaded, but its signature did not verify; the "
                                                     "cached copy was discarded\xE2\x80\x94please report this if "
                                                     "Retry fails again")));
  EXPECT_FALSE(fs::exists(CachePath("0.3.0", sig)));
  // Only an interrupted one: the download text, the partial file kept.
  Metadata(0, "0.3.0", servers_.URL(0, "/busy/p030"), sig);
  EXPECT_EQ(Go("0.3.0"), std::unexpected(std::string("the update download was interrupted; progress was "
                                                     "saved\xE2\x80\x94"
                                                     "check your network, then Retry to continue")));
}

TEST_F(Install, APackageAnnouncedOverTheCapIsRefusedBeforeItsBodyAtEveryServer) {
  // 600 MiB, sparse, at all four servers: each announces its length, and each
  // is refused from that alone, the next one tried.
  const std::string sig = Publish(0, "/small", "package 0.3.1");
  std::vector<std::string> endpoints;
  for (int i = 0; i < updatertest::UpdateServers::kBlocks; ++i) {
    const std::string served = servers_.Root(i) + "/big";
    WriteAll(served, "");
    ASSERT_EQ(::truncate(served.c_str(), static_cast<off_t>(std::uint64_t{600} << 20)), 0);
    Metadata(i, "0.3.1", servers_.URL(i, "/big"), sig);
    endpoints.push_back(servers_.URL(i, "/latest.json"));
  }
  Endpoints(endpoints);
  EXPECT_EQ(Go("0.3.1"), std::unexpected(std::string("the update package is larger than 512 MiB, the most Zanthera "
                                                     "downloads; nothing was saved")));
  EXPECT_TRUE(fake_.installed.empty());
  // The refusal falls before the cache file is opened, so not even an empty one may be there.
  EXPECT_FALSE(fs::exists(CachePath("0.3.1", sig)));
  for (int i = 0; i < updatertest::UpdateServers::kBlocks; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::string> big;
    for (const auto& line : servers_.LogOf(i, 2)) {
      if (line.starts_with("/big ")) big.push_back(line);
    }
    // One request for each server: a package that is too large is a final error, and download does
    // not repeat it.
    ASSERT_EQ(big.size(), 1u);
    // What nginx got into the socket before the client hung up: buffers,
    // far from the 512 MiB a read to the cap would take.
    const std::uint64_t sent = std::stoull(big[0].substr(big[0].rfind(' ') + 1));
    EXPECT_LT(sent, std::uint64_t{64} << 20) << big[0];
  }
}

// Follows the two handoff files and the cache file through four installations on the same server,
// so each step starts from what the one before left behind.
TEST_F(Install, HandoffFilesFollowTheTunnelAndTheInstaller) {
  const std::string pkg = "package 0.3.0";
  const std::string sig = Publish(0, "/p030", pkg);
  Metadata(0, "0.3.0", servers_.URL(0, "/p030"), sig);
  Endpoints({servers_.URL(0, "/latest.json")});
  const std::string update = *desktop_update_handoff_path(), window = *desktop_update_window_handoff_path();
  // Stops the test before it writes anything if the path lies outside the temporary configuration
  // directory.
  ASSERT_TRUE(update.starts_with(home_.Path() + "/config/")) << update;

  // An old tunnel handoff does not survive an installation without one.
  ASSERT_TRUE(write_desktop_update_handoff(update, "0.2.9", 1).has_value());
  ASSERT_EQ(Go("0.3.0", false), (std::expected<void, std::string>{}));
  EXPECT_FALSE(fs::exists(update));
  EXPECT_TRUE(fs::exists(window));
  // Looked at before the next installation, which would add its own entry to the same log.
  EXPECT_EQ(log_.Messages("authorization_requested"),
            std::vector<std::string>{"authorization boundary origin=update-install target=0.3.0 restore_tunnel=false"});

  ASSERT_EQ(Go("0.3.0", true), (std::expected<void, std::string>{}));
  auto tunnel = decode_update_handoff(ReadAll(update));
  ASSERT_TRUE(tunnel.has_value());
  // The version comes from this installation and not from the 0.2.9 written at the start.
  EXPECT_EQ(tunnel->target_version, "0.3.0");

  // The installer fails: both handoff files go, the verified package stays.
  fake_.fail = true;
  servers_.ClearLogs();
  EXPECT_EQ(Go("0.3.0", true),
            std::unexpected(std::string("the verified update downloaded, but the installer could not apply it")));
  EXPECT_FALSE(fs::exists(update));
  EXPECT_FALSE(fs::exists(window));
  // The package had already passed its check, so it is kept for the retry below although the
  // installation failed.
  EXPECT_TRUE(ReadAll(CachePath("0.3.0", sig)) == pkg);
  // A retry confirms the cached file by its length, without a transfer.
  fake_.fail = false;
  servers_.ClearLogs();
  ASSERT_EQ(Go("0.3.0", true), (std::expected<void, std::string>{}));
  std::vector<std::string> retry;
  for (const auto& l : servers_.LogOf(0, 2)) {
    if (l.starts_with("/p030 ")) retry.push_back(l.substr(0, l.rfind(' ')));
  }
  // "package 0.3.0" is 13 bytes long, so the request asks from byte 13 on. The 416 then confirms
  // the length and the cached file is used as it is.
  EXPECT_EQ(retry, std::vector<std::string>{"/p030 416 bytes=13-"});
  EXPECT_EQ(fake_.installed.back(), pkg);
  // Removed only now that the installation has succeeded.
  EXPECT_FALSE(fs::exists(CachePath("0.3.0", sig)));
}

// The page's command: its progress channel receives every report, in order,
// from the opening of the cache file to the last byte.
TEST_F(Install, ThePagesCommandReportsProgressOnItsChannel) {
  const std::string pkg = Pattern(300000, 9);
  const std::string sig = Publish(0, "/p030", pkg);
  Metadata(0, "0.3.0", servers_.URL(0, "/p030"), sig);
  Endpoints({servers_.URL(0, "/latest.json")});
  CommandTable table = ShellCommandTable();
  AddOperationCommands(table, nullptr, kRunning);
  const Command* install = table.Find("desktop_update_install");
  ASSERT_NE(install, nullptr);
  std::mutex mu;
  std::vector<Json> got;
  // The handler runs on the loop thread while the test reads got on its own, so both take the
  // mutex.
  auto channel = std::make_shared<Channel>([&](std::uint64_t, const Json& m) {
    std::lock_guard lock(mu);
    got.push_back(m);
  });
  // The arguments hold only a placeholder for the channel; the object itself is passed beside them
  // under the same name.
  CommandCall call("desktop_update_install",
                   Json::parse(R"({"version":"0.3.0","restoreTunnel":false,"onProgress":{"__channel":1}})"),
                   {{"onProgress", channel}});
  CommandReply r = install->run(call);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Success has no value of its own, so the page receives null.
  EXPECT_TRUE(r->is_null());
  EXPECT_EQ(fake_.installed, std::vector<std::string>{pkg});
  // Deliveries run on the loop thread: wait for the last one.
  const Json last = Json::parse(R"({"downloaded":300000,"total":300000,"percent":100})");
  // The command can return before the last report is delivered, so the test waits for it instead
  // of reading at once.
  ASSERT_TRUE(zanthera::testsupport::WaitFor([&] {
    std::lock_guard lock(mu);
    return !got.empty() && got.back() == last;
  }));
  std::lock_guard lock(mu);
  // The report made when the cache file is opened, before the first chunk arrives.
  EXPECT_EQ(got.front(), Json::parse(R"({"downloaded":0,"total":300000,"percent":0})"));
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_GE(got[i]["downloaded"].get<std::uint64_t>(), got[i - 1]["downloaded"].get<std::uint64_t>());
  }
}

// Replaces an image while another process has the old one open, and checks that the path gives the
// new bytes while the open descriptor still gives the old.
TEST_F(Install, AnAppImageIsReplacedBesideTheRunningOne) {
  // The test program stands for the image's own executable.
  std::error_code ec;
  const std::string exe = fs::read_symlink("/proc/self/exe", ec).string();
  const std::string image = home_ / "Zanthera.AppImage";
  const std::string old_bytes = Pattern(70000, 3), new_bytes = Pattern(90000, 5);
  // The two differ in length and in seed, so neither can be taken for the other.
  WriteAll(image, old_bytes);
  // An unusual mode, so the check at the end can tell one that was carried over from one given to
  // a new file by default.
  ASSERT_EQ(::chmod(image.c_str(), 0751), 0);
  WriteAll(home_ / "old", old_bytes);
  WriteAll(home_ / "new", new_bytes);
  // APPDIR is the directory holding the test program, so the running executable lies inside the
  // image's directory and the installation is recognised as an AppImage.
  zanthera::testsupport::ScopedEnv appimage({{"APPDIR", fs::path(exe).parent_path().string()}, {"APPIMAGE", image}});
  ASSERT_EQ(running_install_kind(), InstallKind::kAppImage);

  // A reader holding the old image open, as the mounted runtime does.
  const std::string script = R"sh(exec 3< "$1"; : > "$4/held"
i=0; until [ -e "$4/go" ]; do i=$((i + 1)); [ $i -lt 600 ] || exit 9; sleep 0.05; done
cmp -s "$2" "$1" && cmp -s "$3" /dev/fd/3 && echo replaced)sh";
  std::string out;
  std::thread reader([&] {
    auto r = core::RunCombinedOutput(
        core::Background(),
        core::Command{.argv = {"bash", "-c", script, "reader", image, home_ / "new", home_ / "old", home_.Path()}});
    out = r ? *r : r.error().Message();
  });
  // The replacement must not start before the reader has the old image open.
  ASSERT_TRUE(zanthera::testsupport::WaitFor([&] { return fs::exists(home_ / "held"); }));
  auto r = install_update_package(new_bytes);
  // Written before the result is examined, so the reader finishes and can be joined even when the
  // installation failed.
  WriteAll(home_ / "go", "");
  reader.join();
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(out, "replaced\n");
  struct stat st {};
  ASSERT_EQ(::stat(image.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Nothing left beside it.
  size_t entries = 0;
  // Counts names that begin with a dot, which would be temporary files left behind; the files made
  // by the test itself have none.
  for (const auto& e : fs::directory_iterator(home_.Path())) entries += e.path().filename().string().starts_with(".");
  EXPECT_EQ(entries, 0u);
}

}  // namespace
}  // namespace zanthera::desktop
