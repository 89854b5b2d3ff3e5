// Session synchronisation: a site's files, a maildir or a database copied from the source
// again, into rows this import's customer owns only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/clock.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"
#include "handlers/import/import.hpp"
#include "handlers/import/import_internal.hpp"
#include "http/envelope.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/sites.hpp"
#include "services/importer/ssh_client.hpp"
#include "services/name_rules.hpp"

namespace hd::handlers {

namespace plesk = services::plesk;
using importh::refuse;

namespace {

// An unlinked 0600 file in the temporary directory: nothing stays behind however the sync
// ends, and its space is freed when the descriptor closes.
class importDumpFile {
 public:
  // The returned object owns the descriptor. A file without a name is tried first; where the file
  // system or kernel refuses O_TMPFILE, a named file is made and unlinked at once. An error is
  // returned only when that second way fails too.
  static Result<importDumpFile> create() {
    std::error_code ec;
    auto dir = std::filesystem::temp_directory_path(ec);
    // The lookup fails when the directory the environment names is missing or is no directory; the
    // sync then goes on with /tmp.
    if (ec) dir = "/tmp";
    // O_TMPFILE needs a writable access mode, and O_RDWR also lets the same descriptor be read
    // back later. O_CLOEXEC keeps it out of programs this process starts.
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
      // mkostemp writes the real name over the six X in this buffer, so it must be mutable, and
      // the unlink below finds the file through it.
      std::string tmpl = (dir / "hostdeck-dump.XXXXXX").string();
      fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
      if (fd < 0) return failf("create dump file: {}", std::strerror(errno));
      ::unlink(tmpl.c_str());
    }
    return importDumpFile(fd);
  }
  // The moved-from object is left with -1, which its destructor skips; otherwise handing the
  // object out through Result would close the descriptor twice.
  importDumpFile(importDumpFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  importDumpFile& operator=(importDumpFile&&) = delete;
  ~importDumpFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  // write may take fewer bytes than offered: of a 10-byte piece it may take 6, and the loop then
  // offers the remaining 4. An interrupted call is repeated with the same bytes, and an empty
  // piece writes nothing and succeeds.
  Status append(std::string_view piece) {
    while (!piece.empty()) {
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return failf("write dump file: {}", std::strerror(errno));
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return ok();
  }

 private:
  explicit importDumpFile(int fd) : fd_(fd) {}
  int fd_;
};

// The ownership checks of all three syncs end in this one text, so the answer does not tell a
// missing row from one that belongs to another customer.
Status importNotPart(std::string_view kind, std::string_view name) {
  return failf("{} {:?} is not part of this import", kind, name);
}

}  // namespace

// Gives the ids of the customers who own a site this plan accounts for; the mailbox and database
// syncs accept rows of these ids alone. Without a match the list is empty, ANY of an empty array
// matches no row, and those syncs refuse.
Result<std::vector<std::uint64_t>> ImportHandler::importOwners(const plesk::CustomerPlan& customer) {
  // A site the import made: its domain with the Linux user derived from it, or one drawn
  // anew from that name's stem (four hex digits; the stem holds only a-z, 0-9 and "_").
  std::vector<std::string> domains, users, stems;
  // The three lists run in parallel: entry i of each describes the same site, and unnest joins
  // them by position. Each pass must therefore push exactly one value to each.
  for (const auto& s : customer.Sites) {
    domains.push_back(s.Domain);
    users.push_back(plesk::sanitizeUsername(s.Domain));
    stems.push_back(plesk::importLinuxUserStem(users.back(), plesk::kImportLinuxUserMax));
  }
  // Domain and user have to match within one pair. The stem is anchored at both ends, so stem
  // shop_example accepts shop_example1a2f but not shop_example1a2. DISTINCT folds a customer with
  // several sites into one id.
  auto rows = db_.query(
      "SELECT DISTINCT s.customer_id FROM sites s JOIN unnest($1::text[], $2::text[], $3::text[]) AS "
      "p(domain, username, stem) ON s.domain = p.domain AND (s.linux_username = p.username OR "
      "s.linux_username ~ ('^' || p.stem || '[0-9a-f]{4}$')) ORDER BY 1",
      {db::textArray(domains), db::textArray(users), db::textArray(stems)});
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::uint64_t> ids;
  for (const auto& r : *rows) ids.push_back(r[0].as<std::uint64_t>());
  return ids;
}

// The plan supplies the source path and the panel's row supplies the target user; the agent is
// called only once both are found.
Status ImportHandler::syncSiteFiles(const CancelToken& cancel, const sessionCredentials& creds,
                                    const plesk::CustomerPlan& customer, std::string_view domain,
                                    const agent::Client& agent) {
  const plesk::SitePlan* site = nullptr;
  for (const auto& s : customer.Sites)
    if (s.Domain == domain) {
      site = &s;
      break;
    }
  if (!site) return failf("site {:?} not found in plan", domain);
  auto source = webFilesSourcePath(*site);
  if (!source) return std::unexpected(source.error());
  // Only a site the import made under this domain (its user derived from the domain, or
  // drawn anew from that): another customer's site must never be overwritten.
  auto row = db_.first<models::Site>(db::where("domain = $1", std::string(domain)));
  // Not finding the row is no failure here: it falls through to the refusal below, while other
  // lookup errors are returned as they are.
  if (!row && !row.error().is(db::kNotFound)) return std::unexpected(row.error());
  if (!row || !plesk::importLinuxUserOf(row->LinuxUsername, plesk::sanitizeUsername(domain), plesk::kImportLinuxUserMax))
    return importNotPart("site", domain);
  const auto user = row->LinuxUsername;

  agent::RsyncRequest req;
  req.SourceHost = creds.Host;
  req.SourceUser = creds.User;
  req.SourcePath = std::move(*source);
  // Built from the user stored in the row, not from the domain, since a user drawn anew carries
  // four extra digits the domain does not reveal.
  req.DestPath = "/var/www/customers/" + user + "/public_html/";
  req.SSHPassword = creds.Password;
  req.SSHKeyB64 = creds.PrivateKeyB64;
  req.OwnerUser = user;
  return agent.RsyncFiles(cancel, req);
}

// The address is checked for its shape, then for its owner, and only then cut into path segments,
// so a refused address never reaches a path.
Status ImportHandler::syncMaildir(const CancelToken& cancel, const sessionCredentials& creds,
                                  const plesk::CustomerPlan& customer, std::string_view address,
                                  const agent::Client& agent) {
  auto at = address.find('@');
  if (at == std::string_view::npos) return failf("invalid email address: {}", address);
  // The address becomes two path segments on both servers.
  if (!services::isValidEmailAddress(address)) return importNotPart("mailbox", address);
  auto owners = importOwners(customer);
  if (!owners) return std::unexpected(owners.error());
  auto mine = db_.count<models::Mailbox>(db::where("lower(email) = lower($1) AND customer_id = ANY($2::bigint[])",
                                                   std::string(address), db::idArray(*owners)));
  if (!mine) return std::unexpected(mine.error());
  if (*mine == 0) return importNotPart("mailbox", address);

  const auto local = std::string(address.substr(0, at));
  const auto domain = std::string(address.substr(at + 1));
  agent::RsyncRequest req;
  req.SourceHost = creds.Host;
  req.SourceUser = creds.User;
  req.SourcePath = creds.Type == "cpanel_ssh" ? "/home/*/mail/" + domain + "/" + local + "/"
                                              : "/var/qmail/mailnames/" + domain + "/" + local + "/Maildir/";
  req.DestPath = "/var/vmail/" + domain + "/" + local + "/Maildir/";
  req.SSHPassword = creds.Password;
  req.SSHKeyB64 = creds.PrivateKeyB64;
  // As the executor's copy: the mail server reads the maildir as this user.
  req.OwnerUser = "vmail";
  return agent.RsyncFiles(cancel, req);
}

Status ImportHandler::syncDatabase(const CancelToken& cancel, const sessionCredentials& creds,
                                   const plesk::CustomerPlan& customer, std::string_view name,
                                   const agent::Client& agent) {
  if (creds.Password.empty() && creds.PrivateKeyB64.empty())
    return fail("SSH credentials required for database sync");
  std::string key;
  // The SSH client is given the decoded key, while the rsync requests carry it in base64. With a
  // password alone, key stays empty, and that decides the kind of login below.
  if (!creds.PrivateKeyB64.empty()) {
    auto decoded = crypto::base64StdDecode(creds.PrivateKeyB64);
    if (!decoded) return failWrap("decode private key", decoded.error());
    key = std::move(*decoded);
  }
  auto owners = importOwners(customer);
  if (!owners) return std::unexpected(owners.error());
  auto mine = db_.count<models::Database>(
      db::where("name = $1 AND customer_id = ANY($2::bigint[])", std::string(name), db::idArray(*owners)));
  if (!mine) return std::unexpected(mine.error());
  if (*mine == 0) return importNotPart("database", name);

  // A key wins over a password when both are set. The connection is opened only after the
  // ownership check, so a refused name never reaches the source server.
  auto ssh = key.empty() ? services::importer::SSHClient::NewSSHClientPassword(*hostKeys_, cancel, creds.Host,
                                                                               creds.Port, creds.User, creds.Password)
                         : services::importer::SSHClient::NewSSHClientKey(*hostKeys_, cancel, creds.Host, creds.Port,
                                                                          creds.User, key);
  if (!ssh) return failWrap("SSH connect for DB sync", ssh.error());
  // Closes the connection on each return from here on, failed dumps included. It is declared after
  // ssh and so destroyed before it.
  struct closer {
    services::importer::SSHClient& c;
    ~closer() { (void)c.Close(); }
  } closeAtEnd{*ssh};

  // The dump goes to an unlinked file as it arrives, then on to the agent: never whole in
  // memory.
  auto file = importDumpFile::create();
  if (!file) return std::unexpected(file.error());
  // The name ends up in a remote shell's command line, so it is quoted to stay one word.
  // --single-transaction reads transactional tables from one snapshot without locking them, and
  // stored routines are left out of a dump unless asked for.
  auto written = ssh->runToSink("mysqldump --single-transaction --routines --triggers " + shellQuote(name),
                                [&](std::string_view piece) { return file->append(piece); });
  if (!written) return failWrap("mysqldump on source", written.error());
  // A command that succeeded but printed nothing stops here, before the agent is given anything to
  // import.
  if (*written == 0) return failf("empty database dump for {}", name);
  // The descriptor is only lent: file still owns it and closes it when this function returns.
  return agent.ImportDatabaseDump(cancel, name, file->fd());
}

// Checks session type, agent and customer in that order, runs the one sync that fits the item,
// then records the outcome on the item's row and answers.
void ImportHandler::SyncItem(http::Context& c) {
  auto loaded = loadItemRoute(c);
  if (!loaded) return;
  auto& [ls, item] = *loaded;
  const auto& type = ls.creds.Type;
  if (type != "plesk_ssh" && type != "cpanel_ssh" && type != "enhance_ssh")
    return refuse(c, 400, "sync only supported for SSH sessions");
  auto agent = resolver_->DefaultServerClient();
  if (!agent.client) return refuse(c, 500, "agent not available");
  const auto* customer = importh::findCustomer(ls.plan, item.CustomerLogin);
  if (!customer) return refuse(c, 404, "customer not found in plan");

  const CancelToken& cancel = c.Request().cancel;
  Status st = ok();
  // SourceName is read according to the type: a domain for a site, an address for a mailbox, a
  // database name for a database.
  if (item.Type == "site") {
    st = syncSiteFiles(cancel, ls.creds, *customer, item.SourceName, *agent.client);
  } else if (item.Type == "mailbox") {
    st = syncMaildir(cancel, ls.creds, *customer, item.SourceName, *agent.client);
  } else if (item.Type == "database") {
    st = syncDatabase(cancel, ls.creds, *customer, item.SourceName, *agent.client);
  } else {
    return refuse(c, 400, fmt::format("sync not supported for type {:?}", item.Type));
  }
  // Refusals from the ownership checks arrive here as well and are answered with 500. The message
  // is kept on the item, and last_sync_at stays at the last successful run.
  if (!st) {
    (void)db_.updateFields<models::ImportSessionItem>(item.ID, {{"error_message", st.error().msg}});
    return refuse(c, 500, st.error().msg);
  }
  (void)db_.updateFields<models::ImportSessionItem>(
      item.ID, {{"last_sync_at", hd::now()}, {"error_message", std::string()}});
  http::Success(c, 200, nullptr, fmt::format("{} {} synchronisiert", item.Type, item.SourceName));
}

}  // namespace hd::handlers
