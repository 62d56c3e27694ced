#pragma once
// WireGuardGoPeer: a WireGuard peer for integration tests, wireguard-go in
// a network namespace of its own, joined to the test's namespace by a veth
// pair. Stopping it (the destructor) stops wireguard-go and deletes our end
// of the veth pair; the namespace goes with the object.
//
//   auto peer = WireGuardGoPeer::Start({.veth = "zk0", .peer_veth = "zk1", ...});
//   ASSERT_TRUE(peer) << peer.error().Message();
//   (*peer)->Ns().Run({"wg", "show", "wgb"});

#include <filesystem>
#include <memory>
#include <string>

#include "core/err.h"
#include "device/tunnel/applier/netns_env_test.h"
#include "platform/wireguard/crypto.h"
#include "testing/netns/netns.h"
#include "testing/support/wait.h"

namespace zanthera::zantheraclient {

struct WireGuardGoPeerSpec {
  std::string veth, peer_veth;      // our end (this namespace), theirs
  std::string cidr, peer_cidr;      // their addresses ("10.98.0.1/24")
  std::string ifname;               // wireguard-go's interface, listening on 51820
  std::string address;              // its overlay address ("100.97.0.2/32")
  platform::wireguard::Key key{};   // its private key
  platform::wireguard::Key ours{};  // the one peer it knows: us
  std::string allowed;              // our allowed addresses on its side
  std::string dir;                  // for its log and key file
};

class WireGuardGoPeer {
 public:
  static core::Result<std::unique_ptr<WireGuardGoPeer>> Start(const WireGuardGoPeerSpec& s) {
    std::unique_ptr<WireGuardGoPeer> p(new WireGuardGoPeer());
    p->veth_ = s.veth;
    ZA_ASSIGN_OR_RETURN(p->ns_, netns::Namespace::Create());
    const netns::Namespace& ns = *p->ns_;
    ZA_RETURN_IF_ERROR(
        RunTool({"ip", "link", "add", s.veth, "type", "veth", "peer", "name", s.peer_veth, "netns", ns.Name()}));
    ZA_RETURN_IF_ERROR(RunTool({"ip", "addr", "add", s.cidr, "dev", s.veth}));
    ZA_RETURN_IF_ERROR(RunTool({"ip", "link", "set", s.veth, "up"}));
    ZA_RETURN_IF_ERROR(ns.Run({"ip", "addr", "add", s.peer_cidr, "dev", s.peer_veth}));
    ZA_RETURN_IF_ERROR(ns.Run({"ip", "link", "set", s.peer_veth, "up"}));
    ZA_ASSIGN_OR_RETURN(p->proc_, ns.Start({"wireguard-go", "-f", s.ifname}, s.dir + "/" + s.ifname + ".log",
                                           {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=verbose"}));
    const std::string sock = "/run/wireguard/" + s.ifname + ".sock";
    if (!testsupport::WaitFor([&] { return std::filesystem::exists(sock); }))
      return core::Fail("wireguard-go did not open " + sock);
    const std::string keyfile = s.dir + "/" + s.ifname + ".key";
    ZA_RETURN_IF_ERROR(
        RunTool({"sh", "-c", "umask 077; echo " + platform::wireguard::KeyToBase64(s.key) + " > " + keyfile}));
    ZA_RETURN_IF_ERROR(
        ns.Run({"wg", "set", s.ifname, "listen-port", "51820", "private-key", keyfile, "peer",
                platform::wireguard::KeyToBase64(platform::wireguard::PublicKeyOf(s.ours)), "allowed-ips", s.allowed}));
    ZA_RETURN_IF_ERROR(ns.Run({"ip", "addr", "add", s.address, "dev", s.ifname}));
    ZA_RETURN_IF_ERROR(ns.Run({"ip", "link", "set", s.ifname, "up"}));
    return p;
  }

  ~WireGuardGoPeer() {
    if (proc_) proc_->Stop();
    (void)RunTool({"ip", "link", "del", veth_});
  }

  const netns::Namespace& Ns() const { return *ns_; }
  // What wireguard-go wrote so far.
  std::string Output() const { return proc_ ? proc_->Output() : ""; }

 private:
  WireGuardGoPeer() = default;
  std::string veth_;
  std::unique_ptr<netns::Namespace> ns_;
  std::unique_ptr<netns::Process> proc_;
};

}  // namespace zanthera::zantheraclient
