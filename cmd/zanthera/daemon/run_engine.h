#pragma once
// `zanthera __run-engine`: runs one engine configuration read from `in` (a
// 4-byte big-endian length, then that many bytes of JSON), answers "OK" on
// `out` once it runs and keeps it running until `in` ends; a failure is one
// "ERR: ..." line and status 1. The engine's log lines go to `err`.

#include <iosfwd>

namespace zanthera::cmd {

int RunEngineMain(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace zanthera::cmd
