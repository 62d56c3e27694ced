#pragma once
// A connected pair of devices for tests: two devices on memory TUN devices,
// talking through one MemoryNetwork, each configured with the other as its
// peer ("a" is 10.0.0.1, "b" is 10.0.0.2).
//
//   TestPair pair;
//   pair.SendAtoB("hello");
//   auto got = pair.tun_b->TakeInbound(2s);   // the IPv4 packet

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/wireguard/device.h"
#include "platform/wireguard/testing/memory_network.h"
#include "platform/wireguard/testing/memory_tun.h"
#include "platform/wireguard/uapi.h"

namespace zanthera::platform::wireguard::testutil {

// An IPv4 packet (no checksum) carrying `payload` as its transport. By
// default its protocol has no ports (253, for experiments), so all packets
// between two addresses are one flow, kept in order through the device; with
// 17 (UDP) `payload` must start with the UDP header, whose ports make the flow.
inline std::vector<uint8_t> Ipv4Packet(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, std::string_view payload,
                                       uint8_t protocol = 253) {
  std::vector<uint8_t> p(20 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = protocol;
  std::copy(src.begin(), src.end(), p.begin() + 12);
  std::copy(dst.begin(), dst.end(), p.begin() + 16);
  std::copy(payload.begin(), payload.end(), p.begin() + 20);
  return p;
}

inline std::string PayloadOf(const std::vector<uint8_t>& p) {
  return p.size() < 20 ? "" : std::string(p.begin() + 20, p.end());
}

struct TestPair {
  std::shared_ptr<MemoryNetwork> net = MemoryNetwork::Create();
  std::shared_ptr<MemoryTun> tun_a, tun_b;
  Key key_a = GeneratePrivateKey(), key_b = GeneratePrivateKey();
  std::shared_ptr<Device> a, b;
  std::vector<std::string> log;     // every line either device logged
  std::vector<std::string> errors;  // the error lines among them
  std::mutex log_mu;

  explicit TestPair(int workers = 2) : TestPair(DeviceOptions{.workers = workers}) {}
  // Both devices with `options`, each on a memory TUN device whose reads
  // take up to `tun_batch` packets.
  explicit TestPair(DeviceOptions options, size_t tun_batch = 1)
      : tun_a(std::make_shared<MemoryTun>("a", 1420, tun_batch)),
        tun_b(std::make_shared<MemoryTun>("b", 1420, tun_batch)) {
    auto logger = [this](const char* who) {
      auto sink = [this, who](std::string_view line) {
        std::lock_guard lock(log_mu);
        log.push_back(fmt::format("{}: {}", who, line));
      };
      auto error_sink = [this, who](std::string_view line) {
        std::lock_guard lock(log_mu);
        log.push_back(fmt::format("{}: {}", who, line));
        errors.push_back(log.back());
      };
      return Logger{sink, error_sink};
    };
    a = Device::Create(tun_a, net->NewBind("a"), logger("a"), options);
    b = Device::Create(tun_b, net->NewBind("b"), logger("b"), options);
    EXPECT_TRUE(a->IpcSet(fmt::format("private_key={}\nlisten_port=1\n", KeyToHex(key_a))));
    EXPECT_TRUE(b->IpcSet(fmt::format("private_key={}\nlisten_port=2\n", KeyToHex(key_b))));
    EXPECT_TRUE(a->IpcSet(PeerBOnA()));
    EXPECT_TRUE(b->IpcSet(PeerAOnB()));
    EXPECT_TRUE(a->Up());
    EXPECT_TRUE(b->Up());
  }
  ~TestPair() {
    if (a) a->Close();
    if (b) b->Close();
  }

  std::string PeerBOnA() const {
    return fmt::format("public_key={}\nendpoint=b:2\nallowed_ip=10.0.0.2/32\n", KeyToHex(PublicKeyOf(key_b)));
  }
  // B learns A's endpoint from A's first handshake (roaming).
  std::string PeerAOnB() const {
    return fmt::format("public_key={}\nallowed_ip=10.0.0.1/32\n", KeyToHex(PublicKeyOf(key_a)));
  }

  void SendAtoB(std::string_view payload) { tun_a->InjectOutbound(Ipv4Packet({10, 0, 0, 1}, {10, 0, 0, 2}, payload)); }
  void SendBtoA(std::string_view payload) { tun_b->InjectOutbound(Ipv4Packet({10, 0, 0, 2}, {10, 0, 0, 1}, payload)); }

  // The value of `key` in the first peer section of `dev`'s get text.
  static std::string PeerValue(Device& dev, std::string_view key) {
    auto text = dev.IpcGet();
    if (!text) return "";
    std::string prefix = std::string(key) + "=";
    size_t pos = text->find("\n" + prefix);
    if (pos == std::string::npos) return "";
    pos += 1 + prefix.size();
    return text->substr(pos, text->find('\n', pos) - pos);
  }
};

}  // namespace zanthera::platform::wireguard::testutil
