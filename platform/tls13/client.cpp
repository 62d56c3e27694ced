/*
 * Runs the client side of a TLS 1.3 handshake over a net::Stream and returns a Conn that protects
 * application data on it. Handshake applies the context's deadline and calls Run, which exchanges
 * hellos, derives keys and checks the server's messages in a fixed order, while RecordIo turns
 * stream bytes into records and messages. The Transcript must grow in wire order, because
 * signatures, MACs and secrets hash it at set points. On success the stream and the application
 * secrets move into ConnImpl, where a mutex guards the write keys because the read side can call
 * for a key update.
 */
#include "platform/tls13/client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/os_error.h"
#include "platform/tls13/keyshare.h"
#include "platform/tls13/messages.h"

namespace zanthera::tls13 {
namespace {

namespace asio = boost::asio;

// Handshake type codes of RFC 8446. The code is the first byte of a message and a 3-byte length
// follows, so the parsers below start at offset 4.
constexpr uint8_t kHsEncryptedExtensions = 8;
constexpr uint8_t kHsCertificate = 11;
constexpr uint8_t kHsCertificateRequest = 13;
constexpr uint8_t kHsCertificateVerify = 15;
constexpr uint8_t kHsFinished = 20;
constexpr uint8_t kHsNewSessionTicket = 4;
constexpr uint8_t kHsKeyUpdate = 24;
// A server's certificate chain is the largest message we accept.
constexpr size_t kMaxHandshakeMessage = 256 * 1024;
// The largest NewSessionTicket body RFC 8446 4.6.1 allows: lifetime, age
// add, a nonce of up to 255 bytes, a ticket and extensions of up to 64 KiB.
constexpr size_t kMaxNewSessionTicket = 4 + 4 + 1 + 255 + 2 + 65535 + 2 + 65534;

// A code without a case becomes the plain word "alert"; AlertErr prints the number next to it, so
// 43 still reads "server sent alert alert (43)".
std::string AlertName(uint8_t d) {
  switch (d) {
    case 0:
      return "close_notify";
    case 10:
      return "unexpected_message";
    case 20:
      return "bad_record_mac";
    case 40:
      return "handshake_failure";
    case 42:
      return "bad_certificate";
    case 45:
      return "certificate_expired";
    case 46:
      return "certificate_unknown";
    case 47:
      return "illegal_parameter";
    case 48:
      return "unknown_ca";
    case 50:
      return "decode_error";
    case 51:
      return "decrypt_error";
    case 70:
      return "protocol_version";
    case 80:
      return "internal_error";
    case 109:
      return "missing_extension";
    case 112:
      return "unrecognized_name";
    case 116:
      return "certificate_required";
    case 120:
      return "no_application_protocol";
    default:
      return "alert";
  }
}

core::Err AlertErr(uint8_t desc) {
  return core::Err(fmt::format("tls13: server sent alert {} ({})", AlertName(desc), desc));
}

// Lets a unique_ptr own a parsed certificate, so the early returns in Run release the chain.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Appends a handshake message to the transcript.
struct Transcript {
  // Messages are kept whole rather than fed to a running digest: the hash is known only once the
  // server has picked a suite, and a retry replaces the first hello with its digest. Each Hash
  // call digests everything added so far.
  Bytes all;
  void Add(ByteView m) { all.insert(all.end(), m.begin(), m.end()); }
  Bytes Hash(const Suite& s) const { return Digest(s, all); }
};

// Only the textual form counts, and the parsed addresses are dropped. An IPv6 address in square
// brackets is not accepted by inet_pton and so counts as a host name. The answer selects the kind
// of identity check in VerifyChain and whether Run sends a server name.
bool IsIp(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// Checks the server's chain against the configured roots, or the system's when none are given, and
// checks the leaf against the server name. certs[0] is the leaf and the rest are only untrusted
// help in building a path.
core::Result<void> VerifyChain(const ClientConfig& cfg, const std::vector<X509Ptr>& certs) {
  // Tested before insecure_skip_verify, so an empty chain fails in either mode and Run may use
  // certs[0] afterwards.
  if (certs.empty()) return core::Fail("tls13: server sent no certificate");
  if (cfg.insecure_skip_verify) return core::Ok();
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  // Frees the context before the chain and store it refers to. sk_X509_free releases only the
  // stack itself; the certificates in it still belong to certs.
  auto cleanup = [&] {
    X509_STORE_CTX_free(vctx);
    sk_X509_free(chain);
    X509_STORE_free(store);
  };
  bool loaded = false;
  if (cfg.root_certificates_pem.empty()) {
    loaded = X509_STORE_set_default_paths(store) == 1;
  } else {
    BIO* bio = BIO_new_mem_buf(cfg.root_certificates_pem.data(), static_cast<int>(cfg.root_certificates_pem.size()));
    // Reads PEM blocks until none is left or one does not parse. The store takes its own
    // reference, so root is freed each time round, and one certificate added is enough to set
    // loaded.
    while (X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      loaded = X509_STORE_add_cert(store, root) == 1 || loaded;
      X509_free(root);
    }
    BIO_free(bio);
  }
  if (!loaded) {
    cleanup();
    return core::Fail("tls13: no usable root certificates");
  }
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(chain, certs[i].get());
  X509_STORE_CTX_init(vctx, store, certs[0].get(), chain);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vctx);
  // The leaf must be usable as a TLS server certificate, not merely chain to a root.
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  // Addresses and DNS names are matched against different certificate entries, so an address
  // passed as a host would not match an IP entry.
  if (IsIp(cfg.server_name))
    X509_VERIFY_PARAM_set1_ip_asc(param, cfg.server_name.c_str());
  else
    X509_VERIFY_PARAM_set1_host(param, cfg.server_name.c_str(), cfg.server_name.size());
  int ok = X509_verify_cert(vctx);
  // The reason is copied out before cleanup frees the context that holds the error code.
  std::string why = X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  cleanup();
  if (ok != 1) return core::Fail(fmt::format("tls13: certificate verification failed: {}", why));
  return core::Ok();
}

// Checks that the server holds the leaf's private key: the signature must cover the transcript up
// to and including its Certificate message. The scheme has to agree with the key type, and for
// ECDSA with the curve, before any verification runs.
core::Result<void> VerifySignature(X509* leaf, uint16_t scheme, ByteView sig, ByteView transcript_hash) {
  // The signed content is 64 spaces, a 33-byte context string, a zero byte and the transcript
  // hash. With a 32-byte hash that makes 64 + 33 + 1 + 32 = 130 bytes. The context string keeps a
  // signature made for another purpose from being accepted here.
  Bytes content(64, 0x20);
  std::string_view ctx_str = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), ctx_str.begin(), ctx_str.end());
  content.push_back(0);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());

  EVP_PKEY* key = X509_get0_pubkey(leaf);
  if (!key) return core::Fail("tls13: server certificate has no usable key");
  // Each case fills in what the scheme implies: the digest, whether RSA uses PSS padding, and the
  // key type as OpenSSL names it. For example 0x0805 means SHA-384 with PSS on an "RSA" key, while
  // 0x080a is the same on an "RSA-PSS" key.
  const EVP_MD* md = nullptr;
  bool pss = false;
  const char* want_type = nullptr;
  switch (scheme) {
    case 0x0403:
      md = EVP_sha256();
      want_type = "EC";
      break;
    case 0x0503:
      md = EVP_sha384();
      want_type = "EC";
      break;
    case 0x0804:
      md = EVP_sha256();
      pss = true;
      want_type = "RSA";
      break;
    case 0x0805:
      md = EVP_sha384();
      pss = true;
      want_type = "RSA";
      break;
    case 0x0806:
      md = EVP_sha512();
      pss = true;
      want_type = "RSA";
      break;
    case 0x0809:
      md = EVP_sha256();
      pss = true;
      want_type = "RSA-PSS";
      break;
    case 0x080a:
      md = EVP_sha384();
      pss = true;
      want_type = "RSA-PSS";
      break;
    case 0x080b:
      md = EVP_sha512();
      pss = true;
      want_type = "RSA-PSS";
      break;
    case 0x0807:
      // Ed25519 hashes internally, so md stays null, as EVP_DigestVerifyInit requires for this key
      // type.
      want_type = "ED25519";
      break;
    default:
      return core::Fail(fmt::format("tls13: server used signature scheme 0x{:04x}, which was not offered", scheme));
  }
  if (!EVP_PKEY_is_a(key, want_type))
    return core::Fail(fmt::format("tls13: signature scheme 0x{:04x} does not match the certificate's key", scheme));
  if (scheme == 0x0403 || scheme == 0x0503) {
    // ecdsa_secp256r1_sha256 and ecdsa_secp384r1_sha384 bind the curve too.
    char group[32] = {};
    // If the group name cannot be read, glen stays 0 and the empty name matches neither curve, so
    // the check fails.
    size_t glen = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &glen);
    std::string_view g(group, glen);
    if ((scheme == 0x0403 && g != "prime256v1") || (scheme == 0x0503 && g != "secp384r1"))
      return core::Fail(fmt::format("tls13: signature scheme 0x{:04x} does not match the certificate's key", scheme));
  }
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // Set by EVP_DigestVerifyInit and owned by mctx, so it must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(mctx, &pctx, md, nullptr, key) == 1;
  // PSS has to be selected explicitly for an RSA key, and TLS 1.3 fixes the salt length to that of
  // the digest.
  if (ok && pss)
    ok = EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1;
  // The one-shot call is needed because Ed25519 has no update and final steps in OpenSSL.
  ok = ok && EVP_DigestVerify(mctx, sig.data(), sig.size(), content.data(), content.size()) == 1;
  EVP_MD_CTX_free(mctx);
  if (!ok) return core::Fail("tls13: server's CertificateVerify signature is invalid");
  return core::Ok();
}

// Reads records and handshake messages off the stream, in plaintext until
// the server's keys are known.
class RecordIo {
 public:
  // `hook`, when set, sees and may rewrite every record read (ClientConfig's
  // server_record).
  explicit RecordIo(net::Stream& s, const std::function<core::Result<void>(Bytes&)>* hook = nullptr)
      : s_(s), hook_(hook && *hook ? hook : nullptr) {}

  // One whole record (header included).
  asio::awaitable<core::Result<Bytes>> ReadRecord() {
    // The 5-byte header is read first, since its last two bytes give the body length, high byte
    // first: 0x01 0x02 means 258 more bytes. The length is checked before the buffer grows to it.
    Bytes rec(kRecordHeader);
    if (auto r = co_await Fill(rec.data(), kRecordHeader); !r) co_return core::Fail(r.error());
    size_t len = size_t{rec[3]} << 8 | rec[4];
    if (auto r = CheckHeader(rec, hook_ ? kMaxCiphertext + kRecordHookSlack : kMaxCiphertext); !r)
      co_return core::Fail(r.error());
    rec.resize(kRecordHeader + len);
    if (auto r = co_await Fill(rec.data() + kRecordHeader, len); !r) co_return core::Fail(r.error());
    // With a hook the first check allowed kRecordHookSlack extra bytes. The hook may change type,
    // length and body, so the header is read and checked again, this time without the slack.
    if (hook_) {
      if (auto r = (*hook_)(rec); !r) co_return core::Fail(r.error());
      // What the hook leaves must be a record again, within the usual limit.
      if (rec.size() < kRecordHeader) co_return core::Fail("tls13: record rewritten to nothing");
      len = size_t{rec[3]} << 8 | rec[4];
      if (rec.size() != kRecordHeader + len) co_return core::Fail("tls13: rewritten record has a wrong length");
      if (auto r = CheckHeader(rec, kMaxCiphertext); !r) co_return core::Fail(r.error());
    }
    co_return rec;
  }

  // The next handshake message (header included) and, while the handshake
  // runs, whether it arrived protected.
  asio::awaitable<core::Result<Bytes>> ReadHandshake(RecordProtector* in) {
    // Buffered bytes are tried before the stream, so several messages in one record serve several
    // calls, and a message split over records gathers until it is whole. The count stops a server
    // that keeps sending records, such as ignored change_cipher_spec ones, without completing a
    // message.
    for (int guard = 0; guard < 10000; ++guard) {
      auto next = hs_.Next(kMaxHandshakeMessage);
      if (!next) co_return core::Fail(next.error());
      if (*next) co_return std::move(**next);
      auto rec = co_await ReadRecord();
      if (!rec) co_return core::Fail(rec.error());
      uint8_t type = (*rec)[0];
      Bytes body(rec->begin() + kRecordHeader, rec->end());
      if (type == kContentChangeCipherSpec) {
        // Middlebox compatibility: one byte 0x01, ignored.
        if (body != Bytes{1}) co_return core::Fail("tls13: malformed change_cipher_spec");
        // Skipped before the protection check below, so it is accepted in plaintext even once in
        // is set.
        continue;
      }
      // Once in is set, records must arrive protected, and the real type is the one found inside.
      // A plaintext alert is still let through, because a server may fail before it has keys; it
      // can only end the handshake.
      if (in && type == kContentApplicationData) {
        auto opened = in->Open(*rec);
        if (!opened) co_return core::Fail(opened.error());
        type = opened->type;
        body = std::move(opened->plaintext);
      } else if (in && type != kContentAlert) {
        co_return core::Fail("tls13: unexpected plaintext record after the server hello");
      }
      // Tested after decryption, so it covers plaintext and protected alerts alike. During the
      // handshake even close_notify is a failure, and the level in body[0] is not looked at.
      if (type == kContentAlert) {
        if (body.size() != 2) co_return core::Fail("tls13: malformed alert");
        co_return core::Fail(AlertErr(body[1]));
      }
      if (type != kContentHandshake) co_return core::Fail(fmt::format("tls13: unexpected record type {}", type));
      if (body.empty()) co_return core::Fail("tls13: empty handshake record");
      hs_.Append(body);
    }
    co_return core::Fail("tls13: too many records in the handshake");
  }

  // No handshake bytes may be left over when the keys change.
  bool Drained() const { return hs_.Empty(); }

  // From here on a connection that ends is one that ended after the
  // handshake.
  void HandshakeDone() { done_ = true; }

 private:
  // Loops because one ReadSome may return fewer bytes than asked for. A return of 0 means the
  // stream ended, which is an error even between records; done_ only selects the wording. With n
  // of 0 nothing is read.
  asio::awaitable<core::Result<void>> Fill(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      auto r = co_await s_.ReadSome(std::as_writable_bytes(std::span(p + got, n - got)));
      if (!r) co_return core::Fail(r.error());
      if (*r == 0)
        co_return core::Fail(done_ ? "tls13: connection closed by the server after the handshake"
                                   : "tls13: connection closed by the server during the handshake");
      got += *r;
    }
    co_return core::Ok();
  }

  // Accepts the contiguous range of types from change_cipher_spec to application_data. The two
  // version bytes are not examined. Zero length passes only for application data, and for a
  // protected record that case is left to Open.
  static core::Result<void> CheckHeader(const Bytes& rec, size_t limit) {
    const size_t len = size_t{rec[3]} << 8 | rec[4];
    const uint8_t type = rec[0];
    if (type < kContentChangeCipherSpec || type > kContentApplicationData)
      return core::Fail(fmt::format("tls13: unexpected record type {}", type));
    if (len > limit) return core::Fail("tls13: record overflow");
    if (len == 0 && type != kContentApplicationData) return core::Fail("tls13: empty record");
    return core::Ok();
  }

  net::Stream& s_;
  const std::function<core::Result<void>(Bytes&)>* hook_;
  HandshakeBuffer hs_;
  bool done_ = false;
};

asio::awaitable<core::Result<void>> WriteAll(net::Stream& s, ByteView b) { return s.Write(std::as_bytes(b)); }

// Only the first ClientHello may go out as record version 1.0; every later
// record says 1.2 (RFC 8446 5.1).
Bytes PlainRecord(uint8_t type, ByteView body, bool first_hello = false) {
  // The length goes out high byte first: a body of 517 bytes gives 0x02 0x05. The field has 16
  // bits, and the body is not split over records here.
  Bytes r(kRecordHeader + body.size());
  r[0] = type;
  r[1] = 0x03;
  r[2] = first_hello ? 0x01 : 0x03;
  r[3] = static_cast<uint8_t>(body.size() >> 8);
  r[4] = static_cast<uint8_t>(body.size());
  std::copy(body.begin(), body.end(), r.begin() + kRecordHeader);
  return r;
}

// The connection after the handshake. The read side owns s_ap_, in_, post_ and plain_; the write
// side's keys are under wmu_, because a KeyUpdate met while reading changes what the next Write
// must do.
class ConnImpl final : public Conn {
 public:
  ConnImpl(std::unique_ptr<net::Stream> s, const Suite& suite, Bytes c_ap, Bytes s_ap, HandshakeInfo info)
      : s_(std::move(s)),
        suite_(suite),
        c_ap_(std::move(c_ap)),
        s_ap_(std::move(s_ap)),
        out_(std::make_unique<RecordProtector>(suite, TrafficKeysFor(suite, c_ap_))),
        in_(std::make_unique<RecordProtector>(suite, TrafficKeysFor(suite, s_ap_))),
        io_(*s_),
        info_(std::move(info)) {
    // io_ was built without a hook, so ClientConfig's server_record sees handshake records only.
    // This call changes what a later end of stream is reported as.
    io_.HandshakeDone();
  }

  const HandshakeInfo& Info() const override { return info_; }

  // Gives the raw stream back. From then on s_ is null, which the forwarding methods test, and
  // detached_ makes reads and writes fail. Plaintext already decrypted but not yet read can no
  // longer be fetched.
  std::unique_ptr<net::Stream> Detach() override {
    detached_ = true;
    return std::move(s_);
  }

  asio::awaitable<core::Result<size_t>> ReadSome(std::span<std::byte> buf) override {
    if (detached_) co_return core::Fail(core::NetClosed());
    // Hands out buffered plaintext first and reads a record only when there is none. A 100-byte
    // record read into a 60-byte buffer gives 60 bytes, then 40. Tickets, key updates and empty
    // data records produce nothing to return, so the loop goes on, up to the bound.
    for (int guard = 0; guard < 10000; ++guard) {
      if (pos_ < plain_.size()) {
        size_t n = std::min(buf.size(), plain_.size() - pos_);
        std::memcpy(buf.data(), plain_.data() + pos_, n);
        pos_ += n;
        co_return n;
      }
      // Set by close_notify and never cleared, so later reads also return 0 without touching the
      // stream.
      if (eof_) co_return size_t{0};
      auto rec = co_await io_.ReadRecord();
      if (!rec) co_return core::Fail(rec.error());
      if ((*rec)[0] == kContentChangeCipherSpec) co_return core::Fail("tls13: change_cipher_spec after the handshake");
      if ((*rec)[0] != kContentApplicationData) co_return core::Fail("tls13: unexpected plaintext record");
      auto opened = in_->Open(*rec);
      if (!opened) co_return core::Fail(opened.error());
      // A handshake message split over records has nothing between its
      // parts (RFC 8446 5.1).
      if (opened->type != kContentHandshake && !post_.Empty())
        co_return core::Fail("tls13: post-handshake message interrupted by another record");
      switch (opened->type) {
        case kContentApplicationData:
          plain_ = std::move(opened->plaintext);
          pos_ = 0;
          break;
        case kContentAlert:
          if (opened->plaintext.size() != 2) co_return core::Fail("tls13: malformed alert");
          // Description 0 is close_notify, the orderly end of the server's data. Any other
          // description is an error, whatever its level byte says.
          if (opened->plaintext[1] == 0) {
            eof_ = true;
            break;
          }
          co_return core::Fail(AlertErr(opened->plaintext[1]));
        case kContentHandshake:
          if (auto r = co_await PostHandshake(opened->plaintext); !r) co_return core::Fail(r.error());
          break;
        default:
          co_return core::Fail(fmt::format("tls13: unexpected record type {}", opened->type));
      }
    }
    co_return core::Fail("tls13: too many records without data");
  }

  asio::awaitable<core::Result<void>> Write(std::span<const std::byte> data) override {
    if (detached_) co_return core::Fail(core::NetClosed());
    auto p = reinterpret_cast<const uint8_t*>(data.data());
    size_t left = data.size();
    // The body runs at least once, so an empty Write still sends one record with no data. A Write
    // of kMaxPlaintext + 1 bytes makes two records, the second holding one byte.
    do {
      size_t n = std::min(left, kMaxPlaintext);
      Bytes rec;
      {
        // The lock covers sealing only. It must end before the co_await below, since a coroutine
        // may resume on another thread and a std::mutex has to be unlocked by the thread that
        // locked it.
        std::lock_guard lock(wmu_);
        if (key_update_due_) {
          // Answer the server's request before sending more under the old key.
          auto ku = out_->Seal(kContentHandshake, Bytes{kHsKeyUpdate, 0, 0, 1, 0});
          if (!ku) co_return core::Fail(ku.error());
          rec = std::move(*ku);
          // The next secret comes from the current one alone, so both ends reach the same keys
          // without exchanging any material. RecordProtector is built anew from it.
          c_ap_ = HkdfExpandLabel(suite_, c_ap_, "traffic upd", {}, suite_.hash_len);
          out_ = std::make_unique<RecordProtector>(suite_, TrafficKeysFor(suite_, c_ap_));
          key_update_due_ = false;
        }
        auto sealed = out_->Seal(kContentApplicationData, ByteView(p, n));
        if (!sealed) co_return core::Fail(sealed.error());
        rec.insert(rec.end(), sealed->begin(), sealed->end());
      }
      if (auto r = co_await WriteAll(*s_, rec); !r) co_return r;
      p += n;
      left -= n;
    } while (left > 0);
    co_return core::Ok();
  }

  asio::awaitable<core::Result<void>> CloseWrite() override {
    if (detached_) co_return core::Fail(core::NetClosed());
    Bytes rec;
    {
      std::lock_guard lock(wmu_);
      // A close_notify alert, level 1 and description 0. It goes out before the stream's write
      // side closes so that the server can tell a finished connection from a cut one. Reading
      // remains possible.
      auto sealed = out_->Seal(kContentAlert, Bytes{1, 0});
      if (!sealed) co_return core::Fail(sealed.error());
      rec = std::move(*sealed);
    }
    if (auto r = co_await WriteAll(*s_, rec); !r) co_return r;
    co_return co_await s_->CloseWrite();
  }

  void Close() override {
    if (s_) s_->Close();
  }
  void SetReadTimeout(std::chrono::nanoseconds d) override {
    if (s_) s_->SetReadTimeout(d);
  }
  void SetWriteTimeout(std::chrono::nanoseconds d) override {
    if (s_) s_->SetWriteTimeout(d);
  }
  std::string LocalAddr() const override { return s_ ? s_->LocalAddr() : std::string(); }
  std::string RemoteAddr() const override { return s_ ? s_->RemoteAddr() : std::string(); }

 private:
  // One record's worth of post-handshake messages; a message may continue
  // in the next record, up to the largest size its type allows.
  asio::awaitable<core::Result<void>> PostHandshake(const Bytes& record) {
    // Appends first and then takes out as many whole messages as there are. An incomplete one
    // stays in post_ for the next record, and ReadSome refuses any other record type until it is
    // complete.
    post_.Append(record);
    for (;;) {
      // The type is looked at before the message is whole, so an unexpected one is refused at once
      // and the size limit can depend on it.
      const std::optional<uint8_t> type = post_.NextType();
      if (!type) co_return core::Ok();
      if (*type != kHsNewSessionTicket && *type != kHsKeyUpdate)
        co_return core::Fail(fmt::format("tls13: unexpected handshake message {}", *type));
      auto next = post_.Next(*type == kHsKeyUpdate ? 1 : kMaxNewSessionTicket);
      if (!next) co_return core::Fail(*type == kHsKeyUpdate ? core::Err("tls13: malformed key update") : next.error());
      if (!*next) co_return core::Ok();
      const Bytes& m = **next;
      if (*type == kHsNewSessionTicket) continue;  // no resumption
      // Five bytes are the 4-byte header and the request flag, which may only be 0 or 1.
      if (m.size() != 5 || m[4] > 1) co_return core::Fail("tls13: malformed key update");
      // The next record comes under the new key: nothing may follow the
      // update in this one.
      if (!post_.Empty()) co_return core::Fail("tls13: handshake data after a key update in the same record");
      // The read key changes at once, since the server's next record already uses it.
      s_ap_ = HkdfExpandLabel(suite_, s_ap_, "traffic upd", {}, suite_.hash_len);
      in_ = std::make_unique<RecordProtector>(suite_, TrafficKeysFor(suite_, s_ap_));
      // The server wants our keys changed too. The answer waits for the next Write, and several
      // requests before that Write are met by a single update.
      if (m[4] == 1) {
        std::lock_guard lock(wmu_);
        key_update_due_ = true;
      }
    }
  }

  // Members are initialised in this order, which the constructor relies on: out_ and in_ are built
  // from c_ap_ and s_ap_ after those took over the parameters, and io_ refers to the stream in s_.
  // suite_ is a reference, so the suite must outlive the connection.
  std::unique_ptr<net::Stream> s_;
  const Suite& suite_;
  Bytes c_ap_;  // guarded by wmu_
  Bytes s_ap_;  // read side only
  std::mutex wmu_;
  std::unique_ptr<RecordProtector> out_;  // guarded by wmu_
  bool key_update_due_ = false;           // guarded by wmu_
  std::unique_ptr<RecordProtector> in_;
  RecordIo io_;
  HandshakeBuffer post_;  // read side only
  Bytes plain_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool detached_ = false;
  HandshakeInfo info_;
};

// Returns a failure instead of weaker bytes when OpenSSL cannot supply random ones.
core::Result<Bytes> RandomBytes(size_t n) {
  Bytes b(n);
  if (RAND_bytes(b.data(), static_cast<int>(n)) != 1) return core::Fail("tls13: no random bytes");
  return b;
}

// Carries out the whole handshake on s. The stream's ownership is taken from owned only in the
// final statement, so after a failure the caller still holds the stream and can close it.
asio::awaitable<core::Result<std::unique_ptr<Conn>>> Run(net::Stream& s, std::unique_ptr<net::Stream>& owned,
                                                         const ClientConfig& cfg) {
  std::vector<uint16_t> suites = cfg.suites;
  if (suites.empty())
    for (const Suite& x : Suites()) suites.push_back(x.id);
  // An unknown suite in the configuration fails here, before anything is sent.
  for (uint16_t id : suites)
    if (!FindSuite(id)) co_return core::Fail(fmt::format("tls13: unsupported cipher suite 0x{:04x}", id));
  std::vector<uint16_t> groups = cfg.groups.empty() ? std::vector<uint16_t>{kGroupX25519, kGroupP256} : cfg.groups;

  auto random = RandomBytes(32);
  if (!random) co_return core::Fail(random.error());
  // An IP address is verified against the certificate but never sent as a
  // server name (RFC 6066 3).
  ClientHelloParams p{.random = *random,
                      .session_id = Bytes(32, 0),
                      .server_name = IsIp(cfg.server_name) ? std::string() : cfg.server_name,
                      .alpn = cfg.alpn,
                      .suites = suites,
                      .groups = groups};
  // Only the first group gets a key share in the first hello. A server that prefers another listed
  // group must ask for it with a retry, which costs one more round trip.
  auto share = KeyShare::Generate(groups[0]);
  if (!share) co_return core::Fail(share.error());
  p.shares = {{groups[0], (*share)->Public()}};

  auto build = [&]() -> Bytes {
    // The hello is built with 32 zero bytes as session id and the real id is then written over
    // them, so cfg.session_id can compute its value from the otherwise finished message. The
    // result is cut or zero-filled to 32 bytes to fit the place. p keeps the id because the
    // server's hello is parsed against it.
    p.session_id = Bytes(32, 0);
    Bytes hello = BuildClientHello(p);
    if (cfg.session_id) {
      p.session_id = cfg.session_id(hello);
    } else {
      p.session_id = RandomBytes(32).value_or(Bytes(32, 0x5a));
    }
    p.session_id.resize(32);
    std::copy(p.session_id.begin(), p.session_id.end(), hello.begin() + kClientHelloSessionIdOffset);
    return hello;
  };

  RecordIo io(s, &cfg.server_record);
  Bytes ch1 = build();
  if (auto r = co_await WriteAll(s, PlainRecord(kContentHandshake, ch1, true)); !r) co_return core::Fail(r.error());

  auto msg = co_await io.ReadHandshake(nullptr);
  if (!msg) co_return core::Fail(msg.error());
  if ((*msg)[0] != kHandshakeServerHello) co_return core::Fail("tls13: expected a server hello");
  auto sh = ParseServerHello(ByteView(*msg).subspan(4), p.session_id, suites);
  if (!sh) co_return core::Fail(sh.error());
  HandshakeInfo info;
  info.session_id = p.session_id;
  const Suite* suite = FindSuite(sh->suite);
  Transcript tr;
  tr.Add(ch1);

  if (sh->retry) {
    // A retry may name only a group we listed and have not yet sent a share for. With groups
    // X25519 and P-256, a request for P-256 is accepted and one for X25519 is refused.
    info.retried = true;
    // Group 0: the retry asks only for its cookie back, and the share stays.
    if (sh->group != 0 &&
        (std::find(groups.begin(), groups.end(), sh->group) == groups.end() || sh->group == groups[0]))
      co_return core::Fail(
          fmt::format("tls13: server asked for key share group 0x{:04x}, which cannot be used", sh->group));
    // The first hello enters the transcript as its hash (RFC 8446 4.4.1).
    Bytes h1 = Digest(*suite, ch1);
    Bytes synthetic = {254, 0, 0, static_cast<uint8_t>(h1.size())};
    synthetic.insert(synthetic.end(), h1.begin(), h1.end());
    tr.all = synthetic;
    tr.Add(*msg);
    if (sh->group != 0) {
      // The new key pair replaces the first, so the group check and Agree below use the share that
      // the second hello carried.
      share = KeyShare::Generate(sh->group);
      if (!share) co_return core::Fail(share.error());
      p.shares = {{sh->group, (*share)->Public()}};
    }
    p.cookie = sh->cookie;
    // The retried hello keeps the first one's session id and random.
    Bytes ch2 = BuildClientHello(p);
    tr.Add(ch2);
    // The compatibility change_cipher_spec goes before our encrypted flight
    // rather than before this hello (RFC 8446 D.4 allows either): a
    // stateless server (s_server -stateless) takes the retried hello as the
    // first record of a fresh connection and refuses anything before it.
    if (auto r = co_await WriteAll(s, PlainRecord(kContentHandshake, ch2)); !r) co_return core::Fail(r.error());
    msg = co_await io.ReadHandshake(nullptr);
    if (!msg) co_return core::Fail(msg.error());
    if ((*msg)[0] != kHandshakeServerHello) co_return core::Fail("tls13: expected a server hello");
    const uint16_t retry_suite = sh->suite;
    sh = ParseServerHello(ByteView(*msg).subspan(4), p.session_id, suites);
    if (!sh) co_return core::Fail(sh.error());
    if (sh->retry) co_return core::Fail("tls13: server sent a second HelloRetryRequest");
    // The synthetic message above was hashed with the retry's suite, so another suite now would
    // not fit the transcript.
    if (sh->suite != retry_suite) co_return core::Fail("tls13: server changed its cipher suite after the retry");
  }
  if (sh->group != (*share)->Group())
    co_return core::Fail(
        fmt::format("tls13: server answered with key share group 0x{:04x}, which was not offered", sh->group));
  info.server_random = sh->random;
  info.suite = sh->suite;
  info.group = sh->group;
  tr.Add(*msg);
  // What follows the server hello is protected with new keys, so bytes left from this plaintext
  // record must not be taken for part of the protected messages.
  if (!io.Drained()) co_return core::Fail("tls13: handshake data after the server hello in the same record");

  auto ecdhe = (*share)->Agree(sh->key_exchange);
  if (!ecdhe) co_return core::Fail(ecdhe.error());
  // There is no pre-shared key, so a string of zeros takes its place in the early secret; the
  // zeros serve again as input to the master secret.
  const Bytes zeros(suite->hash_len, 0);
  const Bytes empty_hash = Digest(*suite, {});
  Bytes early = HkdfExtract(*suite, {}, zeros);
  Bytes hs_secret = HkdfExtract(*suite, DeriveSecret(*suite, early, "derived", empty_hash), *ecdhe);
  // Taken when the transcript ends with the server hello, which is the point both handshake
  // traffic secrets are bound to.
  Bytes th = tr.Hash(*suite);
  Bytes c_hs = DeriveSecret(*suite, hs_secret, "c hs traffic", th);
  Bytes s_hs = DeriveSecret(*suite, hs_secret, "s hs traffic", th);
  RecordProtector in(*suite, TrafficKeysFor(*suite, s_hs));

  // EncryptedExtensions.
  msg = co_await io.ReadHandshake(&in);
  if (!msg) co_return core::Fail(msg.error());
  if ((*msg)[0] != kHsEncryptedExtensions) co_return core::Fail("tls13: expected encrypted extensions");
  {
    Reader r(ByteView(*msg).subspan(4));
    ByteView exts;
    if (!r.Vec(2, exts) || !r.Empty()) co_return core::Fail("tls13: malformed encrypted extensions");
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t type = 0;
      ByteView data;
      if (!e.U16(type) || !e.Vec(2, data)) co_return core::Fail("tls13: malformed encrypted extensions");
      // Extension 16 is ALPN. The answer must be a list with exactly one name: 0, 3, 2, 'h', '2'
      // is a 3-byte list holding the 2-byte name "h2". Other extensions are only checked for form,
      // and without this one info.alpn stays empty.
      if (type == 16) {
        Reader a(data);
        ByteView list, proto;
        if (!a.Vec(2, list) || !a.Empty()) co_return core::Fail("tls13: malformed ALPN");
        Reader l(list);
        if (!l.Vec(1, proto) || !l.Empty() || proto.empty()) co_return core::Fail("tls13: malformed ALPN");
        info.alpn.assign(proto.begin(), proto.end());
        if (std::find(cfg.alpn.begin(), cfg.alpn.end(), info.alpn) == cfg.alpn.end())
          co_return core::Fail("tls13: server chose an application protocol that was not offered");
      }
    }
  }
  tr.Add(*msg);

  // CertificateRequest, if the server asks for a client certificate; we
  // have none to give and answer with an empty list (RFC 8446 4.4.2), which
  // a server that requires one refuses with its alert.
  msg = co_await io.ReadHandshake(&in);
  if (!msg) co_return core::Fail(msg.error());
  // An optional, because a request usually carries an empty context, and that must differ from no
  // request at all: only a request is answered with a Certificate.
  std::optional<Bytes> request_context;
  if ((*msg)[0] == kHsCertificateRequest) {
    Reader r(ByteView(*msg).subspan(4));
    ByteView req_ctx, exts;
    if (!r.Vec(1, req_ctx) || !r.Vec(2, exts) || !r.Empty())
      co_return core::Fail("tls13: malformed certificate request");
    // The extensions are walked for form only, since the answer is an empty list whatever they ask
    // for.
    Reader e(exts);
    while (!e.Empty()) {
      uint16_t type = 0;
      ByteView data;
      if (!e.U16(type) || !e.Vec(2, data)) co_return core::Fail("tls13: malformed certificate request");
    }
    request_context.emplace(req_ctx.begin(), req_ctx.end());
    info.certificate_requested = true;
    tr.Add(*msg);
    msg = co_await io.ReadHandshake(&in);
    if (!msg) co_return core::Fail(msg.error());
  }

  // Certificate, CertificateVerify.
  if ((*msg)[0] != kHsCertificate) co_return core::Fail("tls13: expected the server's certificate");
  std::vector<X509Ptr> certs;
  {
    Reader r(ByteView(*msg).subspan(4));
    ByteView req_ctx, list;
    if (!r.Vec(1, req_ctx) || !r.Vec(3, list) || !r.Empty()) co_return core::Fail("tls13: malformed certificate");
    Reader l(list);
    while (!l.Empty()) {
      ByteView der, exts;
      if (!l.Vec(3, der) || !l.Vec(2, exts) || der.empty()) co_return core::Fail("tls13: malformed certificate");
      // d2i_X509 moves the pointer it is given, so it works on a copy. The copy must end exactly
      // at the end of the entry, which rejects extra bytes after the certificate.
      const unsigned char* q = der.data();
      X509* x = d2i_X509(nullptr, &q, static_cast<long>(der.size()));
      if (!x || q != der.data() + der.size()) {
        X509_free(x);
        co_return core::Fail("tls13: malformed certificate");
      }
      // Ownership passes to certs before the count is tested, so a seventeenth certificate is
      // freed along with the others.
      certs.emplace_back(x);
      if (certs.size() > 16) co_return core::Fail("tls13: certificate chain too long");
    }
  }
  if (auto v = VerifyChain(cfg, certs); !v) co_return core::Fail(v.error());
  // Must come before the CertificateVerify check, because that signature covers the Certificate.
  // CertificateVerify itself is added only after its own signature has been checked.
  tr.Add(*msg);
  msg = co_await io.ReadHandshake(&in);
  if (!msg) co_return core::Fail(msg.error());
  if ((*msg)[0] != kHsCertificateVerify) co_return core::Fail("tls13: expected the server's CertificateVerify");
  {
    Reader r(ByteView(*msg).subspan(4));
    uint16_t scheme = 0;
    ByteView sig;
    if (!r.U16(scheme) || !r.Vec(2, sig) || !r.Empty()) co_return core::Fail("tls13: malformed CertificateVerify");
    if (auto v = VerifySignature(certs[0].get(), scheme, sig, tr.Hash(*suite)); !v) co_return core::Fail(v.error());
    info.signature_scheme = scheme;
  }
  tr.Add(*msg);

  // Finished.
  msg = co_await io.ReadHandshake(&in);
  if (!msg) co_return core::Fail(msg.error());
  if ((*msg)[0] != kHsFinished) co_return core::Fail("tls13: expected the server's Finished");
  // The MAC covers the messages up to CertificateVerify, so Finished is added only afterwards. The
  // size test comes first so that the comparison stays within the message, and CRYPTO_memcmp takes
  // the same time wherever the bytes differ.
  Bytes want = FinishedMac(*suite, s_hs, tr.Hash(*suite));
  if (msg->size() != 4 + want.size() || CRYPTO_memcmp(msg->data() + 4, want.data(), want.size()) != 0)
    co_return core::Fail("tls13: server's Finished does not verify");
  tr.Add(*msg);
  if (!io.Drained()) co_return core::Fail("tls13: handshake data after the server's Finished");

  Bytes master = HkdfExtract(*suite, DeriveSecret(*suite, hs_secret, "derived", empty_hash), zeros);
  // The application secrets cover the transcript through the server's Finished. The hash has to be
  // taken here, before our own Certificate and Finished are added.
  th = tr.Hash(*suite);
  Bytes c_ap = DeriveSecret(*suite, master, "c ap traffic", th);
  Bytes s_ap = DeriveSecret(*suite, master, "s ap traffic", th);

  // Our last messages still use the client handshake key; c_ap takes effect only in ConnImpl. The
  // plaintext change_cipher_spec, the optional Certificate and Finished are gathered and sent in
  // one write.
  RecordProtector out(*suite, TrafficKeysFor(*suite, c_hs));
  Bytes flight = PlainRecord(kContentChangeCipherSpec, Bytes{1});
  if (request_context) {
    // An empty Certificate with the request's context, and no
    // CertificateVerify; it enters the transcript before our Finished.
    const size_t len = 1 + request_context->size() + 3;
    // The body is one context length byte, the context and a 3-byte list length of zero. An empty
    // context gives len 4 and the message 11, 0, 0, 4, 0, 0, 0, 0. A full 255-byte context gives
    // 259, which is why two length bytes are filled in.
    Bytes cert = {kHsCertificate, 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len),
                  static_cast<uint8_t>(request_context->size())};
    cert.insert(cert.end(), request_context->begin(), request_context->end());
    cert.insert(cert.end(), {0, 0, 0});
    tr.Add(cert);
    auto sealed = out.Seal(kContentHandshake, cert);
    if (!sealed) co_return core::Fail(sealed.error());
    flight.insert(flight.end(), sealed->begin(), sealed->end());
  }
  Bytes fin = {kHsFinished, 0, 0, static_cast<uint8_t>(suite->hash_len)};
  // This MAC uses the client's handshake secret and includes our Certificate if one was sent.
  Bytes mac = FinishedMac(*suite, c_hs, tr.Hash(*suite));
  fin.insert(fin.end(), mac.begin(), mac.end());
  auto sealed = out.Seal(kContentHandshake, fin);
  if (!sealed) co_return core::Fail(sealed.error());
  flight.insert(flight.end(), sealed->begin(), sealed->end());
  if (auto r = co_await WriteAll(s, flight); !r) co_return core::Fail(r.error());

  // The server sends no confirmation of our Finished. If it refuses our flight, for instance for
  // want of a client certificate, its alert surfaces as an error from a later ReadSome.
  co_return std::unique_ptr<Conn>(
      new ConnImpl(std::move(owned), *suite, std::move(c_ap), std::move(s_ap), std::move(info)));
}

}  // namespace

// Bounds Run by ctx: the remaining time becomes the stream's timeouts and the end of ctx closes
// the stream. Both timeouts are set to zero again on success, so the handshake's deadline does not
// carry over to the connection.
asio::awaitable<core::Result<std::unique_ptr<Conn>>> Handshake(const core::Context& ctx,
                                                               std::unique_ptr<net::Stream> stream,
                                                               const ClientConfig& cfg) {
  // Without a name there is nothing to match the certificate against, so an empty one is accepted
  // only when verification is off.
  if (cfg.server_name.empty() && !cfg.insecure_skip_verify) co_return core::Fail("tls13: server name is empty");
  if (auto e = ctx.Err()) {
    stream->Close();
    co_return core::Fail(*e);
  }
  net::Stream& s = *stream;
  if (auto left = ctx.Remaining()) {
    // Time that has just run out is raised to 1 ns, because zero is the value used below to lift
    // the limit.
    s.SetReadTimeout(std::max(*left, std::chrono::nanoseconds(1)));
    s.SetWriteTimeout(std::max(*left, std::chrono::nanoseconds(1)));
  }
  // Ending ctx closes the stream, which ends any pending read or write.
  auto reg = ctx.OnDone([&s] { s.Close(); });
  // s stays valid even when Run moves stream into the connection, since only the owning pointer
  // moves and not the object it points to.
  auto result = co_await Run(s, stream, cfg);
  // Replaced as soon as Run is over, because the callback holds a reference to s and must not
  // outlast the stream.
  reg = core::CancelRegistration();
  if (!result) {
    if (stream) stream->Close();
    // When ctx ended, the read or write failed only because the stream was closed under it, so the
    // context's error is reported in place of that one.
    if (auto e = ctx.Err()) co_return core::Fail(core::Wrap(*e, "tls13: handshake"));
    co_return core::Fail(result.error());
  }
  (*result)->SetReadTimeout(std::chrono::nanoseconds(0));
  (*result)->SetWriteTimeout(std::chrono::nanoseconds(0));
  co_return result;
}

}  // namespace zanthera::tls13
