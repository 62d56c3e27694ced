#pragma once

// Fetching a desktop update package into the per-user update cache
// (com.zanthera.desktop/updates under the XDG cache directory), resuming an
// interrupted transfer with a range request, never holding more than 512 MiB,
// and checking the finished package against its minisign signature with the
// public key of the embedded configuration.
//
//   ZA_ASSIGN_OR_RETURN(DownloadClient c, client());
//   auto path = desktop_update_cache_path(offer.version, offer.signature);
//   auto bytes = download(c, offer.url, *path, [](const DesktopUpdateProgress& p) { send(p); });
//   if (bytes && verify_signature(*bytes, offer.signature)) install(*bytes);
//
// One download at a time per cache file (the installation guard sees to
// that); the start-up clean-up may run beside it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apps/desktop/ipc.h"
#include "core/seam.h"
#include "foundations/http/curl_doer.h"

namespace zanthera::desktop {

inline constexpr std::uint64_t kMaxUpdatePackageBytes = std::uint64_t{512} << 20;

enum class DownloadErrorKind { kNetwork, kInvalidResponse, kCache, kTooLarge };

struct DownloadError {
  DownloadErrorKind kind = DownloadErrorKind::kNetwork;
  std::string detail;
  // "network transfer failed: <detail>" and the like; "update package
  // exceeds 512 MiB" for kTooLarge.
  std::string Text() const;
};

struct DesktopUpdateProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> percent;  // only with a known, non-zero total
};
DesktopUpdateProgress update_progress(std::uint64_t downloaded, std::optional<std::uint64_t> total);
Json update_progress_json(const DesktopUpdateProgress& p);

// Development builds (not Release) let a whole-program test point the
// updater at its own servers and key through the environment:
//   ZANTHERA_DESKTOP_DEV_UPDATE_ENDPOINTS   the metadata addresses, comma-separated
//   ZANTHERA_DESKTOP_DEV_UPDATE_CA_FILE     the servers' certificate authorities
//   ZANTHERA_DESKTOP_DEV_UPDATER_CONFIG     a file in place of the embedded configuration
// Release builds compile the reading of them out.
bool update_dev_overrides_compiled();
// The variable's value in a development build; nothing in a release build.
std::optional<std::string> update_dev_override(const char* name);

// The certificate authorities the update servers are checked against: empty
// for the system's store.
std::string update_ca_file();
inline core::Seam<std::string()> UpdateCAFile{update_ca_file};
// The embedded configuration text that carries plugins.updater.pubkey.
std::string embedded_updater_configuration();
std::string updater_configuration();
inline core::Seam<std::string()> UpdaterConfiguration{updater_configuration};

struct DownloadClient {
  http::StreamGet get;
};
// The package client: no proxy, connections set up within 10 s, at most 30 s
// between two reads, no overall limit.
std::expected<DownloadClient, DownloadError> client();

struct ContentRange {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> length;  // nullopt for "*"
};
// "bytes <first>-<last>/<length or *>" exactly; nullopt when invalid.
std::optional<ContentRange> parse_content_range(std::string_view value);

// The update cache directory (not created), or "Zanthera could not locate
// its update cache".
std::expected<std::string, std::string> desktop_update_cache_dir();
// "desktop-<version>-linux-x86_64-<sha256 of the signature text>.part".
std::string desktop_update_cache_name(std::string_view version, std::string_view signature);
// The cache file of an offer, its directory created.
std::expected<std::string, std::string> desktop_update_cache_path(std::string_view version, std::string_view signature);

using ProgressFn = std::function<void(const DesktopUpdateProgress&)>;
// One pass of up to five attempts; the whole package, or the last error. A
// package whose announced length (Content-Length, or the length of a
// Content-Range) is over 512 MiB is refused with kTooLarge before its body
// is read, and so is one whose body runs past the cap.
std::expected<std::string, DownloadError> download(const DownloadClient& c, const std::string& url,
                                                   const std::string& path, const ProgressFn& progress);
std::expected<std::string, DownloadError> read_cached(const std::string& path);

// Nothing when the package verifies, else the reason as a text.
std::expected<void, std::string> verify_signature(std::string_view package, std::string_view signature);

// Deletes a cache file; failures are ignored.
void discard(const std::string& path);

// Deletes the ".part" files of `dir` last modified more than 7 days before
// `now`.
void prune_cache(const std::string& dir, std::chrono::system_clock::time_point now);
// Runs prune_cache once on a background thread of its own.
void schedule_update_download_cache_cleanup();

}  // namespace zanthera::desktop
