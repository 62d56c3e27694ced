#pragma once
// Helpers of the session tests: a connected loopback pair, a raw peer that
// writes and reads frames by hand, and a connection that records each write.

#include <deque>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "platform/net/test_util.h"
#include "third_party/anytls/session/frame.h"

namespace zanthera::anytls::session::testutil {

using net::testsupport::Await;

inline std::span<const std::byte> B(const std::string& s) { return std::as_bytes(std::span(s.data(), s.size())); }
inline std::string S(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

inline std::string Frame(uint8_t cmd, uint32_t sid, const std::string& payload = "") {
  return S(MakeFrame(cmd, sid, B(payload)));
}
// A header whose length field says `len`, with no payload behind it.
inline std::string Header(uint8_t cmd, uint32_t sid, uint16_t len) {
  std::vector<std::byte> h;
  AppendHeader(h, cmd, sid, len);
  return S(h);
}

struct Pair {
  std::unique_ptr<net::Stream> a, b;
};

inline asio::awaitable<Pair> MakePairTask(net::Runtime* rt) {
  auto l = net::Listen(rt->Executor(), "tcp", "127.0.0.1:0");
  if (!l) co_return Pair{};
  net::Dialer d(rt->Executor());
  auto accept = (*l)->Accept();
  auto dial = d.DialContext(core::Background(), "tcp", (*l)->Addr().String());
  auto c = co_await std::move(dial);
  auto s = co_await std::move(accept);
  (*l)->Close();
  if (!c || !s) co_return Pair{};
  co_return Pair{std::move(*c), std::move(*s)};
}

// Two connected loopback TCP streams.
inline Pair MakePair(net::Runtime& rt) {
  Pair p = Await(rt, MakePairTask(&rt));
  EXPECT_TRUE(p.a && p.b) << "no loopback pair";
  return p;
}

struct RawFrame {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::string payload;
};

// The far end of a session, driven by hand.
class RawPeer {
 public:
  RawPeer(net::Runtime& rt, std::unique_ptr<net::Stream> s) : rt_(rt), s_(std::move(s)) {}

  bool Send(const std::string& bytes) {
    auto w = Await(rt_, WriteTask(s_.get(), bytes));
    return w.has_value();
  }
  // The next frame; padding frames are skipped unless `keep_padding`.
  std::optional<RawFrame> Next(bool keep_padding = false) {
    for (;;) {
      if (!Fill(kHeaderSize)) return std::nullopt;
      FrameHeader h = ParseHeader(
          std::span<const std::byte, kHeaderSize>(reinterpret_cast<const std::byte*>(buf_.data()), kHeaderSize));
      size_t len = IsBareCommand(h.cmd) ? 0 : h.length;
      if (!Fill(kHeaderSize + len)) return std::nullopt;
      RawFrame f{h.cmd, h.sid, buf_.substr(kHeaderSize, len)};
      buf_.erase(0, kHeaderSize + len);
      if (f.cmd == cmdPadding && !keep_padding) continue;
      return f;
    }
  }
  // Reads until the connection ends; true when it did within the time.
  bool UntilClosed() {
    while (Fill(buf_.size() + 1)) buf_.clear();
    return closed_;
  }
  net::Stream& stream() { return *s_; }
  void Close() { s_->Close(); }

 private:
  static asio::awaitable<core::Result<void>> WriteTask(net::Stream* s, std::string bytes) {
    co_return co_await s->Write(B(bytes));
  }
  static asio::awaitable<core::Result<size_t>> ReadTask(net::Stream* s, std::vector<std::byte>* buf) {
    co_return co_await s->ReadSome(*buf);
  }
  bool Fill(size_t n) {
    std::vector<std::byte> tmp(64 * 1024);
    while (buf_.size() < n) {
      s_->SetReadTimeout(std::chrono::seconds(5));
      auto r = Await(rt_, ReadTask(s_.get(), &tmp));
      if (!r || *r == 0) {
        closed_ = true;
        return false;
      }
      buf_ += S(std::span(tmp).first(*r));
    }
    return true;
  }

  net::Runtime& rt_;
  std::unique_ptr<net::Stream> s_;
  std::string buf_;
  bool closed_ = false;
};

}  // namespace zanthera::anytls::session::testutil
