// The plain listeners, loopback TCP and unix socket; TLS compiles apart.
#include <sys/stat.h>
#include <unistd.h>

#include "testing/fakecontrol/asio_listener.h"

namespace zanthera::fakecontrol {

void ListenTCP(Server::Impl& impl) {
  ListenTCPOn(impl, std::make_unique<TCPListener>(impl),
              [](TCPListener& l, asio::ip::tcp::socket socket) { return l.Serve(std::move(socket)); });
}

void ListenUnix(Server::Impl& impl, const std::string& socket_path) {
  using unix_stream = asio::local::stream_protocol;
  struct stat st;
  // Binding fails on a name that exists, so a leftover socket is removed first. lstat does not
  // follow links, so a symlink to a socket is refused too.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) Throw(socket_path + " exists and is not a socket");
    ::unlink(socket_path.c_str());
  }
  auto listener = std::make_unique<AsioListener<unix_stream::acceptor>>(impl);
  listener->acceptor().emplace(listener->Context(), unix_stream::endpoint(socket_path));
  // Set only once the acceptor is bound, because Stop unlinks this path; a file refused above is
  // therefore never deleted.
  impl.socket_path = socket_path;
  auto* raw = listener.get();
  raw->Run([raw](unix_stream::socket socket) {
    asio::co_spawn(raw->Context(), raw->Serve(std::move(socket)), asio::detached);
  });
  impl.listener = std::move(listener);
}

}  // namespace zanthera::fakecontrol
