/*
 * Checks that an Err keeps its causes, payloads and identity through wrapping, joining and moving,
 * and that the macros carry failures out of functions. Message texts are compared in full, so a
 * changed separator or wording shows up here. Half and Quarter are small Result functions that
 * drive ZA_ASSIGN_OR_RETURN for the macro test.
 */
#include "core/err.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "core/os_error.h"

namespace zanthera::core {
namespace {

struct CodePayload {
  int code;
};

TEST(Err, WrapKeepsTextAndCause) {
  Err base = ErrnoErr(ENOENT, "open", "/x/session.json");
  Err wrapped = Wrap(Wrap(base, "read session"), "load");
  EXPECT_EQ(wrapped.Message(), "load: read session: open /x/session.json: no such file or directory");
  EXPECT_TRUE(wrapped.Is(base));
  EXPECT_TRUE(IsErrno(wrapped, ENOENT));
  EXPECT_FALSE(IsErrno(wrapped, EACCES));
  ASSERT_NE(wrapped.Find<OSError>(), nullptr);
  EXPECT_EQ(wrapped.Find<OSError>()->path, "/x/session.json");
}

// The two local errors have equal text but separate nodes, so only the wrapped `closed` matches.
// The NetClosed() check passes only if both calls hand out the same chain.
TEST(Err, SentinelIsIdentityNotText) {
  static const Err closed("use of closed network connection");
  Err same_text("use of closed network connection");
  EXPECT_TRUE(Wrap(closed, "read").Is(closed));
  EXPECT_FALSE(Wrap(same_text, "read").Is(closed));
  EXPECT_TRUE(Wrap(NetClosed(), "read udp").Is(NetClosed()));
  EXPECT_EQ(NetClosed().Message(), "use of closed network connection");
}

TEST(Err, JoinReachesEveryCause) {
  Err a = Err::WithPayload("first", CodePayload{3});
  Err b = Err::WithPayload("second", CodePayload{4});
  Err joined = Join({Err("plain"), a, b});
  EXPECT_EQ(joined.Message(), "plain\nfirst\nsecond");
  ASSERT_NE(joined.Find<CodePayload>(), nullptr);
  EXPECT_EQ(joined.Find<CodePayload>()->code, 3);  // depth-first, in order
  // b is still found by identity, although a's earlier payload hides b's from Find.
  EXPECT_TRUE(joined.Is(b));
}

TEST(Err, JoinAlsoWording) {
  Err e = JoinAlso(Err("apply wireguard: boom"), "rollback", Err("restore routes: busy"));
  EXPECT_EQ(e.Message(), "apply wireguard: boom; rollback also failed: restore routes: busy");
}

TEST(Err, ErrnoTexts) {
  struct Case {
    int errnum;
    const char* text;
  } cases[] = {
      {ENOENT, "no such file or directory"},
      {ECONNREFUSED, "connection refused"},
      {EACCES, "permission denied"},
      {EEXIST, "file exists"},
      {ELOOP, "too many levels of symbolic links"},
      {12345, "errno 12345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ErrnoText(c.errnum), c.text);
  }
  EXPECT_EQ(ErrnoErr(ECONNREFUSED, "dial").Message(), "dial: connection refused");
}

Result<int> Half(int v) {
  if (v % 2) return Fail("odd");
  return v / 2;
}

// Each macro names its temporary after its source line, so two uses fit in one function but not on
// one line.
Result<int> Quarter(int v) {
  ZA_ASSIGN_OR_RETURN(int h, Half(v));
  ZA_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

// 8 halves to 4 and then to 2. 6 halves to 3, and the second step fails with "odd", which arrives
// without a prefix.
TEST(Err, Macros) {
  EXPECT_EQ(Quarter(8).value(), 2);
  ASSERT_FALSE(Quarter(6).has_value());
  EXPECT_EQ(Quarter(6).error().Message(), "odd");
}

// Moving an error leaves the source whole; the macros move errors out of
// results that callers may still read.
TEST(Err, MovedFromErrorStaysReadable) {
  Err source = Err::WithPayload("disk full", CodePayload{28});
  // Err declares copies and no moves, so this picks the copy constructor and both objects share
  // one node.
  Err moved(std::move(source));
  EXPECT_EQ(source.Message(), "disk full");  // NOLINT(bugprone-use-after-move)
  ASSERT_NE(source.Find<CodePayload>(), nullptr);
  EXPECT_TRUE(moved.Is(source));
  Err assigned("x");
  assigned = std::move(moved);
  EXPECT_EQ(moved.Message(), "disk full");  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.Causes().empty());

  auto forward = [](Result<int>& r) -> Result<void> {
    // The macro binds `r` by reference, so the error is taken from the caller's `failed` itself
    // and not from a copy.
    ZA_RETURN_IF_ERROR(r);
    return Ok();
  };
  Result<int> failed = Fail(Err::WithPayload("eio", CodePayload{5}));
  auto out = forward(failed);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().Message(), "eio");
  EXPECT_EQ(failed.error().Message(), "eio");
  ASSERT_NE(failed.error().Find<CodePayload>(), nullptr);
  EXPECT_EQ(failed.error().Find<CodePayload>()->code, 5);
}

}  // namespace
}  // namespace zanthera::core
