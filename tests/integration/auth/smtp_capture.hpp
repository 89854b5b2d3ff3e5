// A real SMTP server for mail tests (smtp_server.py: aiosmtpd with STARTTLS and PLAIN
// authentication after TLS) and the mails it accepted, parsed.
//
//   static std::unique_ptr<test::SMTPCapture> smtp = std::make_unique<test::SMTPCapture>("user", "pw");
//   ASSERT_TRUE(smtp->ready());
//   ... send to 127.0.0.1:smtp->port() ...
//   auto mails = smtp->waitFor(1);   // or mails() for what is there now
#pragma once
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "core/crypto.hpp"
#include "support/eventually.hpp"
#include "support/test_env.hpp"

namespace hd::test {

struct CapturedMail {
  boost::json::object envelope;  // mail_from, rcpt_tos, login, tls, content
  std::map<std::string, std::string> headers;
  std::string body;  // quoted-printable decoded, LF line ends
};

inline std::string decodeQP(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '=') {
      out += s[i];
    } else if (s.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    }
  }
  std::string lf;  // CR LF line ends back to LF
  for (std::size_t i = 0; i < out.size(); ++i)
    if (!(out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n')) lf += out[i];
  return lf;
}

inline std::string decodeSubject(const std::string& s) {
  if (!s.starts_with("=?UTF-8?B?") || !s.ends_with("?=")) return s;
  auto d = crypto::base64StdDecode(s.substr(10, s.size() - 12));
  return d ? *d : "<bad base64>";
}

class SMTPCapture {
 public:
  // `refuse`: a recipient the server answers 550 at RCPT TO.
  SMTPCapture(const std::string& user, const std::string& password, const std::string& refuse = "") {
    char tmpl[] = "/tmp/hd-smtp-XXXXXX";
    workdir_ = ::mkdtemp(tmpl);
    port_ = freePort();
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(sourceDir()) + "/tests/integration/auth/smtp_server.py",
                                  std::to_string(port_), workdir_, user, password};
    if (!refuse.empty()) argv.push_back(refuse);
    proc_ = std::make_unique<ChildProcess>(argv, std::vector<std::string>{"PATH=/usr/bin:/bin"});
    ready_ = proc_->waitForLine("ready").has_value();
  }
  ~SMTPCapture() {
    proc_.reset();
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }

  bool ready() const { return ready_; }
  unsigned short port() const { return port_; }

  void clear() const {
    for (const auto& e : std::filesystem::directory_iterator(workdir_))
      if (e.path().filename().string().starts_with("mail-")) std::filesystem::remove(e.path());
  }

  std::vector<CapturedMail> mails() const {
    namespace fs = std::filesystem;
    std::vector<std::pair<int, fs::path>> files;
    for (const auto& e : fs::directory_iterator(workdir_)) {
      auto name = e.path().filename().string();
      if (name.starts_with("mail-")) files.emplace_back(std::stoi(name.substr(5)), e.path());
    }
    std::sort(files.begin(), files.end());
    std::vector<CapturedMail> out;
    for (const auto& [n, p] : files) {
      std::ifstream in(p);
      std::stringstream ss;
      ss << in.rdbuf();
      CapturedMail m;
      m.envelope = boost::json::parse(ss.str()).as_object();
      std::string content(m.envelope.at("content").as_string());
      auto split = content.find("\r\n\r\n");
      std::istringstream hs(content.substr(0, split));
      for (std::string line; std::getline(hs, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(": ");
        if (colon != std::string::npos) m.headers[line.substr(0, colon)] = line.substr(colon + 2);
      }
      m.body = decodeQP(content.substr(split + 4));
      if (m.body.ends_with("\n")) m.body.pop_back();  // the line end SMTP's DATA needs
      out.push_back(std::move(m));
    }
    return out;
  }

  // The mails once at least `n` are there, or what is there after `timeout`.
  std::vector<CapturedMail> waitFor(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const {
    std::vector<CapturedMail> m;
    eventually([&] { return (m = mails()).size() >= n; }, timeout);
    return m;
  }

 private:
  std::string workdir_;
  unsigned short port_ = 0;
  bool ready_ = false;
  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace hd::test
