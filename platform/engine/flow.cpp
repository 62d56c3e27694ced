#include "platform/engine/flow.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "packages/core/format.h"
#include "packages/core/os_error.h"
#include "platform/net/errors.h"

namespace zanthera::engine {

using core::Result;

std::string Socksaddr::Host() const { return addr.IsValid() ? addr.String() : fqdn; }

std::string Socksaddr::String() const {
  if (!fqdn.empty()) return fmt::format("{}:{}", fqdn, port);
  if (addr.Is6()) return fmt::format("[{}]:{}", addr.String(), port);
  return fmt::format("{}:{}", addr.String(), port);
}

Result<Socksaddr> Socksaddr::Parse(std::string_view hostport) {
  ZA_ASSIGN_OR_RETURN(auto hp, net::SplitHostPort(hostport));
  Socksaddr s;
  s.port = hp.second;
  if (auto a = core::IPAddr::Parse(hp.first)) {
    s.addr = a->WithZone("");
  } else {
    s.fqdn = hp.first;
  }
  return s;
}

Socksaddr Socksaddr::FromEndpointText(std::string_view hostport) {
  auto s = Parse(hostport);
  return s ? *s : Socksaddr{};
}

const std::string& Metadata::ProcessName() {
  if (!process_name) process_name = FindProcessName(network, source, inbound_local);
  return *process_name;
}

namespace {

// "0100007F:1F90" of /proc/net/tcp: the address in the kernel's word order.
std::optional<std::pair<core::IPAddr, uint16_t>> ParseProcAddr(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = s.substr(0, colon);
  unsigned port = 0;
  if (sscanf(std::string(s.substr(colon + 1)).c_str(), "%x", &port) != 1) return std::nullopt;
  uint8_t bytes[16];
  size_t words = hex.size() / 8;
  if (words != 1 && words != 4) return std::nullopt;
  for (size_t w = 0; w < words; ++w) {
    uint32_t v = 0;
    if (sscanf(std::string(hex.substr(w * 8, 8)).c_str(), "%x", &v) != 1) return std::nullopt;
    std::memcpy(bytes + w * 4, &v, 4);  // the kernel printed its own byte order
  }
  core::IPAddr a = words == 1 ? core::IPAddr::FromBytes4(bytes) : core::IPAddr::FromBytes16(bytes);
  return std::pair{a.Unmap(), static_cast<uint16_t>(port)};
}

std::string InodeOf(std::string_view network, const Socksaddr& local, const Socksaddr& remote) {
  for (std::string file : {"/proc/net/" + std::string(network), "/proc/net/" + std::string(network) + "6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // header
    for (int lines = 0; lines < 1 << 20 && std::getline(in, line); ++lines) {
      char l[80], r[80];
      unsigned long inode = 0;
      int n = sscanf(line.c_str(), "%*d: %79s %79s %*x %*x:%*x %*x:%*x %*x %*u %*d %lu", l, r, &inode);
      if (n != 3) continue;
      auto la = ParseProcAddr(l), ra = ParseProcAddr(r);
      if (!la || !ra) continue;
      if (la->first == local.addr.Unmap() && la->second == local.port &&
          (network == "udp" || (ra->first == remote.addr.Unmap() && ra->second == remote.port))) {
        return std::to_string(inode);
      }
    }
  }
  return {};
}

std::string RealFindProcessName(std::string_view network, const Socksaddr& source, const Socksaddr& peer) {
  if (!source.addr.IsValid()) return {};
  std::string inode = InodeOf(network == "udp" ? "udp" : "tcp", source, peer);
  if (inode.empty() || inode == "0") return {};
  const std::string want = "socket:[" + inode + "]";
  DIR* proc = ::opendir("/proc");
  if (!proc) return {};
  std::string found;
  while (dirent* e = ::readdir(proc)) {
    if (!core::ParseDecimal<int>(e->d_name)) continue;
    std::string fddir = fmt::format("/proc/{}/fd", e->d_name);
    DIR* fds = ::opendir(fddir.c_str());
    if (!fds) continue;
    while (dirent* f = ::readdir(fds)) {
      char target[64];
      ssize_t n = ::readlinkat(::dirfd(fds), f->d_name, target, sizeof target - 1);
      if (n <= 0 || static_cast<size_t>(n) != want.size() || std::memcmp(target, want.data(), want.size()) != 0) continue;
      char exe[4096];
      ssize_t m = ::readlink(fmt::format("/proc/{}/exe", e->d_name).c_str(), exe, sizeof exe - 1);
      if (m > 0) {
        std::string_view path(exe, static_cast<size_t>(m));
        if (path.ends_with(" (deleted)")) path.remove_suffix(10);
        found = std::string(path.substr(path.rfind('/') + 1));
      }
      break;
    }
    ::closedir(fds);
    if (!found.empty()) break;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

core::Seam<std::string(std::string_view, const Socksaddr&, const Socksaddr&)> FindProcessName{RealFindProcessName};

HandshakeReporter* FindReporter(net::Stream& s) {
  net::Stream* cur = &s;
  for (int depth = 0; cur && depth < 16; ++depth) {
    if (auto* r = dynamic_cast<HandshakeReporter*>(cur)) return r;
    auto* w = dynamic_cast<WrapperStream*>(cur);
    cur = w ? w->Upstream() : nullptr;
  }
  return nullptr;
}

asio::awaitable<Result<void>> ReportHandshake(net::Stream& conn, net::Stream* upstream, const core::Err* err) {
  auto* r = FindReporter(conn);
  if (!r) co_return core::Ok();
  if (err) co_return co_await r->HandshakeFailure(*err);
  co_return co_await r->HandshakeSuccess(*upstream);
}

asio::awaitable<Result<size_t>> ForwardingStream::ReadSome(std::span<std::byte> buf) {
  co_return co_await Upstream()->ReadSome(buf);
}
asio::awaitable<Result<void>> ForwardingStream::Write(std::span<const std::byte> data) {
  co_return co_await Upstream()->Write(data);
}
asio::awaitable<Result<void>> ForwardingStream::CloseWrite() { co_return co_await Upstream()->CloseWrite(); }

const core::Err& UnexpectedEOF() { return net::UnexpectedEndOfStream(); }

const core::Err& PermissionDenied() {
  static const core::Err e = core::Err::WithPayload("permission denied", core::OSError{EPERM, "", ""});
  return e;
}

BufferedStream::BufferedStream(std::unique_ptr<net::Stream> s, size_t capacity) : inner_(std::move(s)), buf_(capacity) {}
BufferedStream::~BufferedStream() = default;

asio::awaitable<Result<void>> BufferedStream::Fill() {
  if (buf_.empty()) buf_.resize(4096);  // released after the handshake; needed again
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = co_await inner_->ReadSome(std::span(buf_).subspan(end_));
  if (!n) co_return core::Fail(n.error());
  if (*n == 0) co_return core::Fail(UnexpectedEOF());
  end_ += *n;
  co_return core::Ok();
}

asio::awaitable<Result<std::byte>> BufferedStream::Peek() {
  if (begin_ == end_) {
    auto r = co_await Fill();
    if (!r) co_return core::Fail(r.error());
  }
  co_return buf_[begin_];
}

asio::awaitable<Result<void>> BufferedStream::ReadFull(std::span<std::byte> out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      auto r = co_await Fill();
      if (!r) co_return core::Fail(r.error());
    }
    size_t n = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buf_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  co_return core::Ok();
}

asio::awaitable<Result<size_t>> BufferedStream::ReadSome(std::span<std::byte> out) {
  if (begin_ < end_) {
    size_t n = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buf_.data() + begin_, n);
    begin_ += n;
    if (begin_ == end_) {
      // The handshake is over: the buffer is not needed any more.
      std::vector<std::byte>().swap(buf_);
      begin_ = end_ = 0;
    }
    co_return n;
  }
  co_return co_await inner_->ReadSome(out);
}

asio::awaitable<Result<void>> BufferedStream::Write(std::span<const std::byte> data) { co_return co_await inner_->Write(data); }
asio::awaitable<Result<void>> BufferedStream::CloseWrite() { co_return co_await inner_->CloseWrite(); }
void BufferedStream::Close() { inner_->Close(); }
void BufferedStream::SetReadTimeout(std::chrono::nanoseconds d) { inner_->SetReadTimeout(d); }
void BufferedStream::SetWriteTimeout(std::chrono::nanoseconds d) { inner_->SetWriteTimeout(d); }
std::string BufferedStream::LocalAddr() const { return inner_->LocalAddr(); }
std::string BufferedStream::RemoteAddr() const { return inner_->RemoteAddr(); }

namespace {

using namespace asio::experimental::awaitable_operators;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kCopyBuffer = 64 << 10;

struct CopyState {
  net::Stream& a;
  net::Stream& b;
  std::atomic<int64_t> last{0};  // steady-clock ns of the last byte moved
  int running = 2;
  std::optional<core::Err> first;
  asio::steady_timer* timer = nullptr;
  bool closing = false;

  void Touch() { last = std::chrono::steady_clock::now().time_since_epoch().count(); }
  void Record(const core::Err& e) {
    if (!first && !closing && !e.Is(core::NetClosed())) first = e;
  }
  void CloseBoth() {
    closing = true;
    a.Close();
    b.Close();
  }
};

asio::awaitable<uint64_t> Pump(CopyState& st, net::Stream& src, net::Stream& dst) {
  auto buf = std::make_unique_for_overwrite<std::byte[]>(kCopyBuffer);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await src.ReadSome(std::span(buf.get(), kCopyBuffer));
    if (!n) {
      st.Record(n.error());
      st.CloseBoth();
      break;
    }
    if (*n == 0) {
      auto r = co_await dst.CloseWrite();
      if (!r) {
        st.Record(r.error());
        st.CloseBoth();
      }
      break;
    }
    st.Touch();
    auto w = co_await dst.Write(std::span(buf.get(), *n));
    if (!w) {
      st.Record(w.error());
      st.CloseBoth();
      break;
    }
    total += *n;
    st.Touch();
  }
  if (--st.running == 0 && st.timer) st.timer->cancel();
  co_return total;
}

asio::awaitable<uint64_t> Watch(CopyState& st, std::chrono::nanoseconds idle) {
  if (idle.count() <= 0) co_return 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  st.timer = &timer;
  while (st.running > 0) {
    auto since = std::chrono::nanoseconds(std::chrono::steady_clock::now().time_since_epoch().count() - st.last.load());
    if (since >= idle) {
      st.CloseBoth();
      break;
    }
    timer.expires_after(idle - since);
    co_await timer.async_wait(kTuple);
  }
  st.timer = nullptr;
  co_return 0;
}

}  // namespace

namespace {

asio::awaitable<std::pair<CopyStats, std::optional<core::Err>>> CopyOnStrand(net::Stream& a, net::Stream& b,
                                                                            std::chrono::nanoseconds idle) {
  CopyState st{a, b};
  st.Touch();
  auto [up, down, unused] = co_await (Pump(st, a, b) && Pump(st, b, a) && Watch(st, idle));
  (void)unused;
  a.Close();
  b.Close();
  co_return std::pair{CopyStats{up, down}, st.first};
}

}  // namespace

asio::awaitable<std::pair<CopyStats, std::optional<core::Err>>> CopyBidirectional(net::Stream& a, net::Stream& b,
                                                                                 std::chrono::nanoseconds idle) {
  // The pumps and the watch share CopyState; on one strand they interleave
  // and never run at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, CopyOnStrand(a, b, idle), asio::use_awaitable);
}

}  // namespace zanthera::engine
