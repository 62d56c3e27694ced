#include "device/bundle/bundle_file.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "core/path.h"

namespace zanthera::clientbundle {

namespace {

std::string JoinBundlePath(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += '/';
    out += p;
  }
  return core::CleanPath(out);
}

}  // namespace

std::string DesktopShellLogPath(std::string_view platform, std::string_view home, std::string_view local_app_data,
                                std::string_view xdg_data_home) {
  if (platform == "darwin") return JoinBundlePath({home, "Library", "Logs", kDesktopAppID, kDesktopShellLog});
  if (platform == "windows") {
    std::string base =
        local_app_data.empty() ? JoinBundlePath({home, "AppData", "Local"}) : std::string(local_app_data);
    return JoinBundlePath({base, kDesktopAppID, "logs", kDesktopShellLog});
  }
  std::string base = xdg_data_home.empty() ? JoinBundlePath({home, ".local", "share"}) : std::string(xdg_data_home);
  return JoinBundlePath({base, kDesktopAppID, "logs", kDesktopShellLog});
}

std::string BundleFileName(core::WallTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("zanthera-diagnostics-{}.txt", stamp);
}

core::Result<std::string> Write(std::string_view content, core::WallTime t, std::string_view first_dir,
                                std::string_view second_dir, const FileWriter& writer) {
  const std::string name = BundleFileName(t);
  std::optional<core::Err> last;
  for (std::string_view dir : {first_dir, second_dir}) {
    if (dir.empty()) continue;
    std::string path = JoinBundlePath({dir, name});
    auto r = writer(path, content, 0600);
    if (r) return path;
    last = r.error();
  }
  if (last) return core::Fail(*last);
  return core::Fail("no writable destination was provided");
}

}  // namespace zanthera::clientbundle
