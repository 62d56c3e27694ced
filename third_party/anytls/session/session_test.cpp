#include "third_party/anytls/session/session.h"

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "core/os_error.h"
#include "platform/net/errors.h"
#include "platform/net/forwarding_stream.h"
#include "third_party/anytls/session/session_test_util.h"
#include "third_party/anytls/session/stream.h"
#include "third_party/anytls/util/string_map.h"

namespace zanthera::anytls::session {
namespace {

using namespace std::chrono_literals;
using namespace testutil;

std::shared_ptr<padding::Holder> DefaultHolder() {
  return std::make_shared<padding::Holder>(padding::NewPaddingFactory(padding::DefaultPaddingScheme));
}

const std::string kDefaultSettings =
    Frame(cmdSettings, 0,
          "padding-md5=" + std::string(padding::NewPaddingFactory(padding::DefaultPaddingScheme)->Md5) + "\nv=2");

asio::awaitable<std::string> ReadAll(std::shared_ptr<Stream> s, core::Err* end) {
  std::string got;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto r = co_await s->ReadSome(buf);
    if (!r) {
      *end = r.error();
      co_return got;
    }
    got += S(std::span(buf).first(*r));
  }
}

// What a server session's handler saw: each stream's data until it closed.
struct Seen {
  std::mutex mu;
  std::map<uint32_t, std::string> data;
  int opened = 0;
};

asio::awaitable<void> Collect(std::shared_ptr<Stream> s, std::shared_ptr<Seen> seen) {
  core::Err end("");
  auto read = ReadAll(s, &end);
  std::string got = co_await std::move(read);
  std::lock_guard lock(seen->mu);
  seen->data[s->id()] += got;
}

struct ServerFixture {
  net::Runtime rt{2};
  Pair pair = MakePair(rt);
  RawPeer peer{rt, std::move(pair.a)};
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();
  std::shared_ptr<Session> sess;
  std::future<void> done;

  explicit ServerFixture(std::shared_ptr<padding::Holder> holder = DefaultHolder()) {
    auto ex = rt.Executor();
    auto seen_ = seen;
    sess = Session::NewServerSession(
        std::move(pair.b),
        [seen_, ex](std::shared_ptr<Stream> s) {
          {
            std::lock_guard lock(seen_->mu);
            ++seen_->opened;
            seen_->data[s->id()];
          }
          asio::co_spawn(ex, Collect(s, seen_), asio::detached);
        },
        holder, {}, ex);
    done = asio::co_spawn(ex, sess->Run(), asio::use_future);
  }
  // The session's task ends before the runtime goes, so it never runs
  // against members already destroyed.
  ~ServerFixture() {
    (void)sess->Close();
    if (done.valid()) done.wait_for(std::chrono::seconds(5));
  }
};

TEST(SessionServer, FrameTable) {
  struct Case {
    const char* name;
    std::string send;
    std::map<uint32_t, std::string> want;  // data per opened stream
    int opened;
    bool alive;
    std::vector<uint8_t> replies;  // commands the server answers with, in order
  };
  const std::string settings = kDefaultSettings;
  const Case cases[] = {
      {"command 11 with a length carries no payload",
       settings + Header(11, 0, 5) + Frame(cmdOpen, 1) + Frame(cmdData, 1, "hi"),
       {{1, "hi"}},
       1,
       true,
       {cmdServerSettings}},
      {"data for an unknown stream is dropped",
       settings + Frame(cmdData, 9, "lost") + Frame(cmdOpen, 1) + Frame(cmdData, 1, "ok"),
       {{1, "ok"}},
       1,
       true,
       {cmdServerSettings}},
      {"a second open of an open stream is ignored",
       settings + Frame(cmdOpen, 1) + Frame(cmdData, 1, "a") + Frame(cmdOpen, 1) + Frame(cmdData, 1, "b"),
       {{1, "ab"}},
       1,
       true,
       {cmdServerSettings}},
      {"padding frames are read and dropped",
       settings + Frame(cmdPadding, 0, std::string(300, '\0')) + Frame(cmdOpen, 1) + Frame(cmdData, 1, "x"),
       {{1, "x"}},
       1,
       true,
       {cmdServerSettings}},
      {"an open before the settings gets an alert", Frame(cmdOpen, 1), {}, 0, false, {cmdAlert}},
      {"settings without a version get no server settings but allow opens",
       Frame(cmdSettings, 0, "padding-md5=" + padding::NewPaddingFactory(padding::DefaultPaddingScheme)->Md5) +
           Frame(cmdOpen, 1) + Frame(cmdData, 1, "v1"),
       {{1, "v1"}},
       1,
       true,
       {}},
      {"settings without a digest get the scheme first",
       Frame(cmdSettings, 0, "v=2") + Frame(cmdOpen, 3),
       {{3, ""}},
       1,
       true,
       {cmdUpdatePaddingScheme, cmdServerSettings}},
      {"a heartbeat is answered",
       settings + Frame(cmdHeartbeatRequest, 7),
       {},
       0,
       true,
       {cmdServerSettings, cmdHeartbeatResponse}},
      {"a truncated frame ends the session",
       settings + Frame(cmdOpen, 1) + Frame(cmdData, 1, "abc") + Header(cmdData, 1, 10) + "xyz",
       {{1, "abc"}},
       1,
       false,
       {cmdServerSettings}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerFixture f;
    ASSERT_TRUE(f.peer.Send(c.send));
    std::vector<uint8_t> replies;
    for (size_t i = 0; i < c.replies.size(); ++i) {
      auto fr = f.peer.Next();
      ASSERT_TRUE(fr);
      replies.push_back(fr->cmd);
      if (fr->cmd == cmdServerSettings) {
        EXPECT_EQ(fr->payload, "v=2");
      }
      if (fr->cmd == cmdAlert) {
        EXPECT_EQ(fr->payload, "client did not send its settings");
      }
      if (fr->cmd == cmdHeartbeatResponse) {
        EXPECT_EQ(fr->sid, 7u);
      }
      if (fr->cmd == cmdUpdatePaddingScheme) {
        EXPECT_EQ(fr->payload, padding::DefaultPaddingScheme);
      }
    }
    EXPECT_EQ(replies, c.replies);
    if (c.alive) {
      // A later heartbeat proves the loop still reads; then the peer leaves.
      ASSERT_TRUE(f.peer.Send(Frame(cmdHeartbeatRequest, 99)));
      auto fr = f.peer.Next();
      ASSERT_TRUE(fr);
      EXPECT_EQ(fr->cmd, cmdHeartbeatResponse);
      EXPECT_FALSE(f.sess->IsClosed());
      f.peer.Close();
    } else {
      if (c.want.empty())
        EXPECT_TRUE(f.peer.UntilClosed());
      else
        f.peer.Close();
    }
    ASSERT_EQ(f.done.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(f.sess->IsClosed());
    // Every stream is closed with the session, so each collector finishes.
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard lock(f.seen->mu);
        if (f.seen->data == c.want) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(f.seen->mu);
    EXPECT_EQ(f.seen->data, c.want);
    EXPECT_EQ(f.seen->opened, c.opened);
  }
}

TEST(SessionServer, OtherSchemeIsSentBeforeTheSettingsReply) {
  auto other = std::make_shared<padding::Holder>(padding::NewPaddingFactory("stop=3\n0=10-10\n1=50-60"));
  ServerFixture f(other);
  ASSERT_TRUE(f.peer.Send(kDefaultSettings));
  auto first = f.peer.Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->cmd, cmdUpdatePaddingScheme);
  EXPECT_EQ(first->payload, "stop=3\n0=10-10\n1=50-60");
  auto second = f.peer.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->cmd, cmdServerSettings);
}

struct ClientFixture {
  net::Runtime rt{2};
  Pair pair = MakePair(rt);
  RawPeer peer{rt, std::move(pair.b)};
  std::shared_ptr<padding::Holder> holder = DefaultHolder();
  std::mutex mu;
  std::vector<std::string> logs;
  std::shared_ptr<Session> sess;

  ClientFixture() {
    util::Logger log;
    auto add = [this](std::string level) {
      return [this, level](std::string_view line) {
        std::lock_guard lock(mu);
        logs.push_back(level + " " + std::string(line));
      };
    };
    log.Debug = add("debug");
    log.Warn = add("warn");
    log.Error = add("error");
    sess = Session::NewClientSession(std::move(pair.a), holder, log, rt.Executor());
    Await(rt, sess->Run());
  }
  ~ClientFixture() { (void)sess->Close(); }

  std::shared_ptr<Stream> Open() {
    auto s = Await(rt, sess->OpenStream());
    EXPECT_TRUE(s) << s.error().Message();
    return s ? *s : nullptr;
  }
  bool Write(const std::shared_ptr<Stream>& s, const std::string& data) {
    return Await(rt, WriteTask(s, data)).has_value();
  }
  static asio::awaitable<core::Result<void>> WriteTask(std::shared_ptr<Stream> s, std::string data) {
    co_return co_await s->Write(B(data));
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu);
    return logs;
  }
};

TEST(SessionClient, FirstWriteCarriesSettingsOpenAndData) {
  ClientFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.Write(s, "hello"));
  auto settings = f.peer.Next();
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->cmd, cmdSettings);
  auto m = util::StringMapFromBytes(settings->payload);
  EXPECT_EQ(m["v"], "2");
  EXPECT_EQ(m["padding-md5"], "75cff2ad89aadf5e257059ee571ebe11");
  EXPECT_EQ(m["client"], kClientName);
  auto open = f.peer.Next();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->cmd, cmdOpen);
  EXPECT_EQ(open->sid, 1u);
  auto data = f.peer.Next();
  ASSERT_TRUE(data);
  EXPECT_EQ(data->cmd, cmdData);
  EXPECT_EQ(data->payload, "hello");
}

TEST(SessionClient, LargeWritesSplitIntoFrames) {
  struct Case {
    size_t n;
    std::vector<size_t> frames;
  };
  const Case cases[] = {{65535, {65535}}, {65536, {65535, 1}}, {3 * 65535 + 2, {65535, 65535, 65535, 2}}};
  ClientFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.Write(s, "x"));
  ASSERT_EQ(f.peer.Next()->cmd, cmdSettings);
  ASSERT_EQ(f.peer.Next()->cmd, cmdOpen);
  ASSERT_EQ(f.peer.Next()->payload, "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    ASSERT_TRUE(f.Write(s, std::string(c.n, 'z')));
    std::vector<size_t> got;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      auto fr = f.peer.Next();
      ASSERT_TRUE(fr);
      EXPECT_EQ(fr->cmd, cmdData);
      got.push_back(fr->payload.size());
    }
    EXPECT_EQ(got, c.frames);
  }
}

TEST(SessionClient, PeerCloseDeliversDataThenClosedConnection) {
  ClientFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.Write(s, "hi"));
  ASSERT_TRUE(f.peer.Send(Frame(cmdData, 1, "abc") + Frame(cmdData, 1, std::string(10000, 'd')) + Frame(cmdClose, 1)));
  core::Err end("");
  std::string got = Await(f.rt, ReadAll(s, &end));
  EXPECT_EQ(got, "abc" + std::string(10000, 'd'));
  EXPECT_TRUE(end.Is(core::NetClosed())) << end.Message();
  EXPECT_EQ(end.Message(), "use of closed network connection");
  // The user's own close afterwards reports the dying error.
  auto again = s->CloseStream();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "use of closed network connection");
  EXPECT_FALSE(f.sess->IsClosed());
}

TEST(SessionClient, UserCloseSendsCloseAndFailsLaterUse) {
  ClientFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.Write(s, "hi"));
  ASSERT_TRUE(s->CloseStream());
  for (uint8_t want : {cmdSettings, cmdOpen, cmdData, cmdClose}) {
    auto fr = f.peer.Next();
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->cmd, want);
  }
  auto w = Await(f.rt, ClientFixture::WriteTask(s, "late"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "io: read/write on closed pipe");
  auto dl = s->SetReadDeadline(std::chrono::steady_clock::now());
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().Message(), "io: read/write on closed pipe");
}

TEST(SessionClient, ServerFrames) {
  ClientFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.Write(s, "hi"));
  // An empty alert changes nothing; the version keeps its low 8 bits.
  ASSERT_TRUE(f.peer.Send(Frame(cmdAlert, 0) + Frame(cmdServerSettings, 0, "v=258")));
  ASSERT_TRUE(f.peer.Send(Frame(cmdUpdatePaddingScheme, 0, "no stop here")));
  ASSERT_TRUE(f.peer.Send(Frame(cmdUpdatePaddingScheme, 0, "stop=2\n0=5-5")));
  ASSERT_TRUE(f.peer.Send(Frame(cmdHeartbeatRequest, 4)));
  std::optional<RawFrame> hb;
  for (int i = 0; i < 5 && !(hb && hb->cmd == cmdHeartbeatResponse); ++i) hb = f.peer.Next();
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->sid, 4u);
  EXPECT_EQ(f.sess->PeerVersion(), 2u);
  EXPECT_FALSE(f.sess->IsClosed());
  EXPECT_EQ(f.holder->Load()->RawScheme, "stop=2\n0=5-5");
  auto logs = f.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "warn [Update padding failed] " + padding::Md5Hex("no stop here") + "\n");
  EXPECT_EQ(logs[1], "debug [Update padding succeed] " + padding::Md5Hex("stop=2\n0=5-5") + "\n");

  ASSERT_TRUE(f.peer.Send(Frame(cmdAlert, 0, "go away")));
  EXPECT_TRUE(f.peer.UntilClosed());
  for (int i = 0; i < 200 && !f.sess->IsClosed(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(f.sess->IsClosed());
  logs = f.Logs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2], "error [Alert from server] go away");
  core::Err end("");
  Await(f.rt, ReadAll(s, &end));
  EXPECT_TRUE(end.Is(core::NetClosed()));
}

// The default scheme on the wire: a session's records 1 to 7 are cut or
// filled to its sizes (record 1 carries the settings and the open), and
// from record 8 on a write goes out as it is.
TEST(SessionClient, DefaultSchemePadsTheFirstRecords) {
  struct Case {
    uint64_t lo, hi;  // bytes of the record on the wire, its padding included
  };
  const Case records[] = {
      {100 - 7, 399},              // 1=100-400, less a fill too short for a frame header
      {400, 499},                  // 2=400-500,c,...: the data ran out at the check mark
      {8 + 7 + 500, 8 + 7 + 999},  // 3=9-9,500-1000: the data frame alone, then a padding frame
      {500, 999},                  // 4=500-1000
      {500, 999},                  // 5=500-1000
      {500, 999},                  // 6=500-1000
      {500, 999},                  // 7=500-1000
      {8, 8},                      // 8: no padding from stop=8 on
      {8, 8},                      // 9
  };
  ClientFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  // A record's padding frame follows its data frame, so it is read with the
  // next record's frames.
  std::vector<uint64_t> bytes(std::size(records) + 1, 0);
  for (size_t r = 1; r <= std::size(records); ++r) {
    ASSERT_TRUE(f.Write(s, "x"));
    for (;;) {
      auto fr = f.peer.Next(true);
      ASSERT_TRUE(fr) << r;
      bytes[fr->cmd == cmdPadding ? r - 1 : r] += kHeaderSize + fr->payload.size();
      if (fr->cmd == cmdData) break;
    }
  }
  for (size_t r = 1; r <= std::size(records); ++r) {
    SCOPED_TRACE(r);
    EXPECT_GE(bytes[r], records[r - 1].lo);
    EXPECT_LE(bytes[r], records[r - 1].hi);
  }
}

// A server that replaces the scheme mid-session, each scheme within the
// caps, still cannot make one session carry more padding than the cap.
TEST(SessionClient, PaddingOverASessionIsCapped) {
  // Seven records each asking for two full frames of padding, from `from`.
  auto scheme = [](uint32_t from) {
    std::string t = "stop=15";
    for (uint32_t n = from; n < from + 7; ++n) t += "\n" + std::to_string(n) + "=65535-65535,65535-65535";
    return t;
  };
  ASSERT_TRUE(padding::NewPaddingFactory(scheme(1)) && padding::NewPaddingFactory(scheme(8)));
  ClientFixture f;
  f.holder->Store(padding::NewPaddingFactory(scheme(1)));
  auto s = f.Open();
  ASSERT_TRUE(s);
  uint64_t padded = 0;
  // One write at a time, each seen whole by the peer, so each is a record.
  auto record = [&](int i) {
    if (!f.Write(s, "r" + std::to_string(i))) return false;
    for (int k = 0; k < 16; ++k) {
      auto fr = f.peer.Next(true);
      if (!fr) return false;
      if (fr->cmd == cmdPadding) padded += fr->payload.size();
      if (fr->cmd == cmdData) return true;
    }
    return false;
  };
  for (int i = 1; i <= 7; ++i) ASSERT_TRUE(record(i)) << i;
  EXPECT_GT(padded, 6u * 2 * 65000);  // the first scheme was followed (the 7th record's padding is still unread)
  ASSERT_TRUE(f.peer.Send(Frame(cmdUpdatePaddingScheme, 0, scheme(8))));
  for (int i = 0; i < 200 && f.holder->Load()->RawScheme != scheme(8); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(f.holder->Load()->RawScheme, scheme(8));
  for (int i = 8; i <= 14; ++i) ASSERT_TRUE(record(i)) << i;
  // A padded record's trailing padding may still be on its way.
  EXPECT_LE(padded, padding::kMaxSessionPaddingBytes);
}

TEST(SessionClient, OpenResultErrorClosesTheStream) {
  ClientFixture f;
  auto s = f.Open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(f.Write(s, "hi"));
  ASSERT_TRUE(f.peer.Send(Frame(cmdOpenResult, 1, "dial refused")));
  core::Err end("");
  Await(f.rt, ReadAll(s, &end));
  EXPECT_EQ(end.Message(), "remote: dial refused");
}

// The open watchdog runs on core's clock: only opens after the first, on a
// version-2 session, are watched, and any open result calls it off.
TEST(SessionClient, OpenWatchdogOnAnInjectedClock) {
  core::FakeClock clock;
  ClientFixture f;
  auto s1 = f.Open();
  ASSERT_TRUE(s1);
  ASSERT_TRUE(f.Write(s1, "hi"));
  ASSERT_TRUE(f.peer.Send(Frame(cmdServerSettings, 0, "v=2")));
  for (int i = 0; i < 200 && f.sess->PeerVersion() != 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.sess->PeerVersion(), 2u);
  clock.Advance(10s);  // nothing watches the first stream
  EXPECT_FALSE(f.sess->IsClosed());

  auto s2 = f.Open();
  ASSERT_TRUE(s2);
  auto s3 = f.Open();  // only this later open is watched now
  ASSERT_TRUE(s3);
  clock.Advance(2s);
  ASSERT_TRUE(f.peer.Send(Frame(cmdOpenResult, 3)));
  // The peer's answer must be read before the clock passes 3 s.
  for (int i = 0; i < 5; ++i) (void)f.peer.Next();  // settings/open/data/open/open
  std::this_thread::sleep_for(100ms);
  clock.Advance(5s);
  EXPECT_FALSE(f.sess->IsClosed());

  auto s4 = f.Open();
  ASSERT_TRUE(s4);
  clock.Advance(2999ms);
  EXPECT_FALSE(f.sess->IsClosed());
  clock.Advance(1ms);
  EXPECT_TRUE(f.sess->IsClosed());
  core::Err end("");
  Await(f.rt, ReadAll(s4, &end));
  EXPECT_EQ(end.Message(), "use of closed network connection");
}

// A data write stuck behind a peer that reads nothing ends at the stream's
// write deadline and takes the session with it.
// Small writes wait in the queue, large ones go out directly; either way the
// write that outlives its deadline fails.
TEST(SessionClient, StalledDataWriteTimesOutAndClosesTheSession) {
  for (size_t size : {size_t(1) << 20, size_t(1000)}) {
    SCOPED_TRACE(size);
    ClientFixture f;
    auto s = f.Open();
    ASSERT_TRUE(s);
    s->SetWriteTimeout(300ms);
    core::Result<void> w = core::Ok();
    const std::string chunk(size, 'q');
    for (size_t sent = 0; sent < (size_t(256) << 20) && w; sent += size)
      w = Await(f.rt, ClientFixture::WriteTask(s, chunk));
    ASSERT_FALSE(w) << "the peer's buffers never filled";
    EXPECT_TRUE(w.error().Is(net::Timeout())) << w.error().Message();
    // The session closes on its own strand after the write failed.
    for (int i = 0; i < 500 && !f.sess->IsClosed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(f.sess->IsClosed());
  }
}

// A connection whose writes wait at a gate while it is shut, counting them.
class GatedStream final : public net::ForwardingStream {
 public:
  GatedStream(std::unique_ptr<net::Stream> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), open_(std::make_shared<pipe::Wakeup>(ex)) {}
  net::Stream* Upstream() override { return inner_.get(); }
  net::Stream* KernelSocket() override { return nullptr; }  // writes must pass the gate
  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    ++writes_;
    while (shut_.load() && !closed_.load()) co_await open_->Wait();
    open_->Notify();
    co_return co_await inner_->Write(data);
  }
  void Close() override {
    closed_ = true;
    open_->Notify();
    inner_->Close();
  }

  void Shut() { shut_ = true; }
  void Open() {
    shut_ = false;
    open_->Notify();
  }
  int Writes() const { return writes_.load(); }
  bool Closed() const { return closed_.load(); }

 private:
  std::unique_ptr<net::Stream> inner_;
  std::shared_ptr<pipe::Wakeup> open_;
  std::atomic<bool> shut_{false}, closed_{false};
  std::atomic<int> writes_{0};
};

// A client session on a gated connection whose scheme pads nothing, so that
// each connection write is one flush.
struct GatedFixture {
  net::Runtime rt;
  Pair pair = MakePair(rt);
  RawPeer peer{rt, std::move(pair.b)};
  GatedStream* conn = nullptr;
  std::shared_ptr<Session> sess;
  std::shared_ptr<Stream> s;

  explicit GatedFixture(int threads = 2) : rt(threads) {
    auto gated = std::make_unique<GatedStream>(std::move(pair.a), rt.Executor());
    conn = gated.get();
    auto holder = std::make_shared<padding::Holder>(padding::NewPaddingFactory("stop=1"));
    sess = Session::NewClientSession(std::move(gated), holder, {}, rt.Executor());
    Await(rt, sess->Run());
    auto opened = Await(rt, sess->OpenStream());
    EXPECT_TRUE(opened);
    if (!opened) return;
    s = *opened;
    EXPECT_TRUE(Await(rt, ClientFixture::WriteTask(s, "first")));
    for (uint8_t want : {cmdSettings, cmdOpen, cmdData}) {
      auto fr = peer.Next();
      EXPECT_TRUE(fr && fr->cmd == want);
    }
  }
  ~GatedFixture() {
    conn->Open();
    (void)sess->Close();
  }
  static asio::awaitable<core::Result<void>> WriteMany(std::shared_ptr<Stream> s, int n) {
    for (int i = 0; i < n; ++i) {
      auto w = co_await s->Write(B("w" + std::to_string(i)));
      if (!w) co_return w;
    }
    co_return core::Ok();
  }
};

// Writes made while a flush is under way leave together in the next one,
// in their order, with the stream's close behind them.
TEST(SessionClient, QueuedWritesLeaveTogether) {
  GatedFixture f;
  ASSERT_TRUE(f.s);
  const int before = f.conn->Writes();
  f.conn->Shut();
  ASSERT_TRUE(Await(f.rt, GatedFixture::WriteMany(f.s, 300)));  // w0 is held at the gate
  ASSERT_TRUE(f.s->CloseStream());
  f.conn->Open();
  for (int i = 0; i < 300; ++i) {
    auto fr = f.peer.Next();
    ASSERT_TRUE(fr);
    ASSERT_EQ(fr->cmd, cmdData);
    ASSERT_EQ(fr->payload, "w" + std::to_string(i));
  }
  auto close = f.peer.Next();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->cmd, cmdClose);
  EXPECT_EQ(close->sid, f.s->id());
  EXPECT_EQ(f.conn->Writes() - before, 2);
}

// A full queue holds the next writer until there is room; queued bytes
// never exceed the limit.
TEST(SessionClient, FullQueueHoldsTheWriter) {
  GatedFixture f;
  ASSERT_TRUE(f.s);
  f.conn->Shut();
  const std::string chunk(1000, 'c');
  ASSERT_TRUE(Await(f.rt, ClientFixture::WriteTask(f.s, chunk)));  // held at the gate
  const size_t fit = kWriteQueueLimit / (chunk.size() + kHeaderSize);
  for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(Await(f.rt, ClientFixture::WriteTask(f.s, chunk)));
  auto held = asio::co_spawn(f.rt.Executor(), ClientFixture::WriteTask(f.s, chunk), asio::use_future);
  EXPECT_EQ(held.wait_for(200ms), std::future_status::timeout);
  f.conn->Open();
  ASSERT_EQ(held.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  for (size_t i = 0; i < fit + 2; ++i) {
    auto fr = f.peer.Next();
    ASSERT_TRUE(fr);
    ASSERT_EQ(fr->payload.size(), chunk.size());
  }
}

// Writers held by a full queue wait without holding a thread: three
// queues' worth of them on a runtime of one thread all go once the
// connection takes bytes again, while the runtime goes on with other work.
TEST(SessionClient, HeldWritersLeaveTheRuntimeItsThreads) {
  GatedFixture f(1);
  ASSERT_TRUE(f.s);
  f.conn->Shut();
  const std::string chunk(1000, 'c');
  ASSERT_TRUE(Await(f.rt, ClientFixture::WriteTask(f.s, chunk)));  // held at the gate
  const size_t fit = kWriteQueueLimit / (chunk.size() + kHeaderSize);
  for (size_t i = 0; i < fit; ++i) ASSERT_TRUE(Await(f.rt, ClientFixture::WriteTask(f.s, chunk)));
  std::vector<std::future<core::Result<void>>> held;
  for (size_t i = 0; i < 3 * fit; ++i)
    held.push_back(asio::co_spawn(f.rt.Executor(), ClientFixture::WriteTask(f.s, chunk), asio::use_future));
  EXPECT_EQ(held[0].wait_for(200ms), std::future_status::timeout);
  f.conn->Open();
  // The peer reads as the writers go, so that the connection never fills.
  std::atomic<size_t> frames{0};
  std::thread reader([&] {
    while (frames.load() < fit + 1 + held.size() && f.peer.Next()) ++frames;
  });
  auto other = asio::co_spawn(
      f.rt.Executor(), []() -> asio::awaitable<int> { co_return 7; }, asio::use_future);
  EXPECT_EQ(other.wait_for(10s), std::future_status::ready) << "the held writers keep the runtime's threads";
  size_t done = 0;
  for (auto& h : held) {
    if (h.wait_for(10s) != std::future_status::ready) break;
    EXPECT_TRUE(h.get());
    ++done;
  }
  EXPECT_EQ(done, held.size());
  if (done < held.size()) (void)f.sess->Close();  // lets the writers and the reader go
  reader.join();
  EXPECT_EQ(frames.load(), fit + 1 + held.size());
}

// Closing the session lets the running flush finish; a flush that cannot
// finish delays the connection's close by a bounded time only.
TEST(SessionClient, CloseWaitsForTheFlush) {
  struct Case {
    const char* name;
    bool open_gate;
  };
  for (const Case& c : {Case{"flush finishes", true}, Case{"flush stuck", false}}) {
    SCOPED_TRACE(c.name);
    GatedFixture f;
    ASSERT_TRUE(f.s);
    f.conn->Shut();
    ASSERT_TRUE(Await(f.rt, ClientFixture::WriteTask(f.s, "last words")));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(f.sess->Close());
    EXPECT_FALSE(f.conn->Closed());
    if (c.open_gate) {
      f.conn->Open();
      auto fr = f.peer.Next();
      ASSERT_TRUE(fr);
      EXPECT_EQ(fr->payload, "last words");
    }
    EXPECT_TRUE(f.peer.UntilClosed());
    EXPECT_TRUE(f.conn->Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, kCloseFlushTimeout + 2s);
  }
}

TEST(SessionClient, OpenOnADeadSession) {
  ClientFixture f;
  ASSERT_TRUE(f.sess->Close());
  auto again = f.sess->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "io: read/write on closed pipe");
  auto s = Await(f.rt, f.sess->OpenStream());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "io: read/write on closed pipe");
}

}  // namespace
}  // namespace zanthera::anytls::session
