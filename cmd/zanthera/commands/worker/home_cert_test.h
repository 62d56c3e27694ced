#pragma once
// Certificates for the Home tests, made by the openssl program: a
// self-signed certificate for one subject alternative name with the
// validity period given (openssl ca, which takes explicit dates).

#include <string>

#include <gtest/gtest.h>

#include "core/process.h"
#include "testing/support/temp_dir.h"

namespace zanthera::cmd::testutil {

struct HomeCert {
  std::string cert, key;
};

// `san` as openssl writes it ("DNS:home.test", "IP:10.64.1.2"); dates as
// YYYYMMDDHHMMSSZ.
inline HomeCert MakeHomeCert(const std::string& dir, const std::string& san, const std::string& start,
                             const std::string& end) {
  testsupport::WriteAll(dir + "/index.txt", "");
  testsupport::WriteAll(dir + "/serial", "01\n");
  testsupport::WriteAll(dir + "/ca.cnf", "[ca]\ndefault_ca = d\n[d]\ndatabase = " + dir +
                                             "/index.txt\nnew_certs_dir = " + dir + "\nserial = " + dir +
                                             "/serial\ndefault_md = sha256\npolicy = p\ncopy_extensions = copy\n"
                                             "unique_subject = no\n[p]\ncommonName = supplied\n");
  HomeCert c{dir + "/cert.pem", dir + "/key.pem"};
  auto run = [](std::vector<std::string> argv) {
    auto [ctx, cancel] = core::WithTimeout(core::Background(), std::chrono::seconds(60));
    auto out = core::RunCombinedOutput(ctx, core::Command{.argv = std::move(argv)});
    cancel();
    if (!out) {
      std::string text = out.error().Message();
      if (auto* f = out.error().Find<core::ProcessFailure>()) text += ": " + f->output;
      ADD_FAILURE() << text;
    }
  };
  run({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", c.key,
       "-out", dir + "/csr.pem", "-subj", "/CN=zanthera home test", "-addext", "subjectAltName=" + san});
  run({"openssl", "ca", "-batch", "-config", dir + "/ca.cnf", "-selfsign", "-keyfile", c.key, "-in", dir + "/csr.pem",
       "-out", c.cert, "-startdate", start, "-enddate", end});
  return c;
}

}  // namespace zanthera::cmd::testutil
