/*
 * Builds each zip record in a string and sends it, like the entry data, through Emit, which
 * advances offset_ and batches bytes for the output. Begin ends the previous entry with its
 * descriptor, records the new name and offset in entries_ and emits the local header; Write then
 * adds to that last entry's CRC and size. Close walks entries_ again to produce the central
 * directory, so those fields must be final by then. An output error sets failed_, after which
 * Begin, Write and Close refuse.
 */
#include "platform/zip/writer.h"

#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <limits>
#include <utility>

namespace zanthera::zip {

namespace {

constexpr size_t kBufferSize = 4096;
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kDescriptorSig = 0x08074b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kVersion45 = 45;
constexpr uint16_t kMadeByUnix = 3 << 8;
constexpr uint16_t kZip64Tag = 0x0001;
constexpr uint32_t kMax32 = 0xffffffff;
constexpr uint16_t kMax16 = 0xffff;
constexpr uint32_t kRegularFileAttrs = 0100644u << 16;

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  // Low byte first, whatever the host's byte order: 0x04034b50 goes out as 50 4b 03 04.
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
void Put64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
// 0xffffffff in a 32-bit slot means the real value is in the ZIP64 field, so a value equal to it
// already counts as too large, here and in the >= tests below.
uint32_t Clamp32(uint64_t v) { return v >= kMax32 ? kMax32 : static_cast<uint32_t>(v); }

}  // namespace

Writer::Writer(core::Output out) : out_(std::move(out)) { buf_.reserve(kBufferSize); }

core::Result<void> Writer::FlushBuffer() {
  if (buf_.empty()) return {};
  auto r = out_(buf_);
  if (!r) {
    failed_ = true;
    return r;
  }
  flushed_ += static_cast<int64_t>(buf_.size());
  buf_.clear();
  return {};
}

core::Result<void> Writer::Emit(std::string_view bytes) {
  // Counted before anything is output, because header offsets are taken from offset_ while earlier
  // bytes may still sit in buf_.
  offset_ += bytes.size();
  if (buf_.size() + bytes.size() <= kBufferSize) {
    buf_.append(bytes);
    if (buf_.size() == kBufferSize) return FlushBuffer();
    return {};
  }
  // With 4000 bytes buffered, a 200-byte piece flushes the 4000 and is then buffered itself. A
  // piece of 4096 or more goes straight to the output, after this flush so that the order holds.
  ZA_RETURN_IF_ERROR(FlushBuffer());
  if (bytes.size() < kBufferSize) {
    buf_.append(bytes);
    return {};
  }
  auto r = out_(bytes);
  if (!r) {
    failed_ = true;
    return r;
  }
  flushed_ += static_cast<int64_t>(bytes.size());
  return {};
}

core::Result<void> Writer::FinishEntry() {
  if (!open_) return {};
  Entry& e = entries_.back();
  // Returns with open_ still true, so the caller can write the remaining bytes and try again.
  if (declared_ >= 0 && e.size != static_cast<uint64_t>(declared_))
    return core::Fail("zip entry shorter than declared");
  open_ = false;
  // A local header with the ZIP64 field promises 8-byte sizes here.
  std::string d;
  Put32(d, kDescriptorSig);
  Put32(d, e.crc);
  if (e.zip64) {
    Put64(d, e.size);
    Put64(d, e.size);
  } else {
    // The casts lose nothing: without zip64 the size was declared below 0xffffffff, and the check
    // above made e.size equal to it.
    Put32(d, static_cast<uint32_t>(e.size));
    Put32(d, static_cast<uint32_t>(e.size));
  }
  return Emit(d);
}

namespace {
// MS-DOS time and date fields of `t` (seconds since the epoch) in local
// time, as unzip shows them; times before 1980 or unknown (< 0) give zero.
void DosTime(int64_t t, uint16_t* time, uint16_t* date) {
  *time = 0;
  *date = 0;
  if (t < 0) return;
  const time_t tt = static_cast<time_t>(t);
  struct tm lt {};
  // The date has seven bits for years since 1980, so 2107 (tm_year 207) is the last that fits. The
  // time counts two-second steps: 13:45:30 becomes 13<<11 | 45<<5 | 15 = 28079.
  if (::localtime_r(&tt, &lt) == nullptr || lt.tm_year < 80 || lt.tm_year > 207) return;
  *time = static_cast<uint16_t>((lt.tm_hour << 11) | (lt.tm_min << 5) | (lt.tm_sec / 2));
  *date = static_cast<uint16_t>(((lt.tm_year - 80) << 9) | ((lt.tm_mon + 1) << 5) | lt.tm_mday);
}
}  // namespace

core::Result<void> Writer::Begin(std::string_view name, int64_t size) { return Begin(name, size, -1); }

core::Result<void> Writer::Begin(std::string_view name, int64_t size, int64_t modified) {
  if (closed_ || failed_) return core::Fail("zip archive is closed");
  // Checked before FinishEntry, so a refused name leaves the current entry open for more writes.
  // The length must fit the header's 16-bit field.
  if (name.empty() || name.size() > kMax16 || name.find('\0') != std::string_view::npos) {
    return core::Fail("invalid zip entry name");
  }
  ZA_RETURN_IF_ERROR(FinishEntry());
  // An unknown size may still pass 4 GiB, so it gets the ZIP64 form too.
  const bool zip64 = size < 0 || static_cast<uint64_t>(size) >= kMax32;
  Entry next{.name = std::string(name), .offset = offset_, .zip64 = zip64};
  DosTime(modified, &next.dos_time, &next.dos_date);
  entries_.push_back(next);
  open_ = true;
  declared_ = size;

  std::string h;
  Put32(h, kLocalSig);
  Put16(h, zip64 ? kVersion45 : kVersion20);
  Put16(h, kFlagDescriptor | kFlagUTF8);
  Put16(h, 0);  // stored
  Put16(h, entries_.back().dos_time);
  Put16(h, entries_.back().dos_date);
  Put32(h, 0);  // CRC, sizes: in the descriptor
  Put32(h, zip64 ? kMax32 : 0);
  Put32(h, zip64 ? kMax32 : 0);
  Put16(h, static_cast<uint16_t>(name.size()));
  Put16(h, zip64 ? 20 : 0);
  h.append(name);
  if (zip64) {
    Put16(h, kZip64Tag);
    Put16(h, 16);
    Put64(h, 0);
    Put64(h, 0);
  }
  return Emit(h);
}

core::Result<void> Writer::Write(std::string_view data) {
  if (closed_ || failed_) return core::Fail("zip archive is closed");
  if (!open_) return core::Fail("no zip entry");
  Entry& e = entries_.back();
  // Refused before the CRC, size or output changes: with 3 bytes declared, a 4-byte piece fails
  // and a 2-byte one still fits afterwards.
  if (declared_ >= 0 && e.size + data.size() > static_cast<uint64_t>(declared_)) {
    return core::Fail("zip entry longer than declared");
  }
  // zlib's length is a uInt: feed it in pieces that fit.
  std::string_view rest = data;
  while (!rest.empty()) {
    const size_t n = std::min<size_t>(rest.size(), std::numeric_limits<uInt>::max());
    e.crc = static_cast<uint32_t>(crc32(e.crc, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(n)));
    rest.remove_prefix(n);
  }
  e.size += data.size();
  return Emit(data);
}

core::Result<void> Writer::Close() {
  if (closed_ || failed_) return core::Fail("zip archive is closed");
  ZA_RETURN_IF_ERROR(FinishEntry());
  closed_ = true;
  const uint64_t cd_offset = offset_;
  for (const Entry& e : entries_) {
    std::string extra;
    // The field holds only values whose 32-bit slots read 0xffffffff, sizes before offset: 16
    // bytes for the sizes alone, 8 for the offset alone, 24 for both.
    if (e.size >= kMax32) {
      Put64(extra, e.size);
      Put64(extra, e.size);
    }
    if (e.offset >= kMax32) Put64(extra, e.offset);
    std::string c;
    // An entry of unknown size that stayed small has no extra field here, yet its local header
    // used ZIP64, so it keeps version 45 in both places.
    const bool wide = !extra.empty() || e.zip64;
    Put32(c, kCentralSig);
    Put16(c, kMadeByUnix | kVersion45);
    Put16(c, wide ? kVersion45 : kVersion20);
    Put16(c, kFlagDescriptor | kFlagUTF8);
    Put16(c, 0);  // stored
    Put16(c, e.dos_time);
    Put16(c, e.dos_date);
    Put32(c, e.crc);
    Put32(c, Clamp32(e.size));
    Put32(c, Clamp32(e.size));
    Put16(c, static_cast<uint16_t>(e.name.size()));
    Put16(c, static_cast<uint16_t>(extra.empty() ? 0 : extra.size() + 4));
    Put16(c, 0);  // comment
    Put16(c, 0);  // disk
    Put16(c, 0);  // internal attributes
    Put32(c, kRegularFileAttrs);
    Put32(c, Clamp32(e.offset));
    c.append(e.name);
    if (!extra.empty()) {
      Put16(c, kZip64Tag);
      Put16(c, static_cast<uint16_t>(extra.size()));
      c.append(extra);
    }
    ZA_RETURN_IF_ERROR(Emit(c));
  }
  const uint64_t cd_size = offset_ - cd_offset;
  const uint64_t count = entries_.size();
  std::string end;
  // 0xffff is itself the marker in the 16-bit count, so 65535 entries already need these records.
  if (count >= kMax16 || cd_size >= kMax32 || cd_offset >= kMax32) {
    const uint64_t zip64_end = offset_;
    Put32(end, kZip64EndSig);
    Put64(end, 44);  // the record's size after this field
    Put16(end, kMadeByUnix | kVersion45);
    Put16(end, kVersion45);
    Put32(end, 0);
    Put32(end, 0);
    Put64(end, count);
    Put64(end, count);
    Put64(end, cd_size);
    Put64(end, cd_offset);
    // The locator stands directly before the end record, where readers look for it, and gives the
    // offset of the ZIP64 record above.
    Put32(end, kZip64LocatorSig);
    Put32(end, 0);
    Put64(end, zip64_end);
    Put32(end, 1);
  }
  Put32(end, kEndSig);
  Put16(end, 0);
  Put16(end, 0);
  Put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put16(end, count >= kMax16 ? kMax16 : static_cast<uint16_t>(count));
  Put32(end, Clamp32(cd_size));
  Put32(end, Clamp32(cd_offset));
  Put16(end, 0);
  ZA_RETURN_IF_ERROR(Emit(end));
  return FlushBuffer();
}

}  // namespace zanthera::zip
