/*
 * Builds the `home` command tree and runs its three subcommands against the invoking user's file
 * store. Serving settles a listen address and an origin, checks one against the other, loads a
 * certificate for an https origin, then opens the store, binds the listener and records the origin
 * in a small file. Login runs as a process of its own and reads that file to learn which origin to
 * make a ticket for. Logout works on the store alone, so store and file are what the separate runs
 * share.
 */
#include "cmd/zanthera/commands/worker/home.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/files_request.h"
#include "cmd/zanthera/commands/shared/status_doctor.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/clock.h"
#include "core/ip.h"
#include "core/os_error.h"
#include "platform/httpserver/server.h"
#include "platform/net/addr.h"
#include "platform/net/listener.h"
#include "platform/net/stream.h"
#include "protocol/agentv1connect/local.connect.h"
#include "worker/files/home.h"
#include "worker/files/home_origin.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::Result;

// Used when --listen is absent; an explicit --listen carries its own port.
constexpr int kHomePort = 9916;
constexpr char kHomeOriginFile[] = "home-origin";
constexpr char kHomeNotBound[] = "Home must bind a specific Worker overlay or loopback IP and nonzero port";
// One text for three failures: wrong name, not yet valid, and expired.
constexpr char kHomeCertRefused[] = "TLS certificate is expired or does not match the private origin";

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so --tls-cert
// and --tls-key must name the files themselves. Links in parent directories are still followed.
Result<std::string> ReadHomeText(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.valid()) return Fail(core::ErrnoErr(errno, "open", path));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    // A signal can interrupt the read before a byte arrives; that is a retry, not a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(core::ErrnoErr(errno, "read", path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each chunk, so the text overshoots the limit by at most one buffer. Exactly
    // 1048576 bytes pass, one more fails.
    if (out.size() > (1 << 20)) return Fail(core::Err("read " + path + ": file too large"));
  }
  return out;
}

// `home-origin` in the state directory of the invoking user's file store.
Result<std::string> HomeOriginPath() {
  ZA_ASSIGN_OR_RETURN(std::string home, invokerHome());
  return home + "/" + kStateDirName + "/files/" + kHomeOriginFile;
}

// Truncates and rewrites an existing file in place; a new one is 0600.
Result<void> WriteHomeOrigin(const std::string& origin) {
  ZA_ASSIGN_OR_RETURN(std::string path, HomeOriginPath());
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Fail(core::ErrnoErr(errno, "open", path));
  // Written without a line end because HomeLogin puts the text unchanged in front of
  // "/home#login=".
  return core::WriteAll(fd.fd, origin, path);
}

// Arguments are checked before the store is opened, and the origin is recorded after the listener
// is bound. A start refused before that point leaves the origin recorded by an earlier run as it
// was.
Result<void> HomeServe(const Invocation& inv) {
  ZA_RETURN_IF_ERROR(actAsInvoker("home"));
  std::string listen = inv.String("listen");
  std::string origin = inv.String("origin");
  const std::string& cert = inv.String("tls-cert");
  const std::string& key = inv.String("tls-key");
  if (listen.empty()) {
    const clientcli::Runtime rt = WorkerRuntime(inv);
    auto status = rt.ClientWithTimeout(kAgentCallTimeout).GetStatus(inv.ctx, {});
    if (!status) return Fail(rt.Wrap(status.error()));
    const std::string ip = status->message.overlay_ip();
    listen = (ip.find(':') != std::string::npos ? "[" + ip + "]" : ip) + ":" + std::to_string(kHomePort);
  }
  if (origin.empty()) origin = "http://" + listen;
  ZA_RETURN_IF_ERROR(validateHomeListen(listen, origin));
  ZA_ASSIGN_OR_RETURN(workerfiles::HomeOrigin parsed, workerfiles::ParseHomeOrigin(origin));
  httpserver::Options options{
      .max_header_bytes = 16384,
      .read_header_timeout = std::chrono::seconds(10),
      .idle_timeout = std::chrono::seconds(60),
      .read_timeout = std::chrono::seconds(300),
      .write_timeout = std::chrono::seconds(1800),
      // Past this many connections, idle ones make room for new ones.
      .max_connections = 4096,
  };
  // With an https origin and no --tls-cert, the empty path fails to open, so the command ends here
  // instead of serving without a certificate.
  if (parsed.HTTPS) {
    ZA_ASSIGN_OR_RETURN(HomeCertificate c, loadHomeCertificate(cert, key, parsed.Host));
    auto tls = std::make_shared<net::TLSServerConfig>();
    tls->CertificatePEM = std::move(c.ChainPEM);
    tls->KeyPEM = std::move(c.KeyPEM);
    tls->MinVersion = net::kVersionTLS12;
    options.tls = std::move(tls);
  } else if (!cert.empty() || !key.empty()) {
    // Ignoring the options would give plain HTTP to a user who asked for a certificate.
    return Fail("TLS certificate options require an HTTPS origin");
  }

  ZA_ASSIGN_OR_RETURN(auto store, openFilesStore());
  // The handler's callback keeps this bare pointer, so the store has to outlive the handler and
  // the server.
  workerfiles::Store* files = store.get();
  auto handler = workerfiles::HomeHandler(
      *store, origin, [files](const core::Context& ctx) { return publishWorkerFiles(ctx, *files); });
  if (!handler) {
    (void)store->Close();
    return Fail(handler.error());
  }
  net::Runtime rt(0);
  // Bind before writing the origin file: if another server holds the port, home-origin must go on
  // naming that server's origin.
  auto listener = net::Listen(rt.Executor(), "tcp", listen);
  if (!listener) {
    (void)store->Close();
    return Fail(listener.error());
  }
  if (auto w = WriteHomeOrigin(origin); !w) {
    (void)store->Close();
    return Fail(w.error());
  }
  {
    // The inner block destroys the server before the runtime it runs on is stopped and before the
    // store its handler uses is closed.
    httpserver::Server server(rt.Executor(), std::move(*listener), *handler, options);
    server.Start();
    // Serves until an interrupt or terminate signal ends the command's
    // context; closing the server closes every connection.
    while (inv.ctx.SleepFor(std::chrono::hours(24))) {
    }
    server.Stop();
  }
  rt.Stop();
  return store->Close();
}

// Asks the store for a ticket and never contacts a server. With --origin the recorded file is not
// read, so a link can be made for an origin that nobody serves yet.
Result<void> HomeLogin(const Invocation& inv) {
  ZA_RETURN_IF_ERROR(actAsInvoker("home"));
  ZA_ASSIGN_OR_RETURN(auto store, openFilesStore());
  std::string origin = inv.String("origin");
  if (origin.empty()) {
    auto path = HomeOriginPath();
    // A home directory that can't be resolved and a file that can't be read end in the same
    // message below.
    auto text = path ? ReadHomeText(*path) : Result<std::string>(Fail(path.error()));
    if (!text) {
      (void)store->Close();
      return Fail("Worker Home is not configured; start za home serve");
    }
    origin = *text;
  }
  auto ticket = store->NewHomeTicket(origin);
  if (!ticket) {
    (void)store->Close();
    return Fail(ticket.error());
  }
  // The ticket follows '#', and browsers do not send that part of a URL with the page request.
  ZA_RETURN_IF_ERROR(
      inv.cmd.Out()(origin + "/home#login=" + *ticket + "\n" +
                    "This owner login link expires in 2 minutes and can be used once. Do not share it.\n"));
  return store->Close();
}

Result<void> HomeLogoutAll(const Invocation&) {
  ZA_RETURN_IF_ERROR(actAsInvoker("home"));
  ZA_ASSIGN_OR_RETURN(auto store, openFilesStore());
  auto r = store->RevokeHomeSessions();
  // Close before looking at the result, so a failed revocation still closes the store. If both
  // fail, the revocation error is the one reported.
  auto c = store->Close();
  if (!r) return r;
  return c;
}

// These deleters let unique_ptr free the OpenSSL objects on each early return of
// loadHomeCertificate.
struct HomeX509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct HomePkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct HomeBioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// OpenSSL keeps errors in a queue per thread. Entries left there could be taken for the failure of
// a later TLS call, so the queue is emptied here.
Result<void> HomeCertFailure(std::string_view why) {
  ERR_clear_error();
  return Fail(core::Err("load Worker Home certificate: " + std::string(why)));
}

}  // namespace

// Parsing serves the checks alone. The result is the original PEM text, so intermediates that
// follow the first certificate are kept.
Result<HomeCertificate> loadHomeCertificate(const std::string& cert_path, const std::string& key_path,
                                            const std::string& host) {
  auto chain = ReadHomeText(cert_path);
  if (!chain) return Fail(core::Wrap(chain.error(), "load Worker Home certificate"));
  auto key = ReadHomeText(key_path);
  if (!key) return Fail(core::Wrap(key.error(), "load Worker Home certificate"));
  // The BIO reads the string's own memory without copying it, so chain and key may be moved only
  // after parsing. The 1 MiB limit of ReadHomeText keeps the size within int.
  std::unique_ptr<BIO, HomeBioFree> cb(BIO_new_mem_buf(chain->data(), static_cast<int>(chain->size())));
  // This takes the first certificate in the file, so the leaf must come before its intermediates;
  // otherwise the key check below fails.
  std::unique_ptr<X509, HomeX509Free> leaf(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
  if (!leaf) return Fail(HomeCertFailure("no certificate in " + cert_path).error());
  std::unique_ptr<BIO, HomeBioFree> kb(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
  std::unique_ptr<EVP_PKEY, HomePkeyFree> pkey(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
  if (!pkey) return Fail(HomeCertFailure("no private key in " + key_path).error());
  if (X509_check_private_key(leaf.get(), pkey.get()) != 1) {
    return Fail(HomeCertFailure("private key does not match the certificate").error());
  }
  ERR_clear_error();
  bool matches = false;
  if (auto ip = core::IPAddr::Parse(host); ip) {
    matches = X509_check_ip_asc(leaf.get(), host.c_str(), 0) == 1;
  } else {
    matches = X509_check_host(leaf.get(), host.data(), host.size(), 0, nullptr) == 1;
  }
  time_t now = static_cast<time_t>(core::UnixSeconds(core::WallNow()));
  // X509_cmp_time is negative when the certificate's time is at or before now. With now 1000,
  // notBefore 900 and notAfter 950 both are negative: started and ended are true, and the
  // certificate is refused.
  const bool started = X509_cmp_time(X509_get0_notBefore(leaf.get()), &now) <= 0;
  const bool ended = X509_cmp_time(X509_get0_notAfter(leaf.get()), &now) < 0;
  ERR_clear_error();
  if (!matches || !started || ended) return Fail(core::Err(kHomeCertRefused));
  return HomeCertificate{.ChainPEM = std::move(*chain), .KeyPEM = std::move(*key)};
}

// The origin is parsed first, so when both arguments are bad the origin's error is the one shown.
Result<void> validateHomeListen(const std::string& listen, const std::string& origin) {
  ZA_ASSIGN_OR_RETURN(workerfiles::HomeOrigin o, workerfiles::ParseHomeOrigin(origin));
  auto hp = net::SplitHostPort(listen);
  if (!hp || hp->second == 0) return Fail(kHomeNotBound);
  auto ip = core::IPAddr::Parse(hp->first);
  static const core::IPPrefix kOverlay = *core::IPPrefix::Parse("10.64.0.0/10");
  const bool loopback = ip && (ip->IsLoopback() || (ip->Is4In6() && ip->Unmap().IsLoopback()));
  if (!ip || !ip->Zone().empty() || !(kOverlay.Contains(*ip) || loopback)) return Fail(kHomeNotBound);
  const std::string port = o.Port.empty() ? (o.HTTPS ? "443" : "80") : o.Port;
  if (port != std::to_string(hp->second)) return Fail("origin port must match the private listener");
  // A host name such as home.test is not looked up; it passes on its port alone.
  if (auto oip = core::IPAddr::Parse(o.Host); oip && *oip != *ip) {
    return Fail("origin IP must match the private listener");
  }
  return core::Ok();
}

std::unique_ptr<Command> homeCmd() {
  auto c = std::make_unique<Command>("home");
  c->SetShort("Open the private Worker web home");

  auto login = std::make_unique<Command>("login");
  login->SetShort("Create a one-time browser login link");
  login->SetArgs(cmdline::NoArgs());
  // Empty means "not given", and HomeLogin then reads the recorded origin.
  login->Flags().String("origin", "", "exact private origin (defaults to configured Home origin)");
  login->SetRun(HomeLogin);
  // The command is moved away here, so its flags and run function must be set before.
  c->AddCommand(std::move(login));

  auto logout = std::make_unique<Command>("logout-all");
  logout->SetShort("Revoke all Worker browser sessions and unused login links");
  logout->SetArgs(cmdline::NoArgs());
  logout->SetRun(HomeLogoutAll);
  c->AddCommand(std::move(logout));

  auto serve = std::make_unique<Command>("serve");
  serve->SetShort("Serve Worker Home on its private address");
  serve->SetArgs(cmdline::NoArgs());
  serve->Flags().String("listen", "", "specific private IP:port (default Worker overlay IP:9916)");
  serve->Flags().String("origin", "",
                        "exact origin (default http://Worker-overlay-IP:9916; HTTPS requires certificate)");
  serve->Flags().String("tls-cert", "", "PEM certificate chain path");
  serve->Flags().String("tls-key", "", "PEM private key path");
  serve->SetRun(HomeServe);
  c->AddCommand(std::move(serve));
  return c;
}

}  // namespace zanthera::cmd
