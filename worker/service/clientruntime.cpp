/*
 * Turns user input and agent records into values and text, and copies a log file to an output. The
 * helpers work on their arguments alone and keep no state between calls, so they can be called in
 * any order. Bad input comes back as a failed result with the user code, while failed system calls
 * other than a missing file, and a failing output, carry the platform code.
 */
#include "worker/service/clientruntime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/format.h"
#include "core/os_error.h"
#include "core/unique_fd.h"
#include "foundations/domain/error.h"

namespace zanthera::clientruntime {

namespace {

// A digit counts only when i > 0, so "_b2" passes and "1A" fails at its first character. Comparing
// plain ranges keeps the answer independent of the locale.
bool ValidKey(std::string_view key) {
  if (key.empty()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

}  // namespace

core::Result<std::vector<agent::v1::EnvironmentVariable>> ParseEnvironment(const std::vector<std::string>& entries) {
  std::vector<agent::v1::EnvironmentVariable> out;
  // Owns copies of the keys accepted so far, because key is only a view into entry.
  std::set<std::string, std::less<>> seen;
  for (const std::string& entry : entries) {
    auto eq = entry.find('=');
    std::string_view key = eq == std::string::npos ? std::string_view() : std::string_view(entry).substr(0, eq);
    if (eq == std::string::npos || !ValidKey(key)) {
      return core::Fail(domain::Newf(domain::kCodeUser, "environment entry {} must be KEY=VALUE", core::Quote(entry))
                            .WithHint("use letters, digits and underscores for KEY, not starting with a digit"));
    }
    // For "A=b=c" eq is 1 and the value is "b=c". For "EMPTY=" eq + 1 equals the length, which
    // substr accepts and answers with an empty view.
    std::string_view value = std::string_view(entry).substr(eq + 1);
    if (value.find('\0') != std::string_view::npos) {
      return core::Fail(
          domain::Newf(domain::kCodeUser, "environment variable {} contains a NUL byte", core::Quote(key)));
    }
    if (!seen.emplace(key).second) {
      return core::Fail(
          domain::Newf(domain::kCodeUser, "environment variable {} is specified more than once", core::Quote(key)));
    }
    agent::v1::EnvironmentVariable var;
    var.set_name(std::string(key));
    var.set_value(std::string(value));
    out.push_back(std::move(var));
  }
  return out;
}

core::Result<void> WriteLog(const core::Output& out, const std::string& path) {
  if (core::TrimSpace(path).empty()) return core::Fail(domain::New(domain::kCodeUser, "there is no log for this yet"));
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    if (e == ENOENT) {
      return core::Fail(domain::Newf(domain::kCodeUser, "no log yet at {}", path)
                            .WithHint("the job or service may not have produced output yet"));
    }
    return core::Fail(domain::New(domain::kCodePlatform, core::ErrnoErr(e, "open", path).Message()));
  }
  char buf[64 * 1024];
  while (true) {
    ssize_t n = ::read(fd.fd, buf, sizeof buf);
    // A signal cut the read short before it got data, so the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(domain::New(domain::kCodePlatform, core::ErrnoErr(errno, "read", path).Message()));
    if (n == 0) return core::Ok();
    // Chunks go out as they are read, so a failure later on leaves the earlier ones already
    // delivered.
    auto w = out(std::string_view(buf, static_cast<size_t>(n)));
    if (!w) return core::Fail(domain::New(domain::kCodePlatform, w.error().Message()));
  }
}

core::Result<const agent::v1::Service*> FindService(const Services& services, std::string_view name) {
  for (const auto& s : services) {
    // The pointer leads into services, so it is good only as long as that list keeps the element.
    if (s.name() == name) return &s;
  }
  return core::Fail(
      domain::Newf(domain::kCodeUser, "no such service {}", core::Quote(name)).WithHint("run `za service list`"));
}

std::string ServiceState(const agent::v1::Service& service) {
  // Running is tested first, so a disabled service that still runs shows its pid.
  if (service.running()) return fmt::format("running({})", service.pid());
  return service.enabled() ? "stopped" : "disabled";
}

std::string RuntimeBindingText(const Runtimes& runtimes) {
  if (runtimes.empty()) return "system / user-managed (not pinned by Zanthera)";
  std::string out;
  for (const auto& r : runtimes) {
    if (!out.empty()) out += ", ";
    out += r;
  }
  return out + " (fixed until explicitly changed)";
}

}  // namespace zanthera::clientruntime
