#pragma once
// Padding schemes: a short settings text that decides the zero padding of a
// client's authentication preface (record 0) and the sizes into which its
// session's first writes are cut or up to which they are filled (records 1
// to stop - 1).
//
//   auto f = padding::NewPaddingFactory(padding::DefaultPaddingScheme);
//   f->GenerateRecordPayloadSizes(1);   // one size, 100..399
//   padding::Holder holder(f);          // shared by a client's sessions
//   padding::UpdatePaddingScheme(text, holder);
//
// A record line is a comma-separated list: "min-max" ranges (swapped when
// reversed; skipped when the smaller bound is 0 or less, a part does not
// parse, or the sizes reach beyond a frame's 16-bit length) and "c" check
// marks; anything else is skipped. Sizes are drawn from a secure source,
// afresh at every call.
//
// A scheme comes from the server, so what it may cost is capped: its stop,
// the entries of each line it uses and the bytes those entries may ask for
// per record and over a session. A scheme over a cap is refused whole (the
// holder keeps the scheme it had); the default scheme is far below them.
//
// A factory never changes once built; the holder is replaced whole and read
// without a lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "third_party/anytls/util/string_map.h"

namespace zanthera::anytls::padding {

// A size list entry that stops the record when the data has run out.
inline constexpr int CheckMark = -1;

// The largest size a record may ask for: a frame's length field.
inline constexpr int kMaxPaddingSize = 65535;

// Caps of a scheme (records 0 to stop - 1): its stop, the comma-separated
// entries of a record's line, the largest sizes of a record's entries added
// up, and that sum over all its records.
inline constexpr uint32_t kMaxPaddingStop = 256;
inline constexpr size_t kMaxRecordEntries = 64;
inline constexpr uint64_t kMaxRecordPaddingBytes = 2 * uint64_t{kMaxPaddingSize} + 2;
inline constexpr uint64_t kMaxSessionPaddingBytes = uint64_t{1} << 20;

// 137 bytes, MD5 75cff2ad89aadf5e257059ee571ebe11.
extern const std::string_view DefaultPaddingScheme;

struct PaddingFactory {
  util::StringMap scheme;
  std::string RawScheme;
  uint32_t Stop = 0;  // session records below it are padded
  std::string Md5;    // of RawScheme, 32 lower-case hex digits

  // The sizes of record n (CheckMark entries included); empty when the
  // scheme has no line for n.
  std::vector<int> GenerateRecordPayloadSizes(uint32_t n) const;
};

// The factory of `text`, or null when it has no "=" line, no decimal "stop"
// value, or is over one of the caps above.
std::shared_ptr<const PaddingFactory> NewPaddingFactory(std::string_view text);

// The current scheme of one client or server, shared by its sessions.
//
// A mutex, not std::atomic<std::shared_ptr>: GCC 12's load releases that
// type's internal lock with relaxed order, so a load's read of the pointer and
// a later store's write are not ordered (ThreadSanitizer reports the race).
class Holder {
 public:
  explicit Holder(std::shared_ptr<const PaddingFactory> f) : f_(std::move(f)) {}
  std::shared_ptr<const PaddingFactory> Load() const {
    std::lock_guard lock(mu_);
    return f_;
  }
  void Store(std::shared_ptr<const PaddingFactory> f) {
    std::lock_guard lock(mu_);
    f_.swap(f);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const PaddingFactory> f_;
};

// Parses `text` and, when it parses, stores it in `holder` and returns true;
// otherwise the holder keeps its scheme and false is returned.
bool UpdatePaddingScheme(std::string_view text, Holder& holder);

// The MD5 of `data` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);

}  // namespace zanthera::anytls::padding
