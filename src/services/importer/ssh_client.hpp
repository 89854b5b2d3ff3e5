// The SSH client of every import source (Plesk, cPanel, Enhance): a login with a password or
// an unencrypted private key, then shell commands one after another, each answering its
// standard output, or an error that carries its exit status and standard error.
//
//   auto c = services::importer::SSHClient::NewSSHClientPassword(keys, cancel, "203.0.113.5", "", "root", pw);
//   if (!c) return c.error();                  // "SSH dial 203.0.113.5:22: ..."
//   auto out = c->run(c->sudoPrefix() + "cat /etc/hostname");
//
// Nothing waits without bound: connecting, handshake and login, and each command's silence
// have limits, and the caller's token ends a dial or a command. A command that stalls or is
// cancelled closes the connection, and later commands fail at once.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/error.hpp"

namespace hd::services::importer {

class HostKeyStore;

struct SSHLimits {
  std::chrono::milliseconds connect{15000};    // the TCP connect
  std::chrono::milliseconds handshake{30000};  // handshake and login, after the connect
  std::chrono::milliseconds idle{600000};      // a command with no byte on either stream
};

// Standard output kept per command: query results, and single files read with cat.
inline constexpr std::size_t kStatementOutputCap = std::size_t{256} << 20;
inline constexpr std::size_t kFileOutputCap = std::size_t{1} << 20;
// Standard output a command may hand to a sink (a database dump on its way to a file).
inline constexpr std::uint64_t kSinkOutputCap = std::uint64_t{64} << 30;
// Standard error kept for a failed command's error text.
inline constexpr std::size_t kStderrKeep = std::size_t{64} << 10;

class SSHClient {
 public:
  // `port` "" is 22. Errors: "SSH dial <host>:<port>: <cause>".
  static Result<SSHClient> NewSSHClientPassword(const HostKeyStore& keys, const CancelToken& cancel,
                                                std::string_view host, std::string_view port,
                                                std::string_view user, std::string_view password,
                                                SSHLimits limits = {});
  // `privateKey`: PEM text of PKCS #1 RSA, PKCS #8, SEC 1 EC or OpenSSH form. A key that does
  // not parse, an encrypted one included, fails "parse private key: ..." before any traffic.
  static Result<SSHClient> NewSSHClientKey(const HostKeyStore& keys, const CancelToken& cancel,
                                           std::string_view host, std::string_view port,
                                           std::string_view user, std::string_view privateKey,
                                           SSHLimits limits = {});

  SSHClient(SSHClient&&) noexcept;
  SSHClient& operator=(SSHClient&&) noexcept;
  ~SSHClient();

  // Runs `command` through the login shell of the source. The whole standard output, or
  // "SSH run <command quoted>: <cause> (stderr: <standard error>)" for a non-zero exit
  // ("exit status N"), silence ("no output for 10m0s"), the token ("cancelled") or output
  // past `maxOutput` ("output exceeds N bytes").
  Result<std::string> run(std::string_view command, std::size_t maxOutput = kStatementOutputCap);
  Result<std::string> RunCommand(std::string_view command, std::size_t maxOutput = kStatementOutputCap) {
    return run(command, maxOutput);
  }

  // As run, but standard output goes to `sink` piece by piece as it arrives, never held
  // whole: the bytes handed over, or run's errors ("output exceeds N bytes" past
  // `maxOutput`), or the sink's own error, which ends the command.
  using OutputSink = std::function<Status(std::string_view piece)>;
  Result<std::uint64_t> runToSink(std::string_view command, const OutputSink& sink,
                                  std::uint64_t maxOutput = kSinkOutputCap);

  // "sudo " unless the login is exactly "root".
  std::string sudoPrefix() const;
  const std::string& user() const { return user_; }

  Status Close();

  struct Conn;

 private:
  SSHClient(std::unique_ptr<Conn> conn, std::string user);
  static Result<SSHClient> open(const HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                                std::string_view port, std::string_view user, std::string_view password,
                                void* key, SSHLimits limits);

  std::unique_ptr<Conn> client;
  std::string user_;
};

// The login of a source's analysis: with `privateKey` when it is not empty, else with
// `password`.
Result<SSHClient> openSourceSSH(const HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                                std::string_view port, std::string_view user, std::string_view password,
                                std::string_view privateKey, SSHLimits limits = {});

// The address dialled for a host and port ("" is 22): a host with a colon is an IPv6
// literal and goes in brackets ("[2001:db8::5]:2222"), any other stays as it is.
std::string dialAddress(std::string_view host, std::string_view port);

// "sudo " unless `user` is exactly "root" (case counts).
std::string sudoPrefixFor(std::string_view user);

// A limit as the error texts print it: "10m0s", "30s", "1h0m0s", "1.5s", "500ms".
std::string formatLimit(std::chrono::milliseconds d);

}  // namespace hd::services::importer
