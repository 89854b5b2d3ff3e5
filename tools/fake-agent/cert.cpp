// Self-signed certificates for the fake agent (EC P-256, SHA-256 signature).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/crypto.hpp"
#include "fake-agent/fake_agent.hpp"

namespace hd::fake {

namespace {

// Takes the free function as a template argument, so the smart pointers carry no extra state. F
// must return void, which is why the BIO alias uses BIO_free_all and not BIO_free, which returns
// int.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

std::string bioText(BIO* b) {
  char* data = nullptr;
  // Points data into the BIO's own buffer, so the text has to be copied before the BIO is freed.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

std::string derFingerprint(X509* x) {
  unsigned char* der = nullptr;
  // With a null output pointer OpenSSL allocates the buffer itself, and the caller has to free it.
  int n = i2d_X509(x, &der);
  if (n <= 0) return {};
  auto fp = crypto::sha256Hex(std::string_view(reinterpret_cast<const char*>(der), n));
  OPENSSL_free(der);
  return fp;
}

bool addExtension(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject, as it signs itself.
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not it was added.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

Result<Certificate> generateCertificate(std::string_view commonName) {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("generate key");
  X509Ptr x(X509_new());
  if (!x) return fail("new certificate");
  // The version field counts from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the serial fits 16 bytes in DER; a set bit would need a leading zero
  // byte to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Starts an hour in the past, so that a peer whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  std::string cn(commonName);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  // Clients check the host they dialled against these names, so each loopback form has to be
  // listed.
  if (!addExtension(x.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !addExtension(x.get(), NID_basic_constraints, "critical,CA:FALSE"))
    return fail("certificate extensions");
  // Comes after the last change to the certificate, because the signature covers all the fields
  // set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("sign certificate");

  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return fail("write PEM");
  return Certificate{bioText(cb.get()), bioText(kb.get()), derFingerprint(x.get())};
}

Result<std::string> certificateFingerprint(std::string_view certPEM) {
  // The BIO reads the caller's bytes in place and by length, so certPEM needs no terminating null
  // but must stay alive until the parse is done.
  BioPtr b(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  if (!b) return fail("read certificate");
  // Reads the first certificate only; in a chain the later ones do not affect the fingerprint.
  X509Ptr x(PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr));
  if (!x) return fail("no PEM certificate");
  return derFingerprint(x.get());
}

}  // namespace hd::fake
