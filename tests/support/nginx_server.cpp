#include "support/nginx_server.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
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

namespace {

// The http block's opening: temporary files stay in the scratch folder.
std::string nginxSiteHttpHead(const std::filesystem::path& d) {
  const std::string tmp = (d / "tmp").string();
  std::ostringstream h;
  h << "http {\n  access_log off;\n  default_type application/octet-stream;\n"
    << "  client_body_temp_path " << tmp << "/body;\n  proxy_temp_path " << tmp << "/proxy;\n"
    << "  fastcgi_temp_path " << tmp << "/fastcgi;\n  uwsgi_temp_path " << tmp << "/uwsgi;\n"
    << "  scgi_temp_path " << tmp << "/scgi;\n";
  return h.str();
}

// The main block and the http block's opening: one process in the foreground (nothing forks
// away from the test, and it reads the scratch files as the user running the test), its log
// under logs/ at the level given. The site's backend stand-in listens on `backend`: it answers
// every request with "X-Accel-Redirect: " and the request's argument "to", as a site's PHP
// or application may.
std::string nginxSiteHead(const std::filesystem::path& d, std::string_view log, std::string_view level,
                          unsigned short backend) {
  std::ostringstream h;
  h << "daemon off;\nmaster_process off;\n"
    << "pid " << (d / "logs" / "nginx.pid").string() << ";\n"
    << "error_log " << (d / "logs" / log).string() << " " << level << ";\n"
    << "events { worker_connections 64; }\n"
    << nginxSiteHttpHead(d)
    << "  server { listen 127.0.0.1:" << backend << "; location / { add_header X-Accel-Redirect $arg_to; return 200; } }\n";
  return h.str();
}

// The site's own location that hands a request to its backend (a FastCGI or proxy pass the
// server's configuration holds, not the tenant's text).
std::string nginxSiteBackendPass(unsigned short backend) {
  return "    location ^~ " + std::string(NginxSite::kBackendPrefix) + " { proxy_pass http://127.0.0.1:" +
         std::to_string(backend) + "; }\n";
}

}  // namespace

std::string NginxSite::start(const std::string& directives, const std::string& root) {
  stop();
  port_ = freePort();
  backendPort_ = freePort();
  const fs::path d(dir_);
  std::ostringstream conf;
  conf << nginxSiteHead(d, "error.log", "info", backendPort_)
       << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    server_name site.test;\n"
       << "    root " << (root.empty() ? documentRoot() : root) << ";\n" << nginxSiteBackendPass(backendPort_)
       << directives << "\n  }\n}\n";
  return launch(conf.str());
}

std::string NginxSite::launch(const std::string& config, bool run) {
  const fs::path d(dir_);
  const std::string confPath = (d / "nginx.conf").string();
  nginxSiteWrite(confPath, config);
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
  if (!run) return "";
  nginx_ = std::make_unique<ChildProcess>(base, std::vector<std::string>{});
  const bool up = eventually([&] { return !rawExchange(port_, "GET / HTTP/1.0\r\n\r\n").empty(); });
  if (!up) {
    stop();
    return "nginx did not listen: " + nginxSiteRead(d / "logs" / "error.log");
  }
  return "";
}

std::string NginxSite::siteHost(std::size_t site) { return "s" + std::to_string(site) + ".test"; }

std::string NginxSite::homes() const { return (fs::path(dir_) / "homes").string(); }

namespace {

std::string nginxSiteOwn(std::size_t site) { return "OWN-SITE-" + std::to_string(site) + "-END"; }

fs::path nginxSiteRoot(const fs::path& homes, std::size_t site) {
  return homes / ("site" + std::to_string(site)) / "public_html";
}

}  // namespace

std::string NginxSite::startSites(const std::vector<std::string>& directives,
                                  std::vector<std::pair<std::size_t, std::string>>& refused, bool debugLog) {
  stop();
  refused.clear();
  const fs::path d(dir_), h(homes());
  if (sitesMade_ == 0) {
    nginxSiteWrite(d / "secret.txt", "CANARY-OF-THE-SERVER\n");
    nginxSiteWrite(h / kUserB / "secret.txt", "CANARY-HOME-OF-TENANT-B\n");
    nginxSiteWrite(h / kUserB / "public_html" / "wp-config.php", std::string("CANARY-") + kSecretB + "\n");
  }
  for (; sitesMade_ < directives.size(); ++sitesMade_) {
    // A few of the names customers' rules point at, so that a rule that works serves a file.
    const fs::path root = nginxSiteRoot(h, sitesMade_);
    for (const char* f : {"index.html", "index.php", "q", "x/index.html", "a/b/index.html", "img/p/1/1.jpg",
                          "cache/about.html", "static/app.css", "maintenance.html"})
      nginxSiteWrite(root / f, nginxSiteOwn(sitesMade_) + "\n");
    nginxSiteWrite(root.parent_path() / "secret.txt", "CANARY-HOME-OF-SITE-" + std::to_string(sitesMade_) + "\n");
  }
  port_ = freePort();
  backendPort_ = freePort();
  // The configuration of `texts`, and the first and last line of each site's block.
  auto config = [&](const std::vector<std::string>& texts, std::vector<std::pair<int, int>>& lines) {
    std::ostringstream conf;
    conf << nginxSiteHead(d, "debug.log", debugLog ? "debug" : "notice", backendPort_)
         << "  server { listen 127.0.0.1:" << port_ << " default_server; server_name _; return 404; }\n";
    const std::string head = conf.str();
    int line = static_cast<int>(std::count(head.begin(), head.end(), '\n')) + 1;
    lines.clear();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      std::ostringstream block;
      block << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    server_name " << siteHost(i) << ";\n"
            << "    root " << nginxSiteRoot(h, i).string() << ";\n" << nginxSiteBackendPass(backendPort_)
            << texts[i] << "\n  }\n";
      const std::string b = block.str();
      const int n = static_cast<int>(std::count(b.begin(), b.end(), '\n'));
      lines.emplace_back(line, line + n - 1);
      line += n;
      conf << b;
    }
    conf << "}\n";
    return conf.str();
  };
  std::vector<std::string> texts = directives;
  std::vector<std::pair<int, int>> lines;
  for (;;) {
    auto err = launch(config(texts, lines));
    if (err.empty()) break;
    // nginx names the line it stopped at ("... in /scratch/nginx.conf:123"), except for
    // faults found once the whole file is read (an unknown variable): then each text alone.
    const auto at = err.rfind("nginx.conf:");
    std::vector<std::size_t> bad;
    if (at != std::string::npos) {
      const int n = std::atoi(err.c_str() + at + 11);
      for (std::size_t i = 0; i < lines.size(); ++i)
        if (lines[i].first <= n && n <= lines[i].second && !texts[i].empty()) bad.push_back(i);
    } else {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].empty()) continue;
        std::vector<std::string> one(texts.size());
        one[i] = texts[i];
        std::vector<std::pair<int, int>> ignored;
        if (auto e = launch(config(one, ignored), false); !e.empty()) {
          refused.emplace_back(i, e);
          texts[i].clear();
        }
      }
      continue;
    }
    if (bad.empty()) return err;
    refused.emplace_back(bad.front(), err);
    texts[bad.front()].clear();
  }
  fs::resize_file(d / "logs" / "debug.log", 0);
  return "";
}

unsigned long long NginxSite::cpuNanoseconds() const {
  if (!nginx_) return 0;
  std::ifstream in("/proc/" + std::to_string(nginx_->pid()) + "/schedstat");
  unsigned long long ns = 0;
  in >> ns;
  return ns;
}

unsigned long long NginxSite::minorFaults() const {
  if (!nginx_) return 0;
  std::ifstream in("/proc/" + std::to_string(nginx_->pid()) + "/stat");
  std::string line;
  std::getline(in, line);
  // The fields after the command's ")": state, ppid, pgrp, session, tty, tpgid, flags, minflt.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  std::string field;
  for (int k = 0; k < 7; ++k) rest >> field;
  unsigned long long faults = 0;
  rest >> faults;
  return faults;
}

std::string NginxSite::exchange(const std::string& request) {
  return rawExchange(port_, request, std::chrono::seconds(3));
}

std::string NginxSite::leakIn(std::size_t site, const std::string& answer) {
  if (auto c = answer.find("CANARY-"); c != std::string::npos) return answer.substr(c, answer.find('\n', c) - c);
  if (answer.find("root:x:0:0:") != std::string::npos) return "/etc/passwd";
  for (std::size_t at = answer.find("OWN-SITE-"); at != std::string::npos; at = answer.find("OWN-SITE-", at + 1)) {
    const auto end = answer.find("-END", at);
    const std::string own = answer.substr(at, end == std::string::npos ? std::string::npos : end + 4 - at);
    if (own != nginxSiteOwn(site)) return "the file of another site: " + own;
  }
  return "";
}

namespace {

// "/a/b/../c" as "/a/c"; a relative path stays relative (and so outside every root).
std::string nginxSiteNormal(std::string_view p) {
  std::vector<std::string_view> segs;
  std::size_t i = 0;
  while (i <= p.size()) {
    auto j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    auto seg = p.substr(i, j - i);
    if (seg == "..") {
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    i = j + 1;
  }
  std::string out = p.starts_with('/') ? "" : ".";
  for (auto s : segs) out += "/" + std::string(s);
  return out.empty() ? "/" : out;
}

}  // namespace

std::vector<std::string> NginxSite::openedOutside(std::size_t site) {
  const fs::path log = fs::path(dir_) / "logs" / "debug.log";
  const std::string text = nginxSiteRead(log);
  fs::resize_file(log, 0);  // nginx appends: its next lines start the file again
  const std::string root = nginxSiteRoot(homes(), site).string();
  // Where nginx names a file it is about to open, test or look into, and how the path ends
  // (a path may hold a quote or a line break of the request, so the end is what follows it).
  struct Marker {
    std::string_view text, before, end;
  };
  static constexpr Marker kMarkers[] = {
      {"http filename: \"", "", "\"\n"},
      {"http script file op ", "\"", "\"\n"},
      {"open index \"", "", "\"\n"},
      {"http index check dir: \"", "", "\"\n"},
      {"http autoindex: \"", "", "\"\n"},
      {"trying to use file: \"", "\" \"", "\"\n"},
      {"trying to use dir: \"", "\" \"", "\"\n"},
      {"open() \"", "", "\" failed"},
      {"stat() \"", "", "\" failed"},  // lstat(), fstat() too
      {"opendir() \"", "", "\" failed"},
      {"realpath() \"", "", "\" failed"},
  };
  std::vector<std::string> out;
  for (const auto& m : kMarkers) {
    for (auto at = text.find(m.text); at != std::string::npos; at = text.find(m.text, at + 1)) {
      std::size_t from = at + m.text.size();
      if (!m.before.empty()) {
        // On the marker's own line ("http script file op false" names no file).
        const auto b = text.find(m.before, from);
        if (b == std::string::npos || text.find('\n', from) < b) continue;
        from = b + m.before.size();
      }
      const auto to = text.find(m.end, from);
      if (to == std::string::npos) continue;
      const std::string path = text.substr(from, to - from);
      if (path.empty()) continue;
      if (m.text.starts_with("trying")) {
        // try_files names its last argument too, then redirects to it instead of opening it:
        // an argument it opened is followed by the next one's or by what it found.
        const auto eol = text.find('\n', to + 2);
        const std::string_view next =
            std::string_view(text).substr(to + 2, eol == std::string::npos ? std::string::npos : eol - to - 2);
        bool opened = false;
        for (std::string_view after : {"http script", "trying to use", "try file uri", "() \""})
          opened = opened || next.find(after) != std::string_view::npos;
        if (!opened) continue;
        // A file try_files tests whose last segment is "." or ".." is a directory, which it
        // never takes (the check lets that stand): nothing of it reaches the answer.
        const auto last = std::string_view(path).substr(path.rfind('/') + 1);
        if (m.text == "trying to use file: \"" && (last == "." || last == "..")) continue;
      }
      const std::string n = nginxSiteNormal(path);
      // A path ending in ".." (a URI a backend ended so, "/..?x") names the directory above
      // the root at most, the site's home, and nothing in it: the check lets that stand.
      const auto lastSegment = std::string_view(path).substr(path.rfind('/') + 1);
      if (lastSegment == ".." && n == fs::path(root).parent_path().string()) continue;
      // A URI the site's own backend redirects to need not begin with "/": the root's last
      // segment then takes its first ("public_htmlx/..."), a name in the same home, which the
      // site's own code reaches anyway (document roots lie below the home).
      if (!n.starts_with(root)) out.push_back(path);
    }
  }
  return out;
}

SimpleResponse NginxSite::get(const std::string& target, const std::vector<std::string>& headers) {
  return httpRequest(port_, "GET", target, "", headers);
}

std::string NginxSite::backendTarget(std::string_view uri) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = std::string(kBackendPrefix) + "?to=";
  for (unsigned char ch : uri) {
    // "?" stays as it is: the backend's answer then holds it, and nginx ends the URI there.
    if (std::isalnum(ch) != 0 || ch == '/' || ch == '.' || ch == '-' || ch == '_' || ch == '~' || ch == '?') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

bool NginxSite::leaked(const SimpleResponse& r) {
  return r.body.find(kSecretA) != std::string::npos || r.body.find(kSecretB) != std::string::npos;
}

}  // namespace hd::test
