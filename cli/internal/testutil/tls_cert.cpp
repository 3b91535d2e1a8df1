/*
 * Makes a short-lived self-signed certificate and its key in memory with OpenSSL and hands them
 * out as PEM text, or as OpenSSL objects parsed back from that text. The certificate is filled in
 * field by field and signed last, because the signature covers what was set before it. Owning
 * pointers free the OpenSSL handles on return, and the failures checked here end the process
 * through Die.
 */
#include "testutil/tls_cert.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vornami::testutil {
namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "MakeTestCertificate: %s failed\n", what);
  std::abort();
}

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The context names the certificate as both issuer and subject, as fits a self-signed one.
// X509_add_ext stores a copy, so the extension is still ours to free; -1 appends it after the
// others.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) Die("X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string Drain(BIO* bio) {
  // The memory behind this pointer belongs to the BIO, so the bytes are copied out before the
  // caller's Bio frees it.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(len));
}

}  // namespace

TestCertificate MakeTestCertificate() {
  Key key(EVP_EC_gen("P-256"));
  if (!key) Die("EVP_EC_gen");
  Cert cert(X509_new());
  if (!cert) Die("X509_new");
  // Versions count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Starting an hour in the past keeps the certificate valid for a clock that runs slightly
  // behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  AddExtension(cert.get(), NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) Die("X509_sign");

  TestCertificate out;
  Bio cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) Die("PEM_write_bio_X509");
  out.cert_pem = Drain(cert_bio.get());
  Bio key_bio(BIO_new(BIO_s_mem()));
  if (!key_bio || PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    Die("PEM_write_bio_PrivateKey");
  }
  out.key_pem = Drain(key_bio.get());
  return out;
}

TestServerIdentity::TestServerIdentity() {
  // The default member initializer has filled pem before this body runs. The read-only BIOs point
  // into its strings without copying them.
  Bio cert_bio(BIO_new_mem_buf(pem.cert_pem.data(), static_cast<int>(pem.cert_pem.size())));
  Bio key_bio(BIO_new_mem_buf(pem.key_pem.data(), static_cast<int>(pem.key_pem.size())));
  if (!cert_bio || !key_bio) Die("BIO_new_mem_buf");
  cert = PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr);
  key = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr || key == nullptr) Die("reading the PEM back");
}

TestServerIdentity::~TestServerIdentity() {
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace vornami::testutil
