// Wire rows: the other applications.
#include "integration/agent/ops_wire_rows.hpp"

namespace hd::agent::wirecase {

// Appends the rows for Joomla, PrestaShop and the web application firewall to the caller's vector;
// no request is sent here. Each row pairs a stored client call with the method, target and exact
// body it must produce, and often with a scripted answer. The lambdas capture nothing and run only
// after this function has returned, so the locals below serve just to build strings. A row with
// data but no want expects the decoded result to encode back to that same data; want is given
// where the client unwraps or converts the answer. Bodies compare as bytes, so key order and
// omitted fields matter.
void appRows(std::vector<Row>& rows) {
  // The body of operations that need nothing but the site's location. The braces are added here
  // because kJ holds bare members, which lets other rows append more keys.
  const std::string common = "{" + kJ + "}";
  // Puts extra members after the three location members, so the argument must be a bare member
  // list without braces or a leading comma. For example, "user_id":100 ends up after
  // "joomla_path":"cms" and before the closing brace.
  auto with = [](std::string_view extra) { return "{" + kJ + "," + std::string(extra) + "}"; };
  // The answer is an object but the call returns only the version, so want is a bare JSON string.
  // Its quotes belong to it, because show encodes the result as JSON.
  rows.push_back(W("JoomlaInstall", "POST", "/api/v1/joomla",
                   "{" + kJ + R"(,"db_name":"web1_j","db_user":"web1_j","db_password":"dbpw","site_url":"https://example.com/cms","site_name":"CMS","admin_user":"jadmin","admin_username":"jadmin","admin_email":"admin@example.com","admin_pass":"apw"})",
                   [](const Client& c) {
                     // The request is filled by position, in the same order as the keys of the
                     // expected body. Reordering fields of one type in the struct would still
                     // compile and would show up only as a different body.
                     return c.JoomlaInstall(bg, {"web1", kDocRoot, "cms", "web1_j", "web1_j", "dbpw", "https://example.com/cms",
                                                 "CMS", "jadmin", "jadmin", "admin@example.com", "apw"});
                   })
                     .data(R"({"joomla_version":"5.0.3"})")
                     .want(R"("5.0.3")"));
  // The home flag arrives in three forms and must leave as a boolean: the string "1" gives true,
  // the string "yes" gives false and the number 1 gives true. The remaining fields are expected
  // back unchanged, which is why want repeats the whole object.
  rows.push_back(W("JoomlaGetDetails reads home leniently", "POST", "/api/v1/joomla/details", common,
                   [](const Client& c) { return c.JoomlaGetDetails(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"joomla_version":"5.0.3","site_url":"u","site_title":"t","admin_user":"jadmin","extensions":[{"name":"n","element":"e","type":"plugin","enabled":true,"version":"1","update":"available","protected":false}],"templates":[{"id":11,"template":"cassiopeia","title":"C","home":"1","client":"site"},{"id":12,"template":"atum","title":"A","home":"yes","client":"administrator"},{"id":13,"template":"x","title":"X","home":1,"client":"site"}],"core_update":"none"})")
                     .want(R"({"joomla_version":"5.0.3","site_url":"u","site_title":"t","admin_user":"jadmin","extensions":[{"name":"n","element":"e","type":"plugin","enabled":true,"version":"1","update":"available","protected":false}],"templates":[{"id":11,"template":"cassiopeia","title":"C","home":true,"client":"site"},{"id":12,"template":"atum","title":"A","home":false,"client":"administrator"},{"id":13,"template":"x","title":"X","home":true,"client":"site"}],"core_update":"none"})"));
  // The client takes redirect_url out of the answer and returns the text alone, with its query
  // string intact.
  rows.push_back(W("JoomlaGenerateLoginURL", "POST", "/api/v1/joomla/autologin", common,
                   [](const Client& c) { return c.JoomlaGenerateLoginURL(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"redirect_url":"https://example.com/cms/administrator/?t=1"})")
                     .want(R"("https://example.com/cms/administrator/?t=1")"));
  // Sends no password: the new one comes from the answer, and the call returns it unwrapped from
  // new_password.
  rows.push_back(W("JoomlaResetAdminPassword", "POST", "/api/v1/joomla/reset-password", common,
                   [](const Client& c) { return c.JoomlaResetAdminPassword(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"new_password":"pw"})")
                     .want(R"("pw")"));
  // Has neither data nor want, so the row is about the request, and no decoded value is expected.
  rows.push_back(W("JoomlaUpdateCore", "POST", "/api/v1/joomla/update-core", common,
                   [](const Client& c) { return c.JoomlaUpdateCore(bg, "web1", kDocRoot, "cms"); }));
  // A missing list is written as an explicit null instead of being left out. The next row shows
  // the other half of the distinction, so the optional must not be collapsed into an empty vector.
  rows.push_back(W("JoomlaUpdateExtensions without a list", "POST", "/api/v1/joomla/update-extensions",
                   with(R"("extension_ids":null)"),
                   [](const Client& c) { return c.JoomlaUpdateExtensions(bg, {"web1", kDocRoot, "cms", std::nullopt}); }));
  // An empty but present list is sent as [], which stays distinct on the wire from the null of the
  // row above.
  rows.push_back(W("JoomlaUpdateExtensions with an empty list", "POST", "/api/v1/joomla/update-extensions",
                   with(R"("extension_ids":[])"), [](const Client& c) {
                     return c.JoomlaUpdateExtensions(bg, {"web1", kDocRoot, "cms", std::vector<std::int64_t>{}});
                   }));
  // The two empty strings are the slug and url fields that the install row fills. Being empty,
  // they are left out of the body, while enable is written because it is true.
  rows.push_back(W("JoomlaToggleExtension on", "POST", "/api/v1/joomla/extension/toggle",
                   with(R"("extension_id":245,"enable":true)"),
                   [](const Client& c) { return c.JoomlaToggleExtension(bg, {"web1", kDocRoot, "cms", 245, "", "", true}); }));
  // Switching off is expressed by absence: enable is omitted when false, so the body holds only
  // the extension id. The maintenance mode row differs, as there a false value is written.
  rows.push_back(W("JoomlaToggleExtension off", "POST", "/api/v1/joomla/extension/toggle", with(R"("extension_id":245)"),
                   [](const Client& c) { return c.JoomlaToggleExtension(bg, {"web1", kDocRoot, "cms", 245, "", "", false}); }));
  // The install, remove and toggle calls take the same list of seven values, and the body shows
  // just the ones that are set. Here that is slug and url.
  rows.push_back(W("JoomlaInstallExtension", "POST", "/api/v1/joomla/extension/install",
                   with(R"("slug":"akeeba","url":"https://example.com/pkg.zip")"),
                   [](const Client& c) {
                     // The id 0 and the trailing false are left out of the body, so zero cannot be
                     // sent as an extension id through this request.
                     return c.JoomlaInstallExtension(bg, {"web1", kDocRoot, "cms", 0, "akeeba", "https://example.com/pkg.zip", false});
                   }));
  // With empty slug and url and a false flag, only the id 1000 remains after the location members.
  rows.push_back(W("JoomlaRemoveExtension", "POST", "/api/v1/joomla/extension/remove", with(R"("extension_id":1000)"),
                   [](const Client& c) { return c.JoomlaRemoveExtension(bg, {"web1", kDocRoot, "cms", 1000, "", "", false}); }));
  // The site location comes from at(), and its members come first in the body, followed by the
  // template id and client in argument order.
  rows.push_back(W("JoomlaActivateTemplate", "POST", "/api/v1/joomla/template/activate",
                   with(R"("template_id":11,"client":"site")"),
                   [](const Client& c) { return c.JoomlaActivateTemplate(bg, at(), 11, "site"); }));
  // The answer is a bare array. No want is set, so the decoded users must encode back with the
  // same two keys.
  rows.push_back(W("JoomlaListUsers", "POST", "/api/v1/joomla/users", common,
                   [](const Client& c) { return c.JoomlaListUsers(bg, "web1", kDocRoot, "cms"); })
                     .data(R"([{"id":42,"username":"jadmin"}])"));
  // The group travels by name, not as a number.
  rows.push_back(W("JoomlaCreateUser", "POST", "/api/v1/joomla/users/create",
                   with(R"("name":"Jane","username":"jane","email":"jane@example.com","password":"pw","group":"Registered")"),
                   [](const Client& c) {
                     // Five neighbouring arguments are plain strings, so the compiler would accept
                     // them in the wrong order. The distinct values in this row make such a swap
                     // visible in the body.
                     return c.JoomlaCreateUser(bg, at(), "Jane", "jane", "jane@example.com", "pw", "Registered");
                   }));
  // The user is addressed by number in the body, not in the path, so the target is the same for
  // every user.
  rows.push_back(W("JoomlaUpdateUserPassword", "POST", "/api/v1/joomla/users/update-password",
                   with(R"("user_id":42,"password":"pw2")"),
                   [](const Client& c) { return c.JoomlaUpdateUserPassword(bg, at(), 42, "pw2"); }));
  // Deletion is a POST to its own path here, with the id in the body after the location members.
  rows.push_back(W("JoomlaDeleteUser", "POST", "/api/v1/joomla/users/delete", with(R"("user_id":100)"),
                   [](const Client& c) { return c.JoomlaDeleteUser(bg, at(), 100); }));
  // The language tag is sent exactly as given, with its hyphen and upper-case region.
  rows.push_back(W("JoomlaSetLanguage", "POST", "/api/v1/joomla/language", with(R"("language":"de-DE")"),
                   [](const Client& c) { return c.JoomlaSetLanguage(bg, at(), "de-DE"); }));
  // Reading uses a separate path ending in /get and is also a POST, since the location goes in the
  // body. The result is unwrapped from the language key.
  rows.push_back(W("JoomlaGetLanguage", "POST", "/api/v1/joomla/language/get", common,
                   [](const Client& c) { return c.JoomlaGetLanguage(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"language":"de-DE"})")
                     .want(R"("de-DE")"));
  // False must be written out here, unlike in the extension toggle row, where a false enable
  // disappears from the body.
  rows.push_back(W("JoomlaMaintenanceMode off", "POST", "/api/v1/joomla/maintenance-mode", with(R"("enable":false)"),
                   [](const Client& c) { return c.JoomlaMaintenanceMode(bg, at(), false); }));
  // The location arguments are passed one by one here, yet give the same three members as the rows
  // that use at().
  rows.push_back(W("JoomlaCacheClean", "POST", "/api/v1/joomla/cache-clean", common,
                   [](const Client& c) { return c.JoomlaCacheClean(bg, "web1", kDocRoot, "cms"); }));
  rows.push_back(W("JoomlaDBOptimize", "POST", "/api/v1/joomla/db-optimize", common,
                   [](const Client& c) { return c.JoomlaDBOptimize(bg, "web1", kDocRoot, "cms"); }));
  // Only the path of the dump is sent; the SQL text itself is not part of the request.
  rows.push_back(W("JoomlaDBImport", "POST", "/api/v1/joomla/db-import", with(R"("sql_path":"/tmp/j.sql")"),
                   [](const Client& c) { return c.JoomlaDBImport(bg, at(), "/tmp/j.sql"); }));
  // The answer is raw SQL and not JSON, so the row scripts a full reply in place of data. The
  // expected text is the dump, then the bar that show puts between dump and content disposition.
  // Nothing follows the bar because the reply scripts no such header.
  rows.push_back(W("JoomlaExportDB", "POST", "/api/v1/joomla/export-db", common,
                   [](const Client& c) { return c.JoomlaExportDB(bg, "web1", kDocRoot, "cms"); })
                     .reply(fake::Reply::raw(200, "-- joomla\n", "application/sql"))
                     .want("-- joomla\n|"));
  // The result is expected to keep the answer's object form; the score is not unwrapped to a bare
  // number.
  rows.push_back(W("JoomlaSecurityScan", "POST", "/api/v1/joomla/security-scan", common,
                   [](const Client& c) { return c.JoomlaSecurityScan(bg, "web1", kDocRoot, "cms"); })
                     .data(R"({"score":90})"));
  // The request nests the location as its first element, but the body is flat: actions sits beside
  // linux_username, not around or below it.
  rows.push_back(W("JoomlaHarden", "POST", "/api/v1/joomla/harden", with(R"("actions":["htaccess"])"),
                   [](const Client& c) { return c.JoomlaHarden(bg, {at(), {"htaccess"}}); })
                     .data(R"({"applied":["htaccess"]})"));
  // The command is one string under one key; it is not split into arguments on the wire.
  rows.push_back(W("JoomlaRunCLI", "POST", "/api/v1/joomla/cli", with(R"("command":"cache:clean")"),
                   [](const Client& c) { return c.JoomlaRunCLI(bg, {at(), "cache:clean"}); })
                     .data(R"({"output":"ok"})"));
  // The paths and URLs go out with plain slashes, since the body is JSON and needs no percent
  // encoding.
  rows.push_back(W("JoomlaClone", "POST", "/api/v1/joomla/clone",
                   with(R"("target_path":"/var/www/web1/jstaging","target_url":"https://jstaging.example.com","staging_domain":"jstaging.example.com","php_version":"8.3")"),
                   [](const Client& c) {
                     // Four strings follow the location in the order target path, target URL,
                     // staging domain and PHP version. The version is text, so it appears quoted
                     // as "8.3".
                     return c.JoomlaClone(bg, {at(), "/var/www/web1/jstaging", "https://jstaging.example.com", "jstaging.example.com", "8.3"});
                   })
                     .data(R"({"staging_path":"/var/www/web1/jstaging","staging_url":"u","staging_db_name":"d","nginx_config_path":"n"})"));
  // Both sync flags must be present whatever their value. A false sync_files is written, so the
  // receiver sees an explicit choice.
  rows.push_back(W("JoomlaPushToLive", "POST", "/api/v1/joomla/push-to-live",
                   with(R"("production_url":"https://example.com/cms","staging_path":"/var/www/web1/jstaging","staging_url":"https://jstaging.example.com","production_db":"web1_j","staging_db":"web1_jstg","sync_files":false,"sync_db":true)"),
                   [](const Client& c) {
                     // The values alternate between production and staging: production URL,
                     // staging path and URL, then the production database before the staging one.
                     // They are all strings, so only the expected body guards this order.
                     return c.JoomlaPushToLive(bg, {at(), "https://example.com/cms", "/var/www/web1/jstaging", "https://jstaging.example.com", "web1_j", "web1_jstg", false, true});
                   })
                     .data(R"({"db_synced":true})"));
  // The body is spelled out because it does not fit kJ: it has no document_root or joomla_path,
  // and linux_username comes last.
  rows.push_back(W("JoomlaDeleteStaging", "POST", "/api/v1/joomla/delete-staging",
                   R"({"staging_path":"/var/www/web1/jstaging","staging_db_name":"web1_jstg","nginx_config_path":"/etc/nginx/j.conf","linux_username":"web1"})",
                   [](const Client& c) {
                     // Takes four separate strings, and their order is also the order of the keys
                     // in the body.
                     return c.JoomlaDeleteStaging(bg, "/var/www/web1/jstaging", "web1_jstg", "/etc/nginx/j.conf", "web1");
                   }));
  // Uses the same path as the install row; the method alone tells them apart. This DELETE carries
  // a body, because the site is identified there and not in the path.
  rows.push_back(W("JoomlaUninstall", "DELETE", "/api/v1/joomla", common,
                   [](const Client& c) { return c.JoomlaUninstall(bg, "web1", kDocRoot, "cms"); }));

  // The shop rows build on kPS, whose third member is ps_path. The result stays a whole object
  // with version, admin folder and admin URL, so no want is needed.
  rows.push_back(W("PSInstall", "POST", "/api/v1/prestashop",
                   "{" + kPS + R"(,"domain":"example.com","use_https":true,"db_name":"web1_ps","db_user":"web1_ps","db_password":"dbpw","shop_name":"Shop","admin_email":"admin@example.com","admin_password":"apw","admin_first":"Ada","admin_last":"Lovelace","language":"de","country":"DE","version":"8.1.5"})",
                   [](const Client& c) {
                     // Sixteen values are matched to fields by position, and use_https is the only
                     // one that is not a string. A new field in the middle of the struct would
                     // shift the values after it.
                     return c.PSInstall(bg, {"web1", kDocRoot, "shop", "example.com", true, "web1_ps", "web1_ps", "dbpw", "Shop",
                                             "admin@example.com", "apw", "Ada", "Lovelace", "de", "DE", "8.1.5"});
                   })
                     .data(R"({"version":"8.1.5","admin_folder":"admin123","admin_url":"https://example.com/shop/admin123"})"));
  // A scan has no shop path yet to give, so the body cannot be built from kPS, which includes
  // ps_path. In the answer, path is the document root with ps_path appended.
  rows.push_back(W("PSScan", "POST", "/api/v1/prestashop/scan",
                   R"({"linux_username":"web1","document_root":"/var/www/web1/public_html"})",
                   [](const Client& c) { return c.PSScan(bg, {"web1", kDocRoot}); })
                     .data(R"([{"path":"/var/www/web1/public_html/shop","ps_path":"shop","ps_version":"8.1.5","shop_name":"Shop","admin_folder":"admin123","db_name":"web1_ps","db_prefix":"ps_","theme_name":"classic","module_count":54,"status":"ok"}])"));
  // The module count must stay a number and the PHP version a string for the result to match the
  // data.
  rows.push_back(W("PSDetailsCall", "POST", "/api/v1/prestashop/details", "{" + kPS + "}",
                   [](const Client& c) { return c.PSDetailsCall(bg, shop()); })
                     .data(R"({"version":"8.1.5","shop_name":"Shop","shop_url":"https://example.com/shop","admin_url":"https://example.com/shop/admin123","admin_folder":"admin123","theme_name":"classic","db_name":"web1_ps","db_prefix":"ps_","php_version":"8.1","module_count":54})"));
  rows.push_back(W("PSModulesList", "POST", "/api/v1/prestashop/modules/list", "{" + kPS + "}",
                   [](const Client& c) { return c.PSModulesList(bg, shop()); })
                     .data(R"([{"name":"Main menu","technical_name":"ps_mainmenu","version":"2.3.3","active":true}])"));
  // The value unwrapped from admin_path is a path without scheme or host, and it is returned as it
  // came.
  rows.push_back(W("PSAutoLogin", "POST", "/api/v1/prestashop/autologin", "{" + kPS + "}",
                   [](const Client& c) { return c.PSAutoLogin(bg, shop()); })
                     .data(R"({"admin_path":"/admin123/index.php?t=1"})")
                     .want(R"("/admin123/index.php?t=1")"));
  // Removal is a POST to a path of its own, while the Joomla uninstall uses DELETE on the base
  // path.
  rows.push_back(W("PSDelete", "POST", "/api/v1/prestashop/delete", "{" + kPS + "}",
                   [](const Client& c) { return c.PSDelete(bg, shop()); }));

  // An empty domain drops the parameter altogether instead of sending an empty one. The offset is
  // different: it is sent even when it is 0.
  rows.push_back(W("GetWAFLogs without a domain", "GET", "/api/v1/waf/logs?limit=50&offset=0", none,
                   [](const Client& c) { return c.GetWAFLogs(bg, "", 50, 0); })
                     .data(R"({"entries":[{"timestamp":"t","client_ip":"198.51.100.1","method":"GET","uri":"/","host":"example.com","rule_id":942100,"rule_msg":"SQLi","severity":"CRITICAL","action":"blocked","matched_data":"' OR 1=1"}],"total":1})"));
  // With a domain, the parameter comes first, as the query keys are in alphabetical order. The
  // total of 55 is read from the answer and not counted from the entries, which are empty here.
  rows.push_back(W("GetWAFLogs with a domain", "GET", "/api/v1/waf/logs?domain=example.com&limit=20&offset=40", none,
                   [](const Client& c) { return c.GetWAFLogs(bg, "example.com", 20, 0 + 40); })
                     .data(R"({"entries":[],"total":55})"));
  // The account name is part of the path and only the ids are in the body. They keep the caller's
  // order: 942100 stays ahead of the smaller 920350.
  rows.push_back(W("SaveWAFExclusions", "POST", "/api/v1/waf/exclusions/web1", R"({"rule_ids":[942100,920350]})",
                   [](const Client& c) { return c.SaveWAFExclusions(bg, "web1", {942100, 920350}); })
                     .data(R"({"rule_ids":[942100,920350],"path":"/etc/nginx/modsec/web1.conf"})"));
  // Reads from the path that the save row posts to, and expects an object with the same two keys.
  rows.push_back(W("GetWAFExclusions", "GET", "/api/v1/waf/exclusions/web1", none,
                   [](const Client& c) { return c.GetWAFExclusions(bg, "web1"); })
                     .data(R"({"rule_ids":[942100],"path":"/p"})"));
}

}  // namespace hd::agent::wirecase
