// Names another owner holds, through every route that takes a host name. The routes whose
// request fields the API description marks "x-host-name: true" are walked with a held name,
// a name below it and a name above it (each refused with 409 before any agent call), a free
// name and names under internationalised top-level labels (created), and a top-level label
// alone (400). A marked operation without a row here, or a row whose operation lost its
// mark, fails the walk: a new route taking a host name is walked once it is marked.
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <map>
#include <regex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include "core/worker_pool.hpp"
#include "handlers/swagger/swagger.hpp"
#include "integration/sites/site_fixture.hpp"
#include "services/name_ownership.hpp"

namespace hd::test::sites {
namespace {

namespace json = boost::json;

// A "$ref" followed to its definition.
YAML::Node heldNamesDeref(const YAML::Node& doc, const YAML::Node& n, int depth = 0) {
  if (depth > 8 || !n.IsDefined() || !n.IsMap() || !n["$ref"]) return n;
  auto ref = n["$ref"].as<std::string>();
  auto slash = ref.rfind('/');
  auto kindEnd = ref.rfind('/', slash - 1);
  return heldNamesDeref(doc, doc["components"][ref.substr(kindEnd + 1, slash - kindEnd - 1)][ref.substr(slash + 1)],
                        depth + 1);
}

bool heldNamesMarked(const YAML::Node& n) {
  return n.IsDefined() && n.IsMap() && n["x-host-name"] && n["x-host-name"].as<bool>();
}

void heldNamesFields(const YAML::Node& doc, const YAML::Node& schema, std::set<std::string>& out) {
  auto s = heldNamesDeref(doc, schema);
  if (!s.IsDefined() || !s.IsMap()) return;
  for (const char* k : {"allOf", "oneOf", "anyOf"})
    if (s[k] && s[k].IsSequence())
      for (const auto& part : s[k]) heldNamesFields(doc, part, out);
  if (s["properties"] && s["properties"].IsMap())
    for (const auto& p : s["properties"])
      if (heldNamesMarked(heldNamesDeref(doc, p.second))) out.insert(p.first.as<std::string>());
}

bool isTextArray(const YAML::Node& doc, const YAML::Node& s) {
  auto items = heldNamesDeref(doc, s["items"]);
  return items.IsDefined() && items.IsMap() && items["type"] && items["type"].as<std::string>() == "string";
}

// Each operation of `methods`: "METHOD /path", its parameters (the path's and its own, each
// followed to its definition) and its request body's "content" (undefined without a body).
void forEachOperation(const YAML::Node& doc, std::initializer_list<const char*> methods,
                      const std::function<void(const std::string&, const std::vector<YAML::Node>&, const YAML::Node&)>& fn) {
  for (const auto& item : doc["paths"]) {
    const auto path = item.first.as<std::string>();
    for (const char* method : methods) {
      const YAML::Node op = item.second[method];
      if (!op.IsDefined() || !op.IsMap()) continue;
      std::vector<YAML::Node> params;
      for (const YAML::Node& list : {item.second["parameters"], op["parameters"]})
        if (list.IsDefined() && list.IsSequence())
          for (const auto& p : list) params.push_back(heldNamesDeref(doc, p));
      YAML::Node content;
      if (auto body = heldNamesDeref(doc, op["requestBody"]); body.IsDefined() && body.IsMap() && body["content"])
        content = body["content"];
      std::string key = method;
      for (auto& ch : key) ch = static_cast<char>(ch - 'a' + 'A');
      fn(key + " " + path, params, content);
    }
  }
}

// "METHOD /path" of every operation with a marked body field or path parameter, and those
// fields.
std::map<std::string, std::set<std::string>> markedOperations() {
  const YAML::Node doc = YAML::Load(std::string(embedded::kOpenAPIDocument));
  std::map<std::string, std::set<std::string>> out;
  forEachOperation(doc, {"get", "post", "put", "patch", "delete"},
                   [&](const std::string& op, const std::vector<YAML::Node>& params, const YAML::Node& content) {
                     std::set<std::string> fields;
                     for (const auto& param : params)
                       if (heldNamesMarked(param) || heldNamesMarked(param["schema"]))
                         fields.insert(param["name"].as<std::string>());
                     if (content.IsDefined())
                       if (auto media = content["application/json"]; media.IsDefined() && media.IsMap() && media["schema"])
                         heldNamesFields(doc, media["schema"], fields);
                     if (!fields.empty()) out[op] = std::move(fields);
                   });
  return out;
}

// Every request field whose name says it carries a host ("domain", "…_domain", "host",
// "…_host", "hostname", "zone_name", "fqdn", "server_name", "target_url") and whose value is
// text: the fields not marked, "METHOD /path field".
std::set<std::string> unmarkedHostFields() {
  const YAML::Node doc = YAML::Load(std::string(embedded::kOpenAPIDocument));
  static const std::regex hosty("(^|_)(domain|domains|host|hostname|zone_name|fqdn|server_name|target_url)$");
  auto isText = [&](const YAML::Node& schema) {
    auto s = heldNamesDeref(doc, schema);
    if (!s.IsDefined() || !s.IsMap() || !s["type"]) return false;
    const auto type = s["type"].as<std::string>();
    if (type == "array") return isTextArray(doc, s);
    return type == "string";
  };
  std::set<std::string> out;
  std::function<void(const std::string&, const YAML::Node&, int)> walk = [&](const std::string& op, const YAML::Node& schema,
                                                                             int depth) {
    auto s = heldNamesDeref(doc, schema);
    if (depth > 8 || !s.IsDefined() || !s.IsMap()) return;
    for (const char* k : {"allOf", "oneOf", "anyOf"})
      if (s[k] && s[k].IsSequence())
        for (const auto& part : s[k]) walk(op, part, depth + 1);
    if (s["properties"] && s["properties"].IsMap())
      for (const auto& prop : s["properties"]) {
        const auto name = prop.first.as<std::string>();
        const auto field = heldNamesDeref(doc, prop.second);
        if (std::regex_search(name, hosty) && isText(field) && !heldNamesMarked(field)) out.insert(op + " " + name);
        walk(op, prop.second, depth + 1);
      }
  };
  forEachOperation(doc, {"post", "put", "patch", "delete"},
                   [&](const std::string& op, const std::vector<YAML::Node>& params, const YAML::Node& content) {
                     for (const auto& param : params) {
                       const auto name = param["name"].as<std::string>();
                       if (std::regex_search(name, hosty) && isText(param["schema"]) && !heldNamesMarked(param) &&
                           !heldNamesMarked(param["schema"]))
                         out.insert(op + " " + name);
                     }
                     if (content.IsDefined())
                       for (const auto& media : content)
                         if (media.second["schema"]) walk(op, media.second["schema"], 0);
                   });
  return out;
}

// A route that takes a host cannot slip past the walk below unmarked: each such field is
// marked (and so walked) or named here with the reason it takes no name a tenant comes to
// hold. A new one fails until it is decided; an entry that no longer applies fails too.
TEST(HeldNameFields, EveryHostFieldIsWalkedOrNamedWithItsReason) {
  const std::map<std::string, std::string> notHeld = {
      {"POST /email/catchalls domain", "a mail rule for a name the customer holds already (checked there)"},
      {"POST /admin/email/catchalls domain", "a mail rule for a name the customer holds already (checked there)"},
      {"PUT /admin/settings/backup backup_ftp_host", "a remote host the panel dials (public-address rule)"},
      {"POST /admin/settings/backup/test ftp_host", "a remote host the agent dials (public-address rule)"},
      {"POST /backup/schedules ftp_host", "a remote host the agent dials (public-address rule)"},
      {"PUT /backup/schedules/{id} ftp_host", "a remote host the agent dials (public-address rule)"},
      {"POST /admin/backup/schedules ftp_host", "a remote host the agent dials (public-address rule)"},
      {"PUT /admin/backup/schedules/{id} ftp_host", "a remote host the agent dials (public-address rule)"},
      {"POST /setup/recovery/list-snapshots ftp_host", "a remote host the agent dials (public-address rule)"},
      {"POST /setup/recovery/preview ftp_host", "a remote host the agent dials (public-address rule)"},
      {"POST /setup/recovery/start-panel ftp_host", "a remote host the agent dials (public-address rule)"},
      {"POST /admin/import/sessions host", "the import source the panel dials (administrators)"},
      {"POST /admin/import/plesk/analyze/ssh host", "the import source the panel dials (administrators)"},
      {"POST /admin/import/enhance/analyze host", "the import source the panel dials (administrators)"},
      {"DELETE /databases/{id}/users/{uid} host", "a MariaDB account host, never a served name"},
      {"DELETE /admin/databases/{id}/users/{uid} host", "a MariaDB account host, never a served name"},
      {"PUT /admin/notifications/smtp smtp_host", "the mail server the panel sends through"},
      {"POST /email/mailboxes/{id}/migrate source_host", "a remote mail server the agent copies from"},
      {"POST /admin/email/mailboxes/{id}/migrate source_host", "a remote mail server the agent copies from"},
      {"POST /databases/{id}/users host", "a MariaDB account host, never a served name"},
      {"PUT /databases/{id}/users/{uid} host", "a MariaDB account host, never a served name"},
      {"POST /databases/{id}/users/{uid}/password host", "a MariaDB account host, never a served name"},
      {"POST /admin/databases/{id}/users host", "a MariaDB account host, never a served name"},
      {"PUT /admin/databases/{id}/users/{uid} host", "a MariaDB account host, never a served name"},
      {"POST /admin/databases/{id}/users/{uid}/password host", "a MariaDB account host, never a served name"},
      {"PUT /admin/settings/hostname hostname", "a managed server's own name (administrators; host-name rule)"},
      {"PUT /admin/mail-config hostname", "the mail server's own name (administrators)"},
      {"POST /admin/settings/servers hostname", "a managed server's address (administrators)"},
      {"PUT /admin/settings/servers/{id} hostname", "a managed server's address (administrators)"},
      {"POST /admin/settings/servers/provision hostname", "a managed server's address (administrators)"},
      {"POST /setup/complete mail_hostname", "the first server's mail name, before any tenant exists"},
      {"PUT /admin/settings/servers/{id} mail_hostname", "a managed server's mail name (administrators)"},
      {"POST /backup/schedules/{id}/restore selected_mail_domains", "mail of the customer's own backup"},
      {"POST /admin/backup/schedules/{id}/restore selected_mail_domains", "mail of the customer's own backup"},
  };
  const auto found = unmarkedHostFields();
  for (const auto& f : found)
    EXPECT_TRUE(notHeld.contains(f)) << f
                                     << ": takes a host; mark it \"x-host-name: true\" and walk it in "
                                        "HeldNameRoutes, or name it here with the reason it needs no owner check";
  for (const auto& [f, why] : notHeld) EXPECT_TRUE(found.contains(f)) << f << " is no longer an unmarked host field";
}

class HeldNameRoutes : public SiteTest {
 protected:
  void TearDown() override {
    services::setPanelHost("");
    SiteTest::TearDown();
  }

  // Answers `a` with `status`; a refusal reached no agent, also not in the background.
  void expectAnswer(const Answer& a, int status) {
    EXPECT_EQ(a.status, status) << a.raw;
    if (status >= 400) {
      backgroundPool().waitIdle();
      EXPECT_TRUE(agentCalls().empty()) << fmt::format("{}", fmt::join(agentCalls(), ", "));
    }
  }
  Answer send(const std::string& token, const std::string& method, const std::string& target,
              const json::object& body) {
    backgroundPool().waitIdle();
    agent->clearRequests();
    return callAs(token, method, target, json::serialize(body));
  }
};

// How a walked field carries a host: as it is, as labels below the customer's own domain
// ("mine.example"), or as an address.
enum class Form { Host, Label, URL };

std::optional<std::string> heldNamesValue(Form form, const std::string& host) {
  switch (form) {
    case Form::Host: return host;
    case Form::URL: return "https://" + host;
    case Form::Label: {
      const std::string_view base = ".mine.example";
      if (!host.ends_with(base)) return std::nullopt;
      return host.substr(0, host.size() - base.size());
    }
  }
  return std::nullopt;
}

TEST_F(HeldNameRoutes, EveryMarkedRouteRefusesAHeldNameBelowAndAboveBeforeTheAgent) {
  auto a = addTenant([](models::Package& p) {
    p.PermWordPressToolkit = true;
    p.PermJoomlaToolkit = true;
  });
  auto b = addTenant({}, 1, false);
  auto site = addSite(a, "mine.example");
  auto mine = addDomain("mine.example", a.customerID, site.ID);
  // B's names below A's domain, stored before: one to take, one to go above.
  addDomain("shop.mine.example", b.customerID);
  addDomain("deep.up.mine.example", b.customerID);
  models::WordPressInstallation wp;
  wp.SiteID = site.ID;
  wp.SubscriptionID = a.subscriptionID;
  wp.CustomerID = a.customerID;
  wp.AdminUser = "a";
  ASSERT_TRUE(db().insert(wp));
  models::JoomlaInstallation jo;
  jo.SiteID = site.ID;
  jo.SubscriptionID = a.subscriptionID;
  jo.CustomerID = a.customerID;
  jo.AdminUser = "a";
  ASSERT_TRUE(db().insert(jo));
  std::uint64_t resellerID = 0;
  auto reseller = addReseller(resellerID);

  struct Row {
    std::string op;  // as the API description names it
    std::string field;
    const std::string* token;
    std::string target;
    json::object base;  // the body without the field
    Form form;
    int created;  // the answer to a free name
    bool idn;     // the host-name pattern applies
  };
  const std::string siteRename = fmt::format("/api/v1/sites/{}", site.ID);
  const json::object renameBase{{"document_root", site.DocumentRoot}, {"php_version", "8.3"}};
  const std::vector<Row> rows = {
      // First: a rename of the site below renames its domain too.
      {"POST /subdomains", "name", &a.token, "/api/v1/subdomains", {{"domain_id", mine.ID}, {"site_id", site.ID}},
       Form::Label, 201, false},
      {"POST /admin/subdomains", "name", &admin, "/api/v1/admin/subdomains",
       {{"domain_id", mine.ID}, {"site_id", site.ID}}, Form::Label, 201, false},
      {"POST /domains", "name", &a.token, "/api/v1/domains", {}, Form::Host, 201, true},
      {"POST /admin/domains", "name", &admin, "/api/v1/admin/domains", {{"customer_id", a.customerID}}, Form::Host, 201,
       true},
      {"POST /sites", "domain", &a.token, "/api/v1/sites", {{"php_version", "8.3"}}, Form::Host, 201, true},
      {"POST /admin/sites", "domain", &admin, "/api/v1/admin/sites",
       {{"php_version", "8.3"}, {"customer_id", a.customerID}}, Form::Host, 201, true},
      {"PUT /sites/{id}", "domain", &a.token, siteRename, renameBase, Form::Host, 200, true},
      {"PUT /admin/sites/{id}", "domain", &admin, fmt::format("/api/v1/admin/sites/{}", site.ID), renameBase,
       Form::Host, 200, true},
      {"POST /domain-aliases", "name", &a.token, "/api/v1/domain-aliases", {{"domain_id", mine.ID}}, Form::Host, 201,
       true},
      {"POST /admin/domain-aliases", "name", &admin, "/api/v1/admin/domain-aliases", {{"domain_id", mine.ID}},
       Form::Host, 201, true},
      {"POST /dns/zones", "zone_name", &a.token, "/api/v1/dns/zones", {}, Form::Host, 201, true},
      {"POST /admin/dns/zones", "zone_name", &admin, "/api/v1/admin/dns/zones", {{"customer_id", a.customerID}},
       Form::Host, 201, true},
      {"POST /wordpress/{id}/clone", "target_url", &a.token, fmt::format("/api/v1/wordpress/{}/clone", wp.ID), {},
       Form::URL, 201, true},
      {"POST /admin/wordpress/{id}/clone", "target_url", &admin, fmt::format("/api/v1/admin/wordpress/{}/clone", wp.ID),
       {}, Form::Host, 201, true},
      {"POST /joomla/{id}/clone", "target_url", &a.token, fmt::format("/api/v1/joomla/{}/clone", jo.ID), {},
       Form::Host, 201, true},
      {"POST /admin/joomla/{id}/clone", "target_url", &admin, fmt::format("/api/v1/admin/joomla/{}/clone", jo.ID), {},
       Form::URL, 201, true},
      {"POST /admin/subscriptions", "domain", &admin, "/api/v1/admin/subscriptions",
       {{"customer_id", a.customerID}, {"package_id", a.packageID}}, Form::Host, 201, true},
      {"PUT /reseller/branding", "branding_custom_domain", &reseller.token, "/api/v1/reseller/branding", {},
       Form::Host, 200, true},
      // The panel's own host: no customer's or reseller's name at, above or below it.
      {"PUT /admin/settings/panel", "panel_url", &admin, "/api/v1/admin/settings/panel", {}, Form::URL, 200, false},
  };

  // Every marked operation is walked, and every walked one is marked.
  const auto marked = markedOperations();
  std::set<std::string> walked;
  for (const auto& r : rows) {
    walked.insert(r.op);
    auto m = marked.find(r.op);
    ASSERT_NE(m, marked.end()) << r.op << " carries no x-host-name mark";
    EXPECT_EQ(m->second, (std::set<std::string>{r.field})) << r.op;
  }
  for (const auto& [op, fields] : marked)
    EXPECT_TRUE(walked.contains(op)) << op << " takes a host name (" << fmt::format("{}", fmt::join(fields, ", "))
                                     << ") but is not walked here";

  const auto method = [](const Row& r) { return r.op.substr(0, r.op.find(' ')); };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const std::string free = r.form == Form::Label ? fmt::format("free{}.mine.example", i) : fmt::format("free{}.example", i);
    struct Name {
      std::string host;
      int status;  // 0: the row's answer to a free name
    };
    std::vector<Name> names = {
        {"shop.mine.example", 409},    // B's
        {"x.shop.mine.example", 409},  // below B's
        {"up.mine.example", 409},      // above B's "deep.up.mine.example"
        {"UP.Mine.Example", 409},      // in other letters
        {free, 0},                     // control
    };
    if (r.idn) {
      names.push_back({fmt::format("idn{}.xn--80ak6aa92e.xn--p1ai", i), 0});
      names.push_back({fmt::format("idn{}.example.xn--3e0b707e", i), 0});
      names.push_back({"xn--p1ai", 400});
    }
    for (const auto& n : names) {
      auto value = heldNamesValue(r.form, n.host);
      if (!value) continue;
      SCOPED_TRACE(fmt::format("{} {}", r.op, *value));
      json::object body = r.base;
      body[r.field] = *value;
      expectAnswer(send(*r.token, method(r), r.target, body), n.status == 0 ? r.created : n.status);
    }
  }
  backgroundPool().waitIdle();
  // Nothing refused was written: B's names have no second holder.
  auto taken = db().query(
      "SELECT name FROM (SELECT lower(zone_name) AS name FROM dns_zones UNION ALL SELECT lower(name) FROM domains "
      "WHERE customer_id <> $1 UNION ALL SELECT lower(domain) FROM sites UNION ALL SELECT lower(name) FROM "
      "domain_aliases UNION ALL SELECT lower(full_name) FROM subdomains UNION ALL SELECT lower(staging_domain) FROM "
      "wordpress_installations UNION ALL SELECT lower(staging_domain) FROM joomla_installations UNION ALL SELECT "
      "lower(branding_custom_domain) FROM resellers) n WHERE name LIKE '%shop.mine.example%' OR name LIKE "
      "'%up.mine.example%'",
      {b.customerID});
  ASSERT_TRUE(taken) << taken.error().msg;
  for (const auto& row : *taken) ADD_FAILURE() << "written: " << row[0].c_str();
}

// A create whose parent is missing is answered as such before the name is asked after: the
// refusal costs the cheap read, not the question over every name table, also when another
// owner holds the name.
TEST_F(HeldNameRoutes, AMissingParentIsAnsweredBeforeAHeldName) {
  auto a = addTenant();
  auto b = addTenant({}, 1, false);
  auto site = addSite(a, "parent.example");
  auto mine = addDomain("parent.example", a.customerID, site.ID);
  // Below another owner's domain: only the question over the name tables finds it (a row of
  // the very name is found by a lookup by key, which some creates rightly ask first).
  addDomain("owned.example", b.customerID);
  const std::string held = "shop.owned.example";
  constexpr std::uint64_t kMissing = 999999999;
  struct Row {
    const char* name;
    const std::string* token;
    std::string target;
    json::object body;  // without the name
    std::string field;
    int missing;           // the answer to the held name: the missing parent's
    std::string heldName;  // when not `held`
  };
  const std::vector<Row> rows = {
      {"site of a missing customer", &admin, "/api/v1/admin/sites",
       {{"customer_id", kMissing}, {"php_version", "8.3"}}, "domain", 404, ""},
      {"domain on a missing site", &a.token, "/api/v1/domains", {{"site_id", kMissing}}, "name", 404, ""},
      {"alias of a missing domain", &admin, "/api/v1/admin/domain-aliases", {{"domain_id", kMissing}}, "name", 400,
       ""},
      {"alias of a domain not the caller's", &a.token, "/api/v1/domain-aliases", {{"domain_id", kMissing}}, "name",
       403, ""},
      {"zone of a customer without a subscription", &admin, "/api/v1/admin/dns/zones", {{"customer_id", kMissing}},
       "zone_name", 403, ""},
      {"subscription of a missing customer", &admin, "/api/v1/admin/subscriptions",
       {{"customer_id", kMissing}, {"package_id", a.packageID}}, "domain", 404, ""},
      {"subscription of a new customer on a missing package", &admin, "/api/v1/admin/subscriptions",
       {{"first_name", "Neu"}, {"last_name", "Kunde"}, {"email", "missing-package@example.com"},
        {"package_id", kMissing}},
       "domain", 404, ""},
      // Its name question also looks the very name up in every name table: the package first.
      {"subscription of a new customer on a missing package, the very name held", &admin,
       "/api/v1/admin/subscriptions",
       {{"first_name", "Neu"}, {"last_name", "Kunde"}, {"email", "missing-package2@example.com"},
        {"package_id", kMissing}},
       "domain", 404, "owned.example"},
  };
  // Control: each create with its parent there and a free name.
  const std::vector<Row> controls = {
      {"site", &admin, "/api/v1/admin/sites", {{"customer_id", a.customerID}, {"php_version", "8.3"}}, "domain", 201,
       ""},
      {"domain", &a.token, "/api/v1/domains", {{"site_id", site.ID}}, "name", 201, ""},
      {"alias", &a.token, "/api/v1/domain-aliases", {{"domain_id", mine.ID}}, "name", 201, ""},
      {"zone", &admin, "/api/v1/admin/dns/zones", {{"customer_id", a.customerID}}, "zone_name", 201, ""},
      {"subscription of a new customer", &admin, "/api/v1/admin/subscriptions",
       {{"first_name", "Neu"}, {"last_name", "Kunde"}, {"email", "new-customer@example.com"},
        {"package_id", a.packageID}},
       "domain", 201, ""},
  };
  int n = 0;
  for (const auto* table : {&rows, &controls})
    for (const auto& r : *table) {
      const std::string name =
          table == &rows ? (r.heldName.empty() ? held : r.heldName) : fmt::format("free-parent{}.example", ++n);
      SCOPED_TRACE(fmt::format("{}: {}", r.name, name));
      json::object body = r.body;
      body[r.field] = name;
      expectAnswer(send(*r.token, "POST", r.target, body), r.missing);
    }
}

// The panel's hosts: the "panel_url" setting's (with the previews below it), PANEL_BASE_URL's
// and a reseller's branding domain, each with every name below it, for every customer.
TEST_F(HeldNameRoutes, ThePanelsHostsAndThePreviewsBelowThemAreHeld) {
  auto a = addTenant([](models::Package& p) { p.PermWordPressToolkit = true; });
  auto b = addTenant();
  auto site = addSite(a, "mine.example");
  auto mine = addDomain("mine.example", a.customerID, site.ID);
  auto bSite = addSite(b, "theirs.example");
  ASSERT_TRUE(db().exec("UPDATE sites SET preview_hash = 'a1b2c3d4' WHERE id = $1", {bSite.ID}));
  setSetting("panel_url", "https://cp.example:8443/login");
  services::setPanelHost("https://base.example");
  std::uint64_t resellerID = 0;
  addReseller(resellerID);
  ASSERT_TRUE(db().exec("UPDATE resellers SET branding_custom_domain = 'brand.example' WHERE id = $1", {resellerID}));
  models::WordPressInstallation wp;
  wp.SiteID = site.ID;
  wp.SubscriptionID = a.subscriptionID;
  wp.CustomerID = a.customerID;
  wp.AdminUser = "a";
  ASSERT_TRUE(db().insert(wp));

  enum Route { Domain, Site, Alias, Zone, Staging };
  struct Case {
    Route route;
    std::string name;
    int status;
  };
  const Case cases[] = {
      {Domain, "cp.example", 409},
      {Domain, "www.cp.example", 409},
      {Site, "x.cp.example", 409},
      {Alias, "preview-a1b2c3d4.cp.example", 409},  // B's preview host
      {Zone, "cp.example", 409},
      {Staging, "stage.cp.example", 409},
      {Domain, "example", 400},  // above: a public suffix anyway
      {Site, "www.base.example", 409},
      {Zone, "base.example", 409},
      {Alias, "shop.brand.example", 409},
      {Domain, "brand.example", 409},
      {Domain, "free.example", 201},  // control
      {Site, "site.free.example", 201},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(fmt::format("route {} name {}", static_cast<int>(k.route), k.name));
    Answer got;
    switch (k.route) {
      case Domain: got = send(a.token, "POST", "/api/v1/domains", {{"name", k.name}}); break;
      case Site: got = send(a.token, "POST", "/api/v1/sites", {{"domain", k.name}, {"php_version", "8.3"}}); break;
      case Alias:
        got = send(a.token, "POST", "/api/v1/domain-aliases", {{"domain_id", mine.ID}, {"name", k.name}});
        break;
      case Zone: got = send(a.token, "POST", "/api/v1/dns/zones", {{"zone_name", k.name}}); break;
      case Staging:
        got = send(a.token, "POST", fmt::format("/api/v1/wordpress/{}/clone", wp.ID), {{"target_url", k.name}});
        break;
    }
    expectAnswer(got, k.status);
    if (k.status == 409) {
      EXPECT_EQ(got.error(), "domain already in use");
    }
  }

  // A new host of the panel may not take a tenant's name, at, above or below it; the
  // answer names nothing of the holder.
  const std::pair<std::string, int> moves[] = {
      {"https://mine.example", 409},
      {"https://panel.mine.example/", 409},
      {"https://theirs.example:8443", 409},
      {"https://example", 409},  // above every customer's name
      {"https://panel.brand.example", 409},
      {"https://cp.example", 200},  // the panel's own host again
      {"https://panel.example", 200},
  };
  for (const auto& [url, status] : moves) {
    SCOPED_TRACE(url);
    auto got = send(admin, "PUT", "/api/v1/admin/settings/panel", {{"panel_url", url}});
    EXPECT_EQ(got.status, status) << got.raw;
    if (status == 409) {
      EXPECT_EQ(got.raw.find("theirs"), std::string::npos);
    }
  }
  backgroundPool().waitIdle();
  auto row = db().query("SELECT value FROM panel_settings WHERE key = 'panel_url'");
  ASSERT_TRUE(row && row->size() == 1);
  EXPECT_EQ(std::string((*row)[0][0].c_str()), "https://panel.example");
}

// Every route that makes a zone asks the zone route's question: nothing of another owner's
// at or below the new zone. A wildcard certificate answers for every name below its domain.
TEST_F(HeldNameRoutes, ImplicitZonesAndWildcardsStayAboveNoOtherOwnersName) {
  auto a = addTenant();
  auto b = addTenant();
  auto site = addSite(a, "mine.example");
  auto mine = addDomain("mine.example", a.customerID, site.ID);
  addDomain("www.pa.example", b.customerID);
  addDomain("www.pd.example", b.customerID);
  addDomain("www.ps.example", b.customerID);
  addDomain("www.pm.example", b.customerID);
  // A's domain stored before B's name below it.
  auto wild = addDomain("pw.example", a.customerID, site.ID);
  addDomain("x.pw.example", b.customerID);

  struct Case {
    const std::string* token;
    std::string method, target;
    json::object body;
    int status;
  };
  const Case cases[] = {
      {&a.token, "POST", "/api/v1/domains", {{"name", "pa.example"}}, 409},
      {&admin, "POST", "/api/v1/admin/domains", {{"name", "pa.example"}, {"customer_id", a.customerID}}, 409},
      {&a.token, "POST", "/api/v1/domain-aliases", {{"domain_id", mine.ID}, {"name", "pd.example"}}, 409},
      {&admin, "POST", "/api/v1/admin/subscriptions",
       {{"customer_id", a.customerID}, {"package_id", a.packageID}, {"domain", "ps.example"}}, 409},
      {&admin, "POST", "/api/v1/admin/subscriptions",
       {{"package_id", a.packageID}, {"domain", "pm.example"}, {"first_name", "N"}, {"last_name", "K"},
        {"email", "new-customer@example.org"}},
       409},
      {&a.token, "POST", fmt::format("/api/v1/domains/{}/ssl/enable-wildcard", wild.ID), {}, 409},
      {&admin, "POST", fmt::format("/api/v1/admin/domains/{}/ssl/enable-wildcard", wild.ID), {}, 409},
      {&a.token, "POST", "/api/v1/domains", {{"name", "pf.example"}}, 201},  // control
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target + " " + json::serialize(k.body));
    auto got = send(*k.token, k.method, k.target, k.body);
    expectAnswer(got, k.status);
    if (k.status == 409) {
      EXPECT_EQ(got.error(), "domain already in use");
    }
  }
  backgroundPool().waitIdle();
  // The control's zone was made, with its template records; none of the refused was.
  auto zones = agentBodies("POST", "/api/v1/dns/zones");
  ASSERT_EQ(zones.size(), 1u);
  EXPECT_NE(json::serialize(zones[0]).find("pf.example"), std::string::npos);
  auto rows = db().query("SELECT zone_name FROM dns_zones ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(std::string((*rows)[0][0].c_str()), "pf.example.");
  auto users = db().query("SELECT count(*) FROM users WHERE email = 'new-customer@example.org'");
  ASSERT_TRUE(users);
  EXPECT_EQ((*users)[0][0].as<int>(), 0);  // the refused new customer is not kept
}

// The administrators' routes acting for a customer keep the customers' rules on names,
// application ports and the sites a domain is bound to.
TEST_F(HeldNameRoutes, AdministratorsActingForACustomerKeepTheRules) {
  auto a = addTenant();
  auto b = addTenant();
  auto bSite = addSite(b, "theirs.example");
  ASSERT_TRUE(db().exec("UPDATE sites SET app_port = 3005, app_type = 'nodejs' WHERE id = $1", {bSite.ID}));
  auto own = addSite(a, "own.example");
  auto ownDomain = addDomain("mine-too.example", a.customerID);

  struct Case {
    std::string method, target;
    json::object body;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"POST", "/api/v1/admin/sites",
       {{"customer_id", a.customerID}, {"domain", "www.theirs.example"}, {"php_version", "8.3"}}, 409,
       "domain already in use"},
      {"POST", "/api/v1/admin/sites",
       {{"customer_id", a.customerID}, {"domain", "app.example"}, {"php_version", "8.3"}, {"app_type", "nodejs"}, {"app_port", 3005}}, 409,
       "app_port already in use"},
      {"PUT", fmt::format("/api/v1/admin/sites/{}", own.ID),
       {{"document_root", own.DocumentRoot}, {"php_version", "8.3"}, {"app_port", 3005}}, 409,
       "app_port already in use"},
      {"PUT", fmt::format("/api/v1/admin/sites/{}", own.ID),
       {{"document_root", own.DocumentRoot}, {"php_version", "8.3"}, {"domain", "www.theirs.example"}}, 409,
       "domain_taken"},
      {"POST", "/api/v1/admin/domains", {{"customer_id", a.customerID}, {"name", "x.theirs.example"}}, 409,
       "domain already in use"},
      // Another customer's site would serve A's domain.
      {"PUT", fmt::format("/api/v1/admin/domains/{}", ownDomain.ID), {{"site_id", bSite.ID}}, 400,
       "site belongs to another customer"},
      // Controls: an administrator's free port, also outside the customers' range; A's domain
      // on A's own site.
      {"POST", "/api/v1/admin/sites",
       {{"customer_id", a.customerID}, {"domain", "app2.example"}, {"php_version", "8.3"}, {"app_type", "nodejs"}, {"app_port", 2999}}, 201, ""},
      {"PUT", fmt::format("/api/v1/admin/sites/{}", own.ID),
       {{"document_root", own.DocumentRoot}, {"php_version", "8.3"}, {"app_port", 3006}}, 200, ""},
      {"PUT", fmt::format("/api/v1/admin/domains/{}", ownDomain.ID), {{"site_id", own.ID}}, 200, ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.target + " " + json::serialize(k.body));
    auto got = send(admin, k.method, k.target, k.body);
    expectAnswer(got, k.status);
    if (!k.error.empty()) {
      EXPECT_EQ(got.error(), k.error);
    }
  }
}

}  // namespace
}  // namespace hd::test::sites
