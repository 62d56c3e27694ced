/*
 * Turns file requests into calls of the file API, here or on the Worker over SSH, and into
 * transfer jobs. handleFilesRequest is the centre: `request`, `ls`, `uploads` and `cancel-upload`
 * all go through it. A transfer is only recorded there; startFilesJob then launches this program
 * again as `files job-run ID`, which does the copying. On the Worker, `transport` answers the API
 * over standard input and output, and its publish call has the agent run `files serve` as a
 * service. The subcommands call actAsInvoker before they touch the user's home.
 */
#include "cmd/zanthera/commands/shared/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/zanthera/commands/device/ssh.h"
#include "cmd/zanthera/commands/shared/cli_runtime.h"
#include "cmd/zanthera/commands/shared/files_request.h"
#include "cmd/zanthera/host/program_identity.h"
#include "cmd/zanthera/host/state_dir.h"
#include "core/env.h"
#include "core/json_record.h"
#include "core/os_error.h"
#include "device/daemon/process_runtime.h"
#include "device/files/client.h"
#include "device/files/jobs.h"
#include "device/statefile/statefile.h"
#include "foundations/domain/error.h"
#include "foundations/http/curl_doer.h"
#include "platform/httpserver/blocking.h"
#include "platform/httpserver/server.h"
#include "platform/net/listener.h"
#include "protocol/agentv1connect/local.connect.h"
#include "worker/files/public.h"
#include "worker/files/stdio.h"
#include "zanthera/agent/v1/local.pb.h"

namespace zanthera::cmd {

namespace {

using namespace std::chrono_literals;

// Connections the share site serves at once; past it idle ones make room.
constexpr size_t kServeMaxConnections = 4096;
using cmdline::Command;
using cmdline::Invocation;
using core::Fail;
using core::ordered_json;
using core::Result;

// The same names that filesRequest::Read looks up; a new field has to be added in both places.
constexpr std::string_view kFilesRequestKeys[] = {"action",    "side",   "method",      "endpoint",
                                                  "body",      "paths",  "destination", "policy",
                                                  "direction", "job_id", "job_action"};
// Bounds a whole `request` call. A transfer's copying is not cut short by it, since that runs in a
// process of its own.
constexpr auto kFilesRequestLimit = 300s;
constexpr auto kFilesAgentLimit = 30s;
// 20 attempts with 250 ms pauses wait 5 s in all; with up to 1 s for each attempt, ProbeHealth
// gives up after about 25 s.
constexpr int kFilesProbeAttempts = 20;
constexpr auto kFilesProbePause = 250ms;
constexpr char kFilesService[] = "zanthera-files";
// ServiceRunning compares this text exactly: after a change, a service created with the old text
// counts as someone else's.
constexpr char kFilesServeCommand[] = "za files serve";
constexpr char kOutsideHome[] = "choose files inside your Home folder";
constexpr char kHomeItself[] = "Home itself cannot be uploaded into itself; choose files or folders inside it";

// Root acting for someone else would leave root-owned databases in that
// user's home: the file commands run as the user.
Result<std::unique_ptr<clientfiles::Jobs>> OpenFilesJobs() {
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(""));
  return clientfiles::OpenJobs(dir + "/files");
}

// A job whose lease a running runner holds: the caller may try again once
// that runner ends, or pause the job first.
core::Err AnotherRunnerError() {
  return domain::New(domain::kCodeRetryLater, clientfiles::AnotherRunner().Message())
      .WithHint("it goes on by itself; try again once it has stopped");
}

Result<ordered_json> JobList(clientfiles::Jobs& jobs) {
  ZA_ASSIGN_OR_RETURN(std::vector<clientfiles::Job> list, jobs.List());
  ordered_json out = ordered_json::array();
  for (const auto& j : list) out.push_back(clientfiles::ToJSON(j));
  return out;
}

// `value` with its object keys in sorted order, as a generic decode gives.
ordered_json SortedKeys(const ordered_json& value) {
  // The plain json type keeps its keys sorted, while ordered_json keeps the order of insertion, so
  // the round trip turns {"b":1,"a":2} into {"a":2,"b":1}.
  return ordered_json::parse(nlohmann::json::parse(value.dump()).dump());
}

// An upload source in the store's canonical form: absolute paths made
// relative to the home; Home itself and anything outside refused.
Result<std::string> UploadSource(const std::string& home, const std::string& p) {
  if (!p.starts_with("/")) {
    if (p.empty() || p == ".") return Fail(kHomeItself);
    return p;
  }
  std::error_code ec;
  // Works on the text of the paths alone: links are not followed and the file need not exist. With
  // home /home/u, /home/u/docs/../a.txt becomes a.txt, and /srv/x becomes ../../srv/x, which is
  // refused below.
  const std::filesystem::path rel =
      std::filesystem::path(p).lexically_normal().lexically_relative(std::filesystem::path(home).lexically_normal());
  const std::string r = rel.generic_string();
  if (!ec && (r == "." || r == "./")) return Fail(kHomeItself);
  // The slash in the prefix matters: a file named ..notes lies inside the home and passes.
  if (ec || r.empty() || r == ".." || r.starts_with("../")) return Fail(kOutsideHome);
  return r;
}

// Whether `endpoint` (one ValidEndpoint passed) names the uploads or one of them.
bool UploadsEndpoint(const std::string& endpoint) {
  // Decoded before it is compared, so /v1/%75ploads counts as uploads too. Without a question
  // mark, find gives npos and the whole endpoint is taken. An endpoint that cannot be decoded does
  // not count.
  auto path = httpserver::Unescape(std::string_view(endpoint).substr(0, endpoint.find('?')), false);
  return path && path->starts_with("/v1/uploads");
}

Result<ordered_json> Relay(const core::Context& ctx, const filesRequest& req, clientfiles::Client& local) {
  if (!clientfiles::ValidEndpoint(req.endpoint) ||
      (req.method != "GET" && req.method != "POST" && req.method != "DELETE")) {
    return Fail(workerfiles::InvalidRequest());
  }
  // Uploads are listed and cancelled here; a transfer job begins them.
  if (req.method == "POST" && UploadsEndpoint(req.endpoint)) return Fail(workerfiles::InvalidRequest());
  // Owns the SSH client if one is made; `client` only points at it or at `local`, so it has to
  // live until the call is over.
  std::unique_ptr<clientfiles::Client> remote;
  clientfiles::Client* client = nullptr;
  if (req.side == "local") {
    if (req.endpoint.find("/shares") != std::string::npos) return Fail("publish Worker files only");
    client = &local;
  } else if (req.side == "worker") {
    // On the Worker itself its files are the local ones, so no SSH connection is made.
    if (onWorker()) {
      client = &local;
    } else {
      ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(""));
      ZA_ASSIGN_OR_RETURN(clientssh::Target target, resolveSSHTarget(ctx, dir));
      ZA_ASSIGN_OR_RETURN(remote, clientfiles::Remote(ctx, target));
      client = remote.get();
    }
  } else {
    return Fail("choose local or Worker");
  }
  ordered_json out;
  auto r = client->JSON(ctx, req.method, req.endpoint, &req.body, &out);
  // Closed before the result is looked at, so that a failed call closes the connection as well.
  if (remote) remote->Close();
  ZA_RETURN_IF_ERROR(r);
  return SortedKeys(out);
}

Result<ordered_json> Transfer(const core::Context& ctx, const filesRequest& req, clientfiles::Client& local) {
  // A copy, because the request is const and upload sources are rewritten to their home-relative
  // form.
  std::vector<std::string> paths = req.paths;
  if (req.direction == "upload") {
    // Checked before the Worker is reached: nothing is sent for a path the
    // job would refuse anyway.
    ZA_ASSIGN_OR_RETURN(std::string home, invokerHome());
    for (auto& p : paths) {
      ZA_ASSIGN_OR_RETURN(p, UploadSource(home, p));
    }
  }
  ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(""));
  ZA_ASSIGN_OR_RETURN(clientssh::Target target, resolveSSHTarget(ctx, dir));
  ZA_ASSIGN_OR_RETURN(std::unique_ptr<clientfiles::Client> remote, clientfiles::Remote(ctx, target));
  // Create gets the side the files come from: the Worker for a download, this machine for any
  // other direction.
  clientfiles::Client& source = req.direction == "download" ? *remote : local;
  // Not the returning macro: the remote client has to be closed before an error leaves the
  // function.
  auto jobs = clientfiles::OpenJobs(dir + "/files");
  if (!jobs) {
    remote->Close();
    return Fail(jobs.error());
  }
  auto job = (*jobs)->Create(ctx, source, target.WorkerID, req.direction, paths, req.destination, req.policy);
  remote->Close();
  (void)(*jobs)->Close();
  // Looked at only after the connection and the job database are closed, so both are released on
  // failure too.
  if (!job) return Fail(job.error());
  // The runner opens the job database for itself and finds the job by its ID. If it cannot be
  // started, the caller gets an error although the job is recorded; a `job-control` request with
  // `run` can start it later.
  ZA_RETURN_IF_ERROR(startFilesJob(job->ID));
  return clientfiles::ToJSON(*job);
}

Result<void> PrintAnswer(const Invocation& inv, const ordered_json& answer) {
  clientcli::Runtime rt = commandRuntime(inv);
  return rt.EmitJSON(kFilesSchema, answer, [&] { (void)rt.out(core::EncodeJSON(answer) + "\n"); });
}

// Tells whether the service exists, not whether it was running: a stopped one is restarted on the
// way. False means the caller has to create it.
Result<bool> ServiceRunning(const agentv1connect::LocalServiceClient& agent, const core::Context& ctx) {
  auto list = agent.ListServices(ctx, {});
  if (!list) return Fail(list.error());
  bool exists = false;
  for (const auto& s : list->message.services()) {
    if (s.name() != kFilesService) continue;
    // The same name with another command or port is a service of the user's own, which must be
    // neither restarted nor published.
    if (s.command() != kFilesServeCommand || s.port() != kFilesServePort) {
      return Fail("zanthera-files service name is occupied");
    }
    exists = true;
    if (!s.running()) {
      connect::Request<agent::v1::RestartServiceRequest> restart;
      restart.message.set_name(kFilesService);
      auto r = agent.RestartService(ctx, restart);
      if (!r) return Fail(r.error());
    }
  }
  return exists;
}

Result<void> ProbeHealth(const core::Context& ctx) {
  auto doer = http::NewCurlDoer({.timeout = 1s});
  for (int i = 0; i < kFilesProbeAttempts; ++i) {
    auto [probe_ctx, cancel] = core::WithTimeout(ctx, 1s);
    auto r = doer(probe_ctx, http::HttpRequest{.method = "GET", .url = detail::FilesHealthURL()});
    cancel();
    // Only status 204 means ready. A refused connection, a timeout or another status leads to the
    // next attempt, as the service may still be starting.
    if (r && r->status == 204) return core::Ok();
    // The pause ends early when the caller's context does; its error is then returned instead of
    // "not ready".
    if (!ctx.SleepFor(kFilesProbePause)) return Fail(ctx.Err().value_or(core::Err("context canceled")));
  }
  return Fail("file sharing service is not ready");
}

std::unique_ptr<Command> RequestCmd() {
  auto c = std::make_unique<Command>("request");
  c->SetHidden(true);
  c->SetShort("Answer one JSON file request from standard input");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_RETURN_IF_ERROR(actAsInvoker("files"));
    filesRequest req;
    ZA_RETURN_IF_ERROR(clientfiles::DecodeRequest([](std::span<char> b) { return detail::FilesStdin(b); }, req));
    // The clock starts once the request is decoded, so time spent waiting for standard input is
    // not counted.
    auto [ctx, cancel] = core::WithTimeout(inv.ctx, kFilesRequestLimit);
    auto answer = handleFilesRequest(ctx, req);
    cancel();
    if (!answer) return Fail(answer.error());
    return PrintAnswer(inv, *answer);
  });
  return c;
}

// One call of the Worker's file API, as `request` would relay it, and its
// answer printed.
Result<void> CallWorker(const Invocation& inv, const std::string& method, const std::string& endpoint) {
  ZA_RETURN_IF_ERROR(actAsInvoker("files"));
  filesRequest req;
  req.action = "api";
  req.side = "worker";
  req.method = method;
  req.endpoint = endpoint;
  ZA_ASSIGN_OR_RETURN(ordered_json answer, handleFilesRequest(inv.ctx, req));
  return PrintAnswer(inv, answer);
}

std::unique_ptr<Command> LsCmd() {
  auto c = std::make_unique<Command>("ls [PATH]");
  c->SetShort("List a Worker directory (relative to Home)");
  c->SetArgs(cmdline::MaximumNArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    // Escaped because the path becomes a query value, where a bare & or # would end it early.
    // Without an argument the `workspace` directory is listed.
    return CallWorker(inv, "GET",
                      "/v1/list?path=" + clientfiles::QueryEscape(inv.args.empty() ? "workspace" : inv.args[0]));
  });
  return c;
}

// The Worker's uploads begun and not finished (what holds its staging
// limits), and cancelling one of them.
std::unique_ptr<Command> UploadsCmd() {
  auto c = std::make_unique<Command>("uploads");
  c->SetShort("List the Worker's unfinished uploads");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> { return CallWorker(inv, "GET", "/v1/uploads"); });
  return c;
}

std::unique_ptr<Command> CancelUploadCmd() {
  auto c = std::make_unique<Command>("cancel-upload ID");
  c->SetShort("Cancel an unfinished upload on the Worker");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    return CallWorker(inv, "DELETE", "/v1/uploads/" + clientfiles::QueryEscape(inv.args[0]));
  });
  return c;
}

std::unique_ptr<Command> TransportCmd() {
  auto c = std::make_unique<Command>("transport");
  c->SetHidden(true);
  c->SetShort("Serve the file API on standard input and output");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_RETURN_IF_ERROR(actAsInvoker("files"));
    if (!onWorker()) return Fail("file transport runs on a Worker");
    ZA_ASSIGN_OR_RETURN(std::unique_ptr<workerfiles::Store> store, openFilesStore());
    // The handler keeps this pointer and a reference to the store, so the store must stay open
    // until ServeStdio has returned.
    workerfiles::Store* s = store.get();
    auto handler = filesTransportHandler(*store, [s](const core::Context& ctx) { return publishWorkerFiles(ctx, *s); });
    auto served = workerfiles::ServeStdio(inv.ctx, STDIN_FILENO, STDOUT_FILENO, handler);
    auto closed = store->Close();
    // The store is closed either way; an error from serving takes precedence over one from
    // closing.
    ZA_RETURN_IF_ERROR(served);
    return closed;
  });
  return c;
}

std::unique_ptr<Command> ServeCmd() {
  auto c = std::make_unique<Command>("serve");
  c->SetHidden(true);
  c->SetShort("Serve the public share site");
  c->SetArgs(cmdline::NoArgs());
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_RETURN_IF_ERROR(actAsInvoker("files"));
    if (!onWorker()) return Fail("public file serving requires a Linux Worker");
    ZA_ASSIGN_OR_RETURN(std::unique_ptr<workerfiles::Store> store, openFilesStore());
    // Collects a listen failure instead of returning it, so that the store is closed below on both
    // paths.
    Result<void> out = core::Ok();
    {
      // The inner block ends the server and its runtime before the store is closed, since the
      // site's handler reads from the store.
      net::Runtime rt;
      auto listener = net::Listen(rt.Executor(), "tcp", detail::FilesServeAddress());
      if (!listener) {
        out = Fail(listener.error());
      } else {
        // The public web publishing in front of the site is the agent's:
        // its connections are those of the user that owns the agent's
        // socket, and only their X-Forwarded-For names the visitor.
        workerfiles::PublicOptions site;
        if (struct stat st{}; ::stat(AgentSocketPath().c_str(), &st) == 0) site.front_proxy = st.st_uid;
        httpserver::Server server(rt.Executor(), std::move(*listener), workerfiles::PublicHandler(*store, site),
                                  httpserver::Options{.max_header_bytes = 16384,
                                                      .read_header_timeout = 10s,
                                                      .idle_timeout = 60s,
                                                      .write_timeout = 1800s,
                                                      .max_connections = kServeMaxConnections});
        server.Start();
        // The command's context ends at an interrupt or terminate signal.
        while (!inv.ctx.Done()) (void)inv.ctx.SleepFor(1h);
        server.Stop();
      }
    }
    auto closed = store->Close();
    ZA_RETURN_IF_ERROR(out);
    return closed;
  });
  return c;
}

std::unique_ptr<Command> JobRunCmd() {
  auto c = std::make_unique<Command>("job-run ID");
  c->SetHidden(true);
  c->SetShort("Run one transfer job");
  c->SetArgs(cmdline::ExactArgs(1));
  c->SetRun([](const Invocation& inv) -> Result<void> {
    ZA_RETURN_IF_ERROR(actAsInvoker("files"));
    ZA_ASSIGN_OR_RETURN(std::string dir, stateDir(""));
    ZA_ASSIGN_OR_RETURN(std::unique_ptr<clientfiles::Jobs> jobs, clientfiles::OpenJobs(dir + "/files"));
    ZA_ASSIGN_OR_RETURN(clientfiles::Job job, jobs->Get(inv.args[0]));
    ZA_ASSIGN_OR_RETURN(clientssh::Target target, resolveSSHTarget(inv.ctx, dir));
    // The target is resolved anew for this run, while the job remembers the Worker it was created
    // for. If the two differ, going on would mix the files of two machines.
    if (target.WorkerID != job.WorkerID) return Fail("transfer belongs to a different Worker");
    ZA_ASSIGN_OR_RETURN(std::unique_ptr<clientfiles::Client> remote, clientfiles::Remote(inv.ctx, target));
    // Checked by hand because the remote client is already open and has to be closed on failure.
    auto store = openFilesStore();
    if (!store) {
      remote->Close();
      return Fail(store.error());
    }
    auto local = clientfiles::Local(inv.ctx, **store);
    const bool download = job.Direction == "download";
    // The source comes first, then the destination: a download goes from remote to local, an
    // upload from local to remote.
    auto run = jobs->Run(inv.ctx, job.ID, target.WorkerID, download ? *remote : *local, download ? *local : *remote);
    // The local client works on the store, so it is closed before the store is.
    local->Close();
    remote->Close();
    (void)(*store)->Close();
    (void)jobs->Close();
    // Gives the same refusal as `job-control`: the code for trying again later and a hint, in
    // place of the bare error.
    if (!run && run.error().Is(clientfiles::AnotherRunner())) return Fail(AnotherRunnerError());
    return run;
  });
  return c;
}

}  // namespace

namespace detail {
core::Seam<core::Result<size_t>(std::span<char>)> FilesStdin{[](std::span<char> buf) -> core::Result<size_t> {
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
    // Zero is passed on as the end of the input; a read interrupted by a signal is simply
    // repeated.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(core::ErrnoErr(errno, "read", "/dev/stdin"));
  }
}};
core::Seam<std::string()> FilesHealthURL{[] { return fmt::format("http://127.0.0.1:{}/healthz", kFilesServePort); }};
// Bound to loopback, so visitors from outside come in through the agent's publishing. The health
// address above must name the same port, or ProbeHealth would never see this site.
core::Seam<std::string()> FilesServeAddress{[] { return fmt::format("127.0.0.1:{}", kFilesServePort); }};
}  // namespace detail

std::span<const std::string_view> filesRequest::Keys() const { return kFilesRequestKeys; }

Result<void> filesRequest::Read(const ordered_json& folded) {
  core::JSONRecord r(folded);
  r.String("action", action);
  r.String("side", side);
  r.String("method", method);
  r.String("endpoint", endpoint);
  r.String("destination", destination);
  r.String("policy", policy);
  r.String("direction", direction);
  r.String("job_id", job_id);
  r.String("job_action", job_action);
  // One check after all the string fields, so it must come before anything relies on them.
  ZA_RETURN_IF_ERROR(r.Result());
  if (auto it = folded.find("body"); it != folded.end()) body = *it;
  // A null list counts as absent and leaves `paths` as it was; other values have to be a list of
  // strings. The body is taken as whatever JSON value it is.
  if (auto it = folded.find("paths"); it != folded.end() && !it->is_null()) {
    ZA_ASSIGN_OR_RETURN(paths, core::StringList(*it));
  }
  return core::Ok();
}

Result<void> actAsInvoker(std::string_view command) {
  // Only root can be acting for someone else, so other users pass without a look at the
  // environment.
  if (clientstatefile::EffectiveUID() != 0) return core::Ok();
  auto refused = [command] {
    return Fail(domain::New(domain::kCodeUser,
                            fmt::format("`{}` works as your own user, not as root for another user", command))
                    .WithHint("run the same command without sudo or pkexec"));
  };
  for (const char* var : {"SUDO_UID", "PKEXEC_UID"}) {
    const auto v = core::Getenv(var);
    // SUDO_UID=1000 means that user 1000 called sudo and is refused; 0 means root called it, so
    // the checks go on.
    if (v && !v->empty() && *v != "0") return refused();
  }
  // The home is taken from SUDO_USER too, and from HOME as root keeps it
  // (su -m): a home that root does not own is another user's.
  if (const auto u = core::Getenv("SUDO_USER"); u && !u->empty() && *u != "root") return refused();
  ZA_ASSIGN_OR_RETURN(std::string home, invokerHome());
  struct stat st {};
  if (::stat(home.c_str(), &st) == 0 && st.st_uid != 0) return refused();
  return core::Ok();
}

// The caller must close the store once everything that works on it has ended.
Result<std::unique_ptr<workerfiles::Store>> openFilesStore() {
  ZA_ASSIGN_OR_RETURN(std::string home, invokerHome());
  return workerfiles::Store::Open(home, home + "/" + kStateDirName + "/files");
}

Result<ordered_json> handleFilesRequest(const core::Context& ctx, const filesRequest& req) {
  ZA_RETURN_IF_ERROR(stateDir(""));
  if (req.action == "jobs" || req.action == "job-control") {
    ZA_ASSIGN_OR_RETURN(std::unique_ptr<clientfiles::Jobs> jobs, OpenFilesJobs());
    // The lambda lets the steps inside return early while the job database is still closed
    // afterwards on all paths.
    Result<ordered_json> out = [&]() -> Result<ordered_json> {
      if (req.action == "job-control") {
        // A runner that still runs keeps the job; one that is gone left a
        // lease the new runner takes at once.
        if (req.job_action == "run") {
          ZA_ASSIGN_OR_RETURN(bool held, jobs->Held(req.job_id));
          if (held) return Fail(AnotherRunnerError());
        }
        // The new state is recorded before the runner starts, because the runner is another
        // process and reads the job from the database.
        ZA_RETURN_IF_ERROR(jobs->Control(req.job_id, req.job_action));
        if (req.job_action == "run") ZA_RETURN_IF_ERROR(startFilesJob(req.job_id));
      }
      // A control action answers with the whole list as it stands afterwards, so the caller needs
      // no second request.
      return JobList(*jobs);
    }();
    (void)jobs->Close();
    return out;
  }
  // Refused before the store is opened, so a mistyped action leaves the store alone.
  if (req.action != "api" && req.action != "transfer") return Fail("unknown file action");
  ZA_ASSIGN_OR_RETURN(std::unique_ptr<workerfiles::Store> store, openFilesStore());
  auto local = clientfiles::Local(ctx, *store);
  auto out = req.action == "api" ? Relay(ctx, req, *local) : Transfer(ctx, req, *local);
  local->Close();
  (void)store->Close();
  return out;
}

Result<void> startFilesJob(const std::string& job_id) {
  ZA_ASSIGN_OR_RETURN(std::string self, clientdaemon::SelfExecutable());
  core::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null.fd < 0) return Fail(core::ErrnoErr(errno, "open", "/dev/null"));
  // These arguments lead to JobRunCmd in the new process. Its output goes to /dev/null, so it
  // cannot mix with the JSON answer this process prints.
  clientdaemon::DetachedCommand cmd{
      .path = self, .argv = {self, "files", "job-run", job_id}, .env = std::nullopt, .output_fd = null.fd};
  ZA_RETURN_IF_ERROR(clientdaemon::ProcessRuntime().StartDetached(cmd));
  return core::Ok();
}

// Makes the share site public in a fixed order: check support, have the service running, wait for
// its health answer, publish, save the host name. It can be repeated: an existing service is
// reused, not created again.
Result<std::string> publishWorkerFiles(const core::Context& ctx, workerfiles::Store& store) {
  clientcli::Runtime rt = cliRuntime(false, "za");
  auto agent = rt.ClientWithTimeout(kFilesAgentLimit);
  connect::Request<agent::v1::GetWebRequest> get;
  get.message.set_kind("files");
  auto web = agent.GetWeb(ctx, get);
  if (!web) return Fail(web.error());
  // Asked first, so that an agent without file sharing is not left with a service it cannot
  // publish.
  if (!web->message.supports_files()) return Fail("upgrade Worker and Control before sharing files");
  ZA_ASSIGN_OR_RETURN(bool exists, ServiceRunning(agent, ctx));
  if (!exists) {
    connect::Request<agent::v1::CreateServiceRequest> create;
    create.message.set_name(kFilesService);
    create.message.set_command(kFilesServeCommand);
    create.message.set_cwd("/home/zanthera");
    create.message.set_restart("always");
    create.message.set_port(kFilesServePort);
    create.message.add_runtimes("system");
    auto made = agent.CreateService(ctx, create);
    if (!made) return Fail(made.error());
  }
  // Waits here so that the public address does not lead to a site that is not answering yet.
  ZA_RETURN_IF_ERROR(ProbeHealth(ctx));
  connect::Request<agent::v1::PublishWebRequest> publish;
  publish.message.set_target_port(kFilesServePort);
  publish.message.set_kind("files");
  auto published = agent.PublishWeb(ctx, publish);
  if (!published) return Fail(published.error());
  // A reply without an endpoint, or with one of another kind, is not the separate file site, so
  // its host name must not be saved.
  if (!published->message.has_endpoint() || published->message.endpoint().kind() != "files") {
    return Fail("Control and Worker upgrades are required for independent file sharing");
  }
  const std::string host = published->message.endpoint().hostname();
  ZA_RETURN_IF_ERROR(store.SetHostname(host));
  return host;
}

httpserver::Handler filesTransportHandler(workerfiles::Store& store,
                                          std::function<core::Result<std::string>(const core::Context&)> publish) {
  // Shared pointers, because the returned handler outlives this call and its copies must use the
  // same two objects. The store is only referenced, so the caller has to keep it alive.
  auto api = std::make_shared<httpserver::Handler>(workerfiles::PrivateHandler(store));
  auto pub = std::make_shared<decltype(publish)>(std::move(publish));
  return [api, pub](httpserver::Request& r, httpserver::ResponseWriter& w) -> boost::asio::awaitable<void> {
    // Only POST is answered here; another method on the same path goes to the private API like the
    // rest.
    if (r.path != "/v1/publish" || r.method != "POST") {
      co_await (*api)(r, w);
      co_return;
    }
    const core::Context ctx = r.ctx;
    // Publishing blocks on the agent and on the health checks, possibly for many seconds, so it
    // runs off the event loop, where it would hold up other requests. The coroutine waits for it,
    // which keeps the captured references valid.
    auto host = co_await httpserver::Offload([&] { return (*pub)(ctx); });
    ordered_json body = ordered_json::object();
    if (host) {
      body["hostname"] = *host;
    } else {
      body["error"] = host.error().Message();
    }
    w.Head().Set("Content-Type", "application/json");
    // A failure is sent as 503 with its message under "error", a success as 200 with "hostname",
    // so the other end can show the reason.
    w.WriteHeader(host ? 200 : 503);
    const std::string text = core::EncodeJSONCompact(body) + "\n";
    (void)co_await w.WriteText(text);  // a broken connection ends the exchange
  };
}

// The hidden commands are started by programs, so their names are part of a contract:
// startFilesJob runs `files job-run`, and the agent's service runs `za files serve`. Renaming one
// means changing its caller too.
std::unique_ptr<cmdline::Command> filesCmd() {
  auto c = std::make_unique<Command>("files");
  c->SetShort("Browse, transfer and share Worker files");
  c->AddCommand(LsCmd());
  c->AddCommand(UploadsCmd());
  c->AddCommand(CancelUploadCmd());
  c->AddCommand(RequestCmd());
  c->AddCommand(TransportCmd());
  c->AddCommand(ServeCmd());
  c->AddCommand(JobRunCmd());
  return c;
}

}  // namespace zanthera::cmd
