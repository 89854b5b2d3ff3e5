// Sites and the web server: virtual hosts, redirect hosts, nginx directives, PHP, OPcache,
// Composer, git, cron, protected directories, error pages, quotas, slices, traffic, web
// statistics and screenshots.
#include <algorithm>

#include "fake-agent/routes_util.hpp"
#include "fake-agent/sites.hpp"

namespace hd::fake {

namespace {

using namespace util;

// What the site routes remember between requests. Maps whose comment names two things use key() to
// join both parts, so a reader must pass the same parts in the same order as the writer did.
struct SitesState {
  std::map<std::string, object> sites;  // by Linux user
  std::map<std::string, object> redirects;
  std::map<std::string, std::string> directives;
  std::vector<std::string> php{"8.1", "8.2", "8.3"};
  std::map<std::string, object> phpConfig;
  // By PHP version. A stored 0 differs from a missing entry: see the status route, which fills in
  // a starting figure only when nothing is stored.
  std::map<std::string, std::int64_t> opcacheHits;
  std::map<std::uint64_t, object> cron;
  std::map<std::string, object> htpasswd;   // user, path
  std::map<std::string, object> errorDocs;  // user, status code
  std::map<std::string, object> quotas;
  std::map<std::string, object> slices;
  std::map<std::string, object> git;  // user, domain
  // By user and domain; true once a Composer install or update was requested.
  std::map<std::string, bool> vendor;
  std::map<std::string, std::string> reports;  // user, domain
  std::vector<object> screenshotSites;
};

SitesState& sitesState(Call& c) { return c.state.get<SitesState>(); }

// Returns the record of a user and creates it with defaults on first use, so a route that calls
// this for an unknown user brings a site into being. Routes that must not do so use find on the
// map. The reference stays valid while other users are added, but not after this user is erased.
object& site(Call& c, const std::string& user) {
  auto& s = sitesState(c).sites[user];
  // A new map entry is an empty object, which is how the first use is recognised. A filled record
  // is never reset here.
  if (s.empty()) {
    s["username"] = user;
    s["domain"] = "";
    s["document_root"] = "/var/www/" + user + "/public_html";
    s["php_version"] = "8.3";
    s["enabled"] = true;
    s["suspended"] = false;
    // Has to be an array from the start, because addVhost and the vhost delete call as_array on
    // it, which throws for another kind.
    s["vhosts"] = array{};
  }
  return s;
}

// Adds a name once and keeps the order of arrival. Empty names are ignored, which matters because
// a new site starts with an empty domain. The comparison is exact, so names differing in case
// count as two.
void addVhost(object& s, const std::string& domain) {
  if (domain.empty()) return;
  auto& v = s["vhosts"].as_array();
  for (const auto& d : v)
    if (d == value(domain)) return;
  v.emplace_back(domain);
}

// Balanced braces and a final semicolon or brace: enough to tell a typo from a directive.
std::string checkDirectives(std::string_view d) {
  // For "location / { deny all; }" the depth goes to 1 and back to 0, and the last character is a
  // brace, so the text passes.
  int depth = 0;
  for (char ch : d) {
    if (ch == '{') ++depth;
    // Returned at once, because a later opening brace would bring the count back to zero: "}{"
    // ends at depth 0 but is still refused.
    if (ch == '}' && --depth < 0) return "unexpected \"}\"";
  }
  if (depth != 0) return "unexpected end of file, expecting \"}\"";
  auto last = d.find_last_not_of(" \t\r\n");
  // Trailing blanks and line breaks are skipped first. Text with nothing else in it gives npos and
  // is accepted, so directives can be cleared. "deny all" without its semicolon is refused.
  if (last != std::string_view::npos && d[last] != ';' && d[last] != '}') return "unexpected end of file, expecting \";\"";
  return {};
}

// Makes a commit record with a new hash and the current time at each call. A caller that needs the
// same commit again has to keep the object.
object commit(std::string_view message) {
  return {{"hash", randomHex(20)}, {"message", message}, {"author", "Deploy Bot <deploy@example.com>"}, {"date", now()}};
}

// Unsigned, because values such as 0x89 do not fit a signed char in a braced list.
constexpr unsigned char kPNG[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                                  0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                                  0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78,
                                  0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
                                  0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

void siteRoutes(Router& r) {
  r.add("POST", "/api/v1/sites", [](Call& c) {
    auto b = body(c);
    auto user = str(b, "username");
    if (user.empty()) return badRequest("username is required");
    auto& s = site(c, user);
    // Lays the request over the defaults: a php_version of "8.2" replaces "8.3", while fields not
    // sent keep their value. Sending the same user again updates the existing site.
    for (const auto& kv : b) s[kv.key()] = kv.value();
    addVhost(s, str(b, "domain"));
    return done();
  });
  r.add("PUT", "/api/v1/sites/{user}/reconfigure", [](Call& c) {
    // The request carries the whole configuration: the site then serves its domain and
    // exactly the extra names sent, names no longer sent are dropped.
    auto b = body(c);
    auto& s = site(c, c.param("user"));
    for (const auto& kv : b) s[kv.key()] = kv.value();
    s["vhosts"] = array{};
    // Read from the site and not from the request, so a request without a domain keeps serving the
    // stored one.
    addVhost(s, str(s, "domain"));
    for (const auto& a : strings(b, "aliases")) addVhost(s, a);
    return done();
  });
  r.add("DELETE", "/api/v1/sites/{user}", [](Call& c) {
    removeSiteOf(c.state, c.param("user"));
    return done();
  });
  r.add("DELETE", "/api/v1/sites/{user}/vhost/{domain}", [](Call& c) {
    // An unknown user is left unknown and still gets done. Only the list of names changes; the
    // site's domain field stays as it is.
    auto it = sitesState(c).sites.find(c.param("user"));
    if (it != sitesState(c).sites.end()) {
      auto& v = it->second["vhosts"].as_array();
      v.erase(std::remove(v.begin(), v.end(), value(c.param("domain"))), v.end());
    }
    return done();
  });
  // Each handler captures its flag by value, since the loop variables are gone when a request
  // arrives. Suspended and enabled are separate fields, so a disabled site that is suspended and
  // then restored is still disabled.
  for (auto [action, suspended] : {std::pair{"suspend", true}, std::pair{"restore", false}}) {
    r.add("POST", std::string("/api/v1/sites/{user}/") + action, [suspended](Call& c) {
      site(c, c.param("user"))["suspended"] = suspended;
      return done();
    });
  }
  for (auto [action, enabled] : {std::pair{"enable", true}, std::pair{"disable", false}}) {
    r.add("POST", std::string("/api/v1/sites/{user}/") + action, [enabled](Call& c) {
      site(c, c.param("user"))["enabled"] = enabled;
      return done();
    });
  }
  r.add("GET", "/api/v1/sites/{user}/disk-usage", [](Call& c) {
    // The figure is taken as megabytes and turned into bytes: 100 becomes 104857600.
    return Reply::data(object{{"bytes", stable(c.param("user"), 20, 900) * 1024 * 1024}});
  });
  // Runs nothing and only echoes the command line: binary "php" with argument "-v" gives "ran: php
  // -v" and exit code 0.
  r.add("POST", "/api/v1/sites/{user}/cli", [](Call& c) {
    auto b = body(c);
    std::string line = str(b, "binary");
    for (const auto& a : strings(b, "args")) line += " " + a;
    return Reply::data(object{{"stdout", "ran: " + line + "\n"}, {"stderr", ""}, {"exit_code", 0}});
  });
  r.add("GET", "/api/v1/sites/{user}/nginx-directives", [](Call& c) {
    // A user without stored directives gets an empty string, not an error.
    return Reply::data(object{{"directives", sitesState(c).directives[c.param("user")]}});
  });
  r.add("PUT", "/api/v1/sites/{user}/nginx-directives", [](Call& c) {
    auto d = str(body(c), "directives");
    // Checked before storing, so a refused text leaves the earlier directives in force.
    if (auto err = checkDirectives(d); !err.empty()) return badRequest("invalid nginx directives: " + err);
    sitesState(c).directives[c.param("user")] = d;
    return done();
  });
  r.add("POST", "/api/v1/nginx/validate-directives", [](Call& c) {
    auto err = checkDirectives(str(body(c), "directives"));
    // Faulty directives are a normal result here, reported with valid false and the reason,
    // whereas the PUT route above answers them with badRequest.
    return Reply::data(object{{"valid", err.empty()}, {"error", err}});
  });
  r.add("POST", "/api/v1/redirect-vhost", [](Call& c) {
    auto b = body(c);
    if (str(b, "domain").empty()) return badRequest("domain is required");
    sitesState(c).redirects[str(b, "domain")] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/redirect-vhost/{domain}", [](Call& c) {
    sitesState(c).redirects.erase(c.param("domain"));
    return done();
  });
  r.add("GET", "/api/v1/sites/{user}/screenshot", [](Call&) {
    // The length is passed explicitly because the bytes contain zeros; built as a C string, the
    // image would end at the first one.
    return Reply::raw(200, std::string(reinterpret_cast<const char*>(kPNG), sizeof kPNG), "image/png");
  });
  r.add("POST", "/api/v1/screenshots/refresh", [](Call& c) {
    auto b = body(c);
    // A missing or wrongly typed list is ignored, as are elements that are not objects. Entries
    // add up over several calls.
    if (auto* s = b.if_contains("sites"); s && s->is_array())
      for (const auto& e : s->get_array())
        if (e.is_object()) sitesState(c).screenshotSites.push_back(e.get_object());
    return done();
  });
}

void phpRoutes(Router& r) {
  r.add("GET", "/api/v1/php-versions", [](Call& c) { return Reply::data(toArray(sitesState(c).php)); });
  r.add("GET", "/api/v1/php-versions/available", [](Call&) {
    return Reply::data(toArray({"7.4", "8.0", "8.1", "8.2", "8.3", "8.4"}));
  });
  r.add("GET", "/api/v1/php-versions/{version}/modules", [](Call&) {
    return Reply::data(toArray({"bcmath", "curl", "gd", "intl", "mbstring", "mysql", "opcache", "xml", "zip"}));
  });
  r.add("DELETE", "/api/v1/php-versions/{version}", [](Call& c) {
    auto& v = sitesState(c).php;
    v.erase(std::remove(v.begin(), v.end(), c.param("version")), v.end());
    return done();
  });
  r.add("POST", "/api/v1/php-versions/install", [](Call& c) {
    auto version = str(body(c), "version");
    if (version.empty()) return badRequest("version is required");
    auto& v = sitesState(c).php;
    // Installing a version that is already there changes nothing, so the list has no doubles. It
    // is then sorted as text, which puts an added "7.4" in front of "8.1".
    if (std::find(v.begin(), v.end(), version) == v.end()) v.push_back(version);
    std::sort(v.begin(), v.end());
    return done();
  });
  r.add("PUT", "/api/v1/phpconfig/{user}", [](Call& c) {
    sitesState(c).phpConfig[c.param("user")] = body(c);
    return done();
  });
  r.add("GET", "/api/v1/opcache/{version}/status", [](Call& c) {
    // try_emplace stores the starting figure only if the version has none yet, and otherwise
    // returns what is there. After a reset it therefore finds 0 and keeps it.
    auto hits = sitesState(c).opcacheHits.try_emplace(c.param("version"), 48213).first->second;
    std::int64_t misses = 1187;
    // The casts avoid integer division. With the starting figure this is 48213 of 49400, about
    // 97.6 percent; after a reset it is 0.
    double rate = hits + misses > 0 ? 100.0 * static_cast<double>(hits) / static_cast<double>(hits + misses) : 0;
    return Reply::data(object{{"enabled", true},
                              {"memory_used", 41943040},
                              {"memory_free", 92274688},
                              {"memory_wasted", 1048576},
                              {"waste_percentage", 0.78},
                              {"cached_scripts", 1532},
                              {"cache_hits", hits},
                              {"cache_misses", misses},
                              {"hit_rate", rate}});
  });
  r.add("POST", "/api/v1/opcache/{version}/reset", [](Call& c) {
    // Stores 0 instead of erasing the entry, as an erased entry would get the starting figure back
    // at the next status request.
    sitesState(c).opcacheHits[c.param("version")] = 0;
    return done();
  });
}

void composerAndGitRoutes(Router& r) {
  r.add("GET", "/api/v1/sites/{user}/composer/status", [](Call& c) {
    const auto& user = c.param("user");
    auto domain = query(c, "domain");
    // Only vendor_installed and document_root depend on state. The first is false until install or
    // update has run for the same user and domain; the second goes through site() and so creates
    // the record of an unknown user.
    return Reply::data(object{{"composer_json", true},
                              {"composer_lock", true},
                              {"vendor_installed", sitesState(c).vendor[key({user, domain})]},
                              {"composer_available", true},
                              {"document_root", str(site(c, user), "document_root")}});
  });
  for (const char* action : {"install", "update"}) {
    r.add("POST", std::string("/api/v1/sites/{user}/composer/") + action, [action](Call& c) {
      // The domain comes from the body here and from the query in the status route; both must be
      // the same text to reach the same entry.
      sitesState(c).vendor[key({c.param("user"), str(body(c), "domain")})] = true;
      return Reply::data(object{{"output", fmt::format("Running composer {}\nGenerating optimized autoload files\n",
                                                       action)}});
    });
  }
  r.add("POST", "/api/v1/sites/{user}/git/init", [](Call& c) {
    auto b = body(c);
    if (str(b, "repo_url").empty()) return badRequest("repo_url is required");
    object g{{"enabled", true},
             {"repo_url", str(b, "repo_url")},
             {"branch", str(b, "branch", "main")},
             {"last_commit", commit("Initial commit")},
             {"updated_at", now()}};
    // A second init for the same user and domain replaces the earlier repository, including its
    // last commit. The branch is "main" unless one was sent.
    sitesState(c).git[key({c.param("user"), str(b, "domain")})] = g;
    return Reply::data(g);
  });
  r.add("GET", "/api/v1/sites/{user}/git/status", [](Call& c) {
    auto it = sitesState(c).git.find(key({c.param("user"), query(c, "domain")}));
    // Having no repository is a normal state here, answered with enabled false, while a deploy
    // without one is answered with notFound.
    if (it == sitesState(c).git.end()) return Reply::data(object{{"enabled", false}});
    return Reply::data(it->second);
  });
  r.add("GET", "/api/v1/sites/{user}/git/log", [](Call& c) {
    auto it = sitesState(c).git.find(key({c.param("user"), query(c, "domain")}));
    array commits;
    if (it != sitesState(c).git.end()) {
      // The stored commit comes first, so the log agrees with the status route. The two after it
      // are made anew for each request and change their hashes.
      commits.push_back(it->second.at("last_commit"));
      commits.push_back(commit("Add contact page"));
      commits.push_back(commit("Initial commit"));
    }
    auto limit = query(c, "limit");
    // The smaller of both numbers is used because resize would fill up with null values: limit 2
    // leaves two commits, limit 10 leaves all three.
    if (!limit.empty()) commits.resize(std::min<std::size_t>(commits.size(), std::stoul(limit)));
    return Reply::data(commits);
  });
  r.add("POST", "/api/v1/sites/{user}/git/deploy", [](Call& c) {
    auto it = sitesState(c).git.find(key({c.param("user"), str(body(c), "domain")}));
    if (it == sitesState(c).git.end()) return notFound("git repository");
    // Kept in a variable so that the hash returned is the one stored; status and log then show
    // this deploy as the latest commit.
    auto cm = commit("Deploy");
    it->second["last_commit"] = cm;
    it->second["updated_at"] = now();
    return Reply::data(object{{"commit", cm.at("hash")}});
  });
  r.add("DELETE", "/api/v1/sites/{user}/git", [](Call& c) {
    sitesState(c).git.erase(key({c.param("user"), query(c, "domain")}));
    return done();
  });
}

void hostingRoutes(Router& r) {
  r.add("POST", "/api/v1/cron/install", [](Call& c) {
    auto b = body(c);
    auto id = num(b, "job_id");
    // Tested before the cast to an unsigned key, where -1 would turn into a huge number.
    // Installing a job under an id already in use replaces it.
    if (id <= 0) return badRequest("job_id is required");
    sitesState(c).cron[static_cast<std::uint64_t>(id)] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/cron/{id}", [](Call& c) {
    // strtoull gives 0 for text that is not a number. No job is stored under 0, so nothing is
    // erased then.
    sitesState(c).cron.erase(std::strtoull(c.param("id").c_str(), nullptr, 10));
    return done();
  });
  r.add("POST", "/api/v1/htpasswd", [](Call& c) {
    auto b = body(c);
    // One entry for each pair of user and path. The delete route reads the same two fields from
    // its body to find it.
    sitesState(c).htpasswd[key({str(b, "username"), str(b, "path")})] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/htpasswd", [](Call& c) {
    auto b = body(c);
    sitesState(c).htpasswd.erase(key({str(b, "username"), str(b, "path")}));
    return done();
  });
  r.add("POST", "/api/v1/errordocs", [](Call& c) {
    auto b = body(c);
    // The status code is turned into text for the key, so 404 is stored under the user and "404".
    sitesState(c).errorDocs[key({str(b, "username"), std::to_string(num(b, "status_code"))})] = b;
    return done();
  });
  r.add("DELETE", "/api/v1/errordocs", [](Call& c) {
    auto b = body(c);
    sitesState(c).errorDocs.erase(key({str(b, "username"), std::to_string(num(b, "status_code"))}));
    return done();
  });
  r.add("POST", "/api/v1/quota", [](Call& c) {
    auto b = body(c);
    sitesState(c).quotas[str(b, "username")] = b;
    return done();
  });
  r.add("POST", "/api/v1/slices", [](Call& c) {
    auto b = body(c);
    sitesState(c).slices[str(b, "username")] = b;
    return done();
  });
  r.add("GET", "/api/v1/traffic/{user}", [](Call& c) {
    const auto& u = c.param("user");
    // The suffixes give each of the three figures its own input text, so that they are not all
    // derived from the bare user name.
    return Reply::data(object{{"inbound_bytes", stable(u + "in", 1, 500) * 1048576},
                              {"outbound_bytes", stable(u + "out", 10, 5000) * 1048576},
                              {"requests", stable(u + "req", 1000, 90000)}});
  });
  r.add("GET", "/api/v1/stats/{user}/domains", [](Call& c) {
    // Looked up with find, so asking for statistics does not create a site. An unknown user gets
    // an empty list.
    auto it = sitesState(c).sites.find(c.param("user"));
    if (it == sitesState(c).sites.end()) return Reply::data(array{});
    return Reply::data(it->second.at("vhosts"));
  });
  r.add("POST", "/api/v1/stats/generate", [](Call& c) {
    auto b = body(c);
    auto user = str(b, "username");
    auto domain = str(b, "domain");
    // An empty domain stands for all of the user's sites and becomes "all" in the path. The entry
    // below is still kept under the empty domain, as sent. No file is written.
    auto path = "/var/www/" + user + "/stats/" + (domain.empty() ? std::string("all") : domain) + "/index.html";
    sitesState(c).reports[key({user, domain})] = path;
    return Reply::data(object{{"report_path", path}});
  });
  r.add("GET", "/api/v1/stats/{user}/report", [](Call& c) {
    auto domain = query(c, "domain");
    // The page is made at the time of the request and does not depend on a report having been
    // generated. Without a domain, the user name goes into the title and heading.
    auto html = fmt::format(
        "<!DOCTYPE html><html><head><title>Statistics {0}</title></head><body><h1>Web statistics for {0}</h1>"
        "<p>Visits: {1}</p></body></html>\n",
        domain.empty() ? c.param("user") : domain, stable(c.param("user") + domain, 100, 9000));
    return Reply::raw(200, html, "text/html; charset=utf-8");
  });
}

}  // namespace

// Names come in sorted order, since they are the keys of a std::map. This includes users whose
// record was created by site() without a POST to the sites route.
std::vector<std::string> siteUsers(State& st) {
  std::vector<std::string> out;
  for (const auto& [user, _] : st.get<SitesState>().sites) out.push_back(user);
  return out;
}

// Ids come in ascending order and cover the jobs of all users.
std::vector<std::uint64_t> cronJobIDs(State& st) {
  std::vector<std::uint64_t> out;
  for (const auto& [id, _] : st.get<SitesState>().cron) out.push_back(id);
  return out;
}

// Shared by the delete route and code outside this file. The result tells whether there was a site
// record; quota, slice, directives and cron jobs of the user are removed even if there was none.
bool removeSiteOf(State& st, const std::string& user) {
  auto& S = st.get<SitesState>();
  bool had = S.sites.erase(user) > 0;
  S.quotas.erase(user);
  S.slices.erase(user);
  S.directives.erase(user);
  // Jobs are kept by id, so all of them are searched for the username that was sent when they were
  // installed.
  std::erase_if(S.cron, [&](const auto& kv) { return util::str(kv.second, "username") == user; });
  return had;
}

// Adds all four groups of routes to one router; a new group has to be called here too.
void registerSiteRoutes(Router& r) {
  siteRoutes(r);
  phpRoutes(r);
  composerAndGitRoutes(r);
  hostingRoutes(r);
}

}  // namespace hd::fake
