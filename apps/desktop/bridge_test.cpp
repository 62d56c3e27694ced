/*
 * Drives the bridge through real WebKit webviews, so a display is needed. SetUp serves a few pages
 * from memory, fills a command table and builds the bridge, then a window set whose hooks give the
 * content manager and Attach to "main" and leave "second" without either. The tests open a window,
 * run JavaScript in its page with Eval and compare the JSON that comes back. Two records show what
 * happened on the native side: runs_ counts runs of the commands that must not start after a
 * refusal, and log_ holds the bridge's log entries.
 */
#include "apps/desktop/bridge.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "apps/desktop/assets.h"
#include "apps/desktop/main_loop.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/testing/webview_harness.h"
#include "apps/desktop/tray_monitor.h"
#include "apps/desktop/windows.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

namespace t = zanthera::desktop::testing;

// Inline styles are allowed and inline scripts are not, which the inline script in index.html puts
// to the test.
constexpr const char* kTestCsp = "default-src 'self'; style-src 'self' 'unsafe-inline'";

// The csp in here is not the one served, as SetUp registers the scheme with kTestCsp. The version
// is the one the page must see in its API.
constexpr const char* kTestConfig = R"({
  "productName": "Test", "version": "9.9.9", "identifier": "com.zanthera.desktop.test",
  "security": {"csp": "unused"}, "frontend": "index.html",
  "windows": [
    {"label": "main", "title": "Main", "width": 300, "height": 300, "create": false, "visible": true},
    {"label": "second", "title": "Second", "width": 300, "height": 300, "create": false, "visible": true}
  ]})";

// Each kind of content leaves a trace: page.js sets a flag, t.css a background colour, and the
// inline script would set the title if it ran. std::less<> allows lookups by string_view without
// making a string.
const std::map<std::string, std::string, std::less<>> kPages = {
    {"index.html",
     "<!doctype html><html><head><script src=\"page.js\"></script><link rel=\"stylesheet\" href=\"t.css\">"
     "</head><body><p id=\"p\">page</p><script>document.title = 'inline-ran';</script></body></html>"},
    {"page.js", "window.pageScriptRan = true;"},
    {"t.css", "body { background-color: rgb(1, 2, 3); }"},
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!t::InitDisplay()) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    auto cfg = ParseDesktopConfig(kTestConfig);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    config_ = *cfg;
    // A context for each test, because the scheme is registered once per context.
    context_ = webkit_web_context_new();
    RegisterAssetScheme(
        context_,
        [](std::string_view name) -> std::optional<std::string> {
          auto it = kPages.find(name);
          if (it == kPages.end()) return std::nullopt;
          return it->second;
        },
        kTestCsp);
    AddCommands();
    // The bridge keeps a reference to table_ and does not copy it, so the table has to live as
    // long as the bridge.
    bridge_ = std::make_unique<Bridge>(table_, config_.version,
                                       [this](std::string_view level, std::string_view event, std::string_view) {
                                         // Stored as "level event", for example "warn
                                         // ipc.refused"; the message text is left out, so
                                         // rewording it does not break a test.
                                         log_.push_back(std::string(level) + " " + std::string(event));
                                       });
    WindowSet::Hooks hooks;
    hooks.content_manager = [this](const WindowConfig& w) -> WebKitUserContentManager* {
      // Without a content manager from the bridge, "second" has neither the injected script nor
      // the message handler.
      return w.label == "main" ? bridge_->ContentManager() : nullptr;
    };
    hooks.view_created = [this](const WindowConfig& w, WebKitWebView* view) {
      // The page's console on stdout: what a failing case shows in its log.
      WebKitSettings* settings = webkit_web_view_get_settings(view);
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
      // Scripts here run without a user's click; let window.open through as
      // a click would.
      webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
      // A hole in the navigation policy, for the test that needs one: runs
      // before the bridge's own handler and lets every navigation through.
      if (w.label == "main") g_signal_connect(view, "decide-policy", G_CALLBACK(&BridgeTest::LetAnythingIn), this);
      if (w.label == "main") bridge_->Attach(view);
    };
    hooks.start_uri = [](const WindowConfig&) { return AppUri("index.html"); };
    windows_ = std::make_unique<WindowSet>(config_, context_, std::move(hooks));
  }

  void AddCommands() {
    // Sends its arguments back unchanged, which makes it the probe for the JSON round trip.
    table_.Add({"echo", CommandKind::kSync, {}, [this](CommandCall& c) -> CommandReply {
                  ++runs_;
                  return c.Args();
                }});
    // Counts its runs, so a test can tell a call refused for its arguments from one that ran and
    // failed.
    table_.Add({"needs_text", CommandKind::kSync, {{"name", ArgType::kText}}, [this](CommandCall&) -> CommandReply {
                  ++runs_;
                  return Json();
                }});
    table_.Add({"fails", CommandKind::kSync, {}, [](CommandCall&) -> CommandReply {
                  return std::unexpected(std::string("it failed: no such file or directory"));
                }});
    table_.Add({"slow", CommandKind::kAsync, {}, [this](CommandCall&) -> CommandReply {
                  // Notes which thread it runs on, then sleeps 400 ms so that a command sent later
                  // can be answered first.
                  async_on_loop_ = OnMainLoop();
                  std::this_thread::sleep_for(std::chrono::milliseconds(400));
                  return Json("slow done");
                }});
    table_.Add(
        {"progress", CommandKind::kAsync, {{"onProgress", ArgType::kChannel}}, [](CommandCall& c) -> CommandReply {
           auto ch = c.ChannelArg("onProgress");
           // Sends all 50 messages without a pause, so the page sees them in the right order only
           // if delivery keeps it.
           for (int i = 0; i < 50; ++i) ch->Send(Json{{"n", i}});
           return Json();
         }});
  }

  static gboolean LetAnythingIn(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer self) {
    // FALSE passes the decision on to the bridge's handler, while TRUE below ends the signal
    // before that handler sees it.
    if (!static_cast<BridgeTest*>(self)->let_anything_in_ || type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
      return FALSE;
    webkit_policy_decision_use(decision);
    return TRUE;
  }

  // Returns null if the window cannot be made. A failed load is recorded as a test failure, but
  // the view is still returned.
  WebKitWebView* Open(std::string_view label) {
    GtkWindow* w = windows_->Ensure(label);
    if (!w) return nullptr;
    WebKitWebView* view = windows_->View(label);
    EXPECT_TRUE(t::WaitForLoad(view));
    return view;
  }

  // The body is run as a function body, so it needs its own return and may use await. After a
  // script error the test is marked failed and goes on with a null value.
  Json Eval(WebKitWebView* view, const std::string& body) {
    t::JsOutcome out = t::RunJs(view, body);
    EXPECT_TRUE(out.ok) << body << ": " << out.error;
    return out.ok ? Json::parse(out.json, nullptr, false) : Json();
  }

  // Members are destroyed in reverse order: windows_ goes before bridge_, and bridge_ before the
  // table_ it refers to.
  DesktopConfig config_;
  WebKitWebContext* context_ = nullptr;
  CommandTable table_;
  std::unique_ptr<Bridge> bridge_;
  std::unique_ptr<WindowSet> windows_;
  std::vector<std::string> log_;
  // Counts echo and needs_text; the other commands leave it alone.
  std::atomic<int> runs_{0};
  // Starts as true, so finding false proves that the slow command ran and wrote it. Atomic because
  // a worker does the writing.
  std::atomic<bool> async_on_loop_{true};
  // Turns off the navigation policy through LetAnythingIn while it is true.
  bool let_anything_in_ = false;
};

// The page's scripts, styles and inline code under the scheme's policy.
TEST_F(BridgeTest, PagesRunUnderTheContentSecurityPolicy) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  Json got = Eval(view,
                  "return {title: document.title, script: window.pageScriptRan === true,"
                  " bg: getComputedStyle(document.body).backgroundColor, version: window.__ZANTHERA__.version,"
                  " secure: window.isSecureContext};");
  EXPECT_EQ(got["title"], "");  // the inline script was refused
  EXPECT_EQ(got["script"], true);
  // The value comes from t.css, so the stylesheet was loaded over the scheme and allowed by
  // 'self'.
  EXPECT_EQ(got["bg"], "rgb(1, 2, 3)");
  EXPECT_EQ(got["version"], "9.9.9");
  // A custom scheme does not count as secure by itself; this holds because RegisterAssetScheme
  // marks it so.
  EXPECT_EQ(got["secure"], true);
}

TEST_F(BridgeTest, JsonRoundTrip) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  // 9007199254740991 is 2^53 - 1, the largest integer up to which JavaScript numbers are exact.
  // The text mixes quotes, markup characters and a non-ASCII letter, since the answer passes
  // through script source and JSON several times.
  Json sent = Json::parse(R"({"text":"héllo \"q\" <&>","n":42,"big":9007199254740991,"neg":-3,"f":1.5,
                             "list":["a",""],"nested":{"t":true,"f":false,"z":null}})");
  Json got = Eval(view, "return await window.__ZANTHERA__.invoke('echo', " + sent.dump() + ");");
  // Objects compare by their members, not the order they come back in.
  EXPECT_EQ(nlohmann::json(got), nlohmann::json(sent));
  // The promise rejects with the bare error text, so joining it to a string adds no "Error:" in
  // front.
  EXPECT_EQ(Eval(view, "return await window.__ZANTHERA__.invoke('fails', {}).catch(e => 'rejected: ' + e);"),
            "rejected: it failed: no such file or directory");
}

TEST_F(BridgeTest, UnknownNamesRejectAndRunNothing) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  // Names that differ from "echo" in case or by a trailing space must not match. The empty name
  // gives "command  not found", with two spaces.
  for (const char* name : {"nope", "Echo", "echo ", ""}) {
    SCOPED_TRACE(name);
    Json got = Eval(
        view, "return await window.__ZANTHERA__.invoke(" + Json(name).dump() + ", {}).then(() => 'resolved', e => e);");
    EXPECT_EQ(got, "command " + std::string(name) + " not found");
  }
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(BridgeTest, MissingOrWrongTypedArgumentsNameCommandAndKey) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"{}", "invalid args `name` for command `needs_text`: command needs_text missing required key name"},
      {"{name: 5}", "invalid args `name` for command `needs_text`: expected a string, got number"},
      {"{name: null}", "invalid args `name` for command `needs_text`: command needs_text missing required key name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Json got = Eval(view, std::string("return await window.__ZANTHERA__.invoke('needs_text', ") + c.args +
                              ").then(() => 'resolved', e => e);");
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(runs_.load(), 0);
  // The control: a valid call gets through and raises the count from 0 to 1. The command returns
  // an empty Json, which reaches the page as null.
  EXPECT_EQ(Eval(view, "return await window.__ZANTHERA__.invoke('needs_text', {name: 'x'});"), nullptr);
  EXPECT_EQ(runs_.load(), 1);
}

TEST_F(BridgeTest, AsyncCommandsAnswerOffTheLoopWhileItKeepsServing) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  // The slow call goes out first and is not awaited until the echo has been answered. If it held
  // up the loop, "slow done" would come first in the list.
  Json got = Eval(view,
                  "const order = [];"
                  "const slow = window.__ZANTHERA__.invoke('slow').then(v => order.push(v));"
                  "await window.__ZANTHERA__.invoke('echo', {x: 1}).then(() => order.push('fast'));"
                  "await slow; return order;");
  EXPECT_EQ(got, Json::parse(R"(["fast","slow done"])"));
  EXPECT_FALSE(async_on_loop_.load());
}

TEST_F(BridgeTest, EventsReachListenersUntilUnlisten) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  Json id =
      Eval(view, "window.got = []; return await window.__ZANTHERA__.listen('tick', e => window.got.push(e.payload));");
  ASSERT_TRUE(id.is_number());
  // A second listener on another event, used below as a sign that earlier events have been dealt
  // with.
  Eval(view, "window.__ZANTHERA__.listen('other', e => window.got.push('other')); return null;");
  bridge_->Emit("tick", Json{{"n", 1}});
  // Emitted from another thread, as the bridge allows. The join makes sure it is posted after the
  // first event, so the order 1, 2 is fixed.
  std::thread([this] { bridge_->Emit("tick", Json{{"n", 2}}); }).join();
  Json got;
  // Delivery is posted to the loop and evaluated in the page later, so the test polls the page's
  // list until both events are in.
  ASSERT_TRUE(t::RunLoopUntil([&] {
    got = Eval(view, "return window.got;");
    return got.size() == 2;
  }));
  EXPECT_EQ(got, Json::parse(R"([{"n":1},{"n":2}])"));
  Eval(view, "window.__ZANTHERA__.unlisten(" + id.dump() + "); return null;");
  bridge_->Emit("tick", Json{{"n", 3}});
  // Sent after the third tick. Once "other" has arrived, the tick had its turn before it, so its
  // absence from the list means that unlisten worked and not that the test looked too early.
  bridge_->Emit("other", nullptr);
  ASSERT_TRUE(t::RunLoopUntil([&] {
    got = Eval(view, "return window.got;");
    return got.size() == 3;
  }));
  EXPECT_EQ(got, Json::parse(R"([{"n":1},{"n":2},"other"])"));
}

TEST_F(BridgeTest, ChannelMessagesArriveInOrder) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  // The command's answer can reach the page before its last messages, so the script waits for the
  // rest, at most 200 rounds of 10 ms or about 2 seconds.
  Json got = Eval(view,
                  "const got = [];"
                  "const ch = new window.__ZANTHERA__.Channel(m => got.push(m.n));"
                  "await window.__ZANTHERA__.invoke('progress', {onProgress: ch});"
                  "for (let i = 0; i < 200 && got.length < 50; i++) await new Promise(r => setTimeout(r, 10));"
                  "return got;");
  Json want = Json::array();
  for (int i = 0; i < 50; ++i) want.push_back(i);
  EXPECT_EQ(got, want);
}

TEST_F(BridgeTest, OnlyTheMainWebviewCanInvoke) {
  WebKitWebView* second = Open("second");
  ASSERT_NE(second, nullptr);
  // Looks for the API object and for the raw WebKit handler behind it, because a page could post
  // to the handler without the API.
  Json got = Eval(second,
                  "const h = window.webkit && window.webkit.messageHandlers;"
                  "return {api: typeof window.__ZANTHERA__, port: typeof (h && h.zanthera)};");
  EXPECT_EQ(got["api"], "undefined");
  EXPECT_EQ(got["port"], "undefined");
  EXPECT_EQ(runs_.load(), 0);
}

TEST_F(BridgeTest, MainWebviewStaysOnTheAppScheme) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  // WebKit itself refuses top-level data: and file: navigations from a page;
  // the policy catches the rest.
  struct Case {
    const char* target;
    bool policy_refuses;
  } cases[] = {{"https://example.invalid/", true},
               {"zanthera://other/index.html", true},
               {"data:text/html,<p>elsewhere</p>", false},
               {"file:///etc/hostname", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Entries of the previous case would otherwise end the wait below at once.
    log_.clear();
    Eval(view, std::string("window.location.href = ") + Json(c.target).dump() + "; return null;");
    // For the targets that WebKit stops by itself this may run the full 2 seconds. The wait then
    // gives a wrong navigation time to show before the address is compared.
    bool logged = t::RunLoopUntil([&] { return !log_.empty(); }, std::chrono::seconds(2));
    EXPECT_EQ(webkit_web_view_get_uri(view), AppUri("index.html"));
    // The address alone could stay the same while the content changed, so the paragraph is read as
    // well.
    EXPECT_EQ(Eval(view, "return document.getElementById('p').textContent;"), "page");
    if (c.policy_refuses) {
      ASSERT_TRUE(logged);
      EXPECT_EQ(log_.back(), "warn ipc.navigation_refused");
    }
  }
}

// Should a page of elsewhere ever reach the main webview, its messages are
// refused: the policy is taken away here to put one there.
TEST_F(BridgeTest, MessagesFromAPageOutsideTheAppAreRefused) {
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  // Set after Open, so the app page has loaded under the normal policy before the hole is opened.
  let_anything_in_ = true;
  webkit_web_view_load_uri(view, "data:text/html,<p>elsewhere</p>");
  EXPECT_TRUE(t::WaitForLoad(view)) << webkit_web_view_get_uri(view) << " " << (log_.empty() ? "" : log_.back());
  // Makes sure the foreign page is really showing; otherwise the refusal below would prove
  // nothing.
  ASSERT_EQ(std::string(webkit_web_view_get_uri(view)).substr(0, 5), "data:");
  // The injected script runs in this page too, so invoke exists and the message reaches the
  // bridge. The refusal therefore comes from the address check in Handle.
  Json got = Eval(view, "return await window.__ZANTHERA__.invoke('echo', {}).then(() => 'resolved', e => e);");
  EXPECT_EQ(got, "ipc is not available to this page");
  EXPECT_EQ(runs_.load(), 0);
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back(), "warn ipc.refused");
}

TEST_F(BridgeTest, NewWindowsForHttpsGoToTheBrowserAndNothingElseOpens) {
  char dir_template[] = "/tmp/za-open.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string record = dir + "/opened";
  {
    std::ofstream script(dir + "/xdg-open");
    script << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << record << "\n";
  }
  chmod((dir + "/xdg-open").c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The directory goes first in PATH, where the bridge's spawn looks for xdg-open. It must be set
  // before the page opens a window.
  setenv("PATH", (dir + ":" + old_path).c_str(), 1);
  WebKitWebView* view = Open("main");
  ASSERT_NE(view, nullptr);
  // Two addresses that must be refused come before the one that must pass. Its scheme is in
  // capitals to show that case does not matter.
  Eval(view,
       "window.open('http://plain.invalid/'); window.open('data:text/html,x');"
       "window.open('HTTPS://secure.invalid/a?b=c'); return null;");
  std::string opened;
  // The opener is a separate process, so its file appears some time after the script has returned.
  t::RunLoopUntil([&] {
    std::ifstream in(record);
    std::stringstream ss;
    ss << in.rdbuf();
    opened = ss.str();
    return !opened.empty();
  });
  // The whole list is compared, so the order counts and any extra entry would fail.
  EXPECT_EQ(log_, (std::vector<std::string>{"warn ipc.new_window_refused", "warn ipc.new_window_refused",
                                            "info ipc.new_window_to_browser"}));
  // Give a wrong second opener the time to show up.
  t::RunLoopUntil([] { return false; }, std::chrono::milliseconds(300));
  std::ifstream in(record);
  std::stringstream ss;
  ss << in.rdbuf();
  // One line means one start of the opener, with the query kept. The scheme is in small letters
  // because WebKit normalises the address when parsing it.
  EXPECT_EQ(ss.str(), "https://secure.invalid/a?b=c\n");
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zanthera::desktop

namespace zanthera::desktop {
namespace {

TEST_F(BridgeTest, LosingTheTrayHostShowsTheMainWindowWithoutFocusOnce) {
  init_shell_log("9.9.9", "test");
  // The test reads the log file at the end, so it stops here if there is none.
  ASSERT_TRUE(shell_log_path());
  int shown = 0;
  // No window was opened by the test beforehand; the fallback has to leave "main" present and
  // visible by itself.
  tray_window_fallback(*windows_, [&] { ++shown; });
  GtkWindow* main = windows_->Find("main");
  ASSERT_NE(main, nullptr);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(main)));
  // With focus-on-map off, GTK asks the window manager not to give the window the focus when it
  // appears.
  EXPECT_FALSE(gtk_window_get_focus_on_map(main));
  EXPECT_EQ(shown, 1);
  // Already on screen: nothing more.
  tray_window_fallback(*windows_, [&] { ++shown; });
  EXPECT_EQ(shown, 1);
  std::ifstream in(*shell_log_path());
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();
  const std::string line =
      "\"event\":\"window_tray_fallback_shown\",\"message\":\"source=host_loss visible=true focused=false\"";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  // The first and the last match are at the same place, so the line was written once although the
  // fallback was called twice.
  EXPECT_EQ(text.find(line), text.rfind(line));
}

}  // namespace
}  // namespace zanthera::desktop
