/*
 * Checks the encoder against exact bytes and the reader against streams that stop early. The
 * encoding table covers the three address forms, both sides of the 255-byte limit on names, and
 * the empty host. The reader's cases run ReadAddrPort over an in-memory stream and compare the
 * error with net's sentinels through Is, so the message text does not matter.
 */
#include "third_party/anytls/anytls/address.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "core/hex.h"
#include "platform/net/errors.h"
#include "platform/net/test_util.h"

namespace zanthera::anytls {
namespace {

std::string Hex(const std::vector<std::byte>& b) {
  return core::HexEncode(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

TEST(AddrPort, Encodes) {
  struct Case {
    Destination d;
    // An empty value in a case that succeeds means that only the length is checked.
    std::string hex;  // or the error
    bool ok;
  };
  // In the first case 01 is the type, c0000207 the address and 01bb the port 443; in the third, 0a
  // is the length of the ten-character name.
  const Case cases[] = {
      {{"192.0.2.7", 443}, "01c000020701bb", true},
      {{"2001:db8::1", 80}, "0420010db80000000000000000000000010050", true},
      {{"sp.invalid", 1}, "030a73702e696e76616c69640001", true},
      {{std::string(255, 'a'), 1}, "", true},
      {{std::string(256, 'a'), 1}, "fqdn too long", false},
      {{"", 1}, "unsupported address", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.Host.substr(0, 20));
    auto r = EncodeAddrPort(c.d);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok)
      EXPECT_EQ(r.error().Message(), c.hex);
    else if (!c.hex.empty())
      EXPECT_EQ(Hex(*r), c.hex);
    else
      EXPECT_EQ(r->size(), 1 + 1 + 255 + 2u);
  }
}

// Serves fixed bytes, then the end of the stream.
class ShortAddrStream final : public net::Stream {
 public:
  explicit ShortAddrStream(std::string data) : data_(std::move(data)) {}
  boost::asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    // Once pos_ reaches the end n is 0, which ReadFull takes as the end of the stream.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  boost::asio::awaitable<core::Result<void>> Write(std::span<const std::byte>) override { co_return core::Ok(); }
  boost::asio::awaitable<core::Result<void>> CloseWrite() override { co_return core::Ok(); }
  void Close() override {}
  void SetReadTimeout(std::chrono::nanoseconds) override {}
  void SetWriteTimeout(std::chrono::nanoseconds) override {}
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// A stream that ends before the address is the data plane's end of stream;
// one that ends inside it is its unexpected end, so callers outside this
// layer classify both with net's sentinels.
TEST(AddrPort, EndOfStreamIsTheDataPlanes) {
  struct Case {
    std::string name;
    std::string bytes;
    const core::Err* want;
  };
  // The last case gives its length of 5 explicitly because the bytes contain a zero, where a C
  // string would stop. It holds the type and all four address bytes, so the read of the port is
  // the one that fails.
  const Case cases[] = {
      {"nothing", "", &net::EndOfStream()},
      {"type only", "\x01", &net::UnexpectedEndOfStream()},
      {"address without port", std::string("\x01\xc0\x00\x02\x07", 5), &net::UnexpectedEndOfStream()},
  };
  net::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShortAddrStream s(c.bytes);
    auto r = net::testsupport::Await(rt, ReadAddrPort(s));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(*c.want)) << r.error().Message();
  }
}

}  // namespace
}  // namespace zanthera::anytls
