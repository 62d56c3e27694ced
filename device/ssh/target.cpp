/*
 * Checks, prints and serialises the details needed to reach one Worker over SSH. EncodeTarget and
 * DecodeTarget carry a target through JSON, with the raw host key held as base64 in between.
 * Decoding accepts absent fields, so Complete is the separate test of whether a target can be
 * dialled. The two Ed25519 functions build on each other: the wire form is assembled first, then
 * base64-encoded into the one-line text form.
 */
#include "device/ssh/target.h"

#include <arpa/inet.h>

#include <utility>

#include "core/base64.h"
#include "core/json.h"

namespace zanthera::clientssh {

bool validWorkerID(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

namespace {

bool ParsesAsIP(const std::string& ip) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address. inet_pton returns 1 for a
  // parsed address and 0 or -1 otherwise, hence the exact comparison.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, ip.c_str(), buf) == 1 || ::inet_pton(AF_INET6, ip.c_str(), buf) == 1;
}

// Appends an SSH string: a four-byte big-endian length, then the bytes. The 11 characters of
// "ssh-ed25519" get the prefix 00 00 00 0b.
void PutString(std::string& out, std::string_view s) {
  const auto n = static_cast<uint32_t>(s.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
  out.append(s);
}

}  // namespace

bool Complete(const Target& t) { return validWorkerID(t.WorkerID) && ParsesAsIP(t.IP) && !t.KeyPath.empty(); }

std::string QuotePath(std::string_view path) {
  if (path.find_first_of(" \t") != std::string_view::npos) return "\"" + std::string(path) + "\"";
  return std::string(path);
}

std::string DialAddress(const Target& t) {
  // An IPv6 address has colons itself, so without brackets the port could not be told apart:
  // fd00::2 becomes [fd00::2]:22.
  if (t.IP.find(':') != std::string::npos) return "[" + t.IP + "]:" + std::to_string(kSSHPort);
  return t.IP + ":" + std::to_string(kSSHPort);
}

std::string EncodeTarget(const Target& t) {
  core::ordered_json j = {{"worker_id", t.WorkerID},
                          {"ip", t.IP},
                          {"key_path", t.KeyPath},
                          {"host_public_key", core::Base64Encode(t.HostPublicKey)}};
  return core::EncodeJSONCompact(j);
}

core::Result<Target> DecodeTarget(std::string_view json) {
  ZA_ASSIGN_OR_RETURN(core::ordered_json j, core::ParseJSON(json));
  if (!j.is_object()) return core::Fail("invalid json: not an object");
  Target t;
  auto text = [&](const char* key, std::string& out) -> core::Result<void> {
    auto it = j.find(key);
    // A missing or null key leaves the field empty and is no error; a value of another type stops
    // the decoding.
    if (it == j.end() || it->is_null()) return core::Ok();
    if (!it->is_string()) return core::Fail(std::string("invalid json: ") + key + " is not a string");
    out = it->get<std::string>();
    return core::Ok();
  };
  std::string key_b64;
  ZA_RETURN_IF_ERROR(text("worker_id", t.WorkerID));
  ZA_RETURN_IF_ERROR(text("ip", t.IP));
  ZA_RETURN_IF_ERROR(text("key_path", t.KeyPath));
  ZA_RETURN_IF_ERROR(text("host_public_key", key_b64));
  auto key = core::Base64Decode(key_b64);
  if (!key) return core::Fail("invalid json: host_public_key is not base64");
  t.HostPublicKey = std::move(*key);
  return t;
}

// For a 32-byte key the result is 4 + 11 + 4 + 32 = 51 bytes.
std::string Ed25519Wire(std::string_view raw_key) {
  std::string w;
  PutString(w, "ssh-ed25519");
  PutString(w, raw_key);
  return w;
}

std::string AuthorizedKeyLine(std::string_view raw_key) {
  return "ssh-ed25519 " + core::Base64Encode(Ed25519Wire(raw_key));
}

}  // namespace zanthera::clientssh
