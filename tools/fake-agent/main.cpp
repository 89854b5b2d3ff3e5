// fake-agent: the test double of the agent as a program, for running the whole system on
// one machine. The token comes from FAKE_AGENT_TOKEN (never the command line, which other
// users can read).
//
//   fake-agent [--listen HOST:PORT] [--cert FILE --key FILE] [--plain] [--version TEXT] [--files DIR] [--state DIR]
//       Serves until SIGINT/SIGTERM. With --cert/--key, missing files are created with a
//       fresh certificate, so the fingerprint stays the same across runs. With --files,
//       uploaded files too large to hold in memory are kept in DIR. With --state, what it holds is
//       kept in DIR across restarts.
//   fake-agent seal
//       Prints FAKE_AGENT_TOKEN sealed with the field encryption under JWT_SECRET, the
//       form in which a server row stores its agent token.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/crypto.hpp"
#include "fake-agent/fake_agent.hpp"
#include "fake-agent/files.hpp"

namespace {

void usage() {
  std::fprintf(stderr,
               "usage: fake-agent [--listen HOST:PORT] [--cert FILE --key FILE] [--plain] [--version TEXT] "
               "[--files DIR] [--state DIR]\n"
               "       fake-agent seal\n");
}

std::optional<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool writeFile(const std::string& path, const std::string& data, mode_t mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << data;
  out.close();
  return out && ::chmod(path.c_str(), mode) == 0;
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace hd;
  std::string token = env("FAKE_AGENT_TOKEN");
  if (argc == 2 && std::string_view(argv[1]) == "seal") {
    auto secret = env("JWT_SECRET");
    if (secret.empty() || token.empty()) {
      std::fprintf(stderr, "fake-agent seal: JWT_SECRET and FAKE_AGENT_TOKEN must be set\n");
      return 2;
    }
    auto sealed = crypto::Encrypt(crypto::DeriveKey(secret), token);
    if (!sealed) {
      std::fprintf(stderr, "fake-agent seal: %s\n", sealed.error().msg.c_str());
      return 1;
    }
    std::printf("%s\n", sealed->c_str());
    return 0;
  }

  fake::Options o;
  o.port = 50000;
  std::string certFile, keyFile;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen") {
      auto v = next();
      auto colon = v.rfind(':');
      if (colon == std::string::npos) {
        usage();
        return 2;
      }
      o.host = v.substr(0, colon);
      if (o.host.size() >= 2 && o.host.front() == '[') o.host = o.host.substr(1, o.host.size() - 2);
      o.port = static_cast<unsigned short>(std::stoi(v.substr(colon + 1)));
    } else if (a == "--cert") {
      certFile = next();
    } else if (a == "--key") {
      keyFile = next();
    } else if (a == "--plain") {
      o.tls = false;
    } else if (a == "--version") {
      o.version = next();
    } else if (a == "--files") {
      fake::keepLargeUploadsIn(next());
    } else if (a == "--state") {
      o.stateDir = next();
    } else {
      usage();
      return 2;
    }
  }
  if (token.empty()) {
    std::fprintf(stderr, "fake-agent: FAKE_AGENT_TOKEN must be set\n");
    return 2;
  }
  o.token = token;
  if (o.tls && (certFile.empty() != keyFile.empty())) {
    usage();
    return 2;
  }
  if (o.tls && !certFile.empty()) {
    auto c = readFile(certFile);
    auto k = readFile(keyFile);
    if (!c || !k) {
      auto cert = fake::generateCertificate();
      if (!cert || !writeFile(certFile, cert->certPEM, 0644) || !writeFile(keyFile, cert->keyPEM, 0600)) {
        std::fprintf(stderr, "fake-agent: cannot write %s / %s\n", certFile.c_str(), keyFile.c_str());
        return 1;
      }
      c = cert->certPEM;
      k = cert->keyPEM;
    }
    o.certPEM = *c;
    o.keyPEM = *k;
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server threads start
  ::signal(SIGPIPE, SIG_IGN);

  auto agent = fake::FakeAgent::start(o);
  if (!agent) {
    std::fprintf(stderr, "fake-agent: %s\n", agent.error().msg.c_str());
    return 1;
  }
  std::printf("{\"msg\":\"fake agent listening\",\"url\":\"%s\",\"fingerprint\":\"%s\"}\n",
              (*agent)->baseURL().c_str(), (*agent)->fingerprint().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  (*agent)->stop();
  return 0;
}
