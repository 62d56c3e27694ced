/*
 * Drives a session store against a fake control plane on a local HTTP server, with real files, the
 * real session lock and real HTTP calls. Most tests put a session on disk with a chosen time left
 * to run, script the reply to the refresh call, call the store, and then compare the returned
 * session, the file and the number of refresh requests. The time left picks the path: more than
 * 120 s is used as read, less is refreshed, and a negative value leaves no valid token to fall
 * back on. The last test starts this same binary twice as child processes to show that the lock
 * and the second read inside it work between processes.
 */
#include "device/session/session.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/coord/lock.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/http/curl_doer.h"
#include "protocol/zantherav1connect/account.connect.h"
#include "testing/fakecontrol/server.h"
#include "testing/support/scoped_env.h"
#include "testing/support/temp_dir.h"
#include "zanthera/v1/account.pb.h"

namespace zanthera::clientsession {
namespace {

using namespace std::chrono_literals;
using fakecontrol::Received;
using fakecontrol::Reply;
using testsupport::TempDir;

// One key for both sides of a test: scripted replies are registered under it and the requests
// received are counted under it.
const std::string kRefreshPath(zantherav1connect::kAccountServiceRefreshSessionProcedure);

// A successful refresh reply. It sets the two tokens and the expiry and nothing else, so an
// e-mail, account or control URL found in a session after a refresh must have been carried over
// from the stored one.
Reply Refreshed(std::string access, std::string refresh, int64_t expires) {
  v1::RefreshSessionResponse res;
  res.mutable_session()->set_access_token(std::move(access));
  res.mutable_session()->set_refresh_token(std::move(refresh));
  res.mutable_session()->set_access_expires_unix(expires);
  return Reply::Message(res);
}

class SessionTest : public ::testing::Test {
 protected:
  // The lambdas capture the fixture, so a copy of store_ still counts into writes_ and locks the
  // same directory. The locker uses dir_ and not store_.Dir, so a test that points Dir elsewhere
  // keeps its lock in the temporary directory.
  SessionTest() : cp_(fakecontrol::Server::StartHTTP()) {
    store_ = Store{
        .Dir = dir_.Path(),
        .AtomicWrite =
            [this](const std::string& p, std::string_view d, mode_t m) {
              ++writes_;
              return clientstatefile::AtomicWrite(p, d, m);
            },
        .WithLock =
            [this](const core::Context& ctx, const std::function<core::Result<void>()>& fn) {
              return clientcoord::WithSession(ctx, dir_.Path(), fn);
            },
        .Accounts =
            [](const std::string& base) {
              return std::make_shared<zantherav1connect::AccountServiceClient>(
                  zantherav1connect::NewAccountServiceClient(http::NewCurlDoer(), base));
            },
    };
  }

  // A session on disk whose access token has `left` to run.
  Session Put(std::chrono::seconds left, std::string refresh = "r1") {
    // The e-mail has capitals on purpose: the session must keep it as entered while the remembered
    // copy is lower-cased. Saving goes through SaveUnlocked, so each call also writes the
    // remembered account and overwrites whatever an earlier step left there.
    Session s{.ControlURL = cp_->BaseURL(),
              .Email = "Ada@Example.com",
              .AccountID = "acct_1",
              .AccessToken = "a1",
              .RefreshToken = std::move(refresh),
              .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + left.count()};
    EXPECT_TRUE(store_.SaveUnlocked(s));
    return s;
  }
  size_t Refreshes() const { return cp_->Requests(kRefreshPath).size(); }
  nlohmann::ordered_json FileJSON() const {
    return nlohmann::ordered_json::parse(testsupport::ReadAll(dir_ / kSessionFile));
  }

  TempDir dir_;
  std::unique_ptr<fakecontrol::Server> cp_;
  Store store_;
  // Counts calls to the store's writer. Tests that write files directly through clientstatefile or
  // WriteAll do not change it.
  std::atomic<int> writes_{0};
};

TEST(SessionRecord, StaleWindow) {
  core::WallTime now = core::FromUnixSeconds(1'700'000'000);
  // With now at 1,700,000,000 the window ends at 1,700,000,120. An expiry of ...121 is strictly
  // later and so fresh, while ...120 is equal and already stale. A zero expiry, as read from a
  // file without the key, is stale too.
  struct Case {
    int64_t expires;
    bool stale;
  } cases[] = {{1'700'000'121, false}, {1'700'000'120, true}, {1'699'999'000, true}, {0, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires);
    EXPECT_EQ(Session{.AccessExpiresUnix = c.expires}.Stale(now), c.stale);
  }
}

TEST(SessionRecord, FileFormat) {
  Session s{.ControlURL = "https://cp.test",
            .Email = "a<b>@x.test",
            .AccountID = "acct_1",
            .AccessToken = "at",
            .RefreshToken = "rt",
            .AccessExpiresUnix = 1700000000};
  EXPECT_EQ(EncodeSession(s),
            "{\n  \"control_url\": \"https://cp.test\",\n  \"email\": \"a\\u003cb\\u003e@x.test\",\n  \"account_id\": "
            "\"acct_1\",\n  \"access_token\": \"at\",\n  \"refresh_token\": \"rt\",\n  \"access_expires_unix\": "
            "1700000000\n}");
  s.RejectedUnix = 5;
  EXPECT_TRUE(EncodeSession(s).ends_with("\"rejected_unix\": 5\n}"));
  EXPECT_EQ(*DecodeSession(EncodeSession(s)), s);
  // An unknown key of any shape is skipped and a null number reads like a missing one, so the
  // result equals a session with just the e-mail set.
  auto partial = DecodeSession(R"({"email": "e", "future": [1], "rejected_unix": null})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(*partial, Session{.Email = "e"});
  // Four ways to fail: a top level that is not an object, cut-off text, and a wrong type in a
  // number field and in a string field.
  for (const char* bad : {"[]", "{", R"({"access_expires_unix": "soon"})", R"({"email": 3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeSession(bad));
  }
}

TEST_F(SessionTest, ReadFailures) {
  auto missing = store_.Read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(domain::CodeOf(missing.error()), 3);
  EXPECT_EQ(domain::Find(missing.error())->Msg, "this device is not logged in");
  EXPECT_EQ(domain::Find(missing.error())->Hint, "run `zanthera login` first");
  // A file that exists but does not parse must not look like a logged-out device: the code is 5
  // and not 3, and load passes the failure on without trying a refresh.
  testsupport::WriteAll(dir_ / kSessionFile, "{not json");
  auto corrupt = store_.load(core::Background(), false);
  ASSERT_FALSE(corrupt);
  EXPECT_EQ(domain::CodeOf(corrupt.error()), 5);
  EXPECT_TRUE(domain::Find(corrupt.error())->Msg.starts_with("session file is corrupt: invalid json: "));
  EXPECT_EQ(domain::Find(corrupt.error())->Hint, "run `zanthera login` again");
}

TEST_F(SessionTest, SaveWritesPrivateFilesAndRemembers) {
  // Neither directory level exists yet, so saving has to create both before it can write.
  store_.Dir = dir_ / "new/.zanthera";
  Put(1h);
  struct stat st {};
  ASSERT_EQ(::stat(store_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const char* f : {kSessionFile, kRememberedFile}) {
    ASSERT_EQ(::stat((store_.Dir + "/" + f).c_str(), &st), 0) << f;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  EXPECT_EQ(testsupport::ReadAll(store_.Dir + "/" + kRememberedFile), "{\n  \"email\": \"ada@example.com\"\n}");
  // A Store is a plain value, so clearing the writer of the copy leaves store_ usable. The missing
  // writer must come back as an error, since calling an empty std::function would throw.
  Store no_writer = store_;
  no_writer.AtomicWrite = nullptr;
  auto r = no_writer.SaveUnlocked(Session{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "session store has no atomic writer");
  EXPECT_EQ(domain::CodeOf(r.error()), 5);
}

TEST_F(SessionTest, RememberedEmail) {
  // Walks the order of sources: nothing stored gives an empty string, session.json alone serves as
  // the fallback, a remembered e-mail outranks it, and removing that one uncovers the session's
  // again.
  EXPECT_EQ(store_.RememberedEmail(), "");
  ASSERT_TRUE(store_.Remember("   "));
  EXPECT_FALSE(std::filesystem::exists(dir_ / kRememberedFile));
  testsupport::WriteAll(dir_ / kSessionFile, R"({"email": " Grace@Example.COM "})");
  EXPECT_EQ(store_.RememberedEmail(), "grace@example.com");
  ASSERT_TRUE(store_.Remember(" Ada@Example.com"));
  EXPECT_EQ(store_.RememberedEmail(), "ada@example.com");
  ASSERT_TRUE(store_.RemoveRemembered());
  ASSERT_TRUE(store_.RemoveRemembered());  // already gone
  EXPECT_EQ(store_.RememberedEmail(), "grace@example.com");
}

TEST_F(SessionTest, FreshSessionIsUsedWithoutNetworkOrLock) {
  core::FakeClock clock;
  // One second outside the 120 s window, the tightest margin that still counts as fresh. It holds
  // only while the time does not move between Put and load.
  Session s = Put(121s);
  // With the lock held elsewhere and a context that has already ended, only
  // a read that takes no lock can succeed.
  auto held = clientcoord::Acquire(core::Background(), dir_ / "session.lock", "session");
  ASSERT_TRUE(held);
  auto [ended, cancel] = core::WithCancel(core::Background());
  cancel();
  auto got = store_.load(ended, false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, s);
  EXPECT_EQ(cp_->RequestCount(), 0u);
}

TEST_F(SessionTest, StaleSessionIsRefreshedAndSaved) {
  core::FakeClock clock;
  // Exactly 120 s left is the first value that counts as stale, the counterpart of the 121 s used
  // for a fresh session.
  Put(120s);
  int64_t exp = core::UnixSeconds(core::WallNow()) + 3600;
  cp_->On(kRefreshPath, Refreshed("a2", "r2", exp));
  auto got = store_.load(core::Background(), false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->AccessToken, "a2");
  EXPECT_EQ(got->RefreshToken, "r2");
  EXPECT_EQ(got->AccessExpiresUnix, exp);
  // The reply carries no e-mail, so this shows that the refresh updates the stored session and
  // does not build a new one from the reply.
  EXPECT_EQ(got->Email, "Ada@Example.com");
  EXPECT_EQ(*store_.Read(), *got);
  auto sent = cp_->Requests(kRefreshPath);
  ASSERT_EQ(sent.size(), 1u);
  // The stored refresh token travels in the message body. The request has no metadata and no
  // Authorization header, so the old access token is not sent along.
  EXPECT_EQ(sent[0].Decode<v1::RefreshSessionRequest>().refresh_token(), "r1");
  EXPECT_FALSE(sent[0].Decode<v1::RefreshSessionRequest>().has_meta());
  EXPECT_FALSE(sent[0].headers.Has("Authorization"));
}

TEST_F(SessionTest, FailedRefresh) {
  struct Case {
    std::string name;
    // Both values lie inside the refresh window, so both cases call the control plane. With 60 s
    // left the old token still works and is returned despite the failure; at -1 s nothing usable
    // remains.
    std::chrono::seconds left;
    bool ok;
  } cases[] = {{"still valid", 60s, true}, {"expired", -1s, false}};
  cp_->On(kRefreshPath, Reply::Error(connect::Code::kUnavailable, "maintenance"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::FakeClock clock;
    Session s = Put(c.left);
    std::string before = testsupport::ReadAll(dir_ / kSessionFile);
    auto got = store_.load(core::Background(), false);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, s);
    } else {
      EXPECT_EQ(domain::CodeOf(got.error()), 3);
      EXPECT_EQ(domain::Find(got.error())->Msg, "session has expired");
      EXPECT_EQ(domain::Find(got.error())->Hint, "run `zanthera login` again");
    }
    // Byte-for-byte equality also shows that an ordinary failed load records no rejection time;
    // RenewAfterRejection does that.
    EXPECT_EQ(testsupport::ReadAll(dir_ / kSessionFile), before);
  }
  // An unreachable control plane reads the same.
  core::FakeClock clock;
  Session s = Put(-1s);
  // The client is built from the URL stored in the session, so changing it on disk is enough to
  // send the refresh to a port where no server is expected.
  s.ControlURL = "http://127.0.0.1:1";
  ASSERT_TRUE(store_.SaveUnlocked(s));
  EXPECT_EQ(domain::Find(store_.load(core::Background(), false).error())->Msg, "session has expired");
}

TEST_F(SessionTest, FailedRefreshAdoptsAnotherWritersSession) {
  core::FakeClock clock;
  Put(10s);
  Session theirs{.ControlURL = cp_->BaseURL(),
                 .Email = "ada@example.com",
                 .AccountID = "acct_1",
                 .AccessToken = "their-a",
                 .RefreshToken = "their-r",
                 .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 3600};
  // The other writer refreshes while our call is in flight, spending our token.
  cp_->On(kRefreshPath, [&](const Received&) {
    // Written straight to the file because load holds session.lock during this call: a locking
    // Save here would wait for a lock that is released only after the reply.
    EXPECT_TRUE(clientstatefile::AtomicWrite(dir_ / kSessionFile, EncodeSession(theirs), 0600));
    return Reply::Error(connect::Code::kUnauthenticated, "refresh token already used");
  });
  auto got = store_.load(core::Background(), false);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, theirs);
  // The adopted session has an hour left, so it is returned as it is and no second refresh is
  // sent.
  EXPECT_EQ(Refreshes(), 1u);
}

TEST_F(SessionTest, RepeatedForeignChangesGiveUp) {
  core::FakeClock clock;
  Put(10s);
  std::atomic<int> n{0};
  cp_->On(kRefreshPath, [&](const Received&) {
    // Each reply leaves a different refresh token with only 5 s to run. The file has changed, so
    // the failure is not final, but what it now holds is stale again and needs another attempt.
    Session stale{.ControlURL = cp_->BaseURL(),
                  .RefreshToken = "foreign-" + std::to_string(++n),
                  .AccessExpiresUnix = core::UnixSeconds(core::WallNow()) + 5};
    EXPECT_TRUE(clientstatefile::AtomicWrite(dir_ / kSessionFile, EncodeSession(stale), 0600));
    return Reply::Error(connect::Code::kUnauthenticated, "used");
  });
  auto got = store_.load(core::Background(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(domain::CodeOf(got.error()), 3);
  EXPECT_EQ(domain::Find(got.error())->Msg, "session changed repeatedly during refresh");
  EXPECT_EQ(domain::Find(got.error())->Hint, "retry the command");
  // Two attempts is the limit; without it, a writer that keeps changing the file could hold load
  // in the loop for ever.
  EXPECT_EQ(Refreshes(), 2u);
}

TEST_F(SessionTest, NoAccountClient) {
  core::FakeClock clock;
  Put(5s);
  // The access token still has 5 s left, yet the missing client is reported with code 5. A store
  // set up wrongly does not fall back to the old token as a failed refresh does.
  store_.Accounts = nullptr;
  auto got = store_.load(core::Background(), false);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "session store has no account client");
  EXPECT_EQ(domain::CodeOf(got.error()), 5);
}

TEST_F(SessionTest, RenewAfterRejection) {
  core::FakeClock clock;
  Put(1h);
  cp_->On(kRefreshPath, Reply::Error(connect::Code::kUnauthenticated, "revoked"));
  // A fresh session is refreshed all the same, and a failure never falls
  // back to the still-valid token.
  auto first = store_.RenewAfterRejection(core::Background());
  ASSERT_FALSE(first);
  EXPECT_EQ(domain::Find(first.error())->Msg, "session has expired");
  EXPECT_EQ(Refreshes(), 1u);
  int64_t rejected = core::UnixSeconds(core::WallNow());
  EXPECT_EQ(FileJSON()["rejected_unix"], rejected);
  clock.Advance(10s);
  ASSERT_FALSE(store_.RenewAfterRejection(core::Background()));
  // Ten seconds later the second failure leaves the stored time alone, so rejected_unix tells when
  // the trouble began and not when it was last seen.
  EXPECT_EQ(FileJSON()["rejected_unix"], rejected);
  // A later success clears the mark.
  cp_->On(kRefreshPath, Refreshed("a3", "r3", core::UnixSeconds(core::WallNow()) + 3600));
  auto ok = store_.RenewAfterRejection(core::Background());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->RejectedUnix, 0);
  // Zero is encoded by leaving the key out, so the file looks as if no rejection had happened.
  EXPECT_FALSE(FileJSON().contains("rejected_unix"));
}

TEST_F(SessionTest, UpdateControlURL) {
  Put(1h);
  // Put has already written through the counted writer, so the check compares against this value
  // and not against zero.
  int before = writes_;
  ASSERT_TRUE(store_.UpdateControlURL(core::Background(), cp_->BaseURL()));
  EXPECT_EQ(writes_, before);
  ASSERT_TRUE(store_.UpdateControlURL(core::Background(), "https://alt.test"));
  EXPECT_EQ(store_.Read()->ControlURL, "https://alt.test");
  ASSERT_TRUE(store_.Remove(core::Background()));
  // With the session gone there is nothing to hold the URL, so the call fails with code 3 and does
  // not create a session file.
  EXPECT_EQ(domain::CodeOf(store_.UpdateControlURL(core::Background(), "https://x.test").error()), 3);
  ASSERT_TRUE(store_.Remove(core::Background()));  // already gone
}

TEST_F(SessionTest, ForgetDeleted) {
  EXPECT_EQ(store_.ForgetDeleted(core::Background(), nullptr).error().Message(), "deleted session is required");
  // Each setup leaves the files as they stand when the account deletion returns and hands back the
  // session that was deleted. The two flags say which file must survive.
  struct Case {
    std::string name;
    std::function<Session()> setup;  // returns the deleted session
    bool session_kept;
    bool remembered_kept;
  } cases[] = {
      {"same session", [&] { return Put(1h); }, false, false},
      {"newer sign-in as someone else",
       [&] {
         Session deleted = Put(1h);
         Session other = deleted;
         other.AccountID = "acct_2";
         other.Email = "grace@example.com";
         other.AccessToken = "other";
         EXPECT_TRUE(store_.SaveUnlocked(other));
         return deleted;
       },
       true, true},
      {"same account signed in again",
       [&] {
         Session deleted = Put(1h);
         Session again = deleted;
         // The account and the e-mail are equal and only the access token differs, so comparing
         // account IDs alone would wrongly remove the newer sign-in.
         again.AccessToken = "a-new";
         EXPECT_TRUE(store_.SaveUnlocked(again));
         return deleted;
       },
       true, true},
      {"signed out, remembered",
       [&] {
         // No session is left to compare with, so the remembered e-mail is judged by itself: it
         // belongs to the deleted account and goes.
         Session deleted = Put(1h);
         EXPECT_TRUE(store_.RemoveUnlocked());
         return deleted;
       },
       false, false},
      {"signed out, someone else remembered",
       [&] {
         Session deleted = Put(1h);
         EXPECT_TRUE(store_.RemoveUnlocked());
         // Replaces the remembered e-mail that Put stored, so it no longer matches the deleted
         // account and stays.
         EXPECT_TRUE(store_.Remember("grace@example.com"));
         return deleted;
       },
       false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left; removing a file that is not there is no error.
    std::filesystem::remove(dir_ / kSessionFile);
    std::filesystem::remove(dir_ / kRememberedFile);
    Session deleted = c.setup();
    ASSERT_TRUE(store_.ForgetDeleted(core::Background(), &deleted));
    EXPECT_EQ(std::filesystem::exists(dir_ / kSessionFile), c.session_kept);
    EXPECT_EQ(std::filesystem::exists(dir_ / kRememberedFile), c.remembered_kept);
  }
  // An unreadable session cannot be matched with the deleted one, so the call reports code 5 and
  // does not treat the file as gone.
  testsupport::WriteAll(dir_ / kSessionFile, "[");
  Session any;
  EXPECT_EQ(domain::CodeOf(store_.ForgetDeleted(core::Background(), &any).error()), 5);
}

// The child half of TwoProcessesRefreshOnce: loads the stale session of
// ZA_SESSION_CHILD_DIR through the command line's own store and prints the
// access token it ends up with.
TEST(SessionChild, DISABLED_LoadAndPrint) {
  // The DISABLED_ prefix keeps this test out of ordinary runs; the parent enables it by flag and
  // passes the directory through the environment.
  const char* dir = ::getenv("ZA_SESSION_CHILD_DIR");
  ASSERT_NE(dir, nullptr) << "runs only as the child of TwoProcessesRefreshOnce";
  Store store = CommandLineStore(dir);
  // Bounds the wait for the lock and the refresh, so a stuck child ends with a failure and does
  // not hang the parent's read.
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 20s);
  auto s = store.load(ctx, false);
  cancel();
  ASSERT_TRUE(s) << s.error().Message();
  std::string line = "TOKEN=" + s->AccessToken + "\n";
  ASSERT_EQ(::write(1, line.data(), line.size()), static_cast<ssize_t>(line.size()));
}

TEST_F(SessionTest, TwoProcessesRefreshOnce) {
  // Runs on real time, because a fake clock in this process would not reach the children. With 30
  // s left the session is well inside the refresh window for both.
  Put(30s);
  // Slow enough that both processes find the session stale before either
  // has saved the refreshed one.
  cp_->On(kRefreshPath, Refreshed("a2", "r2", core::UnixSeconds(core::WallNow()) + 3600).After(500ms));
  // The path of the running test binary on Linux, so the children run the same build.
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  env.push_back("ZA_SESSION_CHILD_DIR=" + dir_.Path());
  std::vector<std::pair<pid_t, int>> children;
  for (int i = 0; i < 2; ++i) {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    auto pid = core::SpawnProcess(core::SpawnSpec{
        .path = self,
        .argv = {self, "--gtest_also_run_disabled_tests", "--gtest_filter=SessionChild.DISABLED_LoadAndPrint"},
        .env = env,
        .stdout_fd = p[1]});
    ::close(p[1]);
    ASSERT_TRUE(pid) << pid.error().Message();
    children.emplace_back(*pid, p[0]);
  }
  for (auto [pid, fd] : children) {
    std::string out;
    char buf[4096];
    // Reads to the end of the pipe before waiting for the child, as a child blocked on a full pipe
    // would never exit. The end arrives only when all write ends are closed, which is why the
    // parent closed its own after the spawn.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The test runner's own output shares the pipe, so the token line is searched for. Both
    // children must print a2, whichever of them did the refresh.
    EXPECT_NE(out.find("TOKEN=a2\n"), std::string::npos) << out;
  }
  // The child that gets the lock second reads the file again inside it, finds a2 fresh and sends
  // nothing.
  EXPECT_EQ(Refreshes(), 1u);
}

}  // namespace
}  // namespace zanthera::clientsession
