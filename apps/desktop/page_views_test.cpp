// The page's Settings, Diagnostics, Worker and port publishing views in the
// whole program, on the test's own display:
//
//   xdotool ──keys, clicks──▶ zanthera-desktop ──run_cli──▶ sidecar script
//                                 │                       (recorded envelopes)
//                                 └──update check──▶ 127.0.0.1:{4 ports bound,
//                                                    never listening: refused}
//
// The page's text is read back through the clipboard (select all, copy);
// with ZA_DESKTOP_SCREENSHOTS set to a directory, each view is also saved
// there as a PNG.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "apps/desktop/testing/desktop_program.h"
#include "apps/desktop/testing/webview_harness.h"
#include "core/unique_fd.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace testing;  // NOLINT: the program helpers

std::string Envelope(const std::string& name) { return ReadFileText(std::string(ZA_PAGE_ENVELOPES) + "/" + name); }

// Loopback ports bound and never listening, for the life of the object:
// every connection to them is refused at once.
class RefusingPorts {
 public:
  explicit RefusingPorts(int n) {
    for (int i = 0; i < n; ++i) {
      core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof addr;
      if (!fd.valid() || ::bind(fd.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::getsockname(fd.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        continue;
      ports_.push_back(ntohs(addr.sin_port));
      fds_.push_back(std::move(fd));
    }
  }
  // The four update endpoints, comma-separated, on these ports.
  std::string Endpoints() const {
    std::string out;
    for (int port : ports_) {
      if (!out.empty()) out += ",";
      out += "https://127.0.0.1:" + std::to_string(port) + "/desktop/latest-127-0-0-1.json";
    }
    return out;
  }
  size_t size() const { return ports_.size(); }

 private:
  std::vector<int> ports_;
  std::vector<core::UniqueFd> fds_;
};

// The sidecar's answers: one signed-in, connected device with a Worker.
std::vector<std::pair<std::string, std::string>> Answers() {
  const std::string status = Envelope("status.json");
  return {{"status --local --json", status},
          {"status --json", status},
          {"exit --json", Envelope("exit.json")},
          {"share status --json", Envelope("share-status.json")},
          {"ssh --json", Envelope("ssh.json")},
          {"shell-proxy --json", Envelope("shell-proxy.json")},
          {"autostart status --json", Envelope("autostart-status.json")},
          {"doctor --json", Envelope("doctor.txt")}};
}

// The text of the page as select-all and copy give it.
std::string PageText(const std::string& window) {
  if (!InitDisplay()) return "";
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, "", 0);
  Xdotool({"key", "ctrl+a"});
  Xdotool({"key", "ctrl+c"});
  std::string text;
  RunLoopUntil(
      [&] {
        gchar* got = gtk_clipboard_wait_for_text(clipboard);
        text = got ? got : "";
        g_free(got);
        return !text.empty();
      },
      std::chrono::seconds(5));
  // A click on the plain text under the header (a caption or heading in
  // every view) ends the selection; the header itself is the drag region.
  Xdotool({"mousemove", "--window", window, "300", "80", "click", "1"});
  return text;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The page's text once it holds `part` (a view renders after its activity
// entry), or the last text read within 30 s.
std::string PageTextWith(const std::string& window, const std::string& part) {
  std::string text;
  auto until = std::chrono::steady_clock::now() + 30s;
  do {
    text = PageText(window);
    if (Contains(text, part)) break;
    std::this_thread::sleep_for(250ms);
  } while (std::chrono::steady_clock::now() < until);
  return text;
}

// Saves the window as `name`.png under ZA_DESKTOP_SCREENSHOTS (the pictures
// in docs/screenshots/desktop come from here).
void Screenshot(const std::string& window, const std::string& name) {
  const char* dir = std::getenv("ZA_DESKTOP_SCREENSHOTS");
  if (!dir || !*dir) return;
  std::this_thread::sleep_for(700ms);  // the slide and the view's first paint
  const std::string path = std::string(dir) + "/" + name + ".png";
  core::Command grab{{"import", "-window", window, "png:" + path}};
  (void)core::RunCombinedOutput(core::Background(), grab);
  // Small for the repository: the page's near-white background in one
  // colour, 32 colours without dithering.
  core::Command shrink{{"convert", path, "-strip", "-fuzz", "4%", "-fill", "#f7f8fb", "-opaque", "#f7f8fb", "-dither",
                        "None", "-colors", "32", "-define", "png:compression-level=9", "PNG8:" + path}};
  (void)core::RunCombinedOutput(core::Background(), shrink);
}

void Click(const std::string& window, int x, int y) {
  Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y), "click", "1"});
}

class PageViews : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ZA_SKIP_MISSING() << "needs a session bus";
  }
  void Stop(DesktopRun& run) {
    DesktopRun stop({"--zanthera-maintenance-exit"});
    EXPECT_EQ(stop.Wait(15s), 0) << stop.Stderr();
    EXPECT_EQ(run.Wait(15s), 0) << run.Stderr();
  }
};

// Scrolls the Home panel to its end, where the footer links are.
void ScrollHome(const std::string& window) {
  Xdotool({"mousemove", "--window", window, "180", "400"});
  for (int i = 0; i < 10; ++i) Xdotool({"click", "5"});
  std::this_thread::sleep_for(300ms);
}

// How many times the sidecar ran `line`.
size_t Ran(const StubbedProgram& stub, const std::string& line) {
  const auto ran = stub.Ran();
  return static_cast<size_t>(std::count(ran.begin(), ran.end(), line));
}

// Where the views' links are in a 362x620 window, by language.
struct Spots {
  int diagnostics_x, diagnostics_y;  // Home's footer link, scrolled down
  int worker_x, worker_y;            // Home's Worker row, scrolled down
  int terminal_x, terminal_y;        // the Worker view's "Open Terminal"
  int manage_x, manage_y;            // Settings' "Manage…"
  int publish_x, publish_y;          // the port publishing view's "Publish port"
};

// One pass through the four views in one language; `suffix` names the
// screenshots.
void WalkTheViews(const StubbedProgram& stub, const std::string& window, const Spots& at, const std::string& suffix,
                  bool english) {
  Xdotool({"windowfocus", "--sync", window});
  size_t since = Entries();
  Xdotool({"key", "ctrl+comma"});
  ASSERT_TRUE(WaitEntry("Open settings view done", since)) << ShellLogText();
  std::string text = PageTextWith(window, english ? "Connect after restart" : "重启后自动连接");
  Screenshot(window, "settings" + suffix);
  if (english) {
    EXPECT_TRUE(Contains(text, "Connect after restart")) << text;
    EXPECT_TRUE(Contains(text, "Device ID dev_01JB…MNPQ")) << text;
  } else {
    EXPECT_TRUE(Contains(text, "重启后自动连接")) << text;
  }
  Xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);

  ScrollHome(window);
  since = Entries();
  Click(window, at.diagnostics_x, at.diagnostics_y);
  ASSERT_TRUE(WaitEntry("Open diagnostics view done", since)) << ShellLogText();
  ASSERT_TRUE(WaitEntry("CLI doctor done", since, 20s)) << ShellLogText();
  text = PageTextWith(window, english ? "Last run" : "上次运行");
  Screenshot(window, "diagnostics" + suffix);
  // The sidecar's checks, then the shell's own rows.
  for (const char* check : {"account", "daemon", "installs", "smart-policy", "control"}) {
    EXPECT_TRUE(Contains(text, check)) << check << "\n" << text;
  }
  for (const char* row :
       english ? std::vector<const char*>{"Desktop login item", "Tunnel boot service", "Desktop renderer", "Last run"}
               : std::vector<const char*>{"桌面登录项", "隧道开机服务", "桌面渲染器", "上次运行"}) {
    EXPECT_TRUE(Contains(text, row)) << row << "\n" << text;
  }
  Xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);

  ScrollHome(window);
  since = Entries();
  Click(window, at.worker_x, at.worker_y);
  ASSERT_TRUE(WaitEntry("Open worker view done", since)) << ShellLogText();
  // Home shows the Worker's address too: the view is there once its own
  // button is.
  text = PageTextWith(window, english ? "Set up SSH" : "设置 SSH");
  Screenshot(window, "worker" + suffix);
  EXPECT_TRUE(Contains(text, "100.64.0.9")) << text;
  EXPECT_TRUE(Contains(text, english ? "Set up SSH" : "设置 SSH")) << text;
  // Open Terminal asks the sidecar whether SSH is set up, then starts a
  // terminal emulator (xterm here) on the sidecar's Worker terminal.
  const size_t terminals = Ran(stub, "ssh terminal");
  Click(window, at.terminal_x, at.terminal_y);
  auto until = std::chrono::steady_clock::now() + 15s;
  while (Ran(stub, "ssh terminal") == terminals && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Ran(stub, "ssh terminal"), terminals + 1) << ::testing::PrintToString(stub.Ran());
  std::this_thread::sleep_for(500ms);
  Xdotool({"windowfocus", "--sync", window});
  Xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);

  since = Entries();
  Xdotool({"key", "ctrl+comma"});
  ASSERT_TRUE(WaitEntry("Open settings view done", since)) << ShellLogText();
  std::this_thread::sleep_for(500ms);
  since = Entries();
  Click(window, at.manage_x, at.manage_y);
  ASSERT_TRUE(WaitEntry("Open sharing view done", since)) << ShellLogText();
  text = PageTextWith(window, "127.0.0.1:22 → Worker :2223");
  Screenshot(window, "port-publishing" + suffix);
  EXPECT_TRUE(Contains(text, "127.0.0.1:22 → Worker :2223")) << text;
  EXPECT_TRUE(Contains(text, "192.168.1.20:3000 → Worker :3000")) << text;
  EXPECT_TRUE(Contains(text, english ? "Copy SSH command" : "复制 SSH 命令")) << text;
  EXPECT_TRUE(Contains(text, english ? "Change port" : "更换端口")) << text;
  Click(window, at.publish_x, at.publish_y);
  text = PageTextWith(window, english ? "Preview — not published" : "预览（尚未发布）");
  Screenshot(window, "port-publishing-editor" + suffix);
  EXPECT_TRUE(Contains(text, english ? "Preview — not published" : "预览（尚未发布）")) << text;
  Xdotool({"key", "Escape"});
  std::this_thread::sleep_for(300ms);
  Xdotool({"key", "Escape"});
}

TEST_F(PageViews, SettingsDiagnosticsWorkerAndPortPublishingRenderFromTheSidecar) {
  RefusingPorts refusing(4);
  ASSERT_EQ(refusing.size(), 4u);
  StubbedProgram stub(Answers());
  DesktopRun run({}, {"ZANTHERA_DESKTOP_DEV_UPDATE_ENDPOINTS=" + refusing.Endpoints()}, stub.Program());
  ASSERT_TRUE(WaitShown("Zanthera", true)) << run.Stderr();
  ASSERT_TRUE(WaitLog("renderer_first_status_rendered", 30s)) << ShellLogText();
  const std::string window = Xdotool({"search", "--onlyvisible", "--name", "^Zanthera$"});
  ASSERT_FALSE(window.empty());

  // The silent check at start met four refusing endpoints; the Updates row
  // still offers a check.
  auto until = std::chrono::steady_clock::now() + 30s;
  while (LogMessages("shell_error").size() < 4 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LogMessages("shell_error"),
            std::vector<std::string>(4, "desktop updater: candidate metadata failed; trying a backup"));
  Xdotool({"windowfocus", "--sync", window});
  const size_t since = Entries();
  Xdotool({"key", "ctrl+comma"});
  ASSERT_TRUE(WaitEntry("Open settings view done", since)) << ShellLogText();
  std::string text = PageTextWith(window, "Check & install");
  EXPECT_TRUE(Contains(text, "Check & install")) << text;
  EXPECT_FALSE(Contains(text, "Update failed")) << text;
  Xdotool({"key", "Escape"});
  std::this_thread::sleep_for(500ms);

  WalkTheViews(stub, window, Spots{152, 595, 180, 484, 80, 149, 310, 170, 300, 165}, "", true);
  const auto ran = stub.Ran();
  for (const char* line :
       {"share status --json", "ssh --json", "shell-proxy --json", "doctor --json", "autostart status --json"}) {
    EXPECT_NE(std::find(ran.begin(), ran.end(), line), ran.end()) << line << " " << ::testing::PrintToString(ran);
  }
  Stop(run);
}

TEST_F(PageViews, TheViewsInSimplifiedChinese) {
  WritePreferences(R"({"language": "zh-CN", "effective_locale": "zh-CN"})");
  RefusingPorts refusing(4);
  StubbedProgram stub(Answers());
  DesktopRun run({}, {"ZANTHERA_DESKTOP_DEV_UPDATE_ENDPOINTS=" + refusing.Endpoints()}, stub.Program());
  ASSERT_TRUE(WaitShown("Zanthera", true)) << run.Stderr();
  ASSERT_TRUE(WaitLog("renderer_first_status_rendered", 30s)) << ShellLogText();
  const std::string window = Xdotool({"search", "--onlyvisible", "--name", "^Zanthera$"});
  ASSERT_FALSE(window.empty());
  WalkTheViews(stub, window, Spots{100, 595, 180, 483, 70, 149, 325, 154, 300, 165}, "-zh", false);
  Stop(run);
  WritePreferences("{}");
}

}  // namespace
}  // namespace zanthera::desktop
