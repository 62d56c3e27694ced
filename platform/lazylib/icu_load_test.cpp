// The loader against the installed ICU: the process maps it only at the
// first call, answers pass through (a name to ASCII, a failure and its
// name, the character classes), and a library that is missing or is not
// ICU is refused.

#include "platform/lazylib/icu_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

bool IcuMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("/libicuuc.so") != std::string::npos) return true;
  }
  return false;
}

// First in this file, so no earlier test of the process has loaded it.
TEST(IcuLoad, MapsIcuAtTheFirstCall) {
  if (IcuMapped()) ZA_SKIP_MACHINE() << "ICU was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (IcuMapped()) ::_exit(1);
    if (u_tolower('Q') != 'q') ::_exit(2);
    ::_exit(IcuMapped() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: wrong answer, 3: not mapped after it";
}

TEST(IcuLoad, RefusesWhatIsNotIcu) {
  EXPECT_EQ(ProbeIcu(IcuLibrary()), "");
  EXPECT_EQ(IcuLoadError(), "");
  const std::string missing = ProbeIcu("libzanthera-absent.so.0");
  EXPECT_NE(missing.find("libzanthera-absent.so.0"), std::string::npos) << missing;
  EXPECT_EQ(ProbeIcu("libz.so.1").rfind("libicuuc has no u_errorName", 0), 0u);
}

TEST(IcuLoad, ForwardsNamesAndCharacters) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  ASSERT_NE(idna, nullptr);
  const std::string name =
      "b\xC3\xBC"
      "cher.example";  // bücher.example
  char out[64] = {};
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t n =
      uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out, sizeof out, &info, &status);
  ASSERT_TRUE(U_SUCCESS(status)) << u_errorName(status);
  EXPECT_EQ(std::string(out, static_cast<size_t>(n)), "xn--bcher-kva.example");
  status = U_ZERO_ERROR;
  EXPECT_EQ(uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out, 4, &info, &status), n);
  EXPECT_EQ(status, U_BUFFER_OVERFLOW_ERROR);
  EXPECT_STREQ(u_errorName(status), "U_BUFFER_OVERFLOW_ERROR");
  uidna_close(idna);

  EXPECT_EQ(u_tolower(0x00C4), 0x00E4);  // Ä, beyond ASCII
  EXPECT_TRUE(u_isUWhiteSpace(0x3000));  // ideographic space
  EXPECT_FALSE(u_isUWhiteSpace('x'));
}

}  // namespace
}  // namespace zanthera::lazylib
