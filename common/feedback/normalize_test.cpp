#include "common/feedback/normalize.h"

#include <string>

#include <gtest/gtest.h>

namespace zanthera::clientfeedback {
namespace {

constexpr char kUTF8[] = "feedback must be valid UTF-8 text";
constexpr char kLength[] = "feedback must be between 1 and 4096 bytes";
constexpr char kControl[] = "feedback contains unsupported control characters";
constexpr char kCredential[] = "feedback appears to contain a credential or private key";

TEST(Normalize, Table) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;  // the text sent, or empty when `fail` is set
    const char* fail;
  };
  const std::string max(4096, 'a');
  const Case cases[] = {
      {"plain", "the menu froze", "the menu froze", nullptr},
      {"trimmed at both ends", " \t the menu froze\n\n", "the menu froze", nullptr},
      {"unicode blanks trimmed", "\xC2\xA0hi\xE3\x80\x80", "hi", nullptr},
      {"newlines and tabs inside pass", "step 1\n\tstep 2", "step 1\n\tstep 2", nullptr},
      {"exactly 4096 bytes after trimming", "  " + max + "\n", max, nullptr},
      {"4097 bytes", max + "b", "", kLength},
      {"empty", "", "", kLength},
      {"blanks alone", " \n\t ", "", kLength},
      {"invalid UTF-8", "caf\xE9", "", kUTF8},
      {"invalid UTF-8 is checked before the length", std::string(5000, 'a') + "\xFF", "", kUTF8},
      {"carriage return", "line one\r\nline two", "", kControl},
      {"NUL", std::string("a\0b", 3), "", kControl},
      {"escape", "red \x1b[31m text", "", kControl},
      {"DEL", "a\x7f", "", kControl},
      {"C1 control inside", "a\xC2\x85z", "", kControl},
      {"last C1 control", "a\xC2\x9Fz", "", kControl},
      {"first character after C1", "a\xC2\xA1z", "a\xC2\xA1z", nullptr},
      {"RSA key header", "here:\n-----BEGIN RSA PRIVATE KEY-----\nMIIE", "", kCredential},
      {"PKCS#8 key header", "-----BEGIN PRIVATE KEY-----", "", kCredential},
      {"lower-case key header", "-----begin openssh private key-----", "", kCredential},
      {"certificate header passes", "-----BEGIN CERTIFICATE-----", "-----BEGIN CERTIFICATE-----", nullptr},
      {"public key header passes", "-----BEGIN PUBLIC KEY-----", "-----BEGIN PUBLIC KEY-----", nullptr},
      {"bearer header", "curl -H 'Authorization: Bearer abc.def-123'", "", kCredential},
      {"bearer header without blanks", "AUTHORIZATION:bearer   t0k", "", kCredential},
      {"the word authorization passes", "authorization failed after login", "authorization failed after login",
       nullptr},
      {"bearer without a token passes", "Authorization: Bearer", "Authorization: Bearer", nullptr},
      {"JWT", "my token is eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n3I9P", "",
       kCredential},
      {"short dotted segments pass", "eyJabc.defghijk.lmnopqrs", "eyJabc.defghijk.lmnopqrs", nullptr},
      {"JWT inside a word passes", "xeyJhbGciOiJIUzI1.eyJzdWIiOiIx.dozjgNryP4J3",
       "xeyJhbGciOiJIUzI1.eyJzdWIiOiIx.dozjgNryP4J3", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Normalize(c.in);
    if (c.fail) {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().Message(), c.fail);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace zanthera::clientfeedback
