#pragma once
// Throw-away certificates for TLS tests, made with OpenSSL at test time.
//
// GenerateTestPKI makes a fresh certificate authority and a server
// certificate it signed for "127.0.0.1", "::1" and "localhost" and any
// further names given (IP addresses or DNS names; P-256 keys, valid from an
// hour ago for two days). Nothing is read from or written to the
// machine's trust store; a client trusts the CA only when handed its PEM file.
//
//   TestPKI pki = GenerateTestPKI();
//   WriteFile(dir + "/ca.pem", pki.ca_cert_pem);
//   NewCurlDoer({.ca_file = dir + "/ca.pem"});
//
// Failures throw std::runtime_error (this is test-only code).

#include <string>
#include <vector>

namespace zanthera::fakecontrol {

struct TestPKI {
  std::string ca_cert_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// `ca_name` becomes the CA's common name, so two CAs can be told apart;
// `extra_names` are added to the server certificate's subject alternative
// names, each as an IP address when it parses as one, else as a DNS name.
TestPKI GenerateTestPKI(const std::string& ca_name = "zanthera test CA",
                        const std::vector<std::string>& extra_names = {});

// Writes `data` to `path` (mode 0600), throwing on failure.
void WriteTestFile(const std::string& path, const std::string& data);

}  // namespace zanthera::fakecontrol
