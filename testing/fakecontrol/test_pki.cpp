/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text.
 * GenerateTestPKI checks the names first, then makes the CA, then the server certificate, which
 * needs the CA's certificate and key for its issuer fields and signature. NewCert makes both
 * kinds, and a null issuer means self-signed. OpenSSL objects sit in owning pointers, so a step
 * that throws frees what came before it.
 */
#include "testing/fakecontrol/test_pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zanthera::fakecontrol {

namespace {

// One deleter with an overload per OpenSSL type, so that Owned<T> picks the matching free function
// at compile time.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

[[noreturn]] void Throw(const std::string& what) { throw std::runtime_error("test pki: " + what); }

Owned<EVP_PKEY> NewKey() {
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  if (!key) Throw("generate key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // There is no config database, so a value is written out in full and cannot refer to a section.
  // Issuer and subject are set next because "hash" reads the subject's key and "keyid" the
  // issuer's identifier.
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // The certificate takes a copy of the extension, so `ext` still frees its own. The -1 appends it
  // at the end.
  if (!ext || !X509_add_ext(cert, ext.get(), -1)) Throw(std::string("extension ") + OBJ_nid2sn(nid));
}

bool IsIPAddress(const std::string& name) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, name.c_str(), buf) == 1 || ::inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// The server's subject alternative names: loopback, then `extra`. A name
// with a comma would smuggle another entry into the list, so it is refused.
std::string AltNames(const std::vector<std::string>& extra) {
  std::string out = "IP:127.0.0.1,IP:::1,DNS:localhost";
  for (const auto& name : extra) {
    // An empty name would leave a bare "DNS:" entry in the list.
    if (name.empty() || name.find_first_of(", \t\n") != std::string::npos)
      Throw("bad certificate name \"" + name + "\"");
    out += (IsIPAddress(name) ? ",IP:" : ",DNS:") + name;
  }
  return out;
}

// With a null `issuer` the certificate is a CA signed with its own `key`, and `alt_names` is not
// used.
Owned<X509> NewCert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key,
                    const std::string& alt_names) {
  Owned<X509> cert(X509_new());
  if (!cert) Throw("new certificate");
  // The version field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 octets; a DER integer is signed, so a set bit would
  // need a 17th.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 2 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  // This name belongs to the certificate, so adding the entry edits the certificate in place.
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert.get();
  if (issuer) {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    AddExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    AddExtension(cert.get(), signer, NID_subject_alt_name, alt_names.c_str());
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  } else {
    AddExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    // The server certificate's "keyid:always" copies this identifier, so the CA must carry it
    // before it issues anything.
    AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) Throw("sign certificate");
  return cert;
}

std::string ToPEM(X509* cert) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) Throw("write certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's buffer, so the bytes are copied before `bio` frees it.
  return std::string(data, static_cast<size_t>(n));
}

std::string ToPEM(EVP_PKEY* key) {
  Owned<BIO> bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase: the key is written as plain PEM.
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) Throw("write key");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TestPKI GenerateTestPKI(const std::string& ca_name, const std::vector<std::string>& extra_names) {
  // A bad name throws here, before any key is generated.
  const std::string alt_names = AltNames(extra_names);
  Owned<EVP_PKEY> ca_key = NewKey();
  Owned<X509> ca = NewCert(ca_key.get(), ca_name, nullptr, nullptr, {});
  Owned<EVP_PKEY> server_key = NewKey();
  Owned<X509> server = NewCert(server_key.get(), "127.0.0.1", ca.get(), ca_key.get(), alt_names);
  return TestPKI{ToPEM(ca.get()), ToPEM(server.get()), ToPEM(server_key.get())};
}

void WriteTestFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Throw("open " + path + ": " + std::strerror(errno));
  size_t off = 0;
  // A short write goes on from `off`, and one interrupted by a signal is tried again. Empty data
  // skips the loop and leaves an empty file.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      Throw("write " + path);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace zanthera::fakecontrol
