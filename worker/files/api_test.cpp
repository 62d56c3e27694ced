// The private file API as curl reaches it: curl ── unix socket ── socat ──
// EXEC ── workerfiles_stdio_serve HOME (ServeStdio on its standard streams),
// one serving process per connection, beside this test's own store on the
// same home.

#include "worker/files/api.h"

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/format.h"
#include "core/os_error.h"
#include "platform/sqlite/database.h"
#include "worker/files/store_test.h"

namespace zanthera::workerfiles {
namespace {

using namespace std::chrono_literals;
using wftest::RunProgram;

// Fixture for the tests that need a live server. SetUp starts socat on a socket in the test's
// scratch folder, Curl runs one exchange through it and splits curl's output into a Reply, and
// Post and Header build on that. Tests also reach the same home directly, through Write, VersionOf
// and store_, so they can prepare files or check results without going through the API.
class ApiTest : public wftest::StoreTest {
 public:
  void SetUp() override {
    StoreTest::SetUp();
    if (core::LookPath("socat").empty() || core::LookPath("curl").empty()) {
      ZA_SKIP_MISSING() << "needs socat and curl (scripts/bootstrap installs them)";
    }
    sock_ = dir_ / "api.sock";
    // With "fork", socat keeps listening after the first connection and hands each new one to a
    // child that runs the EXEC command. Separate Curl calls therefore reach separate serving
    // processes, and whatever must last from one call to the next, such as an upload's offset, has
    // to live in the home rather than in server memory.
    auto pid = core::SpawnProcess(core::SpawnSpec{
        .path = core::LookPath("socat"),
        .argv = {"socat", "UNIX-LISTEN:" + sock_ + ",fork",
                 std::string("EXEC:") + WORKERFILES_STDIO_SERVE + " " + home_},
    });
    ASSERT_TRUE(pid) << pid.error().Message();
    socat_ = *pid;
    // The spawn returns before socat has bound its socket, so a curl started at once could find
    // nothing to connect to. The wait polls for the socket file, 500 times 10 ms or about 5 s at
    // most, and the assertion after it turns a timeout into a clear failure.
    for (int i = 0; i < 500 && !wftest::Exists(sock_); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(wftest::Exists(sock_));
  }
  void TearDown() override {
    // The guard matters because socat_ is still -1 when SetUp stopped before the spawn: the
    // negated value would then address process 1, and waitpid would wait for any child. With a
    // real pid, the negative argument signals the whole process group, which can include forked
    // children, while waitpid reaps socat itself.
    if (socat_ > 0) {
      ::kill(-socat_, SIGTERM);
      ::waitpid(socat_, nullptr, 0);
    }
  }

  // A status of 0 means that no HTTP status could be read from curl's output.
  struct Reply {
    int status = 0;
    std::string head, body;
  };
  // curl's view of one exchange: `args` before the URL of `target`.
  Reply Curl(std::vector<std::string> args, const std::string& target) {
    // "-i" puts the response head in front of the body on standard output, which the parsing below
    // depends on. "-sS" hides the progress meter but keeps error messages, and "--max-time" stops
    // a hung server from blocking the test for more than 30 seconds.
    std::vector<std::string> argv = {"curl", "-sS", "-i", "--unix-socket", sock_, "--max-time", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The host name is not looked up, since curl connects to the Unix socket; it only completes
    // the URL and the Host header.
    argv.push_back("http://worker" + target);
    std::string out = RunProgram(argv);
    Reply r;
    // The last head (after any 100 Continue).
    size_t at = 0;
    // curl prints an interim "100 Continue" head before the final one when a larger body makes it
    // ask first. Each round takes the head up to the next blank line and everything behind it as
    // the body, and goes on only after a 100. Blank lines inside the final body are therefore left
    // alone. Output with no blank line at all leaves the Reply empty.
    for (;;) {
      size_t end = out.find("\r\n\r\n", at);
      if (end == std::string::npos) break;
      r.head = out.substr(at, end - at);
      r.body = out.substr(end + 4);
      at = end + 4;
      if (!r.head.starts_with("HTTP/1.1 100")) break;
    }
    // In "HTTP/1.1 206 Partial Content" the code is the three characters from index 9, giving 206.
    // The length check keeps substr from throwing on an empty or cut-off head.
    if (r.head.size() > 12) r.status = std::atoi(r.head.substr(9, 3).c_str());
    // Records a failure with curl's raw output but still returns, so the caller's own checks run
    // on the empty Reply.
    if (r.status == 0) ADD_FAILURE() << out;
    return r;
  }
  // curl sends the body byte for byte, unless it starts with "@", which would make curl read it
  // from a file of that name.
  Reply Post(const std::string& target, const std::string& body) {
    return Curl({"-X", "POST", "--data-binary", body, "-H", "Content-Type: application/json"}, target);
  }
  // The search runs on a lowercased copy, while the value is cut from the original at the same
  // offsets, so its case survives. The leading line break in the key ties the match to the start
  // of a header line. The last header has no line break after it, because Curl cut the head there;
  // e is then npos and substr simply runs to the end. A missing header and an empty one both give
  // "".
  std::string Header(const Reply& r, const std::string& name) {
    const std::string lower = core::ToLowerASCII(r.head);
    const std::string key = core::ToLowerASCII("\r\n" + name + ": ");
    size_t p = lower.find(key);
    if (p == std::string::npos) return {};
    size_t e = r.head.find("\r\n", p + key.size());
    return r.head.substr(p + key.size(), e - p - key.size());
  }
  // The temporary stream closes at the end of the statement, so the data is in the file before the
  // next request. An existing file is overwritten.
  void Write(const std::string& rel, const std::string& data) { std::ofstream(H(rel)) << data; }
  // Applies the same version function as the product code to a fresh stat, so the result is valid
  // only until the file is next changed.
  std::string VersionOf(const std::string& rel) {
    struct stat st {};
    ::stat(H(rel).c_str(), &st);
    return version(st);
  }

  std::string sock_;
  pid_t socat_ = -1;
};

TEST_F(ApiTest, DecodesOneStrictBody) {
  struct Case {
    std::string body;
    int status;
    std::string made;  // the folder that must exist afterwards
  } cases[] = {
      {R"({"path":"lower"})", 200, "lower"},
      {R"({"Path":"capital"})", 200, "capital"},
      {R"({"PATH":"first","path":"later"})", 200, "later"},  // the later member wins
      {R"({"Path":"x","Other":1})", 400, ""},
      {R"({"Path":"y"}{"Path":"z"})", 400, ""},
      {R"({"Path":"y"} junk)", 400, ""},
      {"", 400, ""},
      {R"({"Path":7})", 400, ""},
      {R"(["Path"])", 400, ""},
      {"{\"Path\":\"spaced\"}\n \n", 200, "spaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Post("/v1/mkdir", c.body);
    EXPECT_EQ(r.status, c.status) << r.head << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      EXPECT_TRUE(wftest::Exists(H(c.made)));
    } else {
      EXPECT_EQ(r.body, "{\"error\":\"invalid file request\"}\n");
    }
  }
  // Member names match in any case, and of two spellings of one name only the last takes effect,
  // so "first" must not have been created on the way. Likewise a body refused for an unknown
  // member must leave no folder behind.
  EXPECT_FALSE(wftest::Exists(H("first")));
  EXPECT_FALSE(wftest::Exists(H("x")));

  // One byte over 64 KiB: refused, and the session ends with the reply.
  std::string big = R"({"Path":")" + std::string(65537 - 11, 'a') + R"("})";
  // The text around the letters, {"Path":" and "}, takes 9 + 2 = 11 bytes, so 65526 letters bring
  // the body to 65537, one more than 65536.
  ASSERT_EQ(big.size(), 65537u);
  std::ofstream(dir_ / "big.json") << big;
  Reply r = Curl({"-X", "POST", "--data-binary", "@" + (dir_ / "big.json")}, "/v1/mkdir");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"invalid file request\"}\n");
  EXPECT_EQ(Header(r, "Connection"), "close");
}

// Calls StatusOf directly, without a server. A wrapped NoRow must map like a bare one, so added
// context may not hide the cause, and an error of no known kind, such as the checksum one, falls
// back to 400.
TEST(ApiStatus, MapsFailuresInOrder) {
  struct Case {
    core::Err err;
    int status;
  } cases[] = {
      {core::ErrnoErr(EACCES, "open", "a"), 403},
      {core::ErrnoErr(EPERM, "open", "a"), 403},
      {core::ErrnoErr(ENOENT, "open", "a"), 404},
      {sqlite::NoRow(), 404},
      {core::Wrap(sqlite::NoRow(), "load upload"), 404},
      {FileChanged(), 409},
      {InvalidRequest(), 400},
      {core::Err("checksum mismatch"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.Message());
    EXPECT_EQ(StatusOf(c.err), c.status);
  }
}

TEST_F(ApiTest, ListsWithHiddenFilesOnlyForTrue) {
  Write(".secret", "s");
  Write("plain", "p");
  Write("odd\xff.txt", "x");  // not UTF-8: listed with a replacement character
  for (std::string q : {"", "?hidden=1", "?hidden=TRUE", "?hidden=true&path=."}) {
    SCOPED_TRACE(q);
    Reply r = Curl({}, "/v1/list" + q);
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("\"path\":\".\""), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("\"name\":\"plain\""), std::string::npos);
    EXPECT_NE(r.body.find("\"name\":\"odd\xef\xbf\xbd.txt\""), std::string::npos) << r.body;
    // Both sides are compared as booleans: the hidden file must show up exactly when the query
    // holds the literal "hidden=true". "1" and "TRUE" must behave as if the parameter were absent.
    EXPECT_EQ(r.body.find(".secret") != std::string::npos, q.find("hidden=true") != std::string::npos) << r.body;
  }
  ASSERT_EQ(::mkdir(H("empty").c_str(), 0755), 0);
  // An empty folder must give an empty array, not null or a missing member.
  EXPECT_EQ(Curl({}, "/v1/list?path=empty").body, "{\"path\":\"empty\",\"entries\":[]}\n");
  Reply missing = Curl({}, "/v1/list?path=nothing");
  EXPECT_EQ(missing.status, 404) << missing.body;
}

TEST_F(ApiTest, ReadsWithRangesAndConditions) {
  Write("f.txt", "0123456789abcdefghij");
  // Taken after the write, since the version comes from the file's stat. The requests built on q
  // name this version, and the ETag must be the same text in quotes.
  const std::string v = VersionOf("f.txt");
  const std::string q = "/v1/read?path=f.txt&version=" + v;

  Reply tail = Curl({"-r", "10-"}, q);
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, "abcdefghij");
  EXPECT_EQ(Header(tail, "Content-Range"), "bytes 10-19/20");
  EXPECT_EQ(Header(tail, "ETag"), "\"" + v + "\"");
  EXPECT_EQ(Header(tail, "Content-Type"), "text/plain; charset=utf-8");

  Reply same = Curl({"-H", "If-None-Match: \"" + v + "\""}, q);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");

  Reply none = Curl({"-r", "999999-"}, q);
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(Header(none, "Content-Range"), "bytes */20");

  // The range itself is valid here, so the 409 shows that a version mismatch wins over serving
  // part of a changed file.
  Reply stale = Curl({"-r", "10-"}, "/v1/read?path=f.txt&version=1-2");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, "{\"error\":\"file changed; refresh before retrying\"}\n");

  // Two ranges: one multipart body that python's email parser takes apart.
  std::string body_file = dir_ / "multi.body";
  // Bypasses Curl because the body has to go to a file while "-w" prints the status and content
  // type on standard output. Skipping the 4 characters of "206 " then leaves the type with its
  // boundary.
  std::string out = RunProgram({"curl", "-sS", "--unix-socket", sock_, "-r", "0-1,5-6", "-o", body_file, "-w",
                                "%{http_code} %{content_type}", "http://worker" + q});
  ASSERT_TRUE(out.starts_with("206 multipart/byteranges; boundary=")) << out;
  std::string ctype = out.substr(4);
  // The boundary is in the response header, not in the body, so the script puts a Content-Type
  // line in front of the raw bytes to make a complete message for the parser.
  std::string parts =
      RunProgram({"/usr/bin/python3", "-c",
                  "import email,sys\n"
                  "raw=open(sys.argv[2],'rb').read()\n"
                  "m=email.message_from_bytes(b'Content-Type: '+sys.argv[1].encode()+b'\\r\\n\\r\\n'+raw)\n"
                  "for p in m.get_payload():\n"
                  "  print(p['Content-Range'], p.get_payload())\n",
                  ctype, body_file});
  EXPECT_EQ(parts, "bytes 0-1/20 01\nbytes 5-6/20 56\n");
}

TEST_F(ApiTest, UploadsInPiecesAndRefusesBadOnes) {
  const std::string data = "hello, worker";
  Reply begun =
      Post("/v1/uploads", R"({"Path":"up.txt","Size":13,"Version":"","SHA256":")" + wftest::Sha256Hex(data) + R"("})");
  ASSERT_EQ(begun.status, 200) << begun.body;
  auto j = core::ParseJSON(begun.body);
  ASSERT_TRUE(j);
  const std::string id = (*j)["id"].get<std::string>();
  const std::string up = "/v1/uploads/" + id;

  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string body_has;
  } cases[] = {
      {"no offset",
       {"-X", "PATCH", "--data-binary", "hello"},
       400,
       "strconv.ParseInt: parsing \\\"\\\": invalid syntax"},
      {"bad offset", {"-X", "PATCH", "-H", "Upload-Offset: x1", "--data-binary", "hello"}, 400, "invalid syntax"},
      {"first piece", {"-X", "PATCH", "-H", "Upload-Offset: 0", "--data-binary", "hello"}, 200, "\"offset\":5"},
      {"stale offset", {"-X", "PATCH", "-H", "Upload-Offset: 0", "--data-binary", "hello"}, 409, "file changed"},
      {"rest", {"-X", "PATCH", "-H", "Upload-Offset: 5", "--data-binary", ", worker"}, 200, "\"offset\":13"},
  };
  // The order of the cases matters, as they all act on one upload. The two without a usable offset
  // must leave it at 0, or the first piece would not fit. That piece moves it to 5, so sending it
  // again at 0 conflicts, and the 8 bytes of ", worker" bring it to 13, the declared size.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Curl(c.args, up);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_NE(r.body.find(c.body_has), std::string::npos) << r.body;
  }
  // HEAD answers like GET, without the body.
  Reply head = Curl({"-I"}, up);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(Header(head, "Content-Type"), "application/json");
  // HEAD must announce the length that GET really sends; nothing changes the upload between the
  // two requests.
  EXPECT_EQ(Header(head, "Content-Length"), std::to_string(Curl({}, up).body.size()));

  Reply done = Post(up + "/commit", "");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("\"committed\":true"), std::string::npos);
  // Reads the file from the home itself, so the check does not depend on the API's own read path.
  std::ifstream in(H("up.txt"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);

  // A chunk one byte over 4 MiB.
  Reply big_up = Post("/v1/uploads",
                      R"({"Path":"big.bin","Size":5000000,"Version":"","SHA256":")" + std::string(64, 'a') + R"("})");
  ASSERT_EQ(big_up.status, 200) << big_up.body;
  std::string big_id = (*core::ParseJSON(big_up.body))["id"].get<std::string>();
  // 4 MiB is 4194304 bytes. The upload was declared as 5000000, so this chunk would still fit into
  // it and the refusal comes from the limit on a single chunk.
  std::ofstream(dir_ / "chunk") << std::string(4194305, 'b');
  Reply over =
      Curl({"-X", "PATCH", "-H", "Upload-Offset: 0", "--data-binary", "@" + (dir_ / "chunk")}, "/v1/uploads/" + big_id);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, "{\"error\":\"invalid file request\"}\n");

  // An id with no row is gone, not a bad request.
  const std::string unknown = "/v1/uploads/" + std::string(48, 'c');
  EXPECT_EQ(Curl({}, unknown).status, 404);
  EXPECT_EQ(Curl({"-X", "PATCH", "-H", "Upload-Offset: 0", "--data-binary", "x"}, unknown).status, 404);
  EXPECT_EQ(Post(unknown + "/commit", "").status, 404);
}

TEST_F(ApiTest, ListsAndCancelsUnfinishedUploads) {
  Reply empty = Curl({}, "/v1/uploads");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");
  const std::string sha(64, 'a');
  Reply a = Post("/v1/uploads", "{\"Path\":\"a.bin\",\"Size\":2147483648,\"SHA256\":\"" + sha + "\"}");
  ASSERT_EQ(a.status, 200) << a.body;
  Reply b = Post("/v1/uploads", "{\"Path\":\"b.bin\",\"Size\":2147483648,\"SHA256\":\"" + sha + "\"}");
  ASSERT_EQ(b.status, 200) << b.body;
  // Two uploads of 2 GiB each are already open, though no content has been sent for either. A
  // third is refused even at one byte, and the message must name the command that shows the
  // unfinished ones.
  Reply full = Post("/v1/uploads", "{\"Path\":\"c.bin\",\"Size\":1,\"SHA256\":\"" + sha + "\"}");
  EXPECT_EQ(full.status, 400);
  EXPECT_NE(full.body.find("zanthera files uploads"), std::string::npos) << full.body;

  Reply list = Curl({}, "/v1/uploads");
  ASSERT_EQ(list.status, 200);
  auto parsed = core::ParseJSON(list.body);
  ASSERT_TRUE(parsed && parsed->is_array()) << list.body;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[0]["path"], "a.bin");
  EXPECT_EQ((*parsed)[0]["size"], 2147483648);
  EXPECT_EQ((*parsed)[0]["offset"], 0);
  EXPECT_GT((*parsed)[0]["created"].get<int64_t>(), 0);
  // The first entry is a.bin, as checked above. Cancelling it must leave one upload in the list
  // and make room, so the request for c.bin that got 400 before now gets 200.
  const std::string id = (*parsed)[0]["id"];
  Reply cancel = Curl({"-X", "DELETE"}, "/v1/uploads/" + id);
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"ok\":true}\n");
  EXPECT_EQ(core::ParseJSON(Curl({}, "/v1/uploads").body)->size(), 1u);
  EXPECT_EQ(Post("/v1/uploads", "{\"Path\":\"c.bin\",\"Size\":1,\"SHA256\":\"" + sha + "\"}").status, 200);
}

TEST_F(ApiTest, SharesAndTheirLinks) {
  Write("doc.txt", "shared");
  Reply created = Post("/v1/shares", R"({"paths":["doc.txt"],"name":"Doc","days":7})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_NE(created.body.find("\"pin\":\""), std::string::npos);
  // The store has no hostname yet, so neither the new share nor the list may offer a link.
  EXPECT_EQ(created.body.find("\"url\""), std::string::npos);
  Reply list = Curl({}, "/v1/shares");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body.find("\"url\""), std::string::npos) << list.body;

  // Set through the test's own store while socat keeps running. The next request must already see
  // it, so the serving side has to take the hostname from the shared home.
  ASSERT_TRUE(store_->SetHostname("files-ann.example.test"));
  std::string id = (*core::ParseJSON(created.body))["share"]["id"].get<std::string>();
  list = Curl({}, "/v1/shares");
  EXPECT_NE(list.body.find("\"url\":\"https://files-ann.example.test/links/" + id + "\""), std::string::npos)
      << list.body;

  // For an id with no share the two calls differ: asking for a new PIN is 404, while revoking
  // succeeds, since the share is not there either way.
  const std::string unknown = "/v1/shares/" + std::string(48, 'd');
  EXPECT_EQ(Post(unknown + "/pin", "").status, 404);
  Reply revoked = Post(unknown + "/revoke", "");
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(revoked.body, "{\"ok\":true}\n");
  // A known path with the wrong method gets 405 and the list of methods it does accept, whereas an
  // unknown path gets 404 with a plain text body instead of a JSON error.
  Reply wrong = Curl({"-X", "PUT"}, "/v1/shares");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(Header(wrong, "Allow"), "GET, HEAD, POST");
  Reply nothing = Curl({}, "/v1/nothing");
  EXPECT_EQ(nothing.status, 404);
  EXPECT_EQ(nothing.body, "404 page not found\n");
}

}  // namespace
}  // namespace zanthera::workerfiles
