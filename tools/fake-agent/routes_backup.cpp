// Restic repositories, addressed as the agent does: by the request's customer id (0: the
// server's) and its target, an S3 repository also by endpoint, bucket and path, an FTP one
// by host and path. Each snapshot keeps the password it was made under; a run, listing,
// browse or restore under another password fails with 500 as restic does.
#include <algorithm>

#include "fake-agent/backups.hpp"
#include "fake-agent/files.hpp"
#include "fake-agent/routes_util.hpp"

namespace hd::fake {

namespace {

using namespace util;

// The password is kept beside `info`, not inside it, because listings send `info` to the caller as
// it stands.
struct Snapshot {
  object info;  // id, time, hostname, tags, paths
  std::string password;
};

struct BackupState {
  // Keyed by repoKey. Each vector runs from oldest to newest, which the retention loop depends on.
  std::map<std::string, std::vector<Snapshot>> repos;
  // One counter serves all repositories. File trees are addressed by snapshot id alone, so runs
  // for different customers must not share an id.
  std::uint32_t runs = 0;  // snapshot ids count up from "5a000001"
};

BackupState& backupState(State& s) { return s.get<BackupState>(); }

// Unused fields stay empty but keep their separators: customer 7 on the local target gives
// "7|local|||". An empty target counts as "local", so both spellings reach the same repository.
std::string repoKey(std::uint64_t customerID, std::string_view target, std::string_view host = {},
                    std::string_view bucket = {}, std::string_view path = {}) {
  return fmt::format("{}|{}|{}|{}|{}", customerID, target.empty() ? "local" : target, host, bucket, path);
}

// A customer id of zero or below means 0. Only the fields belonging to the chosen target enter the
// key, so stray S3 settings in a local request do not split the repository.
std::string repoOf(const object& b) {
  auto n = num(b, "customer_id");
  auto customer = n > 0 ? static_cast<std::uint64_t>(n) : 0;
  auto target = str(b, "target");
  if (target == "s3") return repoKey(customer, target, str(b, "s3_endpoint"), str(b, "s3_bucket"), str(b, "s3_path"));
  if (target == "ftp") return repoKey(customer, target, str(b, "ftp_host"), "", str(b, "ftp_path"));
  return repoKey(customer, target);
}

// The repository, or nullopt when a snapshot in it was made under another password.
std::vector<Snapshot>* openRepo(Call& c, const object& b) {
  // The subscript creates an unknown repository empty. An empty one accepts any password, so the
  // first snapshot decides which password later requests need. The pointer stays valid as other
  // repositories are added.
  auto& repo = backupState(c.state).repos[repoOf(b)];
  auto pw = str(b, "restic_password");
  for (const auto& s : repo)
    if (s.password != pw) return nullptr;
  return &repo;
}

Reply wrongPassword() { return Reply::error(500, "Fatal: wrong password or no key found"); }

array listing(const std::vector<Snapshot>& repo) {
  array out;
  for (const auto& s : repo) out.push_back(s.info);
  return out;
}

bool holds(const std::vector<Snapshot>& repo, const std::string& id) {
  return std::any_of(repo.begin(), repo.end(), [&](const Snapshot& s) { return str(s.info, "id") == id; });
}

// Why a browse or restore of the body's snapshot fails; nullopt when it can go ahead.
std::optional<Reply> refuseSnapshot(Call& c, const object& b) {
  // The password is checked before the id: a wrong one gives 500 even for an unknown snapshot, and
  // "not found" appears only once the repository opens.
  auto* repo = openRepo(c, b);
  if (!repo) return wrongPassword();
  auto id = str(b, "snapshot_id");
  if (!holds(*repo, id)) return notFound("snapshot " + id);
  return std::nullopt;
}

object snapshotInfo(const std::string& id, std::string_view scope, array paths) {
  return object{{"id", id}, {"time", now()}, {"hostname", "fake-agent"}, {"tags", array{value(scope)}},
                {"paths", std::move(paths)}};
}

}  // namespace

void registerBackupRoutes(Router& r) {
  r.add("POST", "/api/v1/backup/run", [](Call& c) {
    auto b = body(c);
    auto* repo = openRepo(c, b);
    if (!repo) return wrongPassword();
    // Comes after the password check, so a refused run uses up no id.
    auto id = fmt::format("{:08x}", 0x5a000000u + ++backupState(c.state).runs);
    array paths;
    // One path per named user; a run without users records the server's own backup directory
    // instead.
    for (const auto& u : strings(b, "usernames")) paths.emplace_back("/var/www/" + u);
    if (paths.empty()) paths.emplace_back("/var/backups/hostdeck");
    repo->push_back({snapshotInfo(id, str(b, "scope", "full"), std::move(paths)), str(b, "restic_password")});
    // Files are handed over under the snapshot id, the same id the restore route later passes to
    // restoreFileTrees.
    copyFileTrees(c.state, id, strings(b, "usernames"));
    auto keep = num(b, "retention");
    // A retention of zero or less keeps everything. With retention 2 and three snapshots, the
    // front one goes. Its file trees are dropped first because the id is read from the entry about
    // to be erased. The new snapshot is at the back and so always survives.
    while (keep > 0 && static_cast<std::int64_t>(repo->size()) > keep) {
      dropFileTrees(c.state, str(repo->front().info, "id"));
      repo->erase(repo->begin());
    }
    return Reply::data(object{{"snapshot_id", id},
                              {"size_bytes", stable(id, 1, 500) * 1048576},
                              {"log", "snapshot " + id + " saved\n"},
                              {"current_snapshots", listing(*repo)},
                              {"prune_error", ""}});
  });
  // The user in the path plays no part in the lookup; the body alone selects the repository. One
  // without snapshots gives an empty list.
  r.add("POST", "/api/v1/backup/{user}/snapshots", [](Call& c) {
    auto* repo = openRepo(c, body(c));
    if (!repo) return wrongPassword();
    return Reply::data(listing(*repo));
  });
  r.add("POST", "/api/v1/backup/{user}/browse", [](Call& c) {
    auto b = body(c);
    if (auto refused = refuseSnapshot(c, b)) return *refused;
    auto dir = str(b, "path", "/");
    if (dir.empty()) dir = "/";
    // Leaving the base empty for the root gives "/index.php" instead of "//index.php". The same
    // two entries are returned for every directory.
    auto base = dir == "/" ? std::string() : dir;
    return Reply::data(array{
        object{{"name", "public_html"}, {"path", base + "/public_html"}, {"type", "dir"}, {"size", 0}, {"mtime", now()}},
        object{{"name", "index.php"}, {"path", base + "/index.php"}, {"type", "file"}, {"size", 418}, {"mtime", now()}}});
  });
  r.add("POST", "/api/v1/backup/{user}/restore", [](Call& c) {
    auto b = body(c);
    if (auto refused = refuseSnapshot(c, b)) return *refused;
    auto id = str(b, "snapshot_id");
    auto type = str(b, "type");
    // Other types change no files but get the same kind of reply.
    if (type == "full" || type == "web" || type == "file") {
      auto paths = strings(b, "file_paths");
      // Joins the single file_path to the list without repeating it. If neither field is sent,
      // restoreFileTrees receives an empty list.
      if (auto one = str(b, "file_path"); !one.empty() && std::find(paths.begin(), paths.end(), one) == paths.end())
        paths.push_back(one);
      restoreFileTrees(c.state, id, c.param("user"), paths);
    }
    return Reply::data(object{{"snapshot_id", id}, {"type", str(b, "type")}, {"log", "restored " + str(b, "type") + " from " + id + "\n"}});
  });
  r.add("POST", "/api/v1/backup/test", [](Call& c) {
    auto b = body(c);
    auto target = str(b, "target");
    if (target == "s3" && str(b, "s3_bucket").empty()) return badRequest("s3_bucket is required");
    if (target == "ftp" && str(b, "ftp_host").empty()) return badRequest("ftp_host is required");
    // The target must be named here: an empty one is refused, although repoKey would read it as
    // "local".
    if (target != "local" && target != "s3" && target != "ftp") return badRequest("unknown target " + target);
    return done();
  });
}

// Adds to the customer's local repository without going through openRepo, so the password is not
// compared with those already there. Mixing passwords makes openRepo refuse the whole repository.
void seedSnapshot(FakeAgent& agent, std::uint64_t customerID, std::string id, std::string password) {
  agent.withState([&](State& s) {
    backupState(s).repos[repoKey(customerID, "local")].push_back({snapshotInfo(id, "full", array{value("/var/backups/hostdeck")}),
                                                std::move(password)});
  });
}

// Covers the local repository only, oldest first; a customer without snapshots gives an empty
// list.
std::vector<std::string> snapshotIDs(FakeAgent& agent, std::uint64_t customerID) {
  return agent.withState([&](State& s) {
    std::vector<std::string> ids;
    for (const auto& snap : backupState(s).repos[repoKey(customerID, "local")]) ids.push_back(str(snap.info, "id"));
    return ids;
  });
}

}  // namespace hd::fake
