// The Enhance plan: its JSON form, its conversion into the import plan, the Linux user names
// and the copy commands of its executor.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "services/importer/enhance/convert.hpp"
#include "services/importer/enhance/executor.hpp"
#include "services/importer/enhance/plan.hpp"

namespace hd::services::enhance {
namespace {

namespace json = boost::json;

// Builds the same plan on each call, so a test can compare a result with a fresh copy. The first
// site has one entry in each list and the second has none, which covers both the filled and the
// empty form.
ImportPlan enhancePlanSample() {
  ImportPlan p;
  p.Source = "enhance-ssh";
  // A fixed time with nine significant fraction digits, so a loss of precision below a second
  // would show in the text and after reading back.
  p.CreatedAt = TimePoint(std::chrono::seconds(1'700'000'000)) + std::chrono::nanoseconds(123'456'789);
  p.Warnings = {"query cron: failed"};
  CustomerPlan c{.EnhanceOrgID = "0b6f0c2e-org", .EnhanceLogin = "acme_web", .FirstName = "Acme",
                 .LastName = "Web", .Company = "Acme Web", .Email = "a@example.com"};
  // ServerID is set and PackageID is not, which lets the tests check a present and an absent
  // optional.
  c.ServerID = 4;
  SitePlan s{.EnhanceWebsiteID = "w1", .Domain = "acme.example", .PhpVersion = "8.1",
             .DocRoot = "/var/local/enhance/containers/w1/"};
  s.Databases = {{"db1", "db1", "", true}};
  // These initialisers follow member order. Two strings that trade places would still compile, so
  // a reordered struct needs this sample checked by hand.
  s.Mailboxes = {{"info@acme.example", true, 512, false}};
  s.Forwarders = {{"info@acme.example", "x@elsewhere.example"}};
  s.FTPAccounts = {{"ftp1", "", true, "/"}};
  s.DNSRecords = {{"A", "www", "192.0.2.1", 300}};
  s.CronJobs = {{"* * * * *", "php cron.php"}};
  s.WebFilesRef = "ssh://src/var/local/enhance/containers/w1/*/merged/var/www/html";
  c.Sites = {s, SitePlan{.EnhanceWebsiteID = "w2", .Domain = "empty.example"}};
  p.Customers = {c};
  return p;
}

// Boost.JSON objects iterate in insertion order, so comparing this vector checks the order of the
// keys as well as their names. Throws when the value is not an object.
std::vector<std::string> enhanceKeys(const json::value& v) {
  std::vector<std::string> out;
  for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
  return out;
}

TEST(EnhancePlanJSON, KeysInOrderEmptyListsNullAndNanoseconds) {
  auto v = toJSON(enhancePlanSample());
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(enhanceKeys(*v), (std::vector<std::string>{"source", "customers", "warnings", "created_at"}));
  EXPECT_EQ(v->at("created_at"), "2023-11-14T22:13:20.123456789Z");
  const auto& c = v->at("customers").at(0);
  // There is no package key because the optional is unset, while server_id appears at the end.
  EXPECT_EQ(enhanceKeys(c), (std::vector<std::string>{"enhance_org_id", "enhance_login", "first_name", "last_name",
                                                      "company", "email", "sites", "server_id"}));
  const auto& s = c.at("sites").at(0);
  EXPECT_EQ(enhanceKeys(s),
            (std::vector<std::string>{"enhance_website_id", "domain", "php_version", "doc_root", "databases",
                                      "mailboxes", "forwarders", "ftp_accounts", "dns_records", "cron_jobs",
                                      "web_files_ref"}));
  EXPECT_EQ(json::serialize(s.at("mailboxes")),
            R"([{"address":"info@acme.example","needs_reset":true,"quota_mb":512,"has_mailbox":false}])");
  // The sample's second member is an empty string and leaves no key behind.
  EXPECT_EQ(json::serialize(s.at("ftp_accounts")), R"([{"login":"ftp1","needs_reset":true,"home_dir":"/"}])");
  const auto& empty = c.at("sites").at(1);
  // Lists without entries are written as null, not as [], and the key itself stays.
  for (const char* k : {"databases", "mailboxes", "forwarders", "ftp_accounts", "dns_records", "cron_jobs"})
    EXPECT_TRUE(empty.at(k).is_null()) << k;

  // A default TimePoint is the 1970 epoch but is written as year 1, so the default reads as "no
  // time" and not as a real date.
  ImportPlan none;
  none.Source = "enhance-ssh";
  EXPECT_EQ(*planToText(none),
            R"({"source":"enhance-ssh","customers":null,"warnings":null,"created_at":"0001-01-01T00:00:00Z"})");

  // Reading back restores the nanoseconds and the optionals, and a null list becomes an empty one.
  auto back = planFromText(*planToText(enhancePlanSample()));
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->CreatedAt, enhancePlanSample().CreatedAt);
  EXPECT_EQ(back->Customers.at(0).ServerID, std::optional<std::uint64_t>(4));
  EXPECT_FALSE(back->Customers.at(0).PackageID);
  EXPECT_TRUE(back->Customers.at(0).Sites.at(1).Databases.empty());
  EXPECT_EQ(back->Customers.at(0).Sites.at(0).Mailboxes.at(0).QuotaMB, 512);
  EXPECT_FALSE(planFromText("{"));
  // Valid JSON of the wrong shape is an error too: sites must be a list, not a string.
  EXPECT_FALSE(planFromText(R"({"customers":[{"sites":"x"}]})"));
}

// Zero counters are written out and empty warnings become null, but web_file_commands has no key
// until there is a command.
TEST(EnhancePlanJSON, ResultCountersWarningsNullCommandsOmitted) {
  auto v = toJSON(ExecuteResult{});
  ASSERT_TRUE(v);
  EXPECT_EQ(json::serialize(*v),
            R"({"customers_created":0,"sites_created":0,"domains_created":0,"databases_created":0,)"
            R"("mailboxes_created":0,"forwarders_created":0,"ftp_accounts_created":0,"cron_jobs_created":0,)"
            R"("password_resets_sent":0,"warnings":null})");
  ExecuteResult r;
  r.Warnings = {"w"};
  r.WebFileCommands = {"c"};
  auto w = toJSON(r);
  EXPECT_EQ(w->at("warnings"), json::parse(R"(["w"])"));
  EXPECT_EQ(w->at("web_file_commands"), json::parse(R"(["c"])"));
}

TEST(EnhancePlanConversion, APureCopyThatDropsTheEnhanceOnlyFields) {
  auto in = enhancePlanSample();
  auto out = convertEnhancePlanToPlesk(in);
  EXPECT_EQ(out.Source, "enhance-ssh");
  EXPECT_EQ(out.Warnings, in.Warnings);
  EXPECT_EQ(out.CreatedAt, in.CreatedAt);
  ASSERT_EQ(out.Customers.size(), 1u);
  const auto& c = out.Customers[0];
  // EnhanceLogin takes the place of the login in the import plan; the organisation and website ids
  // have no counterpart there.
  EXPECT_EQ(c.PleskLogin, "acme_web");
  EXPECT_EQ(c.FirstName, "Acme");
  EXPECT_EQ(c.LastName, "Web");
  EXPECT_EQ(c.Company, "Acme Web");
  EXPECT_EQ(c.Email, "a@example.com");
  // Fields that the Enhance plan does not carry, such as this one, IsAlias and PasswordPlain, stay
  // at their defaults.
  EXPECT_FALSE(c.IsReseller);
  EXPECT_FALSE(c.PackageID);
  EXPECT_EQ(c.ServerID, std::optional<std::uint64_t>(4));
  ASSERT_EQ(c.Sites.size(), 2u);
  const auto& s = c.Sites[0];
  EXPECT_EQ(s.Domain, "acme.example");
  EXPECT_EQ(s.PhpVersion, "8.1");
  EXPECT_EQ(s.DocRoot, "/var/local/enhance/containers/w1/");
  EXPECT_EQ(s.WebFilesRef, in.Customers[0].Sites[0].WebFilesRef);
  EXPECT_FALSE(s.IsAlias);
  // The sample does have a DNS record, so an empty list here proves that the conversion leaves
  // them out.
  EXPECT_TRUE(s.DNSRecords.empty());
  ASSERT_EQ(s.Databases.size(), 1u);
  EXPECT_EQ(s.Databases[0].User, "db1");
  EXPECT_TRUE(s.Databases[0].NeedsReset);
  ASSERT_EQ(s.Mailboxes.size(), 1u);  // "has_mailbox" false converts like any other
  EXPECT_EQ(s.Mailboxes[0].Address, "info@acme.example");
  EXPECT_EQ(s.Mailboxes[0].QuotaMB, 512);
  EXPECT_TRUE(s.Mailboxes[0].NeedsReset);
  EXPECT_TRUE(s.Mailboxes[0].PasswordPlain.empty());
  EXPECT_EQ(s.Forwarders.at(0).Destination, "x@elsewhere.example");
  EXPECT_EQ(s.FTPAccounts.at(0).HomeDir, "/");
  EXPECT_EQ(s.CronJobs.at(0).Command, "php cron.php");

  // Changes the input after the first conversion, to show that a package id is carried over once
  // it is set.
  in.Customers[0].PackageID = 9;
  EXPECT_EQ(convertEnhancePlanToPlesk(in).Customers[0].PackageID, std::optional<std::uint64_t>(9));
  ImportPlan empty{.Source = "enhance-api", .Warnings = {"x"}};
  auto e = convertEnhancePlanToPlesk(empty);
  EXPECT_TRUE(e.Customers.empty());
  EXPECT_EQ(e.Source, "enhance-api");
  EXPECT_EQ(e.Warnings, empty.Warnings);
}

TEST(EnhanceExecutorNames, LinuxUserFromTheFirstLabel) {
  // The text before the first dot is lower-cased, stripped of "-" and "_" and cut to 16
  // characters, so the alphabet ends at "p". A name without a dot is used whole.
  const std::pair<const char*, const char*> cases[] = {
      {"Shop-Berlin.example", "shopberlin"},
      {"my_site.example", "mysite"},
      {"abcdefghijklmnopqrstuvwxyz.example", "abcdefghijklmnop"},
      {"nodot", "nodot"},
      {"shop.test", "shop"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(sanitizeUsername(in), want) << in;
  // Nothing usable remains of these labels, so the name is "import" plus a number. The number is
  // not fixed, so its shape is checked instead of its value.
  for (const char* in : {"äöü.example", "", ".example", "--.x"}) {
    auto name = sanitizeUsername(in);
    ASSERT_TRUE(name.starts_with("import")) << in;
    // Skips the six letters of "import". What follows must be one to four digits without a leading
    // zero, so 0 to 9999.
    auto digits = name.substr(6);
    EXPECT_GE(digits.size(), 1u);
    EXPECT_LE(digits.size(), 4u);
    EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_TRUE(digits == "0" || digits[0] != '0') << name;
  }
}

TEST(EnhanceExecutorNames, CopyCommandQuotesWhatAShellWouldReadAndKeepsTheCommentOneLine) {
  struct Case {
    const char* domain;
    const char* id;
    const char* docRoot;
    const char* want;
  };
  // A plain path is left unquoted. In the second case line breaks are removed from the domain and
  // the id, or "rm -rf /" would leave the comment and stand on a line of its own. The path there
  // is quoted, but the star stays outside the quotes so that a shell can still expand it. An empty
  // DocRoot puts nothing before the star.
  const Case cases[] = {
      {"shop.example", "w1", "/var/local/enhance/containers/w1/",
       "# Website shop.example (Enhance ID: w1)\nrsync -avz --delete "
       "SOURCE_HOST:/var/local/enhance/containers/w1/*/merged/var/www/html/ /var/www/customers/shop/public_html/ && "
       "chown -R shop:shop /var/www/customers/shop/public_html/"},
      {"shop.example\nrm -rf /", "w2\r\n;id", "/x/$(id) 'y'/",
       "# Website shop.examplerm -rf / (Enhance ID: w2;id)\nrsync -avz --delete "
       "SOURCE_HOST:'/x/$(id) '\\''y'\\''/'*/merged/var/www/html/ /var/www/customers/shop/public_html/ && "
       "chown -R shop:shop /var/www/customers/shop/public_html/"},
      {"shop.example", "w3", "",
       "# Website shop.example (Enhance ID: w3)\nrsync -avz --delete SOURCE_HOST:*/merged/var/www/html/ "
       "/var/www/customers/shop/public_html/ && chown -R shop:shop /var/www/customers/shop/public_html/"},
  };
  for (const auto& c : cases) {
    // The user name is passed in separately, so the domain and the id reach just the comment line,
    // and DocRoot is the one site value in the command itself.
    SitePlan s{.EnhanceWebsiteID = c.id, .Domain = c.domain, .DocRoot = c.docRoot};
    EXPECT_EQ(webFilesCommand(s, "shop"), c.want) << c.docRoot;
  }
}

}  // namespace
}  // namespace hd::services::enhance
