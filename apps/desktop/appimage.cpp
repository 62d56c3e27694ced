/*
 * Picks the path that names this program: the image file from the environment if the running
 * executable lies under the environment's image directory, else the executable's own path.
 */
#include "apps/desktop/appimage.h"

#include <sys/stat.h>

#include <filesystem>

#include "apps/desktop/sidecar.h"
#include "core/env.h"

namespace zanthera::desktop {

bool path_under(std::string_view path, std::string_view dir) {
  if (path.empty() || dir.empty() || path.front() != '/' || dir.front() != '/') return false;
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  const std::filesystem::path d = std::filesystem::path(dir).lexically_normal();
  auto pi = p.begin();
  for (auto di = d.begin(); di != d.end(); ++di) {
    if (di->empty()) continue;  // the empty last element of "/a/b/"
    // Whole components are compared, so "/a/bc" is not under "/a/b" although the string begins
    // with it.
    if (pi == p.end() || *pi != *di) return false;
    ++pi;
  }
  return true;
}

std::optional<std::string> trusted_appimage() {
  auto appdir = core::Getenv("APPDIR");
  auto appimage = core::Getenv("APPIMAGE");
  if (!appdir || !appimage || appimage->empty() || appimage->front() != '/') return std::nullopt;
  auto exe = OwnExecutablePath();
  if (!exe || !path_under(*exe, *appdir)) return std::nullopt;
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test.
  if (::lstat(appimage->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *appimage;
}

core::Result<std::string> desktop_program_path() {
  if (auto image = trusted_appimage()) return *image;
  return OwnExecutablePath();
}

}  // namespace zanthera::desktop
