#include "third_party/anytls/padding/padding.h"

#include <charconv>
#include <limits>

#include <openssl/evp.h>
#include <sodium.h>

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

// A plain decimal integer: optional sign, digits, nothing else.
template <class T>
bool ParseInt(std::string_view s, T& out) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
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
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::shared_ptr<const PaddingFactory> NewPaddingFactory(std::string_view text) {
  auto f = std::make_shared<PaddingFactory>();
  f->RawScheme = std::string(text);
  f->Md5 = Md5Hex(text);
  f->scheme = util::StringMapFromBytes(text);
  if (f->scheme.empty()) return nullptr;
  int64_t stop = 0;
  if (!ParseInt(util::Get(f->scheme, "stop"), stop)) return nullptr;
  f->Stop = uint32_t(stop);
  return f;
}

std::vector<int> PaddingFactory::GenerateRecordPayloadSizes(uint32_t n) const {
  std::vector<int> sizes;
  auto it = scheme.find(std::to_string(n));
  if (it == scheme.end()) return sizes;
  std::string_view rest = it->second;
  for (;;) {
    const size_t comma = rest.find(',');
    const std::string_view entry = rest.substr(0, comma);
    if (entry == "c") {
      sizes.push_back(CheckMark);
    } else if (const size_t dash = entry.find('-');
               dash != std::string_view::npos && entry.find('-', dash + 1) == std::string_view::npos) {
      int64_t lo = 0, hi = 0;
      if (ParseInt(entry.substr(0, dash), lo) && ParseInt(entry.substr(dash + 1), hi)) {
        if (hi < lo) std::swap(lo, hi);
        // Sizes beyond a frame's length field would desynchronise the
        // stream (or ask for gigabytes), so such entries are skipped.
        const int64_t largest = lo == hi ? lo : hi - 1;
        if (lo > 0 && largest <= kMaxPaddingSize)
          sizes.push_back(lo == hi ? int(lo) : int(lo + Uniform(uint32_t(hi - lo))));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return sizes;
}

bool UpdatePaddingScheme(std::string_view text, Holder& holder) {
  auto f = NewPaddingFactory(text);
  if (!f) return false;
  holder.Store(std::move(f));
  return true;
}

}  // namespace zanthera::anytls::padding
