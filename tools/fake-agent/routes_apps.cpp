// Joomla installations, PrestaShop shops and the web application firewall. As for
// WordPress, an address the agent has not installed reads as a found installation.
#include <algorithm>

#include "fake-agent/routes_joomla.hpp"
#include "fake-agent/routes_util.hpp"

namespace hd::fake {

namespace {

using namespace util;

// One instance lives in the agent's state and is reached through appsState. The two installation
// maps are keyed by the strings from joomlaAddr and shopAddr, so a caller must send the same user,
// root and path to reach the same record. Handlers hold references into these maps while they
// work; std::map keeps those valid when other entries are added, but not when the entry itself is
// erased.
struct AppsState {
  // Each value is a whole installation as one JSON object. An empty object means the entry has
  // just been inserted and still needs its defaults.
  std::map<std::string, object> joomla;
  std::map<std::string, object> shops;
  std::map<std::string, array> wafExclusions;  // by Linux user
};

AppsState& appsState(Call& c) { return c.state.get<AppsState>(); }

// The order and number of the parts matter beyond this function: the clone and delete-staging
// routes build the same key by hand with an empty last part. A change here must be made there too,
// or staging copies can no longer be found.
std::string joomlaAddr(const object& b) {
  return key({str(b, "linux_username"), str(b, "document_root"), str(b, "joomla_path")});
}

// Builds one entry of an installation's "extensions" list. In this file `update` is either
// "available" or "none", and `prot` is what makes the toggle and remove routes refuse the
// extension.
object extension(std::int64_t id, std::string_view name, std::string_view element, std::string_view type, bool enabled,
                 std::string_view update, bool prot) {
  return {{"extension_id", id}, {"name", name},     {"element", element}, {"type", type},
          {"enabled", enabled}, {"version", "5.0.3"}, {"update", update},  {"protected", prot}};
}

// Where an installation lies, for the shell commands of routes_joomla.cpp (not sent back).
void joomlaPlaced(object& j, std::string_view user, std::string_view root, std::string_view path) {
  // joomlaAtRoot compares at_root and at_path, so whatever stores a record under a new address has
  // to call this as well.
  j["at_user"] = user;
  j["at_root"] = root;
  j["at_path"] = path;
}

object& joomla(Call& c, const object& b) {
  auto& j = appsState(c).joomla[joomlaAddr(b)];
  if (j.empty()) {
    auto user = str(b, "linux_username");
    j = object{{"joomla_version", "5.0.3"},
               {"site_url", "https://" + (user.empty() ? std::string("example.com") : user + ".example.com")},
               {"site_title", "My Joomla Site"},
               {"admin_user", "jadmin"},
               {"extensions", array{extension(10, "Content - Joomla", "joomla", "plugin", true, "none", true),
                                    extension(245, "Akeeba Backup", "com_akeeba", "component", true, "available", false)}},
               // "home" comes in the agent's several forms, as a real one sends it.
               {"templates", array{object{{"id", 11}, {"template", "cassiopeia"}, {"title", "Cassiopeia - Default"}, {"home", "1"}, {"client", "site"}},
                                   object{{"id", 12}, {"template", "atum"}, {"title", "Atum - Default"}, {"home", 0}, {"client", "administrator"}}}},
               {"core_update", "available"},
               {"users", array{object{{"id", 42}, {"name", "Super User"}, {"username", "jadmin"}, {"email", "admin@example.com"}, {"group", "Super Users"}}}},
               {"language", "en-GB"},
               {"maintenance", false}};
    // Has to follow the assignment above, which replaces the whole object and would drop these
    // three fields.
    joomlaPlaced(j, user, str(b, "document_root"), str(b, "joomla_path"));
  }
  return j;
}

// Copies a fixed list of fields, so the at_ fields, users, language and maintenance flag stay out
// of the reply. at() throws on a missing key, so each name listed here must be among the defaults
// that joomla() sets.
object joomlaDetails(const object& j) {
  object d;
  for (const char* k : {"joomla_version", "site_url", "site_title", "admin_user", "extensions", "templates", "core_update"})
    d[k] = j.at(k);
  return d;
}

// The key must already hold an array. The subscript would add a null for a missing key, and
// as_array does not accept that.
array& items(object& j, std::string_view k) { return j[k].as_array(); }

// Returns a pointer into the stored list, so a change made through it is kept. It is valid only
// until the list grows or shrinks; null means no extension has this id.
object* extensionByID(object& j, std::int64_t id) {
  for (auto& e : items(j, "extensions"))
    if (num(e.as_object(), "extension_id") == id) return &e.as_object();
  return nullptr;
}

// The handlers share one pattern: read the body, find or create the record with joomla(), then
// change it in place. A check placed before the joomla() call refuses without creating a record,
// while one placed after it leaves the default record in the state.
void joomlaRoutes(Router& r) {
  r.add("POST", "/api/v1/joomla", [](Call& c) {
    auto b = body(c);
    // Checked before the erase below, so a refused install leaves an installation already at this
    // address as it was.
    if (str(b, "db_name").empty() || str(b, "admin_username").empty())
      return badRequest("db_name and admin_username are required");
    // Erasing first makes joomla() start from the defaults again. Installing twice at one address
    // therefore drops the extensions, users and settings added in between. Erasing an absent key
    // does nothing.
    appsState(c).joomla.erase(joomlaAddr(b));
    auto& j = joomla(c, b);
    // The request's values replace the defaults even when they are empty. With core_update set to
    // "none", a new installation reports no pending core update, unlike one that was merely found.
    j["site_url"] = str(b, "site_url");
    j["site_title"] = str(b, "site_name");
    j["admin_user"] = str(b, "admin_username");
    j["core_update"] = "none";
    return Reply::data(object{{"joomla_version", j.at("joomla_version")}});
  });
  r.add("DELETE", "/api/v1/joomla", [](Call& c) {
    // Succeeds whether or not the address was known. A later details request for the same address
    // gets a fresh default record, not an error.
    appsState(c).joomla.erase(joomlaAddr(body(c)));
    return done();
  });
  r.add("POST", "/api/v1/joomla/details", [](Call& c) { return Reply::data(joomlaDetails(joomla(c, body(c)))); });
  r.add("POST", "/api/v1/joomla/autologin", [](Call& c) {
    auto& j = joomla(c, body(c));
    // The token is new on every call and is not stored; only the front of the URL comes from the
    // record.
    return Reply::data(object{{"redirect_url", str(j, "site_url") + "/administrator/vl_autologin.php?vl_token=" + randomHex(16)}});
  });
  r.add("POST", "/api/v1/joomla/reset-password", [](Call& c) {
    // Called only so that the record exists afterwards. The password below appears in the reply
    // and is not kept in the state.
    joomla(c, body(c));
    return Reply::data(object{{"new_password", randomHex(10)}});
  });
  r.add("POST", "/api/v1/joomla/update-core", [](Call& c) {
    auto& j = joomla(c, body(c));
    // The two fields change together, so a details request after the update shows the new version
    // with nothing pending.
    j["joomla_version"] = "5.1.0";
    j["core_update"] = "none";
    return done();
  });
  r.add("POST", "/api/v1/joomla/update-extensions", [](Call& c) {
    auto b = body(c);
    auto& j = joomla(c, b);
    // An empty list means every extension. That is the result when extension_ids is absent, is not
    // an array, or holds no integers, since other elements are skipped.
    std::vector<std::int64_t> ids;
    if (auto* v = b.if_contains("extension_ids"); v && v->is_array())
      for (const auto& e : v->get_array())
        if (e.is_int64()) ids.push_back(e.get_int64());
    for (auto& e : items(j, "extensions")) {
      auto& o = e.as_object();
      // Clears only the pending mark; version and enabled stay as they are. With ids {245} just
      // Akeeba Backup changes, and with {999} nothing does, yet the request still succeeds.
      if (ids.empty() || std::find(ids.begin(), ids.end(), num(o, "extension_id")) != ids.end()) o["update"] = "none";
    }
    return done();
  });
  r.add("POST", "/api/v1/joomla/extension/toggle", [](Call& c) {
    auto b = body(c);
    auto* e = extensionByID(joomla(c, b), num(b, "extension_id"));
    if (!e) return notFound("extension " + std::to_string(num(b, "extension_id")));
    // Applies to switching on as well as off. Of the default extensions, 10 is protected and 245
    // is not.
    if (flag(*e, "protected")) return badRequest("protected extensions cannot be switched");
    (*e)["enabled"] = flag(b, "enable");
    return done();
  });
  r.add("POST", "/api/v1/joomla/extension/install", [](Call& c) {
    auto b = body(c);
    // Either field is enough, and the check comes before joomla(), so a refused request creates no
    // record.
    if (str(b, "slug").empty() && str(b, "url").empty()) return badRequest("slug or url is required");
    auto& exts = items(joomla(c, b), "extensions");
    std::int64_t id = 1000;
    // Picks one above the highest id in use, but at least 1000. With the defaults 10 and 245 the
    // first installed extension gets 1000 and the next 1001. Removing the highest one frees its id
    // for the next install.
    for (const auto& e : exts) id = std::max(id, num(e.as_object(), "extension_id") + 1);
    // A request with only a url has no slug, so the extension is then listed as "package", as both
    // name and element.
    auto slug = str(b, "slug", "package");
    exts.push_back(extension(id, slug, slug, "component", true, "none", false));
    return done();
  });
  r.add("POST", "/api/v1/joomla/extension/remove", [](Call& c) {
    auto b = body(c);
    auto& exts = items(joomla(c, b), "extensions");
    auto it = std::find_if(exts.begin(), exts.end(),
                           [&](const value& e) { return num(e.as_object(), "extension_id") == num(b, "extension_id"); });
    // The end check must come before the protected check, which dereferences the iterator.
    if (it == exts.end()) return notFound("extension " + std::to_string(num(b, "extension_id")));
    if (flag(it->as_object(), "protected")) return badRequest("protected extensions cannot be removed");
    exts.erase(it);
    return done();
  });
  r.add("POST", "/api/v1/joomla/template/activate", [](Call& c) {
    auto b = body(c);
    auto& ts = items(joomla(c, b), "templates");
    auto id = num(b, "template_id");
    auto client = str(b, "client");
    // A missing or empty client selects the site templates.
    if (client.empty()) client = "site";
    bool found = false;
    for (auto& t : ts) {
      auto& o = t.as_object();
      // The default template is a choice per client, so templates of the other client are left
      // alone. Activating 12 for "administrator" does not touch cassiopeia's "home" value.
      if (str(o, "client") != client) continue;
      bool home = num(o, "id") == id;
      found = found || home;
      // Writes a number, whereas the default record holds the string "1" for cassiopeia, so a
      // reader has to accept both forms.
      o["home"] = home ? 1 : 0;
    }
    if (!found) return notFound("template " + std::to_string(id));
    return done();
  });
  r.add("POST", "/api/v1/joomla/users", [](Call& c) { return Reply::data(joomla(c, body(c)).at("users")); });
  r.add("POST", "/api/v1/joomla/users/create", [](Call& c) {
    auto b = body(c);
    if (str(b, "username").empty()) return badRequest("username is required");
    auto& users = items(joomla(c, b), "users");
    std::int64_t id = 100;
    // Same scheme as for extensions, starting from 100: the default user has id 42, so the first
    // created user gets 100 and the second 101.
    for (const auto& u : users) id = std::max(id, num(u.as_object(), "id") + 1);
    users.push_back(object{{"id", id}, {"name", str(b, "name")}, {"username", str(b, "username")},
                           {"email", str(b, "email")}, {"group", str(b, "group", "Registered")}});
    return done();
  });
  r.add("POST", "/api/v1/joomla/users/delete", [](Call& c) {
    auto b = body(c);
    auto& users = items(joomla(c, b), "users");
    auto it = std::find_if(users.begin(), users.end(),
                           [&](const value& u) { return num(u.as_object(), "id") == num(b, "user_id"); });
    if (it == users.end()) return notFound("user " + std::to_string(num(b, "user_id")));
    users.erase(it);
    return done();
  });
  r.add("POST", "/api/v1/joomla/users/update-password", [](Call& c) {
    auto b = body(c);
    // Only confirms that the user exists; the new password is not stored in the user's entry.
    for (const auto& u : items(joomla(c, b), "users"))
      if (num(u.as_object(), "id") == num(b, "user_id")) return done();
    return notFound("user " + std::to_string(num(b, "user_id")));
  });
  r.add("POST", "/api/v1/joomla/language/get", [](Call& c) {
    return Reply::data(object{{"language", joomla(c, body(c)).at("language")}});
  });
  r.add("POST", "/api/v1/joomla/language", [](Call& c) {
    auto b = body(c);
    if (str(b, "language").empty()) return badRequest("language is required");
    // Any non-empty text is stored as sent, and the language/get route returns it unchanged.
    // Before the first change that route answers "en-GB".
    joomla(c, b)["language"] = str(b, "language");
    return done();
  });
  r.add("POST", "/api/v1/joomla/maintenance-mode", [](Call& c) {
    auto b = body(c);
    joomla(c, b)["maintenance"] = flag(b, "enable");
    return done();
  });
  // Both paths share one handler, which does no more than make sure the record exists.
  for (const char* p : {"/api/v1/joomla/cache-clean", "/api/v1/joomla/db-optimize"}) {
    r.add("POST", p, [](Call& c) {
      joomla(c, body(c));
      return done();
    });
  }
  r.add("POST", "/api/v1/joomla/db-import", [](Call& c) {
    auto b = body(c);
    // Only the presence of the path is checked; the file it names is not opened, and the record
    // keeps no trace of the import.
    if (str(b, "sql_path").empty()) return badRequest("sql_path is required");
    joomla(c, b);
    return done();
  });
  r.add("POST", "/api/v1/joomla/export-db", [](Call& c) {
    auto b = body(c);
    auto& j = joomla(c, b);
    // The text is made up on each call, with the stored site title in its single row, so dumps of
    // installations with different titles differ. For the user "alice" the attachment is named
    // "alice-joomla.sql".
    auto dump = fmt::format("-- MariaDB dump of {}\nINSERT INTO jos_extensions VALUES (10,'{}');\n",
                            str(b, "linux_username"), str(j, "site_title"));
    auto rep = Reply::raw(200, dump, "application/sql");
    rep.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + str(b, "linux_username") + "-joomla.sql\"");
    return rep;
  });
  r.add("POST", "/api/v1/joomla/security-scan", [](Call& c) {
    joomla(c, body(c));
    // The same issue and score are reported for every address; only scanned_at varies.
    return Reply::data(object{{"issues", array{object{{"severity", "low"}, {"message", "Debug mode is off"}}}},
                              {"score", 90},
                              {"scanned_at", now()}});
  });
  r.add("POST", "/api/v1/joomla/harden", [](Call& c) {
    auto b = body(c);
    joomla(c, b);
    // Every requested action is echoed back as applied, and none is recorded in the installation.
    return Reply::data(object{{"applied", toArray(strings(b, "actions"))}, {"failed", array{}}});
  });
  r.add("POST", "/api/v1/joomla/cli", [](Call& c) {
    auto b = body(c);
    joomla(c, b);
    // Nothing is executed: the output is the command's own text after "ran joomla ", always with
    // exit code 0.
    return Reply::data(object{{"output", "ran joomla " + str(b, "command") + "\n"}, {"exit_code", 0}});
  });
  r.add("POST", "/api/v1/joomla/clone", [](Call& c) {
    auto b = body(c);
    // A copy, not a reference, so the changes below leave the source installation as it is.
    auto copy = joomla(c, b);
    auto path = str(b, "target_path");
    if (path.empty()) return badRequest("target_path is required");
    copy["site_url"] = str(b, "target_url");
    // The copied object still carries the source's location. Without this call joomlaAtRoot would
    // match the copy at the source's root instead of its own.
    joomlaPlaced(copy, str(b, "linux_username"), path, "");
    // This is the key joomlaAddr gives for a request with document_root set to the target path and
    // an empty joomla_path, so later requests of that form reach the copy. A record already stored
    // there is replaced.
    appsState(c).joomla[key({str(b, "linux_username"), path, ""})] = copy;
    return Reply::data(object{{"staging_path", path},
                              {"staging_url", str(b, "target_url")},
                              {"staging_db_name", str(b, "linux_username") + "_jstg_" + randomHex(3)},
                              {"nginx_config_path", "/etc/nginx/sites-enabled/" + str(b, "staging_domain") + ".conf"}});
  });
  r.add("POST", "/api/v1/joomla/push-to-live", [](Call& c) {
    auto b = body(c);
    // The reply only echoes the request's flags and URL; no data moves from a staging record to
    // the live one.
    joomla(c, b);
    return Reply::data(object{{"files_synced", flag(b, "sync_files")},
                              {"db_synced", flag(b, "sync_db")},
                              {"production_url", str(b, "production_url")}});
  });
  r.add("POST", "/api/v1/joomla/delete-staging", [](Call& c) {
    auto b = body(c);
    if (str(b, "staging_path").empty()) return badRequest("staging_path is required");
    // Builds the same key as the clone route. An unknown staging path is not an error, so deleting
    // twice succeeds both times.
    appsState(c).joomla.erase(key({str(b, "linux_username"), str(b, "staging_path"), ""}));
    return done();
  });
}

// ps_path must stay the last part, because the scan route cuts the key just before it to get the
// shop's path back.
std::string shopAddr(const object& b) { return key({str(b, "linux_username"), str(b, "document_root"), str(b, "ps_path")}); }

object& shop(Call& c, const object& b) {
  auto& s = appsState(c).shops[shopAddr(b)];
  if (s.empty()) {
    auto user = str(b, "linux_username");
    s = object{{"version", "8.1.5"},
               {"shop_name", "My Shop"},
               {"shop_url", "https://" + (user.empty() ? std::string("shop.example.com") : user + ".example.com") +
                                (str(b, "ps_path").empty() ? "" : "/" + str(b, "ps_path"))},
               {"admin_folder", "admin" + randomHex(3)},
               {"theme_name", "classic"},
               {"db_name", user + "_ps"},
               {"db_prefix", "ps_"},
               {"php_version", "8.1"},
               {"module_count", 3},
               {"modules", array{object{{"name", "Main menu"}, {"technical_name", "ps_mainmenu"}, {"version", "2.3.3"}, {"active", true}},
                                 object{{"name", "Shopping cart"}, {"technical_name", "ps_shoppingcart"}, {"version", "3.0.0"}, {"active", true}},
                                 object{{"name", "Newsletter"}, {"technical_name", "ps_emailsubscription"}, {"version", "2.8.1"}, {"active", false}}}}};
    // Set after the object exists because it is built from two of its fields, one of them random.
    s["admin_url"] = str(s, "shop_url") + "/" + str(s, "admin_folder");
  }
  return s;
}

void prestashopRoutes(Router& r) {
  r.add("POST", "/api/v1/prestashop", [](Call& c) {
    auto b = body(c);
    if (str(b, "db_name").empty() || str(b, "admin_email").empty()) return badRequest("db_name and admin_email are required");
    // As with Joomla, erasing first gives a repeated install fresh defaults, including a new admin
    // folder.
    appsState(c).shops.erase(shopAddr(b));
    auto& s = shop(c, b);
    s["shop_name"] = str(b, "shop_name");
    s["db_name"] = str(b, "db_name");
    // Without a version in the request the default from shop() stays in place.
    if (!str(b, "version").empty()) s["version"] = str(b, "version");
    s["shop_url"] = std::string(flag(b, "use_https") ? "https://" : "http://") + str(b, "domain") +
                    (str(b, "ps_path").empty() ? "" : "/" + str(b, "ps_path"));
    // shop() built admin_url from the default shop_url, so it must be built again now that
    // shop_url has changed.
    s["admin_url"] = str(s, "shop_url") + "/" + str(s, "admin_folder");
    return Reply::data(object{{"version", s.at("version")}, {"admin_folder", s.at("admin_folder")}, {"admin_url", s.at("admin_url")}});
  });
  r.add("POST", "/api/v1/prestashop/scan", [](Call& c) {
    auto b = body(c);
    // Relies on key() joining its parts so that an empty last part yields a prefix of every key
    // with the same user and root. What follows the prefix is then the ps_path.
    auto prefix = key({str(b, "linux_username"), str(b, "document_root"), ""});  // the key up to the shop path
    array out;
    // Reads the stored shops without calling shop(), so scanning an unknown root gives an empty
    // list and creates nothing.
    for (const auto& [k, s] : appsState(c).shops) {
      if (!k.starts_with(prefix)) continue;
      auto psPath = k.substr(prefix.size());
      // With root "/var/www/a", a shop at "store" is reported as "/var/www/a/store", and one with
      // an empty path as the root itself.
      out.push_back(object{{"path", str(b, "document_root") + (psPath.empty() ? "" : "/" + psPath)},
                           {"ps_path", psPath},
                           {"ps_version", s.at("version")},
                           {"shop_name", s.at("shop_name")},
                           {"admin_folder", s.at("admin_folder")},
                           {"db_name", s.at("db_name")},
                           {"db_prefix", s.at("db_prefix")},
                           {"theme_name", s.at("theme_name")},
                           {"module_count", s.at("module_count")},
                           {"status", "ok"}});
    }
    return Reply::data(out);
  });
  r.add("POST", "/api/v1/prestashop/details", [](Call& c) {
    // Taken as a copy because the modules are removed from the reply only; the modules/list route
    // still needs them in the stored shop.
    auto s = shop(c, body(c));
    s.erase("modules");
    return Reply::data(s);
  });
  r.add("POST", "/api/v1/prestashop/modules/list", [](Call& c) { return Reply::data(shop(c, body(c)).at("modules")); });
  r.add("POST", "/api/v1/prestashop/autologin", [](Call& c) {
    auto& s = shop(c, body(c));
    // Returns a path, not a full URL, so the caller has to put the shop's address in front. The
    // token is not stored.
    return Reply::data(object{{"admin_path", "/" + str(s, "admin_folder") + "/index.php?hostdeck_token=" + randomHex(16)}});
  });
  r.add("POST", "/api/v1/prestashop/delete", [](Call& c) {
    appsState(c).shops.erase(shopAddr(body(c)));
    return done();
  });
}

void wafRoutes(Router& r) {
  r.add("GET", "/api/v1/waf/logs", [](Call& c) {
    auto domain = query(c, "domain");
    // atoll gives 0 for empty or non-numeric text, and max lifts negative values to 0. A limit of
    // 0 returns no entries, though the total is still reported.
    auto limit = std::max<std::int64_t>(0, std::atoll(query(c, "limit").c_str()));
    auto offset = std::max<std::int64_t>(0, std::atoll(query(c, "offset").c_str()));
    const std::int64_t total = 12;
    array entries;
    // Entries are computed from their index, so pages fit together: offset 10 with limit 5 gives
    // entries 10 and 11, with client addresses ending in 20 and 21. Even indexes are GET requests
    // and odd ones POST, each one hour older than the entry before. An offset of 12 or more gives
    // an empty page.
    for (std::int64_t i = offset; i < total && static_cast<std::int64_t>(entries.size()) < limit; ++i) {
      entries.push_back(object{{"timestamp", hoursFromNow(-static_cast<int>(i))},
                               {"client_ip", fmt::format("198.51.100.{}", 10 + i)},
                               {"method", i % 2 ? "POST" : "GET"},
                               {"uri", i % 2 ? "/wp-login.php" : "/index.php?id=1%27%20OR%201=1"},
                               {"host", domain.empty() ? std::string("example.com") : domain},
                               {"rule_id", i % 2 ? 920350 : 942100},
                               {"rule_msg", i % 2 ? "Host header is a numeric IP address" : "SQL Injection Attack Detected"},
                               {"severity", i % 2 ? "WARNING" : "CRITICAL"},
                               {"action", "blocked"},
                               {"matched_data", i % 2 ? "203.0.113.10" : "' OR 1=1"}});
    }
    return Reply::data(object{{"entries", entries}, {"total", total}});
  });
  r.add("GET", "/api/v1/waf/exclusions/{user}", [](Call& c) {
    // The subscript adds an empty list for a user not seen before, so the reply holds an empty
    // array instead of an error.
    return Reply::data(object{{"rule_ids", appsState(c).wafExclusions[c.param("user")]},
                              {"path", "/etc/nginx/modsec/exclusions/" + c.param("user") + ".conf"}});
  });
  r.add("POST", "/api/v1/waf/exclusions/{user}", [](Call& c) {
    auto b = body(c);
    auto* ids = b.if_contains("rule_ids");
    // An explicit null is accepted and clears the list below, while a request without the key is
    // refused.
    if (!ids || !(ids->is_array() || ids->is_null())) return badRequest("rule_ids must be a list");
    auto& stored = appsState(c).wafExclusions[c.param("user")];
    // Replaces the user's whole list and merges nothing, so the caller must send every id that
    // should remain.
    stored = ids->is_array() ? ids->get_array() : array{};
    return Reply::data(object{{"rule_ids", stored}, {"path", "/etc/nginx/modsec/exclusions/" + c.param("user") + ".conf"}});
  });
}

}  // namespace

// Finds an installation by its document root alone, whichever user it belongs to, and never
// creates one. It only considers installations lying directly in the root, not in a subfolder. The
// pointer leads into the state and is valid until that record is erased.
const object* joomlaAtRoot(Call& c, std::string_view root) {
  // Makes roots comparable whether or not they end in slashes: "/var/www/a//" becomes
  // "/var/www/a". The size check keeps a lone "/" from becoming empty.
  auto bare = [](std::string_view p) {
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    return p;
  };
  for (const auto& [k, j] : appsState(c).joomla) {
    auto path = str(j, "at_path");
    if (bare(str(j, "at_root")) == bare(root) && (path.empty() || path == "/")) return &j;
  }
  return nullptr;
}

void registerAppRoutes(Router& r) {
  joomlaRoutes(r);
  prestashopRoutes(r);
  wafRoutes(r);
}

}  // namespace hd::fake
