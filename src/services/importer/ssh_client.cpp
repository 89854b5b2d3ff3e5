#include "services/importer/ssh_client.hpp"

#include <libssh/libssh.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>

#include <charconv>
#include <cstdint>
#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/request_scope.hpp"
#include "services/importer/host_key_store.hpp"
#include "services/tcp_dial.hpp"
#include "services/tls_probe.hpp"

namespace hd::services::importer {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Asked for a passphrase: the key is encrypted, and we never prompt for one.
int sshRefusePassphrase(const char*, char*, size_t, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

struct SSHKeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using OwnedKey = std::unique_ptr<ssh_key_struct, SSHKeyFree>;

struct SSHChannelFree {
  void operator()(ssh_channel c) const { ssh_channel_free(c); }
};

void sshPutString(std::string& out, std::string_view s) {
  auto n = static_cast<std::uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out.append(s);
}

int sshOpenSSLNoPrompt(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

// libssh reads a PKCS #8 Ed25519 key without its public half, and such a key cannot log in:
// it is handed over in the OpenSSH form instead. "" when the text is no such key.
std::string sshEd25519PKCS8AsOpenSSH(const std::string& text, bool& encrypted) {
  if (text.find("-----BEGIN PRIVATE KEY-----") == std::string::npos) return {};
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return {};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, sshOpenSSLNoPrompt, &encrypted), &EVP_PKEY_free);
  if (!pkey || EVP_PKEY_get_id(pkey.get()) != EVP_PKEY_ED25519) return {};
  unsigned char seed[32], pub[32];
  size_t seedLen = sizeof seed, pubLen = sizeof pub;
  if (EVP_PKEY_get_raw_private_key(pkey.get(), seed, &seedLen) != 1 ||
      EVP_PKEY_get_raw_public_key(pkey.get(), pub, &pubLen) != 1 || seedLen != 32 || pubLen != 32)
    return {};
  std::string_view pubView(reinterpret_cast<const char*>(pub), 32);
  std::string pubBlob;
  sshPutString(pubBlob, "ssh-ed25519");
  sshPutString(pubBlob, pubView);
  std::string priv(8, '\x01');  // two equal check words
  sshPutString(priv, "ssh-ed25519");
  sshPutString(priv, pubView);
  sshPutString(priv, std::string(reinterpret_cast<const char*>(seed), 32) + std::string(pubView));
  sshPutString(priv, "");  // comment
  for (char pad = 1; priv.size() % 8 != 0; ++pad) priv += pad;
  std::string blob("openssh-key-v1", 15);  // with its NUL
  sshPutString(blob, "none");
  sshPutString(blob, "none");
  sshPutString(blob, "");
  blob.append("\0\0\0\1", 4);
  sshPutString(blob, pubBlob);
  sshPutString(blob, priv);
  OPENSSL_cleanse(seed, sizeof seed);
  auto b64 = crypto::base64StdEncode(blob);
  OPENSSL_cleanse(priv.data(), priv.size());
  OPENSSL_cleanse(blob.data(), blob.size());
  std::string pem = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (std::size_t i = 0; i < b64.size(); i += 70) pem += b64.substr(i, 70) + "\n";
  pem += "-----END OPENSSH PRIVATE KEY-----\n";
  return pem;
}

// One short wait for the session's socket (at most 100 ms), so the caller re-checks its
// deadline, its token and what libssh may already hold in its buffers.
void sshWaitOnce(ssh_session s, SteadyClock::time_point deadline) {
  auto now = SteadyClock::now();
  if (now >= deadline) return;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
  short events = POLLIN;
  if (ssh_get_poll_flags(s) & SSH_WRITE_PENDING) events |= POLLOUT;
  pollfd p{ssh_get_fd(s), events, 0};
  ::poll(&p, 1, static_cast<int>(std::min<long long>(left + 1, 100)));
}

}  // namespace

struct SSHClient::Conn {
  ssh_session session = nullptr;
  CancelToken cancel = CancelToken::none();
  SSHLimits limits;

  ~Conn() { shut(); }
  void shut() {
    if (!session) return;
    ssh_disconnect(session);
    ssh_free(session);
    session = nullptr;
  }
};

std::string dialAddress(std::string_view host, std::string_view port) {
  std::string p = port.empty() ? "22" : std::string(port);
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, p);
  return fmt::format("{}:{}", host, p);
}

std::string formatLimit(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms == 0) return "0s";
  if (ms < 1000) return fmt::format("{}ms", ms);
  auto h = ms / 3'600'000, m = ms / 60'000 % 60, s = ms / 1000 % 60, frac = ms % 1000;
  std::string sec = std::to_string(s);
  if (frac) {
    auto f = fmt::format("{:03}", frac);
    while (f.back() == '0') f.pop_back();
    sec += "." + f;
  }
  if (h) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m) return fmt::format("{}m{}s", m, sec);
  return sec + "s";
}

SSHClient::SSHClient(std::unique_ptr<Conn> conn, std::string user) : client(std::move(conn)), user_(std::move(user)) {}
SSHClient::SSHClient(SSHClient&&) noexcept = default;
SSHClient& SSHClient::operator=(SSHClient&&) noexcept = default;
SSHClient::~SSHClient() = default;

Result<SSHClient> SSHClient::NewSSHClientPassword(const HostKeyStore& keys, const CancelToken& cancel,
                                                  std::string_view host, std::string_view port,
                                                  std::string_view user, std::string_view password,
                                                  SSHLimits limits) {
  return open(keys, cancel, host, port, user, password, nullptr, limits);
}

Result<SSHClient> SSHClient::NewSSHClientKey(const HostKeyStore& keys, const CancelToken& cancel,
                                             std::string_view host, std::string_view port, std::string_view user,
                                             std::string_view privateKey, SSHLimits limits) {
  std::string text(privateKey);
  bool asked = false;
  if (auto converted = sshEd25519PKCS8AsOpenSSH(text, asked); !converted.empty()) text = std::move(converted);
  ssh_key parsed = nullptr;
  int rc = asked ? SSH_ERROR : ssh_pki_import_privkey_base64(text.c_str(), nullptr, sshRefusePassphrase, &asked, &parsed);
  OwnedKey key(parsed);
  if (asked) return fail("parse private key: the key is protected by a passphrase, which is not supported");
  if (rc != SSH_OK || !key)
    return fail("parse private key: not an unencrypted private key in PKCS #1 RSA, PKCS #8, SEC 1 EC or OpenSSH form");
  return open(keys, cancel, host, port, user, {}, key.get(), limits);
}

Result<SSHClient> openSourceSSH(const HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                                std::string_view port, std::string_view user, std::string_view password,
                                std::string_view privateKey, SSHLimits limits) {
  if (privateKey.empty()) return SSHClient::NewSSHClientPassword(keys, cancel, host, port, user, password, limits);
  return SSHClient::NewSSHClientKey(keys, cancel, host, port, user, privateKey, limits);
}

Result<SSHClient> SSHClient::open(const HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                                  std::string_view port, std::string_view user, std::string_view password,
                                  void* keyPtr, SSHLimits limits) {
  RequestScope::release();
  std::string portText = port.empty() ? "22" : std::string(port);
  auto dialError = [&](std::string_view cause) { return failf("SSH dial {}:{}: {}", host, portText, cause); };
  unsigned int portNum = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), portNum);
  if (ec != std::errc() || end != portText.data() + portText.size() || portNum == 0 || portNum > 65535)
    return dialError("invalid port " + services::quoteForMessage(portText));

  auto sock = services::dialTCP(cancel, host, static_cast<unsigned short>(portNum),
                                SteadyClock::now() + limits.connect);
  if (!sock) return dialError(sock.error().msg);
  auto deadline = SteadyClock::now() + limits.handshake;

  auto conn = std::make_unique<Conn>();
  conn->cancel = cancel;
  conn->limits = limits;
  conn->session = ssh_new();
  if (!conn->session) return dialError("create SSH session");
  ssh_session s = conn->session;
  std::string hostText(host), userText(user);
  bool no = false;
  int verbosity = SSH_LOG_NOLOG;
  socket_t fd = sock->get();
  // No ssh_config of the panel host's user or system: only what is set here applies.
  if (ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_HOST, hostText.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_PORT, &portNum) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_USER, userText.c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, keys.path().c_str()) != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") != SSH_OK ||
      ssh_options_set(s, SSH_OPTIONS_FD, &fd) != SSH_OK)
    return dialError(std::string("set SSH options: ") + ssh_get_error(s));
  sock->release();  // the session closes it from here on
  ssh_set_blocking(s, 0);

  auto waitOrFail = [&]() -> Status {
    if (cancel.cancelled()) return fail("cancelled");
    if (SteadyClock::now() >= deadline) return failf("no handshake and login within {}", formatLimit(limits.handshake));
    sshWaitOnce(s, deadline);
    return ok();
  };
  for (;;) {
    int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return dialError(ssh_get_error(s));
    if (auto st = waitOrFail(); !st) return dialError(st.error().msg);
  }
  // Before any authentication: a refused host gets neither password nor key signature.
  if (auto st = keys.verify(s, dialAddress(host, portText)); !st) return dialError(st.error().msg);

  std::string pw(password);
  auto key = static_cast<ssh_key>(keyPtr);
  for (;;) {
    int rc = key ? ssh_userauth_publickey(s, nullptr, key) : ssh_userauth_password(s, nullptr, pw.c_str());
    if (rc == SSH_AUTH_SUCCESS) break;
    if (rc == SSH_AUTH_DENIED) return dialError("login rejected");
    if (rc == SSH_AUTH_PARTIAL) return dialError("login rejected: the server asks for further methods");
    if (rc != SSH_AUTH_AGAIN) return dialError(ssh_get_error(s));
    if (auto st = waitOrFail(); !st) return dialError(st.error().msg);
  }
  return SSHClient(std::move(conn), userText);
}

std::string sudoPrefixFor(std::string_view user) { return user == "root" ? "" : "sudo "; }

std::string SSHClient::sudoPrefix() const { return sudoPrefixFor(user_); }

Status SSHClient::Close() {
  if (client) client->shut();
  return ok();
}

Result<std::string> SSHClient::run(std::string_view command, std::size_t maxOutput) {
  std::string out;
  auto n = runToSink(
      command,
      [&out, maxOutput](std::string_view piece) -> Status {
        // Doubling stops at the cap: output near it must not reserve twice its size.
        if (out.size() + piece.size() > out.capacity())
          out.reserve(std::min(std::max(out.capacity() * 2, out.size() + piece.size()), maxOutput));
        out.append(piece);
        return ok();
      },
      maxOutput);
  if (!n) return std::unexpected(n.error());
  return out;
}

Result<std::uint64_t> SSHClient::runToSink(std::string_view command, const OutputSink& sink, std::uint64_t maxOutput) {
  if (!client || !client->session) return fail("new SSH session: connection closed");
  RequestScope::release();
  ssh_session s = client->session;
  const auto& cancel = client->cancel;
  const auto idle = client->limits.idle;
  std::string err;
  std::uint64_t written = 0;
  auto runError = [&](std::string_view cause) {
    return failf("SSH run {}: {} (stderr: {})", services::quoteForMessage(command), cause, err);
  };
  // A stall or a cancel leaves the remote command in an unknown state: the connection goes.
  auto abandon = [&](std::string_view cause) {
    auto e = runError(cause);
    client->shut();
    return e;
  };
  auto deadline = SteadyClock::now() + idle;
  auto waitStep = [&]() -> std::optional<std::string> {
    if (cancel.cancelled()) return "cancelled";
    if (SteadyClock::now() >= deadline) return "no output for " + formatLimit(idle);
    sshWaitOnce(s, deadline);
    return std::nullopt;
  };

  std::unique_ptr<ssh_channel_struct, SSHChannelFree> ch(ssh_channel_new(s));
  if (!ch) return failf("new SSH session: {}", ssh_get_error(s));
  for (;;) {
    int rc = ssh_channel_open_session(ch.get());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) {
      auto e = failf("new SSH session: {}", ssh_get_error(s));
      ch.reset();
      client->shut();
      return e;
    }
    if (auto cause = waitStep()) {
      ch.reset();
      return abandon(*cause);
    }
  }
  std::string cmd(command);
  for (;;) {
    int rc = ssh_channel_request_exec(ch.get(), cmd.c_str());
    if (rc == SSH_OK) break;
    if (rc != SSH_AGAIN) return runError(ssh_get_error(s));
    if (auto cause = waitStep()) {
      ch.reset();
      return abandon(*cause);
    }
  }
  ssh_channel_send_eof(ch.get());  // no standard input

  char buf[64 * 1024];
  for (;;) {
    bool progressed = false;
    for (int isStderr = 0; isStderr < 2; ++isStderr) {
      for (;;) {
        int n = ssh_channel_read_nonblocking(ch.get(), buf, sizeof buf, isStderr);
        if (n == SSH_ERROR) {
          std::string cause = ssh_get_error(s);
          ch.reset();
          return abandon(cause);
        }
        if (n <= 0) break;
        progressed = true;
        auto got = static_cast<std::size_t>(n);
        if (isStderr) {
          if (err.size() < kStderrKeep) err.append(buf, std::min(got, kStderrKeep - err.size()));
          continue;
        }
        if (written + got > maxOutput) {
          // The channel goes, the connection stays for the caller's next command.
          ssh_channel_close(ch.get());
          return runError(fmt::format("output exceeds {} bytes", maxOutput));
        }
        if (auto st = sink(std::string_view(buf, got)); !st) {
          ssh_channel_close(ch.get());
          return runError(st.error().msg);
        }
        written += got;
      }
    }
    if (progressed) {
      deadline = SteadyClock::now() + idle;
      continue;
    }
    if (ssh_channel_is_eof(ch.get()) || ssh_channel_is_closed(ch.get())) {
      int status = ssh_channel_get_exit_status(ch.get());
      if (status == 0) return written;
      if (status > 0) return runError(fmt::format("exit status {}", status));
      if (ssh_channel_is_closed(ch.get())) return runError("the command ended without an exit status");
    }
    if (auto cause = waitStep()) {
      ch.reset();
      return abandon(*cause);
    }
  }
}

}  // namespace hd::services::importer
