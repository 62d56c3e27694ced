#pragma once
// `openssl s_server` on loopback for tests and benchmarks: a real TLS
// server, started on a free port and killed and reaped when the value ends.
// The same for `gnutls-serv` (GnuTLS), which listens on every address of
// the port; tests connect to it on loopback only.
//
//   auto srv = OpensslServer::Start({.cert = dir + "/server.pem", .key = dir + "/server.key",
//                                    .extra = {"-tls1_3", "-rev"}});
//   (*srv)->Addr();   // "127.0.0.1:PORT", accepting connections
//   auto g = OpensslServer::Start({.program = TlsServerProgram::kGnutls, .cert = ..., .key = ...,
//                                  .extra = {"--echo"}});

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "core/err.h"

namespace zanthera::shadowtls {

enum class TlsServerProgram { kOpenssl, kGnutls };

struct OpensslServerSpec {
  TlsServerProgram program = TlsServerProgram::kOpenssl;
  std::string cert;  // PEM files
  std::string key;
  std::vector<std::string> extra;  // more s_server (gnutls-serv) arguments
  int stdout_fd = -1;              // where its output goes; -1: nowhere
};

class OpensslServer {
 public:
  // Ready once it listens on its port (within 5 s). Failure: the spawn's
  // error or "openssl s_server did not start" ("gnutls-serv did not start").
  [[nodiscard]] static core::Result<std::unique_ptr<OpensslServer>> Start(const OpensslServerSpec& spec);
  ~OpensslServer();
  OpensslServer(const OpensslServer&) = delete;
  OpensslServer& operator=(const OpensslServer&) = delete;

  std::string Addr() const;

 private:
  OpensslServer() = default;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdin_ = -1;  // kept open: s_server ends when its input does
};

// A port on 127.0.0.1 that nothing listens on right now.
int FreeLoopbackPort();

}  // namespace zanthera::shadowtls
