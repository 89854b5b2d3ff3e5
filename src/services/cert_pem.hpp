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

// What a custom certificate upload must be before an agent installs it. Each text holds
// PEM blocks only (white space around them, nothing else) and at most kMaxCustomPEM bytes:
// `cert` one or more certificates, the first the leaf; `key` exactly one unencrypted private
// key, the leaf's; `chain` none or more certificates. The leaf covers `domain` by its DNS
// names as TLS clients read them (a wildcard only as the whole leftmost label; the subject's
// CN is not read). Errors, as the routes answer them: "certificate too large", "key too
// large", "chain too large", "invalid certificate", "invalid private key", "invalid chain",
// "certificate and key do not match", "certificate does not cover <domain>".
inline constexpr std::size_t kMaxCustomPEM = 64 * 1024;
Status checkCustomCertificate(std::string_view cert, std::string_view key, std::string_view chain,
                              std::string_view domain);

}  // namespace hd::services
