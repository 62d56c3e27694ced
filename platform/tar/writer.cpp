/*
 * Turns entries into a tar stream of 512-byte ustar headers, with PAX records ahead of a header
 * whose values do not fit its fields. EncodeHeader builds the block and the records; Writer
 * enforces the order of calls and buffers the bytes on their way to the output. Each entry is a
 * WriteHeader followed by Write calls that add up to the declared size, while remaining_ and
 * padding_ track what the entry still owes. Close or Abort ends the archive, and after a failed
 * output the writer refuses further work.
 */
#include "platform/tar/writer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/utf8.h"

namespace zanthera::tar {
namespace {

constexpr size_t kBlock = 512;

// Field offsets and widths of the ustar header.
struct Field {
  size_t offset;
  size_t width;
};
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kUid{108, 8};
constexpr Field kGid{116, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr size_t kTypeflag = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 6};
constexpr Field kVersion{263, 2};
constexpr Field kUname{265, 32};
constexpr Field kGname{297, 32};

// Cuts text at the field's width. The block starts zeroed, so shorter text is followed by NULs,
// while text that fills the field has no terminator.
void PutText(std::string& block, Field f, std::string_view text) {
  std::memcpy(block.data() + f.offset, text.data(), std::min(text.size(), f.width));
}

// Whether `value` fits the field as octal digits followed by a NUL.
bool FitsOctal(int64_t value, Field f) {
  if (value < 0) return false;
  const size_t digits = f.width - 1;
  // Each octal digit holds 3 bits: an 8-byte field has 7 digits and takes values up to 2097151, a
  // 12-byte field takes values below 8 GiB. The test for 22 digits keeps the shift under 64 bits.
  return digits >= 22 || static_cast<uint64_t>(value) < (uint64_t{1} << (3 * digits));
}

void PutOctal(std::string& block, Field f, uint64_t value) {
  char* p = block.data() + f.offset;
  size_t digits = f.width - 1;
  // Fills from the last digit backwards, which gives leading zeros: 0644 in an 8-byte field
  // becomes "0000644" and a NUL. Higher bits that do not fit are dropped, so callers pass values
  // known to fit.
  for (size_t i = digits; i-- > 0;) {
    p[i] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  p[digits] = '\0';
}

// The field's number: octal when it fits, else base-256 (the first byte's
// top bit marks it; the rest is big-endian two's complement).
void PutNumber(std::string& block, Field f, int64_t value) {
  if (FitsOctal(value, f)) {
    PutOctal(block, f, static_cast<uint64_t>(value));
    return;
  }
  auto* p = reinterpret_cast<unsigned char*>(block.data() + f.offset);
  uint64_t v = static_cast<uint64_t>(value);
  for (size_t i = f.width; i-- > 0;) {
    p[i] = static_cast<unsigned char>(v & 0xff);
    // An arithmetic shift keeps the sign of negative values in the fill.
    v = value < 0 ? (v >> 8) | (uint64_t{0xff} << 56) : v >> 8;
  }
  // The marker replaces the whole first byte. A uid of 2097152, one past the octal limit, is
  // stored as 80 00 00 00 00 20 00 00, and -1 as eight ff bytes.
  p[0] = value < 0 ? 0xff : 0x80;
}

// One PAX record, "<length> <key>=<value>\n", whose length counts itself.
std::string PaxRecord(std::string_view key, std::string_view value) {
  size_t rest = 1 + key.size() + 1 + value.size() + 1;
  size_t len = rest + 1;
  while (std::to_string(len).size() + rest != len) len = std::to_string(len).size() + rest;
  std::string r = std::to_string(len);
  r += ' ';
  r += key;
  r += '=';
  r += value;
  r += '\n';
  return r;
}

// Must run after every other field is set. The sum is taken with the checksum field full of
// spaces, as readers do. At most it is 512 * 255 = 130560, which fits six octal digits.
void PutChecksum(std::string& block) {
  std::memset(block.data() + kChecksum.offset, ' ', kChecksum.width);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  // Six octal digits, a NUL and the space left in place.
  char* p = block.data() + kChecksum.offset;
  for (int i = 5; i >= 0; --i) {
    p[i] = static_cast<char>('0' + (sum & 7));
    sum >>= 3;
  }
  p[6] = '\0';
}

std::string BaseBlock(std::string_view name, char typeflag) {
  std::string block(kBlock, '\0');
  PutText(block, kName, name);
  block[kTypeflag] = typeflag;
  // The explicit length keeps the NUL in the magic; built from the literal alone, the view would
  // stop before it.
  PutText(block, kMagic, std::string_view("ustar\0", 6));
  PutText(block, kVersion, "00");
  return block;
}

// The name of the extended header entry itself: readers that know PAX never
// use it, others unpack it as a plain file, so it stays short and printable.
std::string PaxEntryName(std::string_view name) {
  // A name ending in a slash, such as "a/b/", leaves an empty base and gives "PaxHeaders/".
  std::string base(name.substr(name.rfind('/') == std::string_view::npos ? 0 : name.rfind('/') + 1));
  for (char& c : base) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u >= 0x7f) c = '_';
  }
  std::string out = "PaxHeaders/" + base;
  if (out.size() > kName.width) out.resize(kName.width);
  return out;
}

void PadTo(std::string& s) {
  if (s.size() % kBlock != 0) s.append(kBlock - s.size() % kBlock, '\0');
}

}  // namespace

EncodedHeader EncodeHeader(const Header& h) {
  EncodedHeader e;
  const char typeflag = h.kind == Kind::kDirectory ? '5' : h.kind == Kind::kSymlink ? '2' : '0';
  const bool binary = !core::ValidUTF8(h.name) || !core::ValidUTF8(h.linkname) || !core::ValidUTF8(h.uname) ||
                      !core::ValidUTF8(h.gname);
  std::string records;
  // Names that are not UTF-8 are passed on as their bytes, which readers
  // must not convert.
  if (binary) records += PaxRecord("hdrcharset", "BINARY");
  if (h.name.size() > kName.width) records += PaxRecord("path", h.name);
  if (h.linkname.size() > kLinkname.width) records += PaxRecord("linkpath", h.linkname);
  if (h.uname.size() > kUname.width) records += PaxRecord("uname", h.uname);
  if (h.gname.size() > kGname.width) records += PaxRecord("gname", h.gname);
  // Directories and symlinks have no body, so their size is written as 0 whatever h.size says.
  // WriteHeader sets remaining_ by the same rule.
  const int64_t size = h.kind == Kind::kRegular ? h.size : 0;
  if (!FitsOctal(size, kSize)) records += PaxRecord("size", std::to_string(size));
  if (!FitsOctal(h.mtime, kMtime)) records += PaxRecord("mtime", std::to_string(h.mtime));
  if (!FitsOctal(h.uid, kUid)) records += PaxRecord("uid", std::to_string(h.uid));
  if (!FitsOctal(h.gid, kGid)) records += PaxRecord("gid", std::to_string(h.gid));
  if (binary && records == PaxRecord("hdrcharset", "BINARY") && h.name.size() <= kName.width) {
    // Short names are readable from the ustar fields themselves.
    records.clear();
  }
  e.pax_records = std::move(records);

  // A name over 100 bytes is cut here, and the path record carries it whole. The link name works
  // the same way, but an overlong uname or gname leaves its field empty.
  std::string block = BaseBlock(h.name, typeflag);
  PutOctal(block, kMode, h.mode & 07777);
  PutNumber(block, kUid, h.uid);
  PutNumber(block, kGid, h.gid);
  PutNumber(block, kSize, size);
  PutNumber(block, kMtime, h.mtime);
  PutText(block, kLinkname, h.linkname);
  if (h.uname.size() <= kUname.width) PutText(block, kUname, h.uname);
  if (h.gname.size() <= kGname.width) PutText(block, kGname, h.gname);
  PutChecksum(block);
  e.block = std::move(block);
  return e;
}

Writer::Writer(core::Output out) : out_(std::move(out)) {}

core::Result<void> Writer::Send(std::string_view bytes) {
  auto r = out_(bytes);
  // The flag is never reset: part of the bytes may already be out, so nothing sent later could
  // line up with the block boundaries.
  if (!r) output_failed_ = true;
  return r;
}

core::Result<void> Writer::Emit(std::string_view bytes) {
  while (!bytes.empty()) {
    // Large writes skip the buffer, but only when it is empty; otherwise they would overtake bytes
    // still waiting in it.
    if (buffer_.empty() && bytes.size() >= kFlushSize) return Send(bytes);
    const size_t take = std::min(bytes.size(), kFlushSize - buffer_.size());
    if (buffer_.capacity() < kFlushSize) buffer_.reserve(kFlushSize);
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (buffer_.size() == kFlushSize) ZA_RETURN_IF_ERROR(Flush());
  }
  return {};
}

core::Result<void> Writer::Flush() {
  if (output_failed_) return core::Fail("tar: the archive's output failed earlier");
  if (buffer_.empty()) return {};
  auto r = Send(buffer_);
  // Cleared on failure too, so the same bytes are not sent twice.
  buffer_.clear();
  return r;
}

core::Result<void> Writer::Usable() const {
  if (output_failed_) return core::Fail("tar: the archive's output failed earlier");
  if (ended_) return core::Fail("tar: write after the archive was ended");
  return {};
}

core::Result<void> Writer::WriteHeader(const Header& h) {
  ZA_RETURN_IF_ERROR(Usable());
  // A header in the middle of a body would be read as file data, so the previous entry must be
  // complete first.
  if (remaining_ > 0) {
    return core::Fail("tar: header for " + h.name + " before the previous entry's " + std::to_string(remaining_) +
                      " remaining bytes");
  }
  if (h.name.empty()) return core::Fail("tar: empty entry name");
  if (h.name.find('\0') != std::string::npos || h.linkname.find('\0') != std::string::npos) {
    return core::Fail("tar: entry name holds a NUL byte");
  }
  if (h.kind == Kind::kRegular && h.size < 0) return core::Fail("tar: negative size for " + h.name);

  // The previous entry's padding is written only now, or by Close or Abort, once its body is known
  // to be complete.
  if (padding_ > 0) {
    ZA_RETURN_IF_ERROR(Emit(std::string(static_cast<size_t>(padding_), '\0')));
    padding_ = 0;
  }
  EncodedHeader e = EncodeHeader(h);
  std::string out;
  if (!e.pax_records.empty()) {
    // The order in the stream is the 'x' header, its records padded to a full block, then the
    // entry's own header, because the records apply to the entry that follows them.
    std::string x = BaseBlock(PaxEntryName(h.name), 'x');
    PutOctal(x, kMode, 0644);
    PutOctal(x, kUid, 0);
    PutOctal(x, kGid, 0);
    PutNumber(x, kSize, static_cast<int64_t>(e.pax_records.size()));
    // A time that does not fit becomes 0 here; the real one is in the mtime record.
    PutNumber(x, kMtime, FitsOctal(h.mtime, kMtime) ? h.mtime : 0);
    PutChecksum(x);
    out = x + e.pax_records;
    PadTo(out);
  }
  out += e.block;
  ZA_RETURN_IF_ERROR(Emit(out));
  remaining_ = h.kind == Kind::kRegular ? h.size : 0;
  // A size of 1000 leaves 488 bytes in the last block and needs 24 of padding. The outer modulo
  // turns 512 into 0 for sizes that are already a multiple of 512.
  padding_ = static_cast<int64_t>((kBlock - static_cast<size_t>(remaining_ % kBlock)) % kBlock);
  return {};
}

core::Result<void> Writer::Write(std::string_view data) {
  ZA_RETURN_IF_ERROR(Usable());
  // Also refuses data for directories and symlinks, whose remaining_ is 0.
  if (static_cast<int64_t>(data.size()) > remaining_) {
    return core::Fail("tar: write of " + std::to_string(data.size()) + " bytes past the entry's end (" +
                      std::to_string(remaining_) + " remaining)");
  }
  if (data.empty()) return {};
  ZA_RETURN_IF_ERROR(Emit(data));
  remaining_ -= static_cast<int64_t>(data.size());
  return {};
}

core::Result<void> Writer::Close() {
  ZA_RETURN_IF_ERROR(Usable());
  if (remaining_ > 0) {
    return core::Fail("tar: archive closed with " + std::to_string(remaining_) + " bytes of an entry missing");
  }
  // Set before the output is tried, so a Close that fails there cannot be repeated.
  ended_ = true;
  std::string tail(static_cast<size_t>(padding_), '\0');
  // Two zero blocks mark the end of a tar archive.
  tail.append(2 * kBlock, '\0');
  padding_ = 0;
  ZA_RETURN_IF_ERROR(Emit(tail));
  return Flush();
}

// Ends the archive so that readers report an error rather than take it for complete. It writes a
// block with a wrong checksum and no end marker, placed according to how much of the current entry
// is still owed.
core::Result<void> Writer::Abort() {
  if (output_failed_) return core::Fail("tar: the archive's output failed earlier");
  if (ended_) return core::Fail("tar: abort after the archive was ended");
  ended_ = true;
  std::string bad = BaseBlock("archive-aborted-by-writer", '0');
  PutOctal(bad, kMode, 0);
  PutOctal(bad, kSize, 0);
  PutChecksum(bad);
  // A checksum that cannot match: readers reject the block as a header.
  bad[kChecksum.offset] = bad[kChecksum.offset] == '7' ? '6' : '7';
  std::string out;
  // With more than 512 bytes owed, the single block cannot complete the body: at 513 owed, one
  // byte is still missing.
  if (remaining_ > static_cast<int64_t>(kBlock)) {
    // Read as data, the block leaves the body short: readers hit the end of
    // the stream inside the entry.
    out = std::move(bad);
  } else {
    // Zeros complete the body and its padding, so the bad block lands where a header is expected.
    // A 300-byte entry with nothing written gets 300 + 212 = 512 zeros.
    out.assign(static_cast<size_t>(remaining_ + padding_), '\0');
    out += bad;
  }
  remaining_ = 0;
  padding_ = 0;
  ZA_RETURN_IF_ERROR(Emit(out));
  return Flush();
}

}  // namespace zanthera::tar
