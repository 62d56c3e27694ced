// The "local" transport: the hosts file first, then the device's
// nameservers over our own "udp" transports, in order.

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/os_error.h"
#include "platform/dns/local_config.h"
#include "platform/dns/router.h"
#include "platform/dns/transport.h"

namespace zanthera::dns {

namespace {

// Clients may cache a hosts answer for 10 s, and the file is checked at most once in 5 s, so an
// edit can take almost 15 s to show.
constexpr uint32_t kHostsTTL = 10;
constexpr std::chrono::seconds kRecheck{5};

// What tells us a file changed.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Stamp&) const = default;
};

Stamp StampOf(const std::string& path) {
  struct stat st {};
  // Any stat failure gives the default stamp: a file that stays missing counts as unchanged, and
  // one that appears, even empty, as changed.
  if (::stat(path.c_str(), &st) != 0) return {};
  // Device and inode catch a file replaced by rename even when size and time match. The time is in
  // nanoseconds: 2 s and 5 ns become 2'000'000'005.
  return {true, st.st_dev, st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// Files are not watched: an exchange checks them when the last check is old enough, copies the
// current table and server list under the lock, then works on its copies unlocked.
class LocalTransport final : public Transport {
 public:
  LocalTransport(std::string tag, LocalServerOptions options, Dialers dialers)
      : tag_(std::move(tag)), options_(std::move(options)), dialers_(std::move(dialers)) {}

  const std::string& Type() const override { return type_; }
  const std::string& Tag() const override { return tag_; }

  // The list is swapped out so the servers are closed without holding mu_. Exchange tests closed_
  // before refreshing, so the list is not filled again.
  void Close() override {
    std::vector<std::shared_ptr<Transport>> servers;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      servers.swap(servers_);
    }
    for (auto& s : servers) s->Close();
  }

  asio::awaitable<core::Result<Message>> Exchange(const core::Context& ctx, const Message& query) override {
    if (auto e = ctx.Err()) co_return core::Fail(*e);
    std::shared_ptr<const HostsTable> hosts;
    std::vector<std::shared_ptr<Transport>> servers;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return core::Fail(core::NetClosed());
      RefreshLocked();
      hosts = hosts_;
      servers = servers_;
    }
    uint16_t qtype = query.QuestionType();
    if (query.QuestionCount() == 1 && query.QuestionClass() == kClassIN && (qtype == kTypeA || qtype == kTypeAAAA)) {
      if (auto it = hosts->find(query.QuestionName()); it != hosts->end()) {
        Message reply = query.Reply();
        for (const auto& a : it->second) {
          // A zone has meaning on this host alone and has no place in an AAAA record, so it is
          // dropped.
          if (a.Is4() == (qtype == kTypeA)) reply.AddAddressAnswer(a.WithZone(""), kHostsTTL);
        }
        co_return reply;
      }
    }
    // The outcome to report if no server settles the query. SERVFAIL followed by a timeout returns
    // the SERVFAIL; a timeout followed by REFUSED returns the REFUSED.
    std::optional<core::Result<Message>> last;
    for (const auto& s : servers) {
      auto r = co_await s->Exchange(ctx, query);
      // Other codes, NXDOMAIN included, are final; these two pass the query on to the next server.
      if (r && r->Rcode() != kRcodeServFail && r->Rcode() != kRcodeRefused) co_return r;
      if (auto e = ctx.Err()) co_return core::Fail(*e);
      // A server's answer, even SERVFAIL, says more than a later failure.
      if (!last || !*last || r) last = std::move(r);
    }
    if (!last) co_return core::Fail("no nameservers");
    co_return std::move(*last);
  }

 private:
  void RefreshLocked() {
    auto now = core::MonoNow();
    // checked_ lets the first call through whatever the clock says.
    if (checked_ && now - last_check_ < kRecheck) return;
    checked_ = true;
    last_check_ = now;

    Stamp hosts = StampOf(options_.hosts_path);
    // The null test matters when the file is missing from the start: its stamp equals the initial
    // one, yet Exchange needs a table to search, if an empty one.
    if (!hosts_ || hosts != hosts_stamp_) {
      hosts_stamp_ = hosts;
      auto text = ReadConfigFile(options_.hosts_path, kHostsLimit);
      hosts_ = std::make_shared<const HostsTable>(text ? ParseHosts(*text) : HostsTable{});
    }
    // Stamps are taken before the files are read, so a write in between shows up as a change at
    // the next check.
    Stamp resolv = StampOf(options_.resolv_conf_path);
    Stamp resolved = StampOf(options_.resolved_conf_path);
    if (servers_loaded_ && resolv == resolv_stamp_ && resolved == resolved_stamp_) return;
    servers_loaded_ = true;
    resolv_stamp_ = resolv;
    resolved_stamp_ = resolved;
    auto addrs = LocalNameservers(options_);
    // A rewritten file with the same addresses in the same order keeps the existing transports.
    if (addrs == addrs_) return;
    addrs_ = addrs;
    // Exchanges in flight keep the transports they started with.
    servers_.clear();
    for (const auto& a : addrs) {
      auto t =
          NewUDPTransport(fmt::format("{}/{}", tag_, a.String()), UDPServerOptions{.server = a.String()}, dialers_);
      // An address whose transport can't be made is skipped, so servers_ may be shorter than
      // addrs_.
      if (t) servers_.push_back(*t);
    }
  }

  const std::string type_ = "local";
  const std::string tag_;
  const LocalServerOptions options_;
  const Dialers dialers_;

  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  bool checked_ = false;
  core::MonoTime last_check_{};
  Stamp hosts_stamp_, resolv_stamp_, resolved_stamp_;
  bool servers_loaded_ = false;
  // Null until the first refresh; replaced as a whole and never edited, so exchanges can read
  // their copy without the lock.
  std::shared_ptr<const HostsTable> hosts_;
  std::vector<core::IPAddr> addrs_;
  std::vector<std::shared_ptr<Transport>> servers_;
};

}  // namespace

std::shared_ptr<Router> Router::NewLocal(Dialers dialers, const LocalServerOptions& local) {
  // A single server and no rules cannot fail.
  return *New(RouterOptions{}, {NewLocalTransport("local", local, std::move(dialers))});
}

std::shared_ptr<Transport> NewLocalTransport(std::string tag, const LocalServerOptions& options, Dialers dialers) {
  return std::make_shared<LocalTransport>(std::move(tag), options, std::move(dialers));
}

}  // namespace zanthera::dns
