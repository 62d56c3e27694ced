// 1,280-byte WireGuard packets per second through the QUIC carrier with
// Salamander (WGQUICBind -> our Hysteria2 server, counted as the server
// hands them to the route's backend), against an independent QUIC stack in
// the same run: an HTTP/3 download from Debian's gtlsserver with its
// gtlsclient (ngtcp2's example programs, packages ngtcp2-server and
// ngtcp2-client) on loopback, compared in payload bits per second. Raw QUIC
// datagrams of the same size between our own ngtcp2 endpoints (without
// Hysteria2 framing or Salamander, counted as the server receives them)
// are measured too, to tell the stack's share from the carrier's.
//
//   quic_carrier_bench [SECONDS [ONLY]]  prints one JSON object (min, median
//                                        and max of 3 rounds)
//
// ONLY ("raw", "salamander", "plain" or "gtls") runs that measure
// alone, for a profiler; the ratios are then not computed.
//
// The sender pushes as fast as it can; QUIC's congestion control decides
// what gets through, so the figures are delivered packets per second.
//
// "per_round" gives each round's figures with what went on meanwhile, to
// tell what a low round has in common with the others: per thread of this
// process (the sender, the test server, the busiest others: the session's
// thread first) the CPU and the voluntary (waiting) and involuntary
// (preempted) context switches; the process's CPU per delivered packet;
// how busy the processors this process may run on were, and how much of
// that was other programs'; and datagrams the UDP sockets dropped for a
// full receive buffer (the sink, which never reads, left out).

#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/process.h"
#include "device/tunnel/carriers/quic_carrier.h"
#include "platform/hysteria2/client.h"
#include "platform/net/stream.h"
#include "testing/hysteria2/server.h"

namespace {

using namespace std::chrono_literals;
using namespace zanthera;
namespace asio = boost::asio;

constexpr size_t kPacket = 1280;
constexpr int kRounds = 3;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "quic_carrier_bench: %s\n", what.c_str());
  std::exit(1);
}

// A UDP port that takes the relayed packets and discards them.
int SinkSocket(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) Die("bind sink");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Per-thread CPU and context switches of this process, from /proc, to see
// in a low round which thread stood still (scheduled out) or was busy.
struct ThreadTimes {
  double cpu_seconds = 0;
  uint64_t voluntary = 0, involuntary = 0;
};

std::map<int, ThreadTimes> ReadThreadTimes() {
  std::map<int, ThreadTimes> out;
  const double tick = double(::sysconf(_SC_CLK_TCK));
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const int tid = std::atoi(e->d_name);
    if (tid <= 0) continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream stat(base + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // Fields after the command's closing parenthesis: state is field 3,
    // utime and stime fields 14 and 15.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::vector<std::string> f((std::istream_iterator<std::string>(rest)), std::istream_iterator<std::string>());
    if (f.size() < 13) continue;
    ThreadTimes t;
    t.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / tick;
    std::ifstream status(base + "/status");
    for (std::string l; std::getline(status, l);) {
      if (l.rfind("voluntary_ctxt_switches:", 0) == 0) t.voluntary = std::stoull(l.substr(24));
      if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0) t.involuntary = std::stoull(l.substr(27));
    }
    out[tid] = t;
  }
  ::closedir(d);
  return out;
}

std::set<int> ThreadIDs() {
  std::set<int> ids;
  for (const auto& [tid, t] : ReadThreadTimes()) ids.insert(tid);
  return ids;
}

// The port of the sink, which never reads: its drops are not the QUIC
// sockets' and are left out of theirs.
uint16_t sink_port_for_drops = 0;

// Datagrams the UDP sockets of this network namespace dropped for a full
// receive buffer, the sink's left out (the drops column of /proc/net/udp
// and udp6): a QUIC socket that overflows shows here.
uint64_t SocketDrops() {
  uint64_t drops = 0;
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::vector<std::string> f((std::istream_iterator<std::string>(row)), std::istream_iterator<std::string>());
      if (f.size() < 13) continue;
      const auto colon = f[1].rfind(':');
      if (colon == std::string::npos) continue;
      if (std::stoul(f[1].substr(colon + 1), nullptr, 16) == sink_port_for_drops) continue;
      drops += std::stoull(f.back());
    }
  }
  return drops;
}

// What the threads named in `roles` did between `before` and now, and the
// busiest other thread, as JSON.
nlohmann::json ThreadUse(const std::map<int, ThreadTimes>& before, const std::map<int, std::string>& roles,
                         double secs) {
  nlohmann::json out = nlohmann::json::object();
  const auto after = ReadThreadTimes();
  auto use = [&](const ThreadTimes& t, const ThreadTimes& was) {
    return nlohmann::json{{"cpu_percent", std::round(1000 * (t.cpu_seconds - was.cpu_seconds) / secs) / 10},
                          {"voluntary_switches", t.voluntary - was.voluntary},
                          {"involuntary_switches", t.involuntary - was.involuntary}};
  };
  std::vector<std::pair<double, nlohmann::json>> others;
  for (const auto& [tid, t] : after) {
    auto b = before.find(tid);
    const ThreadTimes zero;
    const ThreadTimes& was = b == before.end() ? zero : b->second;
    auto role = roles.find(tid);
    if (role != roles.end())
      out[role->second] = use(t, was);
    else if (t.cpu_seconds > was.cpu_seconds)
      others.emplace_back(t.cpu_seconds - was.cpu_seconds, use(t, was));
  }
  // The session's thread is the busiest of the others.
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t i = 0; i < others.size() && i < 2; ++i) out["other_" + std::to_string(i + 1)] = others[i].second;
  return out;
}

// Busy time of the processors this process may run on, from /proc/stat, in
// seconds: with this process's own time taken off, what other programs
// took from our cores while a measure ran.
double AllowedCoresBusySeconds() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  std::ifstream stat("/proc/stat");
  const double tick = double(::sysconf(_SC_CLK_TCK));
  double busy = 0;
  for (std::string l; std::getline(stat, l);) {
    if (l.rfind("cpu", 0) != 0 || l.size() < 4 || !std::isdigit(static_cast<unsigned char>(l[3]))) continue;
    std::istringstream in(l.substr(3));
    int cpu = -1;
    uint64_t user = 0, nice = 0, system = 0, idle = 0, iowait = 0, irq = 0, softirq = 0;
    in >> cpu >> user >> nice >> system >> idle >> iowait >> irq >> softirq;
    if (cpu >= 0 && CPU_ISSET(cpu, &set)) busy += double(user + nice + system + irq + softirq) / tick;
  }
  return busy;
}

double ProcessCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// What one measure did besides its rate: per-thread use, the window's
// stalls and the machine's UDP buffer errors while it ran.
struct Diagnosis {
  nlohmann::json threads;
  uint64_t socket_drops = 0;
  double seconds = 0;
  double process_cpu_seconds = 0;  // this process, all threads
  double foreign_cpu_percent = 0;  // other programs on our cores
  double cores_busy_percent = 0;   // our cores' busy time, everyone's
};

// Brackets a measure: the threads' times and UDP errors at its start.
class Watch {
 public:
  explicit Watch(std::map<int, std::string> roles)
      : roles_(std::move(roles)),
        before_(ReadThreadTimes()),
        drops_(SocketDrops()),
        cores_busy_(AllowedCoresBusySeconds()),
        cpu_(ProcessCPUSeconds()),
        t0_(std::chrono::steady_clock::now()) {}
  Diagnosis Done() const {
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0_).count();
    Diagnosis d;
    d.threads = ThreadUse(before_, roles_, secs);
    d.socket_drops = SocketDrops() - drops_;
    d.seconds = secs;
    d.process_cpu_seconds = ProcessCPUSeconds() - cpu_;
    const double busy = AllowedCoresBusySeconds() - cores_busy_;
    d.cores_busy_percent = std::round(1000 * busy / secs) / 10;
    const double foreign = busy - d.process_cpu_seconds;
    d.foreign_cpu_percent = std::round(1000 * std::max(0.0, foreign) / secs) / 10;
    return d;
  }

 private:
  std::map<int, std::string> roles_;
  std::map<int, ThreadTimes> before_;
  uint64_t drops_ = 0;
  double cores_busy_ = 0, cpu_ = 0;
  std::chrono::steady_clock::time_point t0_;
};

// The threads that appeared since `before`, all given `role`.
void NameNewThreads(const std::set<int>& before, const std::string& role, std::map<int, std::string>& roles) {
  for (int tid : ThreadIDs())
    if (!before.contains(tid) && !roles.contains(tid)) roles[tid] = role;
}

// Sends for `d` with at most kWindow packets not yet counted at the server
// (a packet that never arrives frees its place after 20 ms without
// progress), then returns what `count` grew by per second, and how often
// the window was freed so: each is 20 ms the sender stood still, which
// weighs on the rate. The window keeps
// the sender from spending the run on packets that would only be dropped.
// A sender at the window's edge sleeps 50 us, as a device waits on its TUN,
// instead of spinning: spinning took a core from the threads it measures
// (the window holds milliseconds of packets, so the pipe stays full).
constexpr uint64_t kWindow = 256;

struct Measured {
  double per_second = 0;
  uint64_t stalls = 0;  // windows freed after 20 ms without progress
  Diagnosis diagnosis;
};

template <class Send, class Count>
Measured Rate(std::chrono::seconds d, std::map<int, std::string> roles, Send send, Count count) {
  roles[int(::syscall(SYS_gettid))] = "sender";
  const Watch watch(std::move(roles));
  Measured m;
  const uint64_t before = count();
  uint64_t sent = 0, seen = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const auto end = t0 + d;
  auto progress = t0;
  for (auto now = t0; now < end; now = std::chrono::steady_clock::now()) {
    const uint64_t delivered = count() - before;
    if (delivered != seen) {
      seen = delivered;
      progress = now;
    } else if (now - progress > 20ms) {
      sent = delivered;  // the rest was lost
      progress = now;
      ++m.stalls;
    }
    if (sent - std::min(sent, delivered) < kWindow) {
      send();
      ++sent;
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.per_second = double(count() - before) / secs;
  m.diagnosis = watch.Done();
  return m;
}

// Payload bits per second of one HTTP/3 download of `bytes` from
// gtlsserver to gtlsclient, from the client's start to its exit (its
// handshake included, which is a few milliseconds of a second-long run).
struct Download {
  double bits_per_second = 0;
  double children_cpu_percent = 0;  // gtlsserver's and gtlsclient's together
  uint64_t children_voluntary = 0, children_involuntary = 0;
  uint64_t socket_drops = 0;
  double foreign_cpu_percent = 0;  // other programs on our cores
};

double Seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

Download GtlsDownloadRate(const std::string& dir, uint64_t bytes) {
  const std::string htdocs = dir + "/htdocs", dl = dir + "/dl";
  ::mkdir(htdocs.c_str(), 0700);
  ::mkdir(dl.c_str(), 0700);
  {
    std::ofstream blob(htdocs + "/blob", std::ios::binary | std::ios::trunc);
    const std::string chunk(1 << 20, 'z');
    for (uint64_t left = bytes; left > 0; left -= std::min<uint64_t>(left, chunk.size()))
      blob.write(chunk.data(), static_cast<std::streamsize>(std::min<uint64_t>(left, chunk.size())));
  }
  uint16_t port = 0;
  ::close(SinkSocket(&port));
  auto server = core::SpawnProcess({.path = "/usr/sbin/gtlsserver",
                                    .argv = {"gtlsserver", "--quiet", "--htdocs=" + htdocs, "127.0.0.1",
                                             std::to_string(port), dir + "/server.key", dir + "/server.pem"}});
  if (!server) Die(server.error().Message());
  char local[16];
  std::snprintf(local, sizeof local, ":%04X ", port);
  bool bound = false;
  for (int i = 0; i < 250 && !bound; ++i) {
    std::ifstream udp("/proc/net/udp");
    const std::string table((std::istreambuf_iterator<char>(udp)), std::istreambuf_iterator<char>());
    bound = table.find(std::string("0100007F") + local) != std::string::npos;
    if (!bound) std::this_thread::sleep_for(20ms);
  }
  if (!bound) Die("gtlsserver did not bind");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/blob";
  auto [ctx, cancel] = core::WithTimeout(core::Background(), 120s);
  rusage ru0{};
  ::getrusage(RUSAGE_CHILDREN, &ru0);
  const uint64_t drops0 = SocketDrops();
  const double cores0 = AllowedCoresBusySeconds(), own0 = ProcessCPUSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = core::RunCombinedOutput(ctx, {.argv = {"gtlsclient", "--quiet", "--exit-on-all-streams-close",
                                                  "--download=" + dl, "127.0.0.1", std::to_string(port), url}});
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cancel();
  ::kill(*server, SIGTERM);
  ::waitpid(*server, nullptr, 0);
  struct stat st {};
  if (!r || ::stat((dl + "/blob").c_str(), &st) != 0 || uint64_t(st.st_size) != bytes)
    Die("gtlsclient did not download the whole file" + (r ? std::string() : ": " + r.error().Message()));
  ::unlink((dl + "/blob").c_str());
  rusage ru1{};
  ::getrusage(RUSAGE_CHILDREN, &ru1);
  Download out;
  out.bits_per_second = double(bytes) * 8 / secs;
  out.children_cpu_percent =
      std::round(1000 *
                 (Seconds(ru1.ru_utime) + Seconds(ru1.ru_stime) - Seconds(ru0.ru_utime) - Seconds(ru0.ru_stime)) /
                 secs) /
      10;
  out.children_voluntary = uint64_t(ru1.ru_nvcsw - ru0.ru_nvcsw);
  out.children_involuntary = uint64_t(ru1.ru_nivcsw - ru0.ru_nivcsw);
  out.socket_drops = SocketDrops() - drops0;
  const double children = Seconds(ru1.ru_utime) + Seconds(ru1.ru_stime) - Seconds(ru0.ru_utime) - Seconds(ru0.ru_stime);
  const double foreign = AllowedCoresBusySeconds() - cores0 - (ProcessCPUSeconds() - own0) - children;
  out.foreign_cpu_percent = std::round(1000 * std::max(0.0, foreign) / secs) / 10;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const auto secs = std::chrono::seconds(argc > 1 ? std::atoi(argv[1]) : 3);
  const std::string only = argc > 2 ? argv[2] : "";
  auto runs = [&](const char* what) { return only.empty() || only == what; };
  char tmpl[] = "/tmp/quic-carrier-bench-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) Die("mkdtemp");
  if (!hy2test::MakeTestCA(dir, "ca") || !hy2test::MakeTestServerCert(dir, "ca")) Die("certificates (openssl)");
  uint16_t sink_port = 0;
  const int sink = SinkSocket(&sink_port);
  sink_port_for_drops = sink_port;
  const std::string sink_addr = "127.0.0.1:" + std::to_string(sink_port);
  const std::string cert = std::string(dir) + "/server.pem", key = std::string(dir) + "/server.key",
                    ca = std::string(dir) + "/ca.pem";

  // Raw datagrams: a plain server, a client session, no relay framing. The
  // session runs on one thread of its own, as the carrier's do; the dialer
  // makes its socket on the process runtime, as theirs.
  auto raw_datagrams = [&]() {
    std::map<int, std::string> roles;
    const auto threads = ThreadIDs();
    auto server = hy2test::Server::Start({.cert_file = cert, .key_file = key, .password = "pw"});
    if (!server) Die(server.error().Message());
    NameNewThreads(threads, "server", roles);
    static net::Runtime& rt = net::Runtime::Lasting(1);
    net::Dialer dialer(net::Runtime::Process().Executor());
    auto ctx = core::Background();
    auto fut = asio::co_spawn(
        rt.Executor(),
        hysteria2::Dial(ctx, dialer,
                        {.server = (*server)->Addr(), .server_name = "hy2.test", .ca_file = ca, .password = "pw"}),
        asio::use_future);
    auto s = fut.get();
    if (!s) Die(s.error().Message());
    std::vector<std::byte> p(kPacket, std::byte{0x5a});
    const Measured rate = Rate(
        secs, roles, [&] { (void)(*s)->SendDatagram(p); }, [&] { return (*server)->Counters().datagrams; });
    (*s)->Close();
    return rate;
  };

  // The carrier, to the sink by route ticket; with Salamander (the target)
  // and without (to tell the obfuscation's share from the relay's).
  auto through_carrier = [&](const std::string& obfs) {
    std::map<int, std::string> roles;
    const auto threads = ThreadIDs();
    auto server = hy2test::Server::Start(
        {.cert_file = cert, .key_file = key, .password = "pw", .salamander = obfs, .routes = {{"r1.zaq", sink_addr}}});
    if (!server) Die(server.error().Message());
    NameNewThreads(threads, "server", roles);
    auto bind = zantheraclient::NewWGQUICBind({.ProfileID = obfs.empty() ? "hy2-h3-v1" : "hy2-salamander-v1",
                                               .Server = (*server)->Addr(),
                                               .ServerName = "hy2.test",
                                               .CarrierPassword = "pw",
                                               .SalamanderPassword = obfs,
                                               .RouteTicket = "r1.zaq",
                                               .TLSConfig = zantheraclient::WGQUICTLSConfig{.RootCAFile = ca}});
    if (!bind) Die(bind.error().Message());
    auto [ctx, cancel] = core::WithTimeout(core::Background(), 10s);
    if (auto r = (*bind)->Prepare(ctx); !r) Die(r.error().Message());
    cancel();
    std::vector<uint8_t> p(kPacket, 0x5a);
    std::span<const uint8_t> bufs[1] = {p};
    const Measured rate = Rate(
        secs, roles, [&] { (void)(*bind)->Send(bufs, nullptr); }, [&] { return (*server)->Counters().relayed; });
    (void)(*bind)->Close();
    return rate;
  };
  // Rounds in turn, so that a busy machine weighs on both; the median of
  // each counts.
  // The download is sized to take about as long as the other measures on
  // an unloaded machine (ngtcp2's examples move some 400 Mbit/s here).
  const uint64_t download = uint64_t(secs.count()) * (48u << 20);
  std::vector<double> gtls, raws, carriers, plains;
  std::vector<uint64_t> carrier_stalls, plain_stalls;
  nlohmann::json per_round = nlohmann::json::array();
  auto diagnosis = [](const Measured& m) {
    const double packets = m.per_second * m.diagnosis.seconds;
    return nlohmann::json{{"threads", m.diagnosis.threads},
                          {"process_cpu_us_per_packet",
                           packets > 0 ? std::round(100 * m.diagnosis.process_cpu_seconds * 1e6 / packets) / 100 : 0},
                          {"foreign_cpu_percent_on_our_cores", m.diagnosis.foreign_cpu_percent},
                          {"our_cores_busy_percent", m.diagnosis.cores_busy_percent},
                          {"socket_drops", m.diagnosis.socket_drops}};
  };
  for (int round = 0; round < kRounds; ++round) {
    const Download download_round = runs("gtls") ? GtlsDownloadRate(dir, download) : Download{};
    gtls.push_back(download_round.bits_per_second);
    const Measured raw = runs("raw") ? raw_datagrams() : Measured{};
    raws.push_back(raw.per_second);
    const Measured carrier = runs("salamander") ? through_carrier("obfs") : Measured{};
    carriers.push_back(carrier.per_second);
    carrier_stalls.push_back(carrier.stalls);
    const Measured plain = runs("plain") ? through_carrier("") : Measured{};
    plains.push_back(plain.per_second);
    plain_stalls.push_back(plain.stalls);
    // Each round's figures and what its threads did, to tell what a low
    // round has in common with the others.
    const double g = download_round.bits_per_second;
    per_round.push_back({
        {"gtls_mbit", std::round(g / 1e5) / 10},
        {"gtls_processes",
         {{"cpu_percent", download_round.children_cpu_percent},
          {"voluntary_switches", download_round.children_voluntary},
          {"involuntary_switches", download_round.children_involuntary},
          {"foreign_cpu_percent_on_our_cores", download_round.foreign_cpu_percent},
          {"socket_drops", download_round.socket_drops}}},
        {"salamander_mbit", std::round(carrier.per_second * kPacket * 8 / 1e5) / 10},
        {"ratio_salamander", g > 0 ? std::round(100 * carrier.per_second * kPacket * 8 / g) / 100 : 0},
        {"salamander", diagnosis(carrier)},
        {"plain_mbit", std::round(plain.per_second * kPacket * 8 / 1e5) / 10},
        {"plain", diagnosis(plain)},
        {"raw_mbit", std::round(raw.per_second * kPacket * 8 / 1e5) / 10},
        {"raw", diagnosis(raw)},
    });
  }
  auto sorted = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto spread = [&](const std::vector<double>& v, double scale) {
    auto s = sorted(v);
    return nlohmann::json{{"min", s.front() * scale}, {"median", s[s.size() / 2] * scale}, {"max", s.back() * scale}};
  };
  // Per round, against the download of the same round.
  auto ratios = [&](const std::vector<double>& pps) {
    std::vector<double> r;
    for (size_t i = 0; i < pps.size(); ++i) r.push_back(gtls[i] > 0 ? pps[i] * kPacket * 8 / gtls[i] : 0);
    return spread(r, 1);
  };
  ::close(sink);
  std::system((std::string("rm -rf ") + dir).c_str());

  const double mbit = kPacket * 8 / 1e6;
  nlohmann::json out = {
      {"packet_bytes", kPacket},
      {"seconds_per_round", secs.count()},
      {"rounds", kRounds},
      {"baseline", "gtlsclient <- gtlsserver HTTP/3 download (ngtcp2 examples), payload Mbit/s"},
      {"gtls_http3_download_mbit_per_second", spread(gtls, 1e-6)},
      {"raw_quic_datagrams_mbit_per_second", spread(raws, mbit)},
      {"carrier_salamander_mbit_per_second", spread(carriers, mbit)},
      {"carrier_plain_mbit_per_second", spread(plains, mbit)},
      {"carrier_salamander_window_stalls_per_round", carrier_stalls},
      {"carrier_plain_window_stalls_per_round", plain_stalls},
      {"ratio_carrier_salamander_to_gtls", ratios(carriers)},
      {"ratio_raw_datagrams_to_gtls", ratios(raws)},
      {"per_round", per_round},
  };
  std::printf("%s\n", out.dump(2).c_str());
  return 0;
}
