#pragma once

// The Wi-Fi sign-in window ("wifi-sign-in"): a captive portal's own page in
// a webview of its own, with an ephemeral web context (nothing kept on
// disk), no command bridge, only plain web addresses, no new windows and no
// downloads. At most one exists; a second request reuses it.
//
//   auto opened = open_captive_portal_window("http://portal.example/login", true);   // any thread
//   close_captive_portal_window();
//
// Window work runs on the loop thread.

#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "core/err.h"

namespace zanthera::desktop {

struct PortalAddress {
  std::string text;  // the normalised address
  std::string scheme;
  std::string host;  // empty when there is none
  bool has_user = false;
  bool has_password = false;
};

// Normalises (C0 controls, tab and line feed dropped, backslashes as
// slashes, scheme and host in lower case) and parses an address; fails with
// "the Wi-Fi sign-in address is invalid" when it does not parse (an http(s)
// address without a host does not).
core::Result<PortalAddress> parse_portal_address(std::string_view text);
// http or https, a host, no user name, no password.
bool valid_portal_window_url(const PortalAddress& address);
// A valid portal address, or exactly "about:blank".
bool valid_portal_window_navigation(std::string_view uri);

struct LogicalSize {
  double width = 0;
  double height = 0;
  bool operator==(const LogicalSize&) const = default;
};
LogicalSize portal_window_size(std::uint32_t width, std::uint32_t height, double scale);

std::string portal_window_title(std::string_view host);

core::Result<void> open_captive_portal_window(std::string_view url, bool focus);
void close_captive_portal_window();

// The open window and its view, or null (loop thread; tests).
GtkWindow* captive_portal_window();
WebKitWebView* captive_portal_view();

}  // namespace zanthera::desktop
