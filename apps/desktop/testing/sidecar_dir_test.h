#pragma once

// A desktop executable directory of the test's own: the shell believes it
// runs from bin/zanthera-desktop there, and the sidecar beside it is a shell
// script the test writes.
//
//   SidecarDir dir;
//   dir.Sidecar("echo '{\"data\":{\"state_dir\":\"/s\"}}'");
//   auto state = resolve_state_dir();

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "apps/desktop/sidecar.h"
#include "core/seam.h"
#include "testing/support/temp_dir.h"

namespace zanthera::desktop::testsupport {

// Writes an executable /bin/sh script.
inline void WriteScript(const std::string& path, const std::string& body) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  zanthera::testsupport::WriteAll(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

class SidecarDir {
 public:
  SidecarDir()
      : exe_(OwnExecutablePath, [this]() -> core::Result<std::string> { return Bin() + "/zanthera-desktop"; }) {
    std::filesystem::create_directories(Bin());
  }
  std::string Bin() const { return dir_ / "bin"; }
  std::string SidecarPath() const { return Bin() + "/zanthera"; }
  // The sidecar's script body.
  void Sidecar(const std::string& body) const { WriteScript(SidecarPath(), body); }
  std::string operator/(const std::string& name) const { return dir_ / name; }
  const std::string& Path() const { return dir_.Path(); }

 private:
  zanthera::testsupport::TempDir dir_;
  core::ScopedOverride<core::Result<std::string>()> exe_;
};

// A sidecar that answers `status --local --json` with this state directory
// and records every other run's arguments, one per line, in `record`.
inline std::string StatusThenRecord(const std::string& state_dir, const std::string& record) {
  return "if [ \"$1\" = status ]; then printf "
         "'{\"schema\":\"zanthera.cli.status/v1\",\"data\":{\"state_dir\":\"%s\"}}' '" +
         state_dir + "'; exit 0; fi\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'";
}

}  // namespace zanthera::desktop::testsupport
