// The registry's import of the panel host's Let's Encrypt directory, on a directory and
// certificates made at test time: what is passed over, skipped or imported, and what a
// row holds for capitals, extra names and a full chain.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "models/domains.hpp"
#include "services/tls_registry.hpp"
#include "support/db_fixture.hpp"

namespace hd::test {
namespace {

namespace fs = std::filesystem;

// A self-signed PEM certificate with this CN, these SAN entries ("DNS:a,DNS:b") and a
// validity of `days` from one hour ago.
std::string leDirCert(const std::string& cn, const std::string& sans, long days) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions
  // such as the SAN list below.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  // Both offsets count from now, so `days` = 30 puts the end 2,592,000 seconds ahead. The start
  // lies an hour back so that the certificate is already valid when it is read.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), days * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  // The name belongs to the certificate and is edited in place, so it is not freed here. The CN
  // has to be in it before it is copied as the issuer, or the two names would differ.
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  if (!sans.empty()) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, sans.c_str());
    // The certificate takes its own copy of the extension, which is why ext is freed right after.
    X509_add_ext(x.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(x.get(), key.get(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(b.get(), x.get());
  char* data = nullptr;
  // The pointer leads into the BIO's own buffer, so the bytes are copied into the string before b
  // is released.
  long n = BIO_get_mem_data(b.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

class TLSRegistryLocal : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    // A skip in the base SetUp only returns from that function, so it has to be checked here
    // before the database is used.
    if (IsSkipped()) return;
    ASSERT_TRUE(db().exec("TRUNCATE cert_registry RESTART IDENTITY"));
    // The process id and the test name keep test processes running side by side out of each
    // other's directories.
    root = fs::temp_directory_path() / ("le-live-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the registry reads it.
  void write(const fs::path& rel, const std::string& text) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << text;
  }
  std::optional<models::CertRegistry> row(const std::string& domain) {
    auto r = db().first<models::CertRegistry>(db::where("domain = $1", domain));
    if (!r) return std::nullopt;
    return *r;
  }

  fs::path root;
};

TEST_F(TLSRegistryLocal, BackfillImportsDirectoriesAndPassesOverTheRest) {
  // A "README" directory is passed over by its name even with a certificate in it.
  write("README/fullchain.pem", leDirCert("readme.example", "DNS:readme.example", 60));
  write("plain.example", "a plain file, not a certificate directory\n");
  write("nofull.example/privkey.pem", "no fullchain here\n");  // skipped: no fullchain.pem
  write("multi.example/fullchain.pem", leDirCert("multi.example", "DNS:multi.example,DNS:www.multi.example,DNS:Shop.Multi.Example", 60));
  // The leaf first, the issuer behind it: only the leaf counts.
  write("chain.example/fullchain.pem",
        leDirCert("chain.example", "DNS:chain.example", 30) + leDirCert("Issuer R3", "DNS:issuer.invalid", 900));
  write("garbage.example/fullchain.pem", "not PEM at all\n");

  services::TLSRegistry(db(), root.string()).BackfillLocal(CancelToken::none());

  auto all = db().list<models::CertRegistry>(db::all().orderBy("domain")).value();
  std::vector<std::string> names;
  for (const auto& r : all) names.push_back(r.Domain);
  // Six entries were written and two become rows. The list is sorted by the query, so the
  // comparison does not depend on import order.
  EXPECT_EQ(names, (std::vector<std::string>{"chain.example", "multi.example"}));

  auto multi = row("multi.example");
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->SANNames, "www.multi.example,Shop.Multi.Example") << "the certificate's order and letter case";
  EXPECT_EQ(multi->CertType, "letsencrypt");
  EXPECT_EQ(multi->CertPath, (root / "multi.example/fullchain.pem").string());
  // No privkey.pem was written for this name: the path is derived from the directory, and a row
  // does not show that the key exists.
  EXPECT_EQ(multi->KeyPath, (root / "multi.example/privkey.pem").string());
  EXPECT_FALSE(multi->ServerID);

  auto chain = row("chain.example");
  ASSERT_TRUE(chain && chain->ExpiresAt);
  // Whole hours divided by 24 round down: the 30-day leaf gives 719 hours and so 29, while the
  // issuer's 900 days would give 899.
  auto days = std::chrono::duration_cast<std::chrono::hours>(*chain->ExpiresAt - std::chrono::system_clock::now()).count() / 24;
  EXPECT_LT(days, 31) << "the leaf's end, not the issuer's";
  EXPECT_EQ(chain->SANNames, "");
}

TEST_F(TLSRegistryLocal, SingleImportLowerCasesTheNameAndExplainsFailures) {
  write("caps.example/fullchain.pem", leDirCert("caps.example", "DNS:caps.example,DNS:WWW.Caps.Example", 90));
  services::TLSRegistry reg(db(), root.string());
  // The padded, capitalised argument must reach the lower-case directory and row, so it is trimmed
  // and lower-cased before either is looked up.
  ASSERT_TRUE(reg.UpsertFromLEPath(CancelToken::none(), "  CAPS.Example ", 4));
  auto caps = row("caps.example");
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->SANNames, "WWW.Caps.Example") << "the name itself is left out whatever its case";
  EXPECT_EQ(caps->ServerID, std::optional<std::uint64_t>(4));
  ASSERT_TRUE(caps->ExpiresAt);
  EXPECT_LT(caps->ObtainedAt, *caps->ExpiresAt);

  // This text has the PEM markers, so it gets past the block search and fails only at parsing. The
  // next one fails at the search itself.
  write("bad.example/fullchain.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
  write("text.example/fullchain.pem", "no block\n");
  struct Case {
    const char* name;
    std::string error;  // a prefix
  };
  const Case cases[] = {{"   ", "empty domain"},
                        {"missing.example", "read cert: "},
                        {"text.example", "no PEM block in cert"},
                        {"bad.example", "parse cert: "}};
  for (const auto& c : cases) {
    auto st = reg.UpsertFromLEPath(CancelToken::none(), c.name, std::nullopt);
    ASSERT_FALSE(st) << c.name;
    // rfind with position 0 can match only at the start, so 0 means the message begins with the
    // expected prefix.
    EXPECT_EQ(st.error().msg.rfind(c.error, 0), 0u) << c.name << ": " << st.error().msg;
  }
  // The one row is caps.example; none of the four failed imports left anything behind.
  EXPECT_EQ(db().count<models::CertRegistry>().value(), 1);
}

}  // namespace
}  // namespace hd::test
