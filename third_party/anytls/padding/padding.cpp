#include "third_party/anytls/padding/padding.h"

#include <sodium.h>

#include <charconv>
#include <limits>
#include <optional>
#include <utility>

#include <openssl/evp.h>

#include "core/hex.h"

namespace zanthera::anytls::padding {

const std::string_view DefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// The largest size a range gives: its bound when both are equal, else one
// below the upper bound.
int64_t LargestPaddingSize(std::pair<int64_t, int64_t> r) { return r.first == r.second ? r.first : r.second - 1; }

// A plain decimal integer: optional sign, digits, nothing else.
template <class T>
bool ParseInt(std::string_view s, T& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// A "min-max" entry as its bounds in order, or nullopt when it is skipped:
// not two plain integers, a smaller bound of 0 or less, or sizes beyond a
// frame's length field (which would desynchronise the stream).
std::optional<std::pair<int64_t, int64_t>> ParsePaddingRange(std::string_view entry) {
  const size_t dash = entry.find('-');
  if (dash == std::string_view::npos || entry.find('-', dash + 1) != std::string_view::npos) return std::nullopt;
  int64_t lo = 0, hi = 0;
  if (!ParseInt(entry.substr(0, dash), lo) || !ParseInt(entry.substr(dash + 1), hi)) return std::nullopt;
  if (hi < lo) std::swap(lo, hi);
  if (lo <= 0 || LargestPaddingSize({lo, hi}) > kMaxPaddingSize) return std::nullopt;
  return std::pair{lo, hi};
}

// Calls `f` with each comma-separated entry of a record's line.
template <class F>
void ForEachPaddingEntry(std::string_view line, F f) {
  for (;;) {
    const size_t comma = line.find(',');
    f(line.substr(0, comma));
    if (comma == std::string_view::npos) return;
    line.remove_prefix(comma + 1);
  }
}

// Whether the lines of records 0 to stop - 1 stay within the caps.
bool SchemeWithinCaps(const util::StringMap& scheme, uint32_t stop) {
  uint64_t session = 0;
  for (uint32_t n = 0; n < stop; ++n) {
    auto it = scheme.find(std::to_string(n));
    if (it == scheme.end()) continue;
    size_t entries = 0;
    uint64_t record = 0;
    ForEachPaddingEntry(it->second, [&](std::string_view entry) {
      ++entries;
      if (auto r = ParsePaddingRange(entry)) record += uint64_t(LargestPaddingSize(*r));
    });
    if (entries > kMaxRecordEntries || record > kMaxRecordPaddingBytes) return false;
    session += record;
  }
  return session <= kMaxSessionPaddingBytes;
}

uint32_t Uniform(uint32_t upper) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  return randombytes_uniform(upper);
}

}  // namespace

std::string Md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  return core::HexEncode(std::span<const uint8_t>(md, len));
}

std::shared_ptr<const PaddingFactory> NewPaddingFactory(std::string_view text) {
  auto f = std::make_shared<PaddingFactory>();
  f->RawScheme = std::string(text);
  f->Md5 = Md5Hex(text);
  f->scheme = util::StringMapFromBytes(text);
  if (f->scheme.empty()) return nullptr;
  int64_t stop = 0;
  if (!ParseInt(util::Get(f->scheme, "stop"), stop)) return nullptr;
  // Capped as written: a stop past the cap is not taken for the small
  // number its low 32 bits may be.
  if (stop < 0 || stop > int64_t{kMaxPaddingStop}) return nullptr;
  f->Stop = uint32_t(stop);
  if (!SchemeWithinCaps(f->scheme, f->Stop)) return nullptr;
  return f;
}

std::vector<int> PaddingFactory::GenerateRecordPayloadSizes(uint32_t n) const {
  std::vector<int> sizes;
  auto it = scheme.find(std::to_string(n));
  if (it == scheme.end()) return sizes;
  ForEachPaddingEntry(it->second, [&](std::string_view entry) {
    if (entry == "c") {
      sizes.push_back(CheckMark);
    } else if (auto r = ParsePaddingRange(entry)) {
      const auto [lo, hi] = *r;
      sizes.push_back(lo == hi ? int(lo) : int(lo + Uniform(uint32_t(hi - lo))));
    }
  });
  return sizes;
}

bool UpdatePaddingScheme(std::string_view text, Holder& holder) {
  auto f = NewPaddingFactory(text);
  if (!f) return false;
  holder.Store(std::move(f));
  return true;
}

}  // namespace zanthera::anytls::padding
