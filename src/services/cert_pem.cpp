#include "services/cert_pem.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>

namespace hd::services {
namespace {

std::string certPemOpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

TimePoint certPemTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

std::string certPemUTF8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
  OPENSSL_free(out);
  return r;
}

CertFacts certPemFacts(X509* x) {
  CertFacts f;
  f.notBefore = certPemTime(X509_get0_notBefore(x));
  f.notAfter = certPemTime(X509_get0_notAfter(x));
  if (X509_NAME* subj = X509_get_subject_name(x)) {
    int idx = X509_NAME_get_index_by_NID(subj, NID_commonName, -1);
    if (idx >= 0) f.commonName = certPemUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx)));
  }
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = g->d.dNSName;
      f.dnsNames.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                              static_cast<std::size_t>(ASN1_STRING_length(s)));
    }
    GENERAL_NAMES_free(names);
  }
  return f;
}

}  // namespace

Result<CertFacts> parseDERCert(std::string_view der) {
  ERR_clear_error();
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return fail("parse cert: " + certPemOpenSSLError());
  auto facts = certPemFacts(x);
  X509_free(x);
  return facts;
}

Result<CertFacts> parseFirstPEMCert(std::string_view pem) {
  ERR_clear_error();
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  if (!bio) return fail("no PEM block in cert");
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return fail("no PEM block in cert");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return parseDERCert(der);
}

std::optional<TimePoint> parseCertExpiry(std::string_view pem) {
  auto c = parseFirstPEMCert(pem);
  if (!c) return std::nullopt;
  return c->notAfter;
}

}  // namespace hd::services
