#pragma once
// Writer: a tar stream (POSIX ustar) written entry by entry into an Output
// in writes of at least kFlushSize bytes (bar the last and those of Flush):
// headers, small bodies and padding gather in a buffer of that size, and a
// large body goes out as it was given once the buffer is empty, so a stream
// of many small files costs few writes. Close, Abort and Flush hand on what
// is held; nothing reaches the Output before them unless the buffer filled.
// Names, link targets, owner names, sizes, times and ids that do not fit a
// ustar field travel in a PAX extended header ("x") written just before the
// entry; numbers that overflow their field are also written there in
// base-256, so readers that skip the extended header still get them right.
//
//   tar::Writer w(core::FdOutput(fd));
//   ZA_RETURN_IF_ERROR(w.WriteHeader({.name = "src/main.c", .size = n, ...}));
//   ZA_RETURN_IF_ERROR(w.Write(first_bytes));   // exactly `size` bytes in all
//   ...
//   ZA_RETURN_IF_ERROR(w.Close());              // the end-of-archive blocks
//
// On a failure the caller would rather not have read as a whole archive,
// Abort() ends the stream with a block every tar reader rejects, so an
// unpacking reader fails instead of accepting the entries before the cut.
//
// Not thread-safe; one writer per stream.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/err.h"
#include "core/output.h"

namespace zanthera::tar {

// The size of the writes into the Output, bar the last.
inline constexpr size_t kFlushSize = 64 << 10;

enum class Kind { kRegular, kDirectory, kSymlink };

struct Header {
  std::string name;  // relative path with "/" separators, no trailing "/"
  Kind kind = Kind::kRegular;
  uint32_t mode = 0644;  // permission bits (07777 kept)
  int64_t uid = 0;
  int64_t gid = 0;
  std::string uname;  // empty when unknown
  std::string gname;
  int64_t mtime = 0;     // seconds since the epoch
  int64_t size = 0;      // regular files only; others carry no body
  std::string linkname;  // symbolic links only
};

class Writer {
 public:
  explicit Writer(core::Output out);

  // Starts an entry. Fails when the previous entry's body is incomplete, the
  // archive was closed or aborted, the name is empty or holds a NUL, or the
  // size is negative; output failures are returned unchanged.
  [[nodiscard]] core::Result<void> WriteHeader(const Header& header);

  // Appends to the current entry's body; more than its remaining size fails.
  [[nodiscard]] core::Result<void> Write(std::string_view data);

  // Hands on what the buffer holds. Output failures are returned unchanged.
  [[nodiscard]] core::Result<void> Flush();

  // Bytes the current entry's body still needs.
  int64_t Remaining() const { return remaining_; }

  // Writes the end-of-archive blocks and flushes. Fails, writing nothing,
  // when the current body is incomplete.
  [[nodiscard]] core::Result<void> Close();

  // Ends the stream so that readers fail: inside a body longer than one
  // block, one block of data that leaves it short; else a header block whose
  // checksum is wrong (after completing a short body), then flushes. Never
  // writes the end-of-archive blocks. The writer accepts nothing afterwards.
  [[nodiscard]] core::Result<void> Abort();

 private:
  core::Result<void> Emit(std::string_view bytes);
  core::Result<void> Send(std::string_view bytes);
  core::Result<void> Usable() const;

  core::Output out_;
  std::string buffer_;     // under kFlushSize bytes not yet handed on
  int64_t remaining_ = 0;  // body bytes still owed
  int64_t padding_ = 0;    // zero bytes after the body to the block boundary
  bool ended_ = false;
  bool output_failed_ = false;
};

// The ustar header block for `header` with its checksum, and the PAX records
// it needs (empty when none): exposed for tests of the encoding.
struct EncodedHeader {
  std::string pax_records;
  std::string block;  // 512 bytes
};
EncodedHeader EncodeHeader(const Header& header);

}  // namespace zanthera::tar
