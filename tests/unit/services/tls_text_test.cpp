/*
 * Checks the text helpers behind certificate handling: deriving a DNS zone from a host name,
 * quoting and case-insensitive comparison, and the errors for PEM input that holds no usable
 * certificate. Each test calls pure functions on literals, so the tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "services/acme_dns.hpp"
#include "services/cert_pem.hpp"
#include "services/tls_probe.hpp"

namespace hd::services {
namespace {

TEST(TLSText, ZoneNameIsTheLastTwoLabels) {
  EXPECT_EQ(extractZoneName("a.b.shop.example.com"), "example.com.");
  EXPECT_EQ(extractZoneName("example.com"), "example.com.");
  EXPECT_EQ(extractZoneName("localhost"), "localhost.");
  // The case of the input is kept; only the final dot is added.
  EXPECT_EQ(extractZoneName("Shop.Example.COM"), "Example.COM.");
}

TEST(TLSText, QuotingAndFolding) {
  EXPECT_EQ(quoteForMessage("a\"b\\c\n"), R"("a\"b\\c\n")");
  EXPECT_EQ(quoteForMessage(""), R"("")");
  EXPECT_TRUE(equalFoldUTF8("Shop.EXAMPLE", "shop.example"));
  EXPECT_TRUE(equalFoldUTF8("ÄRGER.example", "ärger.example"));
  EXPECT_FALSE(equalFoldUTF8("*.example", "www.example"));
  EXPECT_FALSE(equalFoldUTF8("a.example", "a.example."));
}

TEST(TLSText, PEMWithoutACertificate) {
  EXPECT_EQ(parseFirstPEMCert("no pem here").error().msg, "no PEM block in cert");
  // The block has proper PEM framing but far too little content for a certificate, so it gets past
  // the search for a block and fails in the parser.
  auto bad = parseFirstPEMCert("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg.rfind("parse cert: ", 0), 0u);
  EXPECT_FALSE(parseCertExpiry("garbage"));
}

}  // namespace
}  // namespace hd::services
