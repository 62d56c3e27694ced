#include "device/bundle/scrub.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zanthera::clientbundle {
namespace {

struct ScrubCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(Scrub, Vectors) {
  const std::string key43 = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=";
  const std::string run42 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOP";
  const std::string ticket = "v1.abcdefgh." + std::string(40, 'Z');
  const std::string unpadded43 = "Ab3dEfGh1jKlMn0pQrStUvWxYz0123456789abcdXYZ";
  const std::vector<ScrubCase> cases = {
      // Addresses.
      {"private, loopback and link-local stay", "peers 192.168.1.20 10.0.0.1 127.0.0.1 fe80::1 0.0.0.0",
       "peers 192.168.1.20 10.0.0.1 127.0.0.1 fe80::1 0.0.0.0"},
      {"public and shared-space IPv4 are masked", "exit 203.0.113.7 cgnat 100.64.3.4",
       "exit 203.0.**.7 cgnat 100.64.**.4"},
      {"bracketed IPv6 keeps its brackets", "dial [2001:db8::5]:443", "dial [2001:db8::**]:443"},
      {"IPv6 with a prefix length", "route 2001:db8::5/64 via fc00::1 and ::1",
       "route 2001:db8::**/64 via fc00::1 and ::1"},
      {"no valid quad stays", "version 999.1.2.3 and 203.0.113.07", "version 999.1.2.3 and 203.0.113.07"},
      {"times and MAC addresses stay", "at 07:11:15 from aa:bb:cc:dd:ee:ff", "at 07:11:15 from aa:bb:cc:dd:ee:ff"},
      // Credentials and tokens.
      {"base64 key of 43 characters and one '='", "key " + key43, "key yAnz…[redacted 44 chars]"},
      {"a run without '=' is not a base64 value", "id " + run42, "id " + run42},
      {"JSON password keeps key and separator", R"({"password": "hunter2", "user": "x"})",
       R"({"password": "[redacted]", "user": "x"})"},
      {"bare credential values become quoted", "token=abc123 api-key: k9 Access_Token = t;x",
       R"(token="[redacted]" api-key: "[redacted]" Access_Token = "[redacted]";x)"},
      {"prefixed and environment key names are credential keys",
       "carrier_password=hunter2 wg_private_key=abc123 ZANTHERA_API_TOKEN=t0k client_secret=s3 tokens=4",
       R"(carrier_password="[redacted]" wg_private_key="[redacted]" ZANTHERA_API_TOKEN="[redacted]" )"
       R"(client_secret="[redacted]" tokens=4)"},
      {"unpadded base64 of forty and more mixed characters", "tok " + unpadded43 + " end",
       "tok Ab3d…[redacted 43 chars] end"},
      {"a hex digest stays", "sha256 " + std::string(64, 'a').replace(3, 4, "0912"),
       "sha256 " + std::string(64, 'a').replace(3, 4, "0912")},
      {"cookie headers lose their whole value", "Cookie: sid=abc; csrftoken=x1\nSet-Cookie: a=b; Path=/\nnext",
       "Cookie: \"[redacted]\"\nSet-Cookie: \"[redacted]\"\nnext"},
      {"short Basic authorization", "Authorization: Basic dXNlcjpwdw==\nProxy-Authorization: basic YTpi ok",
       "Authorization: Basic [redacted]\nProxy-Authorization: Basic [redacted] ok"},
      {"a proxy variable without a scheme", "HTTP_PROXY=user:pass@10.9.9.9:3128 all_proxy='u:p@[fc00::1]:1080'",
       "HTTP_PROXY=[redacted]@10.9.9.9:3128 all_proxy='[redacted]@[fc00::1]:1080'"},
      {"bearer tokens", "Authorization: bearer abcdefgh12345678", "Authorization: Bearer [redacted]"},
      {"JSON web tokens", "jwt eyJhbGciOi.eyJzdWIiOi.c2lnbmF0dXJl end", "jwt [redacted jwt] end"},
      {"route tickets keep their delimiters", "ticket=" + ticket + ";", "ticket=[redacted route ticket];"},
      {"private key blocks, shortest span",
       "a\n-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\nb\n"
       "-----BEGIN PRIVATE KEY-----\nBBBB\n-----END PRIVATE KEY-----\n",
       "a\n[redacted private key]\nb\n[redacted private key]\n"},
      {"e-mail addresses", "from Bob.Smith+x@Example.org.", "from [redacted email]."},
      // URLs: credentials first, then an http(s) URL as a whole.
      {"credentials in a non-http URL", "ftp://user:pw@10.0.0.5/x", "ftp://[redacted]@10.0.0.5/x"},
      {"an http URL with credentials", "get https://user:pa55@10.0.0.5:8443/x ok", "get [redacted URL] ok"},
      // The URL goes whole before the e-mail pass could take its middle
      // and leave the path and query behind a blank.
      {"an http URL with credentials and a domain host", "get https://alice:pw@files.example.com/cb?code=SECRET ok",
       "get [redacted URL] ok"},
      {"URLs end at quotes and blanks", R"(u="http://example.com/a?b=1" v)", R"(u="[redacted URL]" v)"},
      // Paths and names.
      {"home directories", "/home/alice/.zanthera/connect.log C:\\Users\\Bob\\AppData /Users/carol/x",
       "<user-home>/.zanthera/connect.log <user-home>\\AppData <user-home>/x"},
      {"schema ids and own log names stay", "zanthera.cli.device-status/v1 connect.log.old boot.log",
       "zanthera.cli.device-status/v1 connect.log.old boot.log"},
      {"file names standing alone are host names", "daemon-status.json wg.iface Example.COM",
       "[redacted hostname] [redacted hostname] [redacted hostname]"},
      {"names inside a path stay", "/var/lib/route-profile.json", "/var/lib/route-profile.json"},
      // Control characters and encoding.
      {"control characters go, tab and line feed stay",
       "a\r\nb\x1b[31mred\x1b[0m\tc\x7f\xc2\x85"
       "d",
       "a\nb[31mred[0m\tcd"},
      {"invalid UTF-8 becomes U+FFFD", "bad\xff\xfe byte", "bad\xEF\xBF\xBD\xEF\xBF\xBD byte"},
      {"printable UTF-8 stays", "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Scrub(c.in), c.want);
  }
}

// A cut through a private key leaves half a block, which Scrub, taking
// only whole blocks, would pass.
TEST(RedactCutPrivateKeys, HalfBlocksAtEitherEnd) {
  const std::string begin = "-----BEGIN RSA PRIVATE KEY-----\n", end = "-----END RSA PRIVATE KEY-----";
  const std::vector<ScrubCase> cases = {
      {"a window that starts inside a block", "MIIEow\nqXk=\n" + end + "\nlater line\n",
       "[redacted private key]\nlater line\n"},
      {"a window that ends inside a block", "line\n" + begin + "MIIEow\n", "line\n[redacted private key]\n"},
      {"both, with a whole block between", "tail\n" + end + "\nx\n" + begin + "A\n" + end + "\ny\n" + begin + "B\n",
       "[redacted private key]\nx\n" + begin + "A\n" + end + "\ny\n[redacted private key]\n"},
      {"whole blocks are left to Scrub", "a\n" + begin + "A\n" + end + "\nb\n", "a\n" + begin + "A\n" + end + "\nb\n"},
      {"no marker", "plain\n", "plain\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactCutPrivateKeys(c.in), c.want);
  }
}

TEST(MaskIP, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"203.0.113.7", "203.0.**.7"},
      {"2001:db8::5", "2001:db8::**"},
      {"no-address", "no-address"},
      {":5", ":5"},
      {"a.b.c", "a.b.c"},
      {"1.2.3.4.5", "1.2.3.4.5"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskIP(in), want);
  }
}

TEST(MaskAddr, Forms) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"10.1.2.3/8", "10.1.2.3/8"},           {"100.64.0.1/10", "100.64.0.1/10"},
      {"203.0.113.9", "203.0.**.9/32"},       {"203.0.113.9/24", "203.0.**.9/24"},
      {"2001:db8::5/64", "2001:db8::**/64"},  {"2001:db8::5", "2001:db8::**/128"},
      {"fe80::1/64", "fe80::1/64"},           {"not an address", "not an address"},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(MaskAddr(in), want);
  }
}

}  // namespace
}  // namespace zanthera::clientbundle
