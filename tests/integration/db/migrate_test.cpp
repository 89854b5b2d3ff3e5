// Schema migration, repairs, start-up fix-ups and the DNS seed against scratch databases:
// an empty database, a second start, and a database of an older shape.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <tuple>

#include <boost/json.hpp>

#include "core/log.hpp"
#include "db/db.hpp"
#include "db/pool.hpp"
#include "models/accounts.hpp"
#include "models/domains.hpp"
#include "models/hosting.hpp"
#include "models/migrate.hpp"
#include "models/panel.hpp"
#include "models/reseller_rows.hpp"
#include "models/sites.hpp"
#include "services/name_ownership.hpp"
#include "support/test_env.hpp"

namespace hd::test {
namespace {

using namespace hd::models;
namespace json = boost::json;

// Each test works on a scratch database of its own. SetUp opens it through a handle that records
// every statement and points the log at a sink that keeps each line as a JSON object, so a test
// can check what a start sent and logged as well as what it left in the catalogue. Both captures
// keep growing until clearCaptures(), so a test that judges a second start calls it between the
// two.
class Migration : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip ends SetUp here with name_ still empty. TearDown runs all the same, which is why it
    // asks for a name before it drops anything.
    if (!haveTestDB()) GTEST_SKIP() << "no test database";
    name_ = createScratchDB("migr");
    auto pool = db::Pool::open(db::conninfo(testDBConfig(name_)));
    ASSERT_TRUE(pool) << pool.error().msg;
    db::Options opts;
    opts.quiet = true;
    // Called for each statement sent through db_, the test's own queries in sql() and column()
    // included. Migrate runs some of its steps side by side, so the list is written under the
    // lock.
    opts.onStatement = [this](std::string_view sql) {
      std::lock_guard lk(mu_);
      statements_.emplace_back(sql);
    };
    db_ = db::DB(*pool, opts);
    // The sink is global to the process and is set only after the pool is open, so lines logged
    // while connecting are not captured. A line that is not a JSON object makes the parse throw.
    log::setSink([this](std::string_view line) {
      std::lock_guard lk(mu_);
      logs_.push_back(json::parse(line).as_object());
    });
  }
  // The order matters. The sink holds a pointer to this fixture, so it goes first; then db_ gives
  // up its hold on the pool, because PostgreSQL refuses a plain drop of a database that still has
  // sessions.
  void TearDown() override {
    log::setSink(nullptr);
    db_ = db::DB();
    if (!name_.empty()) dropDB(name_);
  }

  // Everything the start-up does to the database.
  Status start() {
    // Only a failed schema step stops the start. The fix-ups and the seed need the tables Migrate
    // makes, so they come after it, and they hand back no status here: a failed seed shows only in
    // the log.
    if (auto s = Migrate(db_); !s) return s;
    RunStartupFixups(db_);
    SeedDefaultDNSTemplate(db_);
    return ok();
  }
  // The assertion leaves only this helper, not the test that called it: after a failed statement
  // the test is marked failed but runs on with its next line.
  void sql(const std::string& text) {
    auto r = db_.exec(text);
    ASSERT_TRUE(r) << text << ": " << r.error().msg;
  }
  // Returns the first column of each row as text. A null becomes the word NULL, and a failed query
  // records a test failure and gives an empty list, so an expected empty list cannot hide an
  // error.
  std::vector<std::string> column(const std::string& query) {
    std::vector<std::string> out;
    auto r = db_.query(query);
    EXPECT_TRUE(r) << query << ": " << (r ? "" : r.error().msg);
    if (r)
      for (const auto& row : *r) out.emplace_back(row[0].is_null() ? "NULL" : row[0].c_str());
    return out;
  }
  // No row gives an empty string, which differs from the NULL that column() gives for a null
  // value. Booleans arrive in PostgreSQL's short text form, so callers compare with "t".
  std::string one(const std::string& query) {
    auto c = column(query);
    return c.empty() ? "" : c.front();
  }
  std::vector<std::string> messages() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& l : logs_) out.emplace_back(l["msg"].as_string());
    return out;
  }
  std::vector<json::object> logsWith(std::string_view msg) {
    std::lock_guard lk(mu_);
    std::vector<json::object> out;
    for (auto& l : logs_)
      if (l["msg"].as_string() == msg) out.push_back(l);
    return out;
  }
  void clearCaptures() {
    std::lock_guard lk(mu_);
    logs_.clear();
    statements_.clear();
  }
  // Hands out a copy, so a caller can walk it while its further queries append to the original.
  std::vector<std::string> statements() {
    std::lock_guard lk(mu_);
    return statements_;
  }

  std::string name_;
  db::DB db_;
  // Guards both statements_ and logs_, which the callbacks fill from whichever thread runs a
  // statement or writes a log line.
  std::mutex mu_;
  std::vector<std::string> statements_;
  std::vector<json::object> logs_;
};

// Looks for the upper-case keyword with its following space anywhere in the text, so DDL inside a
// longer statement counts too. COMMENT ON and ANALYZE do not count as DDL here.
bool isDDL(const std::string& s) {
  for (std::string_view w : {"CREATE ", "ALTER ", "DROP "})
    if (s.find(w) != std::string::npos) return true;
  return false;
}

// Object ids rise as tables are made, so sorting pg_class by oid gives the order of creation. The
// expected list is therefore ordered: the models as AllTables() gives them, then the count tables,
// the moves, the search rows and the usage tables. A table added to Migrate has to be entered here
// at its own place.
TEST_F(Migration, EmptyDatabaseGetsEveryTableInOrderTheIndexesAndTheSeed) {
  ASSERT_TRUE(start());

  std::vector<std::string> want;
  for (const auto* t : AllTables()) want.push_back(t->name);
  // Pins the number of models, because the names before this point come from AllTables() itself
  // and would follow a lost or added model without a failure.
  ASSERT_EQ(want.size(), 51u);
  // the installations' and subscriptions' listed counts, then the lists' search rows
  for (auto count : {"wordpress_installations_listed_count", "joomla_installations_listed_count",
                     "subscriptions_listed_count"})
    want.push_back(count);
  want.push_back("reseller_row_moves");  // the customers' moves whose rows follow
  for (auto search : {"customer_search", "reseller_search", "mailbox_search", "forwarder_search", "wordpress_search",
                      "joomla_search", "notification_log_search", "site_search", "domain_search", "database_search", "alias_search",
                      "subdomain_search"})
    want.push_back(search);
  want.push_back("customer_usage");      // the resellers' usage rows
  want.push_back("reseller_usage");      // and their sums
  want.push_back("table_row_counts");    // the dashboard's counts
  EXPECT_EQ(column("SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace "
                   "ORDER BY oid"),
            want);

  // Every declared index exists under its exact name; the two named composite ones cover
  // their columns in field order.
  auto indexes = column("SELECT indexname FROM pg_indexes WHERE schemaname = 'public'");
  for (const auto* t : AllTables())
    for (const auto& ix : t->indexes)
      EXPECT_NE(std::find(indexes.begin(), indexes.end(), ix.name), indexes.end()) << ix.name;
  EXPECT_EQ(one("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_ext_key'"),
            "CREATE UNIQUE INDEX idx_ext_key ON public.extension_settings USING btree (extension_id, key)");
  EXPECT_EQ(one("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_event_lang'"),
            "CREATE UNIQUE INDEX idx_event_lang ON public.email_templates USING btree (event_key, language)");
  // Constraint type f is a foreign key: the schema declares none, which is why other tests can
  // insert rows whose subscription, package or server does not exist.
  EXPECT_EQ(one("SELECT count(*) FROM pg_constraint WHERE contype = 'f'"), "0");

  // The seed: one template, its 11 records in order, all in the texts given.
  auto tpl = db_.first<DNSTemplate>(db::where("is_default = true"));
  ASSERT_TRUE(tpl);
  EXPECT_EQ(tpl->Name, "Standard");
  EXPECT_EQ(tpl->Description, "Standard-Records für neue Domains (A, MX, SPF, DMARC, Webmail, FTP)");
  auto recs = db_.list<DNSTemplateRecord>(db::where("template_id = $1", tpl->ID));
  ASSERT_TRUE(recs);
  std::vector<std::string> got;
  for (auto& r : *recs) got.push_back(fmt::format("{}|{}|{}|{}|{}", r.Name, r.Type, r.Content, r.Priority, r.TTL));
  // The placeholders {ip} and {domain} are stored as they stand, not filled in by the seed. Only
  // the MX record has a priority other than 0.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "@|A|{ip}|0|3600", "www|A|{ip}|0|3600", "mail|A|{ip}|0|3600", "webmail|A|{ip}|0|3600",
                     "ftp|A|{ip}|0|3600", "@|MX|mail.{domain}.|10|3600", "@|TXT|v=spf1 a mx ~all|0|3600",
                     "_dmarc|TXT|v=DMARC1; p=none; rua=mailto:postmaster@{domain}|0|3600",
                     "autoconfig|CNAME|mail.{domain}.|0|3600", "autodiscover|CNAME|mail.{domain}.|0|3600",
                     "@|CAA|0 issue \"letsencrypt.org\"|0|3600"}));

  auto seeded = logsWith("default DNS template seeded");
  ASSERT_EQ(seeded.size(), 1u);
  EXPECT_EQ(seeded[0]["id"].as_int64(), static_cast<std::int64_t>(tpl->ID));
  EXPECT_EQ(seeded[0]["name"].as_string(), "Standard");
  // The seed's line is the only one logged, so the schema step and the fix-ups stay silent on an
  // empty database.
  EXPECT_EQ(messages(), std::vector<std::string>{"default DNS template seeded"});
}

TEST_F(Migration, SecondStartReadsTheCatalogueOnceAndChangesNothing) {
  ASSERT_TRUE(start());
  auto before = column(
      "SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || coalesce(column_default, '') || ' ' || "
      "is_nullable FROM information_schema.columns WHERE table_schema = 'public' ORDER BY 1");
  // Drops the first start's statements, whose DDL would otherwise fail the check below.
  clearCaptures();

  ASSERT_TRUE(start());
  // Copied before the next column() call, since that query would be recorded as well.
  auto stmts = statements();
  for (const auto& s : stmts) EXPECT_FALSE(isDDL(s)) << s;
  // The whole comparison of declared and existing schema has to come from a single catalogue
  // query; a second statement naming pg_catalog, such as one per table, fails here.
  EXPECT_EQ(std::count_if(stmts.begin(), stmts.end(), [](auto& s) { return s.find("pg_catalog") != s.npos; }), 1);
  EXPECT_TRUE(messages().empty()) << ::testing::PrintToString(messages());
  EXPECT_EQ(column("SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
                   "coalesce(column_default, '') || ' ' || is_nullable FROM information_schema.columns "
                   "WHERE table_schema = 'public' ORDER BY 1"),
            before);
  EXPECT_EQ(one("SELECT count(*) FROM dns_templates"), "1");
}

TEST_F(Migration, ListIndexesComeAlsoWhereTheTrigramExtensionIsInstalledAlready) {
  // Without IF NOT EXISTS this fails if the extension is there, so it also shows that a scratch
  // database begins without it.
  sql("CREATE EXTENSION pg_trgm");
  ASSERT_TRUE(start());
  const std::pair<std::string, std::string> want[] = {
      {"idx_domains_created_at_id", "ON public.domains USING btree (created_at, id)"},
      {"idx_sites_created_at_id", "ON public.sites USING btree (created_at, id)"},
      {"idx_databases_created_at_id", "ON public.databases USING btree (created_at, id)"},
      {"idx_mailboxes_created_at_id", "ON public.mailboxes USING btree (created_at, id)"},
      {"idx_forwarders_created_at_id", "ON public.forwarders USING btree (created_at, id)"},
      {"idx_forwarders_source_trgm", "ON public.forwarders USING gin (source gin_trgm_ops)"},
      {"idx_forwarders_destination_trgm", "ON public.forwarders USING gin (destination gin_trgm_ops)"},
      {"idx_sites_domain_trgm", "ON public.sites USING gin (domain gin_trgm_ops)"},
      {"idx_resellers_company_trgm", "ON public.resellers USING gin (company gin_trgm_ops)"},
      {"idx_resellers_email_trgm", "ON public.resellers USING gin (email gin_trgm_ops)"},
  };
  // The whole definition is compared, so an index that became unique, partial or changed its
  // column order fails. For the sites' domain the text is CREATE INDEX idx_sites_domain_trgm ON
  // public.sites USING gin (domain gin_trgm_ops).
  for (const auto& [name, def] : want)
    EXPECT_EQ(one("SELECT indexdef FROM pg_indexes WHERE indexname = '" + name + "'"), "CREATE INDEX " + name + " " + def);
  EXPECT_EQ(messages(), std::vector<std::string>{"default DNS template seeded"});
}

// One spelling per host name: names stored before that differ only in letter case or a
// final dot do not stop a start; each pair is logged, both rows stay, and a new spelling of
// the name is refused all the same.
TEST_F(Migration, StoredSpellingsOfOneNameAreLoggedAndKept) {
  ASSERT_TRUE(start());
  // With the unique index in place the second spelling would already be refused. Dropping it lets
  // the rows in as an older database could hold them, and the next start has to build the index
  // over them.
  sql("DROP INDEX idx_domains_name_norm");
  for (const char* name : {"Dup.example", "dup.example.", "DUP.EXAMPLE", "other.example"}) {
    Domain d;
    d.Name = name;
    ASSERT_TRUE(db_.insert(d));
  }
  clearCaptures();
  ASSERT_TRUE(start());
  auto pairs = logsWith("migrate: two rows hold one host name; both kept, the later one outside its unique index");
  // The first three names all come down to dup.example, so the rows with ids 2 and 3 are each
  // logged against id 1. Three rows make two pairs, and other.example makes none.
  ASSERT_EQ(pairs.size(), 2u);
  for (auto& p : pairs) {
    EXPECT_EQ(p["table"].as_string(), "domains");
    EXPECT_EQ(p["name"].as_string(), "dup.example");
    EXPECT_EQ(p["kept_id"].as_string(), "1");
  }
  EXPECT_EQ(one("SELECT count(*) FROM domains"), "4");
  // The first name meets the row with id 1, which stayed in the index although its two doubles are
  // left out; the second meets a name that never had a double. Both have to be refused as
  // duplicates.
  for (const char* name : {"dup.Example", "OTHER.example."}) {
    Domain d;
    d.Name = name;
    auto refused = db_.insert(d);
    ASSERT_FALSE(refused) << name;
    EXPECT_TRUE(refused.error().is(db::kDuplicateKey)) << refused.error().msg;
  }
  // A fresh database gets the index without exceptions, on every name table.
  for (const char* ix : {"idx_sites_domain_norm", "idx_domain_aliases_name_norm", "idx_subdomains_full_name_norm"})
    EXPECT_EQ(one(fmt::format("SELECT indexdef LIKE 'CREATE UNIQUE INDEX%' AND indexdef NOT LIKE '%WHERE%' "
                              "FROM pg_indexes WHERE indexname = '{}'", ix)),
              "t")
        << ix;
}

// On tables that already hold rows, the lists' trigram, order and search-row indexes come
// with CREATE INDEX CONCURRENTLY (writes go on during the build); only the declared indexes
// of the records and the unique ones are built otherwise.
TEST_F(Migration, ListIndexesMissingOnAStartAreBuiltConcurrently) {
  ASSERT_TRUE(start());
  // Collects the names that may be built without CONCURRENTLY as a quoted list for the NOT IN
  // below: this one by hand, the rest from the models' own declarations.
  std::string declared = "'idx_subscriptions_linux_username_set'";
  for (const auto* t : AllTables())
    for (const auto& ix : t->indexes) declared += ", '" + ix.name + "'";
  auto built = column(
      "SELECT i.relname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid WHERE NOT x.indisunique AND "
      "i.relnamespace = 'public'::regnamespace AND i.relname NOT IN (" + declared + ") ORDER BY 1");
  // Keeps the test from passing on an empty list, where nothing would be dropped and so nothing
  // built again.
  ASSERT_GT(built.size(), 40u);
  for (const auto& name : built) sql("DROP INDEX " + name);
  clearCaptures();

  ASSERT_TRUE(start());
  // The text CREATE INDEX does not occur in CREATE UNIQUE INDEX, so unique indexes escape this
  // check.
  for (const auto& s : statements())
    if (s.find("CREATE INDEX") != s.npos) {
      EXPECT_NE(s.find("CREATE INDEX CONCURRENTLY"), s.npos) << s;
    }
  // A concurrent build that fails leaves an invalid index of the same name behind, so it is not
  // enough that the index exists. A missing one gives an empty string and fails too.
  for (const auto& name : built)
    EXPECT_EQ(one("SELECT x.indisvalid FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid WHERE i.relname = '" +
                  name + "'"),
              "t")
        << name;
}

// An upgrade whose start builds the name indexes over tables that already hold many rows (and
// their statistics, but none of the new expressions): the ownership question plans with the
// indexes from the first request, not with a scan of every name table; also where the start
// that built them stopped before their statistics (its ANALYZE never ran) and the next start
// finds them built. Control: one whole start.
TEST_F(Migration, AFirstStartOverExistingNamesAnalysesTheTablesItIndexed) {
  ASSERT_TRUE(start());
  sql("INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at) "
      "SELECT 1 + g % 500, 1, 'web_' || g, 'site-' || g || '.example', 'public_html', now(), now() "
      "FROM generate_series(1, 30000) g");
  sql("INSERT INTO domains (customer_id, name, created_at, updated_at) "
      "SELECT 1 + g % 500, 'domain-' || g || '.example', now(), now() FROM generate_series(1, 30000) g");
  sql("INSERT INTO domain_aliases (domain_id, subscription_id, customer_id, name, created_at, updated_at) "
      "SELECT g, 0, 1 + g % 500, 'alias-' || g || '.example', now(), now() FROM generate_series(1, 30000) g");
  sql("INSERT INTO subdomains (domain_id, site_id, subscription_id, customer_id, name, full_name, document_root, "
      "created_at, updated_at) SELECT g, g, 0, 1 + g % 500, 'www', 'www.sub-' || g || '.example', 'public_html', "
      "now(), now() FROM generate_series(1, 30000) g");
  sql("INSERT INTO dns_zones (subscription_id, customer_id, zone_name, created_at, updated_at) "
      "SELECT 0, 1 + g % 500, 'zone-' || g || '.example.', now(), now() FROM generate_series(1, 30000) g");

  struct Case {
    const char* name;
    bool stoppedBeforeStatistics;
  } cases[] = {{"control: one whole start", false},
               {"a start stopped before its statistics, then the next", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The backslash makes the underscore literal, so only names that really end in _lower, _rev or
    // _norm are dropped. PostgreSQL gathers statistics on an index's expression only by an ANALYZE
    // run while that index exists, so dropping the indexes and analysing afterwards leaves table
    // statistics without those of the expressions.
    for (const auto& name : column("SELECT indexname FROM pg_indexes WHERE schemaname = 'public' AND "
                                   "(indexname LIKE '%\\_lower' OR indexname LIKE '%\\_rev' OR indexname LIKE '%\\_norm')"))
      sql("DROP INDEX " + name);
    // The tables' own statistics are current, as autovacuum keeps them on a running system.
    sql("ANALYZE sites, domains, domain_aliases, subdomains, dns_zones");
    if (c.stoppedBeforeStatistics) {
      // A second handle on the same pool whose callback throws at each ANALYZE. Migrate is still
      // expected to succeed, so the indexes stand without statistics, and the next start must
      // notice that although it has no index left to build.
      db::DB stopping(db_.pool(), db::Options{.quiet = true, .onStatement = [](std::string_view sql) {
                                               if (sql.starts_with("ANALYZE ")) throw std::runtime_error("stopped");
                                             }});
      ASSERT_TRUE(Migrate(stopping));
    }

    ASSERT_TRUE(start());
    // One name nobody holds, one held by a site and one held by a subdomain, so the plan is
    // checked for a miss as well as for hits.
    for (const std::string name : {"free.example", "site-17.example", "www.sub-17.example"}) {
      auto plan = services::heldAtOrBelowPlan(db_, name, 1);
      ASSERT_TRUE(plan) << plan.error().msg;
      // The space after the table's name keeps it from matching a longer name that begins the same
      // way. Finding the text anywhere also catches a parallel sequential scan.
      for (std::string_view table : {"sites", "domains", "domain_aliases", "subdomains", "dns_zones"})
        EXPECT_EQ(plan->find(fmt::format("Seq Scan on {} ", table)), std::string::npos) << name << "\n" << *plan;
    }
  }
}

// A first start runs the reseller fills and the lists' search rows side by side. One that
// stops inside two of them (each failing at its last statement, as a killed process leaves
// them: rows written, the step not marked done) is finished by the next start, with the
// writes made between the two: a customer moved to another reseller, a site added.
TEST_F(Migration, AStartStoppedInsideTwoStepsSideBySideIsFinishedByTheNext) {
  ASSERT_TRUE(start());
  sql("INSERT INTO resellers (user_id, first_name, last_name, email, active, created_at, updated_at) "
      "SELECT 900 + g, 'R', 'R' || g, 'r' || g || '@x.example', true, now(), now() FROM generate_series(1, 3) g");
  // Every fourth customer has no reseller, so 10 of the 40 keep a null and the rest are spread
  // over the three resellers. The fills have to get both kinds right.
  sql("INSERT INTO customers (user_id, reseller_id, first_name, last_name, email, active, created_at, updated_at) "
      "SELECT 1000 + g, CASE WHEN g % 4 <> 0 THEN (SELECT min(id) FROM resellers) + g % 3 END, 'K', 'K' || g, "
      "'k' || g || '@x.example', true, now(), now() FROM generate_series(1, 40) g");
  sql("INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, updated_at) "
      "SELECT c.id, 1, 'web' || c.id || '_' || n, 'Site-' || c.id || '-' || n || '.example', 'public_html', now(), now() "
      "FROM customers c, generate_series(1, 5) n");
  sql("INSERT INTO domains (customer_id, name, created_at, updated_at) "
      "SELECT c.id, 'domain-' || c.id || '-' || n || '.example', now(), now() FROM customers c, generate_series(1, 5) n");

  struct Case {
    std::string name;
    std::vector<std::string> stopAt;  // statements that fail, each once
  };
  const Case cases[] = {
      {"control: nothing stopped", {}},
      {"stopped in the sites' fill and the site search rows",
       {"COMMENT ON COLUMN sites.reseller_id IS 'filled'", "COMMENT ON TABLE site_search IS 'filled'"}},
  };
  // Both cases run on the same database, so the round's number keeps the added sites apart:
  // web_new1 with New1.example, then web_new2 with New2.example.
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++round;
    // What a start of this version finds on an older one's data: no kept reseller, no search rows.
    for (auto t : kResellerRowTables) sql(fmt::format("ALTER TABLE {} DROP COLUMN reseller_id", t));
    // CASCADE also takes the triggers that call the function, so the next start has to put back
    // the functions and the triggers as well as the columns and tables.
    sql("DROP FUNCTION hd_reseller_of_row() CASCADE");
    sql("DROP FUNCTION hd_reseller_rows_customers() CASCADE");
    sql("DROP TABLE site_search, domain_search CASCADE");

    // Shared by the test and the callback, which may be copied along with the options, so the test
    // sees which stops are used up. The lock is needed because the two steps that stop run side by
    // side.
    auto stops = std::make_shared<std::vector<std::string>>(c.stopAt);
    auto stopMu = std::make_shared<std::mutex>();
    db::DB stopping(db_.pool(), db::Options{.quiet = true, .onStatement = [stops, stopMu](std::string_view sql) {
                                             std::lock_guard lk(*stopMu);
                                             for (auto it = stops->begin(); it != stops->end(); ++it)
                                               if (sql.find(*it) != sql.npos) {
                                                 // Removing the entry first makes each statement fail
                                                 // only once. The iterator is invalid after this,
                                                 // which does no harm because the throw leaves the
                                                 // loop at once.
                                                 stops->erase(it);
                                                 throw std::runtime_error("stopped");
                                               }
                                           }});
    auto first = Migrate(stopping);
    EXPECT_EQ(static_cast<bool>(first), c.stopAt.empty()) << (first ? "" : first.error().msg);
    // Both stops were reached, so the failure of one step did not keep the other from getting to
    // its own last statement.
    EXPECT_TRUE(stops->empty());
    if (!c.stopAt.empty()) {
      // Inside both: their rows written, neither marked done.
      EXPECT_EQ(one("SELECT COALESCE(col_description('sites'::regclass, (SELECT attnum FROM pg_attribute WHERE "
                    "attrelid = 'sites'::regclass AND attname = 'reseller_id')::int), '')"),
                "");
      // The rows are there while the mark is not, so the fill is committed before the step is
      // marked. The next start therefore meets a filled column it must not take for a finished
      // one.
      EXPECT_EQ(one("SELECT count(*) > 0 FROM sites WHERE reseller_id IS NOT NULL"), "t");
      EXPECT_EQ(one("SELECT COALESCE(obj_description('site_search'::regclass, 'pg_class'), '')"), "");
      EXPECT_EQ(one("SELECT count(*) > 0 FROM site_search"), "t");
    }
    sql("UPDATE customers SET reseller_id = (SELECT max(id) FROM resellers) WHERE id = (SELECT min(id) FROM customers)");
    sql(fmt::format("INSERT INTO sites (customer_id, server_id, linux_username, domain, document_root, created_at, "
                    "updated_at) SELECT min(id), 1, 'web_new{0}', 'New{0}.example', 'public_html', now(), now() FROM customers",
                    round));
    ASSERT_TRUE(start());

    for (auto t : kResellerRowTables) {
      EXPECT_EQ(one(fmt::format("SELECT col_description('{0}'::regclass, (SELECT attnum FROM pg_attribute WHERE "
                                "attrelid = '{0}'::regclass AND attname = 'reseller_id')::int)",
                                t)),
                "filled")
          << t;
      // IS DISTINCT FROM treats two nulls as equal, so a customer without a reseller matches a row
      // without one. A plain <> would give null there and also pass over a row whose reseller is
      // missing.
      EXPECT_EQ(one(fmt::format("SELECT count(*) FROM {} t LEFT JOIN customers c ON c.id = t.customer_id "
                                "WHERE t.reseller_id IS DISTINCT FROM c.reseller_id",
                                t)),
                "0")
          << t;
    }
    for (const auto& [search, base, column] : {std::tuple{"site_search", "sites", "domain"}, {"domain_search", "domains", "name"}}) {
      EXPECT_EQ(one(fmt::format("SELECT obj_description('{}'::regclass, 'pg_class')", search)), "filled") << search;
      // The full join finds a base row without its search row as well as a search row whose base
      // row is gone. Search rows hold the name in lower case, so New1.example has to be stored as
      // new1.example.
      EXPECT_EQ(one(fmt::format("SELECT count(*) FROM {0} b FULL JOIN {1} s ON s.id = b.id WHERE b.id IS NULL OR s.id IS "
                                "NULL OR s.customer_id IS DISTINCT FROM b.customer_id OR s.{2} IS DISTINCT FROM lower(b.{2})",
                                base, search, column)),
                "0")
          << search;
    }
    // Customer moves wait in this table until their rows have followed; none may be left once the
    // start is done.
    EXPECT_EQ(one("SELECT count(*) FROM reseller_row_moves"), "0");
    EXPECT_EQ(column("SELECT i.relname FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid WHERE NOT x.indisvalid"),
              std::vector<std::string>{});
    EXPECT_EQ(one("SELECT count(*) FROM pg_indexes WHERE indexname IN ('idx_sites_reseller_created_at', "
                  "'idx_site_search_trgm', 'idx_domain_search_trgm')"),
              "3");
  }
}

TEST_F(Migration, OlderShapeGetsColumnsTypesDefaultsAndLegacyRepairs) {
  // An earlier version's tables: columns missing, a narrower type, an old default,
  // NOT NULL where the model allows NULL, and the legacy extension flag columns.
  sql("CREATE TABLE packages (id bigserial PRIMARY KEY, name text NOT NULL, "
      "perm_create_domains boolean NOT NULL DEFAULT false, perm_create_subdomains boolean NOT NULL DEFAULT false, "
      "perm_create_databases boolean NOT NULL DEFAULT false, perm_create_ftp boolean NOT NULL DEFAULT false, "
      "perm_access_filemanager boolean NOT NULL DEFAULT false, perm_manage_dns boolean NOT NULL DEFAULT false, "
      "perm_waf boolean NOT NULL DEFAULT false, extension_permissions jsonb, "
      "perm_ai_assistant boolean, perm_presta_shop_toolkit boolean, perm_prestashop_toolkit boolean)");
  // All six older permissions stay at their default of false, which marks this package as one to
  // repair. The row below has one of them set and must be left alone.
  sql("INSERT INTO packages (name, perm_ai_assistant, perm_presta_shop_toolkit, perm_prestashop_toolkit) "
      "VALUES ('legacy', true, true, false)");
  sql("INSERT INTO packages (name, perm_create_domains, extension_permissions) VALUES ('modern', true, '{\"x\": true}')");
  sql("CREATE TABLE users (id bigserial PRIMARY KEY, email varchar(50) NOT NULL, role text DEFAULT 'user', "
      "active boolean)");
  sql("INSERT INTO users (email) VALUES ('old@example.com')");
  sql("CREATE TABLE backup_schedules (id bigserial PRIMARY KEY, customer_id bigint NOT NULL, backup_type text, "
      "name text NOT NULL DEFAULT '', scope text NOT NULL DEFAULT '', frequency text NOT NULL DEFAULT '')");
  // An empty string and a null are separate cases, and both have to end up as customer.
  sql("INSERT INTO backup_schedules (customer_id, backup_type) VALUES (1, ''), (2, NULL)");

  ASSERT_TRUE(start());

  auto legacy = *db_.first<Package>(db::where("name = 'legacy'"));
  auto modern = *db_.first<Package>(db::where("name = 'modern'"));
  for (auto key : {"perm_create_domains", "perm_create_mailboxes", "perm_access_phpmyadmin", "perm_manage_htpasswd"})
    EXPECT_TRUE(legacy.HasPermission(key)) << key;
  EXPECT_FALSE(legacy.HasPermission("perm_waf"));  // not among the 18
  // Two old columns go to one key: perm_presta_shop_toolkit holds true, perm_prestashop_toolkit
  // holds false, and the false of the column that already bears the key's name wins. The texts are
  // parsed before comparing because jsonb does not keep spacing or key order.
  EXPECT_EQ(json::parse(legacy.ExtensionPermissions), json::parse(R"({"perm_ai_assistant":true,"perm_prestashop_toolkit":false})"));
  EXPECT_EQ(json::parse(modern.ExtensionPermissions), json::parse(R"({"x":true})"));
  EXPECT_FALSE(modern.HasPermission("perm_create_subdomains"));  // one of the six was true: untouched
  EXPECT_EQ(one("SELECT count(*) FROM information_schema.columns WHERE table_name = 'packages' AND (column_name LIKE "
                "'perm_%presta%' OR column_name = 'perm_ai_assistant')"),
            "0");

  auto fixed = logsWith("migrate: fixed legacy packages with missing permissions");
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0]["count"].as_int64(), 1);
  auto moved = logsWith("migrate: moved legacy extension permission into JSONB");
  // One line for each of the three old columns, with the column's name and the key it went to; the
  // two differ only for perm_presta_shop_toolkit.
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[1]["column"].as_string(), "perm_presta_shop_toolkit");
  EXPECT_EQ(moved[1]["key"].as_string(), "perm_prestashop_toolkit");

  // users: missing columns added with their defaults (a NOT NULL one without default as the
  // zero value), the type widened, the default replaced.
  auto old = *db_.first<User>(db::where("email = 'old@example.com'"));
  EXPECT_EQ(old.Language, "de");
  EXPECT_EQ(old.Password, "");
  EXPECT_EQ(old.PasswordVersion, 0);
  EXPECT_EQ(one("SELECT data_type FROM information_schema.columns WHERE table_name = 'users' AND column_name = 'email'"),
            "text");
  EXPECT_EQ(one("SELECT column_default FROM information_schema.columns WHERE table_name = 'users' AND "
                "column_name = 'role'"),
            "'customer'::text");
  EXPECT_EQ(one("SELECT is_nullable FROM information_schema.columns WHERE table_name = 'backup_schedules' AND "
                "column_name = 'customer_id'"),
            "YES");
  EXPECT_EQ(column("SELECT backup_type FROM backup_schedules ORDER BY id"),
            (std::vector<std::string>{"customer", "customer"}));

  // The permission grant ran once: a package an administrator restricts later stays so.
  ASSERT_TRUE(db_.updateFields<Package>(modern.ID, {{"perm_create_domains", false}}));
  clearCaptures();
  ASSERT_TRUE(start());
  for (const auto& s : statements()) EXPECT_FALSE(isDDL(s)) << s;
  EXPECT_TRUE(messages().empty()) << ::testing::PrintToString(messages());
  // With perm_create_domains taken away, all six older permissions of this package are false, just
  // as they were in the legacy one. Only the record that the grant already ran keeps this start
  // from giving them back.
  EXPECT_FALSE(db_.find<Package>(modern.ID)->HasPermission("perm_create_domains"));
}

// The schema step works through the types in order and is not undone as a whole: tables made
// before the failing type stay, and those after it are never reached. The error names the model
// type and carries PostgreSQL's own message, so the index at fault can be read from it.
TEST_F(Migration, RowsBreakingADeclaredUniqueIndexStopTheSchemaStepAtThatType) {
  sql("CREATE TABLE users (id bigserial PRIMARY KEY, email text NOT NULL)");
  sql("INSERT INTO users (email) VALUES ('twice@example.com'), ('twice@example.com')");
  auto s = Migrate(db_);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().msg.starts_with("automigrate failed for *models.User: ERROR: could not create unique index "
                                        "\"idx_users_email\""))
      << s.error().msg;
  auto tables = column("SELECT relname FROM pg_class WHERE relkind = 'r' AND relnamespace = 'public'::regnamespace");
  auto has = [&](const char* t) { return std::find(tables.begin(), tables.end(), t) != tables.end(); };
  EXPECT_TRUE(has("reseller_plans"));  // before User in the order
  EXPECT_FALSE(has("resellers"));      // after it
}

TEST_F(Migration, StartupFixupsRunOncePerDatabase) {
  // Only the schema step, not start(): the fix-ups run once per database, so the older rows have
  // to be in place before their first run.
  ASSERT_TRUE(Migrate(db_));
  // Rows as an earlier version left them, before the fix-ups ever ran on this database.
  sql("INSERT INTO subscriptions (id, customer_id, package_id, server_id, linux_username, home_dir, main_domain) "
      "VALUES (10, 1, 1, 5, 'u10', '/h', 'a.example'), (11, 1, 1, NULL, 'u11', '/h', 'b.example')");
  // Site 20 stands on server 1 but its subscription on 5, so it becomes 5. Site 21 has 0 and a
  // subscription without a server, so it gets 1. Site 22 has no subscription and keeps its 7; site
  // 23 has neither and gets 1.
  sql("INSERT INTO sites (id, subscription_id, customer_id, server_id, linux_username, domain, document_root) VALUES "
      "(20, 10, 1, 1, 's20', 'a.example', 'p'), (21, 11, 1, 0, 's21', 'b.example', 'p'), "
      "(22, 0, 1, 7, 's22', 'c.example', 'p'), (23, 0, 1, 0, 's23', 'd.example', 'p')");
  sql("INSERT INTO databases (id, subscription_id, customer_id, name, db_user) VALUES (30, 10, 1, 'd30', 'u')");
  // The one domain with SSL belongs to site 20, so only that site has its redirect to HTTPS
  // switched on.
  sql("INSERT INTO domains (customer_id, site_id, name, ssl_enabled) VALUES (1, 20, 'a.example', true)");

  RunStartupFixups(db_);
  // A site without a subscription row falls back to server 1 instead of failing the statement.
  EXPECT_EQ(column("SELECT server_id FROM sites ORDER BY id"), (std::vector<std::string>{"5", "1", "7", "1"}));
  EXPECT_EQ(one("SELECT server_id FROM databases WHERE id = 30"), "5");
  EXPECT_EQ(column("SELECT redirect_http_to_http_s FROM sites ORDER BY id"),
            (std::vector<std::string>{"t", "f", "f", "f"}));
  EXPECT_TRUE(messages().empty());

  // Choices made afterwards survive the next starts.
  sql("UPDATE sites SET server_id = 1, redirect_http_to_http_s = false WHERE id = 20");
  ASSERT_TRUE(start());
  // A second run of the fix-ups would turn this back into server 5 with the redirect on. Joined to
  // text the boolean is spelled out as false, unlike the short f of a plain boolean column.
  EXPECT_EQ(one("SELECT server_id || ' ' || redirect_http_to_http_s FROM sites WHERE id = 20"), "1 false");
}

TEST_F(Migration, SeedNeedsNoDefaultTemplateAndLogsAFailure) {
  ASSERT_TRUE(Migrate(db_));
  // The seed looks for a default template, not for the name. This one is not the default, so the
  // seed goes ahead and its own Standard breaks the unique index on names.
  sql("INSERT INTO dns_templates (name, is_default) VALUES ('Standard', false)");
  SeedDefaultDNSTemplate(db_);
  auto failed = logsWith("failed to seed default DNS template");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["level"].as_string(), "ERROR");
  EXPECT_NE(std::string(failed[0]["error"].as_string()).find("idx_dns_templates_name"), std::string::npos);
  EXPECT_EQ(one("SELECT count(*) FROM dns_template_records"), "0");  // nothing half-written

  sql("UPDATE dns_templates SET is_default = true");
  clearCaptures();
  // Now a default template exists, so the seed does nothing and logs nothing, even though that
  // template has no records.
  SeedDefaultDNSTemplate(db_);
  EXPECT_TRUE(messages().empty());
  EXPECT_EQ(one("SELECT count(*) FROM dns_templates"), "1");
}

}  // namespace
}  // namespace hd::test
