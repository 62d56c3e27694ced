/*
 * Authenticates incoming connections and runs a server session on those that pass. NewConnection
 * keeps its single read in a ReplayStream, then checks digest, padding length and padding in that
 * order. A refusal goes to fallback, which replays the bytes to another handler; otherwise the
 * preface is skipped and the session runs until it ends. Each new stream gets its own ServeStream
 * coroutine, which reads the destination and calls the handler. The lock covers just the pointer
 * to the user table, the one member replaced after construction.
 */
#include "third_party/anytls/anytls/service.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <openssl/evp.h>

#include "platform/net/errors.h"
#include "platform/net/forwarding_stream.h"
#include "third_party/anytls/anytls/replay_stream.h"
#include "third_party/anytls/session/session.h"

namespace zanthera::anytls {

namespace {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::string_view s) {
  Digest out{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Matches the largest preface the client builds: 32 + 2 + 16350 = 16384 bytes.
constexpr size_t kFirstRead = 16384;

}  // namespace

Service::Service(ServiceConfig cfg, std::shared_ptr<const padding::PaddingFactory> scheme)
    : padding_(std::make_shared<padding::Holder>(std::move(scheme))),
      handler_(std::move(cfg.Handler)),
      fallbackHandler_(std::move(cfg.FallbackHandler)),
      logger_(std::move(cfg.Logger)),
      ex_(cfg.Executor ? cfg.Executor : net::Runtime::Process().Executor()) {
  UpdateUsers(cfg.Users);
}

void Service::UpdateUsers(const std::vector<User>& users) {
  auto table = std::make_shared<std::map<Digest, std::string>>();
  for (const auto& u : users) (*table)[Sha256(u.Password)] = u.Name;  // a later user with the same password wins
  // The table is built before the lock is taken, so connections being checked wait only for the
  // pointer swap.
  std::lock_guard lock(mu_);
  users_ = std::move(table);
}

boost::asio::awaitable<core::Result<void>> Service::NewConnection(core::Context ctx, std::unique_ptr<net::Stream> conn,
                                                                  std::string source, CloseCallback onClose) {
  (void)ctx;
  std::vector<std::byte> head(kFirstRead);
  auto r = co_await conn->ReadSome(head);
  if (!r) co_return core::Fail(r.error());
  head.resize(*r);
  // `head` is copied, not moved, because the checks below still read it.
  auto wrapped = std::make_shared<ReplayStream>(std::shared_ptr<net::Stream>(std::move(conn)), head);
  std::optional<core::Err> refused;
  // The first cause found is kept, and each later check is skipped once `refused` is set. An empty
  // read ends up here as well.
  if (head.size() < 32) refused = net::EndOfStream();
  Digest digest{};
  if (head.size() >= 32) std::memcpy(digest.data(), head.data(), 32);
  std::shared_ptr<const std::map<Digest, std::string>> users;
  {
    // Holding a reference to this table lets the lookup run without the lock, even if UpdateUsers
    // swaps in another one meanwhile.
    std::lock_guard lock(mu_);
    users = users_;
  }
  std::string user;
  if (!refused) {
    auto it = users->find(digest);
    if (it == users->end())
      refused = core::Err("unknown user password");
    else
      user = it->second;
  }
  // Wrapped causes read cause first here: "EOF: read padding length".
  if (!refused && head.size() < 34) refused = core::WrapAs(net::EndOfStream(), "EOF: read padding length");
  size_t pad = 0;
  if (!refused) {
    // High byte first: 0x01 0x2C gives 300, so the read must hold at least 334 bytes.
    pad = (std::to_integer<size_t>(head[32]) << 8) | std::to_integer<size_t>(head[33]);
    if (head.size() < 34 + pad) refused = core::WrapAs(net::EndOfStream(), "EOF: read padding");
  }
  if (refused) {
    auto fb = fallback(wrapped, source, onClose, *refused);
    co_return co_await std::move(fb);
  }
  // Anything read past the preface stays for the session: with 400 bytes read and 300 of padding,
  // the last 66 are replayed to it.
  wrapped->Consume(34 + pad);

  ConnMetadata base{.User = user, .Source = source, .Destination = {}};
  StreamHandler handler = handler_;
  util::Logger logger = logger_;
  boost::asio::any_io_executor ex = ex_;
  // Everything is captured by value because the spawned coroutines are detached and may outlive
  // this call. Spawning also lets the session's callback return without waiting for a destination
  // to arrive.
  auto on_stream = [base, handler, logger, ex, onClose](std::shared_ptr<session::Stream> s) {
    // Owner: the stream's session; the handler owns the stream afterwards.
    boost::asio::co_spawn(ex, ServeStream(std::move(s), base, handler, logger, onClose), boost::asio::detached);
  };
  auto sess = session::Session::NewServerSession(std::make_unique<net::SharedStream>(wrapped), on_stream, padding_,
                                                 logger_, ex_);
  co_await sess->Run();
  (void)sess->Close();
  co_return core::Ok();
}

boost::asio::awaitable<void> Service::ServeStream(std::shared_ptr<session::Stream> s, ConnMetadata meta,
                                                  StreamHandler handler, util::Logger logger, CloseCallback onClose) {
  // The destination must be read before the handler gets the stream, so that the handler's first
  // read returns payload.
  auto dest = co_await ReadAddrPort(*s);
  if (!dest) {
    if (logger.Error) logger.Error("ReadAddrPort: " + dest.error().Message());
    // Nobody would ever serve or close it otherwise.
    (void)s->CloseStream();
    co_return;
  }
  meta.Destination = *dest;
  handler(std::move(s), std::move(meta), std::move(onClose));
}

boost::asio::awaitable<core::Result<void>> Service::fallback(std::shared_ptr<ReplayStream> conn, std::string source,
                                                             CloseCallback onClose, core::Err cause) {
  if (!fallbackHandler_) co_return core::Fail(core::WrapAs(cause, cause.Message() + ": fallback disabled"));
  conn->Rewind();
  fallbackHandler_(std::make_unique<net::SharedStream>(conn), ConnMetadata{.Source = std::move(source)},
                   std::move(onClose));
  // Success here means only that the connection was handed over, not how it ended.
  co_return core::Ok();
}

core::Result<std::unique_ptr<Service>> NewService(ServiceConfig cfg) {
  if (!cfg.Handler || !cfg.Logger.Error) return core::Fail("invalid argument");
  // The scheme is parsed before `cfg` is moved into the service; a null factory means it did not
  // parse.
  auto scheme = padding::NewPaddingFactory(cfg.PaddingScheme);
  if (!scheme) return core::Fail("incorrect padding scheme format");
  return std::make_unique<Service>(std::move(cfg), std::move(scheme));
}

}  // namespace zanthera::anytls
