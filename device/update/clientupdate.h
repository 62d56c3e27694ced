#pragma once
// The published release of the command-line program: its signed manifest and
// the verified download of its executable. Nothing is handed back as the new
// program unless the release key signed the manifest and the bytes match the
// manifest's SHA-256.
//
//   ZA_ASSIGN_OR_RETURN(auto key, clientupdate::PublicKey(text));
//   ZA_ASSIGN_OR_RETURN(auto found, clientupdate::FetchManifest(ctx, client, key, bases, core::StderrOutput()));
//   ZA_ASSIGN_OR_RETURN(std::string exe, clientupdate::DownloadVerifiedArtifact(
//                           ctx, found.manifest, "zanthera-linux-amd64", found.base, warn, bases));
//
// Several download servers are tried in order, so that one with broken or
// stale data does not block an update; a server that answers with bad data
// outranks servers that cannot be reached when everything fails. The
// artifact streams into a part file of the update cache and resumes there
// across attempts and runs; the cache directory must be the user's own and
// private, and part files are opened relative to it without following links.
//
// Errors are domain::Error records: code 5 for the release channel and the
// machine, code 6 when the release has no build for this platform.
// Single-threaded per call; the Context cancels a download and keeps its part
// file for the next run.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "foundations/http/curl_doer.h"
#include "foundations/http/http.h"

namespace zanthera::clientupdate {

// The most a manifest or an artifact may be (200 MiB).
inline constexpr uint64_t kMaxDownloadBytes = uint64_t{200} << 20;
// Attempts on one artifact URL.
inline constexpr int kDownloadAttempts = 5;

using ReleaseKey = std::array<uint8_t, 32>;

// The inner, signed manifest.
struct Manifest {
  std::string version;
  std::map<std::string, std::string> sha256;  // artifact name -> lower-case hex digest
  std::string notes;
  bool operator==(const Manifest&) const = default;
};

// The 32 key bytes of 44 characters of standard base64; anything else fails
// with code 5 "this build has no usable release signing key, so it cannot
// verify an update".
[[nodiscard]] core::Result<ReleaseKey> PublicKey(std::string_view text);

// Checks the raw bytes of manifest.json: the outer record, the base64 of both
// fields, the Ed25519 signature over the decoded inner bytes, then the inner
// manifest (a non-empty version and at least one digest).
[[nodiscard]] core::Result<Manifest> VerifyRelease(const ReleaseKey& key, std::string_view raw);

// The artifact's SHA-256 against the manifest: code 6 when the manifest
// names no such artifact, code 5 "downloaded <name> does not match the
// signed manifest" when it differs.
[[nodiscard]] core::Result<void> VerifyArtifact(const Manifest& manifest, std::string_view name,
                                                std::string_view bytes);

struct FetchedManifest {
  Manifest manifest;
  std::string base;  // the base URL that supplied it, without a trailing "/"
};

// The first manifest that verifies, from "<base>/manifest.json" of each base
// in order (one GET each through `client`). `warnings` may be null.
[[nodiscard]] core::Result<FetchedManifest> FetchManifest(const core::Context& ctx, const http::HttpDoer& client,
                                                          const ReleaseKey& key, const std::vector<std::string>& bases,
                                                          const core::Output& warnings);

// The verified bytes of `name`, tried at every candidate URL (the preferred
// base first) until one verifies. `warnings` may be null.
[[nodiscard]] core::Result<std::string> DownloadVerifiedArtifact(const core::Context& ctx, const Manifest& manifest,
                                                                 const std::string& name, const std::string& preferred,
                                                                 const core::Output& warnings,
                                                                 const std::vector<std::string>& bases);

// The version a zanthera executable printed for --version: one line
// "zanthera version <v>" with a valid <v>.
[[nodiscard]] core::Result<std::string> ParseZantheraVersionOutput(std::string_view output);

// The options of the artifact client: 8 s connection set-up, 10 s TLS
// handshake, 20 s response headers, no overall limit and no proxy.
http::CurlOptions ArtifactClientOptions();
// Makes the artifact client; tests give theirs a CA file.
extern core::Seam<http::StreamGet()> NewArtifactClient;

namespace detail {

// "<base>/cli/<version>/<name>" for every base, then "<base>/<name>" for
// every base; the preferred base first, empty and repeated bases dropped.
std::vector<std::string> artifactURLs(const std::string& preferred, const std::vector<std::string>& bases,
                                      const std::string& version, const std::string& name);

// "<safe name>-<digest>.part".
std::string partFileName(std::string_view name, std::string_view digest);

// The update cache: ZANTHERA_UPDATE_CACHE_DIR, else zanthera/updates under
// XDG_CACHE_HOME or ~/.cache. As root working for another user (sudo,
// pkexec) the environment is not consulted: ~/.cache/zanthera/updates of
// the effective user's home in the user database.
[[nodiscard]] core::Result<std::string> cacheDirectory();

// "bytes <first>-<last>/<complete>" ("*" for an unknown complete length).
struct ContentRange {
  int64_t first = 0, last = 0;
  std::optional<int64_t> complete;
  bool operator==(const ContentRange&) const = default;
};
std::optional<ContentRange> parseContentRange(std::string_view value);
// "bytes */<complete>".
std::optional<int64_t> parseUnsatisfiedContentRange(std::string_view value);

}  // namespace detail

}  // namespace zanthera::clientupdate
