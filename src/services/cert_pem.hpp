// X.509 certificates read through OpenSSL: the first PEM block of a text, the facts the
// certificate registry, the custom install and the TLS health check need of it.
//
//   auto cert = services::parseFirstPEMCert(pemText);   // "no PEM block in cert", "parse cert: ..."
//   if (cert) use(cert->notAfter, cert->dnsNames);
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"

namespace hd::services {

struct CertFacts {
  std::string commonName;             // the subject's CN (UTF-8), "" when none
  std::vector<std::string> dnsNames;  // DNS subject alternative names, certificate order and case
  TimePoint notBefore{};
  TimePoint notAfter{};
};

// Only the first PEM block counts; a chain behind it is not read. Errors: "no PEM block in
// cert", "parse cert: <cause>".
Result<CertFacts> parseFirstPEMCert(std::string_view pem);
// The same from DER bytes (a peer's leaf certificate).
Result<CertFacts> parseDERCert(std::string_view der);
// The end of validity of the first PEM block's certificate; nullopt when there is none.
std::optional<TimePoint> parseCertExpiry(std::string_view pem);

}  // namespace hd::services
