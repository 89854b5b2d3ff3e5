/*
 * Makes throwaway X.509 certificates with fresh P-256 keys and returns both as PEM text. The
 * public functions differ only in the names, the CA flag and the issuer they pass to
 * testCertMake(), which builds, signs and serialises. A certificate returned from one call can be
 * the issuer of the next, so chains are built from the root down; without an issuer the result is
 * self-signed.
 */
#include "support/test_certs.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace hd::test {

namespace {

using testCertKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using testCertX509 = std::unique_ptr<X509, decltype(&X509_free)>;
using testCertBIO = std::unique_ptr<BIO, decltype(&BIO_free)>;

void testCertCheck(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The context gives OpenSSL the issuer and the subject while it parses the value. X509_add_ext()
// stores a copy, so ext is freed here whether or not adding worked.
void testCertExtension(X509* x, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  testCertCheck(ext != nullptr, "extension");
  const bool added = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  testCertCheck(added, "add extension");
}

std::string testCertBIOText(BIO* b) {
  char* data = nullptr;
  // The BIO keeps ownership of the data, which has no terminating zero, so it is copied by length.
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TestCert testCertMake(const std::vector<std::string>& commonNames, const std::string& san, bool ca, const TestCert* issuer,
                      const std::vector<std::string>& rawDNS = {}) {
  testCertKey key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  testCertCheck(key != nullptr, "key");
  testCertX509 x(X509_new(), &X509_free);
  // The field counts from zero: 2 means version 3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial within 16 bytes; with it set, the encoding needs a
  // leading zero byte to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x.get()));
  BN_free(bn);
  // Valid from an hour ago, so a slightly slow clock still accepts it, and for 365 days from now.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  for (const auto& cn : commonNames)
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.data()),
                               static_cast<int>(cn.size()), -1, 0);

  testCertX509 issuerCert(nullptr, &X509_free);
  testCertKey issuerKey(nullptr, &EVP_PKEY_free);
  if (issuer) {
    testCertBIO cb(BIO_new_mem_buf(issuer->certPEM.data(), static_cast<int>(issuer->certPEM.size())), &BIO_free);
    testCertBIO kb(BIO_new_mem_buf(issuer->keyPEM.data(), static_cast<int>(issuer->keyPEM.size())), &BIO_free);
    issuerCert.reset(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    issuerKey.reset(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr));
    testCertCheck(issuerCert && issuerKey, "issuer");
    X509_set_issuer_name(x.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    X509_set_issuer_name(x.get(), name);
  }
  // Without an issuer the certificate stands as its own issuer for the extensions, matching the
  // self-signature below.
  X509* signer = issuerCert ? issuerCert.get() : x.get();
  testCertExtension(x.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  if (!san.empty()) testCertExtension(x.get(), signer, NID_subject_alt_name, san);
  // Builds the names as objects instead of parsing text, where a comma would separate entries.
  // Lengths are passed along, so a name containing a comma or a zero byte goes in unchanged.
  if (!rawDNS.empty()) {
    GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
    for (const auto& d : rawDNS) {
      GENERAL_NAME* g = GENERAL_NAME_new();
      ASN1_IA5STRING* v = ASN1_IA5STRING_new();
      testCertCheck(g && v && ASN1_STRING_set(v, d.data(), static_cast<int>(d.size())) == 1, "raw DNS name");
      // g takes over v, and the list takes over g, so freeing the list releases them all.
      GENERAL_NAME_set0_value(g, GEN_DNS, v);
      sk_GENERAL_NAME_push(names, g);
    }
    const bool added = X509_add1_ext_i2d(x.get(), NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
    GENERAL_NAMES_free(names);
    testCertCheck(added, "add raw names");
  }
  // Comes after every field and extension is set, because the signature covers them. X509_sign()
  // returns the signature's size, hence the test for more than 0.
  testCertCheck(X509_sign(x.get(), issuerKey ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

  testCertBIO cb(BIO_new(BIO_s_mem()), &BIO_free), kb(BIO_new(BIO_s_mem()), &BIO_free);
  // No cipher is given, so the private key is written unencrypted.
  testCertCheck(cb && kb && PEM_write_bio_X509(cb.get(), x.get()) == 1 &&
                    PEM_write_bio_PrivateKey(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
                "write PEM");
  return TestCert{testCertBIOText(cb.get()), testCertBIOText(kb.get())};
}

}  // namespace

TestCert makeTestCA(const std::string& commonName, const TestCert* issuer) {
  return testCertMake({commonName}, "", true, issuer);
}

TestCert makeTestCert(const std::vector<std::string>& dnsNames, const TestCert* issuer) {
  std::string san;
  for (const auto& n : dnsNames) san += (san.empty() ? "" : ",") + (n.starts_with("IP:") ? n : "DNS:" + n);
  return testCertMake({dnsNames.empty() ? "leaf" : dnsNames.front()}, san, false, issuer);
}

// The common names are independent of the DNS names here, and either list may be empty.
TestCert makeTestCertRaw(const std::vector<std::string>& rawDNS, const std::vector<std::string>& commonNames) {
  return testCertMake(commonNames, "", false, nullptr, rawDNS);
}

}  // namespace hd::test
