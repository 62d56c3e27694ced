#include "packages/clioutput/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "packages/core/os_error.h"

namespace zanthera::clioutput {
namespace {

TEST(FdWriter, WritesEverythingAndReportsAClosedPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // More than a pipe buffer would take in one write only matters with a
  // reader; a few kilobytes fit and show the bytes arrive whole.
  std::string data(3000, 'x');
  data += "end\n";
  ASSERT_TRUE(FdWriter(p[1])(data).has_value());
  std::string got(data.size(), '\0');
  size_t off = 0;
  while (off < got.size()) {
    ssize_t n = ::read(p[0], got.data() + off, got.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  EXPECT_EQ(got, data);

  ::close(p[0]);
  auto old = std::signal(SIGPIPE, SIG_IGN);
  auto r = FdWriter(p[1])("lost\n");
  std::signal(SIGPIPE, old);
  ::close(p[1]);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(core::IsErrno(r.error(), EPIPE));
  EXPECT_EQ(r.error().Message(), "write: broken pipe");
}

}  // namespace
}  // namespace zanthera::clioutput
