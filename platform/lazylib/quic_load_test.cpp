// The loader against the installed QUIC stack: the process maps ngtcp2,
// nghttp3 and GnuTLS only at the first call into one of them, calls and
// their answers pass through (defaults filled in, a session configured, a
// certificate verdict printed into GnuTLS memory and released through
// gnutls_free), and a library that is missing or is not the one expected is
// refused with the reason.

#include "platform/lazylib/quic_load.h"

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "testing/gtest_main/skip.h"

namespace zanthera::lazylib {
namespace {

// Which of the stack's libraries the process has mapped, e.g. "ngtcp2 gnutls "
// (GnuTLS alone may come with another library, e.g. libcurl's).
std::string QuicMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  bool ngtcp2 = false, nghttp3 = false, gnutls = false;
  while (std::getline(maps, line)) {
    ngtcp2 = ngtcp2 || line.find("/libngtcp2.so") != std::string::npos;
    nghttp3 = nghttp3 || line.find("/libnghttp3.so") != std::string::npos;
    gnutls = gnutls || line.find("/libgnutls.so") != std::string::npos;
  }
  return std::string(ngtcp2 ? "ngtcp2 " : "") + (nghttp3 ? "nghttp3 " : "") + (gnutls ? "gnutls " : "");
}

// First in this file, so no earlier test of the process has loaded the stack.
TEST(QuicLoad, MapsTheStackAtTheFirstCall) {
  const auto quic_mapped = [] { return QuicMapped().starts_with("ngtcp2") || QuicMapped().starts_with("nghttp3"); };
  if (quic_mapped()) ZA_SKIP_MACHINE() << "the QUIC stack was loaded by an earlier test of this process";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (quic_mapped()) ::_exit(1);
    if (nghttp3_mem_default() == nullptr) ::_exit(2);
    ::_exit(QuicMapped() == "ngtcp2 nghttp3 gnutls " ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: mapped before any call, 2: the call failed, 3: not all mapped after it";
}

TEST(QuicLoad, RefusesWhatIsNotTheStack) {
  EXPECT_EQ(ProbeQuic({}), "");
  EXPECT_EQ(QuicLoadError(), "");

  QuicLibraries missing;
  missing.ngtcp2 = "libzanthera-absent.so.0";
  const std::string why = ProbeQuic(missing);
  EXPECT_NE(why.find("libzanthera-absent.so.0"), std::string::npos) << why;

  QuicLibraries wrong;
  wrong.nghttp3 = "libz.so.1";
  EXPECT_EQ(ProbeQuic(wrong), "libnghttp3 has no nghttp3_conn_add_ack_offset");
  wrong = {};
  wrong.gnutls = "libz.so.1";
  EXPECT_EQ(ProbeQuic(wrong), "libgnutls has no gnutls_alert_get_name");
}

TEST(QuicLoad, ForwardsCallsAndAnswers) {
  // Defaults written into the caller's structures.
  ngtcp2_settings settings{};
  ngtcp2_settings_default(&settings);
  EXPECT_GT(settings.max_tx_udp_payload_size, 0u);
  ngtcp2_transport_params params{};
  ngtcp2_transport_params_default(&params);
  EXPECT_GT(params.max_udp_payload_size, 0u);
  nghttp3_settings h3{};
  nghttp3_settings_default(&h3);
  EXPECT_GT(h3.max_field_section_size, 0u);

  // Each library's own texts.
  EXPECT_STREQ(ngtcp2_strerror(NGTCP2_ERR_INTERNAL), "ERR_INTERNAL");
  EXPECT_STREQ(nghttp3_strerror(NGHTTP3_ERR_NOMEM), "ERR_NOMEM");
  EXPECT_NE(std::string(gnutls_strerror(GNUTLS_E_LIB_IN_ERROR_STATE)).find("cannot continue"), std::string::npos);
  EXPECT_STREQ(gnutls_alert_get_name(GNUTLS_A_BAD_CERTIFICATE), "Certificate is bad");

  // A client session set up through the crypto helper, as the carrier does.
  gnutls_certificate_credentials_t cred = nullptr;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), GNUTLS_E_SUCCESS);
  gnutls_session_t session = nullptr;
  ASSERT_EQ(gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA),
            GNUTLS_E_SUCCESS);
  EXPECT_EQ(ngtcp2_crypto_gnutls_configure_client_session(session), 0);
  EXPECT_EQ(gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred), GNUTLS_E_SUCCESS);
  EXPECT_EQ(gnutls_server_name_set(session, GNUTLS_NAME_DNS, "quic.test", 9), GNUTLS_E_SUCCESS);
  const char* err_pos = nullptr;
  EXPECT_LT(gnutls_priority_set_direct(session, "NOT-A-PRIORITY", &err_pos), 0);
  gnutls_deinit(session);
  gnutls_certificate_free_credentials(cred);

  // GnuTLS memory released through the variable that names its allocator.
  gnutls_datum_t out{};
  ASSERT_EQ(
      gnutls_certificate_verification_status_print(GNUTLS_CERT_INVALID | GNUTLS_CERT_EXPIRED, GNUTLS_CRT_X509, &out, 0),
      GNUTLS_E_SUCCESS);
  ASSERT_NE(out.data, nullptr);
  EXPECT_NE(std::string(reinterpret_cast<const char*>(out.data)).find("expired"), std::string::npos) << out.data;
  gnutls_free(out.data);
}

}  // namespace
}  // namespace zanthera::lazylib
