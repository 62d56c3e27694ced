#pragma once
// `files`: the file store from the command line. `ls` lists a Worker
// folder; the hidden `request` takes one JSON file request on standard
// input and answers with one JSON value (transfer jobs, a relayed file API
// call, a new transfer); `transport` serves the private file API over
// standard input and output on a Worker; `serve` serves the public share
// site on 127.0.0.1:18243 on a Worker; `job-run ID` runs one transfer job.
// The steps are in files_request.h.
//
//   root->AddCommand(cmd::filesCmd());
//
// Every subcommand refuses to run as root acting for another user (sudo,
// pkexec): the stores it opens would end up owned by root in that user's
// home.

#include <memory>

#include "platform/cmdline/command.h"

namespace zanthera::cmd {

std::unique_ptr<cmdline::Command> filesCmd();

}  // namespace zanthera::cmd
