#include "services/importer/cpanel/analyze.hpp"

#include <cctype>
#include <charconv>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "services/importer/ssh_client.hpp"

namespace hd::services::cpanel {
namespace {
namespace cpx {

using plesk::CustomerPlan;
using plesk::SitePlan;

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::size_t start = i;
    while (i < s.size() && !std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string join(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to && i < parts.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += parts[i];
  }
  return out;
}

template <class Int>
std::optional<Int> decimal(std::string_view s) {
  Int v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string upper(std::string_view s) { return plesk::pleskUpperASCII(s); }

// Splits at the first `sep`; both sides trimmed. nullopt without `sep`.
std::optional<std::pair<std::string_view, std::string_view>> splitTrim(std::string_view s, char sep) {
  auto i = s.find(sep);
  if (i == std::string_view::npos) return std::nullopt;
  return std::pair{trimSpace(s.substr(0, i)), trimSpace(s.substr(i + 1))};
}

std::map<std::string, std::string> keyValues(std::string_view text, char sep, bool skipYAMLStart) {
  std::map<std::string, std::string> out;
  for (auto raw : lines(text)) {
    auto line = trimSpace(raw);
    if (line.empty() || line.starts_with('#') || (skipYAMLStart && line.starts_with("---"))) continue;
    auto kv = splitTrim(line, sep);
    if (!kv || (skipYAMLStart && kv->first.empty())) continue;
    out[std::string(kv->first)] = std::string(kv->second);
  }
  return out;
}

}  // namespace cpx
}  // namespace

std::map<std::string, std::string> parseCpanelUserFile(std::string_view text) { return cpx::keyValues(text, '=', false); }

std::map<std::string, std::string> parseYAMLLike(std::string_view text) { return cpx::keyValues(text, ':', true); }

std::string normalizePHPVersion(std::string_view text) {
  if (text.starts_with("ea-php")) text.remove_prefix(6);
  if (text.starts_with("alt-php")) text.remove_prefix(7);
  text = trimSpace(text);
  if (text.size() < 2) return {};
  if (text.find('.') != std::string_view::npos) return std::string(text);
  return fmt::format("{}.{}", text.substr(0, 1), text.substr(1));
}

std::map<std::string, std::string> parseCpanelDBMap(std::string_view text) {
  std::map<std::string, std::string> out;
  if (!trimSpace(text).starts_with('{')) return out;
  auto quotedAt = [&](std::size_t i, std::string_view& key) -> std::size_t {
    if (i >= text.size() || text[i] != '"') return std::string_view::npos;
    auto end = text.find('"', i + 1);
    if (end == std::string_view::npos || end == i + 1) return std::string_view::npos;
    key = text.substr(i + 1, end - i - 1);
    return end + 1;
  };
  auto skipSpace = [&](std::size_t i) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return i;
  };
  std::size_t i = 0;
  while ((i = text.find('"', i)) != std::string_view::npos) {
    std::string_view first, second;
    std::size_t j = quotedAt(i, first);
    std::size_t end = std::string_view::npos;
    if (j != std::string_view::npos && j < text.size() && text[j] == ':') {
      std::size_t k = skipSpace(j + 1);
      if (k < text.size() && text[k] == '{') end = quotedAt(skipSpace(k + 1), second);
    }
    if (end == std::string_view::npos) {
      ++i;  // no match here: the search goes on from the next character
      continue;
    }
    if (first != "MYSQL" && first != "PGSQL") out.emplace(std::string(first), std::string(second));
    i = end;
  }
  return out;
}

std::vector<DNSRecordPlan> parseBINDZone(std::string_view zone, std::string_view domain) {
  std::int64_t defaultTTL = 3600;
  for (auto raw : cpx::lines(zone)) {
    auto line = trimSpace(raw);
    if (!line.starts_with("$TTL")) continue;
    auto f = cpx::fields(line);
    if (f.size() >= 2)
      if (auto v = cpx::decimal<std::int64_t>(f[1])) defaultTTL = *v;
    break;
  }
  static constexpr std::string_view kTypes[] = {"A", "AAAA", "CNAME", "MX", "TXT", "SRV"};
  std::vector<DNSRecordPlan> out;
  for (auto raw : cpx::lines(zone)) {
    auto line = trimSpace(raw);
    if (line.empty() || line.starts_with(';') || line.starts_with('$')) continue;
    if (auto c = line.find(" ;"); c != std::string_view::npos) line = line.substr(0, c);
    auto f = cpx::fields(line);
    if (f.size() < 4) continue;
    std::size_t at = 1;
    std::optional<std::int64_t> ttl = cpx::decimal<std::int64_t>(f[1]);
    if (ttl) at = 2;
    if (at < f.size() && cpx::upper(f[at]) == "IN") ++at;
    if (at >= f.size()) continue;
    std::string type = cpx::upper(f[at]);
    std::string value = cpx::join(f, at + 1, f.size());
    bool known = false;
    for (auto t : kTypes) known = known || t == type;
    if (!known || value.empty()) continue;
    // An owner without a final dot is relative to the zone: keep the whole name, not a
    // label the executor would read against another origin.
    std::string_view owner = f[0];
    std::string host;
    if (owner == "@")
      host = std::string(domain);
    else if (owner.ends_with('.'))
      host = std::string(owner.substr(0, owner.size() - 1));
    else
      host = fmt::format("{}.{}", owner, domain);
    out.push_back({std::move(type), std::move(host), std::move(value), ttl.value_or(defaultTTL)});
  }
  return out;
}

bool isSafeSourceName(std::string_view name) {
  if (name.empty() || name.front() == '-' || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::string databaseListStatement(std::string_view user) {
  std::string like;
  for (char c : user) {
    if (c == '\\' || c == '%' || c == '_') like += '\\';
    like += c;
  }
  like += "\\_%";
  std::string literal;
  for (char c : like) {
    if (c == '\\' || c == '\'') literal += '\\';
    literal += c;
  }
  return fmt::format("SHOW DATABASES LIKE '{}'", literal);
}

namespace {
namespace cpx {

class Analysis {
 public:
  Analysis(plesk::PleskShell& shell, std::string_view host) : sh_(shell), host_(host), sudo_(shell.sudoPrefix()) {}

  Result<ImportPlan> run() {
    plan_.Source = "ssh";
    if (!sh_.run(sudo_ + "test -f /etc/trueuserdomains", importer::kFileOutputCap))
      return fail("server does not appear to be a cPanel server (missing /etc/trueuserdomains)");
    auto list = sh_.run(sudo_ + "cat /etc/trueuserdomains", importer::kStatementOutputCap);
    if (!list) return failWrap("read trueuserdomains", list.error());
    for (auto raw : lines(*list)) {
      auto line = trimSpace(raw);
      if (line.empty() || line.starts_with('#')) continue;
      auto kv = splitTrim(line, ':');
      if (!kv || kv->first.empty() || kv->second.empty()) continue;
      std::string user(kv->second);
      // Both names become parts of remote paths and commands: a hostile one would change
      // which file is read or what runs.
      if (!isSafeSourceName(user)) {
        if (refused_.insert(user).second)
          plan_.Warnings.push_back(fmt::format("account {:?} refused: its name cannot be used on the source", user));
        continue;
      }
      if (!isSafeSourceName(kv->first)) {
        if (refused_.insert(std::string(line)).second)
          plan_.Warnings.push_back(fmt::format(
              "domain {:?} of account {:?} refused: its name cannot be used on the source", kv->first, user));
        continue;
      }
      if (!domainsOf_.contains(user)) users_.push_back(user);
      domainsOf_[user].push_back(std::string(kv->first));
      pairs_.push_back({std::string(kv->first), user});
    }
    if (pairs_.empty()) return fail("no cPanel accounts found in /etc/trueuserdomains");

    customers();
    sites();
    for (const auto& [domain, user] : pairs_) {
      if (auto* s = site(domain)) mailboxes(*s, domain, user);
    }
    for (const auto& [domain, user] : pairs_)
      if (auto* s = site(domain)) forwarders(*s, domain);
    for (const auto& user : users_) databases(user);
    for (const auto& [domain, user] : pairs_)
      if (auto* s = site(domain)) {
        if (auto zone = readFile("/var/named/" + domain + ".db")) {
          auto recs = parseBINDZone(*zone, domain);
          s->DNSRecords.insert(s->DNSRecords.end(), recs.begin(), recs.end());
        }
      }
    for (const auto& user : users_) ftp(user);
    for (const auto& user : users_) cron(user);
    plan_.Warnings.emplace_back(kPasswordWarning);
    if (plan_.Customers.empty()) return fail("no cPanel accounts found");
    log::info("cPanel SSH analysis complete", {{"customers", plan_.Customers.size()},
                                               {"domains", pairs_.size()},
                                               {"host", host_}});
    return std::move(plan_);
  }

 private:
  Result<std::string> readFile(const std::string& path) {
    return sh_.run(fmt::format("{}cat {} 2>/dev/null", sudo_, shellQuote(path)), importer::kStatementOutputCap);
  }

  SitePlan* site(const std::string& domain) {
    auto it = siteOf_.find(domain);
    if (it == siteOf_.end()) return nullptr;
    return &plan_.Customers[it->second.first].Sites[it->second.second];
  }
  // The site of the user's first domain.
  SitePlan* firstSite(const std::string& user) { return site(domainsOf_[user].front()); }

  void customers() {
    for (const auto& user : users_) {
      CustomerPlan c;
      c.PleskLogin = user;
      if (auto text = readFile("/var/cpanel/users/" + user)) {
        auto kv = parseCpanelUserFile(*text);
        c.Email = kv["CONTACTEMAIL"];
        if (c.Email.empty()) c.Email = kv["CONTACTEMAIL2"];
        c.FirstName = user;
      }
      customerOf_[user] = plan_.Customers.size();
      plan_.Customers.push_back(std::move(c));
    }
  }

  void sites() {
    for (const auto& [domain, user] : pairs_) {
      SitePlan s;
      s.Domain = domain;
      if (auto text = readFile("/var/cpanel/userdata/" + user + "/" + domain)) {
        auto kv = parseYAMLLike(*text);
        s.DocRoot = kv["documentroot"];
        if (!kv["phpversion"].empty()) s.PhpVersion = normalizePHPVersion(kv["phpversion"]);
      }
      if (s.DocRoot.empty()) s.DocRoot = fmt::format("/home/{}/public_html", user);
      s.WebFilesRef = fmt::format("ssh://{}{}", host_, s.DocRoot);
      auto ci = customerOf_[user];
      auto& sites = plan_.Customers[ci].Sites;
      siteOf_[domain] = {ci, sites.size()};
      sites.push_back(std::move(s));
    }
  }

  void mailboxes(SitePlan& s, const std::string& domain, const std::string& user) {
    std::string dir = "/home/" + user + "/etc/" + domain;
    auto passwd = readFile(dir + "/passwd");
    if (!passwd) return;
    std::size_t first = s.Mailboxes.size();
    for (auto raw : lines(*passwd)) {
      auto line = trimSpace(raw);
      if (line.empty() || line.starts_with('#')) continue;
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      plesk::MailboxPlan m;
      m.Address = fmt::format("{}@{}", line.substr(0, colon), domain);
      m.QuotaMB = 512;
      m.NeedsReset = true;
      s.Mailboxes.push_back(std::move(m));
    }
    auto quota = readFile(dir + "/quota");
    if (!quota) return;
    for (auto raw : lines(*quota)) {
      auto line = trimSpace(raw);
      auto kv = splitTrim(line, ':');
      if (line.empty() || !kv) continue;
      auto bytes = decimal<std::int64_t>(kv->second);
      if (!bytes || *bytes <= 0) continue;
      auto address = fmt::format("{}@{}", trimSpace(line.substr(0, line.find(':'))), domain);
      for (std::size_t i = first; i < s.Mailboxes.size(); ++i)
        if (s.Mailboxes[i].Address == address) {
          s.Mailboxes[i].QuotaMB = std::max<std::int64_t>(*bytes / 1048576, 1);
          break;
        }
    }
  }

  void forwarders(SitePlan& s, const std::string& domain) {
    auto text = readFile("/etc/valiases/" + domain);
    if (!text) return;
    for (auto raw : lines(*text)) {
      auto line = trimSpace(raw);
      if (line.empty() || line.starts_with('#') || line.starts_with('*')) continue;
      auto kv = splitTrim(line, ':');
      if (!kv || kv->first.empty() || kv->second.empty()) continue;
      auto dest = kv->second;
      if (dest.starts_with('|') || dest.find(":blackhole:") != std::string_view::npos ||
          dest.find(":fail:") != std::string_view::npos)
        continue;
      std::string source(kv->first);
      if (source.find('@') == std::string::npos) source += "@" + domain;
      s.Forwarders.push_back({std::move(source), std::string(dest)});
    }
  }

  void databases(const std::string& user) {
    auto cmd = fmt::format("{}mysql -N -B -e {} 2>/dev/null", sudo_, shellQuote(databaseListStatement(user)));
    auto out = sh_.run(cmd, importer::kStatementOutputCap);
    if (!out) {
      plan_.Warnings.push_back(fmt::format("cannot list databases for {}: {}", user, out.error().msg));
      return;
    }
    auto mapText = readFile("/var/cpanel/databases/" + user + ".json");
    auto owners = parseCpanelDBMap(mapText ? std::string_view(*mapText) : std::string_view{});
    SitePlan* target = firstSite(user);
    if (target == nullptr) {
      auto& sites = plan_.Customers[customerOf_[user]].Sites;
      if (sites.empty()) return;
      target = &sites.front();
    }
    for (auto raw : lines(*out)) {
      auto name = trimSpace(raw);
      if (name.empty() || name == "information_schema" || name == "performance_schema") continue;
      plesk::DatabasePlan db;
      db.Name = std::string(name);
      auto it = owners.find(db.Name);
      db.User = it != owners.end() ? it->second : user;
      db.NeedsReset = true;
      target->Databases.push_back(std::move(db));
    }
  }

  void ftp(const std::string& user) {
    // The fallback reads with the login's own rights; the name matched as one whole fixed
    // word, or "bob" would take "bobby"'s lines.
    auto cmd = fmt::format("{}cat {} 2>/dev/null || grep -Fw -- {} /etc/pure-ftpd/pureftpd.passwd 2>/dev/null", sudo_,
                           shellQuote("/etc/proftpd/" + user), shellQuote(user));
    auto out = sh_.run(cmd, importer::kStatementOutputCap);
    if (!out) return;
    SitePlan* s = firstSite(user);
    if (s == nullptr) return;
    for (auto raw : lines(*out)) {
      auto line = trimSpace(raw);
      if (line.empty() || line.starts_with('#')) continue;
      std::vector<std::string_view> parts;
      std::size_t start = 0;
      while (parts.size() < 6) {
        auto c = line.find(':', start);
        if (c == std::string_view::npos) break;
        parts.push_back(line.substr(start, c - start));
        start = c + 1;
      }
      parts.push_back(line.substr(start));  // the seventh field keeps its colons
      if (parts.size() < 6 || parts[0].empty()) continue;
      plesk::FTPPlan f;
      f.Login = std::string(parts[0]);
      f.HomeDir = std::string(parts[5]);
      f.NeedsReset = true;
      s->FTPAccounts.push_back(std::move(f));
    }
  }

  void cron(const std::string& user) {
    auto out = sh_.run(fmt::format("{}crontab -l -u {} 2>/dev/null", sudo_, shellQuote(user)),
                       importer::kStatementOutputCap);
    if (!out) return;
    SitePlan* s = firstSite(user);
    if (s == nullptr) return;
    for (auto raw : lines(*out)) {
      auto line = trimSpace(raw);
      if (line.empty() || line.starts_with('#') || line.starts_with("MAILTO") || line.starts_with("SHELL") ||
          line.starts_with("PATH"))
        continue;
      auto f = fields(line);
      if (f.size() <= 5) continue;
      std::string command = join(f, 5, f.size());
      if (command.find("/usr/local/cpanel") != std::string::npos || command.find("jailshell") != std::string::npos)
        continue;
      s->CronJobs.push_back({join(f, 0, 5), std::move(command)});
    }
  }

  plesk::PleskShell& sh_;
  std::string host_;
  std::string sudo_;
  ImportPlan plan_;
  std::vector<std::pair<std::string, std::string>> pairs_;  // domain, user in the file's order
  std::vector<std::string> users_;                          // first appearance order
  std::set<std::string> refused_;                           // hostile names and lines, warned once
  std::unordered_map<std::string, std::vector<std::string>> domainsOf_;
  std::unordered_map<std::string, std::size_t> customerOf_;
  std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> siteOf_;
};

}  // namespace cpx
}  // namespace

Result<ImportPlan> analyzeCpanelShell(plesk::PleskShell& shell, std::string_view host) {
  return cpx::Analysis(shell, host).run();
}

Result<ImportPlan> AnalyzeSSH(const importer::HostKeyStore& keys, const CancelToken& cancel, std::string_view host,
                              std::string_view port, std::string_view user, std::string_view password,
                              std::string_view privateKey, importer::SSHLimits limits) {
  auto client = importer::openSourceSSH(keys, cancel, host, port, user, password, privateKey, limits);
  if (!client) return std::unexpected(client.error());
  plesk::SSHClientShell shell(*client);
  auto plan = analyzeCpanelShell(shell, host);
  (void)client->Close();
  return plan;
}

}  // namespace hd::services::cpanel
