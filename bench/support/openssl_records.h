#pragma once
// The carrier benchmarks' baseline writer: a TLS 1.3 client on OpenSSL's
// libssl that sends each frame with its own SSL_write, so that every frame
// is one record, as our carriers send them (openssl s_client fed on its
// standard input coalesces what has piled up into records of up to 16 KiB,
// which is less work per byte than ours does). Blocking sockets, one thread.
//
//   auto w = benchsupport::OpensslRecordWriter::Connect(port, ca_pem, &err);
//   w->Write(frame.data(), frame.size());   // one record
//   w->Cipher();                            // "TLS_AES_256_GCM_SHA384"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace zanthera::benchsupport {

class OpensslRecordWriter {
 public:
  // Connects to 127.0.0.1:port and completes a TLS 1.3 handshake, checking
  // the server against `ca_pem` (empty: unchecked). Null with *err set on
  // failure.
  static std::unique_ptr<OpensslRecordWriter> Connect(int port, const std::string& ca_pem, std::string* err) {
    std::unique_ptr<OpensslRecordWriter> w(new OpensslRecordWriter());
    w->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(w->ctx_, TLS1_3_VERSION);
    if (!ca_pem.empty()) {
      BIO* bio = BIO_new_mem_buf(ca_pem.data(), static_cast<int>(ca_pem.size()));
      while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        X509_STORE_add_cert(SSL_CTX_get_cert_store(w->ctx_), x);
        X509_free(x);
      }
      BIO_free(bio);
      SSL_CTX_set_verify(w->ctx_, SSL_VERIFY_PEER, nullptr);
    }
    w->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(w->fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      *err = "connect to the baseline server failed";
      return nullptr;
    }
    // As our carriers' sockets are.
    int one = 1;
    ::setsockopt(w->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    w->ssl_ = SSL_new(w->ctx_);
    SSL_set_fd(w->ssl_, w->fd_);
    if (SSL_connect(w->ssl_) != 1) {
      *err = "TLS handshake with the baseline server failed";
      return nullptr;
    }
    return w;
  }

  // One record of `n` bytes (at most 16 KiB).
  bool Write(const char* p, size_t n) { return SSL_write(ssl_, p, static_cast<int>(n)) == static_cast<int>(n); }

  std::string Cipher() const { return SSL_get_cipher_name(ssl_); }

  ~OpensslRecordWriter() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
  }

 private:
  OpensslRecordWriter() = default;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

}  // namespace zanthera::benchsupport
