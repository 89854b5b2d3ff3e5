/*
 * Checks which certificate a host presents on a TLS port and whether it names that host. probeTLS
 * dials, drives a non-blocking handshake, parses the peer certificate from its DER form and
 * compares the names through equalFoldUTF8. Both that comparison and quoteForMessage read text
 * through tlsProbeDecode, one code point at a time, so malformed bytes in a certificate name are
 * handled rather than assumed away.
 */
#include "services/tls_probe.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <fmt/format.h>
#include <locale.h>
#include <memory>

#include "core/request_scope.hpp"
#include "core/text.hpp"
#include "services/cert_pem.hpp"
#include "services/tcp_dial.hpp"

namespace hd::services {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Decodes one code point; invalid bytes come back as 0xFFFFFFFF with length 1.
std::uint32_t tlsProbeDecode(std::string_view s, std::size_t& i) {
  auto n = utf8SequenceLength(s, i);
  auto b = static_cast<unsigned char>(s[i]);
  if (n <= 1) {
    ++i;
    return b < 0x80 ? b : 0xFFFFFFFFu;
  }
  // The lead byte gives its low bits and each further byte six more: C3 A9 gives 3, then 3 * 64 +
  // 0x29 = 0xE9.
  std::uint32_t cp = n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Created once and kept for the life of the process, so case mapping does not depend on the global
// locale. Null when the system has no such locale; the caller then folds ASCII only.
locale_t tlsProbeLocale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

bool tlsProbeFoldEq(std::uint32_t a, std::uint32_t b) {
  if (a == b) return true;
  if (a == 0xFFFFFFFFu || b == 0xFFFFFFFFu) return false;
  locale_t loc = tlsProbeLocale();
  if (!loc) return a < 0x80 && b < 0x80 && std::tolower(static_cast<int>(a)) == std::tolower(static_cast<int>(b));
  auto wa = static_cast<wint_t>(a), wb = static_cast<wint_t>(b);
  // Both directions are needed: the two small sigmas, U+03C3 and U+03C2, differ in lower case but
  // share the capital U+03A3.
  return towlower_l(wa, loc) == towlower_l(wb, loc) || towupper_l(wa, loc) == towupper_l(wb, loc);
}


std::string tlsProbeSSLError(const char* what) {
  // Takes the oldest queued error and drops the rest, so that leftovers do not show up in a later
  // call on this thread.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

}  // namespace

bool equalFoldUTF8(std::string_view a, std::string_view b) {
  // Each side has its own index because equal letters can differ in length: the Kelvin sign takes
  // three bytes, "k" one.
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size())
    if (!tlsProbeFoldEq(tlsProbeDecode(a, i), tlsProbeDecode(b, j))) return false;
  return i == a.size() && j == b.size();
}

std::string quoteForMessage(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = tlsProbeDecode(s, i);
    switch (cp) {
      // Each continue goes on with the while loop, past the generic handling below the switch.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (cp == 0xFFFFFFFFu || cp < 0x20 || cp == 0x7F) {
      // Prints the raw byte, since an invalid one has no code point: a lone FF becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[start]));
      continue;
    }
    if (cp >= 0x80 && cp < 0xA0) {
      out += fmt::format("\\u{:04x}", cp);
      continue;
    }
    out.append(s.substr(start, i - start));
  }
  out += '"';
  return out;
}

TLSProbeResult probeTLS(const CancelToken& cancel, std::string_view domain, unsigned short port,
                        TLSProbeLimits limits) {
  RequestScope::release();
  // Starts as "unreachable", so each early return has only to fill in the error.
  TLSProbeResult res{"unreachable", {}, {}};
  auto sock = dialTCP(cancel, domain, port, SteadyClock::now() + limits.connect);
  if (!sock) {
    res.error = sock.error().msg;
    return res;
  }

  // SSL_get_error also looks at the thread's error queue; an old entry could make a mere wait look
  // like a failure.
  ERR_clear_error();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  if (!ctx) {
    res.error = tlsProbeSSLError("tls");
    return res;
  }
  // With verification on, an expired or self-signed certificate would end the handshake before its
  // names could be read.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
  // OpenSSL needs a terminated string, which a string_view does not promise.
  std::string host(domain);
  // SSL_set_fd does not take over the descriptor: sock still closes it, after ssl has been freed.
  if (!ssl || SSL_set_fd(ssl.get(), sock->get()) != 1) {
    res.error = tlsProbeSSLError("tls");
    return res;
  }
  SSL_set_tlsext_host_name(ssl.get(), host.c_str());
  // The handshake is bounded by its own deadline, not by the request.
  auto hsDeadline = SteadyClock::now() + limits.handshake;
  // On a non-blocking socket SSL_connect returns whenever it needs to read or write, and is called
  // again once the socket is ready. Any other result ends the probe.
  for (;;) {
    int r = SSL_connect(ssl.get());
    if (r == 1) break;
    int e = SSL_get_error(ssl.get(), r);
    short ev = e == SSL_ERROR_WANT_READ ? POLLIN : e == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      res.error = tlsProbeSSLError("tls handshake failed");
      return res;
    }
    // Without a token the wait can only end as ready or timed out, so 0 is the one case to test.
    if (waitFd(sock->get(), ev, hsDeadline, nullptr) == 0) {
      res.error = "tls handshake: i/o timeout";
      return res;
    }
  }
  X509* peer = SSL_get1_peer_certificate(ssl.get());
  if (!peer) {
    SSL_shutdown(ssl.get());
    res.error = "no peer cert";
    return res;
  }
  // Starting from null makes i2d_X509 allocate the buffer, which must go back through
  // OPENSSL_free. The bytes are copied out first.
  unsigned char* der = nullptr;
  int n = i2d_X509(peer, &der);
  X509_free(peer);
  std::string derText = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(n)) : "";
  OPENSSL_free(der);
  (void)SSL_shutdown(ssl.get());
  auto facts = parseDERCert(derText);
  if (!facts) {
    res.error = facts.error().msg;
    return res;
  }
  // Set before the comparison, so a mismatch also reports the name that was served.
  res.commonName = facts->commonName;
  bool match = equalFoldUTF8(facts->commonName, domain);
  for (const auto& s : facts->dnsNames)
    if (!match && equalFoldUTF8(s, domain)) match = true;
  if (match) {
    res.status = "ok";
    return res;
  }
  res.status = "wrong_cert";
  res.error = fmt::format("cert subject={} does not match domain={}", quoteForMessage(facts->commonName),
                          quoteForMessage(domain));
  return res;
}

}  // namespace hd::services
