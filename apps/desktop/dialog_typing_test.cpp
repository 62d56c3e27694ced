// Typing into the page's dialogs and forms, and how a Chinese label lays
// out, in a real webview on the test's own display:
//
//   xdotool ──XTEST keys──▶ X server ──▶ GTK ──▶ WebKit (the embedded page)
//                                                   │ run_cli
//                                                   ▼
//                                  bin/zanthera (a script: recorded answers,
//                                  every argument line kept)
//
// The keys are real key presses, not events made up by a script, so what the
// page keeps from a field (preventDefault) shows as a field that stays empty.
// The page is driven to each field by clicks made in the page; the field's
// value and its button's state are read back from the page.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "apps/desktop/assets.h"
#include "apps/desktop/bridge.h"
#include "apps/desktop/config.h"
#include "apps/desktop/ipc.h"
#include "apps/desktop/operations.h"
#include "apps/desktop/testing/desktop_program.h"
#include "apps/desktop/testing/sidecar_dir_test.h"
#include "apps/desktop/testing/webview_harness.h"
#include "apps/desktop/testing/x11_windows.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::desktop {
namespace {

using namespace std::chrono_literals;
namespace t = zanthera::desktop::testing;

// Focus looks the window up by this title and expects exactly one match, so no other window on the
// display may carry it.
constexpr const char* kWindowTitle = "za-dialog-typing";

// The page's own helpers for the steps below: find a control by its text,
// click it, and read a field and its button.
constexpr const char* kHelpers = R"(
  const byText = (sel, text) => [...document.querySelectorAll(sel)].find((el) => el.textContent.trim() === text) || null;
  const dialog = () => document.querySelector(".dialog");
)";

// Reads a recorded answer from the directory that the build passes in as ZA_PAGE_ENVELOPES.
std::string PageEnvelope(const std::string& name) {
  return t::ReadFileText(std::string(ZA_PAGE_ENVELOPES) + "/" + name);
}

// Puts the embedded page in a GTK window with a working bridge and a scripted command line behind
// it. SetUp writes the answer files and the script, fills the command table and then loads the
// page. Tests act through Click, Type and Keys, and observe through WaitJs, which reads the page,
// and WaitRan, which reads the script's log. Nearly everything is polled, because page, X server
// and script each run at their own pace.
class RealPage : public ::testing::Test {
 protected:
  // The page's language: the shell's answer to get_language_preference.
  virtual std::string Locale() const { return "en"; }
  void SetUp() override {
    if (!t::InitDisplay()) ZA_SKIP_MISSING() << "needs a display: run under apps/desktop/testing/desktop-session";
    auto cfg = LoadDesktopConfig();
    ASSERT_TRUE(cfg) << cfg.error().Message();
    config_ = *cfg;
    // The answers and the script are in place before the page loads, because the page may ask for
    // its status as soon as it starts.
    SignedIn(true);
    WriteSidecar();
    context_ = webkit_web_context_new();
    // Uses the policy from the embedded configuration, so the page is tested under the same
    // content security policy that the configuration sets.
    RegisterAssetScheme(context_, EmbeddedAssetSource(), config_.csp);
    // AddOperationCommands needs the bridge's pool, so the bridge is made before the table is
    // filled. Load comes last, when the commands are all there.
    bridge_ =
        std::make_unique<Bridge>(table_, config_.version, [](std::string_view, std::string_view, std::string_view) {});
    AddOperationCommands(table_, &bridge_->BlockingPool(), config_.version);
    table_.Add({"get_language_preference",
                CommandKind::kSync,
                {{"systemLocale", ArgType::kText}},
                [this](CommandCall&) -> CommandReply {
                  // Locale is virtual and is asked at call time, so a derived fixture changes the
                  // page's language by overriding it alone.
                  return Json{{"preference", Locale()}, {"effective_locale", Locale()}};
                }});
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kWindowTitle);
    gtk_window_set_default_size(GTK_WINDOW(window_), 362, 620);
    // Both properties can be set just at construction, hence g_object_new in place of a plain
    // constructor and setters.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                         bridge_->ContentManager(), nullptr));
    // Sends the page's console messages to the test's output, where a script error explains a step
    // that timed out.
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
    bridge_->Attach(view_);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    Load();
  }
  void TearDown() override {
    // This also runs when SetUp stopped early, for example without a display, so the pointers may
    // still be null.
    if (window_) gtk_widget_destroy(window_);
    // The predicate never holds, so the loop runs for the full 200 ms and handles events still
    // pending from the destroyed window before the bridge goes away.
    t::RunLoopUntil([] { return false; }, 200ms);
    bridge_.reset();
    if (context_) g_object_unref(context_);
  }

  // The status the sidecar answers: signed in (with devices and a Worker)
  // or signed out.
  void SignedIn(bool in) {
    std::string status = PageEnvelope("status.json");
    if (!in) {
      const std::string from = "\"logged_in\": true";
      // The match is exact, down to the space after the colon. If the recorded file no longer
      // holds this text, replace throws std::out_of_range and the test fails instead of running
      // signed in.
      status.replace(status.find(from), from.size(), "\"logged_in\": false");
    }
    // The script reads this file anew at each call, so a rewrite changes the next answer without
    // touching the script.
    std::ofstream(dir_ / "status.json") << status;
  }

  void WriteSidecar() {
    std::ofstream(dir_ / "share.json") << PageEnvelope("share-status.json");
    std::ofstream(dir_ / "devices.json")
        << R"({"schema":"zanthera.cli.devices/v1","data":{"devices":[)"
           R"({"id":"dev_01JBZ8Q6Y3W0ABCDEFGHJKMNPQ","name":"Study desktop","overlayIp":"100.96.0.2","lastSeenUnix":0},)"
           R"({"id":"dev_02","name":"Old laptop","overlayIp":"100.96.0.3","lastSeenUnix":0}]}})";
    // The script first appends its arguments, joined by spaces, as one line to "ran" and then
    // picks an answer by that same line. Commands without a case of their own, such as a rename or
    // a login, get an empty object. A page change that alters a command's arguments needs a
    // matching pattern here.
    dir_.Sidecar("printf '%s\\n' \"$*\" >> '" + (dir_ / "ran") +
                 "'\n"
                 "case \"$*\" in\n"
                 "  'status --local --json'|'status --json') cat '" +
                 (dir_ / "status.json") +
                 "';;\n"
                 "  'devices --json') cat '" +
                 (dir_ / "devices.json") +
                 "';;\n"
                 "  'share status --json') cat '" +
                 (dir_ / "share.json") +
                 "';;\n"
                 "  'routing --json') echo '{\"schema\":\"zanthera.cli.routing/v1\",\"data\":{\"rules\":[]}}';;\n"
                 "  *) echo '{}';;\n"
                 "esac");
  }

  // Tests call this again to start over from Home, for instance after SignedIn has changed the
  // status.
  void Load() {
    webkit_web_view_load_uri(view_, AppUri("index.html").c_str());
    ASSERT_TRUE(t::WaitForLoad(view_, 30s));
    // The page has started once Home shows its footer.
    ASSERT_TRUE(WaitJs("return document.querySelector('.home-footer') !== null;", "true", 30s));
  }

  // Runs `body` (with the helpers in scope) and answers its JSON.
  std::string Js(const std::string& body) {
    // The body is a function body, so it must use return to answer. A failure becomes text
    // beginning with "error: ", which equals none of the JSON the tests wait for, so WaitJs keeps
    // trying.
    auto r = t::RunJs(view_, std::string(kHelpers) + body, 10s);
    return r.ok ? r.json : "error: " + r.error;
  }
  // Waits until `body` answers `want`; the last answer otherwise.
  bool WaitJs(const std::string& body, const std::string& want, std::chrono::milliseconds limit = 15s) {
    std::string got;
    // The body runs again at each poll, so one that changes the page must answer the wanted value
    // as soon as it has done so. The comparison is on JSON text: a string needs its quotes, as in
    // "\"1\"" against "1" for a number.
    const bool ok = t::RunLoopUntil(
        [&] {
          got = Js(body);
          return got == want;
        },
        limit);
    // Repeats the comparison so that a timeout prints the last answer beside the wanted one.
    EXPECT_EQ(got, want) << body;
    return ok;
  }
  // Clicks the control of that selector and text, once it is there and
  // enabled.
  void Click(const std::string& selector, const std::string& text) {
    // Finding, checking and clicking happen in one script, so the page can't redraw in between.
    // Answering true right after the click ends the polling, which keeps it to one click.
    ASSERT_TRUE(WaitJs("const el = byText(" + Quote(selector) + ", " + Quote(text) +
                           "); if (!el || el.disabled) return false; el.click(); return true;",
                       "true"))
        << selector << " " << text;
  }
  // A dumped JSON string is also a valid JavaScript literal, so quotes inside a selector or label
  // are escaped.
  static std::string Quote(const std::string& s) { return Json(s).dump(); }

  // Real key presses into this window: text typed, or key names.
  void Type(const std::string& text) {
    Focus();
    t::Xdotool({"type", "--delay", "40", text});
  }
  void Keys(const std::vector<std::string>& keys) {
    // The keys in the list are pressed one after another; a chord is a single entry such as
    // "ctrl+a".
    Focus();
    std::vector<std::string> args = {"key", "--delay", "60"};
    args.insert(args.end(), keys.begin(), keys.end());
    t::Xdotool(args);
  }
  void Focus() {
    auto shown = t::ShownWindows(kWindowTitle);
    ASSERT_EQ(shown.size(), 1u);
    // The keys go to whichever window has the X focus, and within it GTK passes them to its
    // focused widget, so both are set. The short loop run lets GTK handle the focus change before
    // the first key arrives.
    t::Xdotool({"windowfocus", "--sync", std::to_string(shown[0])});
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    t::RunLoopUntil([] { return false; }, 100ms);
  }

  // The value of the field `field` and whether the button `button` is
  // disabled, as JSON: {"value":..,"disabled":..}.
  static std::string FieldState(const std::string& field, const std::string& button) {
    // Both arguments are JavaScript expressions, evaluated anew at each poll. While the field or
    // the button is missing the answer is null, so waiting for a State also waits for both to
    // appear.
    return "const f = " + field + "; const b = " + button +
           "; return f && b ? {value: f.value, disabled: b.disabled} : null;";
  }
  static std::string State(const std::string& value, bool disabled) {
    // Compared as text with the answer to FieldState, so the two must keep the same keys.
    return Json{{"value", value}, {"disabled", disabled}}.dump();
  }

  std::vector<std::string> Ran() const {
    std::vector<std::string> out;
    std::istringstream in(t::ReadFileText(dir_ / "ran"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  bool WaitRan(const std::string& line) {
    return t::RunLoopUntil(
        [&] {
          auto ran = Ran();
          return std::find(ran.begin(), ran.end(), line) != ran.end();
        },
        15s);
  }

  testsupport::SidecarDir dir_;
  DesktopConfig config_;
  CommandTable table_;
  WebKitWebContext* context_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

// Keeps the English locale, since its tests find controls by their English labels.
class DialogTyping : public RealPage {};

class PageLayout : public RealPage {
 protected:
  std::string Locale() const override { return "zh-CN"; }
};

// A label's lines: the distinct tops of its text's line boxes.
std::string LineCount(const std::string& element) {
  // The range covers the text, not the button's box, and yields rectangles for each line. Rounding
  // merges tops that differ by a fraction: 10.2 and 10.4 count as one line, 10 and 28 as two.
  return "const el = " + element +
         "; if (!el) return null; const r = document.createRange(); r.selectNodeContents(el);"
         " return new Set([...r.getClientRects()].map((b) => Math.round(b.top))).size;";
}

TEST_F(PageLayout, TheChineseTestButtonBesideItsFieldStaysOnOneLine) {
  Click(".home-footer button", "规则");
  ASSERT_TRUE(WaitJs("return document.querySelector('.rule-test .row button') !== null;", "true"));
  // Confirms the Chinese label first, so that the line count below is taken from that text.
  EXPECT_TRUE(WaitJs("return document.querySelector('.rule-test .row button').textContent;", "\"测试\""));
  EXPECT_TRUE(WaitJs(LineCount("document.querySelector('.rule-test .row button')"), "1"));
}

TEST_F(DialogTyping, RenameTakesTheNameAndEnterSavesIt) {
  Click(".home-footer button", "Devices");
  // Several devices may offer this button; Click takes the first in document order, and the dialog
  // is then expected to hold "Study desktop", the first device in the recorded list.
  Click(".device-actions button", "Rename");
  const std::string state =
      FieldState("dialog() && dialog().querySelector('input')", "dialog() && byText('.dialog button', 'Save name')");
  ASSERT_TRUE(WaitJs(state, State("Study desktop", false)));
  // Clears the field by key presses, as a user would; an empty name must disable the save button.
  Keys({"ctrl+a", "BackSpace"});
  EXPECT_TRUE(WaitJs(state, State("", true)));
  Type("Lab box 7");
  EXPECT_TRUE(WaitJs(state, State("Lab box 7", false)));
  Keys({"Return"});
  EXPECT_TRUE(WaitJs("return dialog() === null;", "true"));
  // The log joins arguments with spaces, so the name shows up without quotes.
  EXPECT_TRUE(WaitRan("devices rename dev_01JBZ8Q6Y3W0ABCDEFGHJKMNPQ Lab box 7")) << ::testing::PrintToString(Ran());
}

TEST_F(DialogTyping, TheDeleteAccountCodeEnablesItsButtonAndEscapeCancels) {
  Click("header button", "⚙");
  Click("button.link.danger", "Delete account");
  Click(".dialog button", "Send verification code");
  ASSERT_TRUE(WaitRan("delete-account --send-code")) << ::testing::PrintToString(Ran());
  // The button is looked up inside the dialog because the page behind it has a control with the
  // same text.
  const std::string state = FieldState("dialog() && dialog().querySelector('input')",
                                       "dialog() && byText('.dialog button', 'Delete account')");
  ASSERT_TRUE(WaitJs(state, State("", true)));
  Type("12345");
  // Five digits leave the button disabled and the sixth enables it.
  EXPECT_TRUE(WaitJs(state, State("12345", true)));
  Type("6");
  EXPECT_TRUE(WaitJs(state, State("123456", false)));
  // Tab goes round the dialog's own controls and never reaches the page.
  for (int i = 0; i < 4; ++i) {
    Keys({"Tab"});
    EXPECT_TRUE(WaitJs("return dialog() !== null && dialog().contains(document.activeElement);", "true"));
  }
  Keys({"Escape"});
  EXPECT_TRUE(WaitJs("return dialog() === null;", "true"));
  EXPECT_TRUE(WaitJs("return byText('button.link.danger', 'Delete account') !== null;", "true"));
  // Read after the dialog has closed: the log may hold the request for a code, but no line with
  // --confirm.
  const auto ran = Ran();
  EXPECT_TRUE(std::none_of(ran.begin(), ran.end(),
                           [](const std::string& l) { return l.find("--confirm") != std::string::npos; }));
}

TEST_F(DialogTyping, SignInTakesTheAddressAndTheCode) {
  SignedIn(false);
  // SetUp has already loaded the page as signed in, so it is loaded again to fetch the changed
  // status.
  Load();
  Click("header button", "⚙");
  Click(".btn.small.primary", "Sign in");
  const std::string address =
      FieldState("document.querySelector('input[type=email]')", "byText('button.btn.primary', 'Send code')");
  // Unlike in the other forms here, the button is enabled while the field is still empty.
  ASSERT_TRUE(WaitJs(address, State("", false)));
  Type("ada@example.com");
  EXPECT_TRUE(WaitJs(address, State("ada@example.com", false)));
  Keys({"Return"});
  ASSERT_TRUE(WaitRan("login --email ada@example.com --send-code --json")) << ::testing::PrintToString(Ran());
  const std::string code =
      FieldState("document.querySelector('input.code')", "byText('button.btn.primary', 'Sign in')");
  ASSERT_TRUE(WaitJs(code, State("", false)));
  // The letter is typed on purpose: the field must drop it and keep the six digits.
  Type("12x3456");
  EXPECT_TRUE(WaitJs(code, State("123456", false)));
}

TEST_F(DialogTyping, FormsTakeTypingWithEnterAsANewLineWhereTheyAreMultiLine) {
  // One row per form: the clicks that lead there, the expressions for its field and button, the
  // text to type, and the value and button state expected afterwards.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> path;  // clicks to the form
    std::string field, button;                              // page expressions
    std::string typed, value;
    bool disabled;
  };
  const std::vector<Case> cases = {
      {"rules add",
       {{".home-footer button", "Rules"}},
       "document.querySelector('.rule-add textarea')",
       "byText('.rule-add button', 'Add')",
       "example.org\n10.0.0.0/8",
       "example.org\n10.0.0.0/8",
       false},
      {"rules test",
       {{".home-footer button", "Rules"}},
       "document.querySelector('.rule-test input')",
       "byText('.rule-test button', 'Test')",
       "example.com",
       "example.com",
       false},
      {"port publishing editor",
       {{"header button", "⚙"}, {"button.link", "Manage…"}, {"button.btn.small.primary", "Publish port"}},
       "document.querySelector('input[aria-label=\"Port name\"]')",
       "byText('.share-editor button.btn.primary', 'Publish port')",
       "dev-web 2",
       "dev-web 2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh page, so its clicks begin at Home whatever the case before
    // left open.
    Load();
    for (const auto& [selector, text] : c.path) Click(selector, text);
    // Focus is given by script and confirmed in the same answer, so typing starts once the field
    // is the active element.
    ASSERT_TRUE(WaitJs(
        "const f = " + c.field + "; if (!f) return false; f.focus(); return document.activeElement === f;", "true"));
    std::string typed = c.typed;
    for (size_t at = 0; !typed.empty();) {
      at = typed.find('\n');
      Type(typed.substr(0, at));
      if (at == std::string::npos) break;
      Keys({"Return"});
      typed.erase(0, at + 1);
    }
    EXPECT_TRUE(WaitJs(FieldState(c.field, c.button), State(c.value, c.disabled)));
  }
}

TEST_F(DialogTyping, FeedbackCountsWhatIsTyped) {
  // The form is opened by an event from the shell's side, without a click; Load has already waited
  // for the page to start.
  bridge_->Emit("open-feedback", Json::object());
  const std::string state =
      FieldState("document.querySelector('textarea.feedback-text')", "byText('button.btn.primary', 'Send feedback')");
  ASSERT_TRUE(WaitJs(state, State("", true)));
  Type("Works well");
  EXPECT_TRUE(WaitJs(state, State("Works well", false)));
  // "Works well" is 10 ASCII characters and therefore 10 bytes.
  EXPECT_TRUE(WaitJs("return document.querySelector('.feedback-counter').textContent;", "\"10 of 4096 bytes\""));
}

}  // namespace
}  // namespace zanthera::desktop
