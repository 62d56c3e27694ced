/*
 * Asks a list of servers in turn for release metadata and, on request, downloads, verifies and
 * installs the offered package. A check runs through check_update_at into decode_update_metadata,
 * and the first usable answer ends it. An installation repeats those requests itself instead of
 * taking an earlier result, then goes through the download cache, the signature check and
 * InstallVerified, which writes the handoff files before the package is put in place.
 * UPDATE_INSTALLING keeps a second installation out meanwhile. UpdateEndpoints and
 * InstallUpdatePackage are seams, so the server list and the last step can be replaced.
 */
#include "apps/desktop/updater.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <curl/curl.h>
#include <fmt/format.h>

#include "apps/desktop/appimage.h"
#include "apps/desktop/elevation.h"
#include "apps/desktop/handoff.h"
#include "apps/desktop/main_window.h"
#include "apps/desktop/shell_log.h"
#include "apps/desktop/shell_state.h"
#include "apps/desktop/watchdog.h"
#include "core/env.h"
#include "core/output.h"
#include "core/unique_fd.h"
#include "foundations/http/curl_doer.h"
#include "foundations/versioncheck/versioncheck.h"

namespace zanthera::desktop {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The timeout message in check_update_at spells out 12 seconds, so the two must change together.
constexpr auto kCheckLimit = 12s;

std::unexpected<std::string> Failed(std::string_view text) { return std::unexpected(std::string(text)); }

// Looks at the first n characters and ignores what follows, which lets the date parser pass the
// whole remaining text.
bool Digits(std::string_view s, size_t n) {
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Needs a successful Digits(s, n) first, as it checks neither length nor characters. The callers
// here read at most four digits, so the int cannot overflow.
int Number(std::string_view s, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

// The month must already be within 1 to 12, because it indexes the table. 2000 and 2024 are leap
// years, 1900 is not.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// The platform entry of a metadata document: the installation kind's own
// key first, then the plain platform key.
const Json* PlatformEntry(const Json& doc, InstallKind kind) {
  // On a const Json, operator[] requires the key to exist, so contains() comes first. The returned
  // pointer refers into `doc`, which must outlive it.
  if (!doc.contains("platforms")) return nullptr;
  const Json& platforms = doc["platforms"];
  if (!platforms.is_object()) return nullptr;
  const char* specialised = kind == InstallKind::kAppImage ? "linux-x86_64-appimage" : "linux-x86_64-deb";
  for (const char* key : {specialised, "linux-x86_64"}) {
    if (platforms.contains(key)) return &platforms[key];
  }
  return nullptr;
}

// A missing key and a value of another type both give nullopt; callers that must tell them apart
// test contains() themselves.
std::optional<std::string> TextField(const Json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_string()) return std::nullopt;
  return obj[key].get<std::string>();
}

// Clears the installation guard however the installation ends.
struct GuardRelease {
  ~GuardRelease() { UPDATE_INSTALLING.store(false); }
};

// Minimized wins over visible, so a window with both flags set is logged as "minimized".
std::string WindowIntent(const MainWindowState& s) {
  if (s.minimized) return "minimized";
  return s.visible ? "shown" : "hidden";
}

// Writes the handoff files first and installs second, so they are already in place when the new
// program is. The cached download is discarded on success alone; a failed installer leaves it for
// another attempt.
std::expected<void, std::string> InstallVerified(std::string_view package, const std::string& target,
                                                 bool restore_tunnel, const std::string& cache_path) {
  auto window_path = desktop_update_window_handoff_path();
  if (!window_path) return Failed(window_path.error().Message());
  const MainWindowState w = capture_main_window_state();
  // One timestamp goes into both handoff files.
  const std::uint64_t now = unix_seconds();
  DesktopUpdateWindowHandoff wh{target, now, w.visible, w.minimized, w.focused, w.position, std::nullopt};
  if (auto written = write_desktop_update_window_handoff(*window_path, wh); !written)
    return Failed(written.error().Message());
  shell_event("info", "window.update_handoff_written",
              fmt::format("post-update window intent={} focused={} target={}", WindowIntent(w), w.focused, target));
  auto handoff_path = desktop_update_handoff_path();
  if (!handoff_path) return Failed(handoff_path.error().Message());
  // Without a tunnel to restore, a handoff left by an earlier attempt is deleted, or it could be
  // taken for this update's. If writing fails, the window file just written is taken back.
  if (restore_tunnel) {
    if (auto written = write_desktop_update_handoff(*handoff_path, target, now); !written) {
      (void)::unlink(window_path->c_str());
      return Failed(written.error().Message());
    }
  } else {
    (void)::unlink(handoff_path->c_str());
  }
  shell_event(
      "info", "authorization.requested",
      fmt::format("authorization boundary origin=update-install target={} restore_tunnel={}", target, restore_tunnel));
  // A failed installation removes both handoff files, since no update took place for them to
  // describe.
  if (auto installed = InstallUpdatePackage(package); !installed) {
    (void)::unlink(window_path->c_str());
    (void)::unlink(handoff_path->c_str());
    return Failed("the verified update downloaded, but the installer could not apply it");
  }
  discard(cache_path);
  return {};
}

}  // namespace

std::vector<std::string> default_update_endpoints() {
  std::vector<std::string> out;
  // The file name repeats the host with dashes for dots: a host a.b would give latest-a-b.json.
  for (const char* host : {"dl.zanthera.com", "dl.zanthera.net", "us.dl.zanthera.com", "us.dl.zanthera.net"}) {
    std::string file = host;
    for (char& c : file) {
      if (c == '.') c = '-';
    }
    out.push_back(fmt::format("https://{}/desktop/latest-{}.json", host, file));
  }
  return out;
}

// An override replaces the built-in list entirely. Empty items are skipped, so "a,,b" gives a and
// b, and a list of commas alone gives no endpoints, which makes a check fail.
std::vector<std::string> update_endpoints() {
  auto listed = update_dev_override("ZANTHERA_DESKTOP_DEV_UPDATE_ENDPOINTS");
  if (!listed) return default_update_endpoints();
  std::vector<std::string> out;
  std::string_view rest = *listed;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    // When no comma is left, substr(0, npos) takes the whole remainder as the last item, and the
    // next line ends the loop.
    if (std::string_view one = rest.substr(0, comma); !one.empty()) out.emplace_back(one);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

// The length test comes first and covers the fixed positions read after it. Text after the offset
// makes the date invalid, because the remainder is compared as a whole.
std::optional<UpdateDate> parse_update_date(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
  if (s.size() < 20 || !Digits(s, 4) || s[4] != '-' || !Digits(s.substr(5), 2) || s[7] != '-' ||
      !Digits(s.substr(8), 2) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !Digits(s.substr(11), 2) ||
      s[13] != ':' || !Digits(s.substr(14), 2) || s[16] != ':' || !Digits(s.substr(17), 2)) {
    return std::nullopt;
  }
  UpdateDate d;
  d.year = Number(s, 4);
  d.month = Number(s.substr(5), 2);
  d.day = Number(s.substr(8), 2);
  d.hour = Number(s.substr(11), 2);
  d.minute = Number(s.substr(14), 2);
  d.second = Number(s.substr(17), 2);
  // The month is tested before DaysIn uses it as an index. Second 60 is let through for leap
  // seconds; 2023-02-29 fails because DaysIn gives 28.
  if (d.month < 1 || d.month > 12 || d.day < 1 || d.day > DaysIn(d.year, d.month) || d.hour > 23 || d.minute > 59 ||
      d.second > 60) {
    return std::nullopt;
  }
  std::string_view rest = s.substr(19);
  if (!rest.empty() && rest.front() == '.') {
    rest.remove_prefix(1);
    size_t n = 0;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    // A point must be followed by at least one digit.
    if (n == 0) return std::nullopt;
    d.fraction = std::string(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  if (rest == "Z" || rest == "z") return d;
  if (rest.size() != 6 || (rest[0] != '+' && rest[0] != '-') || !Digits(rest.substr(1), 2) || rest[3] != ':' ||
      !Digits(rest.substr(4), 2)) {
    return std::nullopt;
  }
  const int hours = Number(rest.substr(1), 2), minutes = Number(rest.substr(4), 2);
  if (hours > 23 || minutes > 59) return std::nullopt;
  // "-05:30" becomes -(5 * 3600 + 30 * 60) = -19800.
  d.offset_seconds = (rest[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return d;
}

// Trailing zeros of the fraction go, so "120" becomes "12", and an empty or all-zero fraction
// becomes "0". The hour is the one clock field without padding. An offset of -19800 prints as
// "-05:30:00", with the sign taken off first so that the divisions work on a positive number.
std::string format_update_date(const UpdateDate& d) {
  std::string fraction = d.fraction;
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  if (fraction.empty()) fraction = "0";
  const int off = d.offset_seconds < 0 ? -d.offset_seconds : d.offset_seconds;
  return fmt::format("{:04}-{:02}-{:02} {}:{:02}:{:02}.{} {}{:02}:{:02}:{:02}", d.year, d.month, d.day, d.hour,
                     d.minute, d.second, fraction, d.offset_seconds < 0 ? '-' : '+', off / 3600, off / 60 % 60,
                     off % 60);
}

InstallKind running_install_kind() { return trusted_appimage() ? InstallKind::kAppImage : InstallKind::kDeb; }

std::expected<UpdateAnswer, std::string> decode_update_metadata(std::string_view json, std::string_view running,
                                                                InstallKind kind) {
  constexpr std::string_view kUnusable = "the download server did not return usable update metadata";
  // The last argument turns exceptions off, so bad JSON arrives as a discarded value.
  const Json doc = Json::parse(json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Failed(kUnusable);
  auto version = TextField(doc, "version");
  if (!version) return Failed(kUnusable);
  // Above zero means the document's version is newer than the running one. A version that cannot
  // be compared makes the document unusable, not current.
  auto newer = versioncheck::CompareStrict(*version, running);
  if (!newer) return Failed(kUnusable);
  UpdateOffer offer;
  offer.version = *version;
  if (doc.contains("notes") && !doc["notes"].is_null()) {
    offer.body = TextField(doc, "notes");
    if (!offer.body) return Failed(kUnusable);
  }
  if (doc.contains("pub_date") && !doc["pub_date"].is_null()) {
    auto text = TextField(doc, "pub_date");
    // A pub_date that is not a string leaves offer.date empty just as an unreadable one does, so
    // one test below covers both.
    if (text) offer.date = parse_update_date(*text);
    if (!offer.date) return Failed(kUnusable);
  }
  const Json* entry = PlatformEntry(doc, kind);
  // Without a matching platform entry, url and signature are read from the top level of the
  // document.
  const Json& source = entry ? *entry : doc;
  auto url = TextField(source, "url");
  auto signature = TextField(source, "signature");
  if (!url || !signature) return Failed(kUnusable);
  // Compared after the url and signature tests, so an incomplete document is an error even when
  // its version is not newer, and the caller moves on to another server.
  if (*newer <= 0) return NoUpdate{};
  offer.url = *url;
  offer.signature = *signature;
  return offer;
}

std::expected<UpdateAnswer, std::string> check_update_at(const std::string& endpoint, std::string_view running) {
  CURLU* u = curl_url();
  char* scheme = nullptr;
  // With flags 0 libcurl does not guess a scheme, so an address without one counts as invalid, not
  // as refused.
  const bool parsed = u && curl_url_set(u, CURLUPART_URL, endpoint.c_str(), 0) == CURLUE_OK &&
                      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK;
  // The comparison must come before curl_free, since the view points into libcurl's string.
  const bool https = parsed && std::string_view(scheme) == "https";
  curl_free(scheme);
  curl_url_cleanup(u);
  if (!parsed) return Failed("the desktop updater endpoint is invalid");
  if (!https) return Failed("the desktop updater endpoint was refused");

  // The body is capped at 1 MiB (1 << 20 bytes), and https_only is set next to the scheme test
  // above because up to five redirects may be followed.
  http::HttpDoer doer = http::NewCurlDoer({.timeout = kCheckLimit,
                                           .ca_file = UpdateCAFile(),
                                           .max_redirects = 5,
                                           .max_response_bytes = size_t{1} << 20,
                                           .https_only = true});
  http::HttpRequest req{.method = "GET", .url = endpoint};
  req.headers.Set("Accept", "application/json");
  auto reply = doer(core::Background(), req);
  if (!reply) {
    if (reply.error().Is(core::DeadlineExceeded()))
      return Failed("the download server did not answer the update check within 12 seconds");
    return Failed("the download server did not return usable update metadata");
  }
  // A 204 has no document to decode and stands for "no newer release".
  if (reply->status == 204) return NoUpdate{};
  if (reply->status != 200) return Failed("the download server did not return usable update metadata");
  return decode_update_metadata(reply->body, running, running_install_kind());
}

std::expected<Json, std::string> desktop_update_check(std::string_view running) {
  constexpr std::string_view kBackup = "desktop updater: candidate metadata failed; trying a backup";
  for (const std::string& endpoint : UpdateEndpoints()) {
    auto answer = check_update_at(endpoint, running);
    if (!answer) {
      shell_error(kBackup);  // the log and standard error
      continue;
    }
    // A usable "no update" ends the check, even if a later server might offer something newer.
    if (std::holds_alternative<NoUpdate>(*answer)) return Json(nullptr);
    const UpdateOffer& offer = std::get<UpdateOffer>(*answer);
    // The url and signature are left out of the reply; the installation fetches them again for
    // itself.
    Json j;
    j["version"] = offer.version;
    j["body"] = offer.body ? Json(*offer.body) : Json(nullptr);
    j["date"] = offer.date ? Json(format_update_date(*offer.date)) : Json(nullptr);
    return j;
  }
  return Failed("could not check any download server for updates");
}

// The new bytes go to a temporary file in the same directory, which keeps the rename on one file
// system and therefore atomic: the path holds either the old program or the complete new one.
std::expected<void, std::string> replace_appimage(const std::string& path, std::string_view package) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failed(fmt::format("inspect {}: {}", path, std::strerror(errno)));
  const fs::path target(path);
  const std::string temp =
      (target.parent_path() / ("." + target.filename().string() + ".update-" + std::to_string(::getpid()))).string();
  // Keeps the permission bits and drops the file type: 0100755 becomes 0755.
  const mode_t mode = st.st_mode & 07777;
  // O_EXCL refuses an existing file of that name, and the file stays private (0600) until it is
  // fully written.
  core::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failed(fmt::format("create {}: {}", temp, std::strerror(errno)));
  auto fail = [&](std::string_view what) {
    // The text is built before closing and unlinking, as either call may overwrite errno.
    const std::string text = fmt::format("{} {}: {}", what, temp, std::strerror(errno));
    fd.Close();
    (void)::unlink(temp.c_str());
    return Failed(text);
  };
  if (auto written = core::WriteAll(fd.fd, package, temp); !written) {
    fd.Close();
    (void)::unlink(temp.c_str());
    return Failed(written.error().Message());
  }
  // The umask does not touch fchmod: the new file gets the old one's mode.
  if (::fchmod(fd.fd, mode) != 0) return fail("chmod");
  // Synced before the rename; otherwise a crash could leave the new name pointing at data that had
  // not reached the disk.
  if (::fsync(fd.fd) != 0) return fail("sync");
  // close() is called directly so that its error is seen; release() gives up ownership first,
  // which prevents a second close.
  if (::close(fd.release()) != 0) return fail("close");
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string text = fmt::format("rename {} over {}: {}", temp, path, std::strerror(errno));
    (void)::unlink(temp.c_str());
    return Failed(text);
  }
  core::UniqueFd dir(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Makes the rename itself durable. The result is ignored because the new file is already in
  // place.
  if (dir.valid()) (void)::fsync(dir.fd);
  return {};
}

std::expected<void, std::string> install_deb(std::string_view package) {
  std::string base = "/tmp";
  // A relative or empty TMPDIR is passed over in favour of /tmp, so the path given to dpkg is
  // absolute.
  if (auto tmp = core::Getenv("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/') base = *tmp;
  std::string dir = base + "/zanthera-update-XXXXXX";
  // mkdtemp replaces the X's in `dir` itself, so the file path may be built only afterwards.
  if (!::mkdtemp(dir.data())) return Failed(fmt::format("create {}: {}", dir, std::strerror(errno)));
  const std::string file = dir + "/zanthera.deb";
  auto cleanup = [&] {
    (void)::unlink(file.c_str());
    (void)::rmdir(dir.c_str());
  };
  core::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    const std::string text = fmt::format("create {}: {}", file, std::strerror(errno));
    cleanup();
    return Failed(text);
  }
  if (auto written = core::WriteAll(fd.fd, package, file); !written) {
    fd.Close();
    cleanup();
    return Failed(written.error().Message());
  }
  fd.Close();
  // A fixed program: what runs as root never depends on the user's PATH.
  const ElevateOutcome o = run_with_pkexec("/usr/bin/dpkg", {"-i", file});
  // The package must stay on disk until dpkg has finished, so cleanup follows the run and comes
  // before the outcome is judged.
  cleanup();
  if (o.status != "ok") return Failed(o.detail.empty() ? o.status : o.detail);
  return {};
}

std::expected<void, std::string> install_update_package(std::string_view package) {
  if (auto appimage = trusted_appimage()) return replace_appimage(*appimage, package);
  return install_deb(package);
}

std::expected<void, std::string> desktop_update_install(std::string_view running, std::string_view requested,
                                                        bool restore_tunnel, const ProgressFn& progress) {
  bool idle = false;
  // The release object is created after the exchange succeeds, so a refused second caller cannot
  // clear the flag of the running installation.
  if (!UPDATE_INSTALLING.compare_exchange_strong(idle, true)) return Failed("an update is already being installed");
  GuardRelease release;

  auto c = client();
  if (!c) return Failed(c.error().Text());
  std::optional<std::string> target;
  bool download_failed = false, signature_failed = false, too_large = false;
  for (const std::string& endpoint : UpdateEndpoints()) {
    auto answer = check_update_at(endpoint, running);
    if (!answer) continue;
    if (std::holds_alternative<NoUpdate>(*answer)) {
      // Before a target is fixed, "no update" ends the call. Afterwards it just means that this
      // server lags behind the one that made the offer, so the next is asked.
      if (!target) return Failed("Zanthera is already up to date; check again to refresh the update status");
      continue;
    }
    const UpdateOffer& offer = std::get<UpdateOffer>(*answer);
    // The first offer fixes the version and servers offering another one are skipped, so all
    // attempts are for the same release. It may differ from `requested`, which is merely logged.
    if (!target) {
      target = offer.version;
    } else if (offer.version != *target) {
      continue;
    }
    if (offer.version != requested) {
      shell_event("info", "update.target_refreshed",
                  fmt::format("desktop update target refreshed requested={} actual={}", requested, offer.version));
    }
    auto path = desktop_update_cache_path(offer.version, offer.signature);
    if (!path) return Failed(path.error());
    // The second pass is reached just after a failed signature, with the cached file discarded, so
    // the same server gets one fresh download. A failed transfer leaves the loop at once for the
    // next server.
    for (int pass = 0; pass < 2; ++pass) {
      auto package = download(*c, offer.url, *path, progress);
      if (!package) {
        // Too large is what the server offers, not a transfer that broke:
        // nothing was saved, and another server may offer the right size.
        (package.error().kind == DownloadErrorKind::kTooLarge ? too_large : download_failed) = true;
        shell_error("desktop updater: resumable candidate transfer failed (" + package.error().Text() +
                    "); trying a backup");
        break;
      }
      if (auto verified = verify_signature(*package, offer.signature); !verified) {
        signature_failed = true;
        discard(*path);
        shell_error("desktop updater: candidate signature failed (" + verified.error() + "); discarded cache");
        continue;
      }
      // Whatever the installer answers is final; a failure here does not lead to another server.
      return InstallVerified(*package, *target, restore_tunnel, *path);
    }
  }
  // Reached when no server led to an installation. The flags cover all servers, and the order
  // ranks them: if one transfer broke and another package was too large, the interrupted message
  // is given.
  if (signature_failed)
    return Failed(
        "the update downloaded, but its signature did not verify; the cached copy was discarded\xE2\x80\x94please "
        "report this if Retry fails again");
  if (download_failed)
    return Failed(
        "the update download was interrupted; progress was saved\xE2\x80\x94"
        "check your network, then Retry to continue");
  if (too_large)
    return Failed("the update package is larger than 512 MiB, the most Zanthera downloads; nothing was saved");
  return Failed("no download server supplied usable metadata for this update");
}

CommandReply restart_after_update() {
  // The request's error text goes back to the page; on success the reply is a null Json.
  if (auto restarted = request_shell_restart(0); !restarted) return std::unexpected(restarted.error().Message());
  return Json();
}

}  // namespace zanthera::desktop
