#pragma once
// The steps behind `files` (shared/files.h builds the command). `ls` lists a Worker
// folder; `uploads` lists the Worker's unfinished uploads and
// `cancel-upload ID` cancels one; the hidden `request` takes one JSON file request on standard
// input and answers with one JSON value (transfer jobs, a relayed file API
// call, a new transfer); `transport` serves the private file API over
// standard input and output on a Worker; `serve` serves the public share
// site on 127.0.0.1:18243 on a Worker; `job-run ID` runs one transfer job.
//
//   root->AddCommand(cmd::filesCmd());
//   ZA_ASSIGN_OR_RETURN(auto answer, cmd::handleFilesRequest(ctx, request));
//
// Every subcommand refuses to run as root acting for another user (sudo,
// pkexec): the stores it opens would end up owned by root in that user's
// home.
//
// Thread-safe where the stores are; each call opens and closes its own.

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/json.h"
#include "core/seam.h"
#include "worker/files/api.h"
#include "worker/files/store.h"

namespace zanthera::cmd {

inline constexpr char kFilesSchema[] = "zanthera.cli.files/v1";
inline constexpr uint16_t kFilesServePort = 18243;

// One file request; every key optional, matched without regard to case.
struct filesRequest final : workerfiles::RequestRecord {
  std::string action, side, method, endpoint;
  core::ordered_json body;  // null when absent
  std::vector<std::string> paths;
  std::string destination, policy, direction, job_id, job_action;

  std::span<const std::string_view> Keys() const override;
  [[nodiscard]] core::Result<void> Read(const core::ordered_json& folded) override;
};

// Executes one request: the job list, a relayed API reply (keys sorted) or
// the new job. Failures: the texts of the request's steps ("unknown file
// action", "invalid file request", "choose local or Worker", "publish
// Worker files only", "choose files inside your Home folder", "Home itself
// cannot be uploaded into itself; ...") and those of
// the stores, clients and SSH target, as they come.
[[nodiscard]] core::Result<core::ordered_json> handleFilesRequest(const core::Context& ctx, const filesRequest& req);

// Starts "files job-run ID" of this executable detached, its standard
// streams on /dev/null; returns once it started.
[[nodiscard]] core::Result<void> startFilesJob(const std::string& job_id);

// Makes sure the agent's "zanthera-files" service runs `za files serve`,
// waits for its health answer, publishes it as the Worker's files site and
// stores and returns the public hostname. Blocks; honours `ctx`.
[[nodiscard]] core::Result<std::string> publishWorkerFiles(const core::Context& ctx, workerfiles::Store& store);

// Refuses (user error) a process running as root for another user: under
// sudo or pkexec for a non-root user, or with a home root does not own.
// `command` names the command in the message. Ok when not running as root.
[[nodiscard]] core::Result<void> actAsInvoker(std::string_view command);

// The store of the invoking user's home (state in ".zanthera/files").
[[nodiscard]] core::Result<std::unique_ptr<workerfiles::Store>> openFilesStore();

// The private file API on `store` with the route POST /v1/publish, which
// runs `publish`.
httpserver::Handler filesTransportHandler(workerfiles::Store& store,
                                          std::function<core::Result<std::string>(const core::Context&)> publish);

namespace detail {
// Standard input of `request`.
extern core::Seam<core::Result<size_t>(std::span<char> buf)> FilesStdin;
// The health address that publishing probes.
extern core::Seam<std::string()> FilesHealthURL;
// Where `serve` listens.
extern core::Seam<std::string()> FilesServeAddress;
}  // namespace detail

}  // namespace zanthera::cmd
