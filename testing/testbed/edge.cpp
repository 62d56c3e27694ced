/*
 * Checks an edge's settings, makes its certificates by running openssl, and starts one server for
 * each configured carrier inside one process. Edge::Start fixes the order: check, work directory,
 * certificates, stream relays, then carriers, since each step reads what the earlier ones left in
 * Impl. The mutex in Impl guards the address map and the stopped flag, which decide what counts as
 * running. A control socket has a thread of its own that cuts its input into lines and hands them
 * to Edge::Control, so another process can list or stop carriers; SendControl is the client side
 * of that exchange.
 */
#include "testing/testbed/edge.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/format.h"
#include "core/process.h"
#include "platform/net/addr.h"
#include "testing/anytls/anytls_server.h"
#include "testing/hysteria2/server.h"
#include "testing/shadowtls/openssl_server.h"
#include "testing/shadowtls/shadowtls_server.h"
#include "testing/streamrelay/stream_relay.h"

namespace zanthera::testbed {

namespace fs = std::filesystem;

namespace {

// CheckCarrier refuses names outside this set, which is what lets StartCarrier take its last
// branch to mean one of the two hysteria2 profiles. A new profile needs an entry here and a branch
// in both StartCarrier and StopCarrier.
const std::set<std::string>& KnownCarriers() {
  static const std::set<std::string> known = {kCarrierShadowTLS, kCarrierAnyTLS, kCarrierHy2, kCarrierHy2Salamander};
  return known;
}

// A file that cannot be opened gives an empty string rather than an error.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The arguments must not be empty: the first one, the openssl subcommand, names the failed step in
// the error, as in "edge: openssl req".
core::Result<void> Openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = core::RunCombinedOutput(core::Background(), core::Command{.argv = argv});
  if (!r) return core::Fail(core::Wrap(r.error(), "edge: openssl " + args.front()));
  return core::Ok();
}

// A test CA in `dir` (ca.pem, ca.key) and a certificate it signed for every
// name and address (server.pem, server.key).
core::Result<void> MakeCertificates(const std::string& dir, const std::vector<std::string>& names,
                                    const std::vector<std::string>& ips) {
  // Shared by both key requests. -nodes leaves the private keys unencrypted, so openssl asks for
  // no passphrase and the servers can load the key unattended.
  const std::string ec[] = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), std::begin(ec), std::end(ec));
  ca.insert(ca.end(),
            {"-days", "2", "-subj", "/CN=zanthera testbed CA", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"});
  // The CA has to exist before the last step, which signs with ca.pem and ca.key.
  ZA_RETURN_IF_ERROR(Openssl(ca));
  // Without -x509 this makes a signing request instead of a second self-signed certificate.
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), std::begin(ec), std::end(ec));
  csr.insert(csr.end(), {"-subj", "/CN=" + names.front(), "-keyout", dir + "/server.key", "-out", dir + "/server.csr"});
  ZA_RETURN_IF_ERROR(Openssl(csr));
  std::string san = "subjectAltName=";
  for (const auto& n : names) san += "DNS:" + n + ",";
  for (const auto& ip : ips) san += "IP:" + ip + ",";
  san.pop_back();
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it.
  std::ofstream(dir + "/ext.cnf") << san << "\n";
  return Openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
                  "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext.cnf", "-out", dir + "/server.pem"});
}

core::Result<void> CheckRoute(const std::string& ticket, const std::string& target) {
  if (ticket.empty()) return core::Fail("edge: a route has an empty ticket");
  // Parsed only as a check; the routes keep the text form. A host name fails here, so no route
  // depends on name lookup.
  auto ap = net::AddrPort::Parse(target);
  if (!ap) return core::Fail(fmt::format("edge: route {}: {} is not a numeric ip:port", ticket, target));
  return core::Ok();
}

core::Result<void> CheckCarrier(const std::string& name, const CarrierSettings& c) {
  if (!KnownCarriers().contains(name)) return core::Fail(fmt::format("edge: unknown carrier {}", core::Quote(name)));
  if (c.Password.empty()) return core::Fail(fmt::format("edge: carrier {} has no password", name));
  if (name == kCarrierHy2Salamander && c.Salamander.empty())
    return core::Fail(fmt::format("edge: carrier {} has no salamander password", name));
  return core::Ok();
}

// Runs in ParseEdgeConfig and again in Edge::Start, so a configuration built in code meets the
// same rules as one read from JSON. An empty carrier table passes and gives an edge with no
// servers.
core::Result<void> CheckConfig(const EdgeConfig& cfg) {
  if (cfg.Routes.empty()) return core::Fail("edge: no routes");
  if (cfg.ServerNames.empty()) return core::Fail("edge: no server names");
  if (!core::IPAddr::Parse(cfg.ListenIP))
    return core::Fail(fmt::format("edge: listen ip {} is not an address", cfg.ListenIP));
  for (const auto& [ticket, target] : cfg.Routes) ZA_RETURN_IF_ERROR(CheckRoute(ticket, target));
  for (const auto& [ticket, target] : cfg.ExitRoutes) {
    ZA_RETURN_IF_ERROR(CheckRoute(ticket, target));
    // Map keys are already unique within one table, so only a ticket present in both needs a
    // check. StreamRoutes merges the two tables, and there the Worker route would silently replace
    // the exit.
    if (cfg.Routes.contains(ticket)) return core::Fail(fmt::format("edge: ticket {} routes twice", ticket));
  }
  for (const auto& [name, c] : cfg.Carriers) ZA_RETURN_IF_ERROR(CheckCarrier(name, c));
  return core::Ok();
}

// Dereferences the parsed address without a test, so it may only be called on a configuration that
// CheckConfig has accepted.
std::string ListenAddr(const EdgeConfig& cfg, const CarrierSettings& c) {
  return net::AddrPort{*core::IPAddr::Parse(cfg.ListenIP), c.Port}.String();
}

}  // namespace

core::Result<EdgeConfig> ParseEdgeConfig(std::string_view json) {
  // With exceptions turned off, bad syntax comes back as a discarded value. The typed reads below
  // still throw when a value has the wrong type, hence the try block.
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return core::Fail("edge: the configuration is not a JSON object");
  // Keys that are absent keep the defaults of EdgeConfig, and keys not named below are ignored, so
  // the same JSON object can hold settings for other readers.
  EdgeConfig cfg;
  try {
    if (j.contains("listen_ip")) cfg.ListenIP = j.at("listen_ip").get<std::string>();
    if (j.contains("server_names")) cfg.ServerNames = j.at("server_names").get<std::vector<std::string>>();
    if (j.contains("work_dir")) cfg.WorkDir = j.at("work_dir").get<std::string>();
    if (j.contains("routes")) cfg.Routes = j.at("routes").get<std::map<std::string, std::string>>();
    if (j.contains("exit_routes")) cfg.ExitRoutes = j.at("exit_routes").get<std::map<std::string, std::string>>();
    if (j.contains("carriers")) {
      for (const auto& [name, c] : j.at("carriers").items()) {
        CarrierSettings s;
        s.Port = c.value("port", uint16_t{0});
        s.Password = c.value("password", std::string());
        s.Salamander = c.value("salamander", std::string());
        s.Strict = c.value("strict", false);
        cfg.Carriers[name] = s;
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(fmt::format("edge: the configuration: {}", e.what()));
  }
  ZA_RETURN_IF_ERROR(CheckConfig(cfg));
  return cfg;
}

// The state behind one Edge. StartAll and StartCarrier fill it, and StopCarrier and StopAll wind
// it down. Members are destroyed in reverse order of declaration, so the servers go before the
// relays they point to.
struct Edge::Impl {
  EdgeConfig cfg;
  std::string dir;
  // True only when Start made the directory itself. A directory given as WorkDir stays on disk
  // after StopAll, with its key files.
  bool own_dir = false;
  std::string ca_pem, cert_pem;
  mutable std::mutex mu;
  // One relay per Worker address, shared by the stream carriers.
  std::map<std::string, std::unique_ptr<streamrelay::StreamRelay>> relays;
  std::unique_ptr<shadowtls::OpensslServer> target;
  std::unique_ptr<shadowtls::ShadowTLSServer> stls;
  std::unique_ptr<anytlsserver::AnyTLSServer> anytls;
  std::unique_ptr<hy2test::Server> hy2, hy2_salamander;
  std::map<std::string, std::string> addrs;  // guarded by mu
  bool stopped = false;

  // Ticket -> the stream relay in front of its Worker, or the Worker's exit.
  std::map<std::string, std::string> StreamRoutes() const {
    // Begins with the exits, which need no relay, then points each Worker ticket at its relay's
    // address instead of the Worker's own. at() throws when a relay is absent, so StartAll has to
    // create the relays before a stream carrier starts.
    std::map<std::string, std::string> out = cfg.ExitRoutes;
    for (const auto& [ticket, target] : cfg.Routes) out[ticket] = relays.at(target)->Addr();
    return out;
  }

  // The hysteria2 servers get the Worker addresses directly, so an edge with only those carriers
  // starts no relays.
  bool WantsStreams() const {
    return cfg.Carriers.contains(kCarrierShadowTLS) || cfg.Carriers.contains(kCarrierAnyTLS);
  }

  core::Result<void> StartAll() {
    if (WantsStreams()) {
      for (const auto& [ticket, target] : cfg.Routes) {
        // Two tickets for the same Worker address share one relay.
        if (relays.contains(target)) continue;
        auto r = streamrelay::StreamRelay::Start("127.0.0.1:0", target);
        if (!r) return core::Fail(core::Wrap(r.error(), "edge: stream relay"));
        relays[target] = std::move(*r);
      }
    }
    // The first failure ends the loop and leaves earlier servers running; the Edge that owns this
    // Impl stops them in its destructor.
    for (const auto& [name, c] : cfg.Carriers) ZA_RETURN_IF_ERROR(StartCarrier(name, c));
    return core::Ok();
  }

  core::Result<void> StartCarrier(const std::string& name, const CarrierSettings& c) {
    const std::string listen = ListenAddr(cfg, c);
    std::string addr;
    if (name == kCarrierShadowTLS) {
      // The shadowtls server takes this target's address as an option, so the target must be
      // listening first. -tls1_3 limits it to TLS 1.3.
      auto t = shadowtls::OpensslServer::Start(
          {.cert = dir + "/server.pem", .key = dir + "/server.key", .extra = {"-tls1_3"}});
      if (!t) return core::Fail(core::Wrap(t.error(), "edge: handshake target"));
      target = std::move(*t);
      auto s = shadowtls::ShadowTLSServer::Start({.listen = listen,
                                                  .handshake_target = target->Addr(),
                                                  .password = c.Password,
                                                  .strict = c.Strict,
                                                  .routes = StreamRoutes()});
      if (!s) return core::Fail(core::Wrap(s.error(), "edge: " + name));
      stls = std::move(*s);
      addr = stls->Addr();
    } else if (name == kCarrierAnyTLS) {
      // This server takes the certificate and key as PEM text, while the other carriers' options
      // take file paths.
      auto s = anytlsserver::AnyTLSServer::Start({.Listen = listen,
                                                  .Password = c.Password,
                                                  .ServerName = cfg.ServerNames.front(),
                                                  .Routes = StreamRoutes(),
                                                  .CertificatePEM = cert_pem,
                                                  .KeyPEM = ReadAll(dir + "/server.key")});
      if (!s) return core::Fail(core::Wrap(s.error(), "edge: " + name));
      anytls = std::move(*s);
      addr = anytls->Addr();
    } else {
      // Both hysteria2 profiles share this branch. A Salamander password set on the plain profile
      // is dropped here, and only the Worker routes are passed, not the exits.
      const bool salamander = name == kCarrierHy2Salamander;
      auto s = hy2test::Server::Start({.listen = listen,
                                       .cert_file = dir + "/server.pem",
                                       .key_file = dir + "/server.key",
                                       .password = c.Password,
                                       .salamander = salamander ? c.Salamander : "",
                                       .routes = cfg.Routes});
      if (!s) return core::Fail(core::Wrap(s.error(), "edge: " + name));
      addr = (*s)->Addr();
      (salamander ? hy2_salamander : hy2) = std::move(*s);
    }
    // The address is published only after the server has started, and is the one the server
    // reports, because a configured port of 0 becomes a real port only then.
    std::lock_guard lock(mu);
    addrs[name] = addr;
    return core::Ok();
  }

  // Taking the name out of the map under the lock claims the stop: a second call for the same
  // carrier finds no entry and fails. The server is stopped after the lock is released, so Addrs
  // need not wait for it. The server object stays in place, and StopAll will call Stop on it
  // again.
  core::Result<void> StopCarrier(std::string_view name) {
    {
      std::lock_guard lock(mu);
      if (!addrs.contains(std::string(name)))
        return core::Fail(fmt::format("edge: carrier {} is not running", core::Quote(name)));
      addrs.erase(std::string(name));
    }
    if (name == kCarrierShadowTLS) {
      stls->Stop();
      target.reset();
    } else if (name == kCarrierAnyTLS) {
      anytls->Stop();
    } else if (name == kCarrierHy2) {
      hy2->Stop();
    } else {
      hy2_salamander->Stop();
    }
    return core::Ok();
  }

  // Runs from both Stop and the destructor; the flag turns every call after the first into a
  // no-op. Carrier servers stop before the handshake target and the relays they forward to.
  void StopAll() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      addrs.clear();
    }
    if (stls) stls->Stop();
    if (anytls) anytls->Stop();
    if (hy2) hy2->Stop();
    if (hy2_salamander) hy2_salamander->Stop();
    target.reset();
    for (auto& [_, r] : relays) r->Stop();
    if (own_dir) {
      // The error_code form does not throw on a failed removal, which matters because this also
      // runs from a destructor.
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  }
};

Edge::Edge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Edge::~Edge() { Stop(); }

core::Result<std::unique_ptr<Edge>> Edge::Start(EdgeConfig cfg) {
  ZA_RETURN_IF_ERROR(CheckConfig(cfg));
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(cfg);
  if (impl->cfg.WorkDir.empty()) {
    // mkdtemp overwrites the six X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string tmpl = (fs::temp_directory_path() / "za-edge-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return core::Fail("edge: cannot make a work directory");
    impl->dir = tmpl;
    impl->own_dir = true;
  } else {
    impl->dir = impl->cfg.WorkDir;
    std::error_code ec;
    // An existing directory is not an error. The chmod that follows limits it to its owner before
    // any private key is written there.
    fs::create_directories(impl->dir, ec);
    if (ec) return core::Fail(fmt::format("edge: work directory {}: {}", impl->dir, ec.message()));
    ::chmod(impl->dir.c_str(), 0700);
  }
  // From here on each early return destroys the Edge, whose destructor stops what has started and
  // removes a directory of its own. The constructor is private, so make_unique cannot be used.
  std::unique_ptr<Edge> edge(new Edge(std::move(impl)));
  Impl& in = *edge->impl_;
  std::vector<std::string> ips = {"127.0.0.1"};
  if (in.cfg.ListenIP != "127.0.0.1") ips.push_back(in.cfg.ListenIP);
  ZA_RETURN_IF_ERROR(MakeCertificates(in.dir, in.cfg.ServerNames, ips));
  // Read before StartAll, because the AnyTLS server is handed cert_pem when it starts.
  in.ca_pem = ReadAll(in.dir + "/ca.pem");
  in.cert_pem = ReadAll(in.dir + "/server.pem");
  ZA_RETURN_IF_ERROR(in.StartAll());
  return edge;
}

// Returns a copy made under the lock, so a caller can walk it while another thread stops a
// carrier.
std::map<std::string, std::string> Edge::Addrs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->addrs;
}
const std::string& Edge::CACertificatePEM() const { return impl_->ca_pem; }
const std::string& Edge::CertificatePEM() const { return impl_->cert_pem; }
std::string Edge::CAFile() const { return impl_->dir + "/ca.pem"; }
core::Result<void> Edge::StopCarrier(std::string_view carrier) { return impl_->StopCarrier(carrier); }
void Edge::Stop() { impl_->StopAll(); }

// Only the end of the line is trimmed. "stop anytls-v2\r\n" becomes "stop anytls-v2", and dropping
// its first five characters leaves the carrier name. A bare "stop " loses its space and is
// answered as an unknown command.
std::string Edge::Control(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
  if (line == "carriers") {
    std::string out;
    for (const auto& [name, _] : Addrs()) out += (out.empty() ? "" : " ") + name;
    return out;
  }
  if (line.starts_with("stop ")) {
    auto r = StopCarrier(line.substr(5));
    return r ? "ok" : "error: " + r.error().Message();
  }
  return fmt::format("error: unknown command {}", core::Quote(line));
}

struct ControlSocket::Impl {
  std::string path;
  // Borrowed, not owned: the Edge must outlive the ControlSocket, whose thread calls it.
  Edge* edge = nullptr;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread loop;

  void Serve() {
    while (!stop) {
      // The 100 ms limit lets the loop notice the stop flag when no client connects. Connections
      // are answered one after another on this thread, so the destructor's join also waits for the
      // one in progress.
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Answer(c);
      ::close(c);
    }
  }

  // Reads lines until the peer closes or 5 s pass without one.
  void Answer(int c) {
    // Holds the unfinished tail between reads. After "carriers\nstop any" the first line is
    // answered and "stop any" waits for its newline. More than 4096 bytes held after a read ends
    // the connection without a reply.
    std::string buf;
    char chunk[512];
    for (;;) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      const ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
      if (buf.size() > 4096) return;
      for (size_t nl; (nl = buf.find('\n')) != std::string::npos;) {
        std::string reply = edge->Control(std::string_view(buf).substr(0, nl)) + "\n";
        buf.erase(0, nl + 1);
        // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
        // whole process.
        if (::send(c, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }
};

namespace {

core::Result<sockaddr_un> UnixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that the zeroed struct still leaves a terminating
  // zero byte after it.
  if (path.size() >= sizeof a.sun_path) return core::Fail(fmt::format("edge: socket path {} is too long", path));
  std::copy(path.begin(), path.end(), a.sun_path);
  return a;
}

}  // namespace

ControlSocket::ControlSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlSocket::~ControlSocket() {
  // The thread must be joined before the descriptor is closed, or it could poll a number that has
  // since been reused for another file.
  impl_->stop = true;
  if (impl_->loop.joinable()) impl_->loop.join();
  if (impl_->fd >= 0) ::close(impl_->fd);
  ::unlink(impl_->path.c_str());
}

core::Result<std::unique_ptr<ControlSocket>> ControlSocket::Start(const std::string& path, Edge* edge) {
  ZA_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddr(path));
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->edge = edge;
  impl->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->fd < 0) return core::Fail("edge: control socket: socket failed");
  ::unlink(path.c_str());
  // The mask makes bind create the socket file without access for group or others, leaving no gap
  // before a later chmod. The mask belongs to the whole process, so it is restored at once.
  const mode_t old = ::umask(0077);
  const int b = ::bind(impl->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::listen(impl->fd, 8) != 0) {
    ::close(impl->fd);
    return core::Fail(fmt::format("edge: control socket {}: {}", path, std::strerror(errno)));
  }
  // The thread keeps a raw pointer to Impl. Moving the unique_ptr into the ControlSocket does not
  // move the object, so the pointer stays valid until the destructor has joined the thread.
  Impl* in = impl.get();
  impl->loop = std::thread([in] { in->Serve(); });
  return std::unique_ptr<ControlSocket>(new ControlSocket(std::move(impl)));
}

core::Result<std::string> SendControl(const std::string& path, std::string_view line) {
  ZA_ASSIGN_OR_RETURN(sockaddr_un addr, UnixAddr(path));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail("edge: control: socket failed");
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved because close may change errno.
    const int e = errno;
    ::close(fd);
    return core::Fail(fmt::format("edge: control {}: {}", path, std::strerror(e)));
  }
  std::string out = std::string(line) + "\n";
  std::string reply;
  bool whole = false;
  if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size())) {
    char c;
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Reads one byte at a time to stop exactly at the newline. The 10 s limit applies to each
      // byte, not to the whole reply.
      if (::poll(&p, 1, 10000) <= 0 || ::read(fd, &c, 1) != 1) break;
      if (c == '\n') {
        whole = true;
        break;
      }
      reply += c;
    }
  }
  ::close(fd);
  // A reply cut off before its newline counts as none, so a caller never takes part of an answer
  // for the whole.
  if (!whole) return core::Fail(fmt::format("edge: control {}: no reply", path));
  return reply;
}

}  // namespace zanthera::testbed
