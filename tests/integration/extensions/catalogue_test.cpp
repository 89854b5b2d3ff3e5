// The catalogue routes against a loopback HTTPS catalogue (the fake agent's TLS listener,
// trusted through the CA option) that serves index bodies, archives built here, redirects
// and throttled bodies.
#include <sys/stat.h>

#include <algorithm>
#include <future>
#include <optional>
#include <set>

#include "extensions/lifecycle.hpp"
#include "fake-agent/fake_agent.hpp"
#include "integration/extensions/api_fixture.hpp"
#include "support/tar_gz.hpp"

namespace hd::test {
namespace {

using Type = TarEntry::Type;
namespace json = boost::json;

// What a directory holds: relative path -> "dir", "file <mode> <content>" or "link <target>".
std::map<std::string, std::string> treeOf(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error_code overloads a directory that does not exist gives an empty map and no
  // exception. Cases rely on that: a root that was never created compares equal to an empty one.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string rel = fs::relative(it->path(), dir).string();
    struct stat st{};
    ::lstat(it->path().c_str(), &st);
    // lstat does not follow links, so a symbolic link to a directory is reported as a link and not
    // as a directory.
    if (S_ISDIR(st.st_mode)) {
      out[rel] = "dir";
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(in)), {});
      // The mask 07777 keeps the set-id and sticky bits next to the permissions, so a file that
      // kept set-user-id would show as 4755 and not 755.
      out[rel] = fmt::format("file {:o} {}", st.st_mode & 07777, content);
    } else if (S_ISLNK(st.st_mode)) {
      out[rel] = "link " + fs::read_symlink(it->path()).string();
    } else {
      // Pipes, sockets and devices end up here, so one unpacked by mistake still shows in a
      // comparison.
      out[rel] = "other";
    }
  }
  return out;
}

std::vector<std::string> pathsOf(const std::string& dir) {
  std::vector<std::string> out;
  // The map is sorted by path, so expected lists have to be written in that order, with a
  // directory before its contents.
  for (const auto& [k, v] : treeOf(dir)) out.push_back(k);
  return out;
}

mode_t currentUmask() {
  // umask() can be read only by setting it, which would briefly change it for the server threads
  // of this process. The status file gives the value without that.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
  // The usual default, used when the line is not there.
  return 022;
}

std::string manifestFor(const std::string& id, const std::string& entrypoint = "./bin/server") {
  // id and entrypoint are pasted in unescaped, so they must not need JSON escaping. Of the two
  // settings one has a default text and the other an empty one, and an install is expected to
  // store just the first.
  return R"({"id":")" + id + R"(","name":{"en":"My","de":"Meine"},"version":"1.2.0","type":"http",)" +
         R"("backend":{"entrypoint":")" + entrypoint + R"(","health_check":"/health"},)" +
         R"("settings":[{"key":"greeting","type":"text","default":"hallo"},{"key":"empty","type":"text","default":""}]})";
}

// Replaces the extension handler with one that reads from a local catalogue. A case puts named
// replies into replies_ with serve(), and the catalogue's threads look them up when a request
// arrives, so a reply can be exchanged between two requests under the same name.
class CatalogueTest : public ExtensionAPITest {
 protected:
  void configure(app::Wiring& w) override {
    // The base SetUp calls this before the routes are registered, which is why the handler set at
    // the end is the one they use.
    auto cert = fake::generateCertificate("catalogue");
    ASSERT_TRUE(cert);
    cert_ = *cert;
    auto agent = fake::FakeAgent::start({.host = "127.0.0.1", .port = 0, .tls = true, .token = {}, .certPEM = cert_.certPEM,
                                         .keyPEM = cert_.keyPEM, .version = "catalogue", .threads = 4});
    ASSERT_TRUE(agent) << agent.error().msg;
    catalogue_ = std::move(*agent);
    catalogue_->addRoute("GET", "/index.json", [this](fake::Call&) { return reply("index.json"); }, true);
    catalogue_->addRoute("GET", "/a/{name}", [this](fake::Call& c) { return reply(c.param("name")); }, true);
    handlers::CatalogueOptions o;
    // The slash belongs to the base, because download addresses are checked against it. Without
    // it, a host that merely begins with the same characters would match.
    o.base = catalogue_->baseURL() + "/";
    o.caBundlePEM = cert_.certPEM;
    // No case waits the index's limit out; it is wide so a loaded machine never ends a read early.
    o.indexTimeout = std::chrono::milliseconds(10000);
    // Short, since the stalled downloads below wait it out. Their replies pause for 4000 ms, well
    // beyond this.
    o.installTimeout = std::chrono::milliseconds(2000);
    // Small limits keep the archives that cross them small: 21 entries, or 600 KiB against these
    // 512 KiB.
    o.maxEntries = 20;
    o.maxBytes = 512 * 1024;
    // Shares registry_ with the fixture, so a case can ask it directly what the handler started.
    w.extension = std::make_shared<handlers::ExtensionHandler>(w.db, registry_, w.encKey, o);
  }
  void TearDown() override {
    // Null when SetUp was skipped or ended early. Cases that play an unreachable catalogue have
    // already stopped it by the time this runs.
    if (catalogue_) catalogue_->stop();
    ExtensionAPITest::TearDown();
  }

  fake::Reply reply(const std::string& name) {
    // Requests arrive on the catalogue's threads while the test thread may be storing a reply, so
    // both sides take mu_.
    std::lock_guard lk(mu_);
    auto it = replies_.find(name);
    // Returns a copy made under the lock, so a later serve() cannot change a reply that is being
    // sent.
    return it != replies_.end() ? it->second : fake::Reply::raw(404, "not here", "text/plain");
  }
  void serve(const std::string& name, fake::Reply r) {
    std::lock_guard lk(mu_);
    replies_[name] = std::move(r);
  }
  void serveArchive(const std::string& name, std::string bytes) {
    serve(name, fake::Reply::raw(200, std::move(bytes), "application/gzip"));
  }
  std::string url(const std::string& name) const { return catalogue_->baseURL() + "/a/" + name; }

  APIAnswer installFrom(const std::string& u) {
    // Serialized as JSON and not pasted together, so an address with quotes would still arrive as
    // it is.
    return call(admin_, "POST", "/api/v1/admin/extensions/install-from-url", json::serialize(json::object{{"url", u}}),
                {"Content-Type: application/json"});
  }
  APIAnswer installArchive(const std::string& name) { return installFrom(url(name)); }
  APIAnswer listing() { return call(admin_, "GET", "/api/v1/admin/extensions/marketplace"); }

  std::string extRoot() const { return root_ + "/ext"; }
  bool hasRecord(const std::string& id) { return db().find<models::Extension>(id).has_value(); }

  fake::Certificate cert_;
  std::unique_ptr<fake::FakeAgent> catalogue_;
  std::mutex mu_;
  std::map<std::string, fake::Reply> replies_;
};

// ---- listing ----

TEST_F(CatalogueTest, ListingShowsEachEntryWithItsState) {
  install("on-running", "http", {}, "null", true);
  // Enabled in the database but never started, and its program does not exist: the case that
  // separates enabled from healthy.
  install("on-stopped", "http", {}, "null", true, "/nonexistent/program");
  install("off-ext", "http", {}, "null", false);
  ASSERT_TRUE(registry_->StartExtension("on-running"));
  // The index claims flags that contradict the local state, such as installed false for a running
  // extension and enabled true for a disabled one. The local state has to win. The words after the
  // closing brace must not spoil the index.
  serve("index.json", fake::Reply::raw(200, R"({"extensions":[
      {"id":"on-running","name":"A","installed":false,"healthy":false},
      {"id":"on-stopped"},
      {"id":"off-ext","enabled":true},
      {"id":"elsewhere","price":3},
      {"name":"no id"},
      {"id":7},
      "a text", 12, null]} trailing words)"));
  auto a = listing();
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "OK");
  EXPECT_EQ(a.error(), "<null>");
  struct Row {
    std::string key;  // the entry's id, or its serialized form without the flags
    bool installed, enabled, healthy;
  };
  // Objects without a text id keep their place in the list with all three flags false, so they are
  // recognised by their remaining content.
  std::vector<Row> want = {{"on-running", true, true, true},  {"on-stopped", true, true, false},
                           {"off-ext", true, false, false},   {"elsewhere", false, false, false},
                           {R"({"name":"no id"})", false, false, false}, {R"({"id":7})", false, false, false}};
  const auto& got = a.data().as_array();
  ASSERT_EQ(got.size(), want.size()) << a.raw;  // the text, number and null are left out
  for (std::size_t i = 0; i < want.size(); ++i) {
    // A copy, so that taking the flags out leaves the answer itself whole for the checks after the
    // loop.
    json::object e = got[i].as_object();
    SCOPED_TRACE(want[i].key);
    EXPECT_EQ(e.at("installed").as_bool(), want[i].installed);
    EXPECT_EQ(e.at("enabled").as_bool(), want[i].enabled);
    EXPECT_EQ(e.at("healthy").as_bool(), want[i].healthy);
    e.erase("installed");
    e.erase("enabled");
    e.erase("healthy");
    if (const auto* id = e.if_contains("id"); id && id->is_string()) {
      EXPECT_EQ(id->as_string(), want[i].key);
    } else {
      EXPECT_EQ(json::serialize(e), want[i].key);
    }
  }
  EXPECT_EQ(json::serialize(got[0].at("name")), "\"A\"");  // other keys pass unchanged
  EXPECT_EQ(got[3].at("price").as_int64(), 3);
}

TEST_F(CatalogueTest, ListingOfAnUnusableCatalogue) {
  struct Case {
    const char* name;
    std::optional<fake::Reply> reply;  // none: the catalogue does not answer
    const char* message;
    bool warned;
  };
  // Read in full this is a valid index with an empty list, just with 5 MiB of blanks inside the
  // brackets. It turns invalid only because the read stops before the closing brackets.
  std::string big = R"({"extensions":[)" + std::string(5u << 20, ' ') + "]}";
  // Each of these gives status 200 and an empty list, and only the message tells them apart. An
  // error page counts as invalid data, not as unreachable, and a missing or null extensions key is
  // a valid empty index.
  std::vector<Case> cases = {
      {"error page", fake::Reply::raw(502, "<html>Bad Gateway</html>", "text/html"), "Marketplace-Daten ungültig", false},
      {"empty body", fake::Reply::raw(200, ""), "Marketplace-Daten ungültig", false},
      {"a list, not an index", fake::Reply::raw(200, "[]"), "Marketplace-Daten ungültig", false},
      {"extensions not a list", fake::Reply::raw(200, R"({"extensions":"all"})"), "Marketplace-Daten ungültig", false},
      {"cut at the cap", fake::Reply::raw(200, big), "Marketplace-Daten ungültig", false},
      {"no extensions key", fake::Reply::raw(200, R"({"version":2})"), "OK", false},
      {"extensions null", fake::Reply::raw(200, R"({"extensions":null})"), "OK", false},
      {"unreachable", std::nullopt, "Marketplace nicht erreichbar", true},  // last: the catalogue stops
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created anew for each case, so a warning is counted for the case that caused it.
    LogCapture logs;
    if (tc.reply) {
      serve("index.json", *tc.reply);
    } else {
      catalogue_->stop();
    }
    auto a = listing();
    ASSERT_EQ(a.status, 200) << a.raw;
    EXPECT_EQ(a.message(), tc.message);
    EXPECT_EQ(a.error(), "<null>");
    EXPECT_TRUE(a.data().is_array() && a.data().as_array().empty()) << a.raw;
    EXPECT_EQ(logs.withMsg("extensions: failed to fetch marketplace").size(), tc.warned ? 1u : 0u) << logs.all();
  }
}

TEST_F(CatalogueTest, CatalogueRoutesAreForAdministratorsOnly) {
  for (const auto* who : {&reseller_, &customer_}) {
    EXPECT_EQ(call(*who, "GET", "/api/v1/admin/extensions/marketplace").status, 403);
    EXPECT_EQ(call(*who, "POST", "/api/v1/admin/extensions/install-from-url", R"({"url":"x"})").status, 403);
  }
  EXPECT_EQ(call("", "GET", "/api/v1/admin/extensions/marketplace").status, 401);
}

// ---- install ----

TEST_F(CatalogueTest, InstalledExtensionIsDisabledWithItsDefaultsAndStartsWhenEnabled) {
  // The manifest starts the test program and not the packed script. bin/server is there to show
  // that its mode survives unpacking.
  serveArchive("myext.tar.gz", tarGz({tarDir("myext/"),
                                      tarFile("myext/manifest.json", manifestFor("myext", program())),
                                      tarFile("myext/bin/server", "#!/bin/sh\n", 0777)}));
  LogCapture logs;
  auto a = installArchive("myext.tar.gz");
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.message(), "Extension installiert");
  EXPECT_EQ(json::serialize(a.data()), R"({"id":"myext"})");
  auto lines = logs.withMsg("extensions: installed from marketplace");
  ASSERT_EQ(lines.size(), 1u) << logs.all();
  EXPECT_EQ(lines[0].at("id").as_string(), "myext");
  EXPECT_EQ(lines[0].at("url").as_string(), url("myext.tar.gz"));

  // Lists the whole extension root and not just myext, so a staging directory left behind would
  // show up.
  auto tree = treeOf(extRoot());
  std::vector<std::string> paths = pathsOf(extRoot());
  EXPECT_EQ(paths, (std::vector<std::string>{"myext", "myext/bin", "myext/bin/server", "myext/manifest.json"}));
  // The archive's mode is narrowed by the umask: with 022, 0777 becomes 755.
  EXPECT_EQ(tree["myext/bin/server"], fmt::format("file {:o} #!/bin/sh\n", 0777 & ~currentUmask()));

  auto row = db().find<models::Extension>("myext");
  ASSERT_TRUE(row);
  EXPECT_FALSE(row->Enabled);
  EXPECT_EQ(row->Version, "1.2.0");
  auto settings = extensions::GetSettings(db(), key(), "myext");
  ASSERT_TRUE(settings);
  // The setting with the empty default is not stored at all.
  EXPECT_EQ(*settings, (std::map<std::string, std::string>{{"greeting", "hallo"}}));
  EXPECT_EQ(registry_->GetRunning("myext"), nullptr);

  auto en = call(admin_, "POST", "/api/v1/admin/extensions/myext/enable");
  ASSERT_EQ(en.status, 200) << en.raw;
  EXPECT_NE(registry_->GetRunning("myext"), nullptr);
  auto info = get("myext", "/info");
  ASSERT_TRUE(info.is_object());
  // The program runs in its own extension directory, so relative paths resolve against the
  // unpacked files.
  EXPECT_EQ(info.at("cwd").as_string(), extDir("myext"));
  registry_->StopAll();
}

TEST_F(CatalogueTest, ArchiveTable) {
  const std::string m = manifestFor("myext");
  const std::string raw = tarArchive({tarFile("myext/manifest.json", m),
                                      tarFile("myext/lib/a.txt", "alpha"),
                                      tarFile("myext/lib/b.txt", "beta")});
  // A tar header takes 512 bytes, so the cut at 700 falls inside the data of the first entry. A
  // reader that stopped after the first gzip member would lose the rest of the manifest and both
  // text files.
  const std::string twoMembers = gzipMember(raw.substr(0, 700)) + gzipMember(raw.substr(700));
  std::vector<TarEntry> many;
  many.push_back(tarFile("myext/manifest.json", m));
  // With the manifest this makes 21 entries, one more than maxEntries allows.
  for (int i = 0; i < 20; ++i) many.push_back(tarFile(fmt::format("myext/f{}", i), "x"));

  // A case gives the archive, the expected answer and the complete content of the extension root
  // afterwards. An empty root means that a refused package leaves nothing behind.
  struct Case {
    const char* name;
    std::string archive;
    int status;
    std::string error;    // exact, or a prefix when ending in '*'
    std::string message;  // likewise
    std::vector<std::string> root;  // paths in the extension root afterwards
    std::map<std::string, std::string> files = {};  // some of them as treeOf shows them
  };
  const std::vector<std::string> installed = {"myext", "myext/manifest.json"};
  const std::string installFailed = "Installation fehlgeschlagen: ";
  // The accepted archives come first. Unwanted names and entry types are skipped without failing
  // the install: a/b..c goes too, though its dots are no path step, while myext/./manifest.json is
  // kept and loses the dot. In the case for the total, each file of 300 KiB fits under 512 KiB and
  // only the two together do not. In general a bad package gives 400, and a failure while
  // unpacking or registering gives 500.
  std::vector<Case> cases = {
      {"skipped names", tarGz({tarFile("../escape", "x"),
                               tarFile("/etc/hd-catalogue-x", "x"),
                               tarFile("a/b..c", "x"),
                               tarFile("myext/../../up", "x"),
                               tarDir("./"),
                               tarFile("myext/./manifest.json", m)}),
       200, "<null>", "Extension installiert", installed},
      {"two gzip members", twoMembers, 200, "<null>", "Extension installiert",
       {"myext", "myext/lib", "myext/lib/a.txt", "myext/lib/b.txt", "myext/manifest.json"}},
      {"links, pipes and set-id bits", tarGz({tarFile("myext/manifest.json", m),
                                              tarLink("myext/hard", Type::Hardlink, "myext/manifest.json"),
                                              tarLink("myext/soft", Type::Symlink, "/etc/passwd"),
                                              tarFifo("myext/pipe"),
                                              tarLink("other/soft", Type::Symlink, "/"),
                                              tarFile("myext/suid", "s", 07755)}),
       200, "<null>", "Extension installiert", {"myext", "myext/manifest.json", "myext/suid"},
       {{"myext/suid", fmt::format("file {:o} s", 0755 & ~currentUmask())}}},
      {"a name twice: the last entry counts, mode included",
       tarGz({tarFile("myext/manifest.json", m), tarFile("myext/run", "first", 0755), tarFile("myext/run", "second", 0644)}),
       200, "<null>", "Extension installiert", {"myext", "myext/manifest.json", "myext/run"},
       {{"myext/run", fmt::format("file {:o} second", 0644 & ~currentUmask())}}},
      {"flat manifest", tarGz({tarFile("myext/manifest.json", m), tarFile("manifest.json", m)}), 400,
       "flat_archive", "Paket muss ein Unterverzeichnis enthalten (ext-id/manifest.json), nicht direkt manifest.json im Root",
       {}},
      {"no manifest", tarGz({tarFile("myext/readme", "r"), tarFile("other/x", "x")}), 400, "no_manifest",
       "Kein manifest.json im Paket", {}},
      {"manifest too deep", tarGz({tarFile("myext/sub/manifest.json", m)}), 500, "parse manifest: *",
       installFailed + "parse manifest: *", {}},
      {"invalid manifest", tarGz({tarFile("myext/manifest.json", R"({"id":"myext"})")}), 500,
       "validate manifest: *", installFailed + "validate manifest: *", {}},
      {"id differs from directory", tarGz({tarFile("myext/manifest.json", manifestFor("other-ext"))}), 500,
       "manifest id other-ext does not match directory myext",
       installFailed + "manifest id other-ext does not match directory myext", {}},
      {"file where a directory must be", tarGz({tarFile("myext/manifest.json", m),
                                                tarFile("myext/bin", "x"),
                                                tarFile("myext/bin/server", "x")}),
       500, "mkdir_failed", "Verzeichnis anlegen fehlgeschlagen: mkdir myext/bin: Not a directory", {}},
      {"directory where a file must be", tarGz({tarDir("myext/bin/"), tarFile("myext/bin", "x")}),
       500, "write_failed", "Datei schreiben fehlgeschlagen: open myext/bin: Is a directory", {}},
      {"too many entries", tarGz(many), 400, "archive_too_large", "Paket zu groß", {}},
      {"declared size over the limit", tarGz({tarFile("myext/manifest.json", m),
                                              tarFile("myext/big", std::string(600 * 1024, 'b'))}),
       400, "archive_too_large", "Paket zu groß", {}},
      {"total over the limit", tarGz({tarFile("myext/manifest.json", m),
                                      tarFile("myext/one", std::string(300 * 1024, '1')),
                                      tarFile("myext/two", std::string(300 * 1024, '2'))}),
       400, "archive_too_large", "Paket zu groß", {}},
      {"plain tar", raw, 400, "invalid_gzip", "Ungültiges Paket", {}},
      {"empty body", "", 400, "invalid_gzip", "Ungültiges Paket", {}},
      {"gzip of no tar", gzipMember(std::string(2048, 'z')), 400, "invalid_tar", "Ungültiges Paket: *", {}},
      {"cut inside the archive", tarGz(many).substr(0, 200), 400, "invalid_tar", "Ungültiges Paket: *", {}},
  };
  auto matches = [](const std::string& got, const std::string& want) {
    // A lone star leaves an empty prefix, which matches any text.
    if (want.ends_with('*')) return got.starts_with(want.substr(0, want.size() - 1));
    return got == want;
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serveArchive("case.tar.gz", tc.archive);
    auto a = installArchive("case.tar.gz");
    EXPECT_EQ(a.status, tc.status) << a.raw;
    ASSERT_TRUE(a.body.is_object()) << a.raw;
    EXPECT_TRUE(matches(a.error(), tc.error)) << a.error();
    EXPECT_TRUE(matches(a.message(), tc.message)) << a.message();
    // Checked for failures as well, where files unpacked before the error must be gone again.
    EXPECT_EQ(pathsOf(extRoot()), tc.root);
    auto tree = treeOf(extRoot());
    // A path that is missing yields an empty text here, which fails the comparison with a readable
    // message.
    for (const auto& [path, want] : tc.files) EXPECT_EQ(tree[path], want) << path;
    // The record has to exist exactly when the install succeeded, so files and database cannot
    // drift apart.
    EXPECT_EQ(hasRecord("myext"), tc.status == 200);
    EXPECT_FALSE(hasRecord("other-ext"));
    if (tc.status == 200) {
      // The cases share the id myext, and a record that stayed would make the next install fail as
      // already installed.
      ASSERT_TRUE(extensions::Uninstall(db(), *registry_, "myext"));
    }
    fs::remove_all(extRoot());
  }
  // From the extension root, ../escape would land directly under root_. Looking there and in /etc
  // covers what a listing of the extension root cannot see.
  EXPECT_FALSE(fs::exists(root_ + "/escape"));
  EXPECT_FALSE(fs::exists("/etc/hd-catalogue-x"));
}

TEST_F(CatalogueTest, DownloadTable) {
  // Serves the same replies under the same certificate, so a refused redirect to it cannot be
  // explained by a missing archive. What differs is the address, which the certificate does not
  // name.
  auto other = fake::FakeAgent::start({.host = "127.0.0.2", .port = 0, .tls = true, .token = {}, .certPEM = cert_.certPEM,
                                       .keyPEM = cert_.keyPEM, .version = "other", .threads = 1});
  ASSERT_TRUE(other) << other.error().msg;
  (*other)->addRoute("GET", "/a/{name}", [this](fake::Call& c) { return reply(c.param("name")); }, true);
  const std::string base = catalogue_->baseURL() + "/";
  const std::string good = tarGz({tarFile("myext/manifest.json", manifestFor("myext"))});
  serveArchive("good.tar.gz", good);
  auto redirect = [](const std::string& to) {
    auto r = fake::Reply::raw(302, "", "text/plain");
    r.headers = {{"Location", to}};
    return r;
  };
  serve("to-http", redirect("http://127.0.0.1:" + std::to_string(catalogue_->port()) + "/a/good.tar.gz"));
  serve("to-other-host", redirect((*other)->baseURL() + "/a/good.tar.gz"));
  // localhost is not the host of the base, yet this redirect is followed: later hops need https
  // and a matching certificate, not the base itself.
  serve("to-same-host-by-name", redirect("https://localhost:" + std::to_string(catalogue_->port()) + "/a/good.tar.gz"));
  serve("missing", fake::Reply::raw(404, "gone", "text/plain"));

  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // exact, or a prefix when ending in '*'
    std::string message;
  };
  std::string upper = base;
  // The unsigned char matters, since toupper is undefined for negative values. Scheme and host
  // would mean the same in upper case, but the source check compares characters.
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::string plain = "http://" + base.substr(8);
  const std::string host = base.substr(8, base.size() - 9);
  auto body = [](const std::string& u) { return json::serialize(json::object{{"url", u}}); };
  // The one successful case has to stay last, because the failing ones expect an empty extension
  // root and it leaves myext installed.
  std::vector<Case> cases = {
      {"not JSON", "url=x", 400, "*", "URL fehlt"},
      {"url missing", "{}", 400, "*", "URL fehlt"},
      {"url empty", body(""), 400, "*", "URL fehlt"},
      {"base in upper case", body(upper + "a/good.tar.gz"), 400, "invalid_source", "Nur Extensions von " + host + " erlaubt"},
      {"plain http", body(plain + "a/good.tar.gz"), 400, "invalid_source", "Nur Extensions von " + host + " erlaubt"},
      {"no slash behind the host", body(base.substr(0, base.size() - 1) + "@evil.example/x"), 400, "invalid_source",
       "Nur Extensions von " + host + " erlaubt"},
      {"the base alone", body(base), 502, "HTTP *", "Download fehlgeschlagen"},
      {"not found", body(url("missing")), 502, "HTTP 404", "Download fehlgeschlagen"},
      {"redirect to http", body(url("to-http")), 502, "redirect refused: *", "Download fehlgeschlagen"},
      {"redirect to a host the certificate does not name", body(url("to-other-host")), 502, "*", "Download fehlgeschlagen"},
      {"redirect to https on a named host", body(url("to-same-host-by-name")), 200, "<null>", "Extension installiert"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = call(admin_, "POST", "/api/v1/admin/extensions/install-from-url", tc.body, {"Content-Type: application/json"});
    EXPECT_EQ(a.status, tc.status) << a.raw;
    ASSERT_TRUE(a.body.is_object()) << a.raw;
    if (tc.error.ends_with('*')) {
      EXPECT_TRUE(a.error().starts_with(tc.error.substr(0, tc.error.size() - 1))) << a.error();
    } else {
      EXPECT_EQ(a.error(), tc.error);
    }
    EXPECT_EQ(a.message(), tc.message);
    // A failed download carries no data and must not have put anything into the extension root.
    if (tc.status != 200) {
      EXPECT_TRUE(a.body.at("data").is_null());
      EXPECT_EQ(pathsOf(extRoot()), std::vector<std::string>{});
    }
  }
  // The refused hops never reached the other host, nor plain http.
  EXPECT_TRUE((*other)->requests().empty());
  EXPECT_TRUE(hasRecord("myext"));
  (*other)->stop();
}

TEST_F(CatalogueTest, UnreachableCatalogueFailsTheDownload) {
  // The address still begins with the base, so it passes the source check and the failure comes
  // from the connection: 502 and not 400.
  catalogue_->stop();
  auto a = installArchive("good.tar.gz");
  EXPECT_EQ(a.status, 502) << a.raw;
  EXPECT_EQ(a.message(), "Download fehlgeschlagen");
  EXPECT_NE(a.error(), "<null>");
}

TEST_F(CatalogueTest, TimeLimitStrikingInsideAFileOrBetweenEntries) {
  const std::string m = manifestFor("myext");
  // Inside a file: the body stops after 200 KiB of a 300 KiB file that does not compress.
  std::string inside = tarGz({tarFile("myext/manifest.json", m), tarFile("myext/blob", randomBytes(300 * 1024))});
  // Between entries: the first gzip member ends exactly where the second entry's header
  // begins (a multiple of the decompressor's 64 KiB blocks), and the body stops there.
  std::string raw = tarArchive({tarFile("myext/blob", randomBytes(128 * 1024 - 512)),
                                tarFile("myext/manifest.json", m)});
  // The blob's 512-byte header and its 130560 bytes of data make 131072, exactly two blocks of 64
  // KiB. The data is a multiple of 512, so no padding follows and the next byte is the manifest's
  // header.
  std::string first = gzipMember(raw.substr(0, 128 * 1024));
  std::string between = first + gzipMember(raw.substr(128 * 1024));
  struct Case {
    const char* name;
    std::string body;
    std::size_t stallAt;
    int status;
    const char* error;
    const char* message;
  };
  // Stalling at first.size() lets the first member through in full and holds back the second. The
  // same time limit then shows up as a failed write within a file, but as a broken archive between
  // two entries.
  std::vector<Case> cases = {
      {"inside a file", inside, 200 * 1024, 500, "write_failed", "Datei schreiben fehlgeschlagen: "},
      {"between entries", between, first.size(), 400, "invalid_tar", "Ungültiges Paket: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The pause of 4000 ms is twice the install limit, so an answer well before it can only come
    // from the limit.
    serve("slow.tar.gz", fake::Reply::throttled(tc.body, tc.stallAt, std::chrono::milliseconds(4000)));
    auto started = std::chrono::steady_clock::now();
    auto a = installArchive("slow.tar.gz");
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(a.status, tc.status) << a.raw;
    EXPECT_EQ(a.error(), tc.error) << a.raw;
    EXPECT_TRUE(a.message().starts_with(tc.message)) << a.message();
    EXPECT_LT(took, std::chrono::milliseconds(3800));  // ended by the limit, not by the body's end
    // The part of the file that had already arrived must be gone too.
    EXPECT_EQ(pathsOf(extRoot()), std::vector<std::string>{});
    EXPECT_FALSE(hasRecord("myext"));
  }
}

TEST_F(CatalogueTest, InstalledExtensionStaysUntouched) {
  install("old-ext", "http", {{"token", "secret"}}, "null", false);
  // A file that no manifest mentions, and which the archives below try to overwrite.
  std::ofstream(extDir("old-ext") + "/data.txt") << "keep me";
  auto filesBefore = treeOf(extRoot());
  // Turned into JSON so that the whole row is compared at once.
  auto rowBefore = db::toJSON(*db().find<models::Extension>("old-ext"));
  auto settingsBefore = extensions::GetSettings(db(), key(), "old-ext");
  ASSERT_TRUE(settingsBefore);

  const std::string evil = "overwritten";
  struct Case {
    const char* name;
    std::string archive;
    int status;
    std::vector<std::string> newPaths;  // besides old-ext's
  };
  // In the second case the archive is accepted for new-ext, and its entries for old-ext must be
  // dropped. In the last one the flat manifest follows after data.txt has been read, so the
  // refusal comes late.
  std::vector<Case> cases = {
      {"same id", tarGz({tarFile("old-ext/manifest.json", manifestFor("old-ext")),
                         tarFile("old-ext/data.txt", evil)}),
       500, {}},
      {"another extension's directory besides its own",
       tarGz({tarFile("old-ext/data.txt", evil),
              tarFile("old-ext/manifest.json", manifestFor("old-ext")),
              tarFile("new-ext/manifest.json", manifestFor("new-ext"))}),
       200, {"new-ext", "new-ext/manifest.json"}},
      {"no manifest", tarGz({tarFile("old-ext/data.txt", evil)}), 400, {}},
      {"failing part-way", tarGz({tarFile("old-ext/data.txt", evil), tarFile("manifest.json", "{}")}), 400, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    serveArchive("x.tar.gz", tc.archive);
    auto a = installArchive("x.tar.gz");
    EXPECT_EQ(a.status, tc.status) << a.raw;
    auto files = treeOf(extRoot());
    // Leaves out what the case may add, after which the rest has to equal the earlier state,
    // contents and modes included.
    for (const auto& p : tc.newPaths) files.erase(p);
    EXPECT_EQ(files, filesBefore);
    EXPECT_EQ(db::toJSON(*db().find<models::Extension>("old-ext")), rowBefore);
    // A failed read becomes an empty map, which differs from the stored token and so fails the
    // check without throwing.
    EXPECT_EQ(extensions::GetSettings(db(), key(), "old-ext").value_or(std::map<std::string, std::string>{}), *settingsBefore);
    if (!tc.newPaths.empty()) {
      ASSERT_TRUE(extensions::Uninstall(db(), *registry_, "new-ext"));
    }
  }

  // Two installs of the installed id at once: both refused, nothing changed.
  serve("same.tar.gz", fake::Reply::throttled(tarGz({tarFile("old-ext/manifest.json", manifestFor("old-ext")),
                                                     tarFile("old-ext/data.txt", evil)}),
                                              256, std::chrono::milliseconds(50)));
  // launch::async gives each install its own thread, and the pause after 256 bytes makes the two
  // downloads overlap.
  auto one = std::async(std::launch::async, [&] { return installArchive("same.tar.gz"); });
  auto two = std::async(std::launch::async, [&] { return installArchive("same.tar.gz"); });
  EXPECT_EQ(one.get().status, 500);
  EXPECT_EQ(two.get().status, 500);
  EXPECT_EQ(treeOf(extRoot()), filesBefore);
  EXPECT_EQ(db::toJSON(*db().find<models::Extension>("old-ext")), rowBefore);
}

TEST_F(CatalogueTest, ConcurrentInstallsOfOneIdRegisterOnce) {
  const std::string m = manifestFor("myext");
  serve("race.tar.gz", fake::Reply::throttled(tarGz({tarFile("myext/manifest.json", m),
                                                     tarFile("myext/lib/a.txt", "alpha")}),
                                              200, std::chrono::milliseconds(50)));
  std::vector<std::future<APIAnswer>> calls;
  // The reply halts after 200 bytes, so the three requests are likely to be under way together
  // before any of them registers.
  for (int i = 0; i < 3; ++i) calls.push_back(std::async(std::launch::async, [&] { return installArchive("race.tar.gz"); }));
  // Whether a loser read the winner's row or met it at its own insert, it answers alike.
  std::multiset<std::string> answers;
  for (auto& f : calls) {
    auto a = f.get();
    answers.insert(fmt::format("{} {}", a.status, a.message()));
  }
  const std::string lost = "500 Installation fehlgeschlagen: extension myext is already installed";
  // Which call wins is open, so the answers are compared as a multiset: one success and two
  // refusals in any order.
  EXPECT_EQ(answers, (std::multiset<std::string>{"200 Extension installiert", lost, lost}));
  EXPECT_EQ(pathsOf(extRoot()), (std::vector<std::string>{"myext", "myext/lib", "myext/lib/a.txt", "myext/manifest.json"}));
  // The winner's file must be whole, since a losing install that cleaned up or unpacked over it
  // would show here.
  EXPECT_EQ(treeOf(extRoot())["myext/lib/a.txt"], fmt::format("file {:o} alpha", 0644 & ~currentUmask()));
  EXPECT_TRUE(hasRecord("myext"));
}

TEST_F(CatalogueTest, LeftoversInTheRootAreReplacedOrRemoved) {
  // A directory of the id without a record (left by hand or by a crash) and a staging
  // directory whose install no longer runs.
  fs::create_directories(extRoot() + "/myext/stale");
  // Both leftovers are empty directories without a database row. The record decides whether an id
  // is installed, so the directory named myext must not block the install.
  fs::create_directories(extRoot() + "/.staging-abc123/myext");
  serveArchive("ok.tar.gz", tarGz({tarFile("myext/manifest.json", manifestFor("myext"))}));
  auto a = installArchive("ok.tar.gz");
  ASSERT_EQ(a.status, 200) << a.raw;
  // stale is gone, so the old directory was replaced and not merged into, and the abandoned
  // staging directory has been cleared away as well.
  EXPECT_EQ(pathsOf(extRoot()), (std::vector<std::string>{"myext", "myext/manifest.json"}));
}

}  // namespace
}  // namespace hd::test
