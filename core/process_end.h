#pragma once
// Work that has to stop before the process's exit handlers run.
//
// Some libraries free their global state in an exit handler registered at
// their first use (OpenSSL's cleanup), which runs before the destructors of
// statics made earlier: a thread of such a static still using the library
// then locks freed locks. An owner of threads that live as long as the
// process registers how to stop them, and each program's main calls
// EndProcessWork() before it returns (the test programs' main does too).
//
//   core::AtProcessEnd([] { StopWorkers(); });
//   ...
//   core::EndProcessWork();   // in main, before return
//
// Thread-safe. Each function runs once, the newest first, on the thread that
// calls EndProcessWork; one registered after that runs at once.

#include <functional>

namespace zanthera::core {

void AtProcessEnd(std::function<void()> stop);

void EndProcessWork();

}  // namespace zanthera::core
