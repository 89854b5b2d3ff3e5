// X.509 certificates read through OpenSSL: the first PEM block of a text, the facts the
// certificate registry, the custom install and the TLS health check need of it.
//
//   auto cert = services::parseFirstPEMCert(pemText);   // "no PEM block in cert", "parse cert: ..."
//   if (cert) use(cert->notAfter, cert->dnsNames);
#pragma once
#include <cstdint>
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
// PEM blocks only (white space around them, nothing else; each beginning a line, as OpenSSL
// reads them) and at most kMaxCustomPEM bytes:
// `cert` the leaf, optionally followed by the certificates that certify it; `key` exactly
// one unencrypted private key, the leaf's; `chain` none or more certificates. Every
// certificate after the leaf (in `cert`, then in `chain`) is a CA that certifies the one
// before it: issuer and subject names agree and its key verifies the signature. The leaf
// covers `domain` by its DNS names as TLS clients read them (a wildcard only as the whole
// leftmost label; the subject's CN is not read for that). Errors, as the routes answer
// them: "certificate too large", "key too large", "chain too large", "invalid certificate",
// "invalid private key", "invalid chain", "cert_pem holds more than one leaf", "chain
// certificate <n> does not certify the one before" (n counts from 1 after the leaf),
// "certificate and key do not match", "certificate does not cover <domain>", "certificate
// names \"<name>\", which is no host name" (a DNS name with a byte but letters, digits, "-",
// "_", "." and "*", a NUL above all; bytes outside printable ASCII as \xNN), "certificate
// names more than 256 hosts and addresses" (each name costs the owner check that follows
// database questions: 2,400 wildcards took 12 s of a request).
// The answer: every name the leaf answers for, for the owner check that follows.
inline constexpr std::size_t kMaxCustomPEM = 64 * 1024;
inline constexpr std::size_t kMaxCertificateNames = 256;
struct CertNames {
  // DNS subject alternative names and every subject CN that reads as a host name (up to a
  // NUL, where some clients end it), lower case, one final dot dropped, each once.
  std::vector<std::string> hosts;
  // IP subject alternative names, as text.
  std::vector<std::string> addresses;
};
Result<CertNames> checkCustomCertificate(std::string_view cert, std::string_view key, std::string_view chain,
                                         std::string_view domain);

}  // namespace hd::services

namespace hd::db {
class Session;
}

namespace hd::services {

// Whether a customer's certificate for `domain` names only what that customer holds: every
// host is `domain` or a name held by the customer and nobody else (a name of theirs or one
// below it; never a server's or the panel's host), a wildcard "*.name" only where, besides,
// no other owner holds a name below "name"; no IP address. Errors, as the routes answer
// them (kind kCertNameRefused): "certificate names an IP address (<ip>)", "certificate
// names <host>, which is not this customer's", "certificate names <*.name>, which covers
// another owner's name"; a failed read is the database's error, of another kind.
inline constexpr std::string_view kCertNameRefused = "certificate name refused";
Status checkCertificateNamesHeld(db::Session& db, const CertNames& names, std::string_view domain,
                                 std::uint64_t customerID);

}  // namespace hd::services
