#pragma once
// A stream over two descriptors the caller keeps: reads come from one,
// writes go to the other (a process's standard input and output, the two
// ends of a pipe pair, one socket for both).
//
//   auto s = net::NewDescriptorStream(rt.Executor(), STDIN_FILENO, STDOUT_FILENO, "stdio", "ssh");
//   if (!s) return Fail(s.error());          // "dup: bad file descriptor"
//   auto n = co_await (*s)->ReadSome(buf);    // 0 once standard input ended
//
// The stream works on duplicates of the descriptors: its Close releases
// those and never the caller's. The descriptors must be pipes, sockets or
// terminals (something the reactor can wait on); they are switched to
// non-blocking mode, which the file they refer to keeps. CloseWrite closes
// the write side's duplicate (the reader sees the end once every other
// descriptor of that file is closed too; for a socket it also shuts the
// socket's writing down).
//
// Thread-safety: that of every Stream (one read and one write at a time,
// Close from any thread). WaitClosed is watched.

#include <memory>
#include <string>

#include "core/err.h"
#include "platform/net/stream.h"

namespace zanthera::net {

core::Result<std::unique_ptr<Stream>> NewDescriptorStream(asio::any_io_executor executor, int read_fd, int write_fd,
                                                          std::string local_addr, std::string remote_addr);

}  // namespace zanthera::net
