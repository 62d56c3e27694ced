#pragma once
// Writer: a zip archive streamed entry by entry into an Output, never
// seeking back. Every entry is stored (no compression) with the time and
// date fields given (zero unless given), a UTF-8 name, and its CRC-32 and
// sizes in a data descriptor after its bytes; the central directory goes out at Close. Sizes and
// offsets that do not fit 32 bits use the ZIP64 forms, so archives of any
// size read back.
//
//   zip::Writer w(core::FdOutput(fd));
//   ZA_RETURN_IF_ERROR(w.Begin("docs/a.txt", st.st_size));
//   ZA_RETURN_IF_ERROR(w.Write(bytes));          // exactly st.st_size bytes in all
//   ZA_RETURN_IF_ERROR(w.Close());                // central directory
//
// Output goes through a 4096-byte buffer. The central directory's records
// (about 60 bytes and the name per entry) are kept until Close. A stream
// cut before Close has no end record, which every reader refuses.
//
// Not thread-safe; one writer per stream.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/err.h"
#include "core/output.h"

namespace zanthera::zip {

class Writer {
 public:
  explicit Writer(core::Output out);

  // Ends the current entry (see Close) and starts the next one. `size` is
  // the byte count the caller will write, or -1 when unknown; a known size
  // is enforced. Fails when the name is empty, longer than 65535 bytes or
  // holds a NUL, when the archive is closed, or on an output failure.
  [[nodiscard]] core::Result<void> Begin(std::string_view name, int64_t size);
  // The same with the entry's modification time (seconds since the epoch,
  // written as the local MS-DOS time and date; -1: zero fields).
  [[nodiscard]] core::Result<void> Begin(std::string_view name, int64_t size, int64_t modified);

  // Appends to the current entry: "zip entry longer than declared" past a
  // known size; "no zip entry" before the first Begin.
  [[nodiscard]] core::Result<void> Write(std::string_view data);

  // Ends the current entry and writes the central directory and end
  // records, then flushes. An entry shorter than its declared size fails
  // with "zip entry shorter than declared", writing no end record.
  [[nodiscard]] core::Result<void> Close();

  // Bytes handed to the output so far (buffered ones not counted).
  int64_t Flushed() const { return flushed_; }

 private:
  struct Entry {
    std::string name;
    uint32_t crc = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    bool zip64 = false;  // the local header carries the ZIP64 field
    uint16_t dos_time = 0;
    uint16_t dos_date = 0;
  };

  core::Result<void> FinishEntry();
  core::Result<void> Emit(std::string_view bytes);
  core::Result<void> FlushBuffer();

  core::Output out_;
  std::string buf_;
  uint64_t offset_ = 0;  // archive bytes produced, buffered ones included
  int64_t flushed_ = 0;
  std::vector<Entry> entries_;
  bool open_ = false;      // entries_.back() takes Write
  int64_t declared_ = -1;  // its declared size, -1 when unknown
  bool closed_ = false;
  bool failed_ = false;
};

}  // namespace zanthera::zip
