/*
 * Reads certificates through OpenSSL in two ways. The fact readers take one certificate, from DER
 * or from the first PEM block, and copy out its dates and names. The upload path is strict:
 * checkCustomCertificate splits the texts into blocks, checks key, chain and domain, and returns
 * the names the leaf answers for; checkCertificateNamesHeld then asks the database who holds each
 * of them. OpenSSL's error queue is state shared by the whole thread, so entry points clear it
 * before parsing and failures clear it before returning.
 */
#include "services/cert_pem.hpp"

#include "db/db.hpp"
#include "services/name_ownership.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace hd::services {
namespace {

// Takes the oldest queued error, which is the first cause because callers empty the queue before
// parsing, and drops the rest so that a later call does not report them as its own.
std::string certPemOpenSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "malformed certificate";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// ASN.1 times are UTC, hence timegm and not mktime, which would apply the server's time zone. A
// missing or unreadable time gives a default TimePoint, not an error.
TimePoint certPemTime(const ASN1_TIME* t) {
  std::tm tm{};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// OpenSSL allocates the converted text, so it is copied by its length, which keeps embedded NULs,
// and then released with OPENSSL_free. A failed conversion gives an empty string.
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
  // Unlike the subject and the times, which belong to `x`, the decoded extension is a new object
  // that has to be freed here.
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
  // d2i_X509 advances the pointer it is given, so it gets a local one.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return fail("parse cert: " + certPemOpenSSLError());
  auto facts = certPemFacts(x);
  X509_free(x);
  return facts;
}

// The block's label is not looked at: a private key standing first is decoded as a certificate and
// ends in a "parse cert" error.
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
  // A certificate whose end date cannot be read still gives a value here, the default TimePoint;
  // nullopt means that no certificate was parsed.
  return c->notAfter;
}

namespace {

using certPemBIO = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The PEM blocks of a text with their labels, or nullopt when anything but white space
// stands outside them or a block does not begin a line: OpenSSL, which nginx reads the files
// with, passes over an indented block and would take the next one for it.
std::optional<std::vector<std::pair<std::string, std::string_view>>> certPemBlocks(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  std::vector<std::pair<std::string, std::string_view>> out;
  auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; };
  std::size_t i = 0;
  while (true) {
    while (i < text.size() && blank(text[i])) ++i;
    // The only successful end. An empty or blank text gets here at once with no blocks, which is
    // how an omitted chain is accepted.
    if (i == text.size()) return out;
    // The character before a block must be a newline, so an indented block is refused, and so is
    // one that follows the closing dashes of another on the same line.
    if (text.substr(i, kBegin.size()) != kBegin || (i > 0 && text[i - 1] != '\n')) return std::nullopt;
    const std::size_t labelAt = i + kBegin.size();
    const std::size_t labelEnd = text.find(kDashes, labelAt);
    if (labelEnd == std::string_view::npos) return std::nullopt;
    std::string label(text.substr(labelAt, labelEnd - labelAt));
    const std::string end = std::string(kEnd) + label + std::string(kDashes);
    // The end line must repeat the label. For "-----BEGIN X-----", newline, "AA", newline,
    // "-----END X-----": labelAt is 11, labelEnd 12, the search starts at 17 and finds 21, and the
    // 15 characters of the end line make the block 36 long.
    const std::size_t endAt = text.find(end, labelEnd + kDashes.size());
    if (endAt == std::string_view::npos) return std::nullopt;
    // The block is a view into `text`, so the caller's text must outlive the result.
    out.emplace_back(std::move(label), text.substr(i, endAt + end.size() - i));
    i = endAt + end.size();
  }
}

// Never asks for a pass phrase: an encrypted key is refused.
int certPemNoPassword(char*, int, int, void*) { return -1; }

// The certificates of a text holding only certificate blocks (at least `least` of them).
std::optional<std::vector<std::unique_ptr<X509, decltype(&X509_free)>>> certPemCertificates(std::string_view text,
                                                                                           std::size_t least) {
  auto blocks = certPemBlocks(text);
  if (!blocks || blocks->size() < least) return std::nullopt;
  std::vector<std::unique_ptr<X509, decltype(&X509_free)>> out;
  for (const auto& [label, block] : *blocks) {
    if (label != "CERTIFICATE") return std::nullopt;
    certPemBIO bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
    // Each block gets its own BIO, so OpenSSL cannot skip a bad block and return the next one in
    // its place.
    X509* x = bio ? PEM_read_bio_X509(bio.get(), nullptr, certPemNoPassword, nullptr) : nullptr;
    if (!x) return std::nullopt;
    out.emplace_back(x, &X509_free);
  }
  return out;
}

// Whether `issuer` is a CA that certifies `subject`: names, key identifiers and key usage
// agree, and its key verifies the signature.
bool certPemCertifies(X509* issuer, X509* subject) {
  // These checks compare only what the certificates say about themselves; the signature check
  // below is what ties the subject to the issuer's key. X509_verify can also return a negative
  // value on error, hence the comparison with 1.
  if (X509_check_ca(issuer) < 1 || X509_check_issued(issuer, subject) != X509_V_OK) return false;
  EVP_PKEY* pub = X509_get0_pubkey(issuer);
  return pub && X509_verify(subject, pub) == 1;
}

std::string certPemLowerHost(std::string_view s) {
  std::string out(s);
  for (auto& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// A subject CN some clients still read as the host when no DNS name matches.
bool certPemHostLike(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '.' || ch == '-' ||
          ch == '_' || ch == '*' || ch == ':'))
      return false;
  return true;
}

// A DNS name of letters, digits, "-", "_", "." and "*" only: a NUL or any other byte makes
// clients read it differently (some end it at the NUL).
bool certPemDNSAlphabet(std::string_view s) {
  // An empty name passes, as there is no byte to object to; checkCertificateNamesHeld refuses it
  // later by its empty base.
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-' ||
           ch == '_' || ch == '.' || ch == '*';
  });
}

// The name quoted, with every byte outside printable ASCII as \xNN.
std::string certPemQuoted(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up compare as large values and print as two hex digits.
  for (unsigned char ch : s) {
    if (ch == '"' || ch == '\\') out += '\\';
    if (ch < 0x20 || ch >= 0x7f)
      out += fmt::format("\\x{:02x}", ch);
    else
      out += static_cast<char>(ch);
  }
  return out + "\"";
}

Result<CertNames> certPemNames(X509* x) {
  CertNames out;
  auto addHost = [&](std::string h) {
    h = certPemLowerHost(h);
    if (std::find(out.hosts.begin(), out.hosts.end(), h) == out.hosts.end()) out.hosts.push_back(std::move(h));
  };
  // The first bad name is remembered instead of returned from inside the loop, so that `names` is
  // still freed.
  std::optional<std::string> badName;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
      if (g->type == GEN_DNS) {
        const ASN1_IA5STRING* v = g->d.dNSName;
        std::string dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                        static_cast<std::size_t>(ASN1_STRING_length(v)));
        if (!certPemDNSAlphabet(dns) && !badName) badName = dns;
        addHost(std::move(dns));
      } else if (g->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* v = g->d.iPAddress;
        const int n = ASN1_STRING_length(v);
        // An address of any other length than 4 or 16 bytes stays "?" and is still listed, so the
        // owner check refuses the certificate for it too.
        char text[INET6_ADDRSTRLEN] = "?";
        if (n == 4 || n == 16) inet_ntop(n == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(v), text, sizeof text);
        out.addresses.emplace_back(text);
      }
    }
    GENERAL_NAMES_free(names);
  }
  if (badName) return fail(fmt::format("certificate names {}, which is no host name", certPemQuoted(*badName)));
  // Every CN, as far as a client that ends it at a NUL reads it.
  if (X509_NAME* subj = X509_get_subject_name(x)) {
    // Each search starts after the previous index, and -1 starts at the beginning; a negative
    // result ends the loop.
    for (int idx = -1; (idx = X509_NAME_get_index_by_NID(subj, NID_commonName, idx)) >= 0;) {
      std::string cn = certPemUTF8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subj, idx)));
      // Without a NUL, find gives npos and min keeps the full size. With "a.com", a NUL and "x",
      // the size is 7 and the NUL stands at 5, so "a.com" remains.
      cn.resize(std::min(cn.size(), cn.find('\0')));
      // A CN such as "Example Inc" is passed over without an error, whereas a DNS name with a
      // space fails the certificate.
      if (certPemHostLike(cn)) addHost(std::move(cn));
    }
  }
  // Hosts are counted after duplicates are merged: 256 names pass, 257 do not.
  if (out.hosts.size() + out.addresses.size() > kMaxCertificateNames)
    return fail(fmt::format("certificate names more than {} hosts and addresses", kMaxCertificateNames));
  return out;
}

}  // namespace

Result<CertNames> checkCustomCertificate(std::string_view cert, std::string_view key, std::string_view chain,
                                         std::string_view domain) {
  // The size limits come before any parsing and also keep the later casts of block sizes to int in
  // range.
  if (cert.size() > kMaxCustomPEM) return fail("certificate too large");
  if (key.size() > kMaxCustomPEM) return fail("key too large");
  if (chain.size() > kMaxCustomPEM) return fail("chain too large");
  ERR_clear_error();
  auto leaf = certPemCertificates(cert, 1);
  if (!leaf) {
    ERR_clear_error();
    return fail("invalid certificate");
  }
  auto keyBlocks = certPemBlocks(key);
  // Stays null for a wrong number of blocks, an unlisted label or a key that does not parse, so
  // one test below answers for all of them.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(nullptr, &EVP_PKEY_free);
  if (keyBlocks && keyBlocks->size() == 1) {
    const auto& [label, block] = keyBlocks->front();
    if (label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY") {
      certPemBIO bio(BIO_new_mem_buf(block.data(), static_cast<int>(block.size())), &BIO_free);
      if (bio) pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, certPemNoPassword, nullptr));
    }
  }
  if (!pkey) {
    ERR_clear_error();
    return fail("invalid private key");
  }
  auto chainCerts = certPemCertificates(chain, 0);
  if (!chainCerts) {
    ERR_clear_error();
    return fail("invalid chain");
  }
  // What stands after the leaf in `cert` continues into `chain`: one path up from the leaf.
  std::vector<X509*> path;
  // The path only borrows the certificates; `leaf` and `chainCerts` own them until the function
  // returns.
  for (const auto& c : *leaf) path.push_back(c.get());
  const std::size_t inCert = path.size();
  for (const auto& c : *chainCerts) path.push_back(c.get());
  // With a leaf and an intermediate in `cert` and a root in `chain`, inCert is 2: step 1 checks
  // the intermediate against the leaf, step 2 the root against the intermediate. A failure at step
  // 2 names certificate 2.
  for (std::size_t i = 1; i < path.size(); ++i) {
    if (!certPemCertifies(path[i], path[i - 1])) {
      ERR_clear_error();
      // A certificate in `cert` that is no CA cannot be part of a path, so it is reported as a
      // second leaf. One in `chain` gets the general message.
      if (i < inCert && X509_check_ca(path[i]) < 1) return fail("cert_pem holds more than one leaf");
      return fail(fmt::format("chain certificate {} does not certify the one before", i));
    }
  }
  X509* x = leaf->front().get();
  if (X509_check_private_key(x, pkey.get()) != 1) {
    ERR_clear_error();
    return fail("certificate and key do not match");
  }
  // The first flag keeps OpenSSL from falling back to the CN when there are no DNS names; the
  // second refuses patterns such as "w*.example.com".
  const unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (X509_check_host(x, domain.data(), domain.size(), flags, nullptr) != 1) {
    ERR_clear_error();
    return fail("certificate does not cover " + std::string(domain));
  }
  return certPemNames(x);
}

namespace {

// An id no customer has: with it, the ownership question counts every holder.
constexpr std::uint64_t kCertPemNobody = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Whether `host` is `domain`, or held (itself or through a parent) by this customer and
// by nobody else.
Result<bool> certPemHeldByCustomer(db::Session& db, const std::string& host, const std::string& domain,
                                   std::uint64_t customerID) {
  // The certificate's own domain is accepted without a database question.
  if (host == domain) return true;
  auto other = heldByOtherOwner(db, host, customerID);
  if (!other) return std::unexpected(other.error());
  if (*other) return false;
  // Nobody else holds the name at this point, so a holder found now can only be this customer. A
  // name that no one holds gives false.
  auto anyone = heldByOtherOwner(db, host, kCertPemNobody);
  if (!anyone) return std::unexpected(anyone.error());
  return *anyone;
}

}  // namespace

Status checkCertificateNamesHeld(db::Session& db, const CertNames& names, std::string_view domain,
                                 std::uint64_t customerID) {
  if (!names.addresses.empty())
    return fail(fmt::format("certificate names an IP address ({})", names.addresses.front()),
                std::string(kCertNameRefused));
  const std::string own = certPemLowerHost(domain);
  for (const auto& host : names.hosts) {
    const bool wildcard = host.starts_with("*.");
    // "*.shop.example.com" gives the base "shop.example.com", and that is the name whose holder is
    // asked for.
    const std::string base = wildcard ? host.substr(2) : host;
    auto notTheirs = [&] {
      return fail(fmt::format("certificate names {}, which is not this customer's", host), std::string(kCertNameRefused));
    };
    // A star left in the base means a form other than one whole leftmost label, such as
    // "a*.example.com" or "*.*.example.com". No owner can be looked up for it.
    if (base.empty() || base.find('*') != std::string::npos) return notTheirs();
    auto held = certPemHeldByCustomer(db, base, own, customerID);
    if (!held) return std::unexpected(held.error());
    if (!*held) return notTheirs();
    if (!wildcard) continue;
    // Holding the base is not enough for a wildcard: "*.example.com" would also answer for
    // "a.example.com" where another owner holds that name. This is asked even when the base is the
    // certificate's own domain.
    auto below = heldAtOrBelowByOtherOwner(db, base, customerID);
    if (!below) return std::unexpected(below.error());
    if (*below)
      return fail(fmt::format("certificate names {}, which covers another owner's name", host),
                  std::string(kCertNameRefused));
  }
  return ok();
}

}  // namespace hd::services
