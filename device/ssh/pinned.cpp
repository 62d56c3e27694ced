/*
 * Turns a Target into an SSH client that finishes its handshake only with the pinned host key.
 * DialPinned and Probe both load the device key through ReadKey and build their settings with
 * Settings, whose host key callback compares wire encodings. The TCP connection is opened after
 * these local checks, and its descriptor then moves into the handshake. Probe also compares the
 * managed known-hosts key with the pin before it dials. A mismatch at either point becomes the
 * same hostIdentityError, which RetryableProbeError looks for first.
 */
#include "device/ssh/pinned.h"

#include <filesystem>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "device/ssh/store.h"
#include "foundations/securefile/securefile.h"
#include "platform/ssh/dial.h"
#include "platform/ssh/errors.h"

namespace zanthera::clientssh {
namespace {

using core::Fail;
using core::Ok;
using core::Result;

// Parses "ssh-ed25519 <base64> [comment]\n" into the key's wire encoding.
Result<std::string> ParseAuthorizedKey(const std::string& line) {
  std::istringstream in(line);
  std::string type, b64;
  in >> type >> b64;
  // A line of one word leaves b64 empty. Whatever follows the second word is never read.
  if (type.empty() || b64.empty()) return Fail("no key in the line");
  auto wire = core::Base64Decode(b64);
  if (!wire) return Fail("the key is not base64");
  // The wire form names its own type first; it must agree with the text.
  if (wire->size() < 4) return Fail("the key is truncated");
  // A big-endian length: bytes 00 00 00 0b give 11, the length of "ssh-ed25519". The casts keep
  // bytes from 0x80 up from being sign-extended.
  const uint32_t n = (static_cast<uint8_t>((*wire)[0]) << 24) | (static_cast<uint8_t>((*wire)[1]) << 16) |
                     (static_cast<uint8_t>((*wire)[2]) << 8) | static_cast<uint8_t>((*wire)[3]);
  // Subtracting from the size, at least 4 by now, avoids a wrap: for n = 0xffffffff, n + 4 would
  // be 3 in 32 bits.
  if (n > wire->size() - 4 || wire->substr(4, n) != type) return Fail("the key's type does not match its data");
  return *wire;
}

// The parse only validates; the PEM text itself is returned. A malformed key is thus reported
// before the network is used.
Result<std::string> ReadKey(const Target& t) {
  auto pem = securefile::ReadFile(t.KeyPath);
  if (!pem) return Fail(core::Wrap(pem.error(), "read device SSH key"));
  if (auto ok = ssh::CheckPrivateKey(*pem); !ok) return Fail(core::Wrap(ok.error(), "parse device SSH key"));
  return pem;
}

ssh::ClientConfig Settings(std::string pem, const std::string& pin_wire) {
  ssh::ClientConfig cfg;
  cfg.user = kSSHUser;
  cfg.private_key = std::move(pem);
  cfg.handshake_timeout = kConnectTimeout;
  // Captures a copy of the pin: DialPinned passes a temporary that is gone by the time the
  // handshake calls this.
  cfg.check_host_key = [pin_wire](std::string_view wire) -> Result<void> {
    if (wire != pin_wire) return Fail(HostIdentityMismatch(pin_wire, wire));
    return Ok();
  };
  return cfg;
}

}  // namespace

std::string Fingerprint(std::string_view wire_key) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(wire_key.data()), wire_key.size(), sum);
  // 32 hash bytes encode to 44 characters, the last one '='; 43 remain after the padding is
  // dropped.
  std::string b64 = core::Base64Encode(std::string_view(reinterpret_cast<const char*>(sum), sizeof sum));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

core::Err HostIdentityMismatch(std::string_view expected_wire, std::string_view received_wire) {
  hostIdentityError e{Fingerprint(expected_wire), Fingerprint(received_wire)};
  // Formatted before `e` is moved into the payload below.
  std::string text = fmt::format("Worker SSH identity does not match (expected {}, received {}); connection stopped",
                                 e.expected, e.received);
  return core::Err::WithPayload(std::move(text), std::move(e));
}

Result<PinnedConfig> pinnedClientConfig(const Target& t) {
  ZA_ASSIGN_OR_RETURN(std::string pem, ReadKey(t));
  if (t.HostPublicKey.size() != kHostKeySize) {
    return Fail("Worker has not reported a valid SSH identity; run `zanthera ssh setup` again shortly");
  }
  PinnedConfig out;
  out.pin_wire = Ed25519Wire(t.HostPublicKey);
  // Settings copies the pin, so pin_wire must be filled first.
  out.config = Settings(std::move(pem), out.pin_wire);
  return out;
}

Result<std::unique_ptr<ssh::Client>> DialPinned(const core::Context& ctx, const Target& t) {
  if (t.HostPublicKey.size() != kHostKeySize) return Fail("Worker SSH identity is not ready");
  ZA_ASSIGN_OR_RETURN(std::string pem, ReadKey(t));
  ssh::ClientConfig cfg = Settings(std::move(pem), Ed25519Wire(t.HostPublicKey));
  // Replaces the connect timeout that Settings put there.
  cfg.handshake_timeout = kDialHandshakeTimeout;
  ZA_ASSIGN_OR_RETURN(core::UniqueFd fd, ssh::DialTCP(ctx, DialAddress(t), kConnectTimeout));
  return ssh::Client::Handshake(ctx, std::move(fd), cfg);
}

Result<void> Probe(const core::Context& ctx, const Target& t) {
  ZA_ASSIGN_OR_RETURN(PinnedConfig pinned, pinnedClientConfig(t));
  // The store only supplies the path, so it needs no writer: a key at /s/id_ed25519 leads to
  // /s/ssh_known_hosts.
  const Store store = NewStore(std::filesystem::path(t.KeyPath).parent_path().string(), nullptr);
  auto known = securefile::ReadFile(store.KnownHostsPath());
  if (!known) return Fail(core::Wrap(known.error(), "read managed SSH identity"));
  std::istringstream in(*known);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // Words are collected across line breaks, so the Worker's entry must come first in the file.
  if (fields.size() < 3 || fields[0] != t.WorkerID) {
    return Fail("managed SSH identity is invalid; run `zanthera ssh setup` again");
  }
  std::string line;
  // Drops the Worker ID: "wkr_1 ssh-ed25519 AAAA" becomes "ssh-ed25519 AAAA".
  for (size_t i = 1; i < fields.size(); ++i) line += (i > 1 ? " " : "") + fields[i];
  auto file_key = ParseAuthorizedKey(line + "\n");
  if (!file_key) return Fail(core::Wrap(file_key.error(), "parse managed SSH identity"));
  if (*file_key != pinned.pin_wire) return Fail(HostIdentityMismatch(pinned.pin_wire, *file_key));
  ZA_ASSIGN_OR_RETURN(core::UniqueFd fd, ssh::DialTCP(ctx, DialAddress(t), kConnectTimeout));
  pinned.config.handshake_timeout = kProbeHandshakeTimeout;
  ZA_ASSIGN_OR_RETURN(auto client, ssh::Client::Handshake(ctx, std::move(fd), pinned.config));
  client->Close();
  return Ok();
}

bool RetryableProbeError(const core::Err& err) {
  // Checked before the failure kind, so a mismatch is final whatever kind the handshake gave it.
  if (err.Find<hostIdentityError>() != nullptr) return false;
  const auto kind = ssh::FailureOf(err);
  return kind == ssh::Failure::kNetwork || kind == ssh::Failure::kEndOfStream;
}

}  // namespace zanthera::clientssh
