#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "foundations/securefile/securefile.h"
#include "testing/gtest_main/skip.h"

// Root writing into a directory that an ordinary user owns, where the user
// planted links to a root-owned decoy file.
namespace zanthera::securefile {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

std::string Slurp(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SecureFileAsRoot, PlantedLinksCannotRedirectRootWrites) {
  if (::geteuid() != 0) ZA_SKIP_MISSING() << "needs root";
  char tmpl[] = "/tmp/za-sfroot-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string base = tmpl;
  std::string decoy = base + "/root-decoy";
  std::ofstream(decoy) << "root only\n";
  ::chmod(decoy.c_str(), 0600);
  std::string state = base + "/state";
  fs::create_directory(state);
  ASSERT_EQ(::chown(state.c_str(), kNobody, kNobody), 0);
  ::chmod(state.c_str(), 0700);

  // What the user could plant: a symbolic link and a hard link to the decoy.
  fs::create_symlink(decoy, state + "/session.json");
  ASSERT_EQ(::link(decoy.c_str(), (state + "/wg.pid").c_str()), 0);

  EXPECT_FALSE(ReadFile(state + "/session.json").has_value());
  EXPECT_FALSE(WriteFile(state + "/session.json", "owned", 0600).has_value());
  EXPECT_FALSE(Truncate(state + "/session.json", 0).has_value());
  EXPECT_FALSE(WriteFile(state + "/wg.pid", "owned", 0600).has_value());
  EXPECT_FALSE(Truncate(state + "/wg.pid", 0).has_value());
  EXPECT_FALSE(Open(state + "/wg.pid", O_WRONLY | O_APPEND, 0).has_value());
  ASSERT_TRUE(AtomicWriteFile(state + "/session.json", "fresh", 0600).has_value());
  EXPECT_EQ(Slurp(decoy), "root only\n");
  EXPECT_FALSE(fs::is_symlink(state + "/session.json"));
  fs::remove_all(base);
}

}  // namespace
}  // namespace zanthera::securefile
