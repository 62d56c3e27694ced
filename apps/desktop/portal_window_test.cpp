// The Wi-Fi sign-in window in this process, on the test's own display,
// against portal pages that python3's http.server serves on 127.0.0.1 and
// 127.0.0.2.
#include "apps/desktop/portal_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/main_loop.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/testing/webview_harness.h"
#include "core/process.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
namespace t = zanthera::desktop::testing;

// Port 0 stays in the zeroed address, so the kernel picks a free port at bind and getsockname
// reads it back into the same struct. The socket is closed again so that the test's web servers
// can bind that number themselves.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class PortalWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::InitDisplay()) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    char tmpl[] = "/tmp/za-portal.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    port_ = FreePort();
    const std::string other = "http://127.0.0.2:" + std::to_string(port_);
    Page("index.html", "<title>login</title><p>portal</p><a id=\"dl\" href=\"blob.bin\" download>get</a>");
    Page("second.html", "<title>second</title>");
    std::ofstream(dir_ / "blob.bin") << std::string(1000, 'x');
    for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
      core::SpawnSpec spec;
      spec.path = "/usr/bin/python3";
      spec.argv = {"python3", "-m", "http.server", "--bind", host, "--directory", dir_.string(), std::to_string(port_)};
      auto pid = core::SpawnProcess(spec);
      ASSERT_TRUE(pid) << pid.error().Message();
      // Recorded at once, because TearDown runs even after a failed assertion in SetUp and must
      // stop and reap whichever servers did start.
      servers_.push_back(*pid);
    }
    ASSERT_TRUE(WaitServing("127.0.0.1"));
    ASSERT_TRUE(WaitServing("127.0.0.2"));
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    other_ = other;
  }
  void TearDown() override {
    RunOnMainLoop([] { close_captive_portal_window(); });
    // The loop is run until the window is really gone, for at most 2 s, so that the next test does
    // not find it and reuse it.
    t::RunLoopUntil([] { return captive_portal_window() == nullptr; }, 2s);
    for (pid_t p : servers_) {
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
    NATIVE_LOCALE = false;
  }
  void Page(const std::string& name, const std::string& html) { std::ofstream(dir_ / name) << html; }
  bool WaitServing(const std::string& host) {
    // Up to 200 tries 25 ms apart, about 5 s in all, each on a fresh socket because one whose
    // connect failed is not reused.
    for (int i = 0; i < 200; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  // open_captive_portal_window from a worker, as the command runs.
  core::Result<void> Open(const std::string& url, bool focus) {
    std::atomic<bool> done{false};
    core::Result<void> out;
    std::thread th([&] {
      out = open_captive_portal_window(url, focus);
      done = true;
    });
    // The loop must turn before the join: window work runs on this thread, so joining first would
    // leave the worker's request unserved. `out` is written before `done` and is read only after
    // the join.
    t::RunLoopUntil([&] { return done.load(); });
    th.join();
    return out;
  }
  std::string Title() {
    GtkWindow* w = captive_portal_window();
    return w ? gtk_window_get_title(w) : "";
  }
  std::string Uri() {
    WebKitWebView* v = captive_portal_view();
    const char* u = v ? webkit_web_view_get_uri(v) : nullptr;
    return u ? u : "";
  }
  // Matching the address alone is not enough, as it can change before the page has finished
  // loading. With a non-empty `want`, the match also proves that a view exists, since Uri() gives
  // an empty string without one, so the loading check never gets null.
  bool WaitUri(const std::string& want) {
    return t::RunLoopUntil([&] { return Uri() == want && !webkit_web_view_is_loading(captive_portal_view()); });
  }
  std::filesystem::path dir_;
  int port_ = 0;
  std::string base_;
  std::string other_;
  std::vector<pid_t> servers_;
};

TEST_F(PortalWindow, OpensReusesAndRetitles) {
  ASSERT_TRUE(Open(base_ + "/index.html", false));
  ASSERT_TRUE(WaitUri(base_ + "/index.html"));
  EXPECT_EQ(Title(), "Sign in to Wi-Fi — 127.0.0.1 — Zanthera");
  GtkWindow* first = captive_portal_window();
  EXPECT_FALSE(gtk_window_get_focus_on_map(first));
  // Monitor 1920x1080 at scale 1.
  int w = 0, h = 0;
  gtk_window_get_size(first, &w, &h);
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 800);
  // A second request reuses the window, retitled for the new host.
  NATIVE_LOCALE = true;
  ASSERT_TRUE(Open(other_ + "/second.html", false));
  EXPECT_EQ(captive_portal_window(), first);
  ASSERT_TRUE(WaitUri(other_ + "/second.html"));
  EXPECT_EQ(Title(), "登录 Wi-Fi — 127.0.0.2 — Zanthera");
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(first)));
  // Unsafe or invalid addresses never reach it.
  auto unsafe = Open("file:///etc/hostname", true);
  ASSERT_FALSE(unsafe);
  // The refusal comes in Chinese because NATIVE_LOCALE is still true here; TearDown sets it back
  // to false for the next test.
  EXPECT_EQ(unsafe.error().Message(), "无法安全地打开此 Wi-Fi 登录地址");
  EXPECT_EQ(Uri(), other_ + "/second.html");
}

TEST_F(PortalWindow, ThePageCanOnlyGoToPlainWebAddresses) {
  ASSERT_TRUE(Open(base_ + "/index.html", true));
  ASSERT_TRUE(WaitUri(base_ + "/index.html"));
  WebKitWebView* view = captive_portal_view();
  for (const char* target : {"file:///etc/hostname", "data:text/html,<title>d</title>"}) {
    SCOPED_TRACE(target);
    t::RunJs(view, std::string("location.href = '") + target + "'; return 1;");
    // A refused navigation gives nothing to wait for, so the always-false predicate lets the loop
    // run the full 500 ms before the address is checked.
    t::RunLoopUntil([] { return false; }, 500ms);
    EXPECT_EQ(Uri(), base_ + "/index.html");
  }
  // window.open opens nothing new: the sign-in window goes there itself.
  t::RunJs(view, "window.open('" + other_ + "/second.html'); return 1;");
  ASSERT_TRUE(WaitUri(other_ + "/second.html"));
  EXPECT_EQ(Title(), "Sign in to Wi-Fi — 127.0.0.2 — Zanthera");
  // A navigation by the page to another portal host is followed.
  t::RunJs(captive_portal_view(), "location.href = '" + base_ + "/index.html'; return 1;");
  ASSERT_TRUE(WaitUri(base_ + "/index.html"));
  EXPECT_EQ(Title(), "Sign in to Wi-Fi — 127.0.0.1 — Zanthera");
}

TEST_F(PortalWindow, DownloadsWriteNothing) {
  ASSERT_TRUE(Open(base_ + "/index.html", true));
  ASSERT_TRUE(WaitUri(base_ + "/index.html"));
  const std::filesystem::path home = std::getenv("HOME");
  auto count_files = [&] {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      // Any name containing "blob" counts, so a renamed copy such as "blob (1).bin" would be found
      // too.
      if (it->is_regular_file() && it->path().filename().string().find("blob") != std::string::npos) ++n;
    }
    return n;
  };
  // Two routes to the same file: a click on the link with the download attribute, then a plain
  // navigation to a binary file. Neither may leave a file behind or move the view off index.html.
  t::RunJs(captive_portal_view(), "document.getElementById('dl').click(); return 1;");
  t::RunJs(captive_portal_view(), "location.href = '" + base_ + "/blob.bin'; return 1;");
  t::RunLoopUntil([] { return false; }, 1500ms);
  EXPECT_EQ(count_files(), 0);
  EXPECT_EQ(Uri(), base_ + "/index.html");
}

}  // namespace
}  // namespace zanthera::desktop
