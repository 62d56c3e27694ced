#pragma once
// `update`: replaces this program's own executable with the published
// release and brings the tunnel back on the new version; with --check it
// only says whether a newer version exists.
//
//   root.AddCommand(cmd::updateCmd());
//   ZA_ASSIGN_OR_RETURN(auto key, cmd::releasePublicKey(inv.String("pubkey")));
//
// The release is fetched and verified (device/update), written
// beside the running executable as "<exe>.new", then handed to the OpenWrt
// supervised update when procd runs this program, or renamed into place.
// Only the restart takes the tunnel-action lock; it waits for it without a
// time limit.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/err.h"
#include "core/output.h"
#include "core/seam.h"
#include "device/update/clientupdate.h"
#include "foundations/http/http.h"
#include "platform/cmdline/command.h"

namespace zanthera::cmd {

inline constexpr char kUpdateCheckSchema[] = "zanthera.cli.update-check/v1";

// The release signing key: `flag` when not empty, else the built-in key
// (the build setting ZANTHERA_RELEASE_PUBLIC_KEY), both through
// clientupdate::PublicKey.
[[nodiscard]] core::Result<clientupdate::ReleaseKey> releasePublicKey(std::string_view flag);

// Whether this process is root working for another user (an effective uid
// of 0 with SUDO_UID or PKEXEC_UID naming a user). There `update` refuses
// every flag that changes what it trusts or where the release comes from
// (--pubkey, --url and ZANTHERA_DL_URL, --allow-downgrade) with code 2
// before anything is fetched; --check keeps --url and --pubkey. Tests that
// serve their own release override it.
extern core::Seam<bool()> updateElevatedForInvoker;

// The built-in download servers, in the order they are tried.
std::vector<std::string> defaultReleaseBaseURLs();

// "zanthera-linux-amd64".
std::string updateArtifactName();

// The manifest client: 30 s per request and the environment's proxies, the
// program's own engine proxy bypassed. Tests give theirs a CA.
extern core::Seam<http::HttpDoer()> releaseManifestClient;

// Whether to install `published` over `current`: newer yes, equal no, older
// only with `allow_downgrade` (else code 2).
[[nodiscard]] core::Result<bool> decideUpdateVersion(const std::string& published, const std::string& current,
                                                     bool allow_downgrade);

enum class restartKind { none, direct, supervised };

// Which restart the tunnel gets after the update: supervised when the
// supervised daemon was stopped, direct when the sweep stopped one, else by
// the recorded intent (supervised when the registration is installed and
// this install's or nobody's), else none.
restartKind chooseRestart(bool stopped_supervised, bool swept_any, bool intent_wants, bool registration_installed,
                          bool boot_slot_ours);

// Brings the tunnel back on `executable` after it was replaced, for the
// state directory of `state_flag`; progress lines go to `out`.
[[nodiscard]] core::Result<void> restartDaemonAfterUpdate(const core::Context& ctx, const std::string& state_flag,
                                                          const std::string& executable, const core::Output& out);

std::unique_ptr<cmdline::Command> updateCmd();

}  // namespace zanthera::cmd
