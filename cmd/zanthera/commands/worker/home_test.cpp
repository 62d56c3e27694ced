#include "cmd/zanthera/commands/worker/home.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "cmd/zanthera/commands/worker/home_cert_test.h"
#include "testing/gtest_main/skip.h"

namespace zanthera::cmd {
namespace {

TEST(HomeListen, Rules) {
  constexpr std::string_view kBind = "Home must bind a specific Worker overlay or loopback IP and nonzero port";
  constexpr std::string_view kPort = "origin port must match the private listener";
  constexpr std::string_view kIP = "origin IP must match the private listener";
  struct Case {
    std::string listen, origin;
    std::string_view want;  // "" for accepted
  } cases[] = {
      {"10.64.0.7:9916", "http://10.64.0.7:9916", ""},
      {"127.0.0.1:9916", "http://127.0.0.1:9916", ""},
      {"[::1]:9916", "http://[::1]:9916", ""},
      {"10.64.0.7:9916", "https://home.test:9916", ""},
      {"10.64.0.7:443", "https://home.test", ""},
      {"10.64.0.7:80", "http://10.64.0.7", ""},
      {"10.64.0.7:9916", "https://home.test", kPort},
      {"10.64.0.7:9917", "http://10.64.0.7:9916", kPort},
      {"10.64.0.8:9916", "http://10.64.0.7:9916", kIP},
      {"127.0.0.1:9916", "https://[::1]:9916", kIP},
      {"[::ffff:127.0.0.1]:9916", "http://127.0.0.1:9916", kIP},
      {"0.0.0.0:9916", "http://10.64.0.7:9916", kBind},
      {"192.168.1.2:9916", "https://home.test:9916", kBind},
      {"10.64.0.7:0", "http://10.64.0.7:0", kBind},
      {"home.test:9916", "https://home.test:9916", kBind},
      {":9916", "https://home.test:9916", kBind},
      {"10.64.0.7", "https://home.test:9916", kBind},
      {"10.64.0.7:9916", "http://10.64.0.7:9916/", "Worker Home requires an exact private origin without a path"},
      {"10.64.0.7:9916", "http://home.test:9916", "HTTP Home requires a literal Worker overlay or loopback IP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen + " " + c.origin);
    auto r = validateHomeListen(c.listen, c.origin);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

TEST(HomeCertificate, ValidForTheHostAndNow) {
  if (core::LookPath("openssl").empty()) ZA_SKIP_MISSING() << "needs openssl (scripts/bootstrap installs it)";
  testsupport::TempDir dir;
  constexpr std::string_view kRefused = "TLS certificate is expired or does not match the private origin";
  struct Case {
    std::string name, san, start, end, host;
    std::string_view want;
  } cases[] = {
      {"valid", "DNS:home.test", "20200101000000Z", "20991231000000Z", "home.test", ""},
      {"valid ip", "IP:10.64.1.2", "20200101000000Z", "20991231000000Z", "10.64.1.2", ""},
      {"other host", "DNS:other.test", "20200101000000Z", "20991231000000Z", "home.test", kRefused},
      {"other ip", "IP:10.64.1.3", "20200101000000Z", "20991231000000Z", "10.64.1.2", kRefused},
      {"expired", "DNS:home.test", "20200101000000Z", "20200102000000Z", "home.test", kRefused},
      {"not yet valid", "DNS:home.test", "20980101000000Z", "20991231000000Z", "home.test", kRefused},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = dir / std::to_string(i++);
    std::filesystem::create_directories(sub);
    auto made = testutil::MakeHomeCert(sub, c.san, c.start, c.end);
    auto r = loadHomeCertificate(made.cert, made.key, c.host);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_NE(r->ChainPEM.find("BEGIN CERTIFICATE"), std::string::npos);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  auto missing = loadHomeCertificate(dir / "none.pem", dir / "0/key.pem", "home.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "load Worker Home certificate: open " + (dir / "none.pem") + ": no such file or directory");
  testsupport::WriteAll(dir / "junk.pem", "not a certificate\n");
  auto junk = loadHomeCertificate(dir / "junk.pem", dir / "0/key.pem", "home.test");
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "load Worker Home certificate: no certificate in " + (dir / "junk.pem"));
  auto mismatch = loadHomeCertificate(dir / "0/cert.pem", dir / "1/key.pem", "home.test");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "load Worker Home certificate: private key does not match the certificate");
}

}  // namespace
}  // namespace zanthera::cmd
