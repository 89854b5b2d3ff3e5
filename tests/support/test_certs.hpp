// Certificates made in a test with OpenSSL (EC P-256, SHA-256): a leaf for DNS names,
// self-signed or signed by a CA made the same way, to test what a certificate check accepts.
//
//   auto ca = test::makeTestCA("Test CA");
//   auto leaf = test::makeTestCert({"shop.example", "*.shop.example"}, &ca);
//   // leaf.certPEM, leaf.keyPEM; ca.certPEM as its chain
#pragma once
#include <string>
#include <vector>

namespace hd::test {

struct TestCert {
  std::string certPEM;
  std::string keyPEM;  // unencrypted PKCS#8
};

// A CA certificate (CA:TRUE) with the given common name, signed by `issuer` (an
// intermediate) or, without one, by itself.
TestCert makeTestCA(const std::string& commonName, const TestCert* issuer = nullptr);
// A leaf with `dnsNames` as its subject alternative names (the first also as CN; a name
// written "IP:<address>" is an IP address), signed by `issuer` or, without one, by itself.
// Throws std::runtime_error when OpenSSL fails.
TestCert makeTestCert(const std::vector<std::string>& dnsNames, const TestCert* issuer = nullptr);
// A self-signed leaf with the subject CNs `commonNames` (in order) and the DNS names `rawDNS`
// written byte for byte (a NUL or other byte no host name has included), for the names a
// certificate check must read as clients do.
TestCert makeTestCertRaw(const std::vector<std::string>& rawDNS, const std::vector<std::string>& commonNames);

}  // namespace hd::test
