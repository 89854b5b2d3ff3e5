// WordPress installations: a record per (Linux user, document root, path). An address the
// agent has not installed reads as a found installation with default values, as the real
// agent finds installations that the panel did not make.
#include <algorithm>

#include "fake-agent/files.hpp"
#include "fake-agent/routes_util.hpp"
#include "fake-agent/wp_sites.hpp"

namespace hd::fake {

namespace {

using namespace util;

// Answers the WordPress routes from records held in the agent's state, without touching a disk or
// a database. A handler takes the request body, builds a key from its address with addr(), gets
// the record through install() and reads or changes it in place before it replies. WPState is what
// the handlers share; the functions at the end of the file read its installations and migrations
// and set its export size from outside the routes. Because install() creates what it does not
// find, a plain read also leaves a record behind, and a later listing includes it.
struct WPState {
  std::map<std::string, object> installs;
  std::vector<MigratedBackup> migrations;
  std::optional<std::uint64_t> exportBytes;
};

// One user can have several installations under one document root as long as wp_path differs. Code
// that erases or copies a record must build the key from the same three parts, or it addresses
// another record.
std::string addr(const object& b) { return key({str(b, "linux_username"), str(b, "document_root"), str(b, "wp_path")}); }

// Plugins and themes share this shape, which lets the add, update and delete code work on both
// lists.
object plugin(std::string_view name, std::string_view status, std::string_view version, std::string_view update) {
  return {{"name", name}, {"status", status}, {"version", version}, {"update", update}};
}

// Finds the record or fills in a new one. operator[] inserts an empty object for an unknown key,
// and emptiness marks it as new, so a filled record is returned as it stands. The reference points
// into the map and stays valid while other records are inserted, until this one is erased.
object& install(Call& c, const object& b) {
  auto& w = c.state.get<WPState>().installs[addr(b)];
  if (w.empty()) {
    auto user = str(b, "linux_username");
    // Other code counts on these keys: details() and cache-status read them with at(), and the
    // list routes expect arrays. Plugins and themes each start with one item that has an update
    // and one that has none, so an update route has something to change.
    w = object{{"wp_version", "6.4.3"},
               {"site_url", "https://" + (user.empty() ? std::string("example.com") : user + ".example.com")},
               {"site_title", "My WordPress Site"},
               {"admin_user", "admin"},
               {"plugins", array{plugin("akismet", "active", "5.3", "available"), plugin("hello-dolly", "inactive", "1.7.2", "none")}},
               {"themes", array{plugin("twentytwentyfour", "active", "1.0", "none"), plugin("twentytwentythree", "inactive", "1.3", "available")}},
               {"core_update", "available"},
               {"users", array{object{{"ID", 1}, {"user_login", "admin"}, {"user_email", "admin@example.com"}, {"roles", "administrator"}}}},
               {"maintenance", false},
               {"debug", false},
               {"cache", object{{"plugin", ""}, {"enabled", false}}}};
  }
  return w;
}

object details(const object& w) {
  object d;
  for (const char* k : {"wp_version", "site_url", "site_title", "admin_user", "plugins", "themes", "core_update"}) d[k] = w.at(k);
  return d;
}

// Returns the array inside the record, not a copy, so changes made through it outlast the request.
array& list(object& w, std::string_view k) { return w[k].as_array(); }

// The pointer goes into the array, so do not keep it across an insertion or removal. Null means
// that no item has exactly this name.
object* findItem(array& a, std::string_view name) {
  for (auto& e : a)
    if (str(e.as_object(), "name") == name) return &e.as_object();
  return nullptr;
}

// Adding a slug twice leaves one item. The second call keeps the version and can turn the item on
// but not off: with activate false, an active item stays active.
void addItem(array& a, std::string_view slug, bool activate) {
  if (auto* p = findItem(a, slug)) {
    if (activate) (*p)["status"] = "active";
    return;
  }
  a.push_back(plugin(slug, activate ? "active" : "inactive", "1.0.0", "none"));
}

// Setting every theme in one pass keeps at most one slug active. A slug that is not in the list
// would leave all themes inactive, so callers add it or look for it first.
void activateTheme(array& themes, std::string_view slug) {
  for (auto& e : themes) e.as_object()["status"] = str(e.as_object(), "name") == slug ? "active" : "inactive";
}

std::string slugOfZip(std::string_view zip) {
  // /tmp/seo-pack.zip becomes seo-pack. Without a slash, find_last_of gives npos and npos + 1
  // wraps to 0, so the whole name is kept.
  auto name = zip.substr(zip.find_last_of('/') + 1);
  if (name.ends_with(".zip")) name.remove_suffix(4);
  return std::string(name);
}

Reply staging(Call& c, const object& b) {
  auto& src = install(c, b);
  auto path = str(b, "target_path");
  if (path.empty()) return badRequest("target_path is required");
  // A full copy with its plugins, themes and users, so later changes to the staging site do not
  // reach the source.
  object copy = src;
  copy["site_url"] = str(b, "target_url");
  // The copy is stored with target_path as document root and an empty wp_path. delete-staging
  // builds the same key from staging_path, so the two must change together. A record already at
  // that address is overwritten.
  object at{{"linux_username", str(b, "linux_username")}, {"document_root", path}, {"wp_path", ""}};
  c.state.get<WPState>().installs[addr(at)] = copy;
  return Reply::data(object{{"staging_path", path},
                            {"staging_url", str(b, "target_url")},
                            {"staging_db_name", str(b, "linux_username") + "_stg_" + randomHex(3)},
                            {"nginx_config_path", "/etc/nginx/sites-enabled/" + str(b, "staging_domain") + ".conf"}});
}

void wordpressRoutes(Router& r) {
  r.add("POST", "/api/v1/wordpress", [](Call& c) {
    auto b = body(c);
    if (str(b, "db_name").empty() || str(b, "admin_user").empty()) return badRequest("db_name and admin_user are required");
    // Erasing first makes install() build fresh defaults, so a new installation at a used address
    // drops the old plugins, themes and users. It also ensures that users[0] below exists, even if
    // the earlier record had lost its users.
    c.state.get<WPState>().installs.erase(addr(b));
    auto& w = install(c, b);
    w["wp_version"] = "6.5.3";
    w["site_url"] = str(b, "site_url");
    w["site_title"] = str(b, "site_title");
    w["admin_user"] = str(b, "admin_user");
    w["core_update"] = "none";
    list(w, "users")[0].as_object()["user_login"] = str(b, "admin_user");
    return Reply::data(object{{"wp_version", "6.5.3"}});
  });
  r.add("DELETE", "/api/v1/wordpress", [](Call& c) {
    // Erasing an unknown address is no error and gets the same answer. A later read of the address
    // finds the default record again.
    c.state.get<WPState>().installs.erase(addr(body(c)));
    return done();
  });
  r.add("POST", "/api/v1/wordpress/details", [](Call& c) { return Reply::data(details(install(c, body(c)))); });
  r.add("POST", "/api/v1/wordpress/autologin", [](Call& c) {
    auto& w = install(c, body(c));
    return Reply::data(object{{"redirect_url", str(w, "site_url") + "/wp-login.php?hostdeck_token=" + randomHex(16)}});
  });
  r.add("POST", "/api/v1/wordpress/reset-password", [](Call& c) {
    // Called only so that the address has a record. The generated password goes into the answer
    // and is not stored.
    install(c, body(c));
    return Reply::data(object{{"new_password", randomHex(10)}});
  });
  r.add("POST", "/api/v1/wordpress/update-core", [](Call& c) {
    auto& w = install(c, body(c));
    // Both fields change together, so details stops reporting an update once the version is the
    // new one.
    w["wp_version"] = "6.5.3";
    w["core_update"] = "none";
    return done();
  });
  for (auto [path, field] : {std::pair{"/api/v1/wordpress/update-plugins", "plugins"},
                             std::pair{"/api/v1/wordpress/update-themes", "themes"}}) {
    // The field name is captured by value because the loop variables are gone by the time a
    // request arrives.
    r.add("POST", path, [field](Call& c) {
      auto b = body(c);
      auto& items = list(install(c, b), field);
      auto slugs = strings(b, "slugs");
      for (auto& e : items) {
        auto& o = e.as_object();
        // An empty slugs list means all items. With just akismet in it, hello-dolly is left alone,
        // and a slug that matches nothing is passed over without an error.
        if (slugs.empty() || std::find(slugs.begin(), slugs.end(), str(o, "name")) != slugs.end()) o["update"] = "none";
      }
      return done();
    });
  }
  r.add("POST", "/api/v1/wordpress/plugin/toggle", [](Call& c) {
    auto b = body(c);
    auto* p = findItem(list(install(c, b), "plugins"), str(b, "slug"));
    if (!p) return notFound("plugin " + str(b, "slug"));
    auto action = str(b, "action");
    // Without an action the status flips. With one, only the word activate turns the plugin on;
    // any other word turns it off, whatever the status was.
    bool on = action.empty() ? str(*p, "status") != "active" : action == "activate";
    (*p)["status"] = on ? "active" : "inactive";
    return done();
  });
  r.add("POST", "/api/v1/wordpress/plugin/install", [](Call& c) {
    auto b = body(c);
    if (str(b, "slug").empty()) return badRequest("slug is required");
    addItem(list(install(c, b), "plugins"), str(b, "slug"), flag(b, "activate"));
    return done();
  });
  r.add("POST", "/api/v1/wordpress/plugin/upload", [](Call& c) {
    auto b = body(c);
    if (str(b, "zip_path").empty()) return badRequest("zip_path is required");
    // The slug comes from the file name alone. The archive is not opened, so it need not exist.
    addItem(list(install(c, b), "plugins"), slugOfZip(str(b, "zip_path")), flag(b, "activate"));
    return done();
  });
  r.add("POST", "/api/v1/wordpress/theme/install", [](Call& c) {
    auto b = body(c);
    if (str(b, "slug").empty()) return badRequest("slug is required");
    auto& themes = list(install(c, b), "themes");
    // Added as inactive even when activation is wanted: addItem() would mark it active beside the
    // current theme, while activateTheme() also switches the others off.
    addItem(themes, str(b, "slug"), false);
    if (flag(b, "activate")) activateTheme(themes, str(b, "slug"));
    return done();
  });
  r.add("POST", "/api/v1/wordpress/theme/upload", [](Call& c) {
    auto b = body(c);
    if (str(b, "zip_path").empty()) return badRequest("zip_path is required");
    auto& themes = list(install(c, b), "themes");
    auto slug = slugOfZip(str(b, "zip_path"));
    addItem(themes, slug, false);
    if (flag(b, "activate")) activateTheme(themes, slug);
    return done();
  });
  r.add("POST", "/api/v1/wordpress/theme/activate", [](Call& c) {
    auto b = body(c);
    auto& themes = list(install(c, b), "themes");
    if (!findItem(themes, str(b, "slug"))) return notFound("theme " + str(b, "slug"));
    activateTheme(themes, str(b, "slug"));
    return done();
  });
  for (auto [path, field] : {std::pair{"/api/v1/wordpress/plugin/delete", "plugins"},
                             std::pair{"/api/v1/wordpress/theme/delete", "themes"}}) {
    r.add("POST", path, [field](Call& c) {
      auto b = body(c);
      auto& items = list(install(c, b), field);
      // Written out because erase() needs an iterator, which findItem() does not give. The status
      // is not looked at, so an active item can be deleted too.
      auto it = std::find_if(items.begin(), items.end(),
                             [&](const value& e) { return str(e.as_object(), "name") == str(b, "slug"); });
      if (it == items.end()) return notFound(str(b, "slug"));
      items.erase(it);
      return done();
    });
  }
  r.add("POST", "/api/v1/wordpress/users", [](Call& c) { return Reply::data(install(c, body(c)).at("users")); });
  r.add("POST", "/api/v1/wordpress/users/create", [](Call& c) {
    auto b = body(c);
    if (str(b, "username").empty()) return badRequest("username is required");
    auto& users = list(install(c, b), "users");
    // The new ID is one above the highest present, or 1 in an empty list. IDs 1 and 4 give 5, so
    // gaps are not filled, but the number of a deleted highest user is used again.
    std::int64_t id = 1;
    for (const auto& u : users) id = std::max(id, num(u.as_object(), "ID") + 1);
    users.push_back(object{{"ID", id}, {"user_login", str(b, "username")}, {"user_email", str(b, "email")},
                           {"roles", str(b, "role", "subscriber")}});
    return done();
  });
  r.add("POST", "/api/v1/wordpress/users/delete", [](Call& c) {
    auto b = body(c);
    auto& users = list(install(c, b), "users");
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const value& u) { return num(u.as_object(), "ID") == num(b, "user_id"); });
    if (it == users.end()) return notFound("user " + std::to_string(num(b, "user_id")));
    users.erase(it);
    return done();
  });
  r.add("POST", "/api/v1/wordpress/users/update-password", [](Call& c) {
    auto b = body(c);
    // Checks only that the user exists. The records hold no passwords, so a match changes nothing.
    for (const auto& u : list(install(c, b), "users"))
      if (num(u.as_object(), "ID") == num(b, "user_id")) return done();
    return notFound("user " + std::to_string(num(b, "user_id")));
  });
  for (const char* p : {"/api/v1/wordpress/db-optimize", "/api/v1/wordpress/cache-flush"}) {
    r.add("POST", p, [](Call& c) {
      install(c, body(c));
      return done();
    });
  }
  r.add("POST", "/api/v1/wordpress/db-import", [](Call& c) {
    auto b = body(c);
    // Refused before install(), so a request without sql_path leaves no record.
    if (str(b, "sql_path").empty()) return badRequest("sql_path is required");
    install(c, b);
    return done();
  });
  r.add("POST", "/api/v1/wordpress/export-db", [](Call& c) {
    auto b = body(c);
    // A size set through setWordPressExportSize() wins and returns before install(), so this
    // answer creates no record. The test is for a value being present, so a size of 0 also takes
    // this branch.
    if (auto n = c.state.get<WPState>().exportBytes) return Reply::generated(*n, 64 * 1024, {}, "application/sql");
    auto& w = install(c, b);
    auto dump = fmt::format("-- MariaDB dump of {}\nINSERT INTO wp_options VALUES (1,'siteurl','{}','yes');\n",
                            str(b, "linux_username"), str(w, "site_url"));
    auto rep = Reply::raw(200, dump, "application/sql");
    rep.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + str(b, "linux_username") + "-wordpress.sql\"");
    return rep;
  });
  r.add("POST", "/api/v1/wordpress/search-replace", [](Call& c) {
    auto b = body(c);
    auto& w = install(c, b);
    if (str(b, "old_url").empty() || str(b, "new_url").empty()) return badRequest("old_url and new_url are required");
    // The whole address must be equal: an old_url that differs by a trailing slash changes nothing
    // and still answers done.
    if (str(w, "site_url") == str(b, "old_url")) w["site_url"] = str(b, "new_url");
    return done();
  });
  for (auto [p, field] : {std::pair{"/api/v1/wordpress/maintenance-mode", "maintenance"},
                          std::pair{"/api/v1/wordpress/debug-mode", "debug"}}) {
    r.add("POST", p, [field](Call& c) {
      auto b = body(c);
      // Stores the wanted state instead of flipping it, so repeating a request has no further
      // effect.
      install(c, b)[field] = flag(b, "enable");
      return done();
    });
  }
  r.add("POST", "/api/v1/wordpress/cache-status", [](Call& c) {
    auto& w = install(c, body(c));
    // This is a copy, so the two figures added below go into the answer and not into the record.
    auto cache = w.at("cache").as_object();
    cache["object_cache"] = false;
    cache["page_cache_hits"] = 1287;
    return Reply::data(cache);
  });
  r.add("POST", "/api/v1/wordpress/cache-setup", [](Call& c) {
    auto b = body(c);
    if (str(b, "plugin").empty()) return badRequest("plugin is required");
    // Replaces the whole object, so nothing of an earlier cache plugin remains.
    install(c, b)["cache"] = object{{"plugin", str(b, "plugin")}, {"enabled", true}};
    return done();
  });
  r.add("POST", "/api/v1/wordpress/security-scan", [](Call& c) {
    install(c, body(c));
    return Reply::data(object{{"issues", array{object{{"severity", "medium"}, {"message", "XML-RPC is enabled"}}}},
                              {"score", 82},
                              {"scanned_at", now()}});
  });
  r.add("POST", "/api/v1/wordpress/verify-checksums", [](Call& c) {
    install(c, body(c));
    return Reply::data(object{{"success", true}, {"modified_files", array{}}, {"checked_files", 1873}});
  });
  r.add("POST", "/api/v1/wordpress/harden", [](Call& c) {
    auto b = body(c);
    install(c, b);
    auto actions = strings(b, "actions");
    return Reply::data(object{{"applied", toArray(actions)}, {"failed", array{}}});
  });
  r.add("POST", "/api/v1/wordpress/wp-cli", [](Call& c) {
    auto b = body(c);
    install(c, b);
    // The command is not run. It comes back inside the success text, which shows a caller what
    // arrived.
    return Reply::data(object{{"output", "Success: ran wp " + str(b, "command") + "\n"}, {"exit_code", 0}});
  });
  r.add("POST", "/api/v1/wordpress/rollback-core", [](Call& c) {
    auto b = body(c);
    if (str(b, "version").empty()) return badRequest("version is required");
    install(c, b)["wp_version"] = str(b, "version");
    return Reply::data(object{{"version", str(b, "version")}, {"rolled_back", true}});
  });
  r.add("POST", "/api/v1/wordpress/clone", [](Call& c) { return staging(c, body(c)); });
  r.add("POST", "/api/v1/wordpress/push-to-live", [](Call& c) {
    auto b = body(c);
    install(c, b);
    return Reply::data(object{{"files_synced", flag(b, "sync_files")},
                              {"db_synced", flag(b, "sync_db")},
                              {"production_url", str(b, "production_url")}});
  });
  r.add("POST", "/api/v1/wordpress/delete-staging", [](Call& c) {
    auto b = body(c);
    if (str(b, "staging_path").empty()) return badRequest("staging_path is required");
    auto& installs = c.state.get<WPState>().installs;
    installs.erase(key({str(b, "linux_username"), str(b, "staging_path"), ""}));
    return done();
  });
  // The backup streams through: its file part is hashed and counted, only the fields kept.
  r.stream(
      "POST", "/api/v1/wordpress/migrate",
      [](const RecordedRequest& head) { return multipartSink(head.header("Content-Type").value_or(""), false); },
      [](Call& c) {
        auto parts = multipartSinkParts(c.req.sink.get());
        if (!parts) return badRequest("malformed multipart form");
        MigratedBackup m;
        // Gathers the text fields by name so that install() and str() can read the form like an
        // ordinary body. If a name comes twice, the last value counts here, while m.fields keeps
        // both.
        object f;
        bool file = false;
        for (const auto& p : *parts) {
          // A part called file but without a filename is a text field. With two file parts, the
          // later one's name, size and hash stay.
          if (p.name == "file" && !p.filename.empty()) {
            file = true;
            m.filename = p.filename;
            m.size = p.size;
            m.sha256 = p.sha256;
          } else {
            f[p.name] = p.data;
            m.fields.emplace_back(p.name, p.data);
          }
        }
        // Checked after the loop because the file may come after any of the fields. Nothing has
        // been stored by then.
        if (!file) return badRequest("no file in field \"file\"");
        c.state.get<WPState>().migrations.push_back(m);
        auto& w = install(c, f);
        w["site_url"] = str(f, "new_url");
        w["site_title"] = "Migrated WordPress Site";
        return Reply::data(object{{"wp_version", w.at("wp_version")}, {"site_title", w.at("site_title")}});
      });
}

}  // namespace

void registerWordPressRoutes(Router& r) { wordpressRoutes(r); }

std::vector<MigratedBackup> migratedBackups(FakeAgent& agent) {
  return agent.withState([](State& s) { return s.get<WPState>().migrations; });
}

// Roots come in key order, and a root appears once for each wp_path recorded under it.
std::vector<std::string> wordpressCopiesOf(FakeAgent& agent, const std::string& user, const std::string& below) {
  return agent.withState([&](State& s) {
    std::vector<std::string> out;
    for (const auto& [k, w] : s.get<WPState>().installs) {
      // key(): the user, the document root and the path, one a line.
      const auto first = k.find('\n'), second = k.find('\n', first + 1);
      // The user is compared as a whole, so web1 does not match web10. If the first separator is
      // missing, first + 1 wraps to 0, which is harmless because the record is then skipped.
      if (first == std::string::npos || second == std::string::npos || k.substr(0, first) != user) continue;
      auto root = k.substr(first + 1, second - first - 1);
      // A plain text prefix: /srv/web1 also takes in /srv/web10, while /srv/web1/ does not.
      if (root.starts_with(below)) out.push_back(std::move(root));
    }
    return out;
  });
}

void setWordPressExportSize(FakeAgent& agent, std::optional<std::uint64_t> bytes) {
  agent.withState([&](State& s) { s.get<WPState>().exportBytes = bytes; });
}

}  // namespace hd::fake
