// The administrators' and resellers' list searches against the plain ILIKE query over their
// base tables: items, order and total for a table of search texts, after every kind of write
// (a renamed customer, a site gone and back, the listed sites, domains and databases included),
// and after a start that fills the search rows of rows written before and builds again the
// indexes an interrupted build left invalid.
#include "models/list_search.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "integration/customers/customers_fixture.hpp"
#include "models/migrate.hpp"
#include "models/sites.hpp"

namespace hd::test::customers {
namespace {

namespace json = boost::json;

// A list and the plain query it answers as: `columns` ILIKE the pattern over `from`.
struct ListDef {
  std::string name;
  std::string route;
  std::string from;
  std::vector<std::string> columns;
  bool literal;           // the search text matches literally ("%" and "_" escaped)
  std::string order;      // the default order
  std::string sortQuery;  // a second order as the route takes it, and as SQL
  std::string sortOrder;
  bool bare = false;  // answered without the envelope
  bool asReseller = false;  // called by the test's reseller: its customers' rows only
  bool byCustomer = false;  // "customer_id" of the test's first customer in the query
};
std::string withCustomers(const std::string& t) {
  return t + " LEFT JOIN customers ON customers.id = " + t + ".customer_id";
}
const ListDef kCustomers{"customers",
                         "/api/v1/admin/customers",
                         "customers",
                         {"customers.first_name", "customers.last_name", "customers.company", "customers.email"},
                         false,
                         "customers.id",
                         "&sort=last_name&order=desc",
                         "customers.last_name desc, customers.id"};
const ListDef kResellers{"resellers",
                         "/api/v1/admin/resellers",
                         "resellers",
                         {"resellers.first_name", "resellers.last_name", "resellers.company", "resellers.email"},
                         true,
                         "resellers.id",
                         "&sort=last_name&order=desc",
                         "resellers.last_name desc, resellers.id"};
// The lists whose search reaches their customers' names.
const ListDef kSites{"sites",
                     "/api/v1/admin/sites",
                     withCustomers("sites"),
                     {"sites.domain", "customers.first_name", "customers.last_name", "customers.email"},
                     false,
                     "sites.created_at, sites.id",
                     "&sort=domain&order=desc",
                     "sites.domain desc, sites.id desc"};
const ListDef kDomains{"domains",
                       "/api/v1/admin/domains",
                       withCustomers("domains"),
                       {"domains.name", "customers.first_name", "customers.last_name", "customers.email"},
                       false,
                       "domains.created_at, domains.id",
                       "&sort=name&order=desc",
                       "domains.name desc, domains.id desc"};
const ListDef kDatabases{
    "databases",
    "/api/v1/admin/databases",
    withCustomers("databases"),
    {"databases.name", "databases.db_user", "customers.first_name", "customers.last_name", "customers.email"},
    false,
    "databases.created_at, databases.id",
    "&sort=name&order=desc",
    "databases.name desc, databases.id desc"};
// `l` as its reseller's list (`route` under /reseller/, `columns` as that list searches), or
// as the administrators' list of one customer.
ListDef ofReseller(ListDef l, std::string route, std::vector<std::string> columns) {
  l.route = std::move(route);
  l.columns = std::move(columns);
  l.asReseller = true;
  return l;
}
ListDef ofOneCustomer(ListDef l) {
  l.byCustomer = true;
  return l;
}
const ListDef kMailboxes{"mailboxes",
                         "/api/v1/admin/email/mailboxes",
                         withCustomers("mailboxes"),
                         {"mailboxes.email", "mailboxes.domain", "customers.first_name", "customers.last_name"},
                         false,
                         "mailboxes.created_at, mailboxes.id",
                         "&sort=email&order=desc",
                         "mailboxes.email desc, mailboxes.id desc"};
const ListDef kForwarders{"forwarders",
                          "/api/v1/admin/email/forwarders",
                          withCustomers("forwarders"),
                          {"forwarders.source", "forwarders.destination", "customers.first_name", "customers.last_name"},
                          false,
                          "forwarders.created_at, forwarders.id",
                          "&sort=source&order=desc",
                          "forwarders.source desc, forwarders.id desc"};
// The lists of a name of their own, newest first.
ListDef ownNameList(const std::string& t, const std::string& route, const std::string& column) {
  return {t, route, t, {t + "." + column}, false, t + ".id desc", "", t + ".id desc"};
}
const ListDef kAliases = ownNameList("domain_aliases", "/api/v1/admin/domain-aliases", "name");
const ListDef kSubdomains = ownNameList("subdomains", "/api/v1/admin/subdomains", "full_name");
const ListDef kCustomerChildren[] = {
    kSites,
    kDomains,
    kDatabases,
    ofReseller(kSites, "/api/v1/reseller/sites", kSites.columns),
    ofReseller(kDomains, "/api/v1/reseller/domains",
               {"domains.name", "customers.first_name", "customers.last_name"}),
    ofReseller(kDatabases, "/api/v1/reseller/databases", kDatabases.columns),
    ofOneCustomer(kDomains),
    ofOneCustomer(kDatabases),
    kMailboxes,
    kForwarders,
    ofReseller(kMailboxes, "/api/v1/reseller/email/mailboxes", kMailboxes.columns),
    ofReseller(kForwarders, "/api/v1/reseller/email/forwarders", kForwarders.columns),
    ofOneCustomer(kMailboxes),
    kAliases,
    kSubdomains,
    ofOneCustomer(kAliases),
    ofOneCustomer(kSubdomains),
};

// The installation lists: rows whose site and customer both exist, their site's domain searched.
std::string withParents(const std::string& t) {
  return t + " JOIN sites ON sites.id = " + t + ".site_id JOIN customers ON customers.id = " + t + ".customer_id";
}
ListDef installList(const std::string& t, const std::string& route, const std::string& version) {
  return {t,
          route,
          withParents(t),
          {"sites.domain", t + "." + version, t + ".site_title"},
          false,
          t + ".created_at, " + t + ".id",
          "&sort=" + version + "&order=desc",
          t + "." + version + " desc, " + t + ".id desc"};
}
const ListDef kWordPress = installList("wordpress_installations", "/api/v1/admin/wordpress", "wp_version");
const ListDef kJoomla = installList("joomla_installations", "/api/v1/admin/joomla", "joomla_version");
const ListDef kNotificationLog{"notification_logs",
                               "/api/v1/admin/notifications/log",
                               "notification_logs",
                               {"notification_logs.subject", "notification_logs.recipient", "notification_logs.event_key"},
                               true,
                               "notification_logs.created_at, notification_logs.id",
                               "&sort=recipient&order=desc",
                               "notification_logs.recipient desc, notification_logs.id desc",
                               true};
// The lists whose search reads none of a customer's names.
const ListDef* const kOwnRowLists[] = {&kWordPress, &kJoomla, &kNotificationLog};

// Titles, versions and subjects as they come: capitals, umlauts, "%", "_" and "\\" in them.
const std::string kTitles[] = {"Hotel Kiel Blog", "Bäckerei SÜSS", "50% Rabatt", "Unter_strich",
                               "Back\\slash",     "Praxis 5 %",   "",           "Shop ÄRZTE"};
const std::string kVersions[] = {"6.4.2", "5.9", "4.0-hotel", "3.10_a"};

// Names as people write them: capitals, umlauts, "%" and "_" in them, a missing company,
// and first and last names whose join would match what neither does alone ("a_b" against
// "Anna" "Berg" if the line feed between them counted).
struct Person {
  std::string first, last;
  std::optional<std::string> company;
  std::string email;
};
const Person kPeople[] = {  // the even ones are the reseller's customers
    {"Anna", "Berg", "Hotel Kiel KG", "anna@example.com"},
    {"JÜRGEN", "Öztürk", "Bäckerei Süß", "juergen@example.com"},
    {"Rabatt", "Fünfzig", "50% Rabatt GmbH", "rabatt@example.com"},
    {"Ida", "Unter_strich", std::nullopt, "ida@example.com"},
    {"Bert", "Hotelier", "", "bert@example.org"},
    {"Cleo", "Back\\slash", "HOTEL Bremen", "cleo@example.com"},
    {"Dora", "Nab", "Praxis 5 %", "dora@example.com"},
};

const std::string kTexts[] = {
    "",      "Anna", "hotel", "HOTEL",  "example", "example.com", "%",   "_",    "a%b",     "a_b", "50%",
    "5 \\%", "\\",   "ürgen", "ÖZTÜRK", "süß",     "a\nb",        "nab", "a\nB", "unter_s", "zzz",
};

std::string urlEncode(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch))
      out += static_cast<char>(ch);
    else
      out += fmt::format("%{:02X}", ch);
  }
  return out;
}

class ListSearch : public CustomersTest {
 protected:
  void SetUp() override {
    CustomersTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The fixture empties the accounts only; a test's rows of the lists go with them.
    exec("TRUNCATE sites, databases, mailboxes, forwarders, wordpress_installations, joomla_installations, "
         "notification_logs, domain_aliases, subdomains");
    adm = admin();
    res = reseller();
  }

 public:  // for the cases' writes, which receive the fixture

  std::uint64_t add(const ListDef& l, const Person& p) {
    static std::uint64_t userID = 900000;
    auto r =
        db().query(fmt::format("INSERT INTO {} (user_id, first_name, last_name, company, email, active, "
                               "created_at, updated_at) VALUES ($1, $2, $3, $4, $5, true, now(), now()) RETURNING id",
                               l.name),
                   {++userID, p.first, p.last, p.company ? db::Value(*p.company) : db::Value(nullptr), p.email});
    EXPECT_TRUE(r) << r.error().msg;
    return r ? (*r)[0][0].as<std::uint64_t>() : 0;
  }
  std::vector<std::uint64_t> addAll(const ListDef& l) {
    std::vector<std::uint64_t> ids;
    for (const auto& p : kPeople) ids.push_back(add(l, p));
    return ids;
  }
  // A site, domain, database, mailbox, forwarder, alias and subdomain of each customer, and one of each whose
  // customer is gone; every second site is a hotel's, some names capitalised. Every second
  // customer becomes the reseller's; the lists of one customer show the first one's.
  void addChildren(std::vector<std::uint64_t> customers) {
    firstCustomer = customers.front();
    for (std::size_t i = 0; i < customers.size(); i += 2)
      exec("UPDATE customers SET reseller_id = $1 WHERE id = $2", {res.id, customers[i]});
    customers.push_back(999999);
    for (std::size_t i = 0; i < customers.size(); ++i) {
      const auto n = static_cast<std::int64_t>(i);
      const std::string domain = fmt::format("{}{}.example", i % 2 ? "shop" : i % 4 ? "hotel-" : "Hotel-", i);
      for (const auto& [sql, text] : std::vector<std::pair<std::string, std::string>>{
               {"INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, "
                "updated_at) VALUES ($1, 1, 'web' || $2::bigint, $3::text, 'public_html', now() + $2::bigint * "
                "interval '1 second', now())",
                domain},
               {"INSERT INTO domains (customer_id, name, created_at, updated_at) "
                "VALUES ($1, $3::text, now() + $2::bigint * interval '1 second', now())",
                domain},
               {"INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, "
                "created_at, updated_at) VALUES (0, $1, 1, $3::text, 'u' || $2::bigint, 'sealed', now() + $2::bigint * "
                "interval '1 second', "
                "now())",
                fmt::format("{}_db{}", i % 2 ? "shop" : "Hotel", i)},
               {"INSERT INTO mailboxes (customer_id, email, domain, created_at, updated_at) "
                "VALUES ($1, 'info@' || $3::text, $3::text, now() + $2::bigint * interval '1 second', now())",
                domain},
               {"INSERT INTO forwarders (customer_id, source, destination, created_at, updated_at) "
                "VALUES ($1, 'kontakt@' || $3::text, 'inhaber' || $2::bigint || '@mail.example', now() + $2::bigint * "
                "interval '1 second', "
                "now())",
                domain},
               {"INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at) "
                "VALUES (0, 0, $1, 'www.' || $3::text, now() + $2::bigint * interval '1 second', now())",
                domain},
               {"INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
                "document_root, created_at, updated_at) VALUES (0, 0, 0, $1, 'blog', 'Blog.' || $3::text, "
                "'public_html/blog', now() + $2::bigint * interval '1 second', now())",
                domain},
           })
        exec(sql, {customers[i], n, text});
    }
  }

  // A WordPress and a Joomla installation on every site, and one of each whose site is gone;
  // a notification-log entry for each title.
  void addOwnRows() {
    auto sites = db().query("SELECT id, customer_id FROM sites ORDER BY id");
    ASSERT_TRUE(sites) << sites.error().msg;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parents;
    for (const auto& r : *sites) parents.emplace_back(r[0].as<std::uint64_t>(), r[1].as<std::uint64_t>());
    if (!parents.empty()) parents.emplace_back(999999, parents.front().second);
    for (std::size_t i = 0; i < parents.size(); ++i) addInstalls(parents[i].first, parents[i].second, i);
    for (std::size_t i = 0; i < std::size(kTitles); ++i)
      exec("INSERT INTO notification_logs (recipient, event_key, subject, status, created_at) "
           "VALUES ($1, $2, $3, 'sent', now() + $4::bigint * interval '1 second')",
           {kPeople[i % std::size(kPeople)].email, i % 2 ? "site.created" : "backup.failed_hotel", kTitles[i],
            static_cast<std::int64_t>(i)});
  }
  void addInstallsOnFirstSite() {
    auto site = db().query("SELECT id, customer_id FROM sites ORDER BY id LIMIT 1");
    ASSERT_TRUE(site && !site->empty());
    addInstalls((*site)[0][0].as<std::uint64_t>(), (*site)[0][1].as<std::uint64_t>(), 0);
  }
  void addInstalls(std::uint64_t site, std::uint64_t customer, std::size_t i) {
    const auto created = TimePoint{} + std::chrono::hours(24 + static_cast<int>(i % 5));
    models::WordPressInstallation wp;
    wp.SiteID = site;
    wp.CustomerID = customer;
    wp.SiteTitle = kTitles[i % std::size(kTitles)];
    wp.WPVersion = kVersions[i % std::size(kVersions)];
    wp.PluginCount = 1;  // counted: a list starts no agent call for it
    wp.CreatedAt = wp.UpdatedAt = created;
    ASSERT_TRUE(db().insert(wp));
    models::JoomlaInstallation jo;
    jo.SiteID = site;
    jo.CustomerID = customer;
    jo.SiteTitle = kTitles[(i + 3) % std::size(kTitles)];
    jo.JoomlaVersion = kVersions[(i + 1) % std::size(kVersions)];
    jo.ExtensionCount = 1;
    jo.CreatedAt = jo.UpdatedAt = created;
    ASSERT_TRUE(db().insert(jo));
  }

  // Ids of the plain query in the given order.
  std::vector<std::uint64_t> expected(const ListDef& l, const std::string& text, const std::string& order) {
    std::string cond = "TRUE";
    db::Params params;
    if (!text.empty()) {
      params.emplace_back("%" + (l.literal ? models::likeLiteral(text) : text) + "%");
      cond.clear();
      for (const auto& c : l.columns) cond += (cond.empty() ? "" : " OR ") + c + " ILIKE $1";
      cond = "(" + cond + ")";
    }
    if (l.asReseller)
      cond += fmt::format(" AND {}.customer_id IN (SELECT id FROM customers WHERE reseller_id = {})", l.name, res.id);
    if (l.byCustomer) cond += fmt::format(" AND {}.customer_id = {}", l.name, firstCustomer);
    const std::string sql = fmt::format("SELECT {}.id FROM {} WHERE {} ORDER BY {}", l.name, l.from, cond, order);
    auto r = db().query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().msg;
    std::vector<std::uint64_t> out;
    if (r)
      for (const auto& row : *r) out.push_back(row[0].as<std::uint64_t>());
    return out;
  }

  // The route's items and total for `text`, whole and as the second page of three, in the
  // default and in a second order, equal those of the plain query.
  void expectSame(const ListDef& l, const std::string& text, const std::string& context = "") {
    const std::pair<std::string, std::string> orders[] = {{"", l.order}, {l.sortQuery, l.sortOrder}};
    const auto& token = l.asReseller ? res.token : adm.token;
    const std::string filter = l.byCustomer ? fmt::format("&customer_id={}", firstCustomer) : "";
    for (const auto& [query0, order] : orders) {
      const std::string query = query0 + filter;
      auto want = expected(l, text, order);
      const auto label = fmt::format("{} {} search {}{}", context, l.route, json::serialize(json::value(text)), query);
      auto whole =
          callAs(token, "GET", fmt::format("{}?per_page=200&search={}{}", l.route, urlEncode(text), query));
      ASSERT_EQ(whole.status, 200) << label << whole.raw;
      const auto& all = l.bare ? whole.body : whole.data();
      EXPECT_EQ(all.at("total"), want.size()) << label;
      std::vector<std::uint64_t> got;
      for (const auto& item : all.at("data").as_array())
        got.push_back(item.at("id").to_number<std::uint64_t>());
      EXPECT_EQ(got, want) << label;

      auto page =
          callAs(token, "GET", fmt::format("{}?per_page=3&page=2&search={}{}", l.route, urlEncode(text), query));
      ASSERT_EQ(page.status, 200) << label << page.raw;
      const auto& part = l.bare ? page.body : page.data();
      EXPECT_EQ(part.at("total"), want.size()) << label;
      std::vector<std::uint64_t> second;
      for (const auto& item : part.at("data").as_array())
        second.push_back(item.at("id").to_number<std::uint64_t>());
      std::vector<std::uint64_t> wantSecond(want.begin() + std::min<std::size_t>(3, want.size()),
                                            want.begin() + std::min<std::size_t>(6, want.size()));
      EXPECT_EQ(second, wantSecond) << label << " page 2";
    }
  }
  // The customers' list and every list reaching its customers' names (with `adminOnly` the
  // administrators' unfiltered lists alone).
  void expectSameWithChildren(const std::string& text, const std::string& context, bool adminOnly = false) {
    expectSame(kCustomers, text, context);
    for (const auto& l : kCustomerChildren)
      if (!adminOnly || (!l.asReseller && !l.byCustomer)) expectSame(l, text, context);
  }
  // Every list.
  void expectSameEverywhere(const std::string& text, const std::string& context) {
    expectSameWithChildren(text, context);
    expectSame(kResellers, text, context);
    for (const auto* l : kOwnRowLists) expectSame(*l, text, context);
  }

  void exec(const std::string& sql, db::Params params = {}) {
    auto r = db().exec(sql, params);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }

  Login adm, res;
  std::uint64_t firstCustomer = 0;
};

TEST_F(ListSearch, AnswersAsThePlainQuery) {
  addChildren(addAll(kCustomers));
  addAll(kResellers);
  addOwnRows();
  for (const auto& text : kTexts) expectSameEverywhere(text, "");
  // The installations' site domains alone ("shop1", ".example"), and a text joining a title's end to a version.
  for (const std::string text : {"ä", "Ä", "ss", "SÜSS", "ärzte", "6.4", "3.10_", "5 %", "backup.f", "shop1",
                                 ".example", "-2.ex", "blog6"})
    expectSameEverywhere(text, "");
}

// The search rows follow every write of a searched column, of the id, deletes and truncation;
// the lists reaching a customer's names see it renamed.
TEST_F(ListSearch, StaysExactAfterEveryWrite) {
  struct Write {
    std::string name;
    std::function<void(ListSearch&, const ListDef&, std::uint64_t id)> run;
  };
  auto set = [](std::string column, std::string value) {
    return [column, value](ListSearch& f, const ListDef& l, std::uint64_t id) {
      f.exec(fmt::format("UPDATE {} SET {} = $1 WHERE id = $2", l.name, column), {value, id});
    };
  };
  const Write writes[] = {
      {"insert",
       [](ListSearch& f, const ListDef& l, std::uint64_t) {
         f.add(l, {"Neu", "Kunde", "Neu KG", "neu@x.de"});
       }},
      {"first name", set("first_name", "Zora")},
      {"last name", set("last_name", "Hotelmann")},
      {"company", set("company", "Garten Zora")},
      {"company to null",
       [](ListSearch& f, const ListDef& l, std::uint64_t id) {
         f.exec(fmt::format("UPDATE {} SET company = NULL WHERE id = $1", l.name), {id});
       }},
      {"email", set("email", "zora@garten.example")},
      {"a column not searched",
       [](ListSearch& f, const ListDef& l, std::uint64_t id) {
         f.exec(fmt::format("UPDATE {} SET active = false WHERE id = $1", l.name), {id});
       }},
      {"id", [](ListSearch& f, const ListDef& l,
                std::uint64_t id) { f.exec(fmt::format("UPDATE {} SET id = id + 1000 WHERE id = $1", l.name), {id}); }},
      {"delete",
       [](ListSearch& f, const ListDef& l, std::uint64_t) {
         f.exec(fmt::format("DELETE FROM {} WHERE id = (SELECT max(id) FROM {})", l.name, l.name));
       }},
      {"truncate", [](ListSearch& f, const ListDef& l, std::uint64_t) { f.exec("TRUNCATE " + l.name); }},
      {"insert after truncate",
       [](ListSearch& f, const ListDef& l, std::uint64_t) {
         f.add(l, {"Zora", "Hotel", std::nullopt, "z@x.de"});
       }},
  };
  auto customers = addAll(kCustomers);
  const auto target = add(kCustomers, {"Anna", "Zweite", "Hotel Kiel", "anna2@example.com"});
  customers.push_back(target);
  addChildren(customers);
  addAll(kResellers);
  const auto resellerTarget = add(kResellers, {"Anna", "Zweite", "Hotel Kiel", "anna2@example.com"});
  for (const auto& w : writes) {
    w.run(*this, kCustomers, target);
    w.run(*this, kResellers, resellerTarget);
    if (HasFatalFailure()) return;
    // The resellers' and one customer's lists share the arm over the customers' names.
    for (const std::string text : {"", "anna", "zora", "hotel", "garten", "example", "neu"}) {
      expectSameWithChildren(text, "after " + w.name + ":", true);
      expectSame(kResellers, text, "after " + w.name + ":");
    }
  }
}

// The search rows keyed by a list's own rows follow every write of those: each searched
// column, the key, the id, a column not searched, deletes, truncation and inserts; the
// installations' rows follow their site renamed, their site or customer gone and back.
TEST_F(ListSearch, OwnRowsStayExactAfterEveryWrite) {
  auto customers = addAll(kCustomers);
  addChildren(customers);
  addOwnRows();
  struct Write {
    std::string name;
    std::function<void(ListSearch&)> run;
  };
  auto sql = [](std::string statement) { return [statement](ListSearch& f) { f.exec(statement); }; };
  auto set = [&](std::string_view t, std::string_view column, std::string_view value) {
    return Write{std::string(column),
                 sql(fmt::format("UPDATE {0} SET {1} = {2} WHERE id = (SELECT min(id) FROM {0})", t, column, value))};
  };
  auto rest = [&](std::string_view t, Write insert) {
    return std::vector<Write>{
        insert,
        {"id", sql(fmt::format("UPDATE {0} SET id = id + 1000 WHERE id = (SELECT min(id) FROM {0})", t))},
        {"delete", sql(fmt::format("DELETE FROM {0} WHERE id = (SELECT max(id) FROM {0})", t))},
        {"truncate", sql(fmt::format("TRUNCATE {}", t))},
        insert,
    };
  };
  auto with = [](std::vector<Write> a, std::vector<Write> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const auto other = std::to_string(customers[1]);
  // Site and customer of the first installation gone by a changed id, and back.
  auto parentMoved = [](std::string_view parent, std::string_view column, bool back) {
    return fmt::format("UPDATE {0} SET id = id {1} 50000 WHERE id = {2}", parent, back ? "-" : "+",
                       back ? "(SELECT max(id) FROM " + std::string(parent) + ")"
                            : fmt::format("(SELECT min({}) FROM wordpress_installations)", column));
  };
  const std::vector<Write> installParents = {
      {"site renamed", sql("UPDATE sites SET domain = 'zora-garten.example' WHERE id = "
                           "(SELECT min(site_id) FROM wordpress_installations)")},
      {"site gone", sql(parentMoved("sites", "site_id", false))},
      {"site back", sql(parentMoved("sites", "site_id", true))},
      {"customer gone", sql(parentMoved("customers", "customer_id", false))},
      // Its installations are unlisted meanwhile; back, they are found by the new domain.
      {"site renamed while its customer is gone",
       sql("UPDATE sites SET domain = 'Garten-Neu.example' WHERE id = (SELECT min(site_id) FROM wordpress_installations)")},
      {"customer back", sql(parentMoved("customers", "customer_id", true))},
      {"sites truncated", sql("TRUNCATE sites")},
      {"sites back",
       sql("INSERT INTO sites (id, customer_id, server_id, linux_username, domain, document_root, created_at, "
           "updated_at) SELECT DISTINCT ON (site_id) site_id, customer_id, 1, 'back' || site_id, 'Back-Hotel' || "
           "site_id || '.example', 'public_html', now(), now() FROM joomla_installations ORDER BY site_id")},
  };
  auto installWrites = [&](std::string_view t, std::string_view version) {
    return with(with({set(t, "site_title", "'Zora GARTEN'"), set(t, version, "'6.4-zora'"),
                      set(t, "site_id", "(SELECT max(id) FROM sites)"), set(t, "customer_id", other),
                      set(t, "status", "'stopped'")},
                     installParents),
                rest(t, {"insert", [](ListSearch& f) { f.addInstallsOnFirstSite(); }}));
  };
  // A mail list's: its two texts, its customer, a column not searched.
  auto mailWrites = [&](std::string_view t, std::string_view first, std::string_view second) {
    return with({set(t, first, "'Zora@Garten.example'"), set(t, second, "'GARTEN-hotel.example'"),
                 set(t, "customer_id", other), set(t, "updated_at", "now()")},
                rest(t, {"insert", sql(fmt::format("INSERT INTO {} (customer_id, {}, {}, created_at, updated_at) "
                                                   "VALUES ({}, 'neu@zora.example', 'zora.example', now(), now())",
                                                   t, first, second, customers[0]))}));
  };
  auto child = [](std::string_view name) {
    return &*std::find_if(std::begin(kCustomerChildren), std::end(kCustomerChildren),
                          [&](const ListDef& l) { return l.name == name; });
  };
  const std::pair<const ListDef*, std::vector<Write>> lists[] = {
      {child("mailboxes"), mailWrites("mailboxes", "email", "domain")},
      {child("forwarders"), mailWrites("forwarders", "source", "destination")},
      {&kWordPress, installWrites("wordpress_installations", "wp_version")},
      {&kJoomla, installWrites("joomla_installations", "joomla_version")},
      {&kNotificationLog,
       with({set("notification_logs", "subject", "'Zora GARTEN 5 %'"),
             set("notification_logs", "recipient", "'zora@garten.example'"),
             set("notification_logs", "event_key", "'hotel.zora'"), set("notification_logs", "status", "'failed'")},
            rest("notification_logs", {"insert", sql("INSERT INTO notification_logs (recipient, event_key, subject, "
                                                     "status, created_at) VALUES ('neu@zora.example', 'site.created', "
                                                     "'Garten_Neu', 'sent', now())")}))},
  };
  for (const auto& [l, writes] : lists)
    for (const auto& w : writes) {
      w.run(*this);
      if (HasFatalFailure()) return;
      for (const std::string text : {"", "zora", "garten", "hotel", "example", "anna", "6.4", "5 %", "_"})
        expectSame(*l, text, "after " + w.name + ":");
    }
}

// A listed table whose search rows follow its writes: its searched columns, and the
// statement that inserts a row of customer $1 named after $2 and the number $3.
struct Child {
  std::string table;
  std::vector<std::string> texts;
  std::string insert;
};
const Child kChildren[] = {
    {"sites",
     {"domain"},
     "INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at) "
     "VALUES ($1, 1, 'neu' || $3::bigint, $2::text || $3::bigint || '.example', 'public_html', now(), now())"},
    {"domains",
     {"name"},
     "INSERT INTO domains (customer_id, name, created_at, updated_at) "
     "VALUES ($1, $2::text || $3::bigint || '.example', now(), now())"},
    {"databases",
     {"name", "db_user"},
     "INSERT INTO databases (subscription_id, customer_id, server_id, name, db_user, db_password_enc, created_at, "
     "updated_at) VALUES (0, $1, 1, $2::text || $3::bigint, 'U_' || $2::text || $3::bigint, 'sealed', now(), now())"},
    {"domain_aliases",
     {"name"},
     "INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at) "
     "VALUES (0, 0, $1, $2::text || $3::bigint || '.example', now(), now())"},
    {"subdomains",
     {"full_name"},
     "INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, document_root, "
     "created_at, updated_at) VALUES (0, 0, 0, $1, 'neu', $2::text || $3::bigint || '.example', 'public_html/neu', "
     "now(), now())"},
};

// The search rows of sites, domains, databases, aliases and subdomains follow every write of a searched column, of
// the customer, of the id, deletes and truncation: the administrators', the resellers' and
// the one customer's lists answer as the plain query after each.
TEST_F(ListSearch, ListedRowsStayExactAfterEveryWrite) {
  auto customers = addAll(kCustomers);
  addChildren(customers);
  if (HasFatalFailure()) return;
  const auto other = customers[1];  // not the reseller's, named Jürgen Öztürk
  for (const auto& child : kChildren) {
    std::int64_t serial = 0;
    auto target = [&] {
      auto r = db().query(fmt::format("SELECT max(id) FROM {} WHERE customer_id = $1", child.table), {firstCustomer});
      EXPECT_TRUE(r && !(*r)[0][0].is_null()) << child.table;
      return r && !(*r)[0][0].is_null() ? (*r)[0][0].as<std::uint64_t>() : 0;
    };
    auto insert = [&](std::uint64_t customer, const std::string& name) {
      exec(child.insert, {customer, name, ++serial});
    };
    auto set = [&](const std::string& column, const std::string& sqlValue) {
      exec(fmt::format("UPDATE {} SET {} = {} WHERE id = $1", child.table, column, sqlValue), {target()});
    };
    struct Write {
      std::string name;
      std::function<void()> run;
    };
    std::vector<Write> writes = {
        {"insert", [&] { insert(firstCustomer, "Zora-Garten"); }},
        {"insert for another customer", [&] { insert(other, "garten_hotel"); }},
    };
    for (const auto& column : child.texts)
      writes.push_back({"searched column " + column, [&, column] { set(column, "'ZORA_' || id || '.HOTEL'"); }});
    writes.push_back({"to another customer", [&] { set("customer_id", std::to_string(other)); }});
    writes.push_back({"back to the first customer", [&] {
                        exec(fmt::format("UPDATE {} SET customer_id = $1 WHERE id = (SELECT max(id) FROM {} "
                                         "WHERE customer_id = $2)",
                                         child.table, child.table),
                             {firstCustomer, other});
                      }});
    writes.push_back({"a column not searched", [&] { set("updated_at", "now() + interval '1 day'"); }});
    writes.push_back({"id", [&] { set("id", "id + 1000"); }});
    writes.push_back({"delete", [&] { exec(fmt::format("DELETE FROM {} WHERE id = $1", child.table), {target()}); }});
    writes.push_back({"truncate", [&] { exec("TRUNCATE " + child.table); }});
    writes.push_back({"insert after truncate", [&] {
                        insert(firstCustomer, "Zora_Hotel");
                        insert(other, "anna-100%");
                      }});
    for (const auto& w : writes) {
      w.run();
      if (HasFatalFailure()) return;
      for (const std::string text : {"", "zora", "hotel", "garten", "anna", "_", "100%"})
        for (const auto& l : kCustomerChildren)
          if (l.name == child.table) expectSame(l, text, fmt::format("after {} {}:", child.table, w.name));
    }
  }
}

// A broad search's page walks the newest rows for a bounded while and otherwise reads its hits
// by id: the pages of the lists newest first equal the plain query's wherever the hits sit,
// many among the newest rows (the walk finds every page), all among the oldest (the walk meets
// none and gives way), and just as many among the newest as a page needs, or one fewer;
// hostile texts too (wildcards matching every row or some, a lone backslash, another case, a
// letter outside ASCII, a text too long to match), the walk taken wherever hits are that many.
TEST_F(ListSearch, BroadSearchPagesAnswerAsThePlainQuery) {
  constexpr int kRows = 3000;
  const auto customer = add(kCustomers, kPeople[0]);
  exec("INSERT INTO packages (name, created_at, updated_at) VALUES ('Breit', now(), now())");
  // Row g: "zdicht" every fourth row; "zfern" the oldest 400; "zrand" the oldest 400 and
  // four among the newest 256.
  const std::string name =
      fmt::format("CASE WHEN g % 4 = 0 THEN 'zdicht' ELSE '' END || CASE WHEN g <= 400 THEN 'zfern-zrand' "
                  "WHEN g IN ({0} - 10, {0} - 50, {0} - 100, {0} - 200) THEN 'zrand' ELSE '' END || 'n' || g",
                  kRows);
  exec(fmt::format("INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at) "
                   "SELECT g, g, {1}, {2} || '.example', now(), now() FROM generate_series(1, {0}) g",
                   kRows, customer, name));
  exec(fmt::format("INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, "
                   "document_root, created_at, updated_at) SELECT g, g, g, {1}, 'teil', 'teil.' || {2} || '.example', "
                   "'public_html', now(), now() FROM generate_series(1, {0}) g",
                   kRows, customer, name));
  exec(fmt::format("INSERT INTO subscriptions (customer_id, package_id, server_id, status, linux_username, home_dir, "
                   "main_domain, created_at, updated_at) SELECT {1}, (SELECT max(id) FROM packages), 1, 'active', "
                   "'abo' || g, '/var/www/abo' || g, {2} || '.example', now(), now() FROM generate_series(1, {0}) g",
                   kRows, customer, name));
  exec("ANALYZE domain_aliases, alias_search, subdomains, subdomain_search, subscriptions");

  const std::pair<const char*, const char*> lists[] = {{"/api/v1/admin/domain-aliases", "domain_aliases.name"},
                                                       {"/api/v1/admin/subdomains", "subdomains.full_name"},
                                                       {"/api/v1/admin/subscriptions", "subscriptions.main_domain"}};
  for (const auto& [route, column] : lists)
    for (const std::string& text : std::vector<std::string>{"zdicht", "zfern", "zrand", "n29", "%", "_", "zd_cht",
                                                            "zd%n1", "\\", "N29", "\u00fc", std::string(300, 'z')}) {
      const std::string table(column, std::string_view(column).find('.'));
      auto all = db().query(fmt::format("SELECT id FROM {} WHERE {} ILIKE $1 ORDER BY id DESC", table, column),
                            {"%" + text + "%"});
      ASSERT_TRUE(all) << all.error().msg;
      std::vector<std::uint64_t> want;
      for (const auto& row : *all) want.push_back(row[0].as<std::uint64_t>());
      for (int perPage : {1, 2, 3, 4, 5, 7})
        for (int page : {1, 2, 3}) {
          const auto label = fmt::format("{}?search={}&per_page={}&page={}", route, urlEncode(text), perPage, page);
          auto a = callAs(adm.token, "GET", label);
          ASSERT_EQ(a.status, 200) << label << a.raw;
          EXPECT_EQ(a.data().at("total"), want.size()) << label;
          std::vector<std::uint64_t> got;
          for (const auto& item : a.data().at("data").as_array()) got.push_back(item.at("id").to_number<std::uint64_t>());
          const auto from = std::min<std::size_t>(static_cast<std::size_t>((page - 1) * perPage), want.size());
          const auto to = std::min<std::size_t>(from + static_cast<std::size_t>(perPage), want.size());
          EXPECT_EQ(got, std::vector<std::uint64_t>(want.begin() + from, want.begin() + to)) << label;
        }
    }
}

// Rows written before the search rows existed (the installations' rows of an earlier layout,
// without their site's domain, and before their tables' listed counts), and an index an
// interrupted build left invalid: the next start fills the rows and the counts and builds
// the index again. Every search table is planned without parallel workers, also one created
// before that setting; one whose columns changed is made anew.
TEST_F(ListSearch, StartFillsRowsWrittenBeforeAndRebuildsAnInvalidIndex) {
  const std::string tables[] = {"customer_search", "reseller_search", "mailbox_search", "forwarder_search",
                                "wordpress_search", "joomla_search", "notification_log_search", "site_search",
                                "domain_search", "database_search", "alias_search", "subdomain_search"};
  for (std::string table : {"customer_search", "reseller_search", "mailbox_search", "forwarder_search",
                            "notification_log_search", "site_search", "domain_search", "database_search",
                            "alias_search", "subdomain_search"}) {
    exec(fmt::format("DROP TABLE {}", table));
    exec(fmt::format("DROP FUNCTION hd_{}_row() CASCADE", table));
  }
  for (std::string table : {"wordpress_search", "joomla_search"}) {
    exec(fmt::format("ALTER TABLE {} DROP COLUMN domain", table));
    exec(fmt::format("DROP FUNCTION hd_{}_row() CASCADE", table));
    exec(fmt::format("DROP FUNCTION hd_{}_domain() CASCADE", table));
  }
  for (std::string table : {"wordpress_installations", "joomla_installations"}) {
    exec(fmt::format("DROP FUNCTION hd_{}_listed_count() CASCADE", table));
    exec(fmt::format("DROP TABLE {}_listed_count", table));
  }
  addChildren(addAll(kCustomers));
  addAll(kResellers);
  addOwnRows();
  ASSERT_TRUE(models::Migrate(db()));
  for (const auto& text : kTexts) expectSameEverywhere(text, "filled:");
  for (std::string name : {"idx_wordpress_search_trgm", "idx_joomla_search_trgm"}) {
    auto valid = db().query(fmt::format("SELECT indisvalid FROM pg_index WHERE indexrelid = '{}'::regclass", name));
    ASSERT_TRUE(valid && valid->size() == 1) << name;
    EXPECT_TRUE((*valid)[0][0].as<bool>()) << name;
  }

  // The search rows' indexes and the lists' trigram and order indexes of migrate.cpp alike.
  const std::string invalid[] = {"idx_customer_search_trgm",        "idx_mailbox_search_customer_id",
                                 "idx_site_search_trgm",            "idx_database_search_customer_id",
                                 "idx_sites_domain_trgm",           "idx_domains_created_at_id"};
  for (const auto& name : invalid)
    exec(fmt::format("UPDATE pg_index SET indisvalid = false WHERE indexrelid = '{}'::regclass", name));
  exec("ALTER TABLE database_search RESET (parallel_workers)");
  // A search table of columns since changed, filled and indexed: made anew with the new ones.
  exec("DROP TABLE domain_search");
  exec("CREATE TABLE domain_search (id bigint PRIMARY KEY, customer_id bigint, host text)");
  exec("CREATE INDEX idx_domain_search_trgm ON domain_search (host)");
  exec("COMMENT ON TABLE domain_search IS 'filled'");
  ASSERT_TRUE(models::Migrate(db()));
  auto trigram = db().query("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_domain_search_trgm'");
  ASSERT_TRUE(trigram && trigram->size() == 1);
  EXPECT_NE(std::string((*trigram)[0][0].c_str()).find("gin_trgm_ops"), std::string::npos);
  for (const auto& table : tables) {
    auto serial = db().query("SELECT 'parallel_workers=0' = ANY (reloptions) FROM pg_class WHERE oid = $1::regclass",
                             {table});
    ASSERT_TRUE(serial && serial->size() == 1) << table;
    EXPECT_TRUE(!(*serial)[0][0].is_null() && (*serial)[0][0].as<bool>()) << table;
  }
  for (const auto& name : invalid) {
    auto valid = db().query(fmt::format("SELECT indisvalid FROM pg_index WHERE indexrelid = '{}'::regclass", name));
    ASSERT_TRUE(valid && valid->size() == 1) << name;
    EXPECT_TRUE((*valid)[0][0].as<bool>()) << name;
  }
  for (const std::string text : {"anna", "hotel"}) expectSameWithChildren(text, "index rebuilt:");
}

}  // namespace
}  // namespace hd::test::customers
