/*
 * Turns a backup tar read in one stream into an import plan. AnalyzeBackup hands each archive
 * entry to a Pass, which fills a BackupIndex with names, XML texts and the outcome of each SQL
 * zip. Planning starts only when the archive has reached its end, because the layouts look names
 * up across the whole index and an entry may come before the one that refers to it.
 * planFromBackupIndex then tries the top-level XML files as migration dumps and falls back to the
 * per-client tree. Broken documents and zips tend to become warnings of the plan, while an overrun
 * limit or a cancelled token ends the analysis.
 */
#include "services/importer/plesk/backup.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <climits>
#include <cstring>
#include <optional>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "services/archive_pull.hpp"
#include "services/importer/plesk/analyze_ssh.hpp"
#include "services/importer/plesk/password.hpp"

namespace hd::services::plesk {
namespace {
namespace bkp {

std::string backupQuoted(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

// The views point into `name`, so its storage must outlive them. Empty parts are kept: "a//b"
// gives "a", "", "b", and an empty name gives one empty segment, so back() is valid on every
// result.
std::vector<std::string_view> segments(std::string_view name) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto i = name.find('/', start);
    out.push_back(name.substr(start, i == std::string_view::npos ? std::string_view::npos : i - start));
    if (i == std::string_view::npos) break;
    start = i + 1;
  }
  return out;
}

// Names become logins, domains and paths of the target: a climbing, rooted or control-laden
// one is never taken.
bool unsafeEntryName(std::string_view name) {
  if (name.empty() || name.front() == '/') return true;
  // Read as unsigned char: as a signed char, the UTF-8 bytes from 0x80 up would be negative and
  // fall under the 0x20 test.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return true;
  // Whole segments are compared, so "a/../b" is refused and "a..b" passes.
  for (auto seg : segments(name))
    if (seg == "..") return true;
  return false;
}

// The documents the layouts read: top-level XML, a migration dump's domain documents and the
// per-client "info.xml" files.
bool keepsContent(std::string_view name) {
  if (!name.ends_with(".xml")) return false;
  if (name.find('/') == std::string_view::npos) return true;
  // At whatever depth below "domains/", since the migration layout takes the first XML found under
  // a domain's directory.
  if (name.starts_with("domains/")) return true;
  auto segs = segments(name);
  if (segs.back() != "info.xml") return false;
  for (auto s : segs)
    if (s == "clients") return true;
  return false;
}

// True for a zip below a directory named exactly "databases", such as
// "clients/bob/domains/example.com/databases/db1.zip"; a plain "databases.zip" does not qualify.
bool isSQLZip(std::string_view name) {
  if (!name.ends_with(".zip")) return false;
  auto segs = segments(name);
  for (std::size_t i = 0; i + 1 < segs.size(); ++i)
    if (segs[i] == "databases") return true;
  return false;
}

// ---- XML ----

// The length of a character reference to U+0000 at `at` ("&#0;", "&#x00;"), or 0.
std::size_t nulReferenceAt(std::string_view text, std::size_t at) {
  auto rest = text.substr(at);
  if (!rest.starts_with("&#")) return 0;
  std::size_t i = 2;
  if (i < rest.size() && (rest[i] == 'x' || rest[i] == 'X')) ++i;
  // Marks where the zeros must begin, so "&#;" and "&#x;" count as no reference. "&#x00;" has
  // digits = 3, stops at i = 5 on the ";" and returns 6; "&#048;" stops at the "4" and returns 0.
  const auto digits = i;
  while (i < rest.size() && rest[i] == '0') ++i;
  return i > digits && i < rest.size() && rest[i] == ';' ? i + 1 : 0;
}

// The returned node is a handle into `doc`, so the caller keeps `doc` alive as long as it uses the
// node. An empty `root` accepts a root element of any name.
Result<pugi::xml_node> parseXML(pugi::xml_document& doc, std::string_view text, std::string_view root) {
  // pugixml writes a reference to U+0000 as a NUL, where the value holding it ends: the rest
  // (a destination list's later entries) would be lost without a word. Read as U+FFFD it keeps
  // its place, and the value is refused where it is checked, with a warning.
  std::string withoutNUL;
  // End of the source text already copied over. A replaced reference is at least four characters
  // long, so 0 after the loop means nothing was replaced and the text is parsed as it came,
  // without a copy.
  std::size_t copied = 0;
  for (auto amp = text.find("&#"); amp != std::string_view::npos; amp = text.find("&#", amp + 1)) {
    const auto n = nulReferenceAt(text, amp);
    if (n == 0) continue;
    withoutNUL.append(text.substr(copied, amp - copied)).append("&#xFFFD;");
    copied = amp + n;
  }
  if (copied != 0) {
    withoutNUL.append(text.substr(copied));
    // `withoutNUL` may end with this function: load_buffer parses its own copy of the text.
    text = withoutNUL;
  }
  // pugixml never reads external entities and expands only the predefined and numeric ones;
  // a DOCTYPE is parsed only to refuse declared entities.
  auto r = doc.load_buffer(text.data(), text.size(), pugi::parse_default | pugi::parse_doctype);
  if (!r) return failf("XML syntax error at offset {}: {}", r.offset, r.description());
  for (auto n : doc.children())
    if (n.type() == pugi::node_doctype && std::string_view(n.value()).find("<!ENTITY") != std::string_view::npos)
      return fail("XML document declares entities");
  auto el = doc.document_element();
  if (!root.empty() && std::string_view(el.name()) != root)
    return failf("expected element <{}> but have <{}>", root, el.name());
  return el;
}

// pugixml answers a missing node or attribute with an empty string, so the layouts chain child()
// calls unchecked and an absent element reads like an empty one.
std::string text(pugi::xml_node n, const char* child) { return n.child(child).text().get(); }
std::string attr(pugi::xml_node n, const char* name) { return n.attribute(name).value(); }

// Leading blanks skipped, digits read until the first other character; nullopt when none.
std::optional<long long> leadingInteger(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
  long long v = 0;
  std::size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    // Tested before the multiplication, so v * 10 + 9 still fits and no signed overflow can
    // happen. A number too long is unreadable (nullopt), not clamped.
    if (v > (LLONG_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  if (digits == 0) return std::nullopt;
  return neg ? -v : v;
}

// Quota in KiB as the backup writes it; `fallback` where none is set or readable.
std::int64_t quotaMB(std::string_view quota, std::int64_t fallback) {
  if (quota.empty() || quota == "-1") return fallback;
  auto v = leadingInteger(quota);
  // Zero and negative values count as no quota, the same as unreadable text.
  if (!v || *v <= 0) return fallback;
  // Rounded down: "524288" gives 512, "1536" gives 1.
  return *v / 1024;
}

// A backup's <password> states its form in "type": "plain" is the password as written (one led
// by "$" or "{" too); an encrypted one ("sym") opens only with the source's key, which a backup
// does not carry: a password nobody knows, a reset; any other type is a hash. Without the
// attribute the value's own form decides.
std::string_view passwordType(pugi::xml_node password) { return password.attribute("type").value(); }

// Fills the three password fields of `m` together. A declared "plain" is settled first and is not
// classified, since such a value may look like a hash and still be the password itself.
void mailPassword(MailboxPlan& m, pugi::xml_node password) {
  const std::string value = password.text().get();
  const auto type = passwordType(password);
  if (type == "plain") {
    m.PasswordPlain = value;
    m.NeedsReset = value.empty();
    return;
  }
  // Only a value without a type goes through the classifier that may yield a plain password. With
  // a type, `o` starts empty and the branch below sets just the hash and the reset flag.
  auto o = type.empty() ? ClassifyMailPasswordWithKey(value, {}) : MailPasswordOutcome{};
  if (!type.empty()) {
    // The value's own "$AES-" prefix also marks it as sealed, whatever type is stated.
    if (type == "sym" || value.starts_with("$AES-")) {
      o.needsReset = true;
    } else {
      // Only the hash and the flag are taken over: a value declared to be a hash must not end up
      // as a plain password, whatever the classifier makes of it.
      auto h = ClassifyMailPassword(value);
      o.dovecotHash = std::move(h.dovecotHash);
      o.needsReset = h.needsReset;
    }
  }
  m.PasswordPlain = std::move(o.plain);
  m.DovecotHash = std::move(o.dovecotHash);
  m.NeedsReset = o.needsReset;
}

// Databases and FTP logins take only a plain password: a hash or a sealed one is a reset.
void plainOrReset(pugi::xml_node node, std::string& password, bool& needsReset) {
  const std::string value = node.text().get();
  const auto type = passwordType(node);
  // Three cases: "plain" takes whatever is not empty, no type takes what IsPlainPassword accepts,
  // and each other type falls to the reset, even if its text looks plain.
  if (type == "plain" ? !value.empty() : type.empty() && IsPlainPassword(value))
    password = value;
  else
    needsReset = true;
}

// Every password of a site the run will replace, named in a warning of the plan: the new one
// goes out by reset mail at most, so the administrator learns which logins changed.
void noteResets(const SitePlan& site, std::vector<std::string>& warnings) {
  constexpr std::string_view why = "the backup holds it only as a hash or sealed, or not at all; a new one is set";
  for (const auto& m : site.Mailboxes)
    if (m.NeedsReset || (m.PasswordPlain.empty() && m.DovecotHash.empty()))
      warnings.push_back(fmt::format("password of mailbox {} not carried over: {}", m.Address, why));
  // Only the flag counts for databases: buildSitePlan reads no password for a database without a
  // <user>, so an empty one there does not mean a lost login.
  for (const auto& d : site.Databases)
    if (d.NeedsReset) warnings.push_back(fmt::format("password of database user {} not carried over: {}", d.User, why));
  for (const auto& f : site.FTPAccounts)
    if (f.NeedsReset || f.Password.empty())
      warnings.push_back(fmt::format("password of FTP login {} not carried over: {}", f.Login, why));
}

// The backup names a handler ("plesk-php81-fastcgi") or a version ("8.1"); anything else is
// no PHP version.
std::string phpFromBackup(std::string_view value) {
  if (value.starts_with("plesk-php")) return pleskPHPVersion(value);
  if (value.size() >= 3) {
    auto dot = value.find('.');
    // Exactly one dot with digits on both sides: "8.1" passes, while ".81" and "81." fail here and
    // "8.1.2" fails in the loop at its second dot.
    bool digits = dot != std::string_view::npos && dot > 0 && dot + 1 < value.size();
    for (std::size_t i = 0; digits && i < value.size(); ++i)
      if (i != dot && (value[i] < '0' || value[i] > '9')) digits = false;
    if (digits) return std::string(value);
  }
  return {};
}

// Reads the <data> element of a per-client domain document. Sections that are absent leave their
// lists empty, because iterating a null pugixml node yields nothing. File and dump references are
// not set here; perClientLayout adds them from the index.
SitePlan buildSitePlan(std::string_view domain, pugi::xml_node data) {
  SitePlan site;
  site.Domain = std::string(domain);
  for (auto p : data.child("hosting").child("vrt_hst").children("property")) {
    auto name = text(p, "name");
    // Both property names feed the same field, so the last one in document order wins.
    if (name == "php_handler_id" || name == "php") site.PhpVersion = phpFromBackup(text(p, "value"));
  }
  auto mail = data.child("mail");
  for (auto mn : mail.children("mailname")) {
    MailboxPlan m;
    m.Address = fmt::format("{}@{}", text(mn, "name"), domain);
    m.QuotaMB = quotaMB(text(mn.child("mailbox"), "quota"), 512);
    mailPassword(m, mn.child("password"));
    site.Mailboxes.push_back(std::move(m));
  }
  for (auto mn : mail.children("mailname")) {
    auto address = fmt::format("{}@{}", text(mn, "name"), domain);
    for (auto a : mn.children("alias"))
      site.Forwarders.push_back({fmt::format("{}@{}", text(a, "name"), domain), address});
  }
  // Only the source gets the domain appended; the target is taken as the backup writes it.
  for (auto r : mail.children("redirect"))
    site.Forwarders.push_back({fmt::format("{}@{}", text(r, "name"), domain), text(r, "redirect")});
  for (auto d : data.child("databases").children("database")) {
    DatabasePlan db;
    db.Name = text(d, "name");
    if (auto u = d.child("user")) {
      db.User = text(u, "login");
      plainOrReset(u.child("password"), db.Password, db.NeedsReset);
    }
    site.Databases.push_back(std::move(db));
  }
  for (auto r : data.child("dns").child("zone").children("record"))
    site.DNSRecords.push_back({pleskUpperASCII(text(r, "type")), text(r, "host"), text(r, "val"), 3600});
  for (auto f : data.child("ftpusers").children("ftpuser")) {
    FTPPlan ftp;
    ftp.Login = text(f, "login");
    ftp.HomeDir = text(f, "home");
    plainOrReset(f.child("password"), ftp.Password, ftp.NeedsReset);
    site.FTPAccounts.push_back(std::move(ftp));
  }
  // The five time fields are joined in crontab order, giving for example "0 3 * * 1".
  for (auto j : data.child("cron").children("job"))
    site.CronJobs.push_back({fmt::format("{} {} {} {} {}", text(j, "minute"), text(j, "hour"), text(j, "dom"),
                                         text(j, "month"), text(j, "dow")),
                             text(j, "command")});
  return site;
}

// "Ann Mary Lee" gives "Ann" and "Mary Lee"; without a blank the second part stays empty.
std::pair<std::string, std::string> splitFirstBlank(std::string_view s) {
  auto i = s.find(' ');
  if (i == std::string_view::npos) return {std::string(s), {}};
  return {std::string(s.substr(0, i)), std::string(s.substr(i + 1))};
}

// `count` must not exceed the number of segments; there is no check here.
std::string joinSegments(const std::vector<std::string_view>& segs, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += segs[i];
  }
  return out;
}

// Runs over the names twice, customers first and sites second: the archive may hold a domain's
// document before its client's, and a site needs its owner in the plan. A document that fails to
// parse costs its own customer or site and leaves a warning.
void perClientLayout(const BackupIndex& index, ImportPlan& plan) {
  for (const auto& name : index.names) {
    auto segs = segments(name);
    if (segs.size() < 3 || segs.back() != "info.xml") continue;
    std::optional<std::size_t> clients;
    bool hasDomains = false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (segs[i] == "clients" && !clients) clients = i;
      if (segs[i] == "domains") hasDomains = true;
    }
    // Takes "clients/bob/info.xml" (index 0, 0 + 2 < 3) and passes over "backup/clients/info.xml"
    // (index 1, 1 + 2 = 3), which has no login segment. Paths through "domains" are left to the
    // second loop.
    if (!clients || hasDomains || *clients + 2 >= segs.size()) continue;
    auto doc = index.documents.find(name);
    if (doc == index.documents.end()) continue;
    pugi::xml_document xml;
    auto root = parseXML(xml, doc->second, "data");
    if (!root) {
      plan.Warnings.push_back(fmt::format("could not parse client info at {}: {}", name, root.error().msg));
      continue;
    }
    auto gen = root->child("gen_info");
    CustomerPlan c;
    c.PleskLogin = std::string(segs[*clients + 1]);
    c.FirstName = text(gen, "fname");
    c.LastName = text(gen, "lname");
    c.Company = text(gen, "pname");
    c.Email = text(gen, "email");
    // With no personal name the company is split instead: "Acme Web Ltd" gives first name "Acme"
    // and last name "Web Ltd", and Company keeps the full text.
    if (c.FirstName.empty() && c.LastName.empty())
      std::tie(c.FirstName, c.LastName) = splitFirstBlank(hd::trimSpace(c.Company));
    plan.Customers.push_back(std::move(c));
  }

  for (const auto& name : index.names) {
    auto segs = segments(name);
    // The shortest match is "clients/<login>/domains/<domain>/info.xml", five segments.
    if (segs.size() < 5 || segs.back() != "info.xml") continue;
    std::optional<std::size_t> clients, domains;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (segs[i] == "clients" && !clients) clients = i;
      if (segs[i] == "domains" && !domains) domains = i;
    }
    // "clients" must come before "domains", and each needs a segment after it; this also keeps the
    // index arithmetic below within the vector.
    if (!clients || !domains || *clients > *domains || *domains + 1 >= segs.size() || *clients + 1 >= segs.size())
      continue;
    auto doc = index.documents.find(name);
    if (doc == index.documents.end()) continue;
    std::string login(segs[*clients + 1]);
    std::string_view domain = segs[*domains + 1];
    pugi::xml_document xml;
    auto root = parseXML(xml, doc->second, "data");
    if (!root) {
      plan.Warnings.push_back(fmt::format("could not parse domain info at {}: {}", name, root.error().msg));
      continue;
    }
    SitePlan site = buildSitePlan(domain, *root);
    noteResets(site, plan.Warnings);
    // The domain's own directory: for "clients/bob/domains/example.com/info.xml", "domains" is
    // index 2, so the first 4 segments are joined into "clients/bob/domains/example.com".
    std::string dir = joinSegments(segs, *domains + 2);
    // The prefixes end in a slash-closed directory, so the files of "example.com.au" are not taken
    // for those of "example.com".
    std::string dbPrefix = dir + "/databases/";
    std::string mailPrefix = dir + "/mail/";
    bool mailDir = false;
    for (const auto& other : index.names) {
      if (other.starts_with(mailPrefix)) mailDir = true;
      if (!other.starts_with(dbPrefix) || !other.ends_with(".zip")) continue;
      auto z = index.zips.find(other);
      if (z == index.zips.end()) continue;
      // An unreadable zip costs only its own dumps; the site is still planned.
      if (!z->second) {
        plan.Warnings.push_back(fmt::format("could not extract SQL from {}: {}", other, z->second.error().msg));
        continue;
      }
      site.SQLDumps.insert(site.SQLDumps.end(), z->second->begin(), z->second->end());
    }
    if (index.present.contains(dir + "/content.tgz")) site.WebFilesRef = dir + "/content.tgz";
    // A packed mail archive is preferred. Otherwise the reference is the directory prefix with its
    // trailing slash, and only if some entry lies below it.
    if (index.present.contains(dir + "/mail.tgz"))
      site.MailFilesRef = dir + "/mail.tgz";
    else if (mailDir)
      site.MailFilesRef = mailPrefix;

    // Points into plan.Customers, where a push_back may move the elements. It is therefore looked
    // up anew for each site and, for a stub, taken only after the push.
    CustomerPlan* owner = nullptr;
    for (auto& c : plan.Customers)
      if (c.PleskLogin == login) {
        owner = &c;
        break;
      }
    // No client document was read for this login, either because it is absent or because it failed
    // to parse. The stub keeps the site from being lost, and further sites of the same login find
    // it by PleskLogin.
    if (owner == nullptr) {
      CustomerPlan stub;
      stub.PleskLogin = login;
      stub.Email = fmt::format("{}@{}", login, kImportPlaceholderDomain);
      plan.Customers.push_back(std::move(stub));
      owner = &plan.Customers.back();
      plan.Warnings.push_back(
          fmt::format("no client info found for login {} \u2014 stub customer created", backupQuoted(login)));
    }
    owner->Sites.push_back(std::move(site));
  }
}

}  // namespace bkp
}  // namespace

// Each return of false comes before the first change to `plan`, so the caller can go on to the
// next document or the other layout with the same plan.
bool parsePlesk18MigrationDump(std::string_view document, const BackupIndex& index, ImportPlan& plan) {
  using namespace bkp;
  pugi::xml_document xml;
  auto root = parseXML(xml, document, "migration-dump");
  if (!root) return false;
  auto client = root->child("client");
  std::string login = attr(client, "name");
  if (login.empty()) return false;

  CustomerPlan c;
  c.PleskLogin = login;
  std::string name, email;
  for (auto p : client.child("preferences").children("pinfo")) {
    std::string_view key = p.attribute("name").value();
    // A repeated entry overwrites the earlier one.
    if (key == "name") name = p.text().get();
    if (key == "email") email = p.text().get();
  }
  c.FirstName = name;
  c.Email = email;
  std::string contact = attr(client, "contact");
  // The contact is only a fallback. It is split at the first blank, whereas a name from the
  // preferences goes whole into FirstName.
  if (c.FirstName.empty() && !contact.empty()) std::tie(c.FirstName, c.LastName) = splitFirstBlank(contact);

  for (auto ref : client.child("domains").children("domain-info")) {
    std::string domain = attr(ref, "name");
    std::string prefix = "domains/" + domain + "/";
    const std::string* dumpName = nullptr;
    // The first XML file in archive order whose text was kept; the contains() test is what makes
    // the unchecked find() below valid.
    for (const auto& n : index.names)
      if (n.starts_with(prefix) && n.ends_with(".xml") && index.documents.contains(n)) {
        dumpName = &n;
        break;
      }
    if (dumpName == nullptr) continue;
    pugi::xml_document dxml;
    auto droot = parseXML(dxml, index.documents.find(*dumpName)->second, "migration-dump");
    // Costs this domain only; the customer and the other domains go on.
    if (!droot) {
      plan.Warnings.push_back(fmt::format("could not parse domain {}: {}", domain, droot.error().msg));
      continue;
    }
    auto d = droot->child("domain");
    SitePlan site;
    site.Domain = domain;
    for (auto r : d.child("properties").child("dns-zone").children("dnsrec")) {
      std::string type = attr(r, "type");
      if (type.empty()) continue;
      site.DNSRecords.push_back({type, attr(r, "src"), attr(r, "dst"), 3600});
    }
    for (auto mn : d.child("mailsystem").child("mail").children("mailname")) {
      auto address = fmt::format("{}@{}", attr(mn, "name"), domain);
      auto box = mn.child("mailbox");
      // Mailbox and forwarding are independent switches: one mail name can give a mailbox,
      // forwarders, both or neither.
      if (std::string_view(box.attribute("enabled").value()) == "true") {
        MailboxPlan m;
        m.Address = address;
        // The fallback here is 0, unlike the 512 of the per-client layout.
        m.QuotaMB = quotaMB(box.attribute("quota").value(), 0);
        mailPassword(m, mn.child("password"));
        site.Mailboxes.push_back(std::move(m));
      }
      auto fwd = mn.child("forwarding");
      if (std::string_view(fwd.attribute("enabled").value()) == "true")
        for (auto a : fwd.children("address")) {
          std::string to = a.text().get();
          if (!to.empty()) site.Forwarders.push_back({address, to});
        }
    }
    for (auto db : d.child("databases").children("database")) {
      DatabasePlan p;
      p.Name = attr(db, "name");
      auto user = db.child("dbuser");
      p.User = attr(user, "name");
      plainOrReset(user.child("password"), p.Password, p.NeedsReset);
      site.Databases.push_back(std::move(p));
    }
    noteResets(site, plan.Warnings);
    // The first match in archive order wins, whichever of the two prefixes it carries.
    for (const auto& n : index.names)
      if (n.starts_with(prefix + "backup_apache-files") || n.starts_with(prefix + "backup_user-data")) {
        site.WebFilesRef = n;
        break;
      }
    c.Sites.push_back(std::move(site));
  }
  plan.Customers.push_back(std::move(c));
  return true;
}

Result<ImportPlan> planFromBackupIndex(const BackupIndex& index) {
  using namespace bkp;
  ImportPlan plan;
  plan.Source = "upload";
  for (const auto& name : index.names) {
    // Only files at the top level can be the client's dump; XML below a directory is reached
    // through it or through the per-client layout.
    if (!name.ends_with(".xml") || name.find('/') != std::string::npos) continue;
    auto doc = index.documents.find(name);
    if (doc != index.documents.end() && parsePlesk18MigrationDump(doc->second, index, plan)) return plan;
  }
  perClientLayout(index, plan);
  if (plan.Customers.empty())
    return fail("no customers found in backup archive \u2014 is this a valid Plesk backup?");
  return plan;
}

// `fd` must stand at the start of a seekable file, because the reader works from the directory at
// the zip's end. libarchive does not close a descriptor opened this way, so the caller does. The
// budget is charged as the data is read and shows what was used even when an error is returned.
Result<std::vector<SQLDump>> extractSQLFromZip(int fd, ZipBudget& budget) {
  services::ArchiveReadPtr a(archive_read_new());
  archive_read_support_format_zip_seekable(a.get());
  auto err = [&] {
    const char* s = archive_error_string(a.get());
    return fail(s ? s : "unreadable zip");
  };
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) return err();
  std::vector<SQLDump> out;
  std::vector<char> buf(64 * 1024);
  while (true) {
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // Warnings count as errors here (ARCHIVE_WARN is below ARCHIVE_OK), stricter than the tar loop
    // in AnalyzeBackup.
    if (r < ARCHIVE_OK) return err();
    std::string_view name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
    if (!name.ends_with(".sql")) continue;
    auto slash = name.rfind('/');
    SQLDump dump;
    dump.DBName = std::string(name.substr(slash == std::string_view::npos ? 0 : slash + 1));
    // Cuts ".sql", which holds no slash and so is still whole after the path is removed:
    // "dump/shop.sql" gives "shop".
    dump.DBName.resize(dump.DBName.size() - 4);
    while (true) {
      if (budget.cancel && budget.cancel->cancelled()) return fail("analysis cancelled", "cancelled");
      la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return err();
      if (n == 0) break;
      auto un = static_cast<std::uint64_t>(n);
      // Compared before subtracting, since the unsigned counters would wrap below zero. Pass::zip
      // tells the two limits apart by these exact texts, so they must change together with it.
      if (un > budget.readLeft) return fail("read limit", std::string(kBackupLimitKind));
      budget.readLeft -= un;
      // Without keepContent the data still had to be read and charged above, but nothing is stored
      // or taken from keptLeft.
      if (budget.keepContent) {
        if (un > budget.keptLeft) return fail("kept limit", std::string(kBackupLimitKind));
        budget.keptLeft -= un;
        dump.Content.append(buf.data(), un);
      }
    }
    out.push_back(std::move(dump));
  }
  return out;
}

namespace {
namespace bkp {

// Unlinked before it is written: nothing of the upload stays behind under any name.
Result<int> anonymousTempFile(std::string dir) {
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env && *env ? env : "/tmp";
  }
  // O_TMPFILE creates a file with no name, but not every file system supports it; on failure a
  // named one is created and unlinked at once.
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  std::string tmpl = dir + "/hd-backup-zip-XXXXXX";
  // mkostemp writes the chosen name into the template, so the unlink below removes the right file.
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failf("temporary file: {}", std::strerror(errno));
  ::unlink(tmpl.c_str());
  return fd;
}

// State of one analysis, handed every entry in archive order. It borrows the archive, the options
// and the token, which must outlive it; the index is its result.
struct Pass {
  struct archive* a;
  const BackupOptions& opt;
  const CancelToken& cancel;
  BackupIndex index;
  std::uint64_t entries = 0;
  // Between entries this equals the size of all documents and dump contents in `index`. Whatever
  // replaces or drops one must give its bytes back, or the limit strikes too early.
  std::uint64_t kept = 0;
  std::uint64_t zipRead = 0;  // unpacked bytes of zip members

  // Filter 0 counts bytes after decompression, tar headers and padding included, so a small gzip
  // that unpacks to a huge stream is measured by what it unpacks to.
  std::uint64_t readSoFar() const {
    return static_cast<std::uint64_t>(archive_filter_bytes(a, 0)) + zipRead;
  }
  std::unexpected<Error> readLimit() const {
    return failf("backup exceeds {} bytes unpacked", opt.limits.maxReadBytes);
  }
  std::unexpected<Error> keptLimit() const {
    return failf("backup documents and dumps exceed {} bytes in total", opt.limits.maxKeptBytes);
  }

  // Each block of the current entry to `sink`; the limits and the token checked between blocks.
  template <class Sink>
  Status blocks(const std::string& name, Sink&& sink) {
    while (true) {
      if (cancel.cancelled()) return fail("analysis cancelled", "cancelled");
      const void* buf = nullptr;
      std::size_t len = 0;
      la_int64_t off = 0;
      int r = archive_read_data_block(a, &buf, &len, &off);
      if (r == ARCHIVE_EOF) return ok();
      if (r < ARCHIVE_OK) {
        const char* s = archive_error_string(a);
        return failf("read file {}: {}", name, s ? s : "read error");
      }
      // Tested before the sink gets the block, so the limit also holds for entries whose content
      // is thrown away. The block's memory belongs to libarchive and is valid only until the next
      // read, so a sink has to copy what it keeps.
      if (readSoFar() > opt.limits.maxReadBytes) return readLimit();
      if (auto st = sink(std::string_view(static_cast<const char*>(buf), len)); !st) return st;
    }
  }

  Status entry(struct archive_entry* e) {
    const char* raw = archive_entry_pathname(e);
    std::string name = raw ? raw : "";
    bool regular = archive_entry_filetype(e) == AE_IFREG;
    // Refused entries are still read through blocks() instead of being left to the next header
    // call, which would skip them without checking the limit or the token.
    if (!regular || unsafeEntryName(name)) return blocks(name, [](std::string_view) { return ok(); });
    if (index.present.insert(name).second) index.names.push_back(name);
    if (keepsContent(name)) {
      // Stops early when the header already states too large a size; the sink below still counts,
      // for entries that state none.
      if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > opt.limits.maxDocumentBytes)
        return failf("backup document {} exceeds {} bytes", name, opt.limits.maxDocumentBytes);
      // For a repeated name the last content wins, as when a tar is unpacked, while its place in
      // `names` stays. The old size is released first so it is not counted twice.
      if (auto old = index.documents.find(name); old != index.documents.end()) {
        kept -= old->second.size();
        index.documents.erase(old);
      }
      std::string content;
      auto st = blocks(name, [&](std::string_view b) -> Status {
        if (content.size() + b.size() > opt.limits.maxDocumentBytes)
          return failf("backup document {} exceeds {} bytes", name, opt.limits.maxDocumentBytes);
        if (kept + b.size() > opt.limits.maxKeptBytes) return keptLimit();
        kept += b.size();
        content.append(b);
        return ok();
      });
      if (!st) return st;
      index.documents.emplace(name, std::move(content));
      return ok();
    }
    if (isSQLZip(name)) return zip(name);
    return blocks(name, [](std::string_view) { return ok(); });
  }

  // Spools the zip to disk and then reads it from there, because the zip reader needs to seek and
  // the tar stream cannot.
  Status zip(const std::string& name) {
    auto fd = anonymousTempFile(opt.tempDir);
    if (!fd) return std::unexpected(fd.error());
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{*fd};
    // The zip on disk counts toward what is kept: an upload of a few MB that unpacks to GB
    // of zeros must not fill the temporary directory.
    std::uint64_t written = 0;
    auto st = blocks(name, [&](std::string_view b) -> Status {
      if (kept + written + b.size() > opt.limits.maxKeptBytes)
        return failf("backup zip {} exceeds {} bytes with the documents and dumps kept", name,
                     opt.limits.maxKeptBytes);
      written += b.size();
      // write() may take only part of the block or be interrupted by a signal, so it repeats until
      // the block is empty.
      while (!b.empty()) {
        ssize_t w = ::write(*fd, b.data(), b.size());
        if (w < 0) {
          if (errno == EINTR) continue;
          return failf("temporary file: {}", std::strerror(errno));
        }
        b.remove_prefix(static_cast<std::size_t>(w));
      }
      return ok();
    });
    if (!st) return st;
    // The writes left the offset at the end of the file; the zip reader starts from the current
    // one.
    if (::lseek(*fd, 0, SEEK_SET) < 0) return failf("temporary file: {}", std::strerror(errno));
    // Taken after the spooling, so the zip's own bytes are already in it and only its members
    // remain to be charged.
    std::uint64_t before = readSoFar();
    // Must come before the budget, so the new zip can use the space its predecessor frees. A
    // failed predecessor kept nothing.
    if (auto old = index.zips.find(name); old != index.zips.end()) {
      if (old->second)
        for (const auto& d : *old->second) kept -= d.Content.size();
      index.zips.erase(old);
    }
    // keptLeft cannot wrap: the sink above refused every block that would have taken kept +
    // written past the limit. With a limit of 256 MiB, 100 kept and a 20 MiB zip, 136 MiB are left
    // for its dumps.
    ZipBudget budget{opt.keepDumpContents,
                     before >= opt.limits.maxReadBytes ? 0 : opt.limits.maxReadBytes - before,
                     opt.limits.maxKeptBytes - kept - written, &cancel};
    auto dumps = extractSQLFromZip(*fd, budget);
    std::uint64_t readLeftBefore = before >= opt.limits.maxReadBytes ? 0 : opt.limits.maxReadBytes - before;
    // The budget started at readLeftBefore, so the difference is what the members used; it is
    // added even if the zip failed.
    zipRead += readLeftBefore - budget.readLeft;
    // Cancellation and limits end the whole analysis. Other failures are stored as this zip's
    // outcome, which perClientLayout turns into a warning.
    if (!dumps && dumps.error().is("cancelled")) return std::unexpected(dumps.error());
    if (!dumps && dumps.error().is(kBackupLimitKind))
      return dumps.error().msg == "read limit" ? Status(readLimit()) : Status(keptLimit());
    // The budget only counted down its own copy, so the dumps are added to the total here.
    // `written` is not, since the spooled file is gone once its descriptor closes.
    if (dumps)
      for (const auto& d : *dumps) kept += d.Content.size();
    index.zips.emplace(name, std::move(dumps));
    return ok();
  }
};

}  // namespace bkp
}  // namespace

Result<ImportPlan> AnalyzeBackup(const services::ArchiveSource& source, const BackupOptions& options,
                                 const CancelToken& cancel) {
  using namespace bkp;
  // Declared before the archive handle, which holds a pointer to it, so it is destroyed after the
  // handle.
  services::ArchivePull pull;
  pull.source = &source;
  auto head = services::peekArchiveHead(pull, 2);
  if (head.size() < 2)
    return failf("read backup header: {}", pull.sourceError.empty() ? "unexpected EOF" : pull.sourceError);
  // 0x1f 0x8b is the gzip magic number; other input is taken for a plain tar.
  bool gzip = static_cast<unsigned char>(head[0]) == 0x1f && static_cast<unsigned char>(head[1]) == 0x8b;

  services::ArchiveReadPtr a(archive_read_new());
  if (gzip) archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open(a.get(), &pull, nullptr, services::readArchivePull, nullptr) != ARCHIVE_OK) {
    const char* s = archive_error_string(a.get());
    // The source's own error explains more than libarchive's, which only sees that its reader
    // failed.
    std::string why = !pull.error.empty() ? pull.error : s ? s : "unrecognized archive";
    return gzip ? failf("decompress backup: {}", why) : failf("read backup tar: {}", why);
  }
  // Two matching bytes do not make a gzip header. libarchive then adds no gzip filter, and the raw
  // bytes would be tried as a tar with a misleading error.
  if (gzip && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP)
    return fail("decompress backup: gzip: invalid header");

  Pass pass{a.get(), options, cancel, {}};
  while (true) {
    if (cancel.cancelled()) return fail("analysis cancelled", "cancelled");
    struct archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) {
      // A failed source can look like the end of the archive; without this test a cut-off upload
      // would be planned as if it were complete.
      if (!pull.error.empty()) return failf("read backup tar: {}", pull.error);
      break;
    }
    // ARCHIVE_WARN leaves a usable header, so such an entry is still processed.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      const char* s = archive_error_string(a.get());
      return failf("read backup tar: {}", !pull.error.empty() ? pull.error : s ? s : "read error");
    }
    // Counted before the entry is handled and whatever its kind: exactly maxEntries pass, the next
    // one ends the analysis.
    if (++pass.entries > options.limits.maxEntries)
      return failf("backup has more than {} entries", options.limits.maxEntries);
    if (auto st = pass.entry(e); !st) return std::unexpected(st.error());
  }
  return planFromBackupIndex(pass.index);
}

}  // namespace hd::services::plesk
