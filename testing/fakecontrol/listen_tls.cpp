/*
 * Serves the fake over TLS with a certificate made for each listener. The CA certificate is
 * written to a temporary directory for clients to load, and its paths are kept in the Impl so that
 * Stop can remove them. Each accepted socket does its handshake first and then enters the same
 * request loop as plain TCP.
 */
#include <unistd.h>

#include <cstdlib>

#include <boost/asio/ssl.hpp>

#include "testing/fakecontrol/asio_listener.h"
#include "testing/fakecontrol/test_pki.h"

namespace zanthera::fakecontrol {

namespace {

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zafake-XXXXXX";
  if (!::mkdtemp(tmpl.data())) Throw("mkdtemp " + tmpl);
  return tmpl;
}

// Holds the TLS context, which every stream refers to until the io_context
// is gone.
class TLSListener : public TCPListener {
 public:
  TLSListener(Server::Impl& impl, const TestPKI& pki) : TCPListener(impl) {
    ssl.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                    asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
    ssl.use_certificate_chain(asio::buffer(pki.server_cert_pem));
    ssl.use_private_key(asio::buffer(pki.server_key_pem), asio::ssl::context::pem);
  }
  // Stops here and not just in the base destructor, which runs after ssl is destroyed, while open
  // streams still refer to it.
  ~TLSListener() override { Stop(); }

  asio::ssl::context ssl{asio::ssl::context::tls_server};
};

asio::awaitable<void> ServeTLS(TLSListener& l, asio::ip::tcp::socket socket) {
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), l.ssl);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kAwait);
  // A failed handshake ends this connection alone, though it was already counted when accepted.
  if (ec) co_return;
  co_await l.Serve(std::move(stream));
}

}  // namespace

void ListenTLS(Server::Impl& impl) {
  TestPKI pki = GenerateTestPKI("zanthera test CA", impl.cert_names);
  impl.tls = true;
  impl.temp_dir = MakeTempDir();
  impl.ca_file = impl.temp_dir + "/ca.pem";
  WriteTestFile(impl.ca_file, pki.ca_cert_pem);
  ListenTCPOn(impl, std::make_unique<TLSListener>(impl, pki), [](TCPListener& l, asio::ip::tcp::socket socket) {
    // The cast holds because the listener passed in is the TLSListener created above.
    return ServeTLS(static_cast<TLSListener&>(l), std::move(socket));
  });
}

}  // namespace zanthera::fakecontrol
