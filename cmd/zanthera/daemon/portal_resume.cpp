/*
 * Keeps the request in the mere existence of a file: exclusive creation raises it, and one unlink
 * both tests and clears it.
 */
#include "cmd/zanthera/daemon/portal_resume.h"

#include <fcntl.h>

#include <cerrno>

#include "core/os_error.h"
#include "device/statefile/state_dir.h"
#include "device/statefile/statefile.h"

namespace zanthera::cmd {

core::Result<void> requestPortalResume(const std::string& state_dir) {
  auto file = clientstatefile::Open(state_dir + "/" + kPortalResumeFile, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!file) {
    if (core::IsErrno(file.error(), EEXIST)) return core::Ok();
    return core::Fail(file.error());
  }
  return file->Close();
}

bool consumePortalResume(const std::string& state_dir) {
  auto dir = clientstatefile::StateDir::Open(state_dir);
  // A directory that cannot be opened reads the same as no marker: false.
  return dir && dir->Unlink(kPortalResumeFile).has_value();
}

}  // namespace zanthera::cmd
