// What the windows and the tray decide without a display: placement, the
// sign-in window's addresses and size, the tray's states and requests.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "apps/desktop/main_window.h"
#include "apps/desktop/portal_window.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/tray.h"

namespace zanthera::desktop {
namespace {

TEST(ClampPosition, KeepsTheWindowInsideItsMonitor) {
  const PixelRect full_hd{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    ClampInput in;
    std::optional<PixelPoint> want;
  } cases[] = {
      {"bottom right",
       {1.0, PixelPoint{362, 620}, 362, 620, full_hd, full_hd, PixelPoint{1700, 900}},
       PixelPoint{1550, 452}},
      {"left of the screen",
       {1.0, PixelPoint{362, 620}, 362, 620, full_hd, full_hd, PixelPoint{-50, 10}},
       PixelPoint{8, 10}},
      {"inside", {1.0, PixelPoint{362, 620}, 362, 620, full_hd, full_hd, PixelPoint{100, 100}}, std::nullopt},
      // Scale 2: a 16-pixel margin, the size from the logical one.
      {"scale 2",
       {2.0, std::nullopt, 362, 620, PixelRect{0, 0, 3840, 2160}, std::nullopt, PixelPoint{3800, 2000}},
       PixelPoint{3840 - 724 - 16, 2160 - 1240 - 16}},
      {"larger than the monitor",
       {1.0, PixelPoint{362, 620}, 362, 620, PixelRect{0, 0, 300, 500}, std::nullopt, PixelPoint{50, 50}},
       PixelPoint{8, 8}},
      // Its monitor is gone: the primary one, at its own origin.
      {"vanished monitor",
       {1.0, PixelPoint{362, 620}, 362, 620, std::nullopt, PixelRect{1920, 0, 1280, 1024}, PixelPoint{3500, 200}},
       PixelPoint{1920 + 1280 - 362 - 8, 200}},
      {"no monitor at all",
       {1.0, PixelPoint{362, 620}, 362, 620, std::nullopt, std::nullopt, PixelPoint{9000, 9000}},
       std::nullopt},
      {"no position", {1.0, PixelPoint{362, 620}, 362, 620, full_hd, full_hd, std::nullopt}, std::nullopt},
      {"unreadable scale",
       {std::nullopt, std::nullopt, 362, 620, full_hd, full_hd, PixelPoint{1700, 900}},
       PixelPoint{1550, 452}},
  };
  for (const Case& c : cases) EXPECT_EQ(clamp_position(c.in), c.want) << c.name;
}

TEST(PortalAddress, Rules) {
  struct Case {
    const char* url;
    const char* outcome;  // "ok", "invalid" or "unsafe"
    const char* text;     // the normalised address when ok
    const char* host;
  } cases[] = {
      {"HTTP://Portal.Example/Login?a=B", "ok", "http://portal.example/Login?a=B", "portal.example"},
      {"https://10.0.0.1:8443/", "ok", "https://10.0.0.1:8443/", "10.0.0.1"},
      {" http://portal.test/\tpa\nth ", "ok", "http://portal.test/path", "portal.test"},
      {"http:\\\\portal.test\\login", "ok", "http://portal.test/login", "portal.test"},
      {"http://user@portal.test/", "unsafe", "", ""},
      {"http://:secret@portal.test/", "unsafe", "", ""},
      {"http://user:secret@portal.test/", "unsafe", "", ""},
      {"file:///etc/passwd", "unsafe", "", ""},
      {"data:text/html,<b>x</b>", "unsafe", "", ""},
      {"ftp://portal.test/", "unsafe", "", ""},
      {"http:///nohost", "invalid", "", ""},
      {"https:portal", "invalid", "", ""},
      {"not an address", "invalid", "", ""},
      {"", "invalid", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto parsed = parse_portal_address(c.url);
    if (std::string_view(c.outcome) == "invalid") {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().Message(), "the Wi-Fi sign-in address is invalid");
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(valid_portal_window_url(*parsed), std::string_view(c.outcome) == "ok");
    if (std::string_view(c.outcome) == "ok") {
      EXPECT_EQ(parsed->text, c.text);
      EXPECT_EQ(parsed->host, c.host);
    }
  }
  EXPECT_TRUE(valid_portal_window_navigation("about:blank"));
  EXPECT_FALSE(valid_portal_window_navigation("about:blank#x"));
  EXPECT_FALSE(valid_portal_window_navigation("file:///"));
  NATIVE_LOCALE = true;
  EXPECT_EQ(parse_portal_address("nope").error().Message(), "Wi-Fi 登录地址无效");
  EXPECT_EQ(portal_window_title("portal.test"), "登录 Wi-Fi — portal.test — Zanthera");
  NATIVE_LOCALE = false;
  EXPECT_EQ(portal_window_title(""), "Sign in to Wi-Fi — unknown — Zanthera");
}

TEST(PortalWindowSize, Examples) {
  struct Case {
    std::uint32_t w, h;
    double s;
    LogicalSize want;
  } cases[] = {
      {1920, 1080, 1, {1100, 800}},
      {1366, 768, 1, {1100, 645.12}},
      {800, 600, 1, {720, 552}},
      {2560, 1600, 2, {1075.2, 672}},
      {300, 400, 1, {360, 480}},
      {1920, 1080, 0, {1100, 800}},
      {1920, 1080, std::numeric_limits<double>::quiet_NaN(), {1100, 800}},
  };
  for (const Case& c : cases) {
    LogicalSize got = portal_window_size(c.w, c.h, c.s);
    EXPECT_NEAR(got.width, c.want.width, 1e-9) << c.w << "x" << c.h << "@" << c.s;
    EXPECT_NEAR(got.height, c.want.height, 1e-9) << c.w << "x" << c.h << "@" << c.s;
  }
}

TEST(TrayState, TextsAndPictures) {
  struct Case {
    const char* text;
    std::uint8_t state;
  } cases[] = {{"connected", 1},     {"connecting", 2}, {"recovering", 2}, {"captive", 3},   {"reconnecting", 4},
               {"disconnecting", 5}, {"Connected", 0},  {"", 0},           {"connected ", 0}};
  for (const Case& c : cases) EXPECT_EQ(tray_state_from_text(c.text), c.state) << c.text;
  EXPECT_EQ(tray_picture(0), TrayPicture::kGrey);
  EXPECT_EQ(tray_picture(9), TrayPicture::kGrey);
  for (TrayPicture p : {TrayPicture::kGrey, TrayPicture::kGreen, TrayPicture::kBlue, TrayPicture::kAmber})
    EXPECT_EQ(tray_picture_png(p).substr(1, 3), "PNG");
}

class ConnectRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/za-connect-req.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    const char* data = std::getenv("XDG_DATA_HOME");
    saved_ = data ? data : "";
    setenv("XDG_DATA_HOME", root_.c_str(), 1);
    detail::reset_shell_log_for_test();
    init_shell_log("0.2.193", "test");
  }
  void TearDown() override {
    detail::reset_shell_log_for_test();
    setenv("XDG_DATA_HOME", saved_.c_str(), 1);
    std::filesystem::remove_all(root_);
    PENDING_TRAY_CONNECT_AT = 0;
  }
  int Expired() {
    std::ifstream in(*shell_log_path());
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    int n = 0;
    for (auto at = text.find("connect_request_expired"); at != std::string::npos;
         at = text.find("connect_request_expired", at + 1))
      ++n;
    return n;
  }
  std::filesystem::path root_;
  std::string saved_;
};

TEST_F(ConnectRequest, ValidForNinetySeconds) {
  std::uint64_t now = 1'700'000'000;
  core::ScopedOverride clock(TrayRequestClock, [&] { return now; });
  struct Case {
    std::uint64_t stamp;
    bool taken;
    int expired;
  } cases[] = {{0, false, 0}, {now - 90, true, 0}, {now - 91, false, 1}, {now + 1, false, 2}, {now, true, 2}};
  for (const Case& c : cases) {
    PENDING_TRAY_CONNECT_AT = c.stamp;
    EXPECT_EQ(take_tray_connect_request(), c.taken) << c.stamp;
    EXPECT_EQ(PENDING_TRAY_CONNECT_AT.load(), 0u);
    EXPECT_EQ(Expired(), c.expired) << c.stamp;
  }
}

}  // namespace
}  // namespace zanthera::desktop
