/*
 * Turns a recipient, a subject and a text into a MIME message and hands it to an SMTP server in
 * one blocking session. Mailer::Send builds the message with BuildRFC5322Message and passes it to
 * sendMailLocal, which drives an SMTPClient over a Conn. Conn owns the socket, the TLS state and
 * the read buffer, so the same line-based calls work before and after STARTTLS. The order of steps
 * matters: dial, greeting, hello, optional TLS with a second hello, optional authentication,
 * envelope, data. Errors come back as a Status, and the destructor of Conn releases the
 * connection.
 */
#include "services/mailer.hpp"

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include "core/cancel.hpp"
#include "core/crypto.hpp"
#include "core/request_scope.hpp"
#include "services/dns_client.hpp"

namespace hd::services {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(30);
constexpr int kDialogueTimeoutMs = 60'000;  // per read or write
// One mail's whole session, however slowly a server answers: a silent server holds its
// delivery no longer than this.
constexpr auto kSessionLimit = std::chrono::seconds(60);

// Decides in sendMailLocal whether the certificate is checked and whether a failed STARTTLS ends
// the session. The comparison is exact, so "LOCALHOST" does not match.
bool isLocalHost(std::string_view h) { return h == "localhost" || h == "127.0.0.1"; }
// Wider than isLocalHost by "::1"; it decides where credentials may go over an unencrypted
// connection.
bool isLoopbackName(std::string_view h) { return isLocalHost(h) || h == "::1"; }

std::string lastSSLError() {
  unsigned long e = ERR_get_error();
  if (!e) return "tls: handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// A line-oriented connection that can be upgraded to TLS in place; every wait ends by the
// session's deadline.
class Conn {
 public:
  Conn() : deadline_(std::chrono::steady_clock::now() + kSessionLimit) {}
  ~Conn() { close(); }

  // Resolves the host and tries its addresses in order until one connects; only then is fd_ set,
  // so a failed dial leaves no descriptor behind.
  Status dial(std::string_view addr) {
    // The last colon splits host from port, which keeps IPv6 literals whole: "[::1]:25" gives
    // "[::1]" and "25", and the brackets are stripped below. Without a colon the port is 25.
    auto colon = addr.rfind(':');
    std::string host(addr.substr(0, colon));
    std::string port(colon == std::string_view::npos ? "25" : std::string(addr.substr(colon + 1)));
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    // The lookup gets 30 seconds or what is left of the session, whichever ends first.
    auto addrs = lookupHost(CancelToken().withDeadline(std::min(deadline_, std::chrono::steady_clock::now() + kConnectTimeout)), host);
    if (!addrs) return failf("dial tcp {}: {}", addr, addrs.error().msg);
    unsigned portNum = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portNum);
    // The whole string has to be a number from 1 to 65535: "25x" fails because parsing stops
    // before the end, and an empty port fails with an error code.
    if (ec != std::errc() || end != port.data() + port.size() || portNum == 0 || portNum > 65535)
      return failf("dial tcp {}: unknown port", addr);
    std::string lastErr = "no address";
    for (const auto& a : *addrs) {
      sockaddr_storage ss{};
      socklen_t len = 0;
      if (auto* v4 = reinterpret_cast<sockaddr_in*>(&ss); ::inet_pton(AF_INET, a.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<std::uint16_t>(portNum));
        len = sizeof(sockaddr_in);
      } else if (auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss); ::inet_pton(AF_INET6, a.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<std::uint16_t>(portNum));
        len = sizeof(sockaddr_in6);
      } else {
        continue;
      }
      // Non-blocking, so connect returns at once with EINPROGRESS and the poll below sets the time
      // limit; later reads and writes rely on the same mode.
      int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      int c = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
      if (c != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int pr = ::poll(&p, 1, leftMs(static_cast<int>(std::chrono::milliseconds(kConnectTimeout).count())));
        int soErr = 0;
        socklen_t slen = sizeof soErr;
        // Writability only says that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (pr == 1) ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &slen);
        else soErr = ETIMEDOUT;
        c = soErr ? -1 : 0;
        // Puts the outcome where the shared error path below reads it with strerror.
        errno = soErr;
      }
      if (c == 0) {
        fd_ = fd;
        break;
      }
      // Taken before the close, which may overwrite errno.
      lastErr = std::strerror(errno);
      ::close(fd);
    }
    if (fd_ < 0) return failf("dial tcp {}: connect: {}", addr, lastErr);
    return ok();
  }

  // Needs a dialled socket. On a failed handshake ssl_ goes back to null, so tls() reports an
  // unencrypted connection; ctx_ stays until close().
  Status startTLS(const std::string& serverName, bool verify) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail(lastSSLError());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    if (verify) {
      SSL_CTX_set_default_verify_paths(ctx_);
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    } else {
      SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    }
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    // Sends the server name in the handshake, so that a host serving several names can pick the
    // matching certificate.
    SSL_set_tlsext_host_name(ssl_, serverName.c_str());
    if (verify) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      // Chain verification alone would accept a valid certificate issued for another host; this
      // ties it to serverName.
      X509_VERIFY_PARAM_set1_host(param, serverName.c_str(), 0);
    }
    for (;;) {
      // SSL_get_error also looks at the thread's error queue, so a stale entry there would distort
      // its answer.
      ERR_clear_error();
      int r = SSL_connect(ssl_);
      if (r == 1) return ok();
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        if (!waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return fail("i/o timeout");
        continue;
      }
      // Read before SSL_free. A certificate problem gives a clearer message than the general
      // handshake error, so it is preferred.
      long vr = SSL_get_verify_result(ssl_);
      std::string why = vr != X509_V_OK ? fmt::format("tls: failed to verify certificate: {}",
                                                      X509_verify_cert_error_string(vr))
                                        : lastSSLError();
      SSL_free(ssl_);
      ssl_ = nullptr;
      return fail(why);
    }
  }

  bool tls() const { return ssl_ != nullptr; }

  // Loops until the data is gone, since one call may take only part of it; `data` shrinks by what
  // was accepted.
  Status writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        // After a wait the call is repeated with the same pointer and length, as OpenSSL expects
        // of a retried write; `data` moves on only after success.
        int r = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
              waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
            continue;
          return fail("write: broken connection");
        }
        n = r;
      } else {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE
        // that would end the process.
        n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
          if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFd(POLLOUT)) continue;
          if (errno == EINTR) continue;
          return failf("write: {}", std::strerror(errno));
        }
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

  // Returns one line without its line end. Bytes after the newline stay in buf_ for the next call,
  // so "250-a\r\n250 b\r\n" received at once serves two calls. A partial line before the end of
  // the stream is not returned; the caller gets "EOF".
  Result<std::string> readLine() {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      char tmp[4096];
      ssize_t n;
      if (ssl_) {
        ERR_clear_error();
        int r = SSL_read(ssl_, tmp, sizeof tmp);
        if (r <= 0) {
          int e = SSL_get_error(ssl_, r);
          if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) &&
              waitFd(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT))
            continue;
          return fail("EOF");
        }
        n = r;
      } else {
        n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          if ((errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (waitFd(POLLIN)) continue;
            return fail("i/o timeout");
          }
          return fail(std::strerror(errno));
        }
        if (n == 0) return fail("EOF");
      }
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // Can be called repeatedly, as each handle is reset after release. The descriptor is closed
  // separately because SSL_set_fd does not hand over its ownership.
  void close() {
    if (ssl_) {
      SSL_free(ssl_);
      ssl_ = nullptr;
    }
    if (ctx_) {
      SSL_CTX_free(ctx_);
      ctx_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // At most `ms`, and no later than the session's deadline.
  int leftMs(int ms) const {
    // Rounded up, so that 0.4 ms left becomes 1 and not a zero wait; past the deadline the
    // negative rest is clamped to 0 and poll returns at once.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, ms));
  }

  // False covers a timeout as well as a failed poll; callers treat both as the end of the
  // operation.
  bool waitFd(short events) {
    pollfd p{fd_, events, 0};
    return ::poll(&p, 1, leftMs(kDialogueTimeoutMs)) == 1;
  }

  std::chrono::steady_clock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

struct Reply {
  int code = 0;
  std::string text;  // lines joined by "\n"
};

// The SMTP dialogue over a Conn, with the error forms of the session steps.
class SMTPClient {
 public:
  explicit SMTPClient(Conn& c) : c_(c) {}

  // Collects lines until one lacks '-' after the code. "250-localhost" followed by "250 STARTTLS"
  // gives code 250 and the text "localhost\nSTARTTLS".
  Result<Reply> readReply() {
    Reply r;
    for (;;) {
      auto line = c_.readLine();
      if (!line) return std::unexpected(line.error());
      if (line->size() < 3) return failf("short response: {}", *line);
      int code = std::atoi(line->substr(0, 3).c_str());
      if (code < 100 || code > 599) return failf("invalid response code: {}", *line);
      // r.code is 0 until the first line is accepted, so the comparison starts with the second
      // line.
      if (r.code && code != r.code) return failf("unexpected multi-line response: {}", *line);
      r.code = code;
      std::string text = line->size() > 4 ? line->substr(4) : "";
      if (!r.text.empty()) r.text += "\n";
      r.text += text;
      // A bare three-character line such as "250" also ends the reply.
      if (line->size() < 4 || (*line)[3] != '-') return r;
    }
  }

  // Sends a command and expects a reply of the given first digit (or exact code when 3 digits).
  Result<Reply> cmd(std::string_view line, int expect) {
    // The line end is added here, so callers pass the command without one, and text from outside
    // must not contain CR or LF; see validateLine.
    if (auto w = c_.writeAll(std::string(line) + "\r\n"); !w) return std::unexpected(w.error());
    auto r = readReply();
    if (!r) return r;
    // Like net/textproto: 1 digit = class, 2 digits = prefix, 3 digits = exact code.
    bool good = expect >= 100 ? r->code == expect : expect >= 10 ? r->code / 10 == expect : r->code / 100 == expect;
    if (!good) return failf("{:03d} {}", r->code, r->text);
    return r;
  }

  // Fills ext_ from the EHLO reply. If EHLO fails, HELO is tried and ext_ stays empty, so has()
  // then denies STARTTLS and AUTH alike.
  Status hello() {
    auto r = cmd("EHLO localhost", 250);
    if (!r) {
      auto h = cmd("HELO localhost", 250);
      if (!h) return std::unexpected(h.error());
      ext_.clear();
      return ok();
    }
    ext_.clear();
    auto text = r->text;
    std::size_t pos = 0;
    bool firstLine = true;
    while (pos <= text.size()) {
      auto nl = text.find('\n', pos);
      std::string l = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      // The first line of the reply is the server's greeting and names no extension.
      if (!firstLine) {
        // Keys are stored in upper case to match has(): "auth PLAIN LOGIN" becomes key "AUTH" with
        // value "PLAIN LOGIN".
        std::string key = l.substr(0, l.find(' '));
        for (auto& ch : key) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        ext_[key] = l.find(' ') == std::string::npos ? "" : l.substr(l.find(' ') + 1);
      }
      firstLine = false;
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    return ok();
  }

  bool has(const std::string& e) const { return ext_.count(e) > 0; }

 private:
  Conn& c_;
  std::map<std::string, std::string> ext_;
};

// A CR or LF inside an address would end the command early, and the server would read the rest as
// a new command.
Status validateLine(std::string_view s) {
  if (s.find_first_of("\r\n") != std::string_view::npos) return fail("smtp: A line must not contain CR or LF");
  return ok();
}

// SMTP DATA rules: CR LF line ends, a leading dot doubled.
std::string dotStuff(std::string_view msg) {
  std::string out;
  out.reserve(msg.size() + 16);
  bool lineStart = true;
  for (std::size_t i = 0; i < msg.size(); ++i) {
    char c = msg[i];
    if (lineStart && c == '.') out += '.';
    if (c == '\n' && (i == 0 || msg[i - 1] != '\r')) out += '\r';
    out += c;
    lineStart = c == '\n';
  }
  // The closing dot counts only on a line of its own, so a message without a final line end gets
  // one.
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

// Line ends come out as CR LF, tabs and printable ASCII other than '=' pass through, and other
// bytes become "=XX": "é=" in UTF-8 gives "=C3=A9=3D". A CR without LF is escaped as "=0D".
std::string encodeQuotedPrintable(std::string_view body) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(body.size() + body.size() / 8);
  std::size_t lineLen = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    auto b = static_cast<unsigned char>(body[i]);
    if (b == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      out += "\r\n";
      lineLen = 0;
      ++i;
      continue;
    }
    if (b == '\n') {
      out += "\r\n";
      lineLen = 0;
      continue;
    }
    if (b == '\t' || (b >= 0x20 && b <= 0x7E && b != '=')) {
      // The soft break's own '=' needs a column: 75 characters plus '=' make the 76 that
      // quoted-printable allows.
      if (lineLen >= 75) {
        out += "=\r\n";
        lineLen = 0;
      }
      out += static_cast<char>(b);
      lineLen += 1;
    } else {
      // Breaks from column 73 on, so the three characters of an escape stay together on one line.
      if (lineLen + 3 >= 76) {
        out += "=\r\n";
        lineLen = 0;
      }
      out += '=';
      out += hex[b >> 4];
      out += hex[b & 15];
      lineLen += 3;
    }
  }
  return out;
}

// A single byte from 0x80 up sends the whole subject through base64: "é" becomes
// "=?UTF-8?B?w6k=?=". Pure ASCII is returned unchanged.
std::string encodeSubject(std::string_view subject) {
  for (unsigned char c : subject)
    if (c >= 0x80) return "=?UTF-8?B?" + crypto::base64StdEncode(subject) + "?=";
  return std::string(subject);
}

std::string generateMessageID(std::string_view from) {
  std::string domain = "localhost";
  auto at = from.rfind('@');
  if (at != std::string_view::npos && at + 1 < from.size()) {
    std::string_view d = from.substr(at + 1);
    while (!d.empty() && d.back() == '>') d.remove_suffix(1);
    domain = std::string(d);
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  auto rnd = crypto::randomBytes(8);
  // Without random bytes the time in nanoseconds alone has to tell the IDs apart.
  if (!rnd) return fmt::format("<{}@{}>", nanos, domain);
  return fmt::format("<{}.{}@{}>", crypto::hexEncode(*rnd), nanos, domain);
}

std::string BuildRFC5322Message(std::string_view from, std::string_view to, std::string_view subject,
                                std::string_view body, std::string_view contentType) {
  if (contentType.empty()) contentType = "text/plain; charset=UTF-8";
  time_t t = std::time(nullptr);
  struct tm tmv;
  localtime_r(&t, &tmv);
  // Fixed English names, because the mail date format does not follow the process locale.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  long off = tmv.tm_gmtoff;
  // The sign is taken before the offset is made positive: -12600 seconds gives '-', 3 hours and 30
  // minutes, printed as "-0330".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  std::string date = fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", days[tmv.tm_wday],
                                 tmv.tm_mday, months[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
                                 tmv.tm_sec, sign, off / 3600, (off % 3600) / 60);
  std::string m;
  m += "Date: " + date + "\r\n";
  m += "Message-ID: " + generateMessageID(from) + "\r\n";
  m += fmt::format("From: {}\r\n", from);
  m += fmt::format("To: {}\r\n", to);
  m += "Subject: " + encodeSubject(subject) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += fmt::format("Content-Type: {}\r\n", contentType);
  m += "Content-Transfer-Encoding: quoted-printable\r\n";
  m += "Auto-Submitted: auto-generated\r\n";
  m += "X-Mailer: Tolvar\r\n";
  // The empty line ends the headers; whatever follows is body.
  m += "\r\n";
  m += encodeQuotedPrintable(body);
  return m;
}

Status sendMailLocal(std::string_view addr, std::string_view host, std::string_view user,
                     std::string_view password, std::string_view from, std::string_view to,
                     std::string_view message) {
  // The 60-second session limit starts here, before the dial, and each return below closes the
  // connection through the destructor.
  Conn conn;
  if (auto d = conn.dial(addr); !d) return failf("dial {}: {}", addr, d.error().msg);
  SMTPClient smtp(conn);
  // The server speaks first in SMTP, so its greeting is read before anything is sent.
  if (auto greet = smtp.readReply(); !greet || greet->code != 220) {
    return failf("smtp client: {}", greet ? fmt::format("{:03d} {}", greet->code, greet->text) : greet.error().msg);
  }
  bool local = isLocalHost(host);
  if (auto h = smtp.hello(); !h) return failf("smtp client: {}", h.error().msg);

  if (smtp.has("STARTTLS")) {
    auto r = smtp.cmd("STARTTLS", 220);
    Status upgraded = r ? conn.startTLS(std::string(host), !local) : Status(std::unexpected(r.error()));
    if (upgraded) {
      // The extension list is asked for again because a server may offer others once encrypted,
      // such as AUTH.
      if (auto h = smtp.hello(); !h) return failf("STARTTLS: {}", h.error().msg);
    } else if (!local) {
      return failf("STARTTLS: {}", upgraded.error().msg);
    }
  }

  if (!user.empty()) {
    if (!conn.tls() && !isLoopbackName(host)) return fail("auth: unencrypted connection");
    if (!smtp.has("AUTH")) return fail("auth: smtp: server doesn't support AUTH");
    std::string creds;
    // PLAIN credentials are an empty authorization identity, the user and the password, separated
    // by NUL bytes; they are appended as characters because a NUL in a C string literal would end
    // it.
    creds += '\0';
    creds += user;
    creds += '\0';
    creds += password;
    auto r = smtp.cmd("AUTH PLAIN " + crypto::base64StdEncode(creds), 235);
    if (!r) return failf("auth: {}", r.error().msg);
  }

  if (auto v = validateLine(from); !v) return failf("MAIL FROM: {}", v.error().msg);
  std::string mail = fmt::format("MAIL FROM:<{}>", from);
  if (smtp.has("8BITMIME")) mail += " BODY=8BITMIME";
  if (smtp.has("SMTPUTF8")) mail += " SMTPUTF8";
  if (auto r = smtp.cmd(mail, 250); !r) return failf("MAIL FROM: {}", r.error().msg);
  if (auto v = validateLine(to); !v) return failf("RCPT TO: {}", v.error().msg);
  // The two-digit 25 accepts 250 as well as 251, the reply of a server that will forward the mail.
  if (auto r = smtp.cmd(fmt::format("RCPT TO:<{}>", to), 25); !r) return failf("RCPT TO: {}", r.error().msg);
  if (auto r = smtp.cmd("DATA", 354); !r) return failf("DATA: {}", r.error().msg);
  // Sent through writeAll and not cmd: the message is no command line, and the server answers
  // once, after the final dot.
  if (auto w = conn.writeAll(dotStuff(message)); !w) return failf("write: {}", w.error().msg);
  auto end = smtp.readReply();
  if (!end) return failf("close data: {}", end.error().msg);
  if (end->code != 250) return failf("close data: {:03d} {}", end->code, end->text);
  if (auto q = smtp.cmd("QUIT", 221); !q) return std::unexpected(q.error());
  return ok();
}

Status Mailer::Send(std::string_view to, std::string_view subject, std::string_view body) const {
  RequestScope::release();
  if (From.empty()) return fail("SMTP From address not configured");
  std::string host = Host;
  std::string port = Port;
  // An empty host resets the port too: with Port "587" and no Host the mail goes to localhost:25.
  if (host.empty()) {
    host = "localhost";
    port = "25";
  } else if (port.empty()) {
    port = "25";
  }
  std::string addr = fmt::format("{}:{}", host, port);
  std::string msg = BuildRFC5322Message(From, to, subject, body, "text/plain; charset=UTF-8");
  // The host is passed beside the address because TLS checks the certificate against the bare
  // name.
  return sendMailLocal(addr, host, User, Password, From, to, msg);
}

}  // namespace hd::services
