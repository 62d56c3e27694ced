/*
 * Makes a fresh P-256 key, builds a certificate around it, signs it with that same key and returns
 * both as PEM text. The key, certificate and memory buffers sit in unique_ptr wrappers, so an
 * early failure return frees what was built so far.
 */
#include "testing/anytls/self_signed.h"

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace zanthera::anytlsserver {

namespace {

// F must return void, which is why Bio uses BIO_free_all: BIO_free returns an int and would not
// match.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string BioText(BIO* b) {
  // p points into the BIO's own memory, so the text is copied by length while the BIO still lives.
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, size_t(n));
}

}  // namespace

core::Result<CertAndKey> SelfSigned(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  Key key(EVP_EC_gen("P-256"));
  if (!key) return core::Fail("self-signed: key generation failed");
  Cert cert(X509_new());
  // Versions count from zero: 2 is X.509 v3, the one that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const std::string cn = dns_names.empty() ? "test" : dns_names[0];
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, san.c_str());
    if (!ext) return core::Fail("self-signed: bad subject alternative names");
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signed last, since the signature covers the fields and the extension set above.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return core::Fail("self-signed: signing failed");
  Bio cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(cb.get(), cert.get());
  PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  return CertAndKey{BioText(cb.get()), BioText(kb.get())};
}

}  // namespace zanthera::anytlsserver
