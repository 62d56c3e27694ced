/*
 * Moves the device identity between memory, JSON text and a file in the state directory. Loading
 * opens the directory and then the file, tightens the mode where needed, reads a bounded amount
 * and decodes it; if either is absent, fresh keys are made and stay in memory until Save. Saving
 * creates the directory, encodes, and then replaces the file atomically. The lane methods change
 * only the in-memory map and return whether they changed it, which tells a caller when a Save is
 * due.
 */
#include "device/tunnel/control/identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/json_record.h"
#include "core/log.h"
#include "core/os_error.h"
#include "core/random.h"
#include "device/statefile/state_dir.h"
#include "zanthera/v1/device.pb.h"

namespace zanthera::zantheraclient {

namespace {

using core::Fail;
using core::ordered_json;
using core::Result;
using core::Wrap;

// identity.json is a few hundred bytes; anything near this is not ours.
constexpr size_t kMaxIdentityBytes = 64 << 10;

// "-rw-r--r--": permission bits the way ls shows them.
std::string PermString(mode_t mode) {
  std::string out = "-";
  const char* letters = "rwxrwxrwx";
  // The mask starts at the owner's read bit and moves right once per letter. For 0644 the bits
  // 0400, 0200, 0040 and 0004 are set, which gives "-rw-r--r--". The leading dash is fixed, so the
  // text suits regular files only.
  for (int i = 0; i < 9; ++i) out += (mode & (0400 >> i)) ? letters[i] : '-';
  return out;
}

// Takes an explicit length, so zero bytes inside a key are kept.
std::string Bytes(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

Result<WGKey> DecodeWGKey(const std::string& text) { return platform::wireguard::KeyFromBase64(text); }

}  // namespace

Ed25519Public Identity::APIPublic() const {
  Ed25519Public pub{};
  // Copies the stored public half, which begins after the 32-byte seed; nothing is derived here.
  std::memcpy(pub.data(), APIPrivate.data() + 32, 32);
  return pub;
}

WGKey Identity::WGPublic() const { return platform::wireguard::PublicKeyOf(WGPrivate); }

Result<WGKey> GenerateWGKey() {
  WGKey k{};
  ZA_RETURN_IF_ERROR(core::FillRandom(k.data(), k.size()));
  // X25519 clamping (RFC 7748, section 5).
  k[0] &= 248;
  // Clears the top bit and sets the one below it, so a last byte of 0xff becomes 0x7f and 0x00
  // becomes 0x40. The mask on the first byte clears its low three bits, so 0xff there becomes
  // 0xf8.
  k[31] = static_cast<uint8_t>((k[31] & 127) | 64);
  return k;
}

// Both keys are generated before either is stored, so a caller gets a full pair or an error. The
// text fields stay empty, which is what makes Registered() false.
Result<Identity> newIdentity() {
  Identity id;
  auto api = GenerateEd25519();
  if (!api) return Fail(Wrap(api.error(), "zantheraclient: generate auth key"));
  auto wg = GenerateWGKey();
  if (!wg) return Fail(Wrap(wg.error(), "zantheraclient: generate wg key"));
  id.APIPrivate = *api;
  id.WGPrivate = *wg;
  return id;
}

Result<bool> Identity::EnsurePrivateLane1() {
  // An existing lane keeps its key. Replacing it would make ApplyPrivateLanes refuse the lane that
  // the control plane still serves under the old public key.
  if (PrivateLanes.contains(kPrivateLane1)) return false;
  auto key = GenerateWGKey();
  if (!key) return Fail(Wrap(key.error(), "zantheraclient: generate private lane key"));
  PrivateLanes[kPrivateLane1] = PrivateLaneIdentity{.LaneID = kPrivateLane1, .WGPrivate = *key};
  return true;
}

Result<bool> Identity::ApplyPrivateLanes(const google::protobuf::RepeatedPtrField<v1::PrivateOverlayLane>& served) {
  // Work on a copy so that a failure part-way changes nothing.
  auto lanes = PrivateLanes;
  bool changed = false;
  for (const v1::PrivateOverlayLane& s : served) {
    auto it = lanes.find(s.lane_id());
    // Both tests are needed: the id must be lane 1, and this identity must already hold it. The
    // served list can therefore never add a lane; EnsurePrivateLane1 has to run first.
    if (s.lane_id() != kPrivateLane1 || it == lanes.end()) {
      return Fail(fmt::format("zantheraclient: control served an unknown private lane {}", s.lane_id()));
    }
    PrivateLaneIdentity& held = it->second;
    WGKey pub = platform::wireguard::PublicKeyOf(held.WGPrivate);
    // Compares whole byte strings, so a key of another length fails as well. A match shows that
    // the served address belongs to the private key held here.
    if (s.wg_public_key() != Bytes(pub.data(), pub.size())) {
      return Fail(fmt::format("zantheraclient: control served private lane {} for another key", s.lane_id()));
    }
    // Skipping equal values leaves `changed` false, so a repeated reply does not ask for another
    // file write.
    if (s.node_ref() == held.NodeRef && s.overlay_ip() == held.OverlayIP) continue;
    held.NodeRef = s.node_ref();
    held.OverlayIP = s.overlay_ip();
    changed = true;
  }
  // Reached only when every served entry passed. Lanes missing from the reply keep their values,
  // and an empty reply returns false.
  PrivateLanes = std::move(lanes);
  return changed;
}

Result<std::string> EncodeIdentity(const Identity* identity) {
  if (identity == nullptr) return Fail("zantheraclient: encode a nil identity");
  const Identity& id = *identity;
  ordered_json j = ordered_json::object();
  j["worker_id"] = id.WorkerID;
  // Optional fields are left out when empty. The object is ordered, so the order of these
  // assignments is the order of the keys in the file.
  if (!id.AccountID.empty()) j["account_id"] = id.AccountID;
  j["overlay_ip"] = id.OverlayIP;
  j["api_private_key"] = core::Base64Encode(Bytes(id.APIPrivate.data(), id.APIPrivate.size()));
  j["wg_private_key"] = platform::wireguard::KeyToBase64(id.WGPrivate);
  ordered_json lanes = ordered_json::array();
  // The range covers lane 1 only; an entry under any other id in the map is not written.
  // DecodeIdentity accepts the same single id.
  for (uint32_t lane_id = 1; lane_id < 2; ++lane_id) {
    auto it = id.PrivateLanes.find(lane_id);
    if (it == id.PrivateLanes.end()) continue;
    ordered_json lane = ordered_json::object();
    lane["lane_id"] = lane_id;
    if (!it->second.NodeRef.empty()) lane["node_ref"] = it->second.NodeRef;
    if (!it->second.OverlayIP.empty()) lane["overlay_ip"] = it->second.OverlayIP;
    lane["wg_private_key"] = platform::wireguard::KeyToBase64(it->second.WGPrivate);
    lanes.push_back(std::move(lane));
  }
  if (!lanes.empty()) j["private_lanes"] = std::move(lanes);
  return core::EncodeJSON(j);
}

namespace {

// The lane objects of the file, as JSON decoding reads them.
struct LaneFields {
  // Wider than the map's key and optional on purpose: 4294967297 would wrap to 1 in 32 bits, while
  // here it stays different from lane 1. An unset id also compares unequal to 1.
  std::optional<int64_t> lane_id;
  std::string node_ref, overlay_ip, wg_private_key;
};

}  // namespace

// Works in two passes: first the JSON shape and field types, then the keys and lane ids. A wrongly
// typed field is therefore reported as invalid JSON even when a key is malformed too.
Result<Identity> DecodeIdentity(std::string_view data) {
  auto invalid = [](const core::Err& e) { return Fail(Wrap(e, "zantheraclient: identity is not valid JSON")); };
  auto parsed = core::ParseJSON(data);
  if (!parsed) return invalid(parsed.error());
  if (!parsed->is_object()) return invalid(core::Err("invalid json: not an object"));
  std::string worker_id, account_id, overlay_ip, api_text, wg_text;
  core::JSONRecord r(*parsed);
  r.String("worker_id", worker_id);
  r.String("account_id", account_id);
  r.String("overlay_ip", overlay_ip);
  r.String("api_private_key", api_text);
  r.String("wg_private_key", wg_text);
  std::vector<LaneFields> lanes;
  // An absent or null list means no lanes; any other value that is not an array is an error.
  if (auto it = parsed->find("private_lanes"); it != parsed->end() && !it->is_null()) {
    if (!it->is_array()) return invalid(core::Err("cannot decode private_lanes"));
    for (const ordered_json& lane : *it) {
      if (!lane.is_object()) return invalid(core::Err("cannot decode private_lanes"));
      LaneFields f;
      core::JSONRecord lr(lane);
      lr.Int("lane_id", f.lane_id);
      lr.String("node_ref", f.node_ref);
      lr.String("overlay_ip", f.overlay_ip);
      lr.String("wg_private_key", f.wg_private_key);
      if (auto ok = lr.Result(); !ok) return invalid(ok.error());
      lanes.push_back(std::move(f));
    }
  }
  // The String calls above are not checked one by one; a failure among them surfaces here. A bad
  // lane is reported before a bad top-level field.
  if (auto ok = r.Result(); !ok) return invalid(ok.error());

  Identity id;
  auto api = core::Base64Decode(api_text);
  // The size test must come before the memcpy below, which copies as many bytes as were decoded
  // into a 64-byte array.
  if (!api || api->size() != id.APIPrivate.size()) {
    return Fail("zantheraclient: identity file has a malformed auth key");
  }
  std::memcpy(id.APIPrivate.data(), api->data(), api->size());
  auto wg = DecodeWGKey(wg_text);
  if (!wg) return Fail(Wrap(wg.error(), "zantheraclient: identity file has a malformed wg key"));
  id.WGPrivate = *wg;
  id.WorkerID = std::move(worker_id);
  id.AccountID = std::move(account_id);
  id.OverlayIP = std::move(overlay_ip);
  for (LaneFields& lane : lanes) {
    // The second half catches a repeated lane 1: the first entry is already in the map when the
    // next one is tested. Without it the later key would silently replace the earlier one.
    if (lane.lane_id != int64_t{kPrivateLane1} || id.PrivateLanes.contains(kPrivateLane1)) {
      return Fail("zantheraclient: identity file has an invalid private lane id");
    }
    auto key = DecodeWGKey(lane.wg_private_key);
    if (!key) return Fail(Wrap(key.error(), "zantheraclient: identity file has a malformed private lane key"));
    id.PrivateLanes[kPrivateLane1] = PrivateLaneIdentity{
        .LaneID = kPrivateLane1,
        .NodeRef = std::move(lane.node_ref),
        .OverlayIP = std::move(lane.overlay_ip),
        .WGPrivate = *key,
    };
  }
  return id;
}

Result<Identity> LoadOrCreate(const std::string& state_dir) {
  // The directory is opened once and the file relative to it, without
  // following links; a FIFO, device, directory or second hard link planted
  // as identity.json is refused, never waited on or chmodded.
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (!dir) {
    // Only "does not exist" leads to a fresh identity, here and for the file below. Any other
    // error is returned, so an identity that merely cannot be read is not mistaken for a missing
    // one.
    if (core::IsErrno(dir.error(), ENOENT)) return newIdentity();
    return Fail(Wrap(dir.error(), "zantheraclient: read identity"));
  }
  std::string path = dir->Join(kIdentityFile);
  auto file = dir->OpenFile(kIdentityFile, O_RDONLY, 0);
  if (!file) {
    if (core::IsErrno(file.error(), ENOENT)) return newIdentity();
    return Fail(Wrap(file.error(), "zantheraclient: read identity"));
  }
  // Only a directory that passed the privileged check (always, when not
  // root) has its files' modes changed.
  if (auto st = file->Stat(); st && (st->st_mode & 0077) != 0 && dir->Validate()) {
    // Taken before the mode changes, because both the error and the log line quote the old
    // permissions.
    std::string old = PermString(st->st_mode & 0777);
    if (auto r = file->Chmod(0600); !r) {
      return Fail(core::WrapAs(
          r.error(), fmt::format("zantheraclient: identity file {} is readable by other users ({}) and cannot be "
                                 "tightened: {}",
                                 path, old, r.error().Message())));
    }
    core::Logf("zantheraclient: identity file {} was {}; tightened to 0600", path, old);
  }
  // Reads through the handle that was just checked, without looking the name up again.
  auto data = file->ReadAll(kMaxIdentityBytes);
  if (!data) return Fail(Wrap(data.error(), "zantheraclient: read identity"));
  auto id = DecodeIdentity(*data);
  // A corrupt file is an error and not a reason for new keys: a later Save would then overwrite
  // the old ones.
  if (!id) return Fail(Wrap(id.error(), "zantheraclient: identity file is corrupt"));
  return id;
}

Result<void> Identity::Save(const std::string& state_dir) const {
  auto dir = clientstatefile::StateDir::Create(state_dir, 0700);
  if (!dir) return Fail(Wrap(dir.error(), "zantheraclient: create state dir"));
  // Encoding finishes before the write begins, so a failure here leaves an existing file as it
  // was.
  ZA_ASSIGN_OR_RETURN(std::string data, EncodeIdentity(this));
  return dir->AtomicWrite(kIdentityFile, data, 0600);
}

}  // namespace zanthera::zantheraclient
