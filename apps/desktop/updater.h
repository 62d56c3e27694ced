#pragma once

// Desktop self-update: asking the download servers whether a newer release
// exists, and installing one (check again, download and verify, leave the
// handoff files, replace the program). The restart afterwards is the page's
// call.
//
//   auto status = desktop_update_check(version);           // null: current
//   auto done = desktop_update_install(version, "0.3.0", restore, progress);
//
// Checks may run at once; one installation per process (UPDATE_INSTALLING).

#include <atomic>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "apps/desktop/ipc.h"
#include "apps/desktop/updater_download.h"
#include "core/seam.h"

namespace zanthera::desktop {

// The four metadata addresses, in the order they are asked.
std::vector<std::string> default_update_endpoints();
std::vector<std::string> update_endpoints();
inline core::Seam<std::vector<std::string>()> UpdateEndpoints{update_endpoints};

// A publication time as the metadata wrote it (RFC 3339), kept in its own
// offset.
struct UpdateDate {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string fraction;    // the digits after the point, as written
  int offset_seconds = 0;  // east of UTC
};
std::optional<UpdateDate> parse_update_date(std::string_view rfc3339);
// "2025-03-01 9:05:00.0 +00:00:00".
std::string format_update_date(const UpdateDate& d);

struct UpdateOffer {
  std::string version;
  std::optional<std::string> body;
  std::optional<UpdateDate> date;
  std::string url;
  std::string signature;
};
struct NoUpdate {};
using UpdateAnswer = std::variant<UpdateOffer, NoUpdate>;

// Which package the running program takes.
enum class InstallKind { kAppImage, kDeb };
InstallKind running_install_kind();

// Reads a metadata document for a running version; an error text when it is
// not usable.
std::expected<UpdateAnswer, std::string> decode_update_metadata(std::string_view json, std::string_view running,
                                                                InstallKind kind);

// One endpoint, within 12 s.
std::expected<UpdateAnswer, std::string> check_update_at(const std::string& endpoint, std::string_view running);

// {"version", "body", "date"} of the first answering endpoint; null when it
// says the program is current.
std::expected<Json, std::string> desktop_update_check(std::string_view running);

inline std::atomic<bool> UPDATE_INSTALLING{false};

// Hands the verified package to the installation of the running kind.
std::expected<void, std::string> install_update_package(std::string_view package);
inline core::Seam<std::expected<void, std::string>(std::string_view)> InstallUpdatePackage{install_update_package};

// Writes the package over the AppImage file: a new file beside it with the
// old mode, synced, renamed over it; the running image keeps its old bytes.
std::expected<void, std::string> replace_appimage(const std::string& path, std::string_view package);
// dpkg -i of the package through pkexec, from a private temporary directory.
std::expected<void, std::string> install_deb(std::string_view package);

// The whole installation; nothing on success.
std::expected<void, std::string> desktop_update_install(std::string_view running, std::string_view requested,
                                                        bool restore_tunnel, const ProgressFn& progress);

// The page's restart: starts the relaunch helper and ends this process.
CommandReply restart_after_update();

}  // namespace zanthera::desktop
