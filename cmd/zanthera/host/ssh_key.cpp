#include "cmd/zanthera/host/ssh_key.h"

#include <cstring>

#include "core/base64.h"
#include "core/random.h"
#include "device/statefile/state_dir.h"

namespace zanthera::cmd {

namespace {

constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr std::string_view kKeyType = "ssh-ed25519";
constexpr std::string_view kBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kEnd = "-----END OPENSSH PRIVATE KEY-----";
// An id_ed25519 file is under 500 bytes.
constexpr size_t kMaxKeyFile = 16 << 10;

void PutU32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

void PutString(std::string& out, std::string_view s) {
  PutU32(out, static_cast<uint32_t>(s.size()));
  out.append(s);
}

std::string_view Bytes(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

std::string PublicBlob(const zantheraclient::Ed25519Public& pub) {
  std::string blob;
  PutString(blob, kKeyType);
  PutString(blob, Bytes(pub.data(), pub.size()));
  return blob;
}

// Reads the wire forms of PROTOCOL.key: uint32 and length-prefixed strings.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  std::optional<uint32_t> U32() {
    if (data_.size() < 4) return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(data_[i]);
    data_.remove_prefix(4);
    return v;
  }
  std::optional<std::string_view> String() {
    auto n = U32();
    if (!n || *n > data_.size()) return std::nullopt;
    std::string_view s = data_.substr(0, *n);
    data_.remove_prefix(*n);
    return s;
  }

 private:
  std::string_view data_;
};

}  // namespace

std::string AuthorizedKey(const zantheraclient::Ed25519Public& pub) {
  return std::string(kKeyType) + " " + core::Base64Encode(PublicBlob(pub));
}

core::Result<std::string> MarshalOpenSSHEd25519(const zantheraclient::Ed25519Key& key) {
  zantheraclient::Ed25519Public pub{};
  std::memcpy(pub.data(), key.data() + 32, 32);
  uint32_t check = 0;
  ZA_RETURN_IF_ERROR(core::FillRandom(&check, sizeof check));

  std::string priv;
  PutU32(priv, check);
  PutU32(priv, check);
  PutString(priv, kKeyType);
  PutString(priv, Bytes(pub.data(), pub.size()));
  PutString(priv, Bytes(key.data(), key.size()));
  PutString(priv, "");  // comment
  // Padded with 1, 2, 3, ... to the cipher block size ("none": 8).
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;

  std::string blob(kMagic);
  PutString(blob, "none");  // cipher
  PutString(blob, "none");  // kdf
  PutString(blob, "");      // kdf options
  PutU32(blob, 1);          // keys
  PutString(blob, PublicBlob(pub));
  PutString(blob, priv);
  std::string b64 = core::Base64Encode(blob);
  ::explicit_bzero(priv.data(), priv.size());
  ::explicit_bzero(blob.data(), blob.size());

  std::string pem(kBegin);
  pem += '\n';
  for (size_t i = 0; i < b64.size(); i += 70) {
    pem.append(b64, i, 70);
    pem += '\n';
  }
  pem += kEnd;
  pem += '\n';
  ::explicit_bzero(b64.data(), b64.size());
  return pem;
}

std::optional<zantheraclient::Ed25519Key> ParseOpenSSHEd25519(std::string_view pem) {
  auto begin = pem.find(kBegin);
  auto end = pem.find(kEnd);
  if (begin == std::string_view::npos || end == std::string_view::npos || end < begin) return std::nullopt;
  std::string b64;
  for (char c : pem.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64 += c;
  }
  auto blob = core::Base64Decode(b64);
  if (!blob || !std::string_view(*blob).starts_with(kMagic)) return std::nullopt;
  Reader r(std::string_view(*blob).substr(kMagic.size()));
  auto cipher = r.String();
  auto kdf = r.String();
  auto kdf_options = r.String();
  auto count = r.U32();
  auto public_blob = r.String();
  auto priv = r.String();
  if (!cipher || !kdf || !kdf_options || !count || !public_blob || !priv) return std::nullopt;
  if (*cipher != "none" || *kdf != "none" || *count != 1) return std::nullopt;
  Reader p(*priv);
  auto c1 = p.U32();
  auto c2 = p.U32();
  auto type = p.String();
  auto pub = p.String();
  auto secret = p.String();
  if (!c1 || !c2 || !type || !pub || !secret) return std::nullopt;
  if (*c1 != *c2 || *type != kKeyType || pub->size() != 32 || secret->size() != 64 || secret->substr(32) != *pub) {
    return std::nullopt;
  }
  zantheraclient::Ed25519Key key{};
  std::memcpy(key.data(), secret->data(), key.size());
  return key;
}

core::Result<std::string> exportSSHKey(const zantheraclient::Identity& id, const std::string& state_dir) {
  auto dir = clientstatefile::StateDir::Open(state_dir);
  if (!dir) return core::Fail(core::Wrap(dir.error(), "write ssh key"));
  std::string path = dir->Join(kSSHKeyFile);
  // Anything but a regular file holding this very key (another key, an
  // encrypted one, garbage, a link or a FIFO planted there) is replaced.
  if (auto existing = dir->ReadFile(kSSHKeyFile, kMaxKeyFile)) {
    if (auto held = ParseOpenSSHEd25519(*existing); held && *held == id.APIPrivate) return path;
  }
  auto pem = MarshalOpenSSHEd25519(id.APIPrivate);
  if (!pem) return core::Fail(core::Wrap(pem.error(), "marshal ssh key"));
  auto written = dir->AtomicWrite(kSSHKeyFile, *pem, 0600);
  ::explicit_bzero(pem->data(), pem->size());
  if (!written) return core::Fail(core::Wrap(written.error(), "write ssh key"));
  return path;
}

}  // namespace zanthera::cmd
