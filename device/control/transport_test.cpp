/*
 * Exercises the proxy choice, the recognition of the own engine's proxy and the plain-http rule of
 * the control-plane client. The choice tests call Proxy directly and so need no connection, while
 * the client tests send real requests to a fake server on loopback, which plays the proxy in one
 * test and the control plane in the other. The environment belongs to the whole process and is
 * read at each request, so a test that depends on it must first create the guard that clears the
 * proxy variables and only then set its own.
 */
#include "device/control/transport.h"

#include <gtest/gtest.h>

#include "foundations/domain/error.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/scoped_env.h"

namespace zanthera::clientcontrol {
namespace {

using testsupport::ScopedProcessEnv;

// Every proxy variable unset for one scope.
struct CleanProxyEnv : ScopedProcessEnv {
  // Both spellings of each variable are cleared, because Proxy looks at the upper-case name first
  // and then at the lower-case one. A value left in the shell that runs the tests would otherwise
  // change a row that expects a direct connection.
  CleanProxyEnv()
      : ScopedProcessEnv({{"HTTPS_PROXY", std::nullopt},
                          {"https_proxy", std::nullopt},
                          {"HTTP_PROXY", std::nullopt},
                          {"http_proxy", std::nullopt},
                          {"NO_PROXY", std::nullopt},
                          {"no_proxy", std::nullopt}}) {}
};

TEST(TransportProxy, ChoiceTable) {
  struct Case {
    std::string name;
    // A list, because some rows need two variables at once: both spellings of one name, or a proxy
    // together with an exclusion.
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    std::optional<std::string> want;  // nothing: direct
  } cases[] = {
      {"own engine port 9918", {{"HTTPS_PROXY", "http://127.0.0.1:9918"}}, "https://cp.example.com", std::nullopt},
      {"own alternate port on localhost",
       {{"HTTPS_PROXY", "http://localhost:7890"}},
       "https://cp.example.com",
       std::nullopt},
      {"localhost in capitals", {{"HTTPS_PROXY", "socks5://LOCALHOST:7890"}}, "https://cp.example.com", std::nullopt},
      {"other loopback address", {{"HTTPS_PROXY", "http://127.0.0.2:9918"}}, "https://cp.example.com", std::nullopt},
      {"IPv6 loopback own port", {{"HTTPS_PROXY", "http://[::1]:9918"}}, "https://cp.example.com", std::nullopt},
      {"IPv4-mapped loopback",
       {{"HTTPS_PROXY", "http://[::ffff:127.0.0.1]:7890"}},
       "https://cp.example.com",
       std::nullopt},
      {"without a scheme", {{"HTTPS_PROXY", "127.0.0.1:9918"}}, "https://cp.example.com", std::nullopt},
      {"another loopback port",
       {{"HTTPS_PROXY", "http://127.0.0.1:8080"}},
       "https://cp.example.com",
       "http://127.0.0.1:8080"},
      {"IPv6 loopback other port",
       {{"HTTPS_PROXY", "http://[::1]:9919"}},
       "https://cp.example.com",
       "http://[::1]:9919"},
      {"LAN host on the engine port",
       {{"HTTPS_PROXY", "http://proxy.lan:9918"}},
       "https://cp.example.com",
       "http://proxy.lan:9918"},
      {"loopback without a port", {{"HTTPS_PROXY", "http://127.0.0.1"}}, "https://cp.example.com", "http://127.0.0.1"},
      {"port with a leading zero",
       {{"HTTPS_PROXY", "http://127.0.0.1:09918"}},
       "https://cp.example.com",
       "http://127.0.0.1:09918"},
      {"lower-case variable",
       {{"https_proxy", "http://10.0.0.1:3128"}},
       "https://cp.example.com",
       "http://10.0.0.1:3128"},
      {"upper case wins",
       {{"HTTPS_PROXY", "http://10.0.0.1:1"}, {"https_proxy", "http://10.0.0.2:2"}},
       "https://cp.example.com",
       "http://10.0.0.1:1"},
      {"http variable is not for https",
       {{"HTTP_PROXY", "http://10.0.0.1:3128"}},
       "https://cp.example.com",
       std::nullopt},
      {"http variable for http",
       {{"HTTP_PROXY", "http://10.0.0.1:3128"}},
       "http://cp.example.com",
       "http://10.0.0.1:3128"},
      {"loopback destination", {{"HTTPS_PROXY", "http://10.0.0.1:3128"}}, "https://127.0.0.1:8443", std::nullopt},
      {"localhost destination", {{"HTTPS_PROXY", "http://10.0.0.1:3128"}}, "https://localhost:8443", std::nullopt},
      {"no-proxy domain and subdomain",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", "a.test,example.com"}},
       "https://cp.example.com",
       std::nullopt},
      {"no-proxy domain apex",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"no_proxy", "example.com"}},
       "https://example.com",
       std::nullopt},
      {"no-proxy leading dot spares the apex",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", ".example.com"}},
       "https://example.com",
       "http://10.0.0.1:3128"},
      {"no-proxy leading dot",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", ".example.com"}},
       "https://cp.example.com",
       std::nullopt},
      {"no-proxy star",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", " * "}},
       "https://cp.example.com",
       std::nullopt},
      {"no-proxy prefix",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", "192.168.0.0/16"}},
       "https://192.168.4.5",
       std::nullopt},
      {"no-proxy other port",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", "cp.example.com:8443"}},
       "https://cp.example.com",
       "http://10.0.0.1:3128"},
      {"no-proxy same port",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", "cp.example.com:8443"}},
       "https://cp.example.com:8443",
       std::nullopt},
      {"no-proxy other domain",
       {{"HTTPS_PROXY", "http://10.0.0.1:3128"}, {"NO_PROXY", "other.com,notexample.com"}},
       "https://cp.example.com",
       "http://10.0.0.1:3128"},
  };
  Transport t = CommandLineTransport();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row. With one guard around the loop, HTTPS_PROXY from an earlier row
    // would still be set in the row that sets only HTTP_PROXY and expects an https URL to go
    // direct.
    CleanProxyEnv clean;
    for (const auto& [k, v] : c.env) ::setenv(k.c_str(), v.c_str(), 1);
    auto got = t.Proxy(http::HttpRequest{.url = c.url + "/zanthera.v1.AccountService/RefreshSession"});
    // A failed result has no value to read below, so this ends the whole test; a wrong choice is
    // only recorded and the remaining rows still run.
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
}

// The first value is well formed but has a scheme that is not accepted for a proxy, the second
// lacks its closing bracket. Both must fail the request: going direct instead would silently pass
// by the proxy that the user asked for.
TEST(TransportProxy, UnparsableProxyFailsTheRequest) {
  Transport t = CommandLineTransport();
  for (const char* bad : {"ftp://10.0.0.1:21", "http://[::1"}) {
    SCOPED_TRACE(bad);
    CleanProxyEnv clean;
    ::setenv("HTTPS_PROXY", bad, 1);
    auto got = t.Proxy(http::HttpRequest{.url = "https://cp.example.com/x"});
    ASSERT_FALSE(got);
    // Only the start of the message is fixed here, so the detail after it may differ between the
    // two values.
    EXPECT_TRUE(got.error().Message().starts_with("invalid proxy address ")) << got.error().Message();
  }
}

TEST(TransportProxy, OwnEngineProxy) {
  Transport t = CommandLineTransport();
  EXPECT_EQ(t.OwnProxyPorts, (std::vector<uint16_t>{9918, 7890}));
  EXPECT_FALSE(t.IsOwnEngineProxy(std::nullopt));
  // Neither the scheme nor the user information counts. The colon inside user:pw must not be taken
  // for the one before the port.
  EXPECT_TRUE(t.IsOwnEngineProxy("socks5h://user:pw@127.0.0.1:9918"));
  // As text this begins just like the own proxy's address, but the port is 80 and the host is no
  // loopback address, so comparing prefixes would give the wrong answer.
  EXPECT_FALSE(t.IsOwnEngineProxy("http://127.0.0.1:9918.example.com:80"));
  // The port matches, but a name that merely begins with localhost is an ordinary remote host.
  EXPECT_FALSE(t.IsOwnEngineProxy("http://localhost.example.com:9918"));
  // A default Transport has an empty port list, so even the engine's usual address is not its own.
  EXPECT_FALSE(Transport{}.IsOwnEngineProxy("http://127.0.0.1:9918"));
}

// The client really goes through the proxy the environment names: the proxy
// (a fake on loopback) is asked to tunnel to the control plane's host.
TEST(TransportClient, UsesTheEnvironmentsProxy) {
  CleanProxyEnv clean;
  // The fake is itself a loopback proxy, so the test relies on its port being neither 9918 nor
  // 7890; at one of those the client would drop it and connect directly.
  auto proxy = fakecontrol::Server::StartHTTP();
  ::setenv("HTTPS_PROXY", proxy->BaseURL().c_str(), 1);
  auto client = CommandLineTransport().Client();
  auto r = client(core::Background(), http::HttpRequest{.method = "GET", .url = "https://cp.example.com/healthz"});
  EXPECT_FALSE(r);  // the fake refuses to tunnel
  auto seen = proxy->Requests();
  // One request exactly: the refused tunnel is not tried again. The check also guards the indexing
  // below.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "CONNECT");
  // The URL names no port, so the tunnel is asked for at 443, the default of https. The proxy is
  // given the host name, not a resolved address.
  EXPECT_EQ(seen[0].path, "cp.example.com:443");
}

// Tokens cross this client: plain http is for loopback only.
TEST(TransportClient, PlainHTTPOnlyToLoopback) {
  CleanProxyEnv clean;
  auto cp = fakecontrol::Server::StartHTTP();
  cp->On("/healthz", fakecontrol::Reply::Raw(200, "text/plain", "ok"));
  auto client = CommandLineTransport().Client();
  // The same server is reached under its own base URL and under the name localhost, since the rule
  // admits loopback both as an address and as a name.
  for (const std::string& base : {cp->BaseURL(), "http://localhost:" + std::to_string(cp->Port())}) {
    SCOPED_TRACE(base);
    auto ok = client(core::Background(), http::HttpRequest{.method = "GET", .url = base + "/healthz"});
    ASSERT_TRUE(ok) << ok.error().Message();
    EXPECT_EQ(ok->status, 200);
  }
  for (const char* url : {"http://cp.example.com/healthz", "http://10.0.0.1:8080/x", "ftp://cp.example.com/x"}) {
    SCOPED_TRACE(url);
    auto refused = client(core::Background(), http::HttpRequest{.method = "GET", .url = url});
    ASSERT_FALSE(refused);
    EXPECT_EQ(domain::CodeOf(refused.error()), 2);
    EXPECT_NE(refused.error().Message().find("in the clear"), std::string::npos) << refused.error().Message();
  }
  EXPECT_TRUE(CheckControlPlaneURL("https://cp.example.com"));
  // The brackets have to come off before ::1 can be recognised as a loopback address.
  EXPECT_TRUE(CheckControlPlaneURL("http://[::1]:8080"));
}

}  // namespace
}  // namespace zanthera::clientcontrol
