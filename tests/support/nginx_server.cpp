#include "support/nginx_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/eventually.hpp"

namespace hd::test {

namespace {

namespace fs = std::filesystem;

void nginxSiteWrite(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
  // nginx may read as another user than the test: every scratch file is world-readable.
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

std::string nginxSiteRead(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

NginxSite::NginxSite() {
  std::string tmpl = (fs::temp_directory_path() / "hostdeck-nginx.XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  dir_ = tmpl;
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path homes = fs::path(dir_) / "homes";
  nginxSiteWrite(homes / kUserA / "public_html" / "index.html", "INDEX-OF-TENANT-A\n");
  nginxSiteWrite(homes / kUserA / "secret.txt", std::string(kSecretA) + "\n");
  nginxSiteWrite(homes / kUserB / "public_html" / "wp-config.php", std::string(kSecretB) + "\n");
  for (const char* d : {"logs", "tmp"}) fs::create_directories(fs::path(dir_) / d);
}

NginxSite::~NginxSite() {
  stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

bool NginxSite::available() { return ::access(kBinary, X_OK) == 0; }

std::string NginxSite::documentRoot() const {
  return (fs::path(dir_) / "homes" / kUserA / "public_html").string();
}

void NginxSite::put(const std::string& relativePath, const std::string& content) {
  nginxSiteWrite(fs::path(documentRoot()) / relativePath, content);
}

void NginxSite::stop() {
  if (!nginx_) return;
  nginx_->signal(SIGQUIT);
  nginx_->wait(std::chrono::seconds(5));  // killed when it does not stop in time
  nginx_.reset();
  port_ = 0;
}

std::string NginxSite::start(const std::string& directives) {
  stop();
  port_ = freePort();
  const fs::path d(dir_);
  const std::string tmp = (d / "tmp").string();
  std::ostringstream conf;
  // One process in the foreground: nothing forks away from the test, and it reads the
  // scratch files as the user running the test.
  conf << "daemon off;\nmaster_process off;\n"
       << "pid " << (d / "logs" / "nginx.pid").string() << ";\n"
       << "error_log " << (d / "logs" / "error.log").string() << " info;\n"
       << "events { worker_connections 64; }\n"
       << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
       << "  client_body_temp_path " << tmp << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n"
       << "  fastcgi_temp_path " << tmp << "/fastcgi;\n  uwsgi_temp_path " << tmp << "/uwsgi;\n"
       << "  scgi_temp_path " << tmp << "/scgi;\n"
       << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    server_name site.test;\n"
       << "    root " << documentRoot() << ";\n"
       << directives << "\n  }\n}\n";
  const std::string confPath = (d / "nginx.conf").string();
  nginxSiteWrite(confPath, conf.str());
  const std::vector<std::string> base = {kBinary, "-p", dir_ + "/", "-c", confPath, "-e",
                                         (d / "logs" / "startup.log").string()};
  {
    // A configuration nginx refuses is answered with its complaint, not a hung wait.
    auto argv = base;
    argv.push_back("-t");
    ChildProcess check(argv, {});
    auto rc = check.wait(std::chrono::seconds(20));
    if (rc != 0) {
      std::string out;
      for (auto& l : check.lines()) out += l + "\n";
      return out.empty() ? "nginx -t failed" : out;
    }
  }
  nginx_ = std::make_unique<ChildProcess>(base, std::vector<std::string>{});
  const bool up = eventually([&] { return !rawExchange(port_, "GET / HTTP/1.0\r\n\r\n").empty(); });
  if (!up) {
    stop();
    return "nginx did not listen: " + nginxSiteRead(d / "logs" / "error.log");
  }
  return "";
}

SimpleResponse NginxSite::get(const std::string& target, const std::vector<std::string>& headers) {
  return httpRequest(port_, "GET", target, "", headers);
}

bool NginxSite::leaked(const SimpleResponse& r) {
  return r.body.find(kSecretA) != std::string::npos || r.body.find(kSecretB) != std::string::npos;
}

}  // namespace hd::test
