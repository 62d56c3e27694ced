#include "platform/net/tls.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/format.h"
#include "core/ip.h"
#include "core/os_error.h"
#include "platform/net/awaitable_tuple.h"

// The TLS engine: OpenSSL works on two memory buffers, and coroutines move
// their bytes to and from the inner stream.
//
//   inner.ReadSome -> rbio -> SSL_read  -> caller's buffer
//   caller's data  -> SSL_write -> wbio -> Flush -> inner.Write
//
// Every call into the SSL object holds the stream's mutex, so a pending
// read and a pending write never touch it at once; the lock is never held
// across a wait. The operations run where their caller runs: a write of a
// large body costs no hop to another thread and back. Output leaves wbio
// only through Flush, which one coroutine at a time holds (`writing`), so
// records reach the inner stream in the order OpenSSL made them, whoever
// made them (a write, or a read answering a key update).

namespace zanthera::net {

struct TLSServerContext::Impl {
  ~Impl() { SSL_CTX_free(ctx); }
  std::string alpn_wire;  // the server's list, which SelectAlpn reads
  SSL_CTX* ctx = nullptr;
};

namespace {

using core::Result;

// One TLS record's worth of plaintext per SSL_write. A write seals up to
// kRecordsPerFlush records before they go out together: 256 KiB of body
// costs one system call when the socket has room, and wbio never holds
// more than that batch however large a write is.
constexpr size_t kRecord = 16384;
constexpr size_t kRecordsPerFlush = 16;

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The text of the oldest error on this thread's OpenSSL queue (the most
// specific one), with the verification result when that was the failure.
// Empties the queue.
std::string SslErrorText(SSL* ssl) {
  unsigned long first = 0;
  while (unsigned long e = ERR_get_error()) {
    if (!first) first = e;
  }
  if (!first) return "internal error";
  const char* reason = ERR_reason_error_string(first);
  std::string text = reason ? reason : fmt::format("error {:#x}", first);
  if (ssl && ERR_GET_LIB(first) == ERR_LIB_SSL && ERR_GET_REASON(first) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    long v = SSL_get_verify_result(ssl);
    if (v != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(v));
  }
  return text;
}

// The system's roots, loaded once per process and shared by every client
// context (loading them costs milliseconds).
X509_STORE* SystemRoots() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s) X509_STORE_set_default_paths(s);
    ERR_clear_error();
    return s;
  }();
  return store;
}

Result<void> SetVersions(SSL_CTX* ctx, uint16_t min, uint16_t max) {
  for (uint16_t v : {min, max}) {
    if (v != 0 && v != kVersionTLS12 && v != kVersionTLS13)
      return core::Fail(fmt::format("tls: unsupported version {:#06x}", v));
  }
  if (min && max && min > max) return core::Fail("tls: minimum version is above the maximum");
  SSL_CTX_set_min_proto_version(ctx, min ? min : kVersionTLS12);
  SSL_CTX_set_max_proto_version(ctx, max ? max : kVersionTLS13);
  return core::Ok();
}

// The ALPN wire form: each protocol behind its length byte.
Result<std::string> AlpnWire(const std::vector<std::string>& protos) {
  std::string wire;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) return core::Fail("tls: invalid ALPN protocol " + core::Quote(p));
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  return wire;
}

Result<SslCtxPtr> ClientContext(const TLSConfig& config) {
  if (config.ServerName.empty() && !config.InsecureSkipVerify) {
    return core::Fail("tls: either ServerName or InsecureSkipVerify must be specified");
  }
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return core::Fail(fmt::format("tls: {}", SslErrorText(nullptr)));
  if (auto v = SetVersions(ctx.get(), config.MinVersion, config.MaxVersion); !v) return core::Fail(v.error());
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (config.RootCAs.empty()) {
      X509_STORE* roots = SystemRoots();
      if (!roots) return core::Fail("tls: cannot load the system's root certificates");
      SSL_CTX_set1_cert_store(ctx.get(), roots);
    } else {
      std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
      std::unique_ptr<BIO, BioFree> bio(
          BIO_new_mem_buf(config.RootCAs.data(), static_cast<int>(config.RootCAs.size())));
      int n = 0;
      while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        std::unique_ptr<X509, X509Free> cert(x);
        if (X509_STORE_add_cert(store.get(), cert.get()) == 1) ++n;
      }
      ERR_clear_error();  // the end of the PEM text reads as an error
      if (n == 0) return core::Fail("tls: no certificates in RootCAs");
      SSL_CTX_set_cert_store(ctx.get(), store.release());
    }
  }
  if (!config.NextProtos.empty()) {
    auto wire = AlpnWire(config.NextProtos);
    if (!wire) return core::Fail(wire.error());
    if (SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>(wire->data()),
                                static_cast<unsigned>(wire->size())) != 0) {
      return core::Fail(fmt::format("tls: {}", SslErrorText(nullptr)));
    }
  }
  return ctx;
}

// Picks the first of the server's protocols that the client offered.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void* arg) {
  const auto& ours = *static_cast<const std::string*>(arg);
  for (size_t i = 0; i < ours.size(); i += 1 + static_cast<unsigned char>(ours[i])) {
    std::string_view want(ours.data() + i + 1, static_cast<unsigned char>(ours[i]));
    for (unsigned j = 0; j < inlen; j += 1 + in[j]) {
      if (j + 1 + in[j] > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + j + 1), in[j]) == want) {
        *out = in + j + 1;
        *outlen = in[j];
        return SSL_TLSEXT_ERR_OK;
      }
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // no_application_protocol
}

Result<SslCtxPtr> ServerContext(const TLSServerConfig& config, const std::string* alpn_wire) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return core::Fail(fmt::format("tls: {}", SslErrorText(nullptr)));
  if (auto v = SetVersions(ctx.get(), config.MinVersion, config.MaxVersion); !v) return core::Fail(v.error());
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  std::unique_ptr<BIO, BioFree> certs(
      BIO_new_mem_buf(config.CertificatePEM.data(), static_cast<int>(config.CertificatePEM.size())));
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx.get(), leaf.get()) != 1) {
    ERR_clear_error();
    return core::Fail("tls: no certificate in the certificate PEM");
  }
  while (X509* x = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx.get(), x) != 1) X509_free(x);
  }
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> keys(BIO_new_mem_buf(config.KeyPEM.data(), static_cast<int>(config.KeyPEM.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  if (!key || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1) {
    ERR_clear_error();
    return core::Fail("tls: no private key in the key PEM");
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return core::Fail("tls: private key does not match the certificate");
  }
  if (!alpn_wire->empty()) {
    SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, const_cast<std::string*>(alpn_wire));
  }
  // No resumption: no tickets (so no ticket key to rotate and no 0-RTT)
  // and no session cache that connections would fill.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  // An idle connection holds no record buffers.
  SSL_CTX_set_mode(ctx.get(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

// Shared by the stream and its operations in flight. `mu` guards the SSL
// object, its BIOs and `out`, and the flags below it; `in` is the
// reader's alone.
struct TlsState {
  explicit TlsState(std::unique_ptr<Stream> in) : inner(std::move(in)) {}
  ~TlsState() {
    ssl.reset();  // before the context and the ALPN list it points at
  }
  std::mutex mu;
  SslCtxPtr ctx;                                   // a client's own context
  std::shared_ptr<const TLSServerContext> server;  // a server's, shared with its other connections
  std::unique_ptr<SSL, SslFree> ssl;
  BIO* rbio = nullptr;  // owned by ssl: bytes from the peer
  BIO* wbio = nullptr;  // owned by ssl: appends the bytes for the peer to `out`
  std::string out;      // sealed records not yet handed to Flush
  std::unique_ptr<Stream> inner;
  std::vector<std::byte> in;  // read buffer unless a server reads a kernel socket; sized at its first read
  std::atomic<bool> closed{false};
  bool writing = false;             // a Flush holds the inner stream's write side (guarded by mu)
  bool write_closed = false;        // close_notify sent
  std::optional<core::Err> broken;  // a failed write: the record stream is cut
  std::string protocol;             // fixed after the handshake
  uint16_t version = 0;
};

// Writes `data` to the inner stream. A kernel socket takes what it has
// room for straight from this thread (sends repeated while it takes more:
// one takes 64 KiB or so) and, when full, is waited on for room: no hop to
// another thread but the wait's. Other streams get a Write.
asio::awaitable<Result<void>> WriteInner(TlsState& st, std::span<const std::byte> data) {
  Stream* k = st.inner->KernelSocket();
  if (k == nullptr) co_return co_await st.inner->Write(data);
  while (!data.empty()) {
    auto now = k->TryWrite(data);
    if (!now) co_return core::Fail(now.error());
    data = data.subspan(*now);
    if (*now > 0 || data.empty()) continue;
    auto ready = co_await k->WaitWritable();
    if (!ready) co_return core::Fail(ready.error());
  }
  co_return core::Ok();
}

// How long a Flush that must send its records waits between looks while
// another one holds the writing side (only a read's answer to a key update
// or an alert can: one write is pending at a time).
constexpr auto kFlushPoll = std::chrono::milliseconds(1);

// Sends everything OpenSSL has produced, in order. The records are taken
// out of `out` whole (not copied) before the write waits, so that records
// made meanwhile (a key update's answer) queue behind them, and whoever
// holds the writing side sends those too before letting go. Unless
// `wait`, a Flush that finds another one writing leaves its records to it
// and returns at once.
asio::awaitable<Result<void>> Flush(TlsState& st, bool wait = true) {
  for (;;) {
    {
      std::lock_guard lock(st.mu);
      if (!st.writing) {
        st.writing = true;
        break;
      }
      if (!wait) co_return core::Ok();
    }
    asio::steady_timer t(co_await asio::this_coro::executor, kFlushPoll);
    co_await t.async_wait(kTuple);
    if (st.closed) co_return core::Fail(core::NetClosed());
  }
  Result<void> result = core::Ok();
  std::string batch;
  for (;;) {
    {
      std::lock_guard lock(st.mu);
      if (!result || st.out.empty()) {
        // The next batch is sealed into the room this one had.
        if (st.out.empty() && batch.capacity() > st.out.capacity()) {
          batch.clear();
          batch.swap(st.out);
        }
        st.writing = false;
        break;
      }
      batch.clear();
      batch.swap(st.out);
    }
    result = co_await WriteInner(st, std::as_bytes(std::span(batch.data(), batch.size())));
  }
  co_return result;
}

// What the kernel socket `k` has waiting, moved into `rbio` without
// waiting: Ok(false) at the peer's end, EAGAIN when nothing is there.
Result<bool> ReadInto(Stream& k, TlsState& st) {
  std::array<std::byte, kRecord + 512> buf;
  auto got = k.ReadNow(buf);
  if (!got) return core::Fail(got.error());
  if (*got == 0) return false;
  std::lock_guard lock(st.mu);
  BIO_write(st.rbio, buf.data(), static_cast<int>(*got));
  return true;
}

// Reads more of the peer's bytes into rbio: Ok(false) at the end of the
// inner stream.
asio::awaitable<Result<bool>> Fill(TlsState& st) {
  Stream* k = st.server ? st.inner->KernelSocket() : nullptr;
  if (k != nullptr) {
    // A server's kernel socket is read through the thread's stack, what is
    // there first, else once it is readable: its many mostly idle
    // connections hold no read buffer of their own.
    for (;;) {
      auto got = ReadInto(*k, st);
      if (got) co_return *got;
      if (!core::IsErrno(got.error(), EAGAIN)) co_return core::Fail(got.error());
      auto ready = co_await k->WaitReadable();
      if (!ready) co_return core::Fail(ready.error());
    }
  }
  if (st.in.empty()) st.in.resize(kRecord + 512);
  auto got = co_await st.inner->ReadSome(st.in);
  if (!got) co_return core::Fail(got.error());
  if (*got == 0) co_return false;
  std::lock_guard lock(st.mu);
  BIO_write(st.rbio, st.in.data(), static_cast<int>(*got));
  co_return true;
}

// The output BIO: what OpenSSL writes is appended to a std::string of the
// stream's (its data pointer). A memory BIO would copy the records once
// more on the way out, clear every buffer it outgrew and move the unread
// rest to its front.
int OutWrite(BIO* b, const char* data, int len) {
  if (len <= 0) return 0;
  static_cast<std::string*>(BIO_get_data(b))->append(data, static_cast<size_t>(len));
  return len;
}
long OutCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<std::string*>(BIO_get_data(b))->size());
    default:
      return 0;
  }
}
int OutCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}
const BIO_METHOD* OutMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls output");
    BIO_meth_set_write(m, OutWrite);
    BIO_meth_set_ctrl(m, OutCtrl);
    BIO_meth_set_create(m, OutCreate);
    return m;
  }();
  return method;
}

// Makes the SSL object of `st` from `ctx` over a memory buffer (input)
// and the output BIO.
Result<void> Attach(TlsState& st, SSL_CTX* ctx) {
  st.ssl.reset(SSL_new(ctx));
  st.rbio = BIO_new(BIO_s_mem());
  st.wbio = BIO_new(OutMethod());
  if (st.wbio) BIO_set_data(st.wbio, &st.out);
  if (!st.ssl || !st.rbio || !st.wbio) {
    BIO_free(st.rbio);
    BIO_free(st.wbio);
    st.rbio = st.wbio = nullptr;
    return core::Fail(fmt::format("tls: {}", SslErrorText(nullptr)));
  }
  BIO_set_mem_eof_return(st.rbio, -1);  // an empty buffer means "wait", not end of stream
  SSL_set_bio(st.ssl.get(), st.rbio, st.wbio);
  return core::Ok();
}

asio::awaitable<Result<void>> HandshakeOn(std::shared_ptr<TlsState> st, core::Context ctx) {
  // The context's end closes the inner stream, which ends whatever read or
  // write the handshake waits for.
  auto registration = ctx.OnDone([st] { st->inner->Close(); });
  auto fail = [&](const core::Err& e) -> Result<void> {
    st->inner->Close();
    if (auto ce = ctx.Err()) return core::Fail(core::Wrap(*ce, "tls handshake"));
    return core::Fail(core::Wrap(e, "tls handshake"));
  };
  if (!st->ssl) {
    // A server makes its SSL object once the client's first bytes are
    // here: a connection that sends nothing costs none.
    if (Stream* k = st->inner->KernelSocket()) {
      auto ready = co_await k->WaitReadable();
      if (!ready) co_return fail(ready.error());
    }
    if (auto a = Attach(*st, st->server->impl().ctx); !a) co_return fail(a.error());
    SSL_set_accept_state(st->ssl.get());
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(st->ssl.get());
    int e = SSL_get_error(st->ssl.get(), r);
    std::string why = r == 1 || e == SSL_ERROR_WANT_READ ? "" : SslErrorText(st->ssl.get());
    // What OpenSSL made goes out first, an alert on failure included.
    auto flushed = co_await Flush(*st);
    if (!why.empty()) co_return fail(core::Err(why));
    if (!flushed) co_return fail(flushed.error());
    if (r == 1) break;
    if (e != SSL_ERROR_WANT_READ) co_return fail(core::Err("internal error"));
    auto more = co_await Fill(*st);
    if (!more) co_return fail(more.error());
    if (!*more) co_return fail(core::Err("EOF"));
  }
  if (auto ce = ctx.Err()) co_return fail(*ce);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(st->ssl.get(), &proto, &len);
  if (proto) st->protocol.assign(reinterpret_cast<const char*>(proto), len);
  st->version = static_cast<uint16_t>(SSL_version(st->ssl.get()));
  co_return core::Ok();
}

asio::awaitable<Result<size_t>> ReadOn(std::shared_ptr<TlsState> st, std::span<std::byte> buf) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (buf.empty()) co_return core::Fail("read: empty buffer");
  for (;;) {
    size_t n = 0;
    int e = SSL_ERROR_NONE;
    std::string why;
    bool answer = false;  // the read made records of its own
    {
      std::lock_guard lock(st->mu);
      ERR_clear_error();
      int r = SSL_read_ex(st->ssl.get(), buf.data(), buf.size(), &n);
      e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(st->ssl.get(), r);
      if (r == 1) {
        // Records already received come in the same read: nothing waits for
        // more, and a failure among them is the next read's.
        while (n < buf.size() && (SSL_pending(st->ssl.get()) > 0 || BIO_ctrl_pending(st->rbio) > 0)) {
          size_t m = 0;
          ERR_clear_error();
          if (SSL_read_ex(st->ssl.get(), buf.data() + n, buf.size() - n, &m) != 1) {
            ERR_clear_error();
            break;
          }
          n += m;
        }
      }
      if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ && e != SSL_ERROR_ZERO_RETURN) {
        why = SslErrorText(st->ssl.get());
      }
      answer = !st->out.empty();
    }
    if (answer) {
      // Records a read produces (a key update's answer, an alert), sent
      // now or by the Flush already under way. Their failure cuts the
      // writing side; what was read is still delivered.
      auto flushed = co_await Flush(*st, false);
      if (st->closed) co_return core::Fail(core::NetClosed());
      if (!flushed) {
        std::lock_guard lock(st->mu);
        if (!st->broken) st->broken = flushed.error();
      }
    }
    if (e == SSL_ERROR_NONE) co_return n;
    if (e == SSL_ERROR_ZERO_RETURN) co_return size_t{0};  // close_notify
    if (e != SSL_ERROR_WANT_READ) co_return core::Fail(fmt::format("tls: {}", why));
    auto more = co_await Fill(*st);
    if (st->closed) co_return core::Fail(core::NetClosed());
    if (!more) co_return core::Fail(more.error());
    // A peer that closes without close_notify ends the stream as well: the
    // protocols above frame their own data.
    if (!*more) co_return size_t{0};
  }
}

asio::awaitable<Result<void>> WriteOn(std::shared_ptr<TlsState> st, std::span<const std::byte> data) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  // A large write keeps its record buffer from record to record: released
  // after each one, it would be freed (and cleared) 64 times per MiB.
  const bool large = data.size() > 4 * kRecord;
  {
    std::lock_guard lock(st->mu);
    if (st->write_closed) co_return core::Fail(ClosedPipe());
    if (st->broken) co_return core::Fail(*st->broken);
    if (large) SSL_clear_mode(st->ssl.get(), SSL_MODE_RELEASE_BUFFERS);
  }
  while (!data.empty()) {
    // Several records per write of the inner stream: a small write after a
    // large one (a frame's header and body) costs no system call of its own.
    {
      std::lock_guard lock(st->mu);
      for (size_t r = 0; r < kRecordsPerFlush && !data.empty(); ++r) {
        auto chunk = data.first(std::min(data.size(), kRecord));
        ERR_clear_error();
        size_t n = 0;
        if (SSL_write_ex(st->ssl.get(), chunk.data(), chunk.size(), &n) != 1) {
          st->broken = core::Err(fmt::format("tls: {}", SslErrorText(st->ssl.get())));
          co_return core::Fail(*st->broken);
        }
        data = data.subspan(n);
      }
    }
    auto flushed = co_await Flush(*st);
    if (st->closed) co_return core::Fail(core::NetClosed());
    if (!flushed) {
      // Part of a record may have gone out: nothing written later could be
      // read by the peer.
      std::lock_guard lock(st->mu);
      st->broken = flushed.error();
      co_return core::Fail(flushed.error());
    }
  }
  if (large) {
    // A connection between replies holds no batch's worth of memory, nor
    // the record buffer that the large write kept.
    std::lock_guard lock(st->mu);
    SSL_set_mode(st->ssl.get(), SSL_MODE_RELEASE_BUFFERS);
    if (!st->writing && st->out.empty()) std::string().swap(st->out);
    SSL_free_buffers(st->ssl.get());
  }
  co_return core::Ok();
}

asio::awaitable<Result<void>> CloseWriteOn(std::shared_ptr<TlsState> st) {
  if (st->closed) co_return core::Fail(core::NetClosed());
  {
    std::lock_guard lock(st->mu);
    if (st->write_closed) co_return core::Ok();
    if (st->broken) co_return core::Fail(*st->broken);
    st->write_closed = true;
    ERR_clear_error();
    SSL_shutdown(st->ssl.get());  // queues close_notify; the peer's is not awaited
    ERR_clear_error();
  }
  auto flushed = co_await Flush(*st);
  if (st->closed) co_return core::Fail(core::NetClosed());
  if (!flushed) co_return flushed;
  co_return co_await st->inner->CloseWrite();
}

class TlsStreamImpl final : public TLSStream {
 public:
  explicit TlsStreamImpl(std::shared_ptr<TlsState> st) : st_(std::move(st)) {}
  ~TlsStreamImpl() override { Close(); }

  asio::awaitable<Result<size_t>> ReadSome(std::span<std::byte> buf) override { co_return co_await ReadOn(st_, buf); }
  asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override {
    co_return co_await WriteOn(st_, data);
  }
  asio::awaitable<Result<void>> CloseWrite() override { co_return co_await CloseWriteOn(st_); }
  void Close() override {
    if (st_->closed.exchange(true)) return;
    st_->inner->Close();  // ends the inner operations a TLS operation waits for
  }
  void SetReadTimeout(std::chrono::nanoseconds d) override { st_->inner->SetReadTimeout(d); }
  void SetWriteTimeout(std::chrono::nanoseconds d) override { st_->inner->SetWriteTimeout(d); }
  std::string LocalAddr() const override { return st_->inner->LocalAddr(); }
  std::string RemoteAddr() const override { return st_->inner->RemoteAddr(); }
  std::string NegotiatedProtocol() const override { return st_->protocol; }
  uint16_t Version() const override { return st_->version; }

 private:
  std::shared_ptr<TlsState> st_;
};

asio::awaitable<Result<std::unique_ptr<TLSStream>>> Run(std::shared_ptr<TlsState> st, const core::Context& ctx) {
  // Nothing else touches the SSL object until the stream is returned.
  auto hs = co_await HandshakeOn(st, ctx);
  if (!hs) co_return core::Fail(hs.error());
  co_return std::make_unique<TlsStreamImpl>(std::move(st));
}

}  // namespace

asio::awaitable<Result<std::unique_ptr<TLSStream>>> DialTLS(core::Context ctx, std::shared_ptr<const Dialer> dialer,
                                                            std::string address, TLSConfig config) {
  auto tcp = co_await dialer->DialContext(ctx, "tcp", std::move(address));
  if (!tcp) co_return core::Fail(tcp.error());
  co_return co_await TLSClient(std::move(ctx), std::move(*tcp), std::move(config));
}

asio::awaitable<Result<std::unique_ptr<TLSStream>>> TLSClient(core::Context ctx, std::unique_ptr<Stream> inner,
                                                              TLSConfig config) {
  auto st = std::make_shared<TlsState>(std::move(inner));
  auto fail = [&](const core::Err& e) -> Result<std::unique_ptr<TLSStream>> {
    st->inner->Close();
    return core::Fail(e);
  };
  auto ctxp = ClientContext(config);
  if (!ctxp) co_return fail(ctxp.error());
  st->ctx = std::move(*ctxp);
  if (auto a = Attach(*st, st->ctx.get()); !a) co_return fail(a.error());
  SSL_set_connect_state(st->ssl.get());
  if (!config.ServerName.empty()) {
    auto ip = core::IPAddr::Parse(config.ServerName);
    X509_VERIFY_PARAM* param = SSL_get0_param(st->ssl.get());
    if (ip) {
      // Addresses go without server name indication and are verified
      // against the certificate's IP addresses.
      if (!config.InsecureSkipVerify && X509_VERIFY_PARAM_set1_ip_asc(param, config.ServerName.c_str()) != 1) {
        co_return fail(core::Err("tls: invalid server name " + core::Quote(config.ServerName)));
      }
    } else {
      if (SSL_set_tlsext_host_name(st->ssl.get(), config.ServerName.c_str()) != 1 ||
          (!config.InsecureSkipVerify && SSL_set1_host(st->ssl.get(), config.ServerName.c_str()) != 1)) {
        ERR_clear_error();
        co_return fail(core::Err("tls: invalid server name " + core::Quote(config.ServerName)));
      }
    }
  }
  co_return co_await Run(std::move(st), ctx);
}

TLSServerContext::TLSServerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TLSServerContext::~TLSServerContext() = default;

Result<std::shared_ptr<const TLSServerContext>> TLSServerContext::New(const TLSServerConfig& config) {
  auto impl = std::make_unique<Impl>();
  auto wire = AlpnWire(config.NextProtos);
  if (!wire) return core::Fail(wire.error());
  impl->alpn_wire = std::move(*wire);
  auto ctxp = ServerContext(config, &impl->alpn_wire);
  if (!ctxp) return core::Fail(ctxp.error());
  impl->ctx = ctxp->release();
  return std::shared_ptr<const TLSServerContext>(new TLSServerContext(std::move(impl)));
}

asio::awaitable<Result<std::unique_ptr<TLSStream>>> TLSServer(core::Context ctx, std::unique_ptr<Stream> inner,
                                                              std::shared_ptr<const TLSServerContext> context) {
  auto st = std::make_shared<TlsState>(std::move(inner));
  st->server = std::move(context);
  co_return co_await Run(std::move(st), ctx);
}

asio::awaitable<Result<std::unique_ptr<TLSStream>>> TLSServer(core::Context ctx, std::unique_ptr<Stream> inner,
                                                              TLSServerConfig config) {
  auto context = TLSServerContext::New(config);
  if (!context) {
    inner->Close();
    co_return core::Fail(context.error());
  }
  co_return co_await TLSServer(std::move(ctx), std::move(inner), std::move(*context));
}

}  // namespace zanthera::net
